/*
 * Drives a History with a manual clock and checks its scores, marks, ordering and file. Tests of
 * the rules load with an empty file name and stay in memory; the others use a folder of their own
 * and compare the written text or load it again. The clock moves only when a test advances it, so
 * the expiry limits can be hit exactly. The delayed save still runs in a real task, and its test
 * therefore has to wait for the file.
 */
#include "internal/path/history.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/timefmt.h"

namespace jux::path {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using ::testing::ElementsAre;

const std::string kNet = "wifi/12345/RU";

// The transport doubles as the group name in the dead-group test; elsewhere only the name matters.
core::Profile historyProf(std::string name, std::string transport = "tcp") {
  core::Profile p;
  p.Name = std::move(name);
  p.Transport = std::move(transport);
  return p;
}
std::vector<std::string> historyNames(const std::vector<core::Profile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name);
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the removal clears what
    // an earlier run with the same id may have left. The "state" folder is not created, so a save
    // has to make it.
    dir_ = fs::temp_directory_path() / ("jux-passport-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    file_ = (dir_ / "state" / "passport.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string fileText() {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A fixture member, so it outlives the History objects local to a test, which hold a reference
  // to it.
  base::ManualClock clock_{base::Time(std::chrono::seconds(1'750'000'000))};
  fs::path dir_;
  std::string file_;
};

TEST(Key, Forms) {
  EXPECT_EQ(Key("wifi", 12345, "RU"), "wifi/12345/RU");
  EXPECT_EQ(Key("mobile", 0, "RU"), "mobile/0/RU");
  EXPECT_EQ(Key("", 0, "RU"), "unknown");
  EXPECT_EQ(Key("ethernet", 7, ""), "ethernet/7/");
}

TEST_F(HistoryTest, RecordsScoresAndRanks) {
  auto h = History::LoadHistory("", clock_);
  h->Record(kNet, "a", true, milliseconds(100));
  auto [a, ok] = h->GetStats(kNet, "a");
  ASSERT_TRUE(ok);
  // Success rate 3, speed 1000 / (100 + 200), one point for the recent success, all halved because
  // there was only one try.
  EXPECT_NEAR(Score(a, false, clock_.Now()), (3 + 1000.0 / 300 + 1) / 2, 1e-9);
  h->Record(kNet, "a", true, milliseconds(200));
  // (200 + 3 * 100) / 4 = 125.
  EXPECT_EQ(h->GetStats(kNet, "a").first.RTTMs, 125);
  h->Record(kNet, "z", true, milliseconds(0));
  // Were the zero averaged in, the result would be 80 / 4 = 20.
  h->Record(kNet, "z", true, milliseconds(80));
  EXPECT_EQ(h->GetStats(kNet, "z").first.RTTMs, 80);  // a zero is no measurement
  EXPECT_EQ(h->Networks().at(kNet).LastOK, "z");

  // Down paths go last; an untried one (score 0) sits between positive and negative.
  h->Record(kNet, "bad", false, {});
  h->Record(kNet, "bad", false, {});
  h->Record(kNet, "bad", true, milliseconds(10));
  clock_.Advance(hours(25));  // "bad" fails no more recently; its last success no longer counts
  h->Record(kNet, "neg", false, {});
  // Sixteen minutes take "neg" past the fifteen during which a failure means down, so it is ranked
  // by its score of -0.5, below the untried "new".
  clock_.Advance(minutes(16));
  h->Record(kNet, "downPath", true, milliseconds(10));
  // A failure counts as down only when it is later than the last success; at the same instant it
  // would not.
  clock_.Advance(std::chrono::seconds(1));
  h->Record(kNet, "downPath", false, {});
  auto ranked = h->Rank(
      kNet, {historyProf("downPath"), historyProf("neg"), historyProf("new"), historyProf("a")},
      false);
  // By score alone "downPath" would win with about 3.13 against 3.04 for "a", whose success is
  // over a day old. It comes last only because it is down.
  EXPECT_THAT(historyNames(ranked), ElementsAre("a", "new", "neg", "downPath"));
  EXPECT_THAT(historyNames(h->Rank("other", {historyProf("x"), historyProf("y")}, false)),
              ElementsAre("x", "y"));
}

TEST_F(HistoryTest, BrokenMarksEarlyDeathAndKnown) {
  auto h = History::LoadHistory("", clock_);
  // Two successes are the least Known accepts, so each path starts out eligible and is then ruled
  // out for a reason of its own.
  for (auto n : {"good", "flaky", "broken", "down"}) {
    h->Record(kNet, n, true, milliseconds(50));
    h->Record(kNet, n, true, milliseconds(50));
  }
  // Three failures against two successes exclude "flaky" by count. They fall on the same instant
  // as its successes, so it is not down as well.
  for (int i = 0; i < 3; i++) h->Record(kNet, "flaky", false, {});
  h->MarkBroken(kNet, "broken");
  // Moves the failure after the last success. Nine more minutes keep it inside the fifteen-minute
  // limit when Known is asked.
  clock_.Advance(minutes(1));
  h->Record(kNet, "down", false, {});
  clock_.Advance(minutes(9));
  EXPECT_EQ(h->Known(kNet, false), std::make_pair(std::string("good"), true));
  EXPECT_THAT(historyNames(h->Usable(kNet, {historyProf("broken"), historyProf("good")})),
              ElementsAre("good"));
  // With nothing else on offer a broken path is still returned.
  EXPECT_THAT(historyNames(h->Usable(kNet, {historyProf("broken")})), ElementsAre("broken"));

  // Each kind of mark is tried with the wrong call first: Working must leave an early death alone,
  // and Lasted an ordinary mark.
  h->MarkDiedEarly(kNet, "early");
  EXPECT_TRUE(h->IsBroken(kNet, "early"));
  h->Working(kNet, "early");
  EXPECT_TRUE(h->IsBroken(kNet, "early"));
  h->Lasted(kNet, "early");
  EXPECT_FALSE(h->IsBroken(kNet, "early"));
  h->Lasted(kNet, "broken");
  EXPECT_TRUE(h->IsBroken(kNet, "broken"));
  h->Working(kNet, "broken");
  EXPECT_FALSE(h->IsBroken(kNet, "broken"));
  // Clearing the mark does not take back the drop that was counted with it.
  EXPECT_EQ(h->GetStats(kNet, "broken").first.Drops, 1);
  // Asking about an unknown path must not create a record for it.
  h->Lasted(kNet, "nobody");
  EXPECT_FALSE(h->GetStats(kNet, "nobody").second);

  h->MarkBroken(kNet, "good");
  // Exactly six hours is already too old for the mark.
  clock_.Advance(hours(6));
  EXPECT_FALSE(h->IsBroken(kNet, "good"));
  h->MarkStall(kNet);
  EXPECT_TRUE(h->StallRecently(kNet));
  EXPECT_FALSE(h->StallRecently("elsewhere"));
  h->SetFrag(kNet, true);
  EXPECT_TRUE(h->NeedsFrag(kNet));
}

// Both "awg" paths failed and never succeeded, so that group is dead. "c1" has no record at all,
// which is enough to keep "xhttp" alive.
TEST_F(HistoryTest, DeadGroupsGoBehind) {
  auto h = History::LoadHistory("", clock_);
  History::GroupOf group = [](const core::Profile& p) { return p.Transport; };
  h->Record(kNet, "a1", false, {});
  h->Record(kNet, "a2", false, {});
  h->Record(kNet, "b1", true, milliseconds(10));
  std::vector<core::Profile> list = {historyProf("a1", "awg"), historyProf("b1", "tcp"),
                                     historyProf("a2", "awg"), historyProf("c1", "xhttp")};
  EXPECT_EQ(h->DeadGroups(kNet, list, group, minutes(30)), std::set<std::string>{"awg"});
  EXPECT_THAT(historyNames(h->PushDeadGroups(kNet, list, group, minutes(30))),
              ElementsAre("b1", "c1", "a1", "a2"));
  std::vector<core::Profile> allDead = {historyProf("a1", "awg"), historyProf("a2", "awg")};
  // Without a live group there is nothing to move ahead, so the list comes back as given.
  EXPECT_THAT(historyNames(h->PushDeadGroups(kNet, allDead, group, minutes(30))),
              ElementsAre("a1", "a2"));
  // One minute beyond the window, the failures no longer condemn the group.
  clock_.Advance(minutes(31));
  EXPECT_TRUE(h->DeadGroups(kNet, list, group, minutes(30)).empty());
}

TEST_F(HistoryTest, FlushPrunesAndWritesTheLayout) {
  // Times as the file holds them: "old" last seen 61 days ago, "idle" used 61 days ago.
  auto ago = [&](base::Duration d) { return base::FormatRFC3339Nano(clock_.Now() - d); };
  fs::create_directories(fs::path(file_).parent_path());
  // Written by hand because Record can only stamp the current time. Each record is one day over
  // the limit of 60: "old" by its network's time, "idle" by its own while its network was seen an
  // hour ago.
  std::ofstream(file_) << R"({"networks":{"old":{"paths":{"p":{"ok":1}},"seen":")" +
                              ago(hours(24 * 61)) + R"("},")" + kNet +
                              R"(":{"paths":{"idle":{"ok":1,"lastOk":")" + ago(hours(24 * 61)) +
                              R"("}},"seen":")" + ago(hours(1)) + R"("}}})";
  auto h = History::LoadHistory(file_, clock_);
  h->Record(kNet, "fresh", true, milliseconds(20));
  h->SetFrag(kNet, true);
  // Writes before it returns, so unlike the timed save it needs no waiting.
  h->Flush();
  std::string text = fileText();
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  EXPECT_EQ(text.find("\"idle\""), std::string::npos);
  // Pins the order of the fields and the indent of two spaces, so reordering Fields in Stats
  // breaks this check.
  EXPECT_NE(text.find("\"fresh\": {\n          \"ok\": 1,\n          \"fail\": 0,\n          "
                      "\"drops\": 0,\n          \"rttMs\": 20,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"lastOk\": \"fresh\",\n      \"seen\": "), std::string::npos) << text;
  EXPECT_NE(text.find("\"frag\": true"), std::string::npos);
  // An unset time is written as the zero time, not left out.
  EXPECT_NE(text.find("\"broken\": \"0001-01-01T00:00:00Z\""), std::string::npos);

  auto back = History::LoadHistory(file_, clock_);
  EXPECT_EQ(back->GetStats(kNet, "fresh").first.RTTMs, 20);
  EXPECT_TRUE(back->NeedsFrag(kNet));
}

// Times in the local zone with its offset, read back as the same instants.
TEST_F(HistoryTest, TimesCarryTheLocalOffset) {
  const char* tz = std::getenv("TZ");
  // Copied at once, because the setenv below may invalidate the string getenv returned.
  std::string saved = tz ? tz : "";
  ::setenv("TZ", "Europe/Moscow", 1);
  ::tzset();
  auto h = History::LoadHistory(file_, clock_);
  h->Record(kNet, "p", true, milliseconds(20));
  h->MarkStall(kNet);
  // The offset is chosen when the file is written, so the flush has to come before the zone is put
  // back.
  h->Flush();
  // Restored before the first assertion, so that a failing one cannot leave the zone changed for
  // later tests. An unset variable is removed again rather than set to empty.
  if (tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  std::string text = fileText();
  std::string local = base::FormatRFC3339Nano(clock_.Now(), std::chrono::hours(3));
  ASSERT_TRUE(local.ends_with("+03:00")) << local;
  EXPECT_NE(text.find("\"seen\": \"" + local + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"stall\": \"" + local + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"lastOk\": \"" + local + "\""), std::string::npos) << text;
  // Unset times aside, nothing is written in UTC.
  std::string set = text;
  // Twenty is the length of the zero time. Once every such value is gone, any "Z" left before a
  // closing quote would be a real time in UTC.
  for (size_t at; (at = set.find("0001-01-01T00:00:00Z")) != std::string::npos;) set.erase(at, 20);
  EXPECT_EQ(set.find("Z\""), std::string::npos) << text;

  auto back = History::LoadHistory(file_, clock_);
  EXPECT_EQ(back->GetStats(kNet, "p").first.LastOK, clock_.Now());
  EXPECT_TRUE(back->StallRecently(kNet));
}

TEST_F(HistoryTest, AChangeIsSavedTwentySecondsLater) {
  auto h = History::LoadHistory(file_, clock_);
  h->Drop(kNet, "fresh");
  // The second change joins the save that is already pending; it neither starts another nor pushes
  // it back, so the file is due at 20 seconds.
  h->Drop(kNet, "fresh");
  clock_.Advance(std::chrono::seconds(19));
  EXPECT_FALSE(fs::exists(file_));
  clock_.Advance(std::chrono::seconds(1));
  // Advancing the clock only fires the timer. The loop gives the task about five seconds of real
  // time.
  for (int i = 0; i < 5000 && !fs::exists(file_); i++)
    usleep(1000);  // the save runs in its own task
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_EQ(History::LoadHistory(file_, clock_)->GetStats(kNet, "fresh").first.Drops, 2);
}

TEST_F(HistoryTest, DamagedFilesLoadWhatTheyCan) {
  fs::create_directories(fs::path(file_).parent_path());
  std::ofstream(file_)
      << R"({"networks":{"a":{"paths":{"p":{"ok":3}}},"b":null,"c":{"paths":{"q":{"ok":"x"}}},"d":{"paths":{"r":null}}}})";
  auto h = History::LoadHistory(file_, clock_);
  EXPECT_EQ(h->GetStats("a", "p").first.OK, 3);
  // A wrong type in one path drops the whole network "c", not just the field. A null path, as in
  // "d", still loads, with its counters at zero.
  EXPECT_FALSE(h->GetStats("c", "q").second);
  EXPECT_TRUE(h->GetStats("d", "r").second);
  std::ofstream(file_) << "{not json";
  EXPECT_TRUE(History::LoadHistory(file_, clock_)->Networks().empty());
  EXPECT_TRUE(History::LoadHistory(file_ + ".missing", clock_)->Networks().empty());

  // A file cut short keeps what was read before the cut; a number at the
  // very end may be cut itself and is left out.
  struct Cut {
    const char* text;
    std::vector<std::string> nets;
    int64_t bOK;  // of path q in network b; -1: no such path
  } cuts[] = {
      {R"({"networks":{"a":{"paths":{"p":{"ok":3}}},"b":{"paths":{"q":{"ok":12,"fail":1)",
       {"a", "b"},
       12},
      {R"({"networks":{"a":{"paths":{"p":{"ok":3}}},"b":{"paths":{"q":{"ok":12)", {"a", "b"}, 0},
      {R"({"networks":{"a":{"paths":{"p":{"ok":3}}},"b":{"paths":{"q":{"ok":12,"lastOk":"2025-06-)",
       {"a", "b"},
       12},
      {R"({"networks":{"a":{"paths":{"p":{"ok":3}}},"b":{"pa)", {"a", "b"}, -1},
      {R"({"networks":{"a":{"paths":{"p":{"ok":3}}},"b)", {"a"}, -1},
      {R"({"networks":{"a":{"paths":{"p":{"ok":3}}},"b":{"paths":{"q":{"ok":12}}} garbage)",
       {"a", "b"},
       12},
  };
  // In the first case the trailing "fail":1 is dropped and "ok" stays 12; in the second the 12
  // itself ends the text, so "q" exists with 0. The cut date ends in "-", which could belong to a
  // number, but the key before it shows that the last value was complete. The cut name "b" is not
  // reported as a key, so no such network appears. The last text ends in "e" after closed objects,
  // and nothing is removed.
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.text);
    std::ofstream(file_, std::ios::trunc) << c.text;
    auto cut = History::LoadHistory(file_, clock_);
    std::vector<std::string> nets;
    for (const auto& [k, n] : cut->Networks()) nets.push_back(k);
    EXPECT_EQ(nets, c.nets);
    EXPECT_EQ(cut->GetStats("a", "p").first.OK, 3);
    auto [q, known] = cut->GetStats("b", "q");
    // Maps a missing path to -1, to tell it from a path that loaded with a count of 0.
    EXPECT_EQ(known ? q.OK : -1, c.bOK);
  }

  // Neither the direct flush nor the 30 seconds, longer than the save delay, may write anything:
  // the folder still holds just the one file from above.
  auto memory = History::LoadHistory("", clock_);
  memory->Record(kNet, "p", true, milliseconds(1));
  memory->Flush();
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file_).parent_path()),
                          fs::directory_iterator()),
            1);
}

}  // namespace
}  // namespace jux::path
