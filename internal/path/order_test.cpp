/*
 * Checks the ordering, filtering and delay functions on small hand-made lists. prof builds a
 * profile from the few fields these functions look at, and names reduces a result to its names, so
 * each expectation reads as an order. Jitter is random, so it is checked by bounds and spread
 * instead of exact values.
 */
#include "internal/path/order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace jux::path {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// A flag is a pair of regional indicator symbols, here D and E; the name's text follows it.
const std::string DE = "\U0001F1E9\U0001F1EA";
const std::string NL = "\U0001F1F3\U0001F1F1";

core::Profile prof(std::string name, std::string transport = "tcp", bool own = false) {
  core::Profile p;
  p.Name = std::move(name);
  p.Transport = std::move(transport);
  p.Own = own;
  return p;
}

std::vector<std::string> names(const Candidates& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name);
  return out;
}

TEST(Order, Country) {
  EXPECT_EQ(Country(DE + " Berlin"), "DE");
  // One indicator followed by an ordinary letter is not a flag.
  EXPECT_EQ(Country("\U0001F1E9x Berlin"), "");
  EXPECT_EQ(Country("D"), "");
  EXPECT_EQ(Country(""), "");
}

TEST(Order, ByProbeKeepsTheCurrentPathUnlessClearlyBeaten) {
  Candidates list = {prof("u"), prof("b"), prof("a")};
  auto [sorted, keep] = ByProbe(list, "b", {{"a", 100}, {"b", 130}});
  EXPECT_THAT(names(sorted), ElementsAre("a", "b", "u"));
  EXPECT_EQ(keep, "b");  // 100 + 20 + 15 = 135 is not less than 130
  // 140 is above the limit of 135, so the current path is given up.
  EXPECT_EQ(ByProbe(list, "b", {{"a", 100}, {"b", 140}}).second, "");
  EXPECT_EQ(ByProbe(list, "u", {{"a", 100}}).second, "");  // the current path unmeasured
  EXPECT_EQ(ByProbe(list, "u", {}).second, "u");           // nothing measured
  // A time for a path outside the list changes nothing when the list is empty.
  EXPECT_EQ(ByProbe({}, "u", {{"a", 1}}).second, "u");
  EXPECT_EQ(ByProbe(list, "", {{"a", 1}}).second, "");
  EXPECT_THAT(names(list), ElementsAre("u", "b", "a"));  // the input is left alone
}

TEST(Order, UDPFirstIsStable) {
  Candidates list = {prof("1", "xhttp"),    prof("2", "tcp"), prof("3", "awg"),
                     prof("4", "hysteria"), prof("5", ""),    prof("6", "wireguard")};
  // Ranks are 0 for 3, 4 and 6, 1 for 1, and 2 for 2 and 5; list order holds within each rank, and
  // an empty transport counts as any other.
  EXPECT_THAT(names(UDPFirst(list)), ElementsAre("3", "4", "6", "1", "2", "5"));
  EXPECT_EQ(GameTransportPenalty(prof("x", "awg")), base::Duration(0));
  EXPECT_EQ(GameTransportPenalty(prof("x", "xhttp")), milliseconds(10));
  EXPECT_EQ(GameTransportPenalty(prof("x", "ws")), milliseconds(10));
}

TEST(Order, Countries) {
  Candidates list = {prof(DE + " svc"), prof(DE + " own", "tcp", true), prof(NL + " a"),
                     prof("plain")};
  auto [de, ok] = path::ForCountry(list, "country:DE");
  EXPECT_TRUE(ok);
  // The user's own German profile is left out here, while InCountries below keeps it.
  EXPECT_THAT(names(de), ElementsAre(DE + " svc"));
  auto [lower, ok2] = path::ForCountry(list, "country:de");
  EXPECT_TRUE(ok2);
  // A lower-case code still counts as a country selector but matches no flag, so the answer is
  // true with an empty list.
  EXPECT_TRUE(lower.empty());
  EXPECT_FALSE(path::ForCountry(list, "country:").second);
  EXPECT_FALSE(path::ForCountry(list, "DE").second);

  EXPECT_THAT(names(InCountries(list, {"NL", "DE"})),
              ElementsAre(NL + " a", DE + " svc", DE + " own"));
  EXPECT_THAT(names(InCountries(list, {"", "NL", "NL"})),
              ElementsAre("plain", NL + " a", NL + " a"));

  std::vector<std::string> items = {NL + " 1", DE + " 2", "x", DE + " 3"};
  std::function<std::string(const std::string&)> self = [](const std::string& s) { return s; };
  // Items without a flag stay among the rest, in their old order.
  EXPECT_THAT(SameCountryFirst(items, self, DE + " ref"),
              ElementsAre(DE + " 2", DE + " 3", NL + " 1", "x"));
  EXPECT_EQ(SameCountryFirst(items, self, "no flag"), items);
}

TEST(Order, PostQuantum) {
  core::Profile awg = prof("awg", "awg");
  awg.AWG = std::make_shared<core::AWGConfig>();
  core::Profile ownAWG = awg;
  ownAWG.Name = "own";
  ownAWG.Own = true;
  core::Profile flagged = prof("vless");
  flagged.PQ = true;
  core::Profile ownFlagged = ownAWG;
  ownFlagged.Name = "own-pq";
  ownFlagged.PQ = true;
  // An own AWG profile fails on its config alone and passes once the PQ flag is set.
  EXPECT_THAT(names(OnlyPQ({awg, ownAWG, prof("plain"), flagged, ownFlagged})),
              ElementsAre("awg", "vless", "own-pq"));
}

TEST(Order, JitterAndBackoffStayWithinTwentyPercent) {
  EXPECT_EQ(Jitter(base::Duration(0)), base::Duration(0));
  EXPECT_EQ(Jitter(-seconds(1)), -seconds(1));
  bool low = false, high = false;
  // About a quarter of the draws fall below 9 s and a quarter above 11 s, so 2000 draws missing
  // either end is practically impossible.
  for (int i = 0; i < 2000; i++) {
    base::Duration d = Jitter(seconds(10));
    ASSERT_GE(d, seconds(8));
    ASSERT_LE(d, seconds(12));
    low |= d < seconds(9);
    high |= d > seconds(11);
  }
  EXPECT_TRUE(low && high);  // it spreads over the range, not a fixed value
  struct Case {
    int n;
    base::Duration step;
  } cases[] = {{0, seconds(10)},  {-3, seconds(10)}, {3, seconds(60)},
               {5, seconds(300)}, {6, seconds(300)}, {100, seconds(300)}};
  // Indexes outside the list use its nearest end: -3 acts as 0, and 6 and 100 act as 5, which
  // allows 240 to 360 s.
  for (const auto& c : cases) {
    base::Duration d = Backoff(BackoffSteps(), c.n);
    EXPECT_GE(d, c.step * 4 / 5) << c.n;
    EXPECT_LE(d, c.step * 6 / 5) << c.n;
  }
  EXPECT_EQ(Backoff({}, 2), base::Duration(0));
}

}  // namespace
}  // namespace jux::path
