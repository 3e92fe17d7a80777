/*
 * Converts addresses, address-port pairs and prefixes between text, raw bytes and values. An
 * address keeps its bytes at the front of a 16-byte array, and its length (4, 16, or 0 when unset)
 * doubles as the family, so the classification tests branch on it. The pair and prefix parsers
 * split the string first, pass the address part to Address::Parse, and then check the number that
 * follows. Bad text comes back as a failed Result.
 */
#include "lib/netstack/wire/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "lib/base/text.h"

namespace netstack {

Address Address::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromV4Bytes(bytes);
}

Address Address::FromV4Bytes(std::span<const uint8_t> b) {
  Address a;
  // The span must hold at least 4 bytes. The 12 bytes after them stay zero, which equality and
  // ordering rely on because they compare the whole array.
  std::memcpy(a.b_.data(), b.data(), 4);
  a.len_ = 4;
  return a;
}

Address Address::FromV6Bytes(std::span<const uint8_t> b) {
  Address a;
  std::memcpy(a.b_.data(), b.data(), 16);
  a.len_ = 16;
  return a;
}

base::Result<Address> Address::Parse(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string str(s);
  uint8_t buf[16];
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, str.c_str(), buf) == 1) return FromV4Bytes({buf, 4});
  } else if (inet_pton(AF_INET6, str.c_str(), buf) == 1) {
    return FromV6Bytes({buf, 16});
  }
  return base::Fail(base::Errorf("ParseAddr({}): not an IP address", std::string(s)));
}

bool Address::IsUnspecified() const {
  for (size_t i = 0; i < len_; i++)
    if (b_[i] != 0) return false;
  // An unset address passes the loop without a test, so the length keeps it from counting as
  // unspecified.
  return len_ != 0;
}

bool Address::IsMulticast() const {
  if (IsV4()) return (b_[0] & 0xf0) == 0xe0;
  return IsV6() && b_[0] == 0xff;
}

bool Address::IsBroadcast() const {
  return IsV4() && b_[0] == 255 && b_[1] == 255 && b_[2] == 255 && b_[3] == 255;
}

bool Address::IsLoopback() const {
  if (IsV4()) return b_[0] == 127;
  if (!IsV6()) return false;
  for (int i = 0; i < 15; i++)
    if (b_[i] != 0) return false;
  return b_[15] == 1;
}

bool Address::MatchesPrefix(const Address& other, int bits) const {
  if (len_ != other.len_) return false;
  if (bits < 0) return false;
  // Clamping keeps the comparison inside the address: 40 bits on IPv4 acts as 32.
  if (bits > len_ * 8) bits = len_ * 8;
  int full = bits / 8;
  if (std::memcmp(b_.data(), other.b_.data(), full) != 0) return false;
  int rest = bits % 8;
  // For a full 128 bits, full is 16, so returning here also avoids reading past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (b_[full] & mask) == (other.b_[full] & mask);
}

std::string Address::String() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    inet_ntop(AF_INET, b_.data(), out, sizeof out);
  } else if (IsV6()) {
    inet_ntop(AF_INET6, b_.data(), out, sizeof out);
  } else {
    return "invalid IP";
  }
  return out;
}

size_t Address::Hash() const {
  uint64_t h = 1469598103934665603ull;
  // Only the bytes in use are mixed in. Equal addresses have equal lengths and bytes, so they hash
  // alike.
  for (size_t i = 0; i < len_; i++) h = (h ^ b_[i]) * 1099511628211ull;
  return static_cast<size_t>(h);
}

static base::Result<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check is what rejects "80x". Port 0 is
  // accepted.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535)
    return base::Fail(base::Errorf("invalid port {}", base::Quote(s)));
  return static_cast<uint16_t>(v);
}

base::Result<AddrPort> AddrPort::Parse(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    // For "[::1]:443", close is 4, the host is the 3 characters from index 1, and the port starts
    // at index 6.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return base::Fail(base::Errorf("address {}: missing port in address", s));
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos)
      return base::Fail(base::Errorf("address {}: missing port in address", s));
    host = s.substr(0, colon);
    // Without brackets, "::1:80" could be an address or an address with a port, so it is refused.
    if (host.find(':') != std::string_view::npos)
      return base::Fail(base::Errorf("address {}: too many colons in address", s));
    port = s.substr(colon + 1);
  }
  ASSIGN_OR_RETURN(Address a, Address::Parse(host));
  // s cannot be empty here, since an empty string has already failed for want of a colon.
  if (s[0] == '[' && !a.IsV6())
    return base::Fail(base::Errorf("address {}: IPv4 address in brackets", s));
  ASSIGN_OR_RETURN(uint16_t p, parsePort(port));
  return AddrPort{a, p};
}

std::string AddrPort::String() const {
  if (addr.IsV6()) return "[" + addr.String() + "]:" + std::to_string(port);
  return addr.String() + ":" + std::to_string(port);
}

base::Result<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos)
    return base::Fail(base::Errorf("ParsePrefix({}): no '/'", std::string(s)));
  ASSIGN_OR_RETURN(Address a, Address::Parse(s.substr(0, slash)));
  auto bits_s = s.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_s.data(), bits_s.data() + bits_s.size(), bits);
  if (bits_s.empty() || ec != std::errc() || p != bits_s.data() + bits_s.size() || bits < 0 ||
      bits > static_cast<int>(a.Bytes().size() * 8))
    return base::Fail(base::Errorf("ParsePrefix({}): bad bits", std::string(s)));
  return Prefix{a, bits};
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

}  // namespace netstack
