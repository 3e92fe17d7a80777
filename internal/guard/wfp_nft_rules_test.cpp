// The kill switch and the DNS guard as the machine's own filter writes them:
// installed on the emulated platform through the calls the service makes,
// then rendered as nft rules and read row by row against the rule tables.
// Needs neither root nor a kernel: a change to the rules shows here first.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/guard/calls.h"
#include "internal/guard/wfp.h"
#include "internal/guard/wfp_objects.h"
#include "lib/base/text.h"
#include "lib/win/fwp_nft.h"
#include "lib/win/module.h"
#include "lib/win/processes.h"

namespace jux::guard {
namespace {

const char* const kNftJuxd = "C:\\Program Files\\JUX\\juxd.exe";
constexpr uint64_t kNftTunnel = 0x83000009000000;  // interface index 9

// The service's own sockets: its mark and its cgroup, both.
constexpr const char* kOwnOut = R"(meta mark 0xc5e socket cgroupv2 level 2 "jux.slice/jux")";
constexpr const char* kOwnIn = R"(socket mark 0xc5e socket cgroupv2 level 2 "jux.slice/jux")";

// The ways a packet of a connection can take, as the connection tracking
// mark records them: loopback, another interface, the tunnel's.
#define kLo R"(ct mark and 0x0f000000 == 0x01000000 oifname "lo")"
#define kOtherOut R"(ct mark and 0x0f000000 == 0x02000000 oifname != "lo" oif != { 9 })"
#define kTunOut "ct mark and 0x0f000000 == 0x03000000 oif 9"
#define kLoIn R"(ct mark and 0x0f000000 == 0x01000000 iifname "lo")"
#define kOtherIn R"(ct mark and 0x0f000000 == 0x02000000 iifname != "lo" iif != { 9 })"
#define kTunIn "ct mark and 0x0f000000 == 0x03000000 iif 9"

// One row of a rule table: its match on each layer (nullptr: not on that
// layer; lines of their own: one rule each) and what a match does ("goto
// let_out" lets the connection through for good, "return" leaves the
// sublayer with nothing blocked, "drop" blocks).
struct Row {
  const char* name;
  const char* out4;
  const char* in4;
  const char* out6;
  const char* in6;
  const char* verdict;
};

const Row kKillSwitch[] = {
    {"JUX: juxd наружу", kOwnOut, nullptr, kOwnOut, nullptr, "goto let_out"},
    {"JUX: juxd входящие", nullptr, kOwnIn, nullptr, kOwnIn, "return"},
    {"JUX: туннель", "oif 9", "iif 9", "oif 9", "iif 9", "return"},
    {"JUX: петля", R"(oifname "lo")", R"(iifname "lo")", R"(oifname "lo")", R"(iifname "lo")",
     "return"},
    {"JUX: DNS только через туннель", "meta l4proto { 6, 17 } th dport { 53 }",
     "meta l4proto { 6, 17 } th sport { 53 }", "meta l4proto { 6, 17 } th dport { 53 }",
     "meta l4proto { 6, 17 } th sport { 53 }", "drop"},
    {"JUX: локальная сеть",
     "ip daddr { 224.0.0.0/4, 10.0.0.0/8, 172.16.0.0/12, 169.254.0.0/16, 192.168.0.0/16, "
     "255.255.255.255/32 }",
     "ip saddr { 224.0.0.0/4, 10.0.0.0/8, 172.16.0.0/12, 169.254.0.0/16, 192.168.0.0/16, "
     "255.255.255.255/32 }",
     nullptr, nullptr, "return"},
    {"JUX: локальная сеть IPv6", nullptr, nullptr, "ip6 daddr { fc00::/7, ff00::/8, fe80::/10 }",
     "ip6 saddr { fc00::/7, ff00::/8, fe80::/10 }", "return"},
    {"JUX: ноды", "ip daddr { 198.51.100.7/32, 203.0.113.5/32 }",
     "ip saddr { 198.51.100.7/32, 203.0.113.5/32 }", nullptr, nullptr, "return"},
    {"JUX: DHCP", "meta l4proto { 17 } th dport { 67 } th sport { 68 }",
     "meta l4proto { 17 } th sport { 67 } th dport { 68 }", nullptr, nullptr, "return"},
    {"JUX: DHCPv6", nullptr, nullptr, "meta l4proto { 17 } th dport { 547 } th sport { 546 }",
     "meta l4proto { 17 } th sport { 547 } th dport { 546 }", "return"},
    // Errors only about a connection let through, the way it went.
    {"JUX: служебный ICMP",
     R"(meta l4proto { 1 } icmp type { 3, 11, 12 } ct state related )" kLo "\n"
     R"(meta l4proto { 1 } icmp type { 3, 11, 12 } ct state related )" kOtherOut "\n"
     R"(meta l4proto { 1 } icmp type { 3, 11, 12 } ct state related )" kTunOut,
     R"(meta l4proto { 1 } icmp type { 3, 11, 12 } ct state related )" kLoIn "\n"
     R"(meta l4proto { 1 } icmp type { 3, 11, 12 } ct state related )" kOtherIn "\n"
     R"(meta l4proto { 1 } icmp type { 3, 11, 12 } ct state related )" kTunIn,
     nullptr, nullptr, "return"},
    {"JUX: служебный ICMPv6 и NDP", nullptr, nullptr,
     R"(meta l4proto { 58 } icmpv6 type { 1, 2, 3, 4 } ct state related )" kLo "\n"
     R"(meta l4proto { 58 } icmpv6 type { 1, 2, 3, 4 } ct state related )" kOtherOut "\n"
     R"(meta l4proto { 58 } icmpv6 type { 1, 2, 3, 4 } ct state related )" kTunOut "\n"
     "meta l4proto { 58 } icmpv6 type { 133, 134, 135, 136, 137 } ip6 hoplimit 255",
     R"(meta l4proto { 58 } icmpv6 type { 1, 2, 3, 4 } ct state related )" kLoIn "\n"
     R"(meta l4proto { 58 } icmpv6 type { 1, 2, 3, 4 } ct state related )" kOtherIn "\n"
     R"(meta l4proto { 58 } icmpv6 type { 1, 2, 3, 4 } ct state related )" kTunIn "\n"
     "meta l4proto { 58 } icmpv6 type { 133, 134, 135, 136, 137 } ip6 hoplimit 255",
     "return"},
    {"JUX: запрет мимо туннеля", "", "", "", "", "drop"},
};

const Row kDNSGuard[] = {
    {"JUX: juxd (DNS)", kOwnOut, nullptr, kOwnOut, nullptr, "goto let_out"},
    {"JUX: туннель (DNS)", "oif 9", nullptr, "oif 9", nullptr, "return"},
    {"JUX: петля (DNS)", R"(oifname "lo")", nullptr, R"(oifname "lo")", nullptr, "return"},
    {"JUX: DNS только через туннель", "meta l4proto { 6, 17 } th dport { 53 }", nullptr,
     "meta l4proto { 6, 17 } th dport { 53 }", nullptr, "drop"},
};

// The hooks that send each family to its layers. A reply passes unasked
// only the way its connection went; whatever no layer blocked is let
// through, and the way its connection went is recorded.
const std::vector<std::string> kOutputHook = {
    "type filter hook output priority filter; policy accept;",
    "ct direction reply jump way_out",
    "meta nfproto ipv4 jump out4",
    "meta nfproto ipv6 jump out6",
    "goto let_out",
};
const std::vector<std::string> kInputHook = {
    "type filter hook input priority filter; policy accept;",
    "ct direction reply jump way_in",
    "meta nfproto ipv4 jump in4",
    "meta nfproto ipv6 jump in6",
    "goto let_in",
};
const std::vector<std::string> kWayOut = {kLo " accept", kTunOut " accept", kOtherOut " accept"};
const std::vector<std::string> kWayIn = {kLoIn " accept", kTunIn " accept", kOtherIn " accept"};
const std::vector<std::string> kLetOut = {
    R"(ct direction original ct state new,established oifname "lo" ct mark set ct mark and 0xf0ffffff or 0x01000000)",
    "ct direction original ct state new,established oif 9 ct mark set ct mark and 0xf0ffffff or "
    "0x03000000",
    R"(ct direction original ct state new,established oifname != "lo" oif != { 9 } ct mark set ct mark and 0xf0ffffff or 0x02000000)",
    "accept",
};
const std::vector<std::string> kLetIn = {
    R"(ct direction original ct state new,established iifname "lo" ct mark set ct mark and 0xf0ffffff or 0x01000000)",
    "ct direction original ct state new,established iif 9 ct mark set ct mark and 0xf0ffffff or "
    "0x03000000",
    R"(ct direction original ct state new,established iifname != "lo" iif != { 9 } ct mark set ct mark and 0xf0ffffff or 0x02000000)",
    "accept",
};

class NftRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fwp.Clear();
    win::EmulatedHostModule().SetPath(kNftJuxd);
    win::EmulatedHostModule().Fail(win::kNoError);
    sys() = defaultCalls();
  }
  void TearDown() override { fwp.Clear(); }

  // The rules as the platform writes them for the service at its cgroup.
  std::string rendered() {
    win::NftRulesetOptions o;
    o.ownAppId = win::EmulatedFilteringPlatform::AppIdOf(kNftJuxd);
    o.cgroup = {"jux.slice/jux", 2};
    return win::NftRuleset(fwp.State(), o);
  }
  // The lines of one chain, without its braces and indentation.
  static std::vector<std::string> chain(const std::string& rs, const std::string& name) {
    std::vector<std::string> out;
    size_t at = rs.find("\tchain " + name + " {\n");
    if (at == std::string::npos) return {"<no chain " + name + ">"};
    size_t end = rs.find("\n\t}\n", at);
    std::string body = rs.substr(at, end - at);
    std::vector<std::string> lines = base::Split(body, "\n");
    for (size_t i = 1; i < lines.size(); i++) out.emplace_back(base::TrimSpace(lines[i]));
    return out;
  }
  // What a layer's chain must hold: the rows that are on it, in the table's
  // order (weights only fall down the table), each naming its filter.
  std::vector<std::string> want(const std::vector<Row>& rows, const win::Guid& layer,
                                const char* Row::*match) {
    std::map<std::string, uint64_t> ids;
    for (const auto& [id, f] : fwp.State().filters) {
      if (f.layerKey == layer) ids[win::Utf8(f.displayData.name)] = id;
    }
    std::vector<std::string> out;
    for (const Row& r : rows) {
      const char* m = r.*match;
      if (m == nullptr) continue;
      if (!ids.count(r.name)) {
        out.push_back(std::string("<no filter ") + r.name + ">");
        continue;
      }
      for (const std::string& alt : base::Split(m, "\n")) {
        out.push_back(alt + (alt.empty() ? "" : " ") + "counter " + r.verdict +
                      " comment \"filter " + std::to_string(ids[r.name]) + "\"");
      }
    }
    return out;
  }

  win::EmulatedFilteringPlatform& fwp = win::EmulatedHostFilteringPlatform();
};

TEST_F(NftRulesTest, TheKillSwitchIsItsRuleTable) {
  // An IPv6 node is left out of the node permits.
  ASSERT_TRUE(wfpInstall(
      kNftTunnel, {base::ParseAddr("203.0.113.5").value(), base::ParseAddr("2001:db8::1").value(),
                   base::ParseAddr("198.51.100.7").value()}));
  std::vector<Row> rows(std::begin(kKillSwitch), std::end(kKillSwitch));
  std::string rs = rendered();
  EXPECT_EQ(chain(rs, "out4_1"), want(rows, win::kFwpmLayerAleAuthConnectV4, &Row::out4)) << rs;
  EXPECT_EQ(chain(rs, "in4_1"), want(rows, win::kFwpmLayerAleAuthRecvAcceptV4, &Row::in4));
  EXPECT_EQ(chain(rs, "out6_1"), want(rows, win::kFwpmLayerAleAuthConnectV6, &Row::out6));
  EXPECT_EQ(chain(rs, "in6_1"), want(rows, win::kFwpmLayerAleAuthRecvAcceptV6, &Row::in6));
  for (const char* layer : {"out4", "in4", "out6", "in6"}) {
    EXPECT_EQ(chain(rs, layer), std::vector<std::string>{std::string("jump ") + layer + "_1"});
  }
  EXPECT_EQ(chain(rs, "output"), kOutputHook);
  EXPECT_EQ(chain(rs, "input"), kInputHook);
  EXPECT_EQ(chain(rs, "way_out"), kWayOut);
  EXPECT_EQ(chain(rs, "way_in"), kWayIn);
  EXPECT_EQ(chain(rs, "let_out"), kLetOut);
  EXPECT_EQ(chain(rs, "let_in"), kLetIn);
}

TEST_F(NftRulesTest, TheDNSGuardIsItsRuleTable) {
  ASSERT_TRUE(wfpInstallDNS(kNftTunnel));
  std::vector<Row> rows(std::begin(kDNSGuard), std::end(kDNSGuard));
  std::string rs = rendered();
  EXPECT_EQ(chain(rs, "out4_1"), want(rows, win::kFwpmLayerAleAuthConnectV4, &Row::out4)) << rs;
  EXPECT_EQ(chain(rs, "out6_1"), want(rows, win::kFwpmLayerAleAuthConnectV6, &Row::out6));
  // Nothing on the receive side: incoming DNS is not the guard's.
  EXPECT_EQ(chain(rs, "in4"), std::vector<std::string>{});
  EXPECT_EQ(chain(rs, "in6"), std::vector<std::string>{});
  EXPECT_EQ(chain(rs, "output"), kOutputHook);
  EXPECT_EQ(chain(rs, "input"), kInputHook);
}

// Without a cgroup of its own the service is known by its mark alone; any
// other program's id matches nothing.
TEST_F(NftRulesTest, TheServiceIsKnownByItsCgroupAndItsMark) {
  ASSERT_TRUE(wfpInstallDNS(0));
  win::NftRulesetOptions o;
  o.ownAppId = win::EmulatedFilteringPlatform::AppIdOf(kNftJuxd);
  std::string alone = win::NftRuleset(fwp.State(), o);
  EXPECT_NE(alone.find("meta mark 0xc5e counter goto let_out"), std::string::npos) << alone;
  EXPECT_EQ(alone.find("cgroupv2"), std::string::npos);
  o.ownAppId = win::EmulatedFilteringPlatform::AppIdOf("C:\\Games\\game.exe");
  std::string other = win::NftRuleset(fwp.State(), o);
  EXPECT_EQ(other.find("0xc5e"), std::string::npos) << other;
}

}  // namespace
}  // namespace jux::guard
