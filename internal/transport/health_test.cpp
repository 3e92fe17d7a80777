/*
 * Runs the health checks against HTTPS test pages and pins down what counts as a pass, when the
 * next page starts and what a failed race reports. Tests that move a manual clock run the check on
 * a second thread and first wait for a sign that it is under way, because a timer armed after the
 * move would not fire. The list of health hosts is shared by the whole process, so it is emptied
 * before a race. A connection that ignores closing and deadlines plays the check that outlives its
 * race.
 */
#include "internal/transport/health.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "internal/transport/testing_util.h"
#include "lib/base/chan.h"
#include "lib/netio/testing/https_server.h"
#include "lib/netio/testing/process.h"

namespace jux::transport {
namespace {

using testutil::directTransport;
using testutil::Pages;

TEST(Check, StatusesBelow500Pass) {
  Pages pages;
  auto t = directTransport();
  ASSERT_TRUE(t);
  CheckEnv env = pages.Env({});
  struct Case {
    const char* path;
    bool ok;
    int status;
  };
  // A status from 1 to 499 passes, since even a 404 proves that an answer came back through the
  // path. 503 fails, yet its status is still reported.
  for (auto c :
       {Case{"/generate_204", true, 204}, Case{"/404", true, 404}, Case{"/503", false, 503}}) {
    // A limit of zero is replaced by kCheckLimit inside the check, so this does not time out at
    // once.
    Result r = Check(base::Context(), *t, pages.URL(c.path), base::Duration::zero(), env);
    EXPECT_EQ(r.OK, c.ok) << c.path;
    EXPECT_EQ(r.Status, c.status) << c.path;
    if (c.ok) {
      EXPECT_FALSE(r.Err) << r.Err.Message();
    } else {
      EXPECT_EQ(r.Err.Message(), "код ответа 503");
    }
  }
  // No answer at all: a dial error through the path, status 0.
  t->Close();
  // The page server is still up, so the failure can come only from the closed path.
  Result r = Check(base::Context(), *t, pages.URL("/generate_204"), base::seconds(2), env);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(base::Is(r.Err, ErrClosed)) << r.Err.Message();
}

TEST(CheckAny, SecondPageStartsAfterTheStagger) {
  Pages pages;
  auto t = directTransport();
  ASSERT_TRUE(t);
  base::ManualClock clock;
  CheckEnv env = pages.Env({"/hang", "/generate_204"}, &clock);
  SetHealthHosts({});

  std::optional<Result> got;
  // CheckAny blocks until a page passes, so it needs its own thread. Declared last, the thread is
  // joined before the result, environment and clock it refers to are destroyed.
  std::jthread race([&] { got = CheckAny(base::Context(), *t, base::seconds(6), env); });
  // CheckAny arms the stagger timer before it starts page 0, so this arrival proves that the timer
  // already counts from the clock's present time.
  ASSERT_EQ(pages.arrived.RecvFor(base::seconds(10)), "/hang");
  // Page 1 waits for the stagger: nothing arrives before the clock moves.
  clock.Advance(base::milliseconds(699));
  EXPECT_FALSE(pages.arrived.RecvFor(base::milliseconds(50)));
  EXPECT_EQ(pages.Hits("/generate_204"), 0);
  // 699 + 1 = 700 ms, exactly kStagger: the tick fires and starts page 1 while page 0 still hangs.
  clock.Advance(base::milliseconds(1));
  ASSERT_EQ(pages.arrived.RecvFor(base::seconds(10)), "/generate_204");
  race.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->OK) << got->Err.Message();
  EXPECT_EQ(got->Status, 204);
}

TEST(CheckAny, AFailureStartsTheNextPageAtOnce) {
  Pages pages;
  auto t = directTransport();
  ASSERT_TRUE(t);
  base::ManualClock clock;  // never advanced
  SetHealthHosts({});
  // With the clock standing still no tick can come, so page 1 starts only because the 503 of page
  // 0 was received. Its 404 then counts as a pass.
  Result r = CheckAny(base::Context(), *t, base::seconds(6), pages.Env({"/503", "/404"}, &clock));
  EXPECT_TRUE(r.OK) << r.Err.Message();
  EXPECT_EQ(r.Status, 404);
}

TEST(CheckAny, AllFailingGivesTheFirstPagesFailure) {
  Pages pages;
  auto t = directTransport();
  ASSERT_TRUE(t);
  base::ManualClock clock;
  SetHealthHosts({});
  // Page 1 fails differently (nothing listens there).
  CheckEnv env = pages.Env({"/503"}, &clock);
  env.pages.push_back("https://127.0.0.1:" + std::to_string(netio::nettest::FreePort()) + "/x");
  // Both results are received, but only a failure with index 0 is kept as the fallback, so the
  // dial error of page 1 is not what comes back.
  Result r = CheckAny(base::Context(), *t, base::seconds(6), env);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Err.Message(), "код ответа 503");

  // A dead path fails every page with the path's error.
  t->Close();
  r = CheckAny(base::Context(), *t, base::seconds(6), pages.Env({"/a", "/b"}, &clock));
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(base::Is(r.Err, ErrClosed)) << r.Err.Message();
}

// A connection that takes writes and answers no read until released, not
// even when closed: a check on it ends only when the test lets it.
class stuckConn final : public netio::Conn {
 public:
  stuckConn(std::shared_ptr<base::Chan<bool>> release, std::shared_ptr<base::Chan<bool>> reading,
            std::function<void()> gone)
      : release_(std::move(release)), reading_(std::move(reading)), gone_(std::move(gone)) {}
  ~stuckConn() override {
    if (gone_) gone_();
  }
  // Signals before it blocks, so a test that receives from reading_ knows the check is stuck here.
  // Closing release_ ends the wait, and the error then lets the handshake fail and the check
  // finish.
  base::Result<size_t> Read(std::span<uint8_t>) override {
    reading_->TrySend(true);
    (void)release_->Recv();
    return base::Fail(netio::ErrClosed);
  }
  // Claims that all bytes were taken, so the TLS client gets past sending its hello and goes on to
  // wait in Read.
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  // Does not wake a blocked Read: cancelling the race therefore cannot end the check.
  base::Status Close() override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  // Deadlines are accepted and ignored, so no timeout interrupts Read either.
  base::Status SetReadDeadline(base::Time) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::Time) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }

 private:
  std::shared_ptr<base::Chan<bool>> release_, reading_;
  std::function<void()> gone_;
};

// The direct path, except that "stuck.test:443" gives a stuckConn.
class stuckPath final : public Transport {
 public:
  base::Status Close() override { return inner->Close(); }
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    // The page's URL names no port, so the dialled address carries the HTTPS default, 443.
    if (address == "stuck.test:443")
      return netio::ConnPtr(std::make_unique<stuckConn>(release, reading, gone));
    return inner->Dial(ctx, network, address);
  }
  std::string Kind() const override { return "proxy"; }

  TransportPtr inner = directTransport();
  // Nothing is ever sent here; closing it releases all the reads at once, present and later.
  std::shared_ptr<base::Chan<bool>> release = std::make_shared<base::Chan<bool>>(1);
  std::shared_ptr<base::Chan<bool>> reading = std::make_shared<base::Chan<bool>>(8);
  std::function<void()> gone;  // called when the stuck connection is let go
};

TEST(CheckAny, APassReturnsWithoutWaitingForTheOtherChecks) {
  Pages pages;
  stuckPath t;
  ASSERT_TRUE(t.inner);
  base::ManualClock clock;
  SetHealthHosts({});
  CheckEnv env = pages.Env({"/generate_204"}, &clock);
  // In front of the good page, so the stuck one is page 0 and the good one has to wait for the
  // stagger.
  env.pages.insert(env.pages.begin(), "https://stuck.test/generate_204");

  // A channel rather than a plain variable, so the test can give up waiting after a time limit.
  base::Chan<Result> got(1);
  std::jthread race([&] { got.Send(CheckAny(base::Context(), t, base::seconds(6), env)); });
  ASSERT_TRUE(t.reading->RecvFor(base::seconds(10)));  // page 0 hangs in its handshake
  clock.Advance(kStagger);
  auto r = got.RecvFor(base::seconds(10));
  // Must come before the assertion below: a failed assertion leaves the test, and joining the race
  // thread could then wait forever on the stuck check.
  t.release->Close();  // lets page 0's check end, in either case
  ASSERT_TRUE(r) << "CheckAny waited for the hanging check";
  EXPECT_TRUE(r->OK) << r->Err.Message();
  EXPECT_EQ(r->Status, 204);
}

// The process's exit waits for a check that outlived its race: here the
// check is let go only once the exit has begun, and ends before the process.
TEST(CheckAnyDeathTest, ExitWaitsForTheChecksThatOutlivedTheirRace) {
  // This style runs the test afresh in a new process, so no checks or threads of earlier tests are
  // present at its exit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit handlers run in reverse order of registration. CheckAny registers StopChecks first and
  // the body registers the release afterwards, so the release is closed first and StopChecks can
  // then join the check. The text comes from the destructor of the stuck connection, which shows
  // that the check ended before the process did. Codes 3 and 4 tell which step failed, and _Exit
  // skips the handlers, which would otherwise wait for the stuck check.
  EXPECT_EXIT(
      {
        static stuckPath* t = new stuckPath();  // lives through the exit
        t->gone = [] { (void)!::write(2, "check ended\n", 12); };
        auto pages = std::make_unique<Pages>();
        base::ManualClock clock;
        SetHealthHosts({});
        CheckEnv env = pages->Env({"/generate_204"}, &clock);
        env.pages.insert(env.pages.begin(), "https://stuck.test/generate_204");
        base::Chan<Result> got(1);
        std::jthread race([&] { got.Send(CheckAny(base::Context(), *t, base::seconds(6), env)); });
        if (!t->reading->RecvFor(base::seconds(10))) std::_Exit(3);
        clock.Advance(kStagger);
        auto r = got.RecvFor(base::seconds(10));
        if (!r || !r->OK) std::_Exit(4);
        race.join();
        pages.reset();
        std::atexit([] { t->release->Close(); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "check ended");
}

TEST(CheckAny, HealthHostsJoinTheRace) {
  // The empty name, both IP addresses and the repeated name are dropped; the others keep their
  // order.
  SetHealthHosts(
      {"n1.example.com", "", "203.0.113.9", "2001:db8::1", "n1.example.com", "n2.example.com"});
  EXPECT_EQ(HealthHosts(), (std::vector<std::string>{"n1.example.com", "n2.example.com"}));
  CheckEnv env;
  env.pages = {"https://a/generate_204", "https://b/generate_204"};
  auto race = racePages(env);
  ASSERT_EQ(race.size(), 3u);
  // The node host is picked at random for each race, so either name is right.
  EXPECT_TRUE(race[2] == "https://n1.example.com:8770/generate_204" ||
              race[2] == "https://n2.example.com:8770/generate_204")
      << race[2];
  EXPECT_EQ(healthPage("fd00::1"), "https://[fd00::1]:8770/generate_204");
  SetHealthHosts({});
  EXPECT_EQ(racePages(env).size(), 2u);
}

TEST(CheckBulk, ShortBodyAndStall) {
  Pages pages;
  auto t = directTransport();
  ASSERT_TRUE(t);

  // The body ends after 20000 bytes: no stall, no error.
  BulkResult r =
      CheckBulk(base::Context(), *t, 65536, base::seconds(3), base::seconds(8), pages.Env({}));
  // The end of the body reads as zero bytes, which leaves the loop with neither an error nor a
  // stall, though 20000 is less than the 65536 wanted.
  EXPECT_EQ(r.Got, 20000);
  EXPECT_EQ(r.Want, 65536);
  EXPECT_FALSE(r.Stalled);
  EXPECT_FALSE(r.Err) << r.Err.Message();

  // 20000 bytes and then silence: the stall timer ends it without error.
  base::ManualClock clock;
  CheckEnv env = pages.Env({}, &clock);
  // CheckBulk appends "?bytes=65536" to this URL; the trailing "x=" takes that text as its value
  // and leaves stall=1 intact.
  env.bulkURL = pages.URL("/__down?stall=1&x=");
  base::Chan<int64_t> progress(64);
  env.onBulkRead = [&](int64_t got) { progress.TrySend(got); };
  std::optional<BulkResult> got;
  std::jthread bulk([&] {
    got = CheckBulk(base::Context(), *t, 65536, base::seconds(3), base::seconds(8), env);
  });
  // The count is reported after the stall timer is reset, so once 20000 is seen the timer runs
  // from the last read and the 3 s step below is sure to fire it.
  while (true) {
    auto n = progress.RecvFor(base::seconds(10));
    ASSERT_TRUE(n);
    if (*n == 20000) break;
  }
  clock.Advance(base::seconds(3));
  bulk.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Got, 20000);
  EXPECT_TRUE(got->Stalled);
  // The stall sets its flag before it cancels the request, so the read error that follows is
  // recognised and left out.
  EXPECT_FALSE(got->Err) << got->Err.Message();
  // The manual clock moved only by the 3 s step, so the time is exact.
  EXPECT_EQ(got->Took, base::seconds(3));

  env.bulkURL = pages.URL("/__down500");
  env.onBulkRead = nullptr;
  // A status other than 200 returns before the first read, hence the count of 0.
  r = CheckBulk(base::Context(), *t, 100, base::seconds(3), base::seconds(8), env);
  EXPECT_EQ(r.Err.Message(), "код ответа 500");
  EXPECT_EQ(r.Got, 0);
}

}  // namespace
}  // namespace jux::transport
