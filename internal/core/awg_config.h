// AmneziaWG and WireGuard configuration files (".conf"): an [Interface] and a
// [Peer] section of key = value lines, with the AmneziaWG obfuscation values
// (Jc, Jmin, Jmax, S1-S4, H1-H4, I1-I5) in the Interface section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace jux::core {

struct Profile;

// Built once by ParseAWGConf and never changed; a different endpoint means a
// new AWGConfig. Texts stay as written (trimmed); integers are 0 when not given.
struct AWGConfig {
  std::string PrivateKey;
  std::vector<std::string> Address;
  std::vector<std::string> DNS;
  int64_t MTU = 0;
  std::string PublicKey;
  std::string PresharedKey;
  std::string Endpoint;  // "host:port", an IPv6 host in brackets
  std::vector<std::string> AllowedIPs;
  int64_t Keepalive = 0;
  int64_t Jc = 0;
  int64_t Jmin = 0;
  int64_t Jmax = 0;
  int64_t S1 = 0;
  int64_t S2 = 0;
  int64_t S3 = 0;
  int64_t S4 = 0;
  std::string H1, H2, H3, H4;
  std::string I1, I2, I3, I4, I5;

  // Jc > 0, S1 > 0, H1 set or I1 set.
  bool Masked() const;
  // Range checks of the given values; the first failure.
  base::Status sane() const;

  bool operator==(const AWGConfig&) const = default;
};

// Longest line ParseAWGConf accepts.
inline constexpr size_t kMaxAWGLine = 1 << 20;

// Parses a configuration text into a profile (Protocol "awg", Transport "awg"
// or "wireguard"). A non-empty name wins over a "# Name:" comment.
base::Result<Profile> ParseAWGConf(std::string_view text, std::string_view name);

}  // namespace jux::core
