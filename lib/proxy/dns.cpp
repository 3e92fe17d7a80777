/*
 * Turns a host name into IP addresses for the proxy engine. A lookup narrows the asked families by
 * the query strategy, normalises the name, then tries an IP literal, the static hosts, the cache
 * and finally the DNS servers in order of preference. Asking one server means one exchange per
 * wanted family, with the addresses merged and cached under the lowest TTL seen. With no servers
 * configured the system resolver answers instead. The cache is the state that lookups change, and
 * its mutex is not held during network traffic.
 */
#include "lib/proxy/dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include <ldns/ldns.h>

#include "lib/base/rand.h"

namespace proxy {

base::Result<std::vector<IP>> SystemLookup(std::string_view name, bool want4, bool want6) {
  addrinfo hints{};
  hints.ai_family = want4 && want6 ? AF_UNSPEC : want4 ? AF_INET : AF_INET6;
  // Without a socket type getaddrinfo may list the same address once per type (stream, datagram,
  // raw).
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host(name);
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0)
    return base::Fail(base::Errorf("proxy: lookup {}: {}", Quoted(name), gai_strerror(rc)));
  std::vector<IP> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
      ip.v4 = true;
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
      ip.v4 = false;
      if (auto p = IP::Parse(ip.String())) ip = *p;  // folds IPv4-mapped
    } else {
      continue;
    }
    // Compared after the folding above, so an IPv4-mapped address and its plain IPv4 form count as
    // one. The system's order of preference is kept.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Fail(base::Errorf("proxy: lookup {}: no address", Quoted(name)));
  return out;
}

Resolver::Resolver(const DNSConfig& cfg, netio::Dialer dial, base::Clock& clock, const Logger& log)
    : cfg_(cfg), dial_(std::move(dial)), clock_(clock), log_(log) {
  // The patterns were checked at load.
  for (const auto& s : cfg.servers) {
    // Each matcher result is dereferenced unchecked, so a config must have passed validation
    // before it gets here.
    Server srv{s, *DomainMatcher::New(s.domains, "dns"), *IPMatcher::New(s.expectIPs, "dns")};
    servers_.push_back(std::move(srv));
  }
  for (const auto& [pattern, values] : cfg.hosts) {
    // A plain name in hosts means that name exactly.
    std::string p = pattern.find(':') == std::string::npos ? "full:" + pattern : pattern;
    // For example "example.com" becomes "full:example.com", while "domain:example.com" is passed
    // on as written. The order of hosts_ matters, since lookup stops at the first match.
    hosts_.emplace_back(*DomainMatcher::New({p}, "dns.hosts"), values);
  }
}

base::Result<std::vector<IP>> Resolver::Lookup(const base::Context& ctx, std::string_view name,
                                               bool want4, bool want6) {
  // The strategy can only take families away. Asking for IPv4 alone under "UseIPv6" leaves nothing
  // and fails below.
  if (cfg_.queryStrategy == "UseIPv4") want6 = false;
  if (cfg_.queryStrategy == "UseIPv6") want4 = false;
  if (!want4 && !want6)
    return base::Fail(base::Errorf("proxy: lookup {}: the query strategy allows no address family",
                                   Quoted(name)));
  // "Example.COM." and "example.com" become the same string here, so they match the same rules and
  // share a cache entry.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lookup(ctx, lower, want4, want6, 0);
}

base::Result<std::vector<IP>> Resolver::lookup(const base::Context& ctx, std::string name,
                                               bool want4, bool want6, int depth) {
  // Keeps the wanted families of an address list found without asking for a family, and turns an
  // empty remainder into an error. Callers therefore never get an empty success from it.
  auto family = [&](std::vector<IP> ips) -> base::Result<std::vector<IP>> {
    std::erase_if(ips, [&](const IP& ip) { return ip.v4 ? !want4 : !want6; });
    if (ips.empty())
      return base::Fail(
          base::Errorf("proxy: lookup {}: no address of the asked family", Quoted(name)));
    return ips;
  };
  if (auto ip = IP::Parse(name)) return family({*ip});
  for (const auto& [matcher, values] : hosts_) {
    // The first matching rule decides; later ones are not consulted, even if this one ends in an
    // error.
    if (!matcher.Match(name)) continue;
    std::vector<IP> ips;
    for (const auto& v : values)
      if (auto ip = IP::Parse(v)) ips.push_back(*ip);
    // One IP among the values is enough to make this an address rule; names beside it are ignored.
    if (!ips.empty()) return family(std::move(ips));
    // An alias: the name it stands for.
    if (depth >= 4)
      return base::Fail(base::Errorf("proxy: lookup {}: too many aliases in hosts", Quoted(name)));
    // The alias starts again from the top, so it may hit another hosts rule. Depth begins at 0 and
    // four aliases are followed; a fifth fails, which ends loops such as a to b to a.
    return lookup(ctx, values.front(), want4, want6, depth + 1);
  }
  // The families are part of the key because the stored list depends on them: "example.com/46" for
  // both, "/40" for IPv4 alone, "/06" for IPv6 alone. query builds the same key when it stores, so
  // the two formats must change together.
  std::string cacheKey = fmt::format("{}/{}{}", name, want4 ? 4 : 0, want6 ? 6 : 0);
  if (!cfg_.disableCache) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(cacheKey);
    if (it != cache_.end() && clock_.Now() < it->second.expires) return it->second.ips;
  }
  if (servers_.empty()) return SystemLookup(name, want4, want6);

  // Servers whose domains match go first; the others follow as fallback.
  std::vector<const Server*> order;
  for (const auto& s : servers_)
    if (!s.domains.Empty() && s.domains.Match(name)) order.push_back(&s);
  // disableFallback takes effect only when some server's domains matched. If none did, the servers
  // without skipFallback are still asked.
  bool matched = !order.empty();
  if (!(matched && cfg_.disableFallback))
    for (const auto& s : servers_)
      if (std::find(order.begin(), order.end(), &s) == order.end() && !s.cfg.skipFallback)
        order.push_back(&s);
  // This text is returned as it stands when order is empty, for example when no domains match and
  // each server has skipFallback.
  base::Error last = base::Errorf("proxy: lookup {}: no DNS server to ask", Quoted(name));
  // One server at a time, and the first usable answer wins. A failed server costs its full wait
  // before the next is tried, so cancellation is checked between them.
  for (const Server* s : order) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto ips = query(ctx, *s, name, want4, want6);
    if (!ips) {
      log_.Logf(LogLevel::kInfo, "DNS {} for {}: {}", s->cfg.address, name, ips.error());
      last = ips.error();
      continue;
    }
    if (!s->expect.Empty()) {
      std::erase_if(*ips, [&](const IP& ip) { return !s->expect.Match(ip); });
      if (ips->empty()) {
        last =
            base::Errorf("proxy: lookup {}: no answer among the expected addresses", Quoted(name));
        continue;
      }
    }
    return family(*ips);
  }
  return base::Fail(last);
}

base::Result<std::vector<IP>> Resolver::query(const base::Context& ctx, const Server& s,
                                              const std::string& name, bool want4, bool want6) {
  // Returns before the cache step, so answers from the system resolver are not stored.
  if (s.cfg.address == "localhost") return SystemLookup(name, want4, want6);
  std::vector<IP> ips;
  base::Error err;
  // Starts at the maximum so that the first record's TTL replaces it. exchange lowers it across
  // both families.
  uint32_t ttl = UINT32_MAX;
  for (auto [want, type] : {std::pair{want4, uint16_t{LDNS_RR_TYPE_A}},
                            std::pair{want6, uint16_t{LDNS_RR_TYPE_AAAA}}}) {
    if (!want) continue;
    auto r = exchange(ctx, s, name, type, ttl);
    if (!r) {
      // A failure in one family is held back: it is reported only if the other family brings no
      // addresses either.
      err = r.error();
      continue;
    }
    ips.insert(ips.end(), r->begin(), r->end());
  }
  if (ips.empty()) {
    if (err) return base::Fail(err);
    return base::Fail(base::Errorf("proxy: lookup {}: no address", Quoted(name)));
  }
  if (!cfg_.disableCache) {
    std::lock_guard lk(mu_);
    // The lifetime is kept within 10 to 3600 seconds. TTLs of 300 and 60 give 60, a TTL of 0 gives
    // 10, and 86400 gives 3600.
    cache_[fmt::format("{}/{}{}", name, want4 ? 4 : 0, want6 ? 6 : 0)] = {
        ips, clock_.Now() + base::seconds(std::clamp<uint32_t>(ttl, 10, 3600))};
  }
  return ips;
}

// Sends one question of one record type over a fresh connection and collects the addresses. ttl is
// in and out: it is lowered to the smallest TTL among the accepted records and left alone if there
// are none.
base::Result<std::vector<IP>> Resolver::exchange(const base::Context& ctx, const Server& s,
                                                 const std::string& name, uint16_t type,
                                                 uint32_t& ttl) {
  ldns_rdf* qname = ldns_dname_new_frm_str(name.c_str());
  if (!qname) return base::Fail(base::Errorf("proxy: lookup {}: not a domain name", Quoted(name)));
  // The packet takes over qname, so freeing q frees the name too.
  ldns_pkt* q =
      ldns_pkt_query_new(qname, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD);
  uint16_t id = static_cast<uint16_t>(base::ThreadRandom()());
  ldns_pkt_set_id(q, id);
  uint8_t* wire = nullptr;
  size_t wireLen = 0;
  ldns_status st = ldns_pkt2wire(&wire, q, &wireLen);
  ldns_pkt_free(q);
  if (st != LDNS_STATUS_OK)
    return base::Fail(base::Errorf("proxy: DNS query: {}", ldns_get_errorstr_by_id(st)));
  std::vector<uint8_t> msg(wire, wire + wireLen);
  free(wire);

  // The limit of 4 seconds covers dialling, writing and reading, and applies to each exchange
  // separately.
  auto [qctx, cancel] = base::WithTimeout(ctx, base::seconds(4), clock_);
  base::ScopedCancel guard(cancel);
  std::string addr = JoinHostPort(s.cfg.address, s.cfg.port);
  ASSIGN_OR_RETURN(netio::ConnPtr conn, dial_(qctx, s.cfg.tcp ? "tcp" : "udp", addr));
  // The query's time limit reaches a blocked read through Close.
  uint64_t hook = qctx.OnDone([c = conn.get()] { (void)c->Close(); });
  // Declared after conn and so destroyed before it: the callback, which holds a raw pointer, is
  // removed before the connection is freed on each return path.
  struct Unhook {
    base::Context ctx;
    uint64_t id;
    ~Unhook() { ctx.RemoveOnDone(id); }
  } unhook{qctx, hook};
  std::vector<uint8_t> answer(65536);
  size_t n = 0;
  if (s.cfg.tcp) {
    // DNS over TCP puts a two-byte big-endian length before the message: 300 bytes give 0x01 0x2C.
    std::vector<uint8_t> framed{static_cast<uint8_t>(msg.size() >> 8),
                                static_cast<uint8_t>(msg.size())};
    framed.insert(framed.end(), msg.begin(), msg.end());
    RETURN_IF_ERROR(conn->Write(framed));
    uint8_t len[2];
    // When the time limit closed the connection, the read error is just a consequence, so the
    // context's error is reported in its place.
    if (auto r = netio::ReadFull(*conn, len); !r)
      return base::Fail(qctx.Err() ? qctx.Err() : r.error());
    // At most 65535, which fits the answer buffer.
    n = static_cast<size_t>(len[0]) << 8 | len[1];
    if (auto r = netio::ReadFull(*conn, std::span(answer).first(n)); !r)
      return base::Fail(qctx.Err() ? qctx.Err() : r.error());
  } else {
    RETURN_IF_ERROR(conn->Write(msg));
    while (true) {
      auto r = conn->Read(answer);
      if (!r) return base::Fail(qctx.Err() ? qctx.Err() : r.error());
      n = *r;
      if (n >= 2 && (answer[0] << 8 | answer[1]) == id) break;  // stray answers are passed over
    }
  }
  (void)conn->Close();
  ldns_pkt* resp = nullptr;
  st = ldns_wire2pkt(&resp, answer.data(), n);
  if (st != LDNS_STATUS_OK)
    return base::Fail(
        base::Errorf("proxy: DNS answer from {}: {}", addr, ldns_get_errorstr_by_id(st)));
  std::vector<IP> ips;
  ldns_pkt_rcode rcode = ldns_pkt_get_rcode(resp);
  ldns_rr_list* rrs = ldns_pkt_answer(resp);
  for (size_t i = 0; rrs && i < ldns_rr_list_rr_count(rrs); i++) {
    ldns_rr* rr = ldns_rr_list_rr(rrs, i);
    // Answers often carry CNAME records before the addresses; these are skipped, and their TTLs do
    // not count.
    if (ldns_rr_get_type(rr) != type || ldns_rr_rd_count(rr) < 1) continue;
    ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    IP ip;
    ip.v4 = type == LDNS_RR_TYPE_A;
    // ip.v4 must be set first, as Len depends on it: 4 bytes for an A record, 16 for AAAA. A
    // record of another size is dropped.
    if (ldns_rdf_size(rd) != ip.Len()) continue;
    std::memcpy(ip.bytes.data(), ldns_rdf_data(rd), ip.Len());
    ips.push_back(ip);
    ttl = std::min(ttl, ldns_rr_ttl(rr));
  }
  ldns_pkt_free(resp);
  // An empty answer with NOERROR is a success here; query decides whether it amounts to a failure.
  if (rcode != LDNS_RCODE_NOERROR && ips.empty())
    return base::Fail(base::Errorf("proxy: lookup {}: server {} answered rcode {}", Quoted(name),
                                   addr, static_cast<int>(rcode)));
  return ips;
}

}  // namespace proxy
