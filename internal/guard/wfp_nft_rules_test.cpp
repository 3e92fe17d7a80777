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

// One row of a rule table: its match on each layer (nullptr: not on that
// layer) and what a match does ("accept" ends the decision, "return"
// leaves the sublayer with nothing blocked, "drop" blocks).
struct Row {
  const char* name;
  const char* out4;
  const char* in4;
  const char* out6;
  const char* in6;
  const char* verdict;
};

const Row kKillSwitch[] = {
    {"JUX: juxd наружу", kOwnOut, nullptr, kOwnOut, nullptr, "accept"},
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
    {"JUX: служебный ICMP", "meta l4proto { 1 } icmp type { 3, 11, 12 }",
     "meta l4proto { 1 } icmp type { 3, 11, 12 }", nullptr, nullptr, "return"},
    {"JUX: служебный ICMPv6 и NDP", nullptr, nullptr,
     "meta l4proto { 58 } icmpv6 type { 1, 2, 3, 4, 133, 134, 135, 136, 137 }",
     "meta l4proto { 58 } icmpv6 type { 1, 2, 3, 4, 133, 134, 135, 136, 137 }", "return"},
    {"JUX: запрет мимо туннеля", "", "", "", "", "drop"},
};

const Row kDNSGuard[] = {
    {"JUX: juxd (DNS)", kOwnOut, nullptr, kOwnOut, nullptr, "accept"},
    {"JUX: туннель (DNS)", "oif 9", nullptr, "oif 9", nullptr, "return"},
    {"JUX: петля (DNS)", R"(oifname "lo")", nullptr, R"(oifname "lo")", nullptr, "return"},
    {"JUX: DNS только через туннель", "meta l4proto { 6, 17 } th dport { 53 }", nullptr,
     "meta l4proto { 6, 17 } th dport { 53 }", nullptr, "drop"},
};

// The hooks that send each family to its layers: what a layer let through
// comes back unasked, and so do the ICMP errors about it, nothing else.
const std::vector<std::string> kOutputHook = {
    "type filter hook output priority filter; policy accept;",
    "ct direction reply accept",
    "ct state related meta l4proto { 1, 58 } accept",
    "meta nfproto ipv4 jump out4",
    "meta nfproto ipv6 jump out6",
};
const std::vector<std::string> kInputHook = {
    "type filter hook input priority filter; policy accept;",
    "ct direction reply accept",
    "ct state related meta l4proto { 1, 58 } accept",
    "meta nfproto ipv4 jump in4",
    "meta nfproto ipv6 jump in6",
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
      out.push_back(std::string(m) + (*m ? " " : "") + "counter " + r.verdict +
                    " comment \"filter " + std::to_string(ids[r.name]) + "\"");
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
  EXPECT_NE(alone.find("meta mark 0xc5e counter accept"), std::string::npos) << alone;
  EXPECT_EQ(alone.find("cgroupv2"), std::string::npos);
  o.ownAppId = win::EmulatedFilteringPlatform::AppIdOf("C:\\Games\\game.exe");
  std::string other = win::NftRuleset(fwp.State(), o);
  EXPECT_EQ(other.find("mark"), std::string::npos) << other;
}

}  // namespace
}  // namespace jux::guard
