// Destinations and IP addresses as the engine routes them. A destination keeps
// its host as written (an IP literal or a domain); routing and the direct
// outbound decide when a domain is resolved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace proxy {

enum class Network { kTCP, kUDP };
std::string_view NetworkName(Network n);

// An IPv4 or IPv6 address; IPv4 is kept in the first four bytes.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = true;

  // Parses a literal ("1.2.3.4", "::1", "[::1]"); an IPv4-mapped IPv6 literal
  // becomes IPv4.
  static std::optional<IP> Parse(std::string_view s);
  std::string String() const;
  size_t Len() const { return v4 ? 4 : 16; }
  bool operator==(const IP&) const = default;
};

// An address range "10.0.0.0/8", "fd00::/8"; a bare IP is a single address.
struct CIDR {
  IP ip;
  int bits = 0;
  static std::optional<CIDR> Parse(std::string_view s);
  bool Contains(const IP& ip) const;
};

struct Destination {
  Network network = Network::kTCP;
  std::string host;  // an IP literal (without brackets) or a domain, lower case
  uint16_t port = 0;

  // Parses "host:port" ("[v6]:port" for IPv6).
  static base::Result<Destination> Parse(Network network, std::string_view address);
  std::optional<IP> Ip() const { return IP::Parse(host); }
  bool IsDomain() const { return !Ip().has_value(); }
  // "host:port" with IPv6 in brackets.
  std::string Address() const;
  // "tcp:host:port", the form log lines use.
  std::string String() const;
};

std::string JoinHostPort(std::string_view host, uint16_t port);
// Splits "host:port" or "[v6]:port"; the port must be a number up to 65535.
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

// A JSON-quoted text, for error messages.
std::string Quoted(std::string_view s);

}  // namespace proxy
