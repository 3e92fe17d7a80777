// Routing: the rules of the "routing" section choose an outbound tag for each
// connection. Rules are tried in order and the first whose every condition
// holds wins; without a match the first outbound takes the traffic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/proxy/address.h"
#include "lib/proxy/config.h"

namespace proxy {

// "53", "1000-2000", "53,443,8000-8100".
class PortList {
 public:
  static std::optional<PortList> Parse(std::string_view s);
  bool Contains(uint16_t port) const;

 private:
  std::vector<std::pair<uint16_t, uint16_t>> ranges_;
};

// Domain patterns: "full:a.b" (exactly), "domain:a.b" (it and its
// subdomains), "keyword:x" and a plain "x" (contains), "regexp:re".
class DomainMatcher {
 public:
  static base::Result<DomainMatcher> New(const std::vector<std::string>& patterns,
                                         std::string_view where);
  bool Match(std::string_view domain) const;  // domain in lower case
  bool Empty() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Address patterns: "10.0.0.0/8", "::1", "geoip:private" and "geoip:!private".
class IPMatcher {
 public:
  static base::Result<IPMatcher> New(const std::vector<std::string>& patterns,
                                     std::string_view where);
  bool Match(const IP& ip) const;
  bool Empty() const { return ranges_.empty() && !notPrivate_; }

 private:
  std::vector<CIDR> ranges_;
  bool notPrivate_ = false;  // "geoip:!private": everything outside the private ranges
};

base::Status CheckDomainPattern(std::string_view pattern, std::string_view where);
base::Status CheckIPPattern(std::string_view pattern, std::string_view where);

// What routing knows of one connection.
struct RouteRequest {
  Destination dest;
  std::string domain;  // dest.host when it is a name, or the name sniffing found
  std::string inboundTag;
  std::string user;
  std::optional<IP> source;
  uint16_t sourcePort = 0;
  std::string protocol;  // "http", "tls", "quic" when sniffed
};

class Router {
 public:
  // Looks up a name for IP rules; empty when it does not resolve.
  using ResolveFn = std::function<std::vector<IP>(std::string_view domain)>;

  static base::Result<std::unique_ptr<Router>> New(const Config& cfg);

  // The outbound tag for the request. `resolve` may be empty (no lookups).
  std::string Pick(const RouteRequest& req, const ResolveFn& resolve) const;
  // Whether any rule needs the sniffed protocol.
  bool UsesProtocol() const { return usesProtocol_; }

 private:
  struct Rule;
  struct Balancer;
  Router() = default;
  std::string target(const Rule& r) const;

  std::string defaultTag_;
  std::string strategy_;
  std::vector<Rule> rules_;
  std::vector<std::unique_ptr<Balancer>> balancers_;
  bool usesProtocol_ = false;

 public:
  ~Router();
};

}  // namespace proxy
