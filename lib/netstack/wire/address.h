// IP addresses and address-port pairs as the stack uses them: a fixed 16-byte
// value with a family, cheap to copy, hash and compare.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace netstack {

class Address {
 public:
  Address() = default;
  static Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Address FromV4Bytes(std::span<const uint8_t> b);  // 4 bytes
  static Address FromV6Bytes(std::span<const uint8_t> b);  // 16 bytes
  // Dotted quad or RFC 4291 text; no zone, no brackets.
  static base::Result<Address> Parse(std::string_view s);

  bool IsV4() const { return len_ == 4; }
  bool IsV6() const { return len_ == 16; }
  bool IsValid() const { return len_ != 0; }
  std::span<const uint8_t> Bytes() const { return {b_.data(), len_}; }
  bool IsUnspecified() const;
  bool IsMulticast() const;
  // 255.255.255.255 (subnet broadcasts are the route table's business).
  bool IsBroadcast() const;
  bool IsLoopback() const;
  // True when the first `bits` bits equal those of other (same family).
  bool MatchesPrefix(const Address& other, int bits) const;
  std::string String() const;

  bool operator==(const Address& o) const { return len_ == o.len_ && b_ == o.b_; }
  auto operator<=>(const Address& o) const {
    if (auto c = len_ <=> o.len_; c != 0) return c;
    return b_ <=> o.b_;
  }
  size_t Hash() const;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

struct AddrPort {
  Address addr;
  uint16_t port = 0;
  // "1.2.3.4:80" or "[2001:db8::1]:443".
  static base::Result<AddrPort> Parse(std::string_view s);
  std::string String() const;
  bool operator==(const AddrPort&) const = default;
  auto operator<=>(const AddrPort&) const = default;
};

struct Prefix {
  Address addr;
  int bits = 0;
  static base::Result<Prefix> Parse(std::string_view s);  // "10.0.0.0/8"
  bool Contains(const Address& a) const {
    return a.IsV4() == addr.IsV4() && a.MatchesPrefix(addr, bits);
  }
  std::string String() const;
};

}  // namespace netstack

template <>
struct std::hash<netstack::Address> {
  size_t operator()(const netstack::Address& a) const { return a.Hash(); }
};
