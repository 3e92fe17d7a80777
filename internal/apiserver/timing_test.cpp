/*
 * Moves a manual clock by known steps and compares the laps, totals and counts in the meter's
 * snapshot or its JSON form. Tests that do not look at durations use a default Meter on the real
 * clock. The JSON checks also fix which fields are left out while they are empty.
 */
#include "internal/apiserver/timing.h"

#include <gtest/gtest.h>

namespace jux::apiserver {
namespace {

std::string encode(const ConnMetrics& m) { return base::EncodeJSON(*base::ToJSON(m)); }

TEST(Meter, LapsAreTheTimesBetweenStages) {
  // The Unix time of the 2024-05-01T10:20:30Z expected in "at".
  base::ManualClock clock(base::Time(std::chrono::seconds(1'714'558'830)));
  Meter meter(clock);
  Stage s = meter.Begin(false);
  // The 120.9 ms show as 120, and the total of 2160.9 as 2160. The laps add up to 2155, because
  // the 5 ms after Opened() belong to no lap.
  clock.Advance(std::chrono::microseconds(120'900));
  s.Prepared();
  clock.Advance(std::chrono::milliseconds(2000));
  s.Raced();
  clock.Advance(std::chrono::milliseconds(35));
  s.Opened();
  clock.Advance(std::chrono::milliseconds(5));
  s.Done(true, "");

  ConnMetrics m = meter.Snapshot();
  EXPECT_EQ(m.Connects, 1);
  ASSERT_TRUE(m.LastConnect);
  EXPECT_EQ(base::EncodeJSON(*base::ToJSON(*m.LastConnect)),
            R"({"at":"2024-05-01T10:20:30Z","ok":true,"prepareMs":120,"raceMs":2000,)"
            R"("openMs":35,"totalMs":2160})");
}

TEST(Meter, AFailureEarlyLeavesTheLaterLapsZero) {
  base::ManualClock clock;
  Meter meter(clock);
  Stage s = meter.Begin(false);
  clock.Advance(std::chrono::milliseconds(7));
  // No lap was taken, yet the total is 7: it runs from Begin, not from the last lap.
  s.Done(false, "no_subscription");
  Stage r = meter.Begin(true);
  clock.Advance(std::chrono::milliseconds(3));
  r.Prepared();
  clock.Advance(std::chrono::milliseconds(4));
  r.Raced();
  r.Done(false, "timeout");

  ConnMetrics m = meter.Snapshot();
  EXPECT_EQ(m.ConnectFails, 1);
  EXPECT_EQ(m.RecoverFails, 1);
  // At is copied from the record under test, so the comparison covers the other fields alone.
  EXPECT_EQ(*m.LastConnect, (ConnTiming{m.LastConnect->At, false, 0, 0, 0, 7, "no_subscription"}));
  EXPECT_EQ(*m.LastRecover, (ConnTiming{m.LastRecover->At, false, 3, 4, 0, 7, "timeout"}));
}

TEST(Meter, CountsBeforeAnyAttemptAndAfterOnes) {
  Meter meter;
  EXPECT_EQ(encode(meter.Snapshot()),
            R"({"connects":0,"connectFails":0,"recoveries":0,"recoverFails":0})");
  meter.Begin(true).Done(true, "");
  std::string j = encode(meter.Snapshot());
  EXPECT_NE(j.find(R"("recoveries":1)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("lastRecover":{)"), std::string::npos) << j;
  // A timing not yet published and an empty reason are left out of the JSON altogether.
  EXPECT_EQ(j.find("lastConnect"), std::string::npos) << j;
  EXPECT_EQ(j.find("reason"), std::string::npos) << j;
}

TEST(Meter, CallbackRunsOutsideTheLockWithTheRecoveryFlag) {
  Meter meter;
  std::vector<std::pair<ConnTiming, bool>> heard;
  meter.OnDone([&](const ConnTiming& t, bool recovery) {
    ConnMetrics now = meter.Snapshot();  // would deadlock under the lock
    // The attempt is counted before the callback runs but is not yet in heard, hence the one more.
    EXPECT_EQ(now.Connects + now.ConnectFails + now.Recoveries + now.RecoverFails,
              int(heard.size()) + 1);
    heard.emplace_back(t, recovery);
  });
  meter.Begin(false).Done(true, "");
  meter.Begin(true).Done(false, "tls");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_FALSE(heard[0].second);
  EXPECT_TRUE(heard[1].second);
  EXPECT_EQ(heard[1].first.Reason, "tls");

  // A published record never changes: the counts share it with the callback's copy.
  ConnMetrics before = meter.Snapshot();
  // An empty callback is allowed: Done skips the call and still counts the attempt.
  meter.OnDone(nullptr);
  meter.Begin(false).Done(false, "dns");
  // The failed attempt put a new record in the meter; the older snapshot keeps the successful one
  // alive.
  EXPECT_TRUE(before.LastConnect->OK);
  EXPECT_EQ(meter.Snapshot().ConnectFails, 1);
}

TEST(Meter, AStageWithoutAMeterDoesNothing) {
  Stage none;
  none.Prepared();
  none.Done(true, "");  // no crash, nothing counted anywhere
  Meter meter;
  bool called = false;
  meter.OnDone([&](const ConnTiming&, bool) { called = true; });
  Stage again;
  again.Done(false, "x");
  EXPECT_FALSE(called);
  EXPECT_EQ(meter.Snapshot().Connects + meter.Snapshot().ConnectFails, 0);
}

TEST(Meter, MetricsRoundTrip) {
  ConnMetrics m;
  m.Connects = 2;
  m.LastConnect = std::make_shared<const ConnTiming>(
      ConnTiming{base::Time(std::chrono::seconds(5)), true, 1, 2, 3, 6, ""});
  std::string text = encode(m);
  ConnMetrics back;
  ASSERT_TRUE(base::DecodeJSON(text, back));
  ASSERT_TRUE(back.LastConnect);
  EXPECT_EQ(*back.LastConnect, *m.LastConnect);
  EXPECT_FALSE(back.LastRecover);
  // Encoding again gives the same text, so the fields left out, such as the reason, come back
  // empty from decoding.
  EXPECT_EQ(encode(back), text);
}

}  // namespace
}  // namespace jux::apiserver
