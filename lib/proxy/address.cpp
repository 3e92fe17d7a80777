/*
 * Turns address text into one normal form and back. Destination::Parse splits off the port with
 * SplitHostPort, then tries the host as an IP literal and otherwise treats it as a domain.
 * CIDR::Parse uses the same IP parser, so ranges and addresses agree on how IPv4 is stored, which
 * Contains relies on when it compares bytes.
 */
#include "lib/proxy/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace proxy {

std::string_view NetworkName(Network n) { return n == Network::kUDP ? "udp" : "tcp"; }

std::optional<IP> IP::Parse(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty() || s.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string z(s);
  IP ip;
  if (inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.v4 = true;
    } else {
      ip.v4 = false;
    }
    return ip;
  }
  return std::nullopt;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<CIDR> CIDR::Parse(std::string_view s) {
  CIDR c;
  size_t slash = s.find('/');
  auto ip = IP::Parse(s.substr(0, slash));
  if (!ip) return std::nullopt;
  c.ip = *ip;
  bool v6Text = s.substr(0, slash).find(':') != std::string_view::npos;
  int max = v6Text ? 128 : 32;
  if (slash == std::string_view::npos) {
    c.bits = ip->v4 ? 32 : 128;
    return c;
  }
  std::string_view b = s.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (ec != std::errc() || p != b.data() + b.size() || bits < 0 || bits > max) return std::nullopt;
  // An IPv4-mapped range ("::ffff:10.0.0.0/104") speaks of IPv4 addresses.
  if (ip->v4 && v6Text) {
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  c.bits = bits;
  return c;
}

bool CIDR::Contains(const IP& other) const {
  if (other.v4 != ip.v4) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.bytes.data(), other.bytes.data(), full) != 0) return false;
  // Needed for full-length prefixes too: with /128, full is 16, one past the end of the array.
  if (rest == 0) return true;
  // For a /12, full is 1 and rest is 4, so the mask is 0xf0 and the upper half of the second byte
  // is compared.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (other.bytes[full] & mask);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':')
      return base::Fail(base::Errorf("proxy: address {}: missing port", Quoted(address)));
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return base::Fail(base::Errorf("proxy: address {}: missing port", Quoted(address)));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // An unbracketed IPv6 address ends up here, as the split is at the last colon: "fd00::1:80"
    // leaves "fd00::1" as host.
    if (host.find(':') != std::string_view::npos)
      return base::Fail(base::Errorf("proxy: address {}: too many colons", Quoted(address)));
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits, so "80x" fails. Port 0 passes here and is refused by
  // Destination::Parse.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return base::Fail(base::Errorf("proxy: address {}: invalid port", Quoted(address)));
  if (host.empty())
    return base::Fail(base::Errorf("proxy: address {}: missing host", Quoted(address)));
  return std::pair<std::string, uint16_t>(std::string(host), static_cast<uint16_t>(value));
}

base::Result<Destination> Destination::Parse(Network network, std::string_view address) {
  ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  Destination d;
  d.network = network;
  d.port = hp.second;
  if (auto ip = IP::Parse(hp.first)) {
    d.host = ip->String();
  } else {
    d.host = hp.first;
    std::transform(d.host.begin(), d.host.end(), d.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!d.host.empty() && d.host.back() == '.') d.host.pop_back();
  }
  // "." names no host; dialled as "" it would reach the local machine.
  if (d.host.empty())
    return base::Fail(base::Errorf("proxy: address {}: missing host", Quoted(address)));
  if (d.port == 0) return base::Fail(base::Errorf("proxy: address {}: port 0", Quoted(address)));
  return d;
}

std::string Destination::Address() const { return JoinHostPort(host, port); }

std::string Destination::String() const {
  return fmt::format("{}:{}", NetworkName(network), Address());
}

std::string Quoted(std::string_view s) {
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw while an error message is being built.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace proxy
