/*
 * Converts IP addresses, prefixes and address-port pairs between text and fixed byte arrays, and
 * tests whether a prefix covers an address. ParsePrefix and ParseAddrPort split off their own
 * suffix and hand the rest to ParseAddr, which builds its result with AddrFromV4 or AddrFromV6. A
 * numeric suffix must be consumed to its last character, so trailing junk fails the parse.
 */
#include "lib/awg/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace awg {

std::string IPAddr::ToString() const {
  if (!valid) return "invalid IP";
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool Prefix::Contains(const IPAddr& a) const {
  if (a.v6 != addr.v6 || !a.valid) return false;
  int full = len / 8, rest = len % 8;
  // With len 20, full is 2 and rest is 4: two whole bytes are compared here, then the third under
  // mask 0xf0.
  if (memcmp(a.bytes.data(), addr.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  // Only a is masked, so addr must already have its host bits cleared, as ParsePrefix leaves it.
  return (a.bytes[full] & mask) == addr.bytes[full];
}

std::string Prefix::ToString() const { return addr.ToString() + "/" + std::to_string(len); }

std::string AddrPort::ToString() const {
  if (addr.v6) return "[" + addr.ToString() + "]:" + std::to_string(port);
  return addr.ToString() + ":" + std::to_string(port);
}

IPAddr AddrFromV4(const uint8_t b[4]) {
  IPAddr a;
  a.valid = true;
  // The other 12 bytes stay zero; the defaulted comparisons cover the whole array and rely on
  // that.
  memcpy(a.bytes.data(), b, 4);
  return a;
}

IPAddr AddrFromV6(const uint8_t b[16]) {
  IPAddr a;
  a.valid = true;
  a.v6 = true;
  memcpy(a.bytes.data(), b, 16);
  return a;
}

base::Result<IPAddr> ParseAddr(std::string_view s) {
  std::string str(s);
  uint8_t buf[16];
  // A colon decides the family. An IPv6 zone such as %eth0 is refused, as IPAddr has no field for
  // it.
  if (str.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, str.c_str(), buf) == 1) return AddrFromV4(buf);
  } else if (str.find('%') == std::string::npos && inet_pton(AF_INET6, str.c_str(), buf) == 1) {
    return AddrFromV6(buf);
  }
  return base::Fail(base::Errorf("invalid IP address {}", str));
}

base::Result<Prefix> ParsePrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos)
    return base::Fail(base::Errorf("invalid prefix {}: no '/'", s));
  ASSIGN_OR_RETURN(IPAddr a, ParseAddr(s.substr(0, slash)));
  std::string_view bits = s.substr(slash + 1);
  int len = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), len);
  int max = a.v6 ? 128 : 32;
  // "/0" passes, but "/08" fails on its leading zero and "/-1" on the sign check.
  if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size() || len < 0 || len > max ||
      (bits.size() > 1 && bits[0] == '0'))
    return base::Fail(base::Errorf("invalid prefix {}: bad length", s));
  Prefix pf{a, len};
  int full = len / 8, rest = len % 8;
  if (rest != 0) pf.addr.bytes[full] &= uint8_t(0xff << (8 - rest));
  for (int i = full + (rest != 0 ? 1 : 0); i < 16; i++) pf.addr.bytes[i] = 0;
  return pf;
}

base::Result<AddrPort> ParseAddrPort(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return base::Fail(base::Errorf("invalid address {}: want [host]:port", s));
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (host.find(':') == std::string_view::npos)
      return base::Fail(base::Errorf("invalid address {}: brackets around IPv4", s));
  } else {
    // The last colon separates the port, so a colon still left in host means an unbracketed IPv6
    // address.
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos)
      return base::Fail(base::Errorf("invalid address {}: missing port", s));
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return base::Fail(base::Errorf("invalid address {}: IPv6 without brackets", s));
  }
  ASSIGN_OR_RETURN(IPAddr a, ParseAddr(host));
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // p is wider than 16 bits, so 65536 is caught here instead of wrapping to port 0 in the cast.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return base::Fail(base::Errorf("invalid address {}: bad port", s));
  return AddrPort{a, uint16_t(p)};
}

}  // namespace awg
