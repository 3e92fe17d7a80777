// Take, Diagnose and Fix end to end on the emulated host: PowerShell answers
// from the host's interfaces, routes, DNS, NRPT rules, Teredo and services;
// the proxy check dials real loopback ports.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/netrepair/emulated_host_test.h"
#include "internal/netrepair/netrepair.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"

namespace jux::netrepair {
namespace {

using namespace std::chrono_literals;

// Appended directly to a SID to form a path under HKEY_USERS, which is why it starts with a
// backslash.
constexpr char kSettings[] = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A loopback port with nothing listening: one the kernel just gave out and
// took back.
int freePort() {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  // The port is the text after the last colon, read while the listener is still open.
  int port = std::stoi(base::Split((*l)->Addr().address, ":").back());
  (void)(*l)->Close();
  return port;
}

int listenerPort(const netio::Listener& l) {
  return std::stoi(base::Split(l.Addr().address, ":").back());
}

// Fixture that fills the host with leftovers and reads one registry result back. Index 7 is the
// Ethernet adapter with a mixed DNS list, index 9 carries the own alias, and index 12 is a foreign
// adapter in the same state as 9.
class Repair : public EmulatedHost {
 protected:
  static constexpr char kForeign[] = "Tunnel 'A’";  // an apostrophe and a typographic quote

  // The ASSERT macros need a void function, and a failed one leaves this helper alone: the calling
  // test would still go on.
  void seedLeftovers() {
    win::EmulatedIpHelperRoutes::Interface eth;
    eth.index = 7;
    eth.alias = "Ethernet";
    eth.v6 = {true};
    // The first server lies in one of deadRanges() and the other two do not, so a single dead
    // entry must be enough to report the adapter.
    eth.dnsServers = {"198.18.0.2", "1.1.1.1", "fe80::1"};
    ipHelper.AddInterface(eth);
    win::EmulatedIpHelperRoutes::Interface own;
    own.index = 9;
    own.alias = "jux0";
    own.type = win::kIfTypeOther;
    own.operStatus = win::kIfOperStatusDown;
    own.v4.connected = false;
    own.dnsServers = {"198.18.0.2"};
    ipHelper.AddInterface(own);
    // The copy keeps the type and the down state, so the two adapters differ in index, alias and
    // DNS. That ties the exemption of index 9 to its alias.
    win::EmulatedIpHelperRoutes::Interface foreign = own;
    foreign.index = 12;
    foreign.alias = kForeign;
    foreign.dnsServers = {"172.19.0.2"};
    ipHelper.AddInterface(foreign);
    ASSERT_TRUE(ipHelper.AddRoute({"0.0.0.0/0", "192.168.1.1", 7, 0}));
    // The two /1 halves together cover all of IPv4 and, being longer prefixes, win over the /0
    // route above. Both adapters get them, but just the pair at index 12 may be reported.
    for (uint32_t index : {9u, 12u}) {
      ASSERT_TRUE(ipHelper.AddRoute({"0.0.0.0/1", "", index, 0}));
      ASSERT_TRUE(ipHelper.AddRoute({"128.0.0.0/1", "", index, 0}));
    }
    // The first rule points into a dead range and must go; the second names a server outside those
    // ranges and must survive the fix.
    programs.AddNrptRule({"{5A1B}", {".corp"}, {"10.66.0.1"}});
    programs.AddNrptRule({"{5A1C}", {".home"}, {"192.168.1.1"}});
    programs.SetTeredoState("qualified");
    services.SetState("Dnscache", win::kServiceStopped);
    // Must be set before the ProxyServer text below is built from it; the tests also compare
    // against it.
    deadPort = freePort();
    registry.SetDword(win::Hive::kUsers, std::string("S-1-5-21-1") + kSettings, "ProxyEnable", 1);
    registry.SetString(win::Hive::kUsers, std::string("S-1-5-21-1") + kSettings, "ProxyServer",
                       "127.0.0.1:" + std::to_string(deadPort));
  }

  // Returns the lowest byte of the value, which is enough for 0 and 1. The result 99 means a
  // missing key or a value of the wrong size, so neither can pass for "switched off".
  uint32_t proxyEnable(const std::string& sid) {
    auto key = win::OpenScopedKey(registry, win::Hive::kUsers, sid + kSettings, win::kKeyRead);
    if (!key) return 99;
    auto data = win::BinaryValue(registry, (*key)->get(), "ProxyEnable");
    return data && data->size() == 4 ? (*data)[0] : 99;
  }

  int deadPort = 0;
};

TEST_F(Repair, TakeDiagnoseFixClearsEveryLeftover) {
  seedLeftovers();
  auto snap = Take(base::Context(), "jux0");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->OwnAlias, "jux0");
  // Take dialed the port of the enabled proxy itself and recorded that nobody answered.
  EXPECT_EQ(snap->Listening, (std::map<int, bool>{{deadPort, false}}));
  auto issues = Diagnose(*snap);
  std::vector<std::string> targets;
  for (const auto& i : issues) targets.push_back(i.Kind + " " + i.Target);
  std::string dead = "127.0.0.1:" + std::to_string(deadPort);
  // The order is part of the expectation. Nothing about index 9 appears, although it is down and
  // has a dead resolver and both half routes, and neither does rule {5A1C}.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"dead_proxy " + dead, "stale_route 0.0.0.0/1@12",
                                      "stale_route 128.0.0.0/1@12", "dead_dns Ethernet",
                                      std::string("dead_dns ") + kForeign, "dead_nrpt {5A1B}",
                                      "teredo teredo", "dnscache_off dnscache"}));

  auto lines = Fix(base::Context(), issues);
  ASSERT_EQ(lines.size(), issues.size());
  // Fix answers with one line per issue, in the order of the issues.
  for (size_t i = 0; i < issues.size(); i++) EXPECT_EQ(lines[i], "исправлено: " + issues[i].Detail);

  // The values reached PowerShell quoted, the index as a number, and the
  // cache flush came last.
  auto runs = scripts();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back(), "Clear-DnsClientCache");
  EXPECT_EQ(dns.Flushes(), 1);
  // PowerShell also accepts the typographic quote as a string delimiter, so both quotes in the
  // alias have to arrive doubled.
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      "Set-DnsClientServerAddress -InterfaceAlias 'Tunnel ''A’’' "
                      "-ResetServerAddresses -ErrorAction Stop"),
            runs.end());
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      "Remove-NetRoute -DestinationPrefix '0.0.0.0/1' -InterfaceIndex 12 "
                      "-Confirm:$false -ErrorAction Stop"),
            runs.end());

  EXPECT_EQ(proxyEnable("S-1-5-21-1"), 0u);
  EXPECT_EQ(programs.TeredoState(), "offline");
  EXPECT_EQ(services.State("dnscache"), win::kServiceRunning);
  ASSERT_EQ(programs.NrptRules().size(), 1u);
  EXPECT_EQ(programs.NrptRules()[0].name, "{5A1C}");
  // The reset empties the whole Ethernet list, including the servers that were not dead, while the
  // own adapter keeps its dead-range server.
  for (const auto& i : ipHelper.Interfaces()) {
    if (i.index == 7) {
      EXPECT_TRUE(i.dnsServers.empty());
    } else if (i.index == 9) {
      EXPECT_EQ(i.dnsServers, std::vector<std::string>{"198.18.0.2"});
    }
  }

  // A second snapshot of the repaired host must give no issues, which shows that the fixes changed
  // the state that Diagnose reads.
  auto again = Take(base::Context(), "jux0");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(Diagnose(*again).empty());
  EXPECT_EQ(again->Routes.size(), 2u);  // the own adapter's, left alone
  // A count above zero would mean that a registry key opened along the way was not closed.
  EXPECT_EQ(registry.OpenKeys(), 0);
}

TEST_F(Repair, FailedFixesReportStandardErrorAndTheRestGoesOn) {
  programs.AddNrptRule({"{5A1B}", {".corp"}, {"10.66.0.1"}});
  programs.SetTeredoState("qualified");
  // The spaces and the newline around the text check that ps trims standard error before it
  // becomes the message.
  programs.Fail("Remove-DnsClientNrptRule", "  boom \n");
  // Built by hand rather than by Diagnose, to reach failures a normal snapshot would not give: a
  // command that fails, an adapter the host does not have, and a route target with script text
  // where the index belongs.
  std::vector<Issue> issues = {
      {kDeadNRPT, "{5A1B}", "правило"},
      {kDeadDNS, "Нет такого", "адаптер"},
      {kStaleRoute, "0.0.0.0/1@x; Remove-Item C:\\", "маршрут"},
      {"later_kind", "x", "новое"},
      {kTeredo, "teredo", "teredo"},
  };
  auto lines = Fix(base::Context(), issues);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "не вышло: правило (boom)");
  EXPECT_TRUE(
      lines[1].starts_with("не вышло: адаптер (Set-DnsClientServerAddress : No "
                           "MSFT_DNSClientServerAddress objects found"))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with("не вышло: маршрут (netrepair: ")) << lines[2];
  EXPECT_EQ(lines[3], "исправлено: новое");
  EXPECT_EQ(lines[4], "исправлено: teredo");
  auto runs = scripts();
  // The rule removal, the address reset, the Teredo switch and the closing flush make four.
  EXPECT_EQ(runs.size(), 4u);  // the route with a bad index never reached PowerShell
  EXPECT_EQ(runs.back(), "Clear-DnsClientCache");

  // Forgets the runs so far, so that the empty list can be seen to start no program at all, not
  // even the cache flush.
  programs.Clear();
  EXPECT_TRUE(Fix(base::Context(), {}).empty());
  EXPECT_TRUE(programs.Runs().empty());
}

TEST_F(Repair, PowerShellRunsByFullPathUnderItsLimit) {
  auto ok = ps(base::Context(), "Clear-DnsClientCache");
  EXPECT_FALSE(ok.err);
  ASSERT_EQ(programs.Runs().size(), 1u);
  // The encoding line is joined to the script as one -Command argument, so it takes effect before
  // the script prints anything.
  EXPECT_EQ(programs.Runs()[0],
            (win::ChildCommand{kPowerShell,
                               {"-NoProfile", "-NonInteractive", "-Command",
                                std::string(kEncoding) + "Clear-DnsClientCache"}}));

  auto unknown = ps(base::Context(), "Get-Nothing");
  EXPECT_EQ(unknown.err.Message(),
            "Get-Nothing : The term 'Get-Nothing' is not recognized as the name of a cmdlet, "
            "function, script file, or operable program.");
  // With nothing on standard error, the message falls back to the failure of the run itself, here
  // exit code 3.
  programs.Fail("Clear-DnsClientCache", "", 3);
  EXPECT_EQ(ps(base::Context(), "Clear-DnsClientCache").err.Message(), "exit status 3");

  // A run that never ends is ended by the 30 s limit, on the clock given.
  programs.Hang("Get-NetRoute");
  // ps sets its deadline before it starts the program. Waiting for the start therefore guarantees
  // that the clock moves after the deadline exists; moved earlier, the 30 s would not count and
  // the run would never end.
  std::promise<void> started;
  programs.OnRun([&](const win::ChildCommand&) { started.set_value(); });
  base::ManualClock clock;
  // ps blocks until the run ends, so it needs its own thread while this one moves the clock.
  auto timed =
      std::async(std::launch::async, [&] { return ps(base::Context(), "Get-NetRoute", clock); });
  started.get_future().wait();
  clock.Advance(30s);
  auto res = timed.get();
  EXPECT_TRUE(base::Is(res.err, base::ErrDeadlineExceeded)) << res.err.Message();
}

TEST_F(Repair, TakeFailsWithPowerShellOrItsOutput) {
  // The text matches the last command of the snapshot script, so the whole run fails. The line
  // break at its end must not reach the message.
  programs.Fail("ConvertTo-Json", "ConvertTo-Json : boom\r\n");
  auto failed = Take(base::Context(), "jux0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "ConvertTo-Json : boom");

  // A registry that cannot be read only leaves the proxy out.
  programs.Clear();
  // The proxy is enabled before access is denied; otherwise a disabled result below would prove
  // nothing.
  registry.SetDword(win::Hive::kUsers, std::string("S-1-5-21-1") + kSettings, "ProxyEnable", 1);
  registry.Deny(win::Hive::kUsers, std::string("S-1-5-21-1") + kSettings);
  auto snap = Take(base::Context(), "jux0");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_FALSE(snap->Proxy.Enabled);
  // Without a proxy server there is no local port to dial.
  EXPECT_TRUE(snap->Listening.empty());
  EXPECT_FALSE(snap->DNSCacheOff);  // no DNS client service to read: counted as running
}

TEST_F(Repair, DisableDeadProxiesSwitchesOffOnlyThoseWithoutListener) {
  auto live = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(live);
  int dead = freePort();
  // One row per outcome: a live listener, a dead one behind a scheme prefix, a remote proxy, a
  // dead one whose key refuses writes, a _Classes hive and a service account.
  struct User {
    std::string sid;
    std::string server;
  } users[] = {
      {"S-1-5-21-100-1001", "127.0.0.1:" + std::to_string(listenerPort(**live))},
      {"S-1-5-21-100-1002", "http=127.0.0.1:" + std::to_string(dead)},
      {"S-1-5-21-100-1003", "10.0.0.1:3128"},
      {"S-1-5-21-100-1004", "localhost:" + std::to_string(dead)},  // cannot be written
      {"S-1-5-21-100-1005_Classes", "127.0.0.1:" + std::to_string(dead)},
      {"S-1-5-18", "127.0.0.1:" + std::to_string(dead)},
  };
  for (const auto& u : users) {
    registry.SetDword(win::Hive::kUsers, u.sid + kSettings, "ProxyEnable", 1);
    registry.SetString(win::Hive::kUsers, u.sid + kSettings, "ProxyServer", u.server);
  }
  registry.FailWrites(win::Hive::kUsers, users[3].sid + kSettings, win::kErrorAccessDenied);

  auto listed = userProxies();
  // The last two rows are dropped by their SIDs, so four of six remain.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1].sid, users[1].sid);
  EXPECT_TRUE(listed[1].state.Enabled);
  EXPECT_EQ(listed[1].state.Server, users[1].server);

  auto st = disableDeadProxies();
  // The refused write on the fourth user is reported, yet the second user's proxy is switched off
  // all the same.
  ASSERT_FALSE(st);
  EXPECT_EQ(win::CodeOf(st.error()), win::kErrorAccessDenied);
  EXPECT_EQ(proxyEnable(users[0].sid), 1u);
  EXPECT_EQ(proxyEnable(users[1].sid), 0u);
  EXPECT_EQ(proxyEnable(users[2].sid), 1u);
  EXPECT_EQ(proxyEnable(users[3].sid), 1u);
  EXPECT_EQ(proxyEnable(users[4].sid), 1u);
  EXPECT_EQ(proxyEnable(users[5].sid), 1u);
  EXPECT_EQ(registry.OpenKeys(), 0);

  // Lifts the write failure. The second pass then finds the fourth user's proxy still enabled and
  // dead, and returns success.
  registry.FailWrites(win::Hive::kUsers, users[3].sid + kSettings, win::kNoError);
  EXPECT_TRUE(disableDeadProxies());
  EXPECT_EQ(proxyEnable(users[3].sid), 0u);
  EXPECT_EQ(proxyEnable(users[0].sid), 1u);
}

}  // namespace
}  // namespace jux::netrepair
