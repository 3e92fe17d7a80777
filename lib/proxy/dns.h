// The engine's name resolution, as the "dns" section sets it: static hosts,
// then the listed servers (plain DNS over UDP or TCP, queried through the
// engine's own routing, or "localhost", the system resolver), with the
// system resolver when no server is listed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/netio/conn.h"
#include "lib/proxy/address.h"
#include "lib/proxy/config.h"
#include "lib/proxy/logger.h"
#include "lib/proxy/router.h"

namespace proxy {

class Resolver {
 public:
  // dial opens the connections to DNS servers (through routing, with the
  // section's tag as inbound tag); it must outlive the resolver.
  Resolver(const DNSConfig& cfg, netio::Dialer dial, base::Clock& clock, const Logger& log);

  // The addresses of name, IPv4 and/or IPv6 as asked, and as queryStrategy
  // allows. An IP literal answers itself. No address is an error.
  base::Result<std::vector<IP>> Lookup(const base::Context& ctx, std::string_view name, bool want4,
                                       bool want6);

 private:
  struct Server {
    DNSServerConfig cfg;
    DomainMatcher domains;
    IPMatcher expect;
  };
  base::Result<std::vector<IP>> lookup(const base::Context& ctx, std::string name, bool want4,
                                       bool want6, int depth);
  base::Result<std::vector<IP>> query(const base::Context& ctx, const Server& s,
                                      const std::string& name, bool want4, bool want6);
  base::Result<std::vector<IP>> exchange(const base::Context& ctx, const Server& s,
                                         const std::string& name, uint16_t type, uint32_t& ttl);

  DNSConfig cfg_;
  netio::Dialer dial_;
  base::Clock& clock_;
  const Logger& log_;
  std::vector<Server> servers_;
  std::vector<std::pair<DomainMatcher, std::vector<std::string>>> hosts_;

  struct CacheEntry {
    std::vector<IP> ips;
    base::Time expires;
  };
  std::mutex mu_;  // guards cache_
  std::map<std::string, CacheEntry> cache_;
};

// The system resolver (getaddrinfo); blocking.
base::Result<std::vector<IP>> SystemLookup(std::string_view name, bool want4, bool want6);

}  // namespace proxy
