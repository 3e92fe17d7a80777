/*
 * Checks the network detection steps against emulated facilities: a route and interface table, a
 * DNS client, and an HTTPS server on loopback that serves trace bodies. Most cases call the step
 * functions with objects of their own, so they share nothing. The no-argument wrappers and the
 * abandoned DNS query use the process-wide emulated hosts instead, and those need care with state
 * left between tests. The last cases run the whole chain: the route gives the alias and kind, the
 * trace gives the address, and the address gives the DNS name to ask for the autonomous system.
 */
#include "internal/netinfo/netinfo.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/base/chan.h"
#include "lib/netio/testing/https_server.h"

namespace jux::netinfo {
namespace {

using Iface = win::EmulatedIpHelperRoutes::Interface;
using RouteSeed = win::EmulatedIpHelperRoutes::Route;

Iface iface(uint32_t index, std::string alias, uint32_t type, uint32_t metric,
            bool connected = true) {
  // The same metric and connection state go into both families, so a test that adds an IPv4 and an
  // IPv6 route for one interface sees equal interface costs.
  Iface i;
  i.index = index;
  i.alias = std::move(alias);
  i.type = type;
  i.v4 = {true, metric, connected};
  i.v6 = {true, metric, connected};
  return i;
}

// A laptop with wired and wireless links, a VPN-ish tunnel and loopback.
class DefaultRouteTest : public ::testing::Test {
 protected:
  // The disconnected mobile interface has the lowest metric on purpose: if the connection check
  // were dropped, its 10 would beat Ethernet's 25 and the route tests would fail.
  void SetUp() override {
    iph_.AddInterface(iface(1, "Loopback Pseudo-Interface 1", win::kIfTypeSoftwareLoopback, 75));
    iph_.AddInterface(iface(7, "Ethernet", win::kIfTypeEthernet, 25));
    iph_.AddInterface(iface(9, "Wi-Fi", win::kIfTypeIeee80211, 35));
    iph_.AddInterface(iface(12, "Сотовая связь", win::kIfTypeWwanPp, 10, /*connected=*/false));
  }
  // An ASSERT in a helper ends only the helper, not the calling test, so after a refused row the
  // test still runs on and its own checks decide.
  void route(std::string prefix, std::string hop, uint32_t index, uint32_t metric,
             bool loopback = false) {
    ASSERT_TRUE(iph_.AddRoute({prefix, hop, index, metric, loopback}));
  }
  win::EmulatedIpHelperRoutes iph_;
};

// The total is route metric plus interface metric. The first row also points at Ethernet with
// metric 0, but its prefix length is 24, so it may not compete. Of the two usable rows 25 beats
// 35, although the cheaper one comes later in the table.
TEST_F(DefaultRouteTest, LeastTotalCostWins) {
  route("192.168.1.0/24", "", 7, 0);        // not a default route
  route("0.0.0.0/0", "10.0.0.1", 9, 0);     // 0 + 35
  route("0.0.0.0/0", "192.168.1.1", 7, 0);  // 0 + 25
  route("0.0.0.0/0", "172.16.0.1", 12, 0);  // disconnected, though cheapest
  Route r = defaultRouteOn(iph_, kIPv4);
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.NextHop.String(), "192.168.1.1");
  EXPECT_EQ(r.Index, 7u);
  EXPECT_EQ(r.LUID, win::EmulatedIpHelperRoutes::MakeLuid(win::kIfTypeEthernet, 7));
  EXPECT_EQ(r.Alias, "Ethernet");
  EXPECT_EQ(kindOfOn(iph_, r.Alias), "ethernet");
}

// Both totals are 35: 0 + 35 for Wi-Fi and 10 + 25 for Ethernet. A later row must be strictly
// cheaper to replace the one already chosen.
TEST_F(DefaultRouteTest, TieGoesToTheEarlierRow) {
  route("0.0.0.0/0", "10.0.0.1", 9, 0);      // 35
  route("0.0.0.0/0", "192.168.1.1", 7, 10);  // 35
  EXPECT_EQ(defaultRouteOn(iph_, kIPv4).Alias, "Wi-Fi");
}

// Each row fails a different condition, so losing one of the checks is enough to make the last
// expectation fail.
TEST_F(DefaultRouteTest, NothingQualifies) {
  EXPECT_FALSE(defaultRouteOn(iph_, kIPv4).Found);  // empty table
  route("0.0.0.0/0", "", 1, 0, /*loopback=*/true);
  route("0.0.0.0/0", "172.16.0.1", 12, 0);  // disconnected
  route("0.0.0.0/0", "10.9.9.9", 99, 0);    // no such interface
  EXPECT_FALSE(defaultRouteOn(iph_, kIPv4).Found);
}

// The row is not marked as a loopback route and its interface is connected, so it passes the row
// filters. Only the interface's type rules it out.
TEST_F(DefaultRouteTest, SoftwareLoopbackInterfaceIsNotFound) {
  route("0.0.0.0/0", "127.0.0.1", 1, 0);  // a plain row on the loopback interface
  EXPECT_FALSE(defaultRouteOn(iph_, kIPv4).Found);
}

// The alias comes from a separate interface read after the route is chosen. When that read fails
// the route is still usable, so Found stays true with an empty alias, while the kind, which needs
// the same entry, falls back to "unknown".
TEST_F(DefaultRouteTest, UnreadableInterfaceEntryKeepsTheRoute) {
  route("0.0.0.0/0", "192.168.1.1", 7, 0);
  iph_.Fail("ifentry", win::kErrorFileNotFound);
  Route r = defaultRouteOn(iph_, kIPv4);
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Alias, "");
  EXPECT_EQ(kindOfOn(iph_, "Ethernet"), "unknown");
}

TEST_F(DefaultRouteTest, UnreadableTableIsNotFound) {
  route("0.0.0.0/0", "192.168.1.1", 7, 0);
  iph_.Fail("forward", win::kErrorAccessDenied);
  EXPECT_FALSE(defaultRouteOn(iph_, kIPv4).Found);
}

// The IPv4 answer is asked for again after the IPv6 row is added, to show that the new row does
// not disturb it.
TEST_F(DefaultRouteTest, FamiliesAreSeparate) {
  route("0.0.0.0/0", "192.168.1.1", 7, 0);
  EXPECT_FALSE(defaultRouteOn(iph_, kIPv6).Found);
  route("::/0", "fe80::1", 9, 0);
  Route r6 = defaultRouteOn(iph_, kIPv6);
  ASSERT_TRUE(r6.Found);
  EXPECT_EQ(r6.Alias, "Wi-Fi");
  EXPECT_EQ(r6.NextHop.String(), "fe80::1");
  EXPECT_EQ(defaultRouteOn(iph_, kIPv4).Alias, "Ethernet");
}

// The kind follows the interface type, not the alias: both mobile broadband types and PPP count as
// "mobile", and a tunnel has no kind of its own. The alias must match in case too, so "ethernet"
// does not find "Ethernet".
TEST_F(DefaultRouteTest, KindTable) {
  iph_.AddInterface(iface(20, "PPP", win::kIfTypePpp, 1));
  iph_.AddInterface(iface(21, "WWAN2", win::kIfTypeWwanPp2, 1));
  iph_.AddInterface(iface(22, "jux0", win::kIfTypeTunnel, 1));
  struct Case {
    std::string alias, want;
  } cases[] = {
      {"Ethernet", "ethernet"}, {"Wi-Fi", "wifi"},   {"Сотовая связь", "mobile"},
      {"PPP", "mobile"},        {"WWAN2", "mobile"}, {"jux0", "unknown"},
      {"", "unknown"},          {"nope", "unknown"}, {"ethernet", "unknown"},  // exact name
  };
  for (const auto& c : cases) EXPECT_EQ(kindOfOn(iph_, c.alias), c.want) << c.alias;
}

// The wrappers read the process-wide host, so the table is cleared first and again at the end;
// otherwise rows would leak between this test and others in the same process.
TEST(SystemHost, DefaultRouteDevAndHasIPv6) {
  auto& iph = win::EmulatedHostIpHelperRoutes();
  iph.Clear();
  EXPECT_EQ(DefaultRouteDev(), "");
  EXPECT_FALSE(HasIPv6());
  iph.AddInterface(iface(5, "Ethernet 2", win::kIfTypeEthernet, 25));
  ASSERT_TRUE(iph.AddRoute({"0.0.0.0/0", "192.168.0.1", 5, 0}));
  EXPECT_EQ(DefaultRouteDev(), "Ethernet 2");
  EXPECT_EQ(DefaultRoute4().NextHop.String(), "192.168.0.1");
  EXPECT_FALSE(HasIPv6());
  ASSERT_TRUE(iph.AddRoute({"::/0", "fe80::1", 5, 0}));
  EXPECT_TRUE(HasIPv6());
  EXPECT_EQ(kindOf("Ethernet 2"), "ethernet");
  iph.Clear();
}

// Lines are trimmed as a whole before the split at the first "=". So "  ip = x " becomes the key
// "ip " with a trailing space, which is not "ip", while the "\r" after "loc=ru" disappears. The
// country is always upper-cased.
TEST(ParseTrace, Lines) {
  struct Case {
    std::string body, ip, country;
  } cases[] = {
      {"fl=123\nh=www.cloudflare.com\nip=203.0.113.7\nts=1.2\nloc=de\ntls=TLSv1.3\n", "203.0.113.7",
       "DE"},
      {"  ip = x \r\nloc=ru\r\n", "", "RU"},  // the key is "ip " (no trim around "=")
      {"ip=1.1.1.1\nip=2001:db8::5\nloc=NL\nloc=fr", "2001:db8::5", "FR"},  // last wins
      {"ip=a=b\n", "a=b", ""},                                              // cut at the first "="
      {"garbage", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    PublicAddress p = parseTrace(c.body);
    EXPECT_EQ(p.IP, c.ip) << c.body;
    EXPECT_EQ(p.Country, c.country) << c.body;
  }
}

// Of several numbers in the first field the first counts, so "64500 64501" gives 64500. An answer
// is taken whole or not at all: with the country field missing, or with a first field that is
// blank or starts with "AS", both results stay empty.
TEST(ParseASN, Answers) {
  struct Case {
    std::string txt;
    int64_t asn;
    std::string country;
  } cases[] = {
      {"13335 | 1.1.1.0/24 | US | arin | 2010-07-14", 13335, "US"},
      {"64500 64501 | 198.51.100.0/24 | de | ripencc |", 64500, "DE"},
      {"13335 | 1.1.1.0/24", 0, ""},
      {" | 1.1.1.0/24 | US", 0, ""},
      {"AS13335 | 1.1.1.0/24 | US", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    ASNInfo a = parseASN(c.txt);
    EXPECT_EQ(a.ASN, c.asn) << c.txt;
    EXPECT_EQ(a.Country, c.country) << c.txt;
  }
}

// The octets are reversed because DNS names run from the most specific label to the least. An
// IPv4-mapped IPv6 address is treated as the IPv4 address inside it; a real IPv6 address gives an
// empty name, and then no query is sent.
TEST(LookupASN, QueriesTheReversedIPv4Name) {
  EXPECT_EQ(asnQueryName("203.0.113.7", "origin.asn.cymru.com"),
            "7.113.0.203.origin.asn.cymru.com");
  EXPECT_EQ(asnQueryName("::ffff:203.0.113.7", "z"), "7.113.0.203.z");
  EXPECT_EQ(asnQueryName("2001:db8::1", "z"), "");
  EXPECT_EQ(asnQueryName("nonsense", "z"), "");

  win::EmulatedDnsClient dns;
  dns.AddTxt("7.113.0.203.origin.asn.cymru.com",
             {"13335 | 203.0.113.0/24 | ", "us | arin | 2010-07-14"});  // strings join
  auto ctx = base::Context::Background();
  ASNInfo a = lookupASN(ctx, dns, "203.0.113.7");
  EXPECT_EQ(a.ASN, 13335);
  EXPECT_EQ(a.Country, "US");
  EXPECT_EQ(lookupASN(ctx, dns, "203.0.113.8").ASN, 0);  // no such name
  EXPECT_EQ(lookupASN(ctx, dns, "2001:db8::1").ASN, 0);
  EXPECT_EQ(dns.Queries().size(), 2u);  // IPv6 never asks
}

TEST(LookupASN, AResolverThatDoesNotAnswerIsLeftBehind) {
  // The host's client: it lives for the process, as a query left running must find it.
  auto& dns = win::EmulatedHostDnsClient();
  dns.AddTxt("7.113.0.203.z", {"1 | x | US"});
  // The hook shares ownership of the channel, because the query may still be waiting on it after
  // this test's own scope has ended.
  auto release = std::make_shared<base::Chan<int>>(1);
  dns.OnQuery([release](const std::string&, uint16_t) { release->Recv(); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // stands for the 3 s limit having passed
  // The record would give 1 and "US", so the empty result shows that the lookup returned without
  // waiting for the blocked query.
  ASNInfo a = lookupASN(ctx, dns, "203.0.113.7", "z");
  EXPECT_EQ(a.ASN, 0);
  EXPECT_EQ(a.Country, "");
  release->Send(1);  // the query finishes on its own task
  dns.OnQuery(nullptr);
}

// Recorded trace bodies served over HTTPS on loopback.
class TraceTest : public ::testing::Test {
 protected:
  void serve(int status, std::string body) {
    // The handler copies status and body, since it runs on the server's tasks after serve has
    // returned.
    auto s = netio::nettest::HTTPSServer::Start(
        [status, body](netio::ResponseWriter& w, const netio::ServerRequest& r) {
          if (r.path != "/cdn-cgi/trace") {
            w.WriteHeader(404);
            return;
          }
          w.header().Set("Content-Type", "text/plain");
          w.WriteHeader(status);
          (void)w.Write(body);
        });
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  // Call serve first: until then server_ is null. The server's own CA pool goes along, because its
  // certificate chains to no system root.
  TraceSource source() { return {server_->URL() + "/cdn-cgi/trace", server_->CA().Pool()}; }
  // Waits for the server's connection tasks, so none is left running at exit.
  void TearDown() override {
    // Nothing to shut down when serve was not called or could not start the server.
    if (!server_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(10));
    (void)server_->server().Shutdown(ctx);
    cancel();
  }
  std::unique_ptr<netio::nettest::HTTPSServer> server_;
};

TEST_F(TraceTest, ReadsAddressAndCountry) {
  serve(200,
        "fl=29f123\nh=www.cloudflare.com\nip=203.0.113.7\nts=1702540000.123\nvisit_scheme=https\n"
        "uag=JuxClient\ncolo=FRA\nsliver=none\nhttp=http/1.1\nloc=de\ntls=TLSv1.3\nsni=plaintext\n"
        "warp=off\ngateway=off\nrbi=off\nkex=X25519\n");
  PublicAddress p = publicAddress(base::Context::Background(), source());
  EXPECT_EQ(p.IP, "203.0.113.7");
  EXPECT_EQ(p.Country, "DE");
}

TEST_F(TraceTest, AnyStatusIsRead) {
  serve(503, "ip=198.51.100.1\nloc=nl\n");
  PublicAddress p = publicAddress(base::Context::Background(), source());
  EXPECT_EQ(p.IP, "198.51.100.1");
  EXPECT_EQ(p.Country, "NL");
}

// The first line takes 15 bytes, so the limit falls after 4081 of the 4096 "x" characters. Both
// later lines lie beyond it. Had they been read, the second "ip=" would have won, as the last one
// does.
TEST_F(TraceTest, OnlyTheFirst4096BytesCount) {
  std::string body = "ip=203.0.113.7\n" + std::string(4096, 'x') + "\nloc=de\nip=1.2.3.4\n";
  serve(200, body);
  PublicAddress p = publicAddress(base::Context::Background(), source());
  EXPECT_EQ(p.IP, "203.0.113.7");
  EXPECT_EQ(p.Country, "");
}

TEST_F(TraceTest, UntrustedCertificateGivesNothing) {
  serve(200, "ip=203.0.113.7\nloc=de\n");
  TraceSource src = source();
  src.roots = nullptr;  // the system's roots do not know the test CA
  PublicAddress p = publicAddress(base::Context::Background(), src);
  EXPECT_EQ(p.IP, "");
  EXPECT_EQ(p.Country, "");
}

// The empty "loc=" leaves the country open, so it is filled from the TXT answer: "ru" becomes
// "RU".
TEST_F(TraceTest, DetectPutsItTogether) {
  serve(200, "ip=203.0.113.7\nloc=\n");
  win::EmulatedIpHelperRoutes iph;
  iph.AddInterface(iface(9, "Wi-Fi", win::kIfTypeIeee80211, 35));
  ASSERT_TRUE(iph.AddRoute({"0.0.0.0/0", "10.0.0.1", 9, 0}));
  win::EmulatedDnsClient dns;
  dns.AddTxt("7.113.0.203.asn.test", {"64500 | 203.0.113.0/24 | ru | ripencc | 2001-01-01"});
  Sources src{&iph, &dns, source(), "asn.test"};
  Info info = detectWith(base::Context::Background(), src);
  EXPECT_EQ(info, (Info{"wifi", "Wi-Fi", 64500, "RU"}));  // the trace had no country

  // No route and no public address: only the kind, "unknown".
  win::EmulatedIpHelperRoutes none;
  // The DNS client still holds its record, but without a public address there is no name to ask
  // for, so the number stays 0.
  Sources bare{&none, &dns, {"https://127.0.0.1:1/cdn-cgi/trace", nullptr}, "asn.test"};
  EXPECT_EQ(detectWith(base::Context::Background(), bare), Info{});
}

// With no route at all the public address is still looked up, so the number and country are filled
// while the kind and alias keep their defaults.
TEST_F(TraceTest, TraceCountryWinsOverTheASNAnswer) {
  serve(200, "ip=203.0.113.7\nloc=de\n");
  win::EmulatedIpHelperRoutes iph;
  win::EmulatedDnsClient dns;
  dns.AddTxt("7.113.0.203.asn.test", {"64500 | 203.0.113.0/24 | RU"});
  Info info = detectWith(base::Context::Background(), {&iph, &dns, source(), "asn.test"});
  EXPECT_EQ(info, (Info{"unknown", "", 64500, "DE"}));
}

}  // namespace
}  // namespace jux::netinfo
