#include "internal/guard/upkeep.h"

#include <algorithm>

#include "internal/guard/host_test.h"

namespace jux::guard {
namespace {

class UpkeepTest : public HostTest {
 protected:
  void bringUp(Tx& tx) {
    guard::Setup s;
    s.Name = "jux0";
    s.Addr = P("198.18.0.1/30");
    s.Nodes = {A("203.0.113.5")};
    s.DNS = {"198.18.0.2"};
    ASSERT_TRUE(BringUp(tx, s));
  }
  void unroute(Luid luid, const char* dst, const char* via) {
    ASSERT_TRUE(sys().deleteRoute(luid, P(dst), A(via)));
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(UpkeepTest, EnsureRoutesPutsBackWhatIsMissing) {
  EXPECT_TRUE(EnsureRoutes().routes.empty());
  auto tx = journal->Begin("session");
  bringUp(*tx);
  int adds = host.Calls("addroute");
  Restored r = EnsureRoutes();
  EXPECT_TRUE(r.routes.empty());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(host.Calls("addroute"), adds);  // present routes are not touched

  unroute(tunLuid, "0.0.0.0/1", "0.0.0.0");
  unroute(ethLuid, "203.0.113.5/32", "192.168.1.1");
  r = EnsureRoutes();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(sorted(r.routes),
            (std::vector<std::string>{"0.0.0.0/1 via 0.0.0.0", "203.0.113.5/32 via 192.168.1.1"}));
  EXPECT_TRUE(routed(tunLuid, "0.0.0.0/1", "0.0.0.0"));

  // A route that cannot be re-added is reported and tried again next time;
  // the others are put back all the same.
  unroute(tunLuid, "0.0.0.0/1", "0.0.0.0");
  unroute(tunLuid, "128.0.0.0/1", "0.0.0.0");
  host.FailNth("addroute", 1, win::kErrorAccessDenied);
  r = EnsureRoutes();
  EXPECT_EQ(win::CodeOf(r.err), win::kErrorAccessDenied);
  EXPECT_EQ(r.routes.size(), 1u);
  r = EnsureRoutes();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.routes.size(), 1u);
  EXPECT_TRUE(routed(tunLuid, "0.0.0.0/1", "0.0.0.0"));
  EXPECT_TRUE(routed(tunLuid, "128.0.0.0/1", "0.0.0.0"));
  EXPECT_TRUE(tx->Rollback().empty());
}

TEST_F(UpkeepTest, EnsureRoutesAfterTheNetworkChanged) {
  auto tx = journal->Begin("session");
  bringUp(*tx);
  // Another network: a new gateway; the system dropped the old routes.
  unroute(ethLuid, "0.0.0.0/0", "192.168.1.1");
  ASSERT_TRUE(host.AddRoute({"0.0.0.0/0", "10.1.1.1", 7, 0}));
  unroute(ethLuid, "203.0.113.5/32", "192.168.1.1");
  unroute(tunLuid, "0.0.0.0/1", "0.0.0.0");
  unroute(tunLuid, "::/1", "::");
  Restored r = EnsureRoutes();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(sorted(r.routes),
            (std::vector<std::string>{"0.0.0.0/1 via 0.0.0.0", "::/1 via ::"}));
  EXPECT_FALSE(routed(ethLuid, "203.0.113.5/32", "192.168.1.1"));

  // The adapter is gone: nothing to put back on it.
  unroute(tunLuid, "0.0.0.0/1", "0.0.0.0");
  host.RemoveInterface(9);
  r = EnsureRoutes();
  EXPECT_TRUE(r.routes.empty());
  EXPECT_FALSE(r.err);
}

TEST_F(UpkeepTest, SweepRemovesLeftovers) {
  EXPECT_EQ(Sweep("jux0"), "");

  ASSERT_TRUE(wfpInstall(tunLuid, {A("203.0.113.5")}));
  ASSERT_TRUE(host.AddRoute({"0.0.0.0/1", "", 9, 0}));
  ASSERT_TRUE(host.AddRoute({"::/1", "", 9, 0}));
  ASSERT_TRUE(host.AddRoute({"203.0.113.5/32", "192.168.1.1", 7, 0}));
  Host::Interface tun = *iface("jux0");
  tun.addresses = {"198.18.0.1/30"};
  tun.dnsServers = {"198.18.0.2", "fec0:0:0:ffff::1"};
  host.AddInterface(tun);

  EXPECT_EQ(Sweep("jux0"), "kill switch, маршрут 0.0.0.0/1, маршрут ::/1, DNS jux0");
  EXPECT_EQ(ownFilters(), 0);
  EXPECT_FALSE(routed(tunLuid, "0.0.0.0/1", "0.0.0.0"));
  EXPECT_FALSE(routed(tunLuid, "::/1", "::"));
  EXPECT_TRUE(iface("jux0")->dnsServers.empty());
  // Not ours to sweep: addresses on the adapter, routes on the real network.
  EXPECT_EQ(iface("jux0")->addresses, (std::vector<std::string>{"198.18.0.1/30"}));
  EXPECT_TRUE(routed(ethLuid, "203.0.113.5/32", "192.168.1.1"));
  EXPECT_EQ(Sweep("jux0"), "");

  // Site-local servers are the system's own.
  tun = *iface("jux0");
  tun.dnsServers = {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2"};
  host.AddInterface(tun);
  EXPECT_EQ(Sweep("jux0"), "");
  EXPECT_EQ(iface("jux0")->dnsServers.size(), 2u);

  // Without the adapter the kill switch still goes.
  ASSERT_TRUE(wfpInstall(0, {}));
  EXPECT_EQ(Sweep("jux9"), "kill switch");
  EXPECT_EQ(ownFilters(), 0);
}

}  // namespace
}  // namespace jux::guard
