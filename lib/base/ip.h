// IP addresses, prefixes and address:port pairs with the text forms and rules
// of Go's net/netip: IPv6 is written as RFC 5952 says (lower case, longest
// zero run compressed), the dotted form appears only in IPv4-mapped IPv6
// ("::ffff:1.2.3.4"), and an IPv6 address may carry a zone ("fe80::1%eth0").
// Also Go's net.SplitHostPort/JoinHostPort and conversion to and from the
// socket API's sockaddr_storage.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace base {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid (zero) address

  static IPAddr From4(const std::array<uint8_t, 4>& b);
  static IPAddr From16(const std::array<uint8_t, 16>& b);
  // 4 or 16 bytes; any other length gives the invalid address.
  static IPAddr FromBytes(std::span<const uint8_t> b);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return From4({a, b, c, d}); }
  static IPAddr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static IPAddr IPv6Unspecified() { return From16({}); }
  static IPAddr IPv6Loopback();

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped one; any other address unchanged.
  IPAddr Unmap() const;
  // 32, 128, or 0 for the invalid address.
  int BitLen() const;

  const std::string& Zone() const { return zone_; }
  IPAddr WithZone(std::string zone) const;

  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsUnspecified() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  // IPv4 as its IPv4-mapped IPv6 form.
  std::array<uint8_t, 16> As16() const { return addr_; }
  // Only for Is4() or Is4In6() addresses; zeros otherwise.
  std::array<uint8_t, 4> As4() const;
  // 4 bytes for IPv4, 16 for IPv6, none for the invalid address.
  std::string Bytes() const;

  // "invalid IP" for the zero value.
  std::string String() const;

  // Go's Compare: by family (invalid < IPv4 < IPv6), then address, then zone.
  std::strong_ordering operator<=>(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const = default;

  size_t Hash() const;

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> addr_{};  // IPv4 stored IPv4-mapped
  std::string zone_;
};

// Parses "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0".
Result<IPAddr> ParseAddr(std::string_view s);

// An address and a number of leading bits. The address is kept as given;
// Masked() clears the host bits.
class Prefix {
 public:
  Prefix() = default;
  Prefix(IPAddr addr, int bits);

  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  Prefix Masked() const;
  // False across families and for addresses with a zone, as in Go.
  bool Contains(const IPAddr& ip) const;
  bool Overlaps(const Prefix& o) const;
  std::string String() const;

  auto operator<=>(const Prefix& o) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

Result<Prefix> ParsePrefix(std::string_view s);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  const IPAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80".
  std::string String() const;
  auto operator<=>(const AddrPort& o) const = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

Result<AddrPort> ParseAddrPort(std::string_view s);

// Go's net.SplitHostPort: "host:port", "[host]:port", "[host%zone]:port".
// Errors read "address <in>: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Brackets the host when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Fills ss with a sockaddr_in or sockaddr_in6 (IPv4 stays AF_INET; a zone
// becomes the scope id, by interface name or number) and returns its length.
Result<socklen_t> ToSockaddr(const AddrPort& ap, sockaddr_storage* ss);
Result<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len);
inline Result<AddrPort> FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace base

template <>
struct std::hash<base::IPAddr> {
  size_t operator()(const base::IPAddr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<base::AddrPort> {
  size_t operator()(const base::AddrPort& a) const noexcept {
    return a.Addr().Hash() * 31 + a.Port();
  }
};
template <>
struct std::hash<base::Prefix> {
  size_t operator()(const base::Prefix& p) const noexcept {
    return p.Addr().Hash() * 131 + static_cast<size_t>(p.Bits());
  }
};
