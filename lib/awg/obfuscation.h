// The AmneziaWG values (jc, jmin, jmax, s1–s4, h1–h4, i1–i5) as the UAPI text
// carries them, and what they do to the datagrams on the wire: junk packets
// and special packets before each initiation, a random prefix of S bytes
// before each message, and a message-type value drawn from each H range.
// With none set the device speaks plain WireGuard. Read amneziawg-go's README
// and device/receive.go (DeterminePacketTypeAndPadding) first.
//
// Plain data: the device keeps one immutable copy behind a shared pointer and
// replaces it whole on a UAPI set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace awg {

// A message-type value or range "A-B" (inclusive) of h1..h4.
struct MagicHeader {
  uint32_t lo = 0, hi = 0;
  bool Contains(uint32_t v) const { return v >= lo && v <= hi; }
  // A uniformly random value of the range.
  uint32_t Pick() const;
  std::string ToString() const;
  static base::Result<MagicHeader> Parse(std::string_view text);
};

// One tag of a special packet's text, e.g. <b 0xc0ff>, <r 16>, <t>.
struct Tag {
  enum class Kind { kBytes, kRandom, kRandomLetters, kRandomDigits, kTimestamp, kCounter, kZeros };
  Kind kind = Kind::kBytes;
  std::vector<uint8_t> bytes;  // kBytes
  size_t count = 0;            // kRandom…, kZeros
};

// Reads a special packet's text. Text between tags is ignored; an unknown
// tag, a bad value or an empty result is an error.
base::Result<std::vector<Tag>> ParseTags(std::string_view text);
// The packet: <t> is the Unix time in seconds and <c> the counter, each
// 4 bytes big-endian.
std::vector<uint8_t> BuildSpecialPacket(const std::vector<Tag>& tags, uint32_t counter,
                                        base::Time now);

struct Obfuscation {
  int jc = 0, jmin = 0, jmax = 0;
  int s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::array<std::optional<MagicHeader>, 4> h;  // for types 1..4
  std::array<std::string, 5> i;                 // tag texts as given, empty = unset
  std::array<std::vector<Tag>, 5> i_tags;       // the same, parsed

  static bool IsKey(std::string_view key);
  // Sets one key from its UAPI text; the error says what is wrong.
  base::Status Set(std::string_view key, std::string_view value);
  // Checks the values together (ranges apart, jmin ≤ jmax, sizes in bounds).
  base::Status Validate() const;
  // The set keys as UAPI lines, in the order jc..i5.
  std::string UapiLines() const;
  // The header of message type t (1..4): t itself when unset.
  MagicHeader Header(int t) const {
    return h[t - 1] ? *h[t - 1] : MagicHeader{uint32_t(t), uint32_t(t)};
  }
  // The prefix length of message type t (1..4).
  size_t Padding(int t) const { return size_t(t == 1 ? s1 : t == 2 ? s2 : t == 3 ? s3 : s4); }
  bool Active() const;

  // The datagrams that go before an initiation, in order: the special
  // packets I1..I5 that are set, then jc junk packets of jmin..jmax random bytes.
  std::vector<std::vector<uint8_t>> PreludePackets(base::Time now) const;
  // random[Padding(t)] ‖ msg, with msg's type field already set by the caller.
  std::vector<uint8_t> Frame(int t, std::span<const uint8_t> msg) const;
  // Sorts an incoming datagram: the canonical type (1..4) and where the
  // WireGuard message starts, or type 0 for anything else (junk, special
  // packets, garbage).
  struct Classified {
    uint32_t type = 0;
    size_t offset = 0;
  };
  Classified Classify(std::span<const uint8_t> datagram) const;
};

}  // namespace awg
