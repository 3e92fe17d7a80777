/*
 * Turns the textual conditions of the routing rules into matchers once, when a router is built,
 * and then answers for a connection with an outbound tag. Router::New builds the balancers first
 * and the rules after them, and stops at the first pattern, network, protocol or tag it refuses.
 * Pick walks the rules in order and resolves a name at most once, when the domain strategy allows
 * it. After New the rules stay fixed; what still changes is the counter and the random generator
 * inside a balancer, which are guarded because picks may run at the same time.
 */
#include "lib/proxy/router.h"

#include <algorithm>
#include <charconv>
#include <random>

#include <re2/re2.h>

#include "lib/base/text.h"

namespace proxy {

// One bad entry refuses the whole list. An empty string is refused too, since its single part
// holds no number, and so is "53,", whose last part is empty.
std::optional<PortList> PortList::Parse(std::string_view s) {
  PortList pl;
  auto num = [](std::string_view t, uint16_t& out) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    unsigned v = 0;
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end pointer is compared as well: "80x" would otherwise pass as 80. The wide v lets 70000 be
    // refused before the cast could cut it to 4464.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v > 65535) return false;
    out = static_cast<uint16_t>(v);
    return true;
  };
  while (true) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    size_t dash = part.find('-');
    uint16_t a = 0, b = 0;
    // A single port becomes a range of one, 53 to 53, so Contains has one case to handle. "1-2-3"
    // splits at its first dash and fails on "2-3".
    if (dash == std::string_view::npos) {
      if (!num(part, a)) return std::nullopt;
      b = a;
    } else if (!num(part.substr(0, dash), a) || !num(part.substr(dash + 1), b) || b < a) {
      return std::nullopt;
    }
    pl.ranges_.emplace_back(a, b);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return pl;
}

bool PortList::Contains(uint16_t port) const {
  for (auto [a, b] : ranges_)
    if (port >= a && port <= b) return true;
  return false;
}

// Patterns sorted by kind, in lower case except for the regexps. RE2 objects cannot be copied or
// moved, so the vector holds pointers.
struct DomainMatcher::Impl {
  std::vector<std::string> full, suffix, keyword;
  std::vector<std::unique_ptr<RE2>> regexps;
};

namespace {

base::Error patternError(std::string_view where, std::string_view pattern, std::string_view why) {
  return base::Errorf("proxy: {}: {}: {}", where, Quoted(pattern), why);
}

// The ranges that "geoip:private" names: local, private, shared, documentation,
// benchmarking, multicast and reserved space.
const std::vector<CIDR>& privateRanges() {
  // Built on first use and shared afterwards; the language makes this initialisation thread-safe.
  // The parse results are dereferenced unchecked, so a new entry must be one that CIDR::Parse
  // accepts. "::/127" covers both :: and ::1.
  static const std::vector<CIDR> kRanges = [] {
    std::vector<CIDR> out;
    for (const char* s :
         {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
          "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16",
          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3", "::/127", "fc00::/7",
          "fe80::/10", "ff00::/8"})
      out.push_back(*CIDR::Parse(s));
    return out;
  }();
  return kRanges;
}

}  // namespace

base::Status CheckDomainPattern(std::string_view p, std::string_view where) {
  if (p.empty()) return base::Fail(patternError(where, p, "empty pattern"));
  if (p.starts_with("geosite:") || p.starts_with("ext:") || p.starts_with("ext-domain:"))
    return base::Fail(patternError(where, p, "geosite lists are not available in this engine"));
  // Handled before the search for a colon, because a regexp such as "(?:a|b)" may hold colons of
  // its own.
  if (p.starts_with("regexp:")) {
    RE2 re(std::string(p.substr(7)), RE2::Quiet);
    if (!re.ok()) return base::Fail(patternError(where, p, re.error()));
    return base::Ok();
  }
  // A pattern without a colon passes as a keyword. With one, the part before it must be a known
  // kind, so "foo:bar" is an error and not a keyword, and "full:" fails for having nothing after
  // it.
  size_t colon = p.find(':');
  if (colon != std::string_view::npos) {
    std::string_view kind = p.substr(0, colon);
    if (kind != "full" && kind != "domain" && kind != "keyword")
      return base::Fail(patternError(where, p, "unknown pattern kind"));
    if (colon + 1 == p.size()) return base::Fail(patternError(where, p, "empty pattern"));
  }
  return base::Ok();
}

base::Status CheckIPPattern(std::string_view p, std::string_view where) {
  // These two names must pass first, as the next test refuses whatever else starts with "geoip:".
  if (p == "geoip:private" || p == "geoip:!private") return base::Ok();
  if (p.starts_with("geoip:") || p.starts_with("ext:") || p.starts_with("ext-ip:"))
    return base::Fail(patternError(where, p, "geoip lists are not available in this engine"));
  if (!CIDR::Parse(p)) return base::Fail(patternError(where, p, "not an address or range"));
  return base::Ok();
}

// Checks each pattern before filing it, and an error names its index, as in
// "routing.rules[0].domain[2]". The prefix is cut off by its length: 5 for "full:", 7 for
// "domain:", 8 for "keyword:".
base::Result<DomainMatcher> DomainMatcher::New(const std::vector<std::string>& patterns,
                                               std::string_view where) {
  auto impl = std::make_shared<Impl>();
  for (size_t i = 0; i < patterns.size(); i++) {
    const std::string& p = patterns[i];
    RETURN_IF_ERROR(CheckDomainPattern(p, fmt::format("{}[{}]", where, i)));
    std::string_view v = p;
    if (v.starts_with("regexp:")) {
      // Keeps its case, since lower-casing would change the meaning: \S would become \s.
      // CheckDomainPattern has already compiled the same text, so ok() is not asked again.
      impl->regexps.push_back(std::make_unique<RE2>(std::string(v.substr(7)), RE2::Quiet));
    } else if (v.starts_with("full:")) {
      impl->full.push_back(base::ToLowerASCII(v.substr(5)));
    } else if (v.starts_with("domain:")) {
      impl->suffix.push_back(base::ToLowerASCII(v.substr(7)));
    } else if (v.starts_with("keyword:")) {
      impl->keyword.push_back(base::ToLowerASCII(v.substr(8)));
    } else {
      impl->keyword.push_back(base::ToLowerASCII(v));
    }
  }
  DomainMatcher m;
  m.impl_ = std::move(impl);
  return m;
}

// True for a default-made matcher and for one built from an empty list. Pick takes it as "no
// condition", which is not the same as a condition that fails.
bool DomainMatcher::Empty() const {
  return !impl_ || (impl_->full.empty() && impl_->suffix.empty() && impl_->keyword.empty() &&
                    impl_->regexps.empty());
}

// One hit of any kind is enough. An empty name matches nothing, so a rule with domains does not
// take a connection whose name is unknown, even if a regexp of its would accept empty text.
bool DomainMatcher::Match(std::string_view d) const {
  if (!impl_ || d.empty()) return false;
  for (const auto& f : impl_->full)
    if (d == f) return true;
  for (const auto& s : impl_->suffix) {
    if (d == s) return true;
    // The character before the suffix must be a dot. For "ru", "mail.ru" has one at 7 - 2 - 1 = 4
    // and matches, while "notru" has a "t" at 2 and does not. The size test keeps that index from
    // wrapping below zero.
    if (d.size() > s.size() && d.ends_with(s) && d[d.size() - s.size() - 1] == '.') return true;
  }
  for (const auto& k : impl_->keyword)
    if (d.find(k) != std::string_view::npos) return true;
  for (const auto& re : impl_->regexps)
    if (RE2::PartialMatch(re2::StringPiece(d.data(), d.size()), *re)) return true;
  return false;
}

base::Result<IPMatcher> IPMatcher::New(const std::vector<std::string>& patterns,
                                       std::string_view where) {
  IPMatcher m;
  for (size_t i = 0; i < patterns.size(); i++) {
    const std::string& p = patterns[i];
    RETURN_IF_ERROR(CheckIPPattern(p, fmt::format("{}[{}]", where, i)));
    if (p == "geoip:private") {
      const auto& r = privateRanges();
      m.ranges_.insert(m.ranges_.end(), r.begin(), r.end());
    } else if (p == "geoip:!private") {
      m.notPrivate_ = true;
    } else {
      m.ranges_.push_back(*CIDR::Parse(p));
    }
  }
  return m;
}

bool IPMatcher::Match(const IP& ip) const {
  for (const auto& r : ranges_)
    if (r.Contains(ip)) return true;
  if (notPrivate_) {
    for (const auto& r : privateRanges())
      if (r.Contains(ip)) return false;
    return true;
  }
  return false;
}

// An empty condition holds for any connection. Filled ones must hold together, while within one
// list a single matching entry is enough.
struct Router::Rule {
  DomainMatcher domains;
  IPMatcher ips;
  std::optional<PortList> port, sourcePort;
  IPMatcher sourceIps;
  bool tcp = true, udp = true;
  std::vector<std::string> inboundTags, protocols, users;
  std::string outboundTag, balancer;
};

// Held by pointer in the router, since the atomic and the mutex cannot be moved. The mutable
// members let the const Pick advance them; mu guards rng.
struct Router::Balancer {
  BalancerConfig cfg;
  std::vector<std::string> members;  // outbound tags the selector names, in document order
  mutable std::atomic<uint64_t> next{0};
  mutable std::mutex mu;
  mutable std::mt19937_64 rng{std::random_device{}()};
};

// Defined here, where Rule and Balancer are complete types, as destroying the containers of them
// requires.
Router::~Router() = default;

base::Result<std::unique_ptr<Router>> Router::New(const Config& cfg) {
  std::unique_ptr<Router> r(new Router());
  r->strategy_ = cfg.routing.domainStrategy;
  if (!cfg.outbounds.empty()) r->defaultTag_ = cfg.outbounds.front().tag;
  for (size_t i = 0; i < cfg.routing.balancers.size(); i++) {
    auto b = std::make_unique<Balancer>();
    b->cfg = cfg.routing.balancers[i];
    // Going through outbounds on the outside keeps members in document order. The break adds an
    // outbound once even if two prefixes fit its tag.
    for (const auto& o : cfg.outbounds)
      for (const auto& prefix : b->cfg.selector)
        if (!o.tag.empty() && o.tag.starts_with(prefix)) {
          b->members.push_back(o.tag);
          break;
        }
    std::string where = fmt::format("routing.balancers[{}]", i);
    if (!b->cfg.fallbackTag.empty() && !cfg.FindOutbound(b->cfg.fallbackTag))
      return base::Fail(
          base::Errorf("proxy: {}.fallbackTag: no outbound {}", where, Quoted(b->cfg.fallbackTag)));
    // Refusing this here means that target finds either a member or a fallback tag in every
    // balancer.
    if (b->members.empty() && b->cfg.fallbackTag.empty())
      return base::Fail(base::Errorf("proxy: {}.selector: names no outbound", where));
    r->balancers_.push_back(std::move(b));
  }
  for (size_t i = 0; i < cfg.routing.rules.size(); i++) {
    const RuleConfig& rc = cfg.routing.rules[i];
    std::string where = fmt::format("routing.rules[{}]", i);
    Rule rule;
    ASSIGN_OR_RETURN(rule.domains, DomainMatcher::New(rc.domains, where + ".domain"));
    ASSIGN_OR_RETURN(rule.ips, IPMatcher::New(rc.ips, where + ".ip"));
    ASSIGN_OR_RETURN(rule.sourceIps, IPMatcher::New(rc.sourceIps, where + ".source"));
    if (!rc.port.empty()) rule.port = PortList::Parse(rc.port);
    if (!rc.sourcePort.empty()) rule.sourcePort = PortList::Parse(rc.sourcePort);
    if (!rc.network.empty()) {
      // Naming a network turns the default of both into just the ones listed: "udp" leaves tcp
      // false. Without the setting both stay true.
      rule.tcp = rule.udp = false;
      std::string_view n = rc.network;
      while (!n.empty()) {
        size_t comma = n.find(',');
        std::string_view part = n.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part == "tcp") {
          rule.tcp = true;
        } else if (part == "udp") {
          rule.udp = true;
        } else {
          return base::Fail(
              base::Errorf("proxy: {}.network: unknown network {}", where, Quoted(part)));
        }
        if (comma == std::string_view::npos) break;
        n.remove_prefix(comma + 1);
      }
    }
    rule.inboundTags = rc.inboundTags;
    rule.protocols = rc.protocols;
    rule.users = rc.users;
    for (const auto& p : rc.protocols)
      if (p != "http" && p != "tls" && p != "quic" && p != "bittorrent")
        return base::Fail(
            base::Errorf("proxy: {}.protocol: unknown protocol {}", where, Quoted(p)));
    if (!rc.protocols.empty()) r->usesProtocol_ = true;
    rule.outboundTag = rc.outboundTag;
    rule.balancer = rc.balancerTag;
    if (!rule.outboundTag.empty() && !cfg.FindOutbound(rule.outboundTag))
      return base::Fail(
          base::Errorf("proxy: {}.outboundTag: no outbound {}", where, Quoted(rule.outboundTag)));
    // Works because the balancers were built above; rules have to come after them.
    if (!rule.balancer.empty() &&
        std::none_of(r->balancers_.begin(), r->balancers_.end(),
                     [&](const auto& b) { return b->cfg.tag == rule.balancer; }))
      return base::Fail(
          base::Errorf("proxy: {}.balancerTag: no balancer {}", where, Quoted(rule.balancer)));
    r->rules_.push_back(std::move(rule));
  }
  return r;
}

// A balancer takes precedence over outboundTag. With two balancers of the same tag the first one
// is used, and fallbackTag serves just a balancer without members.
std::string Router::target(const Rule& r) const {
  if (r.balancer.empty()) return r.outboundTag;
  for (const auto& b : balancers_) {
    if (b->cfg.tag != r.balancer) continue;
    if (b->members.empty()) return b->cfg.fallbackTag;
    // The atomic increment gives concurrent picks different numbers; with two members the counts
    // 0, 1, 2, 3 select 0, 1, 0, 1.
    if (b->cfg.strategy == "roundRobin") return b->members[b->next++ % b->members.size()];
    // Drawing a number changes the generator's state, so concurrent picks must take turns.
    std::lock_guard lk(b->mu);
    return b->members[b->rng() % b->members.size()];
  }
  return defaultTag_;
}

// The strategy decides when a name is looked up: "IPOnDemand" at the first IP condition reached,
// "IPIfNonMatch" after a full pass without a match, other values not at all.
std::string Router::Pick(const RouteRequest& req, const ResolveFn& resolve) const {
  std::vector<IP> ips;
  bool resolved = false;
  if (auto ip = req.dest.Ip()) {
    ips.push_back(*ip);
    resolved = true;
  }
  auto lookup = [&] {
    if (resolved) return;
    // Set before the call and whatever it returns, so a name that does not resolve is not asked
    // for again by a later rule.
    resolved = true;
    if (resolve && !req.dest.host.empty()) ips = resolve(req.dest.host);
  };
  auto matches = [&](const Rule& r, bool onDemand) {
    if (!r.domains.Empty() && !r.domains.Match(req.domain)) return false;
    if (!r.ips.Empty()) {
      if (onDemand) lookup();
      // With no addresses none_of is true and the rule fails, so an IP rule does not match an
      // unresolved name. With several addresses one match suffices.
      if (std::none_of(ips.begin(), ips.end(), [&](const IP& ip) { return r.ips.Match(ip); }))
        return false;
    }
    if (r.port && !r.port->Contains(req.dest.port)) return false;
    if (r.sourcePort && !r.sourcePort->Contains(req.sourcePort)) return false;
    // A rule with source ranges does not match a request whose source is unknown.
    if (!r.sourceIps.Empty() && !(req.source && r.sourceIps.Match(*req.source))) return false;
    if (req.dest.network == Network::kTCP ? !r.tcp : !r.udp) return false;
    auto in = [](const std::vector<std::string>& v, const std::string& x) {
      return std::find(v.begin(), v.end(), x) != v.end();
    };
    if (!r.inboundTags.empty() && !in(r.inboundTags, req.inboundTag)) return false;
    if (!r.protocols.empty() && !in(r.protocols, req.protocol)) return false;
    if (!r.users.empty() && !in(r.users, req.user)) return false;
    return true;
  };
  bool onDemand = strategy_ == "IPOnDemand";
  for (const auto& r : rules_)
    if (matches(r, onDemand)) return target(r);
  // A second pass over the rules in order, now with addresses. A rule that matches here has an IP
  // condition, since the others gave the same answer the first time.
  if (strategy_ == "IPIfNonMatch" && !resolved) {
    lookup();
    if (!ips.empty())
      for (const auto& r : rules_)
        if (matches(r, false)) return target(r);
  }
  return defaultTag_;
}

}  // namespace proxy
