/*
 * Checks routing from JSON text to the chosen tag, then the port, address and destination parsers
 * on their own. The router tests share one set of four outbounds: load wraps a "routing" section
 * with them, req builds a request from an address, and Pick's answer is compared with the expected
 * tag. Since "proxy" stands first, it is the answer when no rule matches, and a case expecting it
 * shows that the rules were passed over.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/proxy/config.h"
#include "lib/proxy/router.h"

namespace proxy {
namespace {

// "proxy" and "proxy-b" share a prefix so that one balancer selector can name both. If the config
// is refused, the test is marked as failed and goes on with an empty Config.
Config load(const std::string& routing) {
  std::string doc = R"({"outbounds":[{"tag":"proxy","protocol":"freedom"},
      {"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"},
      {"tag":"proxy-b","protocol":"freedom"}],"routing":)" +
                    routing + "}";
  auto cfg = LoadConfig(doc);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : Config{};
}

// The address must parse, port included, as the result is dereferenced unchecked. The domain is
// filled for names and stays empty for addresses, as it would without sniffing.
RouteRequest req(Network n, std::string address, std::string inbound = "") {
  RouteRequest r;
  r.dest = *Destination::Parse(n, address);
  if (r.dest.IsDomain()) r.domain = r.dest.host;
  r.inboundTag = std::move(inbound);
  return r;
}

TEST(Router, RulesChooseOutbounds) {
  Config cfg = load(R"({"rules":[
    {"domain":["full:exact.test"],"outboundTag":"direct"},
    {"domain":["domain:ru"],"outboundTag":"direct"},
    {"domain":["keyword:tracker","ads"],"outboundTag":"block"},
    {"domain":["regexp:^cdn[0-9]+\\.example\\.com$"],"outboundTag":"direct"},
    {"ip":["10.0.0.0/8","fd00::/8"],"outboundTag":"direct"},
    {"ip":["geoip:private"],"port":"53","network":"udp","outboundTag":"block"},
    {"port":"25,465-587","outboundTag":"block"},
    {"inboundTag":["lan"],"outboundTag":"direct"},
    {"network":"udp","port":"443","outboundTag":"block"}
  ]})");
  auto router = Router::New(cfg);
  ASSERT_TRUE(router);
  struct Case {
    RouteRequest r;
    const char* want;
  };
  const Case cases[] = {
      {req(Network::kTCP, "exact.test:443"), "direct"},
      {req(Network::kTCP, "sub.exact.test:443"), "proxy"},  // full: is exact
      {req(Network::kTCP, "yandex.ru:443"), "direct"},
      {req(Network::kTCP, "mail.yandex.ru:443"), "direct"},
      {req(Network::kTCP, "notru:443"), "proxy"},           // domain: needs a dot boundary
      {req(Network::kTCP, "EVIL-Tracker.io:80"), "block"},  // names compare in lower case
      {req(Network::kTCP, "myads.net:80"), "block"},        // a plain pattern is a keyword
      {req(Network::kTCP, "cdn12.example.com:443"), "direct"},
      {req(Network::kTCP, "cdn.example.com:443"), "proxy"},
      {req(Network::kTCP, "10.1.2.3:22"), "direct"},
      {req(Network::kTCP, "[fd00::5]:22"), "direct"},
      {req(Network::kUDP, "192.168.1.1:53"), "block"},
      {req(Network::kTCP, "192.168.1.1:53"), "proxy"},  // that rule is for UDP
      {req(Network::kTCP, "8.8.8.8:465"), "block"},
      {req(Network::kTCP, "8.8.8.8:588"), "proxy"},
      {req(Network::kTCP, "8.8.8.8:80", "lan"), "direct"},
      {req(Network::kUDP, "8.8.8.8:443"), "block"},
      {req(Network::kTCP, "8.8.8.8:443"), "proxy"},  // no match: the first outbound
  };
  for (const auto& c : cases)
    EXPECT_EQ((*router)->Pick(c.r, nullptr), c.want) << c.r.dest.String() << " " << c.r.inboundTag;
}

TEST(Router, DomainStrategies) {
  std::map<std::string, std::vector<IP>> dns = {{"intranet.test", {*IP::Parse("10.9.9.9")}},
                                                {"site.test", {*IP::Parse("93.184.216.34")}}};
  int lookups = 0;
  // Counts its calls, so the cases can check when a lookup happens as well as where the traffic
  // goes. An unknown name gives an empty list.
  Router::ResolveFn resolve = [&](std::string_view d) {
    lookups++;
    auto it = dns.find(std::string(d));
    return it == dns.end() ? std::vector<IP>{} : it->second;
  };
  // The domain rule stands before the IP rule, so site.test can be decided without an address
  // while intranet.test needs one.
  const char* rules = R"([{"domain":["domain:site.test"],"outboundTag":"proxy-b"},
                          {"ip":["10.0.0.0/8"],"outboundTag":"direct"}])";
  struct Case {
    const char* strategy;
    const char* host;
    const char* want;
    int lookups;
  };
  const Case cases[] = {
      {"AsIs", "intranet.test:80", "proxy", 0},           // names never resolve
      {"IPIfNonMatch", "intranet.test:80", "direct", 1},  // resolved after no rule matched
      {"IPIfNonMatch", "site.test:80", "proxy-b", 0},     // a domain rule matched first
      {"IPIfNonMatch", "unknown.test:80", "proxy", 1},
      {"IPOnDemand", "intranet.test:80", "direct", 1},  // resolved at the IP rule
      {"IPIfNonMatch", "10.1.1.1:80", "direct", 0},     // an IP needs no lookup
  };
  for (const auto& c : cases) {
    // The doubled braces are fmt's escape for single ones. The rules come in as an argument, so
    // their own braces need no doubling.
    Config cfg = load(fmt::format(R"({{"domainStrategy":"{}","rules":{}}})", c.strategy, rules));
    auto router = Router::New(cfg);
    ASSERT_TRUE(router);
    // The resolver holds this counter by reference across the cases, so it has to start from zero
    // in each.
    lookups = 0;
    EXPECT_EQ((*router)->Pick(req(Network::kTCP, c.host), resolve), c.want)
        << c.strategy << " " << c.host;
    EXPECT_EQ(lookups, c.lookups) << c.strategy << " " << c.host;
  }
}

// One request is changed step by step. A field that matched is cleared before the next step,
// because an earlier rule would otherwise go on winning.
TEST(Router, SniffedDomainSourceAndUser) {
  Config cfg = load(R"({"rules":[
    {"domain":["domain:sniffed.test"],"outboundTag":"block"},
    {"protocol":["bittorrent"],"outboundTag":"block"},
    {"source":["127.0.0.0/8"],"sourcePort":"40000-50000","outboundTag":"direct"},
    {"user":["alice"],"outboundTag":"proxy-b"}
  ]})");
  auto router = Router::New(cfg);
  ASSERT_TRUE(router);
  EXPECT_TRUE((*router)->UsesProtocol());
  RouteRequest r = req(Network::kTCP, "1.2.3.4:443");
  EXPECT_EQ((*router)->Pick(r, nullptr), "proxy");
  r.domain = "www.sniffed.test";  // what sniffing found for an IP destination
  EXPECT_EQ((*router)->Pick(r, nullptr), "block");
  r.domain.clear();
  r.protocol = "bittorrent";
  EXPECT_EQ((*router)->Pick(r, nullptr), "block");
  r.protocol.clear();
  r.source = IP::Parse("127.0.0.1");
  r.sourcePort = 45000;
  EXPECT_EQ((*router)->Pick(r, nullptr), "direct");
  // The source address still matches but 1000 lies outside 40000-50000, which shows that both
  // conditions must hold. It also keeps this rule from taking the next request, meant for the user
  // rule.
  r.sourcePort = 1000;
  EXPECT_EQ((*router)->Pick(r, nullptr), "proxy");
  r.user = "alice";
  EXPECT_EQ((*router)->Pick(r, nullptr), "proxy-b");
}

TEST(Router, Balancers) {
  Config cfg =
      load(R"({"balancers":[{"tag":"pool","selector":["proxy"],"strategy":{"type":"roundRobin"}},
                                     {"tag":"rnd","selector":["proxy"]}],
                        "rules":[{"port":"443","balancerTag":"pool"},{"port":"80","balancerTag":"rnd"}]})");
  auto router = Router::New(cfg);
  ASSERT_TRUE(router);
  std::vector<std::string> got;
  // The counter lives in the router and starts at zero, so four picks go through the two members
  // twice, in document order.
  for (int i = 0; i < 4; i++)
    got.push_back((*router)->Pick(req(Network::kTCP, "1.1.1.1:443"), nullptr));
  EXPECT_EQ(got, (std::vector<std::string>{"proxy", "proxy-b", "proxy", "proxy-b"}));
  std::set<std::string> seen;
  // The order is left open and just the set of tags compared. With two equally likely members, 64
  // draws miss one of them with a chance of about 1 in 2^63.
  for (int i = 0; i < 64; i++)
    seen.insert((*router)->Pick(req(Network::kTCP, "1.1.1.1:80"), nullptr));
  EXPECT_EQ(seen, (std::set<std::string>{"proxy", "proxy-b"}));
}

TEST(Matchers, PortsAndAddresses) {
  auto pl = PortList::Parse("53, 80,1000-2000");
  ASSERT_TRUE(pl);
  EXPECT_TRUE(pl->Contains(53) && pl->Contains(80) && pl->Contains(1000) && pl->Contains(2000));
  EXPECT_FALSE(pl->Contains(54) || pl->Contains(2001));
  // In turn: no number, not a digit, no upper end, above 65535, a reversed range, and an empty
  // part between commas.
  for (const char* bad : {"", "x", "1-", "70000", "5-1", "1,,2"})
    EXPECT_FALSE(PortList::Parse(bad)) << bad;

  auto notPrivate = IPMatcher::New({"geoip:!private"}, "t");
  ASSERT_TRUE(notPrivate);
  EXPECT_TRUE(notPrivate->Match(*IP::Parse("8.8.8.8")));
  EXPECT_FALSE(notPrivate->Match(*IP::Parse("192.168.0.1")));
  EXPECT_FALSE(notPrivate->Match(*IP::Parse("::1")));
  auto mapped = IPMatcher::New({"::ffff:10.0.0.0/104"}, "t");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Match(*IP::Parse("10.2.3.4")));
  EXPECT_TRUE(mapped->Match(*IP::Parse("::ffff:10.2.3.4")));  // a mapped address is IPv4
  EXPECT_FALSE(mapped->Match(*IP::Parse("11.0.0.1")));
}

// The accepted forms show what routing may rely on: a host in lower case, without a trailing dot
// or brackets, and a mapped address written as IPv4. A missing host, a missing port and port 0 are
// refused.
TEST(Destination, ParseNormalisesAndRefusesNoHost) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
  } cases[] = {{"Example.COM.:443", "example.com"},
               {"[::ffff:1.2.3.4]:80", "1.2.3.4"},
               {"[2001:DB8::1]:80", "2001:db8::1"},
               {".:80", nullptr},
               {":80", nullptr},
               {"[]:80", nullptr},
               {"example.com:0", nullptr},
               {"example.com", nullptr}};
  for (const auto& c : cases) {
    auto d = Destination::Parse(Network::kTCP, c.address);
    if (!c.host) {
      EXPECT_FALSE(d) << c.address << " -> " << (d ? d->host : "");
      continue;
    }
    ASSERT_TRUE(d) << c.address << ": " << d.error().Message();
    EXPECT_EQ(d->host, c.host);
  }
}

}  // namespace
}  // namespace proxy
