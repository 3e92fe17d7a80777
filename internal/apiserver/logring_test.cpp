/*
 * The tests drive the ring with a hand-moved clock in a fixed time zone, so that stamped lines can
 * be compared as literal text. Most write to a ring directly, one puts it behind the logger, and
 * the last asks for it over the route of the fixture's server. SetUp changes the time zone of the
 * whole process, and TearDown has to put it back for later tests.
 */
#include "internal/apiserver/logring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/apiserver/server_fixture_test.h"
#include "lib/base/log.h"

namespace jux::apiserver {
namespace {

// 2024-05-01 10:20:30 UTC; the ring stamps local time, here UTC+3.
const base::Time kStart = base::Time(std::chrono::seconds(1'714'558'830));

class LogRingTest : public ServerFixture {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // An unset TZ and an empty one are different settings, so the flag is kept beside the text.
    // The text is copied before setenv, which may invalidate the pointer.
    had_ = old != nullptr;
    if (old) saved_ = old;
    // POSIX counts the offset westward, so -3 means three hours ahead of UTC and 10:20:30 becomes
    // 13:20:30.
    setenv("TZ", "MSK-3", 1);
    // localtime_r need not reread TZ by itself.
    tzset();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  base::ManualClock clock_{kStart};
  bool had_ = false;
  std::string saved_;
};

TEST_F(LogRingTest, LinesAreStampedWhenTheyEnd) {
  LogRing ring(500, &clock_);
  EXPECT_EQ(ring.Write("abc"), 3u);
  clock_.Advance(std::chrono::milliseconds(1042));
  EXPECT_TRUE(ring.Lines(0).empty());  // a partial line waits
  // The count covers the dropped bytes too: 3 letters, 2 carriage returns and 2 line feeds. The
  // stamp is 1.042 s past the start because the line ends now, though "abc" came earlier.
  EXPECT_EQ(ring.Write("def\r\r\n\n"), 7u);
  EXPECT_EQ(ring.Lines(0), std::vector<std::string>{"13:20:31.042 abcdef"});

  // Trimming takes carriage returns but not spaces, so "\r\n" vanishes, the line of two spaces
  // stays, and "y" waits for its line feed.
  ring.Write("\r\n  \nx\ny");
  EXPECT_EQ(ring.Lines(0), (std::vector<std::string>{"13:20:31.042 abcdef", "13:20:31.042   ",
                                                     "13:20:31.042 x"}));
}

TEST_F(LogRingTest, KeepsTheNewestLinesAndHandsOutCopies) {
  LogRing ring(500, &clock_);
  for (int i = 1; i <= 501; i++) ring.Write("line " + std::to_string(i) + "\n");
  auto all = ring.Lines(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "13:20:30.000 line 2");
  EXPECT_EQ(all.back(), "13:20:30.000 line 501");
  EXPECT_EQ(ring.Lines(-1).size(), 500u);
  EXPECT_EQ(ring.Lines(500).size(), 500u);
  EXPECT_EQ(ring.Lines(2), (std::vector<std::string>{"13:20:30.000 line 500",
                                                     "13:20:30.000 line 501"}));
  all.clear();
  EXPECT_EQ(ring.Lines(0).size(), 500u);
}

TEST_F(LogRingTest, TakesTheLoggersEntries) {
  LogRing ring(500, &clock_);
  base::logging::SetWriter([&ring](std::string_view entry) { ring.Write(entry); });
  base::Logf("служба {}", "запускается");
  // The writer refers to the local ring, so it must be removed before the ring goes out of scope.
  base::logging::SetWriter(nullptr);
  // The ring's own time alone, not the log's date and time after it.
  EXPECT_EQ(ring.Lines(0), std::vector<std::string>{"13:20:30.000 служба запускается"});
}

TEST_F(LogRingTest, RouteCountsLines) {
  LogRing ring(500, &clock_);
  RegisterLogs(mux_, tokenFunc(), ring);
  start();
  EXPECT_EQ(call("GET", "/api/logs").body, R"({"lines":null})" "\n");

  for (int i = 1; i <= 600; i++) ring.Write(std::to_string(i) + "\n");
  auto count = [&](const std::string& target) -> int {
    // A reply without an array gives -1, so that null cannot pass for a count.
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    auto j = base::ParseJSON(r.body);
    if (!j || !(*j)["lines"].is_array()) return -1;
    return static_cast<int>((*j)["lines"].size());
  };
  // The ring holds 500 of the 600 lines, which caps n=1000. %2B7 decodes to "+7", the first of two
  // n values counts, and the twenty nines overflow int64_t, read as 0 and so get the default 300.
  struct Case {
    const char* target;
    int want;
  } cases[] = {
      {"/api/logs", 300},        {"/api/logs?n=0", 300},    {"/api/logs?n=-3", 300},
      {"/api/logs?n=x", 300},    {"/api/logs?n=5x", 300},   {"/api/logs?n=1000", 500},
      {"/api/logs?n=2&n=9", 2},  {"/api/logs?n=%2B7", 7},   {"/api/logs?n=99999999999999999999", 300},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.target), c.want) << c.target;
  EXPECT_EQ(call("GET", "/api/logs?n=1").body, R"({"lines":["13:20:30.000 600"]})" "\n");

  setToken("");
  EXPECT_EQ(call("GET", "/api/logs").status, 401);
}

}  // namespace
}  // namespace jux::apiserver
