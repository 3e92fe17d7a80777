/*
 * Checks the guard's filters against an emulated filtering platform, from the bare rule tables up
 * to the install, remove and undo calls. Most tests install something, then either ask the
 * platform for its verdict on a made-up connection or compare its whole state with an earlier
 * snapshot. Failures are injected by call name, to show that each error carries its own message
 * and that the transaction leaves no trace. The platform is one shared object, so the fixture
 * clears it before and after each test.
 */
#include "internal/guard/wfp.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/guard/calls.h"
#include "internal/guard/undo.h"
#include "internal/guard/wfp_objects.h"
#include "lib/win/module.h"
#include "lib/win/processes.h"

namespace jux::guard {
namespace {

using Engine = win::EmulatedFilteringPlatform;

base::IPAddr ipOf(std::string_view s) { return base::ParseAddr(s).value(); }

// The interface LUID that stands for the tunnel; connections built without a localInterface are
// not on it.
constexpr uint64_t kTunnel = 0x83000009000000;
const char* const kJuxd = "C:\\Program Files\\JUX\\juxd.exe";
const char* const kOther = "C:\\Games\\game.exe";

std::vector<std::string> names(const std::vector<wfpRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.name);
  return out;
}

// The emulated host's filtering platform, empty, with juxd at its usual
// path. Every test ends with no engine handle open and nothing of the
// platform's memory held.
class WfpTest : public ::testing::Test {
 protected:
  // The module path is set to kJuxd because appID() derives the application id from it; verdict()
  // computes the same id for kJuxd, and only then do juxd's permits match.
  void SetUp() override {
    fwp.Clear();
    win::EmulatedHostModule().SetPath(kJuxd);
    win::EmulatedHostModule().Fail(win::kNoError);
    sys() = defaultCalls();
  }
  // An engine or an AppID declared in a test body is already destroyed by now, so anything still
  // counted here is a real leak. Clearing afterwards keeps one test's filters from the next.
  void TearDown() override {
    EXPECT_EQ(fwp.OpenSessions(), 0);
    EXPECT_EQ(fwp.Outstanding(), 0);
    fwp.Clear();
  }

  // Goes by the sublayer alone, unlike ourFilters(), which also accepts filters of our provider in
  // other sublayers.
  std::vector<win::FwpmFilter0> own() {
    std::vector<win::FwpmFilter0> out;
    for (const auto& [id, f] : fwp.State().filters) {
      if (f.subLayerKey == kSublayerKey) out.push_back(f);
    }
    return out;
  }
  int withKey(const Guid& key) {
    int n = 0;
    for (const auto& [id, f] : fwp.State().filters) n += f.filterKey == key;
    return n;
  }
  // What the platform does with a connection of a program.
  std::string verdict(const char* program, win::FwpConnection c) {
    // Takes the connection by value, so filling in the program does not alter the caller's copy
    // and one connection can be judged for several programs.
    c.appId = Engine::AppIdOf(program);
    return fwp.Evaluate(c).block ? "block" : "permit";
  }

  Engine& fwp = win::EmulatedHostFilteringPlatform();
};

TEST_F(WfpTest, KillSwitchRules) {
  // A blob over a local array is enough, because the table only copies its bytes; nothing here
  // belongs to the platform.
  win::FwpByteBlob blob{3, nullptr};
  uint8_t bytes[3] = {1, 2, 3};
  blob.data = bytes;
  auto full = killSwitchRules(
      &blob, kTunnel,
      {ipOf("203.0.113.7"), ipOf("2001:db8::7"), ipOf("198.51.100.1"), ipOf("192.0.2.9")});
  // Eight rules on all four layers or their equal in pairs: juxd 4, tunnel 4, loopback 4, DNS 4,
  // block-all 4, and two each for local IPv4, local IPv6, nodes, DHCP, DHCPv6, ICMP and ICMPv6.
  ASSERT_EQ(full.size(), 34u);
  // The mapped address is not taken as IPv4, so neither node yields a condition and no node rule
  // appears.
  auto bare = killSwitchRules(nullptr, 0, {ipOf("2001:db8::7"), ipOf("::ffff:203.0.113.7")});
  ASSERT_EQ(bare.size(), 24u);  // without juxd's four, the tunnel's four, the nodes' two
  auto noApp = killSwitchRules(&blob, 0, {ipOf("2001:db8::7")});
  // 34 less the tunnel's four and the nodes' two; the only node is IPv6.
  ASSERT_EQ(noApp.size(), 28u);
  auto n = names(noApp);
  EXPECT_EQ(std::count(n.begin(), n.end(), "JUX: туннель"), 0);
  EXPECT_EQ(std::count(n.begin(), n.end(), "JUX: ноды"), 0);

  // The fixed keys: the four block-all filters, last, in layer order.
  for (size_t i = 0; i < full.size(); i++) {
    // Rules before the block-all leave the key zero, so the platform picks one for each.
    if (i < 30) {
      EXPECT_EQ(full[i].key, Guid{}) << full[i].name;
      continue;
    }
    EXPECT_EQ(full[i].key, kBlockAllKeys[i - 30]);
    EXPECT_EQ(full[i].layer, kLayersAll[i - 30]);
    EXPECT_TRUE(full[i].block);
    EXPECT_TRUE(full[i].conds.empty());
  }
  EXPECT_EQ(win::GuidString(kBlockAllKeys[2]), "{C5EC5EC5-3A11-4B3C-9A57-C5E000000012}");
  EXPECT_EQ(win::GuidString(kProviderKey), "{C5EC5EC5-3A11-4B3C-9A57-C5E000000001}");

  // Only juxd's outbound permit is hard; nothing is transient.
  for (const auto& r : full) {
    EXPECT_EQ(r.hard, r.name == "JUX: juxd наружу") << r.name;
    EXPECT_FALSE(r.transient);
  }
  EXPECT_EQ(full[0].layer, win::kFwpmLayerAleAuthConnectV4);
  EXPECT_EQ(full[1].layer, win::kFwpmLayerAleAuthConnectV6);

  // The node rule: one per IPv4 layer, the IPv4 nodes in the order given.
  auto node = std::find_if(full.begin(), full.end(), [](auto& r) { return r.name == "JUX: ноды"; });
  ASSERT_NE(node, full.end());
  ASSERT_EQ(node->conds.size(), 3u);
  EXPECT_EQ(node->conds[0].value.v4Addr, 0xCB007107u);
  EXPECT_EQ(node->conds[2].value.v4Addr, 0xC0000209u);
  EXPECT_EQ(node->conds[2].value.v4Mask, 0xFFFFFFFFu);
  EXPECT_EQ((node + 1)->layer, win::kFwpmLayerAleAuthRecvAcceptV4);
}

TEST_F(WfpTest, CondNet) {
  struct Case {
    const char* prefix;
    uint32_t type, addr, mask;
    uint8_t bits;
  } cases[] = {
      {"0.0.0.0/0", win::kFwpV4AddrMask, 0, 0, 0},
      {"255.255.255.255/32", win::kFwpV4AddrMask, 0xFFFFFFFF, 0xFFFFFFFF, 0},
      {"172.16.5.1/12", win::kFwpV4AddrMask, 0xAC100000, 0xFFF00000, 0},
      {"192.168.0.0/16", win::kFwpV4AddrMask, 0xC0A80000, 0xFFFF0000, 0},
      {"fe80::1/10", win::kFwpV6AddrMask, 0, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    wfpCond cond = condNet(base::ParsePrefix(c.prefix).value());
    EXPECT_EQ(cond.field, win::kFwpmConditionIpRemoteAddress);
    EXPECT_EQ(cond.value.type, c.type);
    EXPECT_EQ(cond.value.v4Addr, c.addr);
    EXPECT_EQ(cond.value.v4Mask, c.mask);
    EXPECT_EQ(cond.value.v6PrefixLength, c.bits);
  }
  // The table has no column for a 128-bit address, so the masking of the IPv6 one is checked here.
  wfpCond v6 = condNet(base::ParsePrefix("fe80::1/10").value());
  EXPECT_EQ(base::IPAddr::From16(v6.value.v6Addr).String(), "fe80::");
}

// What gets through once the kill switch is up, then with the DNS guard
// alone, then after a restart of the machine.
TEST_F(WfpTest, LeakTable) {
  ASSERT_TRUE(wfpInstall(kTunnel, {ipOf("203.0.113.7"), ipOf("2001:db8::7")}));
  ASSERT_TRUE(wfpActive());

  // Local port 50000 keeps these connections clear of the DHCP rules, which want 68 or 546.
  auto tcp = [](const char* ip, uint16_t port) {
    win::FwpConnection c;
    c.remote = ipOf(ip);
    c.protocol = 6;
    c.localPort = 50000;
    c.remotePort = port;
    return c;
  };
  auto udp = [](const char* ip, uint16_t local, uint16_t remote) {
    win::FwpConnection c;
    c.remote = ipOf(ip);
    c.protocol = 17;
    c.localPort = local;
    c.remotePort = remote;
    return c;
  };
  auto icmp = [](const char* ip, uint8_t type) {
    win::FwpConnection c;
    c.remote = ipOf(ip);
    // ICMP has a protocol number per family, 1 for IPv4 and 58 for IPv6, and the rules test for
    // both number and type.
    c.protocol = c.remote.Is4() ? 1 : 58;
    c.icmpType = type;
    return c;
  };
  auto on = [](win::FwpConnection c, uint64_t luid) {
    c.localInterface = luid;
    return c;
  };
  auto loop = [](win::FwpConnection c) {
    c.loopback = true;
    return c;
  };
  auto in = [](win::FwpConnection c) {
    c.receive = true;
    return c;
  };
  // Each row is judged in both modes. Under the kill switch, whatever no permit matches is
  // blocked; under the DNS guard only port 53 away from juxd, tunnel and loopback is. So a ping
  // (type 8, not among the permitted types) reads block, then permit, and the IPv6 node is blocked
  // because only IPv4 nodes get a rule.
  struct Case {
    const char* name;
    const char* program;
    win::FwpConnection c;
    const char* kill;  // under the kill switch
    const char* dns;   // under the DNS guard alone
  } cases[] = {
      {"juxd to the world", kJuxd, tcp("8.8.8.8", 443), "permit", "permit"},
      {"juxd's DNS", kJuxd, udp("8.8.8.8", 50000, 53), "permit", "permit"},
      {"another program to the world", kOther, tcp("8.8.8.8", 443), "block", "permit"},
      {"another program over IPv6", kOther, tcp("2001:db8::1", 443), "block", "permit"},
      {"to a node", kOther, tcp("203.0.113.7", 443), "permit", "permit"},
      {"to an IPv6 node", kOther, tcp("2001:db8::7", 443), "block", "permit"},
      {"DNS to the router", kOther, udp("192.168.1.1", 50000, 53), "block", "block"},
      {"DNS over TCP", kOther, tcp("8.8.8.8", 53), "block", "block"},
      {"the router's page", kOther, tcp("192.168.1.1", 80), "permit", "permit"},
      {"on the tunnel", kOther, on(udp("8.8.8.8", 50000, 53), kTunnel), "permit", "permit"},
      {"on another interface", kOther, on(udp("8.8.8.8", 50000, 53), 7), "block", "block"},
      {"loopback", kOther, loop(tcp("127.0.0.1", 8777)), "permit", "permit"},
      {"DHCP", kOther, udp("255.255.255.255", 68, 67), "permit", "permit"},
      {"DHCPv6", kOther, udp("ff02::1:2", 546, 547), "permit", "permit"},
      {"ping", kOther, icmp("8.8.8.8", 8), "block", "permit"},
      {"unreachable", kOther, icmp("8.8.8.8", 3), "permit", "permit"},
      {"neighbour solicitation", kOther, icmp("2001:db8::1", 135), "permit", "permit"},
      {"ICMPv6 echo", kOther, icmp("2001:db8::1", 128), "block", "permit"},
      {"inbound to juxd", kJuxd, in(tcp("8.8.8.8", 443)), "permit", "permit"},
      {"inbound to another program", kOther, in(tcp("8.8.8.8", 443)), "block", "permit"},
  };
  // Rows with several matches show the weights at work: DNS to the router meets the local permit
  // at 12 and the DNS block at 13, and is blocked; on the tunnel, 14 outranks that block.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.program, c.c), c.kill) << c.name;

  // A restart keeps the kill switch.
  fwp.Reboot();
  // The kill switch filters carry the persistent flag, so the same verdicts must hold without a
  // new install.
  EXPECT_TRUE(wfpActive());
  for (const Case& c : cases) EXPECT_EQ(verdict(c.program, c.c), c.kill) << "rebooted: " << c.name;

  // The DNS guard alone.
  ASSERT_TRUE(wfpRemove().value());
  ASSERT_TRUE(wfpInstallDNS(kTunnel));
  EXPECT_FALSE(wfpActive());
  // Four rules (juxd, tunnel, loopback, DNS block) on the two connect layers.
  EXPECT_EQ(own().size(), 8u);
  for (const Case& c : cases) EXPECT_EQ(verdict(c.program, c.c), c.dns) << "DNS guard: " << c.name;

  // A restart takes the DNS guard away, leaving the provider and sublayer.
  fwp.Reboot();
  // The guard's filters are transient while addBase makes the provider and sublayer persistent, so
  // just those two are left and DNS to the router passes again.
  EXPECT_TRUE(own().empty());
  EXPECT_EQ(fwp.State().providers.size(), 1u);
  EXPECT_EQ(fwp.State().sublayers.size(), 1u);
  EXPECT_EQ(verdict(kOther, udp("192.168.1.1", 50000, 53)), "permit");
}

TEST_F(WfpTest, JuxdsPermitCannotBeVetoedByAnotherSublayer) {
  // Another product blocks everything in a sublayer of its own, below ours.
  win::FwpState state;
  win::FwpmSublayer0 theirs;
  theirs.subLayerKey = win::MakeGuid(0x11111111, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1});
  // Far below our 0xFFFF, so this sublayer is evaluated after ours and its block can overrule a
  // permit that is still open to veto.
  theirs.weight = 0x100;
  state.sublayers[theirs.subLayerKey] = theirs;
  for (const Guid& layer : kLayersAll) {
    win::FwpmFilter0 f;
    // The first byte of the layer's GUID tells the four filters apart, both in the key and in the
    // id below.
    f.filterKey = win::MakeGuid(0x11111111, 0, 0, {0, 0, 0, 0, 0, 0, 1, layer[0]});
    f.layerKey = layer;
    f.subLayerKey = theirs.subLayerKey;
    f.actionType = win::kFwpActionBlock;
    f.filterId = 1000 + layer[0];
    state.filters[f.filterId] = f;
  }
  fwp.Seed(state);
  ASSERT_TRUE(wfpInstall(kTunnel, {ipOf("203.0.113.7")}));

  win::FwpConnection c;
  c.remote = ipOf("203.0.113.7");
  c.protocol = 6;
  c.remotePort = 443;
  EXPECT_EQ(verdict(kJuxd, c), "permit");  // hard: the action right is cleared
  EXPECT_EQ(verdict(kOther, c), "block");  // the node permit is soft
  c.receive = true;
  EXPECT_EQ(verdict(kJuxd, c), "block");  // juxd's inbound permit is soft too

  // Only our own filters go.
  ASSERT_TRUE(wfpRemove().value());
  // Whole-state equality also shows that our provider and sublayer are gone.
  EXPECT_EQ(fwp.State(), state);
}

// An install replaces whatever of ours is there. The DNS guard's eight filters, the node permit's
// pair and the first kill switch must all give way, leaving 34 and not a sum.
TEST_F(WfpTest, InstallTwiceLeavesOneKillSwitch) {
  ASSERT_TRUE(wfpInstallDNS(kTunnel));
  ASSERT_TRUE(wfpAllowNode(ipOf("198.51.100.1"),
                           win::ParseGuid("{01234567-89AB-CDEF-0123-456789ABCD5A}").value()));
  ASSERT_TRUE(wfpInstall(kTunnel, {ipOf("203.0.113.7"), ipOf("198.51.100.2"), ipOf("192.0.2.1")}));
  ASSERT_TRUE(wfpInstall(kTunnel, {ipOf("203.0.113.7"), ipOf("198.51.100.2"), ipOf("192.0.2.1")}));
  auto filters = own();
  EXPECT_EQ(filters.size(), 34u);
  // The block-all keys are fixed, so a second install has to delete the old filters before it adds
  // its own.
  for (const Guid& key : kBlockAllKeys) EXPECT_EQ(withKey(key), 1);
  for (const auto& f : filters) {
    EXPECT_EQ(f.providerKey, kProviderKey);
    EXPECT_EQ(f.displayData.description, u"JUX kill switch");
    EXPECT_NE(win::Utf8(f.displayData.name), "JUX: петля (DNS)");        // the DNS guard went
    EXPECT_NE(win::Utf8(f.displayData.name), "JUX: нода 198.51.100.1");  // so did the permit
  }
  EXPECT_EQ(fwp.State().providers.size(), 1u);
  EXPECT_EQ(fwp.State().sublayers.at(kSublayerKey).weight, 0xFFFF);
}

// Every failure below starts from an installed DNS guard and must give that exact state back,
// whichever call fails.
TEST_F(WfpTest, AFailedInstallChangesNothing) {
  ASSERT_TRUE(wfpInstallDNS(kTunnel));
  win::FwpState before = fwp.State();

  // Fails late on purpose: by the twentieth add the earlier ones have gone through, and only a
  // rollback can undo them.
  fwp.FailNth("filteradd", 20, win::kErrorAccessDenied);
  base::Status s = wfpInstall(kTunnel, {ipOf("203.0.113.7")});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("WFP: фильтр \"")) << s.error().Message();
  EXPECT_EQ(win::CodeOf(s.error()), win::kErrorAccessDenied);
  EXPECT_EQ(fwp.State(), before);

  // Unlike FailNth, which hits a single call, this failure lasts until it is reset with kNoError,
  // so it covers both installs that follow.
  fwp.Fail("appid", win::kErrorFileNotFound);
  s = wfpInstall(kTunnel, {ipOf("203.0.113.7")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            std::string("WFP: AppID ") + kJuxd + ": The system cannot find the file specified.");
  EXPECT_EQ(fwp.State(), before);
  s = wfpInstallDNS(0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("WFP: AppID ")) << s.error().Message();
  EXPECT_EQ(fwp.State(), before);
  fwp.Fail("appid", win::kNoError);

  // The program's own path not to be had: returned as it is.
  win::EmulatedHostModule().Fail(win::kErrorAccessDenied);
  s = wfpInstall(kTunnel, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Access is denied.");
  win::EmulatedHostModule().Fail(win::kNoError);

  // One row per platform call, each failing on its first use, with the prefix its error must
  // carry. The system's text is the same throughout, so the prefix alone tells the steps apart.
  struct Case {
    const char* call;
    const char* err;
  } cases[] = {
      {"open", "WFP: открыть движок: Access is denied."},
      {"enumcreate", "WFP: перебор фильтров: Access is denied."},
      {"begin", "WFP: транзакция: Access is denied."},
      {"commit", "WFP: фиксация: Access is denied."},
      {"provideradd", "WFP: провайдер: Access is denied."},
      {"sublayeradd", "WFP: подслой: Access is denied."},
      {"filterdeletekey", "WFP: снять фильтр по ключу: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    fwp.FailNth(c.call, 1, win::kErrorAccessDenied);
    s = wfpInstall(kTunnel, {ipOf("203.0.113.7")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.err);
    EXPECT_EQ(fwp.State(), before);
  }
  // Taken before the failure because the message names the filter's id, expected to be that of the
  // first own filter.
  auto ids = own();
  fwp.FailNth("filterdeleteid", 1, win::kErrorAccessDenied);
  s = wfpInstall(kTunnel, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "WFP: снять фильтр " + std::to_string(ids[0].filterId) + ": Access is denied.");
  EXPECT_EQ(fwp.State(), before);
}

// Unlike addBase, addRule treats an object that already exists as an error. Quotes inside the
// rule's name come out escaped, so the end of the name stays clear in the message.
TEST_F(WfpTest, ARuleNameIsQuotedInItsFailure) {
  auto eng = wfpEngine::open();
  ASSERT_TRUE(eng);
  ASSERT_TRUE(eng->addBase());
  ASSERT_TRUE(eng->addBase());  // already there counts as added
  wfpRule r;
  r.name = "JUX: \"правило\"";
  r.layer = win::kFwpmLayerAleAuthConnectV4;
  fwp.FailNth("filteradd", 1, win::kFwpErrAlreadyExists);
  base::Status s = eng->addRule(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().Message(),
      "WFP: фильтр \"JUX: \\\"правило\\\"\": An object with that GUID or LUID already exists.");
}

// Sits on the page boundary of ourFilters(): 500 filters in our sublayer and 12 of our provider
// elsewhere make exactly one full page of 512.
TEST_F(WfpTest, OwnFiltersOverTwoPages) {
  win::FwpState state;
  win::FwpmProvider0 p;
  p.providerKey = kProviderKey;
  state.providers[kProviderKey] = p;
  win::FwpmSublayer0 ours, theirs;
  ours.subLayerKey = kSublayerKey;
  theirs.subLayerKey = win::MakeGuid(0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2});
  state.sublayers[ours.subLayerKey] = ours;
  state.sublayers[theirs.subLayerKey] = theirs;
  uint64_t id = 1;
  auto add = [&](const Guid& sublayer, std::optional<Guid> provider) {
    win::FwpmFilter0 f;
    f.filterKey =
        win::MakeGuid(0x33333333, 0, 0, {0, 0, 0, 0, 0, 0, uint8_t(id >> 8), uint8_t(id)});
    f.layerKey = win::kFwpmLayerAleAuthConnectV4;
    f.subLayerKey = sublayer;
    f.providerKey = provider;
    f.filterId = id++;
    state.filters[f.filterId] = f;
  };
  // 512 of ours: in our sublayer without a provider, and of our provider
  // in another sublayer; and one foreign filter.
  for (int i = 0; i < 500; i++) add(kSublayerKey, std::nullopt);
  for (int i = 0; i < 12; i++) add(theirs.subLayerKey, kProviderKey);
  fwp.Seed(state);

  auto eng = wfpEngine::open();
  ASSERT_TRUE(eng);
  // The call counter keeps running through the test, so only the difference counts.
  int pages = fwp.Calls("enum");
  auto ids = eng->ourFilters();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 512u);
  EXPECT_EQ(fwp.Calls("enum") - pages, 2);  // the second page is empty

  // With 513 filters the second page holds one, the foreign filter or one of ours, and the result
  // still has 512 ids.
  add(theirs.subLayerKey, std::nullopt);
  fwp.Seed(state);
  pages = fwp.Calls("enum");
  ids = eng->ourFilters();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 512u);
  EXPECT_EQ(fwp.Calls("enum") - pages, 2);

  // The first page has been read by then. Its ids are dropped and the error returned, while
  // TearDown checks that the page's memory was given back.
  fwp.FailNth("enum", 2, win::kErrorAccessDenied);
  auto failed = eng->ourFilters();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "WFP: перебор фильтров: Access is denied.");
  eng->close();

  // Removal finds the twelve in the foreign sublayer by their provider; the filter with neither
  // mark must stay.
  ASSERT_EQ(wfpRemove().value(), true);
  auto left = fwp.State();
  ASSERT_EQ(left.filters.size(), 1u);
  EXPECT_EQ(left.filters.begin()->second.subLayerKey, theirs.subLayerKey);
  EXPECT_FALSE(left.filters.begin()->second.providerKey);
  EXPECT_TRUE(left.providers.empty());
}

TEST_F(WfpTest, NodePermits) {
  ASSERT_TRUE(wfpInstall(kTunnel, {ipOf("203.0.113.7")}));
  // The second key of a pair is the first with the lowest bit of its last byte flipped: 5A gives
  // 5B, and 5B gives 5A. The given key goes to the connect layer, its partner to receive/accept.
  struct Case {
    const char* key;
    const char* connect;
    const char* receive;
  } cases[] = {
      {"{01234567-89AB-CDEF-0123-456789ABCD5A}", "{01234567-89AB-CDEF-0123-456789ABCD5A}",
       "{01234567-89AB-CDEF-0123-456789ABCD5B}"},
      {"{76543210-89AB-CDEF-0123-456789ABCD5B}", "{76543210-89AB-CDEF-0123-456789ABCD5B}",
       "{76543210-89AB-CDEF-0123-456789ABCD5A}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Guid key = win::ParseGuid(c.key).value();
    ASSERT_TRUE(wfpAllowNode(ipOf("198.51.100.9"), key));
    auto state = fwp.State();
    std::map<std::string, Guid> byKey;
    for (const auto& [id, f] : state.filters) byKey[win::GuidString(f.filterKey)] = f.layerKey;
    EXPECT_EQ(byKey.at(c.connect), win::kFwpmLayerAleAuthConnectV4);
    EXPECT_EQ(byKey.at(c.receive), win::kFwpmLayerAleAuthRecvAcceptV4);
    // A key in use fails the pair whole.
    win::FwpState before = fwp.State();
    // A different address under the same key, so the clash is over the key alone.
    EXPECT_FALSE(wfpAllowNode(ipOf("198.51.100.10"), key));
    EXPECT_EQ(fwp.State(), before);
  }
  win::FwpConnection c;
  c.remote = ipOf("198.51.100.9");
  c.protocol = 6;
  c.remotePort = 443;
  EXPECT_EQ(verdict(kOther, c), "permit");

  // The undo deletes a pair; twice is fine.
  Guid key = win::ParseGuid(cases[0].key).value();
  ASSERT_TRUE(wfpDeleteNode(key));
  ASSERT_TRUE(wfpDeleteNode(key));
  // The kill switch's 34 and the second pair; only the first pair has gone.
  EXPECT_EQ(own().size(), 34u + 2u);
  fwp.FailNth("filterdeletekey", 1, win::kErrorAccessDenied);
  base::Status s = wfpDeleteNode(win::ParseGuid(cases[1].key).value());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "WFP: снять пропуск ноды: Access is denied.");
  EXPECT_EQ(own().size(), 36u);  // the second key was not tried
  // The recorded undo takes the key as text and removes the pair that the failed call above left
  // behind.
  EXPECT_TRUE(execUndo("wfp_del_node", {{"key", cases[1].key}}, ""));
  EXPECT_EQ(own().size(), 34u);
}

TEST_F(WfpTest, RemoveAndActive) {
  EXPECT_EQ(wfpRemove().value(), false);  // nothing there
  EXPECT_FALSE(wfpActive());

  // Only the provider and the sublayer, as a restart leaves the DNS guard.
  ASSERT_TRUE(wfpInstallDNS(0));
  EXPECT_EQ(own().size(), 6u);  // without the tunnel's pair
  fwp.Reboot();
  // True although no filter is left: the provider and sublayer alone count as something removed.
  EXPECT_EQ(wfpRemove().value(), true);
  EXPECT_EQ(fwp.State(), win::FwpState{});

  ASSERT_TRUE(wfpInstall(kTunnel, {}));
  EXPECT_TRUE(wfpActive());
  fwp.FailNth("open", 1, win::kErrorAccessDenied);
  // An engine that cannot be opened reads as not active. The failure is used up by that call, so
  // the next one sees the kill switch again.
  EXPECT_FALSE(wfpActive());
  EXPECT_TRUE(wfpActive());
  {
    // The scope closes this engine before wfpActive() is asked.
    auto eng = wfpEngine::open();
    ASSERT_TRUE(eng);
    ASSERT_TRUE(eng->deleteByKey(kBlockAllKeys[1]));
    ASSERT_TRUE(eng->deleteByKey(kBlockAllKeys[1]));  // gone already: fine
  }
  EXPECT_FALSE(wfpActive());  // three of four

  // The sublayer and the provider are deleted in the same transaction as the filters, so a refusal
  // there must bring the filters back too.
  struct Case {
    const char* call;
    uint32_t code;
    const char* err;
  } cases[] = {
      {"sublayerdelete", win::kErrorAccessDenied, "WFP: снять подслой: Access is denied."},
      {"providerdelete", win::kErrorAccessDenied, "WFP: снять провайдер: Access is denied."},
      {"open", win::kErrorAccessDenied, "WFP: открыть движок: Access is denied."},
  };
  win::FwpState before = fwp.State();
  for (const Case& c : cases) {
    fwp.FailNth(c.call, 1, c.code);
    auto r = wfpRemove();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(fwp.State(), before);
  }
  EXPECT_EQ(wfpRemove().value(), true);
}

// With the kill switch up, DNS is already blocked outside the tunnel, so installing the guard
// succeeds without adding a filter.
TEST_F(WfpTest, TheDNSGuardLeavesTheKillSwitchAlone) {
  ASSERT_TRUE(wfpInstall(kTunnel, {ipOf("203.0.113.7")}));
  win::FwpState before = fwp.State();
  ASSERT_TRUE(wfpInstallDNS(kTunnel));
  EXPECT_EQ(fwp.State(), before);
  // Nor does its undo take the kill switch.
  EXPECT_TRUE(execUndo("wfp_dns_off", {}, ""));
  // The guard's undo must likewise do nothing here; only wfp_off below empties the platform.
  EXPECT_EQ(fwp.State(), before);
  EXPECT_TRUE(execUndo("wfp_off", {}, ""));
  EXPECT_EQ(fwp.State(), win::FwpState{});
}

}  // namespace
}  // namespace jux::guard
