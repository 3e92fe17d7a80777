/*
 * Checks how a node list travels from header text to decisions about profiles. Parse turns the
 * text, plain JSON or base64, into an optional list; Table::Set stores it and stamps it with the
 * clock; Order, Down, Frag, Shut and Maintenance then answer from it. A missing list leaves the
 * table alone, while an empty one replaces it, so the tests keep the two apart. Time comes from
 * manual clocks wherever age matters, and the last test goes through the free functions, which
 * share one table for the process.
 */
#include "internal/nodestate/nodestate.h"

#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/timefmt.h"

namespace jux::nodestate {
namespace {

using core::Profile;

// With the defaults the profile's input key is "vless-xhttp:443", the text the avoid entries below
// are written against. The address is built from the name, so prof("a", ...) has the host
// "a.example" that the Hosts test expects.
Profile prof(std::string name, std::string node, std::string proto = "vless",
             std::string transport = "xhttp", int64_t port = 443) {
  Profile p;
  p.Name = std::move(name);
  p.NodeID = std::move(node);
  p.Protocol = std::move(proto);
  p.Transport = std::move(transport);
  p.Port = port;
  p.Address = p.Name + ".example";
  return p;
}

std::vector<std::string> names(const std::vector<Profile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name);
  return out;
}

// One node for each outcome Order tells apart: "a" is down, "b" is busy, "c" is fit for use, and
// "d" is avoided for the default profile's key. The last two entries have no usable id. Several
// tests share this text, so a change here shifts their expected orders too.
const char* kHeader = R"([
  {"id":"a","st":"down"},
  {"id":"b","load":0.9},
  {"id":"c","st":"ok","load":0.2,"frag":true,"mnt":"2026-03-01T03:00:00Z"},
  {"id":"d","avoid":["vless-xhttp:443"],"shut":[{"op":"MTS","host":"d.example"}]},
  {"st":"down"},
  {"id":""}
])";

TEST(Parse, HeaderForms) {
  auto plain = Parse(kHeader);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 4u);  // nodes without an id are dropped
  EXPECT_EQ((*plain)[0].St, "down");
  ASSERT_TRUE((*plain)[1].Load);
  EXPECT_DOUBLE_EQ(*(*plain)[1].Load, 0.9);
  EXPECT_FALSE((*plain)[0].Load);
  EXPECT_TRUE((*plain)[2].Frag);
  EXPECT_EQ(base::FormatRFC3339((*plain)[2].Mnt), "2026-03-01T03:00:00Z");
  EXPECT_EQ((*plain)[3].Avoid, std::vector<std::string>{"vless-xhttp:443"});
  ASSERT_EQ((*plain)[3].Shut.size(), 1u);
  EXPECT_EQ((*plain)[3].Shut[0].Host, "d.example");

  // Bytes chosen so that the standard alphabet needs "+" and "/" and padding.
  std::string json = R"([{"id":"x?>~~","st":"down"}])";
  auto want = Parse(json);
  ASSERT_TRUE(want);
  ASSERT_EQ(want->size(), 1u);
  std::string padded = base::StdEncoding.Encode(json);
  // These two checks guard the sample itself: without padding and without "+" or "/", the four
  // encodings would partly coincide and the loop would prove less.
  ASSERT_NE(padded.find('='), std::string::npos);
  ASSERT_NE(padded.find_first_of("+/"), std::string::npos);
  // Every spelling must give the same list as the plain JSON: both alphabets, with and without
  // padding, and with white space around the value.
  for (const std::string& v :
       {padded, base::RawStdEncoding.Encode(json), base::URLEncoding.Encode(json),
        base::RawURLEncoding.Encode(json), "  " + padded + "\n"}) {
    SCOPED_TRACE(v);
    auto got = Parse(v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
  }
}

TEST(Parse, BadValuesGiveNothing) {
  // One wrong field type fails the whole list: "load":"high" yields no value at all rather than a
  // list without that node. An object at the top level is refused as well, since a list is
  // required.
  for (const char* v : {"", "   ", "not base64 at all!", "[{\"id\":", "{\"id\":\"a\"}",
                        "[{\"id\":\"a\",\"load\":\"high\"}]", "W3siaWQiOiJh"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(Parse(v));
  }
  // An empty list is a successful result, not a failure. Set relies on the difference: it clears
  // the table for one and keeps it for the other.
  auto empty = Parse(base::StdEncoding.Encode("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Only the vless keys carry a transport, and there an empty one and "raw" both read as "tcp". The
// other protocols drop it: trojan over "ws" is just "trojan:443". Both hysteria spellings share
// "hy2", so one avoid entry covers them.
TEST(Input, Keys) {
  struct Case {
    Profile p;
    std::string want;
  } cases[] = {
      {prof("a", "", "vless", "xhttp", 443), "vless-xhttp:443"},
      {prof("b", "", "vless", "", 8443), "vless-tcp:8443"},
      {prof("c", "", "vless", "raw", 8443), "vless-tcp:8443"},
      {prof("d", "", "hysteria", "hysteria", 443), "hy2:443"},
      {prof("e", "", "hysteria2", "", 443), "hy2:443"},
      {prof("f", "", "shadowsocks", "tcp", 8388), "ss:8388"},
      {prof("g", "", "trojan", "ws", 443), "trojan:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(Input(c.p), c.want) << c.p.Name;

  // PQ takes the place of the transport in the key: the profile still says "xhttp", yet the result
  // is "vless-pq".
  Profile pq = prof("pq", "", "vless", "xhttp", 443);
  pq.PQ = true;
  EXPECT_EQ(Input(pq), "vless-pq:443");
  EXPECT_EQ(Proto(pq), "vless-pq");

  Profile awg = prof("w", "", "awg", "awg", 51820);
  awg.AWG = std::make_shared<core::AWGConfig>();
  EXPECT_EQ(Input(awg), "awg:51820");
}

TEST(OpKeyAndHosts, Forms) {
  // The name is used only when the flag is true and the name is not empty; otherwise the number
  // gives the key. With neither there is an empty key, not "AS0".
  EXPECT_EQ(OpKey(true, "MTS", 8359), "MTS");
  EXPECT_EQ(OpKey(false, "MTS", 8359), "AS8359");
  EXPECT_EQ(OpKey(true, "", 8359), "AS8359");
  EXPECT_EQ(OpKey(true, "", 0), "");

  Profile awg = prof("w", "n1", "awg", "awg", 51820);
  awg.AWG = std::make_shared<core::AWGConfig>();
  std::vector<Profile> list = {prof("a", "n1"), prof("b", ""), awg, prof("a", "n2")};
  // "b" is left out for want of a NodeID, and the awg profile in spite of having one. The two
  // profiles named "a" both stay, so duplicates are not merged.
  EXPECT_EQ(Hosts(list), (std::vector<std::string>{"a.example", "a.example"}));
}

// The clock is declared before the table because members are built in that order and the table is
// given the clock. Each test starts with a fresh pair, so no list leaks from one test into the
// next.
class TableTest : public ::testing::Test {
 protected:
  base::ManualClock clock{*base::ParseRFC3339("2026-03-01T00:00:00Z")};
  Table table{clock};
};

TEST_F(TableTest, OrderByClass) {
  table.Set(Parse(kHeader));
  std::vector<Profile> list = {prof("A", "a"), prof("B", "b"), prof("C", "c"), prof("D", "d"),
                               prof("E", "")};
  // "A" is removed because its node is down. "C" and "E" share the best class and keep their
  // incoming order; a profile without a node counts as fit, not as doubtful. The busy "B" follows,
  // then the avoided "D".
  EXPECT_EQ(names(table.Order(list)), (std::vector<std::string>{"C", "E", "B", "D"}));

  // Busy and avoided at once counts as avoided.
  table.Set(Parse(R"([{"id":"b","load":0.95,"avoid":["vless-xhttp:443"]},{"id":"c"}])"));
  EXPECT_EQ(names(table.Order({prof("B", "b"), prof("C", "c")})),
            (std::vector<std::string>{"C", "B"}));
  // Exactly at the threshold is busy; an avoid entry of another input is not.
  table.Set(Parse(R"([{"id":"b","load":0.85,"avoid":["vless-tcp:443"]},{"id":"c","load":0.84}])"));
  EXPECT_EQ(names(table.Order({prof("B", "b"), prof("C", "c")})),
            (std::vector<std::string>{"C", "B"}));
}

// Dropping every down node would leave nothing to try, so Order hands back the full list. The load
// of 0.1 on "b" does not matter here: the incoming order stands.
TEST_F(TableTest, AllDownKeepsEveryoneInOrder) {
  table.Set(Parse(R"([{"id":"a","st":"down"},{"id":"b","st":"down","load":0.1}])"));
  EXPECT_EQ(names(table.Order({prof("B", "b"), prof("A", "a")})),
            (std::vector<std::string>{"B", "A"}));
}

TEST_F(TableTest, TrustExpiresAfterNinetyMinutes) {
  std::vector<Profile> list = {prof("A", "a"), prof("C", "c"), prof("D", "d")};
  // Before the first Set nothing is known.
  EXPECT_EQ(names(table.Order(list)), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_FALSE(table.Frag(prof("C", "c")));

  table.Set(Parse(kHeader));
  // While the table is trusted, the down node "A" is missing from the result; its return further
  // down is the sign that the table has gone stale.
  EXPECT_EQ(names(table.Order(list)), (std::vector<std::string>{"C", "D"}));
  EXPECT_TRUE(table.Frag(prof("C", "c")));
  EXPECT_TRUE(table.Shut("MTS", "d.example"));

  // The limit is inclusive: at exactly 90 minutes the list still counts, and one minute later
  // every query answers as if nothing had been set.
  clock.Advance(base::minutes(90));
  EXPECT_TRUE(table.Frag(prof("C", "c")));

  clock.Advance(base::minutes(1));
  EXPECT_EQ(names(table.Order(list)), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_FALSE(table.Frag(prof("C", "c")));
  EXPECT_FALSE(table.Shut("MTS", "d.example"));
  EXPECT_FALSE(table.lookup(prof("C", "c")));

  // A header that does not decode neither clears nor refreshes the table.
  table.Set(Parse("garbage!"));
  EXPECT_FALSE(table.lookup(prof("C", "c")));
  // A new list restamps it.
  table.Set(Parse(kHeader));
  EXPECT_TRUE(table.lookup(prof("C", "c")));
  // An empty list replaces it as a whole.
  table.Set(Parse("[]"));
  EXPECT_FALSE(table.lookup(prof("C", "c")));
  EXPECT_EQ(names(table.Order(list)), (std::vector<std::string>{"A", "C", "D"}));
}

TEST_F(TableTest, NothingDecodedKeepsTheOldTable) {
  table.Set(Parse(kHeader));
  // Both calls pass no value, one directly and one through a failed Parse. The down mark from the
  // first list must survive them.
  table.Set(std::nullopt);
  table.Set(Parse("%%%"));
  EXPECT_TRUE(table.Down(prof("A", "a")));
  EXPECT_FALSE(table.Down(prof("A", "")));  // no NodeID: unknown
}

// The entries are applied in list order, so the "ok" of the second replaces the "down" of the
// first.
TEST_F(TableTest, LaterNodeWithSameIdWins) {
  table.Set(Parse(R"([{"id":"a","st":"down"},{"id":"a","st":"ok"}])"));
  EXPECT_FALSE(table.Down(prof("A", "a")));
}

TEST_F(TableTest, FragOnlyForVless) {
  table.Set(Parse(R"([{"id":"n","frag":true},{"id":"m"}])"));
  EXPECT_TRUE(table.Frag(prof("V", "n")));
  EXPECT_FALSE(table.Frag(prof("H", "n", "hysteria", "hysteria")));
  EXPECT_FALSE(table.Frag(prof("T", "n", "trojan", "tcp")));
  EXPECT_FALSE(table.Frag(prof("V", "m")));
  // WLOnly turns the answer off even for a vless profile on a node that asks for frag.
  Profile wl = prof("V", "n");
  wl.WLOnly = true;
  EXPECT_FALSE(table.Frag(wl));
}

TEST_F(TableTest, MaintenanceWindows) {
  // Maintenance at 03:00 on the 2nd; the table is set at 00:00 on the 1st and
  // set again as the clock moves so that it keeps counting.
  const char* hdr =
      R"([{"id":"n","mnt":"2026-03-02T03:00:00Z"},{"id":"z","mnt":"0001-01-01T00:00:00Z"}])";
  // The window is open at both ends and reaches two hours to each side of the announced time:
  // 01:00:00 is outside, 01:00:01 inside, 04:59:59 inside, 05:00:00 outside. The same hours one
  // day earlier count too, but not two days earlier, as the case of 28 February shows.
  struct Case {
    const char* at;
    bool want;
  } cases[] = {
      {"2026-03-02T01:00:00Z", false}, {"2026-03-02T01:00:01Z", true},
      {"2026-03-02T03:00:00Z", true},  {"2026-03-02T04:59:59Z", true},
      {"2026-03-02T05:00:00Z", false}, {"2026-03-01T00:59:59Z", false},
      {"2026-03-01T01:00:01Z", true},  {"2026-03-01T04:59:59Z", true},
      {"2026-03-01T05:00:00Z", false}, {"2026-03-01T12:00:00Z", false},
      {"2026-02-28T03:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    // Each case builds its own clock and table at the tested instant, so the list is of age zero
    // and only the window decides.
    base::ManualClock at{*base::ParseRFC3339(c.at)};
    Table t{at};
    t.Set(Parse(hdr));
    EXPECT_EQ(t.Maintenance(prof("N", "n")), c.want);
    EXPECT_FALSE(t.Maintenance(prof("Z", "z")));  // zero time: none
    EXPECT_FALSE(t.Maintenance(prof("N", "")));
  }
  // A stale table knows of no maintenance.
  base::ManualClock at{*base::ParseRFC3339("2026-03-02T01:00:00Z")};
  Table t{at};
  t.Set(Parse(hdr));
  // 01:00:00 is the excluded edge of the window. Thirty minutes later the time is inside and the
  // list is still fresh.
  EXPECT_FALSE(t.Maintenance(prof("N", "n")));
  at.Advance(base::minutes(30));
  EXPECT_TRUE(t.Maintenance(prof("N", "n")));
  // The clock now reads 03:01, well inside the window, but the list is 121 minutes old. The false
  // answer therefore comes from age alone.
  at.Advance(base::minutes(91));
  EXPECT_FALSE(t.Maintenance(prof("N", "n")));
}

TEST_F(TableTest, ShutMatching) {
  table.Set(Parse(R"([{"id":"n","shut":[{"op":"MTS","host":"node.example"},
                                        {"op":"AS12389","host":"dot.example."}]}])"));
  EXPECT_TRUE(table.Shut("MTS", "node.example"));
  // The host asked for is compared without regard to case and without its final dot. Entries do
  // not get their dot removed, which is why "dot.example." below is found under neither spelling.
  EXPECT_TRUE(table.Shut("MTS", "NODE.Example."));
  EXPECT_FALSE(table.Shut("mts", "node.example"));  // operator keys match exactly
  EXPECT_FALSE(table.Shut("Beeline", "node.example"));
  EXPECT_FALSE(table.Shut("AS12389", "dot.example"));  // an entry with its dot never matches
  EXPECT_FALSE(table.Shut("AS12389", "dot.example."));
  // An unknown operator gives an empty key, which must not act as a wildcard.
  EXPECT_FALSE(table.Shut(OpKey(false, "", 0), "node.example"));
  EXPECT_FALSE(table.Shut("MTS", ""));
}

// This list stays in the shared table after the test ends, so its ids are distinct from those used
// elsewhere here.
TEST(Default, ProcessWideTable) {
  Set(Parse(R"([{"id":"pw","st":"down"},{"id":"pw2"}])"));
  EXPECT_EQ(names(Order({prof("A", "pw"), prof("B", "pw2")})), std::vector<std::string>{"B"});
  EXPECT_FALSE(Frag(prof("A", "pw")));
  EXPECT_FALSE(Maintenance(prof("A", "pw")));
  EXPECT_FALSE(Shut("MTS", "x"));
}

}  // namespace
}  // namespace jux::nodestate
