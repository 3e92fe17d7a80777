// The pure parts: proxy settings, dead-tunnel addresses, quoting, reading the
// snapshot script's output and the diagnosis over a fixture snapshot.
#include <gtest/gtest.h>

#include "internal/netrepair/netrepair.h"

namespace jux::netrepair {
namespace {

TEST(LocalProxyPort, FindsTheFirstLoopbackProxy) {
  struct Case {
    const char* setting;
    std::optional<int> port;
  } cases[] = {
      {"127.0.0.1:8888", 8888},
      {"http=127.0.0.1:8888;https=127.0.0.1:8889", 8888},
      {"socks=127.0.0.1:1080", 1080},
      {"http://127.0.0.1:3128", 3128},
      {"localhost:3128", 3128},
      {" localhost:3128 ", 3128},
      {"[::1]:8080", 8080},
      {"http=proxy.corp:8080;socks=127.0.0.1:1080", 1080},
      {"proxy.corp:8080", std::nullopt},
      {"192.168.1.1:3128", std::nullopt},
      {"localhost:31a8", std::nullopt},
      {"localhost:0", std::nullopt},
      {"localhost:99999", std::nullopt},
      {"localhost:+80", std::nullopt},
      {"localhost:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localProxyPort(c.setting), c.port) << c.setting;
}

TEST(DeadLocal, OnlyAddressesOfTheGoneAdapterRanges) {
  struct Case {
    const char* address;
    bool dead;
  } cases[] = {
      {"172.19.0.1", true},
      {"172.19.0.4", false},
      {"198.18.0.2", true},
      {" 198.18.0.3 ", true},
      {"198.18.0.4", false},
      {"10.66.0.2", true},
      {"10.66.1.2", false},
      {"fdfe:dcba:9876::1", true},
      {"fdfe:dcba:9876::10", false},
      {"127.0.0.1", false},  // a local DNS proxy is a working resolver
      {"127.0.0.53", false},
      {"::1", false},
      {"1.1.1.1", false},
      {"", false},
      {"dns.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deadLocal(c.address), c.dead) << c.address;
}

// The result is placed between single quotes in a PowerShell command. PowerShell also accepts the
// typographic single quotes as delimiters, so each of them has to be doubled as well for the text
// to stay one literal. Double quotes mean nothing there and pass unchanged.
TEST(PSQuote, DoublesEveryKindOfSingleQuote) {
  EXPECT_EQ(psQuote("Ethernet 2"), "Ethernet 2");
  EXPECT_EQ(psQuote("Bob's VPN"), "Bob''s VPN");
  EXPECT_EQ(psQuote("‘a’ ‚b‛"), "‘‘a’’ ‚‚b‛‛");
  EXPECT_EQ(psQuote("'; Remove-Item C:\\ -Recurse; '"), "''; Remove-Item C:\\ -Recurse; ''");
  EXPECT_EQ(psQuote("Сеть \"дом\""), "Сеть \"дом\"");
}

TEST(ReadSnapshot, ReadsWhatPowerShellWritesLeniently) {
  // A BOM, an interface listed per family (up in one), a DNS entry per
  // family, one server as a bare string, a rule without servers as null.
  std::string out =
      "\xEF\xBB\xBF"
      R"({"Routes":[{"DestinationPrefix":"0.0.0.0/1","InterfaceIndex":12}],)"
      R"("Ifaces":[{"InterfaceIndex":12,"InterfaceAlias":"wg0","ConnectionState":0},)"
      R"({"InterfaceIndex":7,"InterfaceAlias":"Ethernet","ConnectionState":0},)"
      R"({"InterfaceIndex":7,"InterfaceAlias":"Ethernet","ConnectionState":1}],)"
      R"("DNS":[{"InterfaceAlias":"Ethernet","ServerAddresses":["192.168.1.1"]},)"
      R"({"InterfaceAlias":"Ethernet","ServerAddresses":"fe80::1"}],)"
      R"("NRPT":{"Name":"{R1}","Namespace":[".corp",".lan"],"NameServers":null},)"
      R"("Teredo":"Qualified","DNSCache":"Stopped"})"
      "\r\n";
  NetState s;
  ASSERT_TRUE(readSnapshot(out, s));
  ASSERT_EQ(s.Routes.size(), 1u);
  EXPECT_EQ(s.Routes[0].Prefix, "0.0.0.0/1");
  EXPECT_EQ(s.Routes[0].Index, 12);
  // operator[] adds an empty entry for a missing key, so the name is checked first; a missing
  // interface 12 would otherwise pass the next check with Up false.
  EXPECT_EQ(s.Ifaces[12].Name, "wg0");
  EXPECT_FALSE(s.Ifaces[12].Up);
  // Interface 7 is listed twice, first with state 0 and then with 1. One connected family is
  // enough to make it up.
  EXPECT_TRUE(s.Ifaces[7].Up);
  EXPECT_EQ(s.DNS["Ethernet"], (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
  ASSERT_EQ(s.NRPT.size(), 1u);
  EXPECT_EQ(s.NRPT[0].Namespace, ".corp,.lan");
  EXPECT_TRUE(s.NRPT[0].Servers.empty());
  EXPECT_TRUE(s.Teredo);
  EXPECT_TRUE(s.DNSCacheOff);

  // Teredo counts as on for "dormant" and "probe", but not for "offline" or an empty state. The
  // DNS client counts as off for any non-empty state other than exactly "Running", so "running" is
  // off while an empty state, which says nothing, is not. Objects with only these two keys also
  // show that the lists may be absent.
  struct State {
    const char* teredo;
    const char* cache;
    bool teredoOn, cacheOff;
  } states[] = {
      {"dormant", "Running", true, false},
      {"probe", "", true, false},
      {"offline", "StartPending", false, true},
      {"", "running", false, true},
  };
  for (const auto& st : states) {
    NetState n;
    ASSERT_TRUE(
        readSnapshot(fmt::format(R"({{"Teredo":"{}","DNSCache":"{}"}})", st.teredo, st.cache), n));
    EXPECT_EQ(n.Teredo, st.teredoOn) << st.teredo;
    EXPECT_EQ(n.DNSCacheOff, st.cacheOff) << st.cache;
  }
}

// Leniency stops at the wrong type: a number as a prefix, a string as an index or a boolean as the
// Teredo state fails the whole read instead of being skipped.
TEST(ReadSnapshot, RefusesOutputThatIsNotTheSnapshot) {
  for (const char* out :
       {"", "WARNING: something", "[1,2]", R"({"Routes":[{"DestinationPrefix":5}]})",
        R"({"Routes":[{"InterfaceIndex":"12"}]})", R"({"Ifaces":["x"]})",
        R"({"DNS":[{"ServerAddresses":[1]}]})", R"({"Teredo":true})"}) {
    NetState s;
    auto st = readSnapshot(out, s);
    ASSERT_FALSE(st) << out;
    EXPECT_TRUE(st.error().Message().starts_with("netrepair: снимок: ")) << st.error().Message();
  }
}

TEST(Diagnose, FindsEachKindInOrderWithItsDetail) {
  NetState s;
  s.OwnAlias = "jux0";
  s.Proxy = {true, "127.0.0.1:8888"};
  s.Listening[8888] = true;
  s.Ifaces[7] = {"Ethernet", true};
  s.Ifaces[9] = {"jux0", false};
  s.Ifaces[12] = {"wg-old", false};
  s.Routes = {{"0.0.0.0/1", 9},  {"0.0.0.0/1", 12}, {"128.0.0.0/1", 7},
              {"0.0.0.0/0", 12}, {"::/1", 99},      {"10.0.0.0/8", 99}};
  s.DNS["Ethernet"] = {"198.18.0.2", "1.1.1.1"};
  s.DNS["jux0"] = {"198.18.0.2"};
  s.DNS["Wi-Fi"] = {"", "dns.example", "127.0.0.1"};
  s.NRPT = {{"{R1}", ".corp,.lan", {"8.8.8.8", "10.66.0.1", "172.19.0.1"}},
            {"{R2}", ".home", {"192.168.1.1"}}};
  s.Teredo = true;
  s.DNSCacheOff = true;

  // The order is part of the contract: routes in table order, then DNS by alias, NRPT rules,
  // Teredo and the DNS client.
  std::vector<Issue> want = {
      {kStaleRoute, "0.0.0.0/1@12",
       "Маршрут 0.0.0.0/1 ведёт в выключенный туннель — весь трафик уходит в никуда"},
      {kStaleRoute, "::/1@99",
       "Маршрут ::/1 ведёт в выключенный туннель — весь трафик уходит в никуда"},
      {kDeadDNS, "Ethernet", "DNS адаптера «Ethernet» — 198.18.0.2, адрес выключенного туннеля"},
      {kDeadNRPT, "{R1}",
       "Правило DNS для «.corp,.lan» ведёт на 10.66.0.1 — адрес выключенного туннеля"},
      {kTeredo, "teredo", "Включён Teredo — IPv6 может идти мимо туннеля"},
      {kDNSCacheOff, "dnscache",
       "Служба «DNS-клиент» выключена — DNS туннеля может не примениться"},
  };
  EXPECT_EQ(Diagnose(s), want);
}

// A port missing from the map means the same as one mapped to false. A proxy on another machine is
// never reported, since only local ports are probed.
TEST(Diagnose, DeadProxyOnlyWhenItsLocalPortIsNotListening) {
  struct Case {
    ProxyState proxy;
    std::map<int, bool> listening;
    bool dead;
  } cases[] = {
      {{true, "127.0.0.1:8888"}, {}, true},
      {{true, "127.0.0.1:8888"}, {{8888, false}}, true},
      {{true, "127.0.0.1:8888"}, {{8888, true}}, false},
      {{false, "127.0.0.1:8888"}, {}, false},
      {{true, "192.168.1.1:3128"}, {}, false},
      {{true, "proxy.corp:8080"}, {}, false},
  };
  for (const auto& c : cases) {
    NetState s;
    s.Proxy = c.proxy;
    s.Listening = c.listening;
    auto issues = Diagnose(s);
    if (!c.dead) {
      EXPECT_TRUE(issues.empty()) << c.proxy.Server;
      continue;
    }
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0], (Issue{kDeadProxy, "127.0.0.1:8888",
                                "Системный прокси 127.0.0.1:8888 включён, но программа прокси не "
                                "запущена — браузеры без интернета"}));
  }
}

// One issue per adapter is enough, because its fix resets all of the adapter's servers at once.
// The adapter has no entry in Ifaces here: the DNS check goes by address alone, not by whether the
// interface is up.
TEST(Diagnose, OneDeadDNSPerAdapterNamingItsFirstDeadServer) {
  NetState s;
  s.DNS["wg-old"] = {"1.1.1.1", "10.66.0.1", "172.19.0.2"};
  auto issues = Diagnose(s);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].Detail, "DNS адаптера «wg-old» — 10.66.0.1, адрес выключенного туннеля");
  EXPECT_TRUE(Diagnose(NetState{}).empty());
}

}  // namespace
}  // namespace jux::netrepair
