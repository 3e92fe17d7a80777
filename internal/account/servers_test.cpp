/*
 * Checks how a server is picked from a list, filtered by method, chained through an entry and
 * reported as dead. The first three tests are plain calls on profiles built in memory by vless and
 * awg, with no saved state. ReplaceTest works through the site fixture instead: it saves a state,
 * calls ReplaceDeadWith with a time taken from the fixture's clock, then looks at the result, the
 * requests the scripted site received and the state loaded back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/account/site_fixture_test.h"
#include "internal/core/awg_config.h"
#include "lib/base/log.h"

namespace jux::account {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;

// A flag is two regional indicator code points, here R and U, four bytes each in UTF-8. The tests
// put flags in front of server names, and flagOf reads them back.
const std::string RU = "\U0001F1F7\U0001F1FA";
const std::string DE = "\U0001F1E9\U0001F1EA";
const std::string NL = "\U0001F1F3\U0001F1F1";

core::Profile vless(std::string name, std::string address = "198.51.100.1", int64_t port = 443) {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = "vless";
  p.Transport = "tcp";
  p.Address = std::move(address);
  p.Port = port;
  // The address is read back from p because the parameter was moved from above.
  p.Outbound.text =
      R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":")" + p.Address +
      R"(","port":)" + std::to_string(port) +
      R"(,"users":[{"id":"00000000-0000-0000-0000-000000000001","encryption":"none"}]}]}})";
  return p;
}

core::Profile awg(std::string name) {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = "awg";
  p.Transport = "xhttp";  // the class comes from the configuration
  p.AWG = std::make_shared<core::AWGConfig>();
  return p;
}

// The protocol decides before the transport: awg("w") carries transport "xhttp" and is still
// "awg", and hy keeps "tcp" and is still "hy2". Between the two vless profiles the transport alone
// makes the difference.
TEST(ServerChoice, MethodAndFilter) {
  core::Profile hy = vless("hy");
  hy.Protocol = "hysteria";
  core::Profile x = vless("x");
  x.Transport = "xhttp";
  EXPECT_EQ(MethodOf(awg("w")), "awg");
  EXPECT_EQ(MethodOf(hy), "hy2");
  EXPECT_EQ(MethodOf(x), "xhttp");
  EXPECT_EQ(MethodOf(vless("v")), "reality");

  // A method that no server offers gives back the whole list, as an empty method does, so the
  // caller still has servers to try.
  std::vector<core::Profile> onlyVless = {vless("a"), vless("b")};
  EXPECT_THAT(Names(FilterByMethod(onlyVless, "hy2")), ElementsAre("a", "b"));
  EXPECT_THAT(Names(FilterByMethod({vless("a"), hy, x}, "xhttp")), ElementsAre("x"));
  EXPECT_THAT(Names(FilterByMethod(onlyVless, "")), ElementsAre("a", "b"));
}

TEST(ServerChoice, MultihopPicksAnEntry) {
  state::Tunnel always;
  always.Multihop = "always";
  core::Profile exit = vless(DE + " Exit", "203.0.113.9", 8443);

  // The named entry is an awg profile and is passed over. The choice falls on the Russian server,
  // known here by words and not by a flag, although the Dutch one stands earlier in the list.
  always.MultihopEntry = "AWG RU";
  std::vector<core::Profile> list = {awg("AWG RU"), vless(NL + " Amsterdam", "198.51.100.2"),
                                     vless("Москва Россия", "198.51.100.3", 2053), exit};
  core::Profile chained = WithMultihop(list, exit, always);
  ASSERT_TRUE(chained.Via);
  EXPECT_EQ(chained.Via->Name, "Москва Россия");
  EXPECT_EQ(chained.Name, exit.Name);
  EXPECT_EQ(chained.Outbound, exit.Outbound);
  EXPECT_EQ(chained.Address, "198.51.100.3");
  EXPECT_EQ(chained.Port, 2053);

  // Without a Russian one: another country's; all sharing the exit's flag: direct.
  EXPECT_EQ(WithMultihop({vless(DE + " Two"), vless(NL + " A", "198.51.100.2"), exit}, exit, always)
                .Via->Name,
            NL + " A");
  EXPECT_FALSE(WithMultihop({vless(DE + " Two"), exit}, exit, always).Via);

  // A hysteria exit stays direct even with a Russian vless entry at hand and the mode set to
  // "always".
  core::Profile hyExit = vless(DE + " Hy");
  hyExit.Protocol = "hysteria";
  hyExit.Transport = "hysteria";
  EXPECT_FALSE(WithMultihop({vless(RU + " A"), hyExit}, hyExit, always).Via);

  // This copy holds "auto": WithMultihop then leaves the exit direct, and the chain comes from
  // MultihopFallback. With "always" there is nothing left to fall back to, so the second value is
  // false.
  state::Tunnel never = always;
  never.Multihop = "auto";
  EXPECT_FALSE(WithMultihop(list, exit, never).Via);
  auto [fallback, ok] = MultihopFallback(list, exit, never);
  EXPECT_TRUE(ok);
  EXPECT_EQ(fallback.Via->Name, "Москва Россия");
  EXPECT_FALSE(MultihopFallback(list, exit, always).second);
  EXPECT_FALSE(MultihopFallback({exit}, exit, never).second);  // nothing chained
  EXPECT_FALSE(WithMultihop(list, chained, always).Via->Via);  // already chained: unchanged
  // Leading spaces are skipped; one regional indicator followed by a plain letter is no flag and
  // gives an empty string.
  EXPECT_EQ(flagOf("  " + DE + " x"), DE);
  EXPECT_EQ(flagOf("\U0001F1E9x"), "");
}

TEST(ServerChoice, NeedsReplaceAndSameServers) {
  auto on = [](std::string name, std::string node) {
    core::Profile p = vless(name);
    p.NodeID = node;
    return p;
  };
  // One or two distinct nodes call for a replacement, three do not. The three servers on n1, n2
  // and n3 share one address, so a node id counts before the address.
  EXPECT_TRUE(NeedsReplace({on("a", "n1"), on("b", "n1"), on("c", "n1")}));
  EXPECT_TRUE(NeedsReplace({on("a", "n1"), on("b", "n2")}));
  EXPECT_FALSE(NeedsReplace({on("a", "n1"), on("b", "n2"), on("c", "n3")}));
  EXPECT_FALSE(NeedsReplace({}));
  EXPECT_TRUE(NeedsReplace(
      {vless("a", "192.0.2.1"), vless("b", "192.0.2.1")}));  // by address without a node id

  // Order and names do not matter, but the port does, and so does the length of the list.
  core::Profile x = vless("x"), y = vless("y");
  EXPECT_TRUE(SameServers({x, y}, {y, x}));
  EXPECT_TRUE(SameServers({x, y}, {x, x}));
  EXPECT_FALSE(SameServers({x}, {vless("x", "198.51.100.1", 444)}));
  EXPECT_FALSE(SameServers({x}, {x, y}));
}

class ReplaceTest : public SiteTest {};

TEST_F(ReplaceTest, ReportsAtMostEveryTwoHours) {
  script({{"POST /api/public/app/servers/unreachable", {200, R"({"replaced":true})"}}});
  base::Time now = clock_.Now();
  state::State st;
  st.AppToken = "T1";
  st.Hwid = "h";
  // The newest report is 1 h 59 min old, one minute short of the limit, so the call is refused
  // before the site is asked.
  st.Unreachable = {base::Time(now - hours(30)), base::Time(now - hours(3)),
                    base::Time(now - (hours(2) - minutes(1)))};
  save(st);
  auto r = ReplaceDeadWith(bg_, client_, {"a"}, now, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errReplacedRecently));
  EXPECT_EQ(requests(), 0u);

  // Exactly two hours is enough.
  st.Unreachable = {base::Time(now - hours(30)), base::Time(now - hours(2))};
  save(st);
  r = ReplaceDeadWith(bg_, client_, {"a", "b"}, now, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  // The accepted report drops the 30-hour-old time and adds the present one: {-30 h, -2 h} becomes
  // {-2 h, now}.
  auto unreachable = load().Unreachable;
  std::vector<base::Time> stored(unreachable.begin(), unreachable.end());
  EXPECT_THAT(stored, ElementsAre(now - hours(2), now));

  // An empty state has no token, so the answer is the sign-in error although no earlier report
  // stands in the way.
  save(state::State{});
  r = ReplaceDeadWith(bg_, client_, {"a"}, now, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "нет входа");
}

}  // namespace
}  // namespace jux::account
