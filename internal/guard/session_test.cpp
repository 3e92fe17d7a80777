/*
 * Drives a live session against an emulated host and filtering platform: bring the tunnel up in a
 * journal transaction, change it, then check the result from several sides. The transaction's step
 * list shows which undos are still recorded, filter counts and traffic verdicts show what the
 * platform now does, and route lookups show what the host holds. Where a transaction is rolled
 * back, it must report no errors and take away what it added, but nothing that was there before
 * it.
 */
#include "internal/guard/session.h"

#include <algorithm>

#include "internal/guard/host_test.h"
#include "lib/win/guid.h"

namespace jux::guard {
namespace {

class SessionTest : public HostTest {
 protected:
  guard::Setup setup(bool killSwitch) {
    guard::Setup s;
    s.Name = "jux0";
    s.Addr = P("198.18.0.1/30");
    s.Nodes = {A("203.0.113.5")};
    s.DNS = {"198.18.0.2"};
    s.KillSwitch = killSwitch;
    return s;
  }
  std::unique_ptr<Tx> session(bool killSwitch) {
    auto tx = journal->Begin("session");
    EXPECT_TRUE(BringUp(*tx, setup(killSwitch)));
    return tx;
  }
  int withKey(const win::Guid& key) {
    int n = 0;
    for (const auto& [id, f] : fwp.State().filters) n += f.filterKey == key;
    return n;
  }
  bool has(const std::vector<std::string>& steps, const std::string& step) {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
  }
};

TEST_F(SessionTest, KillSwitchOffAndOnUnderTheTunnel) {
  auto tx = session(true);
  ASSERT_TRUE(AllowNode(*tx, A("203.0.113.9")));
  ASSERT_EQ(tx->Steps().back(), "kill switch: пропуск для 203.0.113.9");

  ASSERT_TRUE(SetKillSwitch(*tx, false, setup(false)));
  EXPECT_FALSE(KillSwitchActive());
  EXPECT_EQ(ownFilters(), 8);
  std::vector<std::string> steps = tx->Steps();
  EXPECT_EQ(steps.back(), "DNS только через туннель");
  EXPECT_FALSE(has(steps, "kill switch"));
  // The node permit went with the kill switch's other filters, so its step must go too; kept, it
  // would record an undo for something no longer there.
  EXPECT_FALSE(has(steps, "kill switch: пропуск для 203.0.113.9"));
  // The DNS guard stops port 53 outside the tunnel and lets other traffic pass; under the kill
  // switch the same TCP connection is blocked as well.
  EXPECT_EQ(verdict(kOther, udp("8.8.8.8", 50000, 53)), "block");
  EXPECT_EQ(verdict(kOther, tcp("8.8.8.8", 443)), "permit");

  // The setup still has KillSwitch false: the bool argument decides the direction.
  ASSERT_TRUE(SetKillSwitch(*tx, true, setup(false)));
  EXPECT_TRUE(KillSwitchActive());
  EXPECT_EQ(ownFilters(), 34);
  steps = tx->Steps();
  EXPECT_EQ(steps.back(), "kill switch");
  EXPECT_FALSE(has(steps, "DNS только через туннель"));
  EXPECT_EQ(verdict(kOther, tcp("8.8.8.8", 443)), "block");
  EXPECT_EQ(verdict(kOther, tcp("203.0.113.5", 443)), "permit");

  // An install that fails leaves the DNS guard standing, with its undo.
  ASSERT_TRUE(SetKillSwitch(*tx, false, setup(false)));
  // Failing the fifth filter add breaks the install partway, so the count of 8 below also shows
  // that none of its earlier filters stayed.
  fwp.FailNth("filteradd", 5, win::kErrorAccessDenied);
  base::Status st = SetKillSwitch(*tx, true, setup(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("kill switch: ", 0), 0u) << st.error().Message();
  EXPECT_FALSE(KillSwitchActive());
  EXPECT_EQ(ownFilters(), 8);
  EXPECT_EQ(verdict(kOther, udp("8.8.8.8", 50000, 53)), "block");
  EXPECT_EQ(tx->Steps().back(), "DNS только через туннель");

  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_EQ(ownFilters(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SessionTest, AllowNode) {
  // The DNS guard alone: the route, no permit.
  auto tx = session(false);
  size_t before = tx->Steps().size();
  ASSERT_TRUE(AllowNode(*tx, A("2001:db8::9")));
  // An IPv6 node succeeds without adding a step; the IPv4 one below adds its route, while the
  // filter count stays at the guard's 8.
  EXPECT_EQ(tx->Steps().size(), before);
  ASSERT_TRUE(AllowNode(*tx, A("203.0.113.9")));
  EXPECT_EQ(tx->Steps().back(), "обход для ноды 203.0.113.9 через Ethernet");
  EXPECT_TRUE(routed(ethLuid, "203.0.113.9/32", "192.168.1.1"));
  EXPECT_EQ(ownFilters(), 8);
  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_FALSE(routed(ethLuid, "203.0.113.9/32", "192.168.1.1"));

  // The kill switch: the route and a permit pair under a fresh key.
  tx = session(true);
  // Draws the key AllowNode is going to use: seeding with 7 again makes the generator repeat its
  // first GUID. This comes after session(), so GUIDs drawn by the bring-up cannot shift the
  // sequence.
  win::SeedGuids(7);
  win::Guid key{};
  ASSERT_EQ(win::CoCreateGuid(&key), 0u);
  win::SeedGuids(7);
  ASSERT_TRUE(AllowNode(*tx, A("203.0.113.9")));
  std::vector<std::string> steps = tx->Steps();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[steps.size() - 2], "обход для ноды 203.0.113.9 через Ethernet");
  EXPECT_EQ(steps.back(), "kill switch: пропуск для 203.0.113.9");
  // The two permits differ in the lowest bit of the key's last byte (0x5A would pair with 0x5B).
  // The journal holds one key only, and the undo reaches both filters from it.
  win::Guid pair = key;
  pair[15] ^= 1;
  EXPECT_EQ(withKey(key), 1);
  EXPECT_EQ(withKey(pair), 1);
  auto pending = journal->Pending();
  EXPECT_EQ(pending.back().Kind, "wfp_del_node");
  EXPECT_EQ(pending.back().Args,
            (std::map<std::string, std::string>{{"key", win::GuidString(key)}, {"ip", "203.0.113.9"}}));
  EXPECT_EQ(verdict(kOther, tcp("203.0.113.9", 443)), "permit");

  // No GUID, no permit, and the error says so.
  win::FailGuids(0x80004005);
  EXPECT_FALSE(AllowNode(*tx, A("203.0.113.10")));
  win::FailGuids(win::kNoError);
  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_EQ(withKey(key), 0);
}

TEST_F(SessionTest, AllowLAN) {
  // This range is already routed on Ethernet, so AllowLAN adds three steps, not four, and the
  // rollback must leave the route alone because the transaction did not add it.
  ASSERT_TRUE(host.AddRoute({"192.168.0.0/16", "192.168.1.1", 7, 0}));
  auto tx = journal->Begin("session");
  ASSERT_TRUE(AllowLAN(*tx));
  EXPECT_EQ(tx->Steps(), (std::vector<std::string>{
                             "локальная сеть 10.0.0.0/8 через Ethernet",
                             "локальная сеть 172.16.0.0/12 через Ethernet",
                             "локальная сеть 169.254.0.0/16 через Ethernet",
                         }));
  EXPECT_TRUE(routed(ethLuid, "172.16.0.0/12", "192.168.1.1"));
  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_FALSE(routed(ethLuid, "172.16.0.0/12", "192.168.1.1"));
  EXPECT_TRUE(routed(ethLuid, "192.168.0.0/16", "192.168.1.1"));

  // A failing range ends it; earlier ones stay in the transaction.
  tx = journal->Begin("session");
  host.FailNth("addroute", 2, win::kErrorAccessDenied);
  base::Status st = AllowLAN(*tx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("локальная сеть 172.16.0.0/12 через Ethernet: ", 0), 0u);
  EXPECT_EQ(tx->Steps().size(), 1u);
  EXPECT_TRUE(tx->Rollback().empty());

  host.Clear();
  tx = journal->Begin("session");
  EXPECT_EQ(AllowLAN(*tx).error().Message(),
            "guard: маршрут по умолчанию не найден — сеть не подключена");
}

TEST_F(SessionTest, IPv6Contained) {
  struct {
    const char* name;
    bool v6Default;
    std::vector<const char*> halves;
    const char* adapter;
    const char* want;  // the detail, or "error: " and the message
  } cases[] = {
      {"both halves", false, {"::/1", "8000::/1"}, "jux0", "в туннель"},
      {"both halves, IPv6 outside", true, {"::/1", "8000::/1"}, "jux0", "в туннель"},
      {"no IPv6 at all", false, {}, "jux0", "IPv6 наружу нет"},
      {"IPv6 outside", true, {}, "jux0", "error: IPv6 наружу есть, а в jux0 он не завёрнут"},
      {"one half", true, {"::/1"}, "jux0", "error: IPv6 наружу есть, а в jux0 он не завёрнут"},
      {"no adapter", false, {}, "jux9", "error: адаптера jux9 нет"},
  };
  for (const auto& c : cases) {
    // Rows add routes of their own, so each one gets a rebuilt fixture.
    TearDown();
    SetUp();
    if (c.v6Default) addIPv6Default();
    Host::Interface tun = *iface("jux0");
    tun.addresses = {"198.18.0.1/30"};
    host.AddInterface(tun);
    // The two halves split the IPv6 space at its first bit and win over ::/0 by longest prefix.
    // With both on the tunnel an outside default route no longer matters; with one, half the
    // addresses still leave by it.
    for (const char* h : c.halves) ASSERT_TRUE(host.AddRoute({h, "", 9, 0}));
    auto r = IPv6Contained(c.adapter);
    EXPECT_EQ(r ? *r : "error: " + r.error().Message(), c.want) << c.name;
  }
}

TEST_F(SessionTest, EnsureKillSwitchAndReapplyDNS) {
  // Missing adapter: the kill switch without its tunnel permits.
  Ensured e = EnsureKillSwitch("jux9", {A("203.0.113.5")});
  EXPECT_TRUE(e.installed);
  EXPECT_TRUE(e.err);
  // With the same single node the full set on jux0 counts 34; without the adapter it is four
  // fewer.
  EXPECT_EQ(ownFilters(), 30);
  for (const auto& [id, f] : fwp.State().filters) {
    EXPECT_EQ(f.displayData.name.find(u"JUX: туннель"), std::u16string::npos);
  }
  auto before = fwp.State();
  e = EnsureKillSwitch("jux0", {});
  EXPECT_FALSE(e.installed);
  EXPECT_TRUE(e.err);
  EXPECT_TRUE(fwp.State() == before);

  // A failed install is still reported as tried.
  ASSERT_TRUE(wfpRemove());
  fwp.Fail("filteradd", win::kErrorAccessDenied);
  e = EnsureKillSwitch("jux0", {});
  EXPECT_TRUE(e.installed);
  EXPECT_FALSE(e.err);
  fwp.Fail("filteradd", win::kNoError);

  int flushes = win::EmulatedHostDnsClient().Flushes();
  Host::Interface tun = *iface("jux0");
  tun.addresses = {"198.18.0.1/30"};
  host.AddInterface(tun);
  // The leading space is trimmed, the unparsable entry is dropped and the order of the rest is
  // kept.
  ASSERT_TRUE(ReapplyDNS("jux0", {" 1.1.1.1", "bad", "8.8.8.8"}));
  EXPECT_EQ(iface("jux0")->dnsServers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(win::EmulatedHostDnsClient().Flushes(), flushes + 1);
  EXPECT_FALSE(ReapplyDNS("jux9", {"1.1.1.1"}));
}

}  // namespace
}  // namespace jux::guard
