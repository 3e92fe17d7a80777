// IP addresses, prefixes and address-port pairs as the device needs them:
// parsed from UAPI text, compared, and written back in the same text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace awg {

// An IPv4 or IPv6 address; IPv4 keeps its 4 bytes in the first 4 of bytes.
struct IPAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  size_t Len() const { return v6 ? 16 : 4; }
  bool IsValid() const { return valid; }
  std::string ToString() const;
  bool operator==(const IPAddr&) const = default;
  auto operator<=>(const IPAddr&) const = default;

  bool valid = false;
};

struct Prefix {
  IPAddr addr;  // with the bits past len cleared
  int len = 0;
  bool Contains(const IPAddr& a) const;
  std::string ToString() const;
  bool operator==(const Prefix&) const = default;
};

struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;
  std::string ToString() const;  // "1.2.3.4:5" or "[::1]:5"
  bool operator==(const AddrPort&) const = default;
};

base::Result<IPAddr> ParseAddr(std::string_view s);
// "addr/len"; host bits are cleared, as wireguard-go does.
base::Result<Prefix> ParsePrefix(std::string_view s);
// "1.2.3.4:5" or "[v6]:5"; no names.
base::Result<AddrPort> ParseAddrPort(std::string_view s);
IPAddr AddrFromV4(const uint8_t b[4]);
IPAddr AddrFromV6(const uint8_t b[16]);

}  // namespace awg
