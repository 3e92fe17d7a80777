// The race of Lookup with scripted sources on a manual clock: which answer
// wins, when the TCP sources start, the grace period and the fallbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/resolve/resolve.h"
#include "lib/base/chan.h"

namespace jux::resolve {
namespace {

using base::IPAddr;

IPAddr raceIp(std::string_view s) { return *base::ParseAddr(s); }

// A source whose answer the test hands over when it likes. It counts its
// calls, tells the test when it is called, and otherwise waits for its
// answer or the end of its context.
class Scripted {
 public:
  LookupFunc Func() {
    return [this](const base::Context& ctx, const std::string&) -> base::Result<Addrs> {
      calls_++;
      started_.TrySend(1);
      if (immediate_) return *immediate_;
      auto r = replies_.Recv(ctx);
      if (!r) return base::Fail(ctx.Err());
      return **r;
    };
  }
  // Answers at once from now on.
  void AnswerNow(base::Result<Addrs> r) { immediate_ = r; }
  void Reply(base::Result<Addrs> r) {
    replies_.Send(std::make_shared<base::Result<Addrs>>(std::move(r)));
  }
  bool WaitStarted() { return started_.RecvFor(std::chrono::seconds(10)).has_value(); }
  int Calls() const { return calls_; }

 private:
  std::atomic<int> calls_{0};
  std::optional<base::Result<Addrs>> immediate_;
  base::Chan<int> started_{16};
  base::Chan<std::shared_ptr<base::Result<Addrs>>> replies_{4};
};

class ResolveRace : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.clock = &clock_;
    o.system = system_.Func();
    o.json1 = json1_.Func();
    o.json2 = json2_.Func();
    o.tcp1 = tcp1_.Func();
    o.tcp2 = tcp2_.Func();
    o.own = [this](const std::string& url, const IPAddr&) {
      ownMade_++;
      return url == "https://own.example/dns-query" ? own_.Func() : LookupFunc();
    };
    o.primaryDomain = "site.example";
    o.primaryIP = "203.0.113.50";
    o.onReport = [this] { reports_.TrySend(1); };
    r_ = std::make_unique<Resolver>(std::move(o));
  }
  void TearDown() override { r_.reset(); }

  std::future<base::Result<Addrs>> Start(std::string name) {
    return std::async(std::launch::async,
                      [this, name] { return r_->Lookup(base::Context::Background(), name); });
  }
  // Waits (in real time, as a safety net only) until Lookup has taken n more reports.
  void WaitReports(int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(reports_.RecvFor(std::chrono::seconds(10)));
  }
  static base::Result<Addrs> Get(std::future<base::Result<Addrs>>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
  static base::Error Err(std::string_view text) { return base::Error::New(std::string(text)); }

  base::ManualClock clock_;
  Scripted system_, json1_, json2_, tcp1_, tcp2_, own_;
  std::atomic<int> ownMade_{0};
  base::Chan<int> reports_{64};
  std::unique_ptr<Resolver> r_;
};

TEST_F(ResolveRace, LiteralsOverridesAndFreshCacheAskNobody) {
  r_->SetOverrides({{"Pinned.Example.", {raceIp("198.51.100.1")}}, {"empty.example", {}}});
  r_->remember("pinned.example", {raceIp("198.51.100.2")});
  r_->remember("cached.example", {raceIp("198.51.100.3")});
  clock_.Advance(std::chrono::minutes(9));

  struct Case {
    std::string name;
    Addrs want;
  } cases[] = {
      {"203.0.113.9", {raceIp("203.0.113.9")}},      {"2001:db8::1", {raceIp("2001:db8::1")}},
      {"pinned.example", {raceIp("198.51.100.1")}},  // the override beats a fresh entry
      {"PINNED.example.", {raceIp("198.51.100.1")}}, {"cached.example", {raceIp("198.51.100.3")}},
  };
  for (const auto& c : cases) {
    auto got = r_->Lookup(base::Context::Background(), c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(r_->Override("empty.example"));
  EXPECT_EQ(system_.Calls() + json1_.Calls() + json2_.Calls() + tcp1_.Calls() + tcp2_.Calls(), 0);
}

TEST_F(ResolveRace, LyingSystemResolverIsOverruledByHTTPS) {
  system_.AnswerNow(Addrs{raceIp("127.0.0.1")});
  auto f = Start("blocked.example");
  WaitReports();  // the system's bogus answer: not usable, no grace
  json1_.Reply(Addrs{raceIp("198.51.100.7")});
  auto got = Get(f);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Addrs{raceIp("198.51.100.7")});
  EXPECT_EQ(r_->cached("blocked.example", true), Addrs{raceIp("198.51.100.7")});
  EXPECT_EQ(tcp1_.Calls() + tcp2_.Calls(), 0);
}

TEST_F(ResolveRace, HTTPSAnswerInsideTheGraceBeatsAGoodSystemAnswer) {
  system_.AnswerNow(Addrs{raceIp("198.51.100.9")});
  auto f = Start("a.example");
  WaitReports();
  clock_.Advance(std::chrono::milliseconds(1400));
  json2_.Reply(Addrs{raceIp("::ffff:198.51.100.10"), raceIp("10.0.0.1")});
  auto got = Get(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Addrs{raceIp("198.51.100.10")});  // unmapped, the private one dropped
}

TEST_F(ResolveRace, GraceEndsTheRaceBeforeTheTCPSourcesStart) {
  system_.AnswerNow(Addrs{raceIp("198.51.100.7")});
  auto f = Start("slow-https.example");
  WaitReports();
  clock_.Advance(kGrace);
  auto got = Get(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Addrs{raceIp("198.51.100.7")});
  // The first good answer is kept and stored, though its trust is the lowest.
  EXPECT_EQ(r_->cached("slow-https.example", true), Addrs{raceIp("198.51.100.7")});
  r_.reset();  // waits for the cancelled sources
  EXPECT_EQ(tcp1_.Calls() + tcp2_.Calls(), 0);
}

TEST_F(ResolveRace, TCPSourcesStartAfterTwoSecondsAndOutrankTheSystem) {
  auto f = Start("late.example");
  ASSERT_TRUE(system_.WaitStarted());
  clock_.Advance(std::chrono::milliseconds(1900));
  system_.Reply(Addrs{raceIp("198.51.100.1")});  // grace from 1.9 s to 3.4 s
  WaitReports();
  clock_.Advance(std::chrono::milliseconds(99));
  EXPECT_EQ(tcp1_.Calls() + tcp2_.Calls(), 0);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(tcp1_.WaitStarted());
  ASSERT_TRUE(tcp2_.WaitStarted());
  tcp2_.Reply(Addrs{raceIp("198.51.100.2")});
  WaitReports();
  tcp1_.Reply(Addrs{raceIp("198.51.100.3")});  // equal trust: the earlier report stays
  WaitReports();
  clock_.Advance(std::chrono::milliseconds(1400));
  auto got = Get(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Addrs{raceIp("198.51.100.2")});
  EXPECT_EQ(r_->cached("late.example", true), Addrs{raceIp("198.51.100.2")});
}

TEST_F(ResolveRace, PrivateSystemAnswerIsReturnedUnstoredWhenNothingElseAnswers) {
  system_.AnswerNow(Addrs{raceIp("10.10.34.35")});
  json1_.AnswerNow(base::Fail(Err("json1 down")));
  json2_.AnswerNow(Addrs{});
  tcp1_.AnswerNow(base::Fail(Err("tcp1 down")));
  tcp2_.AnswerNow(base::Fail(Err("tcp2 down")));
  auto f = Start("intranet.example");
  WaitReports(3);
  clock_.Advance(kTCPDelay);  // every source has reported
  auto got = Get(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Addrs{raceIp("10.10.34.35")});
  EXPECT_FALSE(r_->cached("intranet.example", false));
}

TEST_F(ResolveRace, StaleCacheIsUsedOnlyWhenTheRaceGivesNothing) {
  r_->remember("stale.example", {raceIp("198.51.100.30")});
  clock_.Advance(std::chrono::minutes(11));
  system_.AnswerNow(Addrs{raceIp("10.10.34.35")});  // a stale entry beats the system answer
  auto f = Start("stale.example");
  WaitReports();
  clock_.Advance(kLookupTimeout);  // the deadline
  auto got = Get(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Addrs{raceIp("198.51.100.30")});
  EXPECT_EQ(system_.Calls(), 1);
}

TEST_F(ResolveRace, RaceAnswerReplacesASeededEntry) {
  r_->Seed("seeded.example", {raceIp("198.51.100.31")});
  system_.AnswerNow(Addrs{});
  auto g = Start("seeded.example");
  WaitReports();
  json1_.Reply(Addrs{raceIp("198.51.100.32")});
  ASSERT_TRUE(Get(g));
  EXPECT_EQ(r_->cached("seeded.example", true), Addrs{raceIp("198.51.100.32")});
}

TEST_F(ResolveRace, NothingAnswersPrimaryDomainGetsItsBuiltInAddress) {
  for (auto* s : {&system_, &json1_, &json2_, &tcp1_, &tcp2_}) s->AnswerNow(Addrs{});
  auto f = Start("Site.Example");
  WaitReports(3);
  clock_.Advance(kTCPDelay);
  auto got = Get(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Addrs{raceIp("203.0.113.50")});
  // Only the exact name: a subdomain fails.
  auto g = Start("www.site.example");
  WaitReports(3);
  clock_.Advance(kTCPDelay);
  EXPECT_FALSE(Get(g));
}

TEST_F(ResolveRace, FailureNamesTheLastSourceError) {
  system_.AnswerNow(base::Fail(Err("system: no such host")));
  json1_.AnswerNow(base::Fail(Err("json1: refused")));
  json2_.AnswerNow(Addrs{});
  tcp1_.AnswerNow(Addrs{raceIp("127.0.0.1")});
  tcp2_.AnswerNow(Addrs{raceIp("0.0.0.0")});
  auto f = Start("gone.example");
  WaitReports(3);
  clock_.Advance(kTCPDelay);
  auto got = Get(f);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound));
  std::string msg = got.error().Message();
  EXPECT_TRUE(msg == "resolve: адрес не найден: gone.example: json1: refused" ||
              msg == "resolve: адрес не найден: gone.example: system: no such host")
      << msg;
}

TEST_F(ResolveRace, DeadlineWithoutAnyReportFailsWithTheLookupFailure) {
  auto f = Start("silent.example");
  ASSERT_TRUE(system_.WaitStarted());
  clock_.Advance(kTCPDelay);
  ASSERT_TRUE(tcp1_.WaitStarted());
  clock_.Advance(kLookupTimeout - kTCPDelay - std::chrono::milliseconds(1));
  WaitReports();  // the system source's own 3 s limit
  clock_.Advance(std::chrono::milliseconds(1));
  auto got = Get(f);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound));
  EXPECT_EQ(got.error().Message(),
            "resolve: адрес не найден: silent.example: context deadline exceeded");
}

TEST_F(ResolveRace, CancelledCallerStopsWaitingTheDelayedSourcesNeverRun) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f = std::async(std::launch::async, [&, c = ctx] { return r_->Lookup(c, "x.example"); });
  ASSERT_TRUE(system_.WaitStarted());
  cancel();
  EXPECT_FALSE(Get(f));
  clock_.Advance(kLookupTimeout);
  r_.reset();
  EXPECT_EQ(tcp1_.Calls() + tcp2_.Calls(), 0);
  EXPECT_EQ(clock_.Pending(), 0u);
}

// At exit the sources still at work are cancelled and waited for: none runs
// on while the process tears down what it uses.
TEST_F(ResolveRace, StopEndsTheSourcesOfALookupInProgress) {
  auto f = Start("slow.example");
  ASSERT_TRUE(system_.WaitStarted());
  ASSERT_TRUE(json1_.WaitStarted());
  auto stopped = std::async(std::launch::async, [this] { r_->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(Get(f));
}

// What a source's task leaves to its thread's exit (a library's per-thread
// state, such as OpenSSL's) is gone by the time Stop returns: the exit-time
// stop runs before OpenSSL's own clean-up, which must find no thread using
// it. The clean-up here is slow, so a stop that only waited for the sources
// to report would return before it.
struct slowThreadExit {
  std::atomic<int>* ended = nullptr;
  ~slowThreadExit() {
    if (!ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++*ended;
  }
};
thread_local slowThreadExit sourceThreadState;

TEST(ResolveStop, WaitsForTheSourcesThreadsToExit) {
  std::atomic<int> ran{0}, ended{0};
  auto source = [&](Addrs answer) {
    return [&, answer](const base::Context&, const std::string&) -> base::Result<Addrs> {
      sourceThreadState.ended = &ended;
      ran++;
      return answer;
    };
  };
  base::ManualClock clock;
  Options o;
  o.clock = &clock;
  o.system = source({});
  o.json1 = source({ip("198.51.100.40")});
  o.json2 = source({});
  o.tcp1 = o.tcp2 = source({});
  Resolver r(std::move(o));
  auto got = r.Lookup(base::Context::Background(), "x.example");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Addrs{ip("198.51.100.40")});
  r.Stop();
  EXPECT_EQ(ran.load(), 3);  // the TCP sources never ran: the race was over
  EXPECT_EQ(ended.load(), ran.load());
  // A lookup after the stop gets no answer from its sources.
  EXPECT_FALSE(r.Lookup(base::Context::Background(), "y.example"));
  EXPECT_EQ(ran.load(), 3);
}

TEST_F(ResolveRace, ManyLookupsAtOnce) {
  system_.AnswerNow(Addrs{});
  json1_.AnswerNow(Addrs{raceIp("198.51.100.40")});
  std::vector<std::future<base::Result<Addrs>>> fs;
  for (int i = 0; i < 16; ++i) fs.push_back(Start("n" + std::to_string(i % 4) + ".example"));
  for (auto& f : fs) {
    auto got = Get(f);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Addrs{raceIp("198.51.100.40")});
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(r_->cached("n" + std::to_string(i) + ".example", true));
  }
}

TEST_F(ResolveRace, CallersEarlierDeadlineEndsTheRaceBeforeTheTCPSources) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(1), clock_);
  base::ScopedCancel guard(cancel);
  auto f = std::async(std::launch::async, [&, c = ctx] { return r_->Lookup(c, "y.example"); });
  ASSERT_TRUE(system_.WaitStarted());
  clock_.Advance(std::chrono::seconds(1));
  auto got = Get(f);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound));
  clock_.Advance(kLookupTimeout);
  r_.reset();
  EXPECT_EQ(tcp1_.Calls() + tcp2_.Calls(), 0);
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(ResolveRace, OwnPointsAreHTTPSSources) {
  r_->SetOwnDoH({{"https://own.example/dns-query", "192.0.2.1"}});
  auto f = Start("own-answer.example");
  ASSERT_TRUE(own_.WaitStarted());
  own_.Reply(Addrs{raceIp("198.51.100.77")});
  auto got = Get(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Addrs{raceIp("198.51.100.77")});
}

TEST_F(ResolveRace, SetOwnDoHAcceptsOnlyHTTPSPointsWithAnAddress) {
  struct Case {
    std::vector<OwnDoH> points;
    std::string key;
  } cases[] = {
      {{{"http://own.example/dns-query", "192.0.2.1"}}, ""},
      {{{"https://own.example/dns-query", "not-an-ip"}}, ""},
      {{{"https://own.example/dns-query", "[2001:db8::1]"}}, ""},
      {{{"https:///dns-query", "192.0.2.1"}}, ""},
      {{{"https://own.example/dns-query", "2001:db8::1"}},
       "https://own.example/dns-query@2001:db8::1;"},
      {{{"ftp://x/", "192.0.2.1"}, {"https://a.example/q", "192.0.2.2"}},
       "https://a.example/q@192.0.2.2;"},
  };
  for (const auto& c : cases) {
    r_->SetOwnDoH(c.points);
    EXPECT_EQ(r_->ownKey(), c.key) << (c.points.empty() ? "" : c.points[0].URL);
    EXPECT_EQ(r_->ownFuncs().size(), c.key.empty() ? 0u : 1u);
  }

  std::vector<OwnDoH> two{{"https://a.example/q", "192.0.2.2"},
                          {"https://b.example/q", "192.0.2.3"}};
  r_->SetOwnDoH(two);
  int made = ownMade_;
  r_->SetOwnDoH(two);  // the same points keep their sources
  EXPECT_EQ(ownMade_, made);
  r_->SetOwnDoH({two[1], two[0]});  // another order replaces them
  EXPECT_EQ(ownMade_, made + 2);
  EXPECT_EQ(r_->ownKey(), "https://b.example/q@192.0.2.3;https://a.example/q@192.0.2.2;");
  r_->SetOwnDoH({});
  EXPECT_TRUE(r_->ownFuncs().empty());
}

}  // namespace
}  // namespace jux::resolve
