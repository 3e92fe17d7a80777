/*
 * Tests the queue of connection-failure events and the helpers that fill one in. Events go into a
 * Reporter by Add, are mirrored to a JSON file once SetFile has bound one, and leave when Flush
 * hands them to a sender that succeeds. The ReporterTest cases pass their own lambdas as senders,
 * while the SendToTest cases send through a scripted HTTP endpoint and look at the requests. Time
 * comes from a manual clock, so ages and pauses are reached by advancing it and not by waiting.
 * The remaining tests check timing, CPU share and label functions without a Reporter.
 */
#include "internal/netreport/netreport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>

#include "internal/api/testing/endpoints.h"
#include "internal/core/awg_config.h"
#include "lib/base/timefmt.h"

namespace jux::netreport {
namespace {

namespace fs = std::filesystem;

// An empty time leaves the stamping to Add; a given one lets a test place the event in the past or
// make it unreadable.
Event ev(std::string node, std::string at = "") {
  Event e;
  e.Node = std::move(node);
  e.Proto = "reality";
  e.Class = "fail";
  e.At = std::move(at);
  return e;
}

std::vector<std::string> nodes(const std::vector<Event>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Node);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is static because gtest builds a new fixture for each test; with the process id
    // it keeps tests and parallel runs out of each other's directories.
    static int n = 0;
    dir_ = fs::temp_directory_path() /
           ("netreport-test-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir_);
    // The "state" directory is not created here, so a test that expects the file there also
    // expects the Reporter to make its parent.
    file_ = dir_ / "state" / "net-reports.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // 2026-12-13T10:22:13.6Z
  base::ManualClock clock_{base::Time(std::chrono::milliseconds(1'797'157'333'600))};
  // Declared after clock_, whose address it takes: members are built in this order and destroyed
  // in reverse.
  Reporter r_{&clock_};
  fs::path dir_, file_;
  int sends_ = 0;
};

TEST_F(ReporterTest, AddStampsWholeSecondsInUTC) {
  r_.Add(ev("a"));
  r_.Add(ev("b", "2026-12-12T00:00:00+03:00"));
  auto got = r_.Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].At, "2026-12-13T10:22:13Z");
  // A time the caller supplied stays as written, offset included, and is not converted to UTC.
  EXPECT_EQ(got[1].At, "2026-12-12T00:00:00+03:00");
  // No file bound: nothing written.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ReporterTest, TrimKeepsTheNewest200OfTheLastWeek) {
  // Eight days old, so it is gone at the first look, while the unreadable time of the next event
  // does not count as old.
  r_.Add(ev("old", base::FormatRFC3339(clock_.Now() - base::hours(24 * 8))));
  r_.Add(ev("bad-time", "yesterday"));
  // One second inside kMaxAge, so the one-second advance below is enough to expire it.
  r_.Add(ev("week", base::FormatRFC3339(clock_.Now() - kMaxAge + base::seconds(1))));
  EXPECT_EQ(nodes(r_.Events()), (std::vector<std::string>{"bad-time", "week"}));
  clock_.Advance(base::seconds(1));
  // The sender fails, so nothing leaves by being sent; "week" disappears through its age alone.
  r_.Flush(base::Context(), [](const base::Context&, const std::vector<Event>&) {
    return base::Fail(base::Error::New("offline"));
  });
  EXPECT_EQ(nodes(r_.Events()), (std::vector<std::string>{"bad-time"}));

  // "bad-time" still holds a place, so these 200 make 201 events and the limit of 200 drops it
  // from the front.
  for (int i = 0; i < 200; i++) r_.Add(ev("n" + std::to_string(i)));
  auto got = r_.Events();
  ASSERT_EQ(got.size(), kMaxEvents);
  EXPECT_EQ(got.front().Node, "n0");  // the 201st pushed out the oldest
  EXPECT_EQ(got.back().Node, "n199");
}

TEST_F(ReporterTest, FileHoldsTheQueueAndNullWhenEmpty) {
  r_.Add(ev("early"));
  r_.SetFile(file_.string());
  EXPECT_FALSE(fs::exists(file_));  // binding writes nothing
  // The first write after binding holds the whole queue, including the event added before there
  // was a file.
  r_.Add(ev("a"));
  EXPECT_EQ(slurp(file_),
            R"([{"node":"early","proto":"reality","class":"fail","at":"2026-12-13T10:22:13Z"},)"
            R"({"node":"a","proto":"reality","class":"fail","at":"2026-12-13T10:22:13Z"}])");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask strips the file type bits; what is left must give access to the owner only, here and
  // for the directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A successful send empties the queue, and the file is then rewritten as the JSON value null,
  // not removed and not "[]".
  r_.Flush(base::Context(), [](const base::Context&, const std::vector<Event>&) { return base::Ok(); });
  EXPECT_EQ(slurp(file_), "null");
}

TEST_F(ReporterTest, SetFilePutsTheFileFirstAndSkipsDamage) {
  fs::create_directories(file_.parent_path());
  // The middle entry has a number where the node name belongs and is skipped alone; the entries on
  // both sides of it survive, even with the class "broken".
  std::ofstream(file_) << R"([{"node":"f1","proto":"awg","class":"fail","at":"2026-12-13T10:00:00Z",)"
                          R"("cpu_pct":1.5},{"node":7},)"
                          R"({"node":"f2","proto":"hy2","class":"broken","at":"2026-12-13T10:01:00Z"}])";
  r_.Add(ev("mem"));
  r_.SetFile(file_.string());
  auto got = r_.Events();
  // Events from the file are older than those queued before binding, so they go in front.
  EXPECT_EQ(nodes(got), (std::vector<std::string>{"f1", "f2", "mem"}));
  EXPECT_EQ(got[0].CPUPct, 1.5);

  Reporter other(&clock_);
  // Neither a missing file nor one that is not JSON is an error for the caller: the queue just
  // stays empty.
  other.SetFile((dir_ / "missing.json").string());
  std::ofstream(dir_ / "junk.json") << "{not json";
  other.SetFile((dir_ / "junk.json").string());
  EXPECT_TRUE(other.Events().empty());
}

TEST_F(ReporterTest, FlushRemovesOnlyWhatItSent) {
  r_.SetFile(file_.string());
  // Nothing queued: the sender is not called.
  r_.Flush(base::Context(), [&](const base::Context&, const std::vector<Event>&) {
    sends_++;
    return base::Ok();
  });
  EXPECT_EQ(sends_, 0);

  for (int i = 0; i < 5; i++) r_.Add(ev("s" + std::to_string(i)));
  // The sender adds to the same Reporter while Flush is running, so Flush must not hold a lock
  // that Add needs during the send.
  r_.Flush(base::Context(), [&](const base::Context&, const std::vector<Event>& batch) {
    sends_++;
    EXPECT_EQ(batch.size(), 5u);
    r_.Add(ev("late1"));
    r_.Add(ev("late2"));
    return base::Ok();
  });
  EXPECT_EQ(sends_, 1);
  // Five were handed over and five are removed; clearing the whole queue after the send would lose
  // the two late ones.
  EXPECT_EQ(nodes(r_.Events()), (std::vector<std::string>{"late1", "late2"}));
  // A second Reporter reads the file back, which shows that the late events reached the disk and
  // not just memory.
  Reporter reread(&clock_);
  reread.SetFile(file_.string());
  EXPECT_EQ(nodes(reread.Events()), (std::vector<std::string>{"late1", "late2"}));
}

// The site's clock_ is the reporter's too.
class SendToTest : public api::EndpointTest {
 protected:
  Reporter r_{&clock_};
};

TEST_F(SendToTest, SiteWithoutTheRoutePausesSendingForADay) {
  script({});  // 404 for everything
  r_.Add(ev("a"));
  Sender send = SendTo(client_, "tok", "hw1");
  r_.Flush(base::Context(), send);
  EXPECT_EQ(requests(), 1u);
  // The 404 costs no event: it stays queued for the time the route exists.
  EXPECT_EQ(nodes(r_.Events()), std::vector<std::string>{"a"});

  // One second short of the pause, Flush must make no request at all, so the count stays at one.
  clock_.Advance(kPause - base::seconds(1));
  r_.Flush(base::Context(), send);
  EXPECT_EQ(requests(), 1u);

  script({{"POST /api/public/app/net-report", {200, "{}"}}});
  // This second completes kPause exactly, and the next Flush sends again.
  clock_.Advance(base::seconds(1));
  r_.Flush(base::Context(), send);
  ASSERT_EQ(requests(), 2u);
  // The time in the body is that of Add, though the clock has moved on by a whole kPause since.
  expectSent(seen()[1], {"POST", "/api/public/app/net-report", {},
                         R"({"events":[{"node":"a","proto":"reality","class":"fail",)"
                         R"("at":"2023-11-14T22:13:20Z"}]})"});
  EXPECT_TRUE(r_.Events().empty());
}

TEST_F(SendToTest, OtherFailuresKeepTheEventsWithoutPause) {
  script({{"POST /api/public/app/net-report", {500, R"({"error":"boom"})"}}});
  r_.Add(ev("a"));
  Sender send = SendTo(client_, "tok", "hw1");
  r_.Flush(base::Context(), send);
  EXPECT_EQ(nodes(r_.Events()), std::vector<std::string>{"a"});
  script({{"POST /api/public/app/net-report", {200, "{}"}}});
  // The clock has not moved since the 500, so a pause like the one after a 404 would leave the
  // count at one.
  r_.Flush(base::Context(), send);
  EXPECT_EQ(requests(), 2u);
  EXPECT_TRUE(r_.Events().empty());
}

TEST(WithTimingTest, ClassReasonAndTimes) {
  Event base;
  base.Node = "n";
  // Success with the recovery flag gives "recover" and drops the failure code. Durations are cut
  // to whole milliseconds: 30999 microseconds become 30, not 31.
  Event ok = WithTiming(true, base::milliseconds(5), base::milliseconds(120),
                        base::microseconds(30999), base::milliseconds(200), "tunnel_failed", true,
                        base);
  EXPECT_EQ(ok.Class, "recover");
  EXPECT_EQ(ok.Reason, "");
  EXPECT_EQ(ok.PrepMs, 5);
  EXPECT_EQ(ok.RaceMs, 120);
  EXPECT_EQ(ok.OpenMs, 30);
  EXPECT_EQ(ok.Ms, 200);
  EXPECT_EQ(ok.Node, "n");

  // Failure without the recovery flag gives "connect_fail", and the engine's code is shortened to
  // its report form.
  Event pq = WithTiming(false, {}, {}, {}, base::seconds(3), "pq_unavailable", false, base);
  EXPECT_EQ(pq.Class, "connect_fail");
  EXPECT_EQ(pq.Reason, "pq");
  EXPECT_EQ(WithTiming(true, {}, {}, {}, {}, "", false, base).Class, "connect");
  // A reason already present in the base event wins over the code passed in.
  base.Reason = "stall";
  Event kept = WithTiming(false, {}, {}, {}, {}, "no_network", true, base);
  EXPECT_EQ(kept.Class, "recover_fail");
  EXPECT_EQ(kept.Reason, "stall");
}

// The share is CPU time over wall time in percent, to one decimal: 125 ms in 10 s is 1.25, which
// becomes 1.3. It may pass 100 when several cores work, as 3 s in 2 s gives 150, and a zero or
// negative wall time gives 0 instead of a division.
TEST(ResourcesTest, CPUShareRoundsHalvesAwayFromZero) {
  struct Case {
    base::Duration cpu, wall;
    double want;
  } cases[] = {
      {base::milliseconds(125), base::seconds(10), 1.3},  // 12.5 tenths
      {base::milliseconds(124), base::seconds(10), 1.2},
      {base::milliseconds(50), base::seconds(100), 0.1},  // half a tenth, up
      {base::milliseconds(49), base::seconds(100), 0},
      {base::seconds(3), base::seconds(2), 150},
      {base::seconds(1), base::Duration::zero(), 0},
      {base::seconds(1), -base::seconds(1), 0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(cpuPercent(c.cpu, c.wall), c.want) << c.cpu.count() << "/" << c.wall.count();

  // Memory the process holds for itself: a touched block counts.
  constexpr size_t kBlock = 8 << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  // Writing to the pages makes the system back them with real memory; an allocation alone might
  // not show in the figure.
  std::memset(block.get(), 1, kBlock);
  auto [mem, cpu] = Resources();
  EXPECT_GE(mem, 7);
  EXPECT_GE(cpu, 0);
  // Reading the block after the measurement keeps it in use until then.
  EXPECT_EQ(block[kBlock - 1], 1);
}

TEST(LabelsTest, ProtoAndScoutClass) {
  auto p = [](std::string proto, std::string transport) {
    core::Profile x;
    x.Protocol = std::move(proto);
    x.Transport = std::move(transport);
    return x;
  };
  // This profile names a tcp transport as well, yet its label is plain "awg".
  core::Profile awg = p("awg", "tcp");
  awg.AWG = std::make_shared<core::AWGConfig>();
  // For vless the transport picks the label: xhttp stands alone, others get the "reality-" prefix,
  // and an empty one gives "reality". The word "hysteria" gives "hy2" in either field.
  struct Case {
    core::Profile profile;
    const char* want;
  } cases[] = {
      {p("vless", "xhttp"), "xhttp"}, {p("vless", "grpc"), "reality-grpc"},
      {p("vless", ""), "reality"},     {p("vless", "ws"), "reality-ws"},
      {p("hysteria", ""), "hy2"},      {p("vless", "hysteria"), "hy2"},
      {awg, "awg"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Proto(c.profile), c.want) << c.profile.Protocol << "/" << c.profile.Transport;
  EXPECT_EQ(ScoutClass(true), "scout_open");
  EXPECT_EQ(ScoutClass(false), "scout_quiet");
}

}  // namespace
}  // namespace jux::netreport
