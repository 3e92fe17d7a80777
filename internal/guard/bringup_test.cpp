/*
 * Runs BringUp against an emulated host and checks the steps, routes, filters and journal it
 * leaves. The tests take a full session first, then a failure at one step after another, the steps
 * that may fail, a host with an IPv6 default route, bad arguments, and a node route that was there
 * before. Most of them share the settings from setup and finish by rolling back. Failures are
 * injected by call number, so they depend on the order in which BringUp makes its calls.
 */
#include "internal/guard/bringup.h"

#include <filesystem>
#include <functional>

#include "internal/guard/host_test.h"

namespace jux::guard {
namespace {

class BringUpTest : public HostTest {
 protected:
  guard::Setup setup(bool killSwitch = true) {
    guard::Setup s;
    s.Name = "jux0";
    s.Addr = P("198.18.0.1/30");
    s.MTU = 1420;
    s.Nodes = {A("203.0.113.5"), A("2001:db8::1")};
    s.DNS = {" 198.18.0.2 ", "foo"};
    s.KillSwitch = killSwitch;
    return s;
  }
};

TEST_F(BringUpTest, AFullSessionWithTheKillSwitch) {
  auto tx = journal->Begin("session");
  // Read beforehand, so that the check below asks for exactly one more flush, whatever the count
  // was.
  int flushes = win::EmulatedHostDnsClient().Flushes();
  ASSERT_TRUE(BringUp(*tx, setup()));

  // One step for the adapter, one for the IPv4 node, two IPv4 halves, the IPv6 address, two IPv6
  // halves, DNS and the kill switch make nine. The "(заранее)" steps show the branch taken when
  // there is no IPv6 default route.
  EXPECT_EQ(tx->Steps(), (std::vector<std::string>{
                             "интерфейс jux0",
                             "обход для ноды 203.0.113.5 через Ethernet",
                             "маршрут 0.0.0.0/1 → jux0",
                             "маршрут 128.0.0.0/1 → jux0",
                             "адрес IPv6 jux0 (заранее)",
                             "IPv6 ::/1 → jux0 (заранее)",
                             "IPv6 8000::/1 → jux0 (заранее)",
                             "DNS через jux0",
                             "kill switch",
                         }));
  // Each of the nine steps has one undo entry waiting.
  EXPECT_EQ(journal->Pending().size(), 9u);
  EXPECT_EQ(win::EmulatedHostDnsClient().Flushes(), flushes + 1);
  ASSERT_NE(iface("jux0"), nullptr);
  EXPECT_EQ(iface("jux0")->dnsServers, (std::vector<std::string>{"198.18.0.2"}));
  EXPECT_EQ(iface("jux0")->addresses,
            (std::vector<std::string>{"198.18.0.1/30", "fdc5:ec5e::1/64"}));
  EXPECT_EQ(ownFilters(), 34);
  EXPECT_TRUE(wfpActive());
  EXPECT_TRUE(routed(ethLuid, "203.0.113.5/32", "192.168.1.1"));
  EXPECT_TRUE(routed(tunLuid, "0.0.0.0/1", "0.0.0.0"));
  EXPECT_TRUE(routed(tunLuid, "8000::/1", "::"));

  // Both families must be tuned: IPv4 in the first step, IPv6 together with its address.
  for (uint32_t family : {win::kAfInet, win::kAfInet6}) {
    win::MibIpInterfaceRow row{family, tunLuid};
    ASSERT_EQ(host.GetIpInterfaceEntry(&row), win::kNoError);
    EXPECT_EQ(row.metric, 0u);
    EXPECT_FALSE(row.useAutomaticMetric);
    EXPECT_EQ(row.nlMtu, 1420u);
    EXPECT_EQ(row.routerDiscoveryBehavior, win::kRouterDiscoveryDisabled);
    EXPECT_EQ(row.dadTransmits, 0u);
    EXPECT_EQ(row.sitePrefixLength, 0u);
  }

  // What leaks and what does not, with the session's adapter.
  auto on = [](win::FwpConnection c, uint64_t luid) {
    c.localInterface = luid;
    return c;
  };
  // The first two rows differ only in the program, which alone turns permit into block. The IPv6
  // node stays blocked although it is in Nodes, and port 53 is open to the tunnel's server but not
  // to the router.
  struct {
    const char* name;
    const char* program;
    win::FwpConnection c;
    const char* want;
  } cases[] = {
      {"juxd to the world", kJuxd, tcp("8.8.8.8", 443), "permit"},
      {"another program to the world", kOther, tcp("8.8.8.8", 443), "block"},
      {"to the node", kOther, tcp("203.0.113.5", 443), "permit"},
      {"to the IPv6 node", kOther, tcp("2001:db8::1", 443), "block"},
      {"DNS to the router", kOther, udp("192.168.1.1", 50000, 53), "block"},
      {"DNS in the tunnel", kOther, on(udp("198.18.0.2", 50000, 53), tunLuid), "permit"},
      {"on another interface", kOther, on(udp("8.8.8.8", 50000, 53), ethLuid), "block"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.program, c.c), c.want) << c.name;

  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Every step that fails, in turn, leaves the machine as it was and no
// journal behind; the best-effort ones only log.
TEST_F(BringUpTest, AFailureRollsEverythingBack) {
  // Rows follow the order of BringUp. Of the addroute calls, 1 is the node, 2 and 3 are the IPv4
  // halves, 4 and 5 the IPv6 ones; of the addaddress calls, 1 is the adapter's own address and 2
  // the IPv6 one. The two IPv6 rows need v6Default, since without a default route those failures
  // are only logged.
  struct Case {
    const char* name;
    bool v6Default;
    std::function<void()> inject;
    const char* err;  // start of the error
  } cases[] = {
      {"adapter address", false, [&] { host.FailNth("addaddress", 1, win::kErrorAccessDenied); },
       "интерфейс jux0: "},
      {"interface row", false, [&] { host.FailNth("setipinterface", 1, win::kErrorAccessDenied); },
       "интерфейс jux0: "},
      {"no default route", false, [&] { host.Clear(); },
       "guard: маршрут по умолчанию не найден — сеть не подключена"},
      {"node bypass", false, [&] { host.FailNth("addroute", 1, win::kErrorAccessDenied); },
       "обход для ноды 203.0.113.5 через Ethernet: "},
      {"first half route", false, [&] { host.FailNth("addroute", 2, win::kErrorAccessDenied); },
       "маршрут 0.0.0.0/1 → jux0: "},
      {"second half route", false, [&] { host.FailNth("addroute", 3, win::kErrorAccessDenied); },
       "маршрут 128.0.0.0/1 → jux0: "},
      {"IPv6 address", true, [&] { host.FailNth("addaddress", 2, win::kErrorAccessDenied); },
       "адрес IPv6 jux0: "},
      {"IPv6 half route", true, [&] { host.FailNth("addroute", 5, win::kErrorAccessDenied); },
       "маршрут 8000::/1 → jux0: "},
      {"adapter DNS", false, [&] { host.FailNth("dns", 1, win::kErrorAccessDenied); },
       "DNS через jux0: "},
      {"kill switch", false, [&] { fwp.Fail("filteradd", win::kErrorAccessDenied); },
       "kill switch: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is rebuilt by hand for each row, because the rows share one test.
    TearDown();
    SetUp();
    if (c.v6Default) addIPv6Default();
    State before = state();
    // This row's inject is not called: a bare Clear would take the adapters too, and BringUp would
    // stop at the name lookup, before the route check.
    if (std::string(c.name) == "no default route") {
      // The default route goes, the adapters stay.
      auto ifaces = host.Interfaces();
      host.Clear();
      for (auto& i : ifaces) host.AddInterface(i);
      // Taken again, since the host has changed since the first snapshot.
      before = state();
    } else {
      c.inject();
    }
    auto tx = journal->Begin("session");
    base::Status st = BringUp(*tx, setup());
    ASSERT_FALSE(st);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the text after the step's name is left open.
    EXPECT_EQ(st.error().Message().rfind(c.err, 0), 0u) << st.error().Message();
    host.Fail("dns", win::kNoError);
    fwp.Fail("filteradd", win::kNoError);
    // In the "interface row" case the address is already in when the step fails, so this also
    // requires a failed step to take back its own half-done work.
    EXPECT_TRUE(state() == before);
    EXPECT_TRUE(tracked().routes.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    // A failure after the first step closed the transaction.
    if (std::string(c.err) != "интерфейс jux0: ") {
      EXPECT_FALSE(tx->Do("later", [] { return base::Ok(); }, Action{"app_split_off", {}, ""}));
    }
  }
}

TEST_F(BringUpTest, BestEffortStepsOnlyLog) {
  // IPv6 cannot be wrapped in advance, and the DNS guard does not stand.
  host.FailNth("addaddress", 2, win::kErrorAccessDenied);
  fwp.Fail("filteradd", win::kErrorAccessDenied);
  auto tx = journal->Begin("session");
  ASSERT_TRUE(BringUp(*tx, setup(false)));
  // Without its address IPv6 gets no half routes either, and the failed guard records no step, so
  // five remain.
  EXPECT_EQ(tx->Steps(), (std::vector<std::string>{
                             "интерфейс jux0",
                             "обход для ноды 203.0.113.5 через Ethernet",
                             "маршрут 0.0.0.0/1 → jux0",
                             "маршрут 128.0.0.0/1 → jux0",
                             "DNS через jux0",
                         }));
  EXPECT_TRUE(logged("guard: IPv6 заранее не завернуть (IPv6 выключен?): адрес IPv6 jux0 (заранее): "));
  EXPECT_TRUE(logged("guard: защита DNS без kill switch не встала: DNS только через туннель: "));
  fwp.Fail("filteradd", win::kNoError);
  // The failed guard must not leave some of its filters behind.
  EXPECT_EQ(ownFilters(), 0);

  // One IPv6 half route failing leaves the other in.
  TearDown();
  SetUp();
  // Calls 1 to 3 are the node and the IPv4 halves, so the fourth is ::/1.
  host.FailNth("addroute", 4, win::kErrorAccessDenied);
  tx = journal->Begin("session");
  ASSERT_TRUE(BringUp(*tx, setup(false)));
  EXPECT_TRUE(logged("guard: IPv6 ::/1 заранее не завёрнут: "));
  std::vector<std::string> steps = tx->Steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "IPv6 8000::/1 → jux0 (заранее)"), 1);
  EXPECT_EQ(steps.back(), "DNS только через туннель");
  EXPECT_EQ(ownFilters(), 8);
  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_EQ(ownFilters(), 0);
}

TEST_F(BringUpTest, WithAnIPv6Default) {
  addIPv6Default();
  for (bool v4only : {false, true}) {
    auto tx = journal->Begin("session");
    guard::Setup s = setup(false);
    // Without servers there is neither a DNS step nor a guard, so the IPv6 steps end the list.
    s.DNS.clear();
    s.IPv4Only = v4only;
    ASSERT_TRUE(BringUp(*tx, s));
    std::vector<std::string> steps = tx->Steps();
    // Skips the four steps before IPv6: the adapter, the node and the two IPv4 halves.
    std::vector<std::string> v6(steps.begin() + 4, steps.end());
    if (v4only) {
      EXPECT_EQ(v6, (std::vector<std::string>{"адрес IPv6 jux0", "IPv6 ::/1 погашен в jux0",
                                              "IPv6 8000::/1 погашен в jux0"}));
    } else {
      EXPECT_EQ(v6, (std::vector<std::string>{"адрес IPv6 jux0", "маршрут ::/1 → jux0",
                                              "маршрут 8000::/1 → jux0"}));
    }
    EXPECT_EQ(ownFilters(), 0);  // no DNS, no guard
    EXPECT_TRUE(tx->Rollback().empty());
  }
}

TEST_F(BringUpTest, ArgumentsAndAMissingAdapter) {
  auto tx = journal->Begin("session");
  guard::Setup s = setup();
  s.Name = "";
  EXPECT_EQ(BringUp(*tx, s).error().Message(), "guard: не задано имя интерфейса");
  // No adapter has this name, so the lookup fails before the first step, and there is nothing to
  // undo and no journal file.
  s.Name = "jux9";
  EXPECT_FALSE(BringUp(*tx, s));
  EXPECT_TRUE(tx->Steps().empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  // The order is kept, and texts that do not parse, the empty one included, vanish without an
  // error.
  EXPECT_EQ(parseServers({" 198.18.0.2 ", "foo", "::ffff:1.2.3.4", "2001:db8::53", ""}),
            (std::vector<base::IPAddr>{A("198.18.0.2"), A("1.2.3.4"), A("2001:db8::53")}));
}

// A host route to the node that someone else made is not ours to replace or
// remove; while the session needs it, it is put back like ours.
TEST_F(BringUpTest, APreexistingNodeRouteSurvives) {
  // Matches the interface, destination and gateway that bypass would use, so it takes the
  // borrowing path instead of adding a route.
  ASSERT_TRUE(host.AddRoute({"203.0.113.5/32", "192.168.1.1", 7, 3}));
  int deletes = host.Calls("delroute");
  auto tx = journal->Begin("session");
  ASSERT_TRUE(BringUp(*tx, setup()));
  // The node's step would stand at index 1; finding the first half route there shows that none was
  // recorded.
  EXPECT_EQ(tx->Steps()[1], "маршрут 0.0.0.0/1 → jux0");
  EXPECT_EQ(host.Calls("delroute"), deletes);
  EXPECT_EQ(tracked().routes.count({ethLuid, P("203.0.113.5/32"), A("192.168.1.1")}), 0u);
  // No undo entry may name the route, or a rollback or a replay of the journal would delete it.
  for (const auto& a : journal->Pending()) {
    auto dst = a.Args.find("dst");
    EXPECT_TRUE(dst == a.Args.end() || dst->second != "203.0.113.5/32") << a.Desc;
  }

  // Its owner takes it away while the tunnel is up: it comes back.
  ASSERT_TRUE(sys().deleteRoute(ethLuid, P("203.0.113.5/32"), A("192.168.1.1")));
  // The borrowed route is put back although it is not in tracked().routes.
  Restored r = EnsureRoutes();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.routes, (std::vector<std::string>{"203.0.113.5/32 via 192.168.1.1"}));
  EXPECT_TRUE(routed(ethLuid, "203.0.113.5/32", "192.168.1.1"));
  EXPECT_TRUE(EnsureRoutes().routes.empty()) << "a route that is there is not touched";

  EXPECT_TRUE(tx->Rollback().empty());
  // Present after the rollback, which ends the borrowing but does not remove the route.
  EXPECT_TRUE(routed(ethLuid, "203.0.113.5/32", "192.168.1.1"));
  // With the session gone it is nobody's business of ours.
  ASSERT_TRUE(sys().deleteRoute(ethLuid, P("203.0.113.5/32"), A("192.168.1.1")));
  EXPECT_TRUE(EnsureRoutes().routes.empty());
  EXPECT_FALSE(routed(ethLuid, "203.0.113.5/32", "192.168.1.1"));

  // A dropped transaction gives it back too.
  ASSERT_TRUE(host.AddRoute({"203.0.113.5/32", "192.168.1.1", 7, 3}));
  tx = journal->Begin("session");
  // Borrows the route without a full BringUp; destroying the transaction without a rollback must
  // still release it.
  ASSERT_TRUE(AllowNode(*tx, A("203.0.113.5")));
  EXPECT_EQ(tracked().borrowed.size(), 1u);
  tx.reset();
  EXPECT_TRUE(tracked().borrowed.empty());
  (void)journal->Replay();
}

}  // namespace
}  // namespace jux::guard
