// The AmneziaWG values (jc, jmin, jmax, s1–s4, h1–h4, i1–i5) as the UAPI text
// carries them. With none set the device speaks plain WireGuard. Plain data;
// the device keeps one copy under its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace awg {

// A message-type value or range "A-B" (inclusive) of h1..h4.
struct MagicHeader {
  uint32_t lo = 0, hi = 0;
  bool Contains(uint32_t v) const { return v >= lo && v <= hi; }
  std::string ToString() const;
  static base::Result<MagicHeader> Parse(std::string_view text);
};

struct Obfuscation {
  int jc = 0, jmin = 0, jmax = 0;
  int s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::array<std::optional<MagicHeader>, 4> h;  // for types 1..4
  std::array<std::string, 5> i;                 // tag strings, empty = unset

  static bool IsKey(std::string_view key);
  // Sets one key from its UAPI text; the error says what is wrong.
  base::Status Set(std::string_view key, std::string_view value);
  // Checks the values together (ranges apart, jmin ≤ jmax, sizes in bounds).
  base::Status Validate() const;
  // The set keys as UAPI lines, in the order jc..i5.
  std::string UapiLines() const;
  // The header of message type t (1..4): its default t when unset.
  MagicHeader Header(int t) const {
    return h[t - 1] ? *h[t - 1] : MagicHeader{uint32_t(t), uint32_t(t)};
  }
  bool Active() const;
};

}  // namespace awg
