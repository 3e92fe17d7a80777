/*
 * Drives the path race with scripted candidates instead of real connections. Script stands in for
 * the connect function: it records starts and, for held names, keeps a try waiting until the test
 * releases it or its context ends. Timers sit on a manual clock, so a test that depends on one
 * runs the race on its own thread, waits until the tries have started and the timers are armed,
 * and then advances the clock. Outcomes written on such a thread are read only after the join.
 */
#include "internal/path/race.h"

#include <condition_variable>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace jux::path {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

core::Profile raceProf(std::string name, std::vector<core::Profile> fallbacks = {}) {
  core::Profile p;
  p.Name = std::move(name);
  p.EntryFallbacks = std::move(fallbacks);
  return p;
}

// Candidates by name: what each try answers, and whether it waits for a
// release (or its context) first. Records starts, concurrency and reports.
class Script {
 public:
  // The default is an immediate refusal, so a test lists only the names that should do something
  // else.
  struct Answer {
    bool ok = false;
    base::Duration rtt{};
    bool hold = false;  // wait for Release or the end of the try's context
  };
  // Tries read this map without mu_, so a test changes it only before a race or between races.
  std::map<std::string, Answer> answers;

  // The returned function keeps a pointer to this Script, which must therefore outlive every try
  // of the race.
  Try fn() {
    return [this](const base::Context& ctx, core::Profile p) {
      // The answer is copied at the start, so a held try keeps the one it began with.
      Answer a = answers.count(p.Name) ? answers[p.Name] : Answer{};
      {
        std::lock_guard lock(mu_);
        started_.push_back(p.Name);
        inFlight_++;
        maxInFlight_ = std::max(maxInFlight_, inFlight_);
        cv_.notify_all();
      }
      if (a.hold) {
        // Takes mu_ before notifying: otherwise the wake-up could fall between the waiter's check
        // of ctx.Err() and its sleep, and be lost.
        uint64_t id = ctx.OnDone([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return released_.count(p.Name) || ctx.Err(); });
        }
        // Runs after the lock is dropped, because the callback takes mu_ itself.
        ctx.RemoveOnDone(id);
      }
      std::lock_guard lock(mu_);
      inFlight_--;
      // The context's error comes before the scripted answer: a held success whose context has
      // ended returns as a failure.
      if (ctx.Err()) return Result{false, {}, ctx.Err()};
      return Result{a.ok, a.rtt,
                    a.ok ? base::Error() : base::Errorf("{}: connection refused", p.Name)};
    };
  }
  // A release is remembered, so it also works when it comes before the try begins to wait, and for
  // later tries of that name.
  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    released_.insert(name);
    cv_.notify_all();
  }
  // Counts starts since the Script was made, including tries that have already ended. There is no
  // timeout: if fewer than n tries start, the test hangs here.
  void WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }
  // Keeps the names in the order the race reports them and drops the results, so a failure and a
  // success look alike in Reported.
  std::function<void(const core::Profile&, const Result&)> Recorder() {
    return [this](const core::Profile& p, const Result&) {
      std::lock_guard lock(mu_);
      reported_.push_back(p.Name);
    };
  }
  std::vector<std::string> Reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_, reported_;
  std::set<std::string> released_;
  // maxInFlight_ is a high-water mark: it never falls when tries end.
  int inFlight_ = 0, maxInFlight_ = 0;
};

class RaceTest : public ::testing::Test {
 protected:
  Options opts(base::Duration grace = {}, base::Duration fallbackAfter = {}) {
    Options o;
    o.Grace = grace;
    o.FallbackAfter = fallbackAfter;
    // Reports go to script_ even when a test races with a Script of its own; that one's Reported
    // then stays empty.
    o.OnResult = script_.Recorder();
    o.Clock = &clock_;
    return o;
  }
  // Runs f in a task; join() gives its outcome.
  std::thread run(std::function<Outcome()> f) {
    // out_ is written on the new thread without a lock, so winner() and err() are valid only after
    // join().
    return std::thread([this, f] { out_ = f(); });
  }
  std::string winner() { return std::get<0>(out_).Name; }
  // The race armed n timers of the manual clock (it arms them on its own task).
  void waitTimers(size_t n) {
    while (clock_.Pending() < n) std::this_thread::yield();
  }
  base::Error err() { return std::get<2>(out_); }

  base::ManualClock clock_;
  Script script_;
  Outcome out_;
  const base::Context bg_ = base::Context::Background();
};

TEST_F(RaceTest, EmptyAndAllFailing) {
  auto [p, r, err] = Race(bg_, {}, script_.fn(), opts());
  EXPECT_TRUE(base::Is(err, ErrNoneAnswered));
  // Neither name is scripted, so both are refused at once; both failures must still be reported.
  auto out = Race(bg_, {raceProf("a"), raceProf("b")}, script_.fn(), opts());
  EXPECT_EQ(std::get<2>(out).Message(), "ни одно подключение не ответило");
  EXPECT_THAT(script_.Reported(), UnorderedElementsAre("a", "b"));
}

// Grace is zero here, which elsewhere means waiting for every candidate. The 300 ms success still
// ends the race while three tries are held.
TEST_F(RaceTest, AGoodEnoughSuccessEndsTheRaceAndSilencesTheRest) {
  script_.answers = {{"slow1", {false, {}, true}},
                     {"slow2", {false, {}, true}},
                     {"slow3", {false, {}, true}},
                     {"slow4", {false, {}, true}},
                     {"fast", {true, milliseconds(300)}}};
  Options o = opts();
  o.Parallel = 0;  // four workers
  auto t = run([&] {
    return Race(bg_,
                {raceProf("slow1"), raceProf("slow2"), raceProf("slow3"), raceProf("slow4"),
                 raceProf("fast")},
                script_.fn(), o);
  });
  // The four held tries now occupy all workers, so "fast" cannot have started yet.
  script_.WaitStarted(4);
  EXPECT_EQ(script_.MaxInFlight(), 4);
  script_.Release("slow1");  // frees a worker for "fast"
  t.join();
  EXPECT_EQ(winner(), "fast");
  EXPECT_FALSE(err());
  // The held tries were cancelled and never reported.
  EXPECT_THAT(script_.Reported(), ElementsAre("slow1", "fast"));
}

// "a" answers first with 2 s and starts the grace of 1.5 s. "b" ties with it, and "c" would be
// better with 1 s but is never released, so "a" wins when the grace runs out.
TEST_F(RaceTest, GraceWaitsForABetterPathThenTakesTheBest) {
  // "b" answers the same time as "a", but only after "a" did.
  script_.answers = {
      {"a", {true, seconds(2)}}, {"b", {true, seconds(2), true}}, {"c", {true, seconds(1), true}}};
  auto t = run([&] {
    return Race(bg_, {raceProf("a"), raceProf("b"), raceProf("c")}, script_.fn(),
                opts(milliseconds(1500)));
  });
  // All three must have started, so that "b" and "c" are held inside the race and not just queued.
  script_.WaitStarted(3);
  waitTimers(1);  // the race took "a": its grace timer is armed
  script_.Release("b");
  while (script_.Reported().size() < 2) std::this_thread::yield();
  // Only now, after two reports, is it certain that the answer of "b" reached the race before the
  // grace ended.
  clock_.Advance(milliseconds(1500));
  t.join();
  EXPECT_EQ(winner(), "a");  // of two equal times the earlier stays; "c" was still running

  script_.answers["b"].hold = false;
  script_.answers["c"].hold = false;
  // Nothing is held and no timer has to fire, so this race can run on the test's own thread.
  Outcome all = Race(bg_, {raceProf("a"), raceProf("b"), raceProf("c")}, script_.fn(), opts());
  EXPECT_EQ(std::get<0>(all).Name, "c");  // no grace: every candidate, the lowest time
}

TEST_F(RaceTest, EntryFallbacksRaceAfterTheirTimeOrLast) {
  script_.answers = {{"main", {false, {}, true}}, {"alt", {true, seconds(2)}}};
  auto t = run([&] {
    return Race(bg_, {raceProf("main", {raceProf("alt")})}, script_.fn(), opts({}, seconds(8)));
  });
  script_.WaitStarted(1);
  // The fallback timer must be armed before the clock moves; a timer armed after the jump would
  // count its 8 s from the later time and never fire.
  waitTimers(1);
  clock_.Advance(seconds(8));
  t.join();
  EXPECT_EQ(winner(), "alt");  // beside the still-running main candidate

  Script once;
  // "m1" and "m2" are unscripted and fail at once, so the race gets as far as the fallback, which
  // fails too.
  once.answers = {{"alt", {false}}};
  Outcome out = Race(bg_, {raceProf("m1", {raceProf("alt")}), raceProf("m2")}, once.fn(), opts());
  EXPECT_TRUE(std::get<2>(out));
  auto started = once.Started();
  // Fatal on purpose: the next checks index into the vector.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2], "alt");  // last, and once
  // The two main candidates run side by side, so their order is left open.
  EXPECT_THAT(std::vector<std::string>(started.begin(), started.begin() + 2),
              UnorderedElementsAre("m1", "m2"));
}

TEST_F(RaceTest, FastPathGivesTheLastGoodPathAHeadStart) {
  // The times are only reported figures, nobody waits for them: "last" wins with 3 s against 10 ms
  // because "other" is never started.
  script_.answers = {{"last", {true, seconds(3)}}, {"other", {true, milliseconds(10)}}};
  Outcome out = FastPath(bg_, "last", {raceProf("other"), raceProf("last")}, script_.fn(), opts());
  EXPECT_EQ(std::get<0>(out).Name, "last");
  EXPECT_THAT(script_.Started(), ElementsAre("last"));

  Script failing;
  // "last" is unscripted and refuses. Its fallback "alt" has the lower time, 5 ms against 10 ms,
  // yet "other" wins.
  failing.answers = {{"other", {true, milliseconds(10)}}, {"alt", {true, milliseconds(5)}}};
  out = FastPath(bg_, "last", {raceProf("other"), raceProf("last", {raceProf("alt")})},
                 failing.fn(), opts());
  EXPECT_EQ(std::get<0>(out).Name, "other");
  EXPECT_EQ(failing.Started().front(), "last");

  Script slow;
  slow.answers = {{"last", {true, seconds(1), true}}, {"other", {true, milliseconds(10)}}};
  Outcome late;
  std::thread th([&] {
    late = FastPath(bg_, "last", {raceProf("other"), raceProf("last")}, slow.fn(), opts());
  });
  slow.WaitStarted(1);
  waitTimers(2);                       // the last path's 4 s and the head start
  // 1.2 s is enough for the head start but well short of the 4 s, so "last" is still held when
  // "other" wins.
  clock_.Advance(milliseconds(1200));  // the head start is over: the others race
  th.join();
  EXPECT_EQ(std::get<0>(late).Name, "other");

  // The remembered name is not in the list, so the candidates simply race.
  Script absent;
  absent.answers = {{"x", {true, milliseconds(1)}}};
  EXPECT_EQ(std::get<0>(FastPath(bg_, "gone", {raceProf("x")}, absent.fn(), opts())).Name, "x");
}

// "last" is held past its head start and then fails, and the unscripted "other" is refused. Only
// "alt" is left to answer.
TEST_F(RaceTest, FastPathRacesTheLastPathsFallbacksAloneWhenBothSidesFail) {
  Script s;
  s.answers = {{"last", {false, {}, true}}, {"alt", {true, milliseconds(5)}}};
  Outcome out;
  std::thread th([&] {
    out = FastPath(bg_, "last", {raceProf("other"), raceProf("last", {raceProf("alt")})}, s.fn(),
                   opts());
  });
  s.WaitStarted(1);
  waitTimers(2);
  clock_.Advance(milliseconds(1200));
  // The second start is "other", so the ordinary race is under way before "last" is allowed to
  // fail.
  s.WaitStarted(2);
  s.Release("last");
  th.join();
  EXPECT_EQ(std::get<0>(out).Name, "alt");
  auto started = s.Started();
  // Both the race and the final step could reach "alt"; it must be tried a single time.
  EXPECT_EQ(std::count(started.begin(), started.end(), "alt"), 1);
}

TEST_F(RaceTest, ConnectRetriesOnceWithTheFragmentationFlipped) {
  std::vector<std::optional<bool>> overrides;
  std::vector<bool> learned;
  std::vector<std::string> logs;
  // The override now in force, as the tries see it; SetOverride below keeps it up to date.
  std::optional<bool> current;
  Script s;
  Try tryFn = [&](const base::Context& ctx, core::Profile p) {
    Result r = s.fn()(ctx, p);
    // The script refuses everyone, and only an override of true turns that into a success. So the
    // first race fails and the retry wins.
    if (current && *current) r = Result{true, milliseconds(50)};
    return r;
  };
  Ladder ladder;
  ladder.Fragment = false;
  ladder.SetOverride = [&](std::optional<bool> v) {
    overrides.push_back(v);
    current = v;
  };
  ladder.OnLearned = [&](bool v) { learned.push_back(v); };
  ladder.Logf = [&](const std::string& line) { logs.push_back(line); };
  Outcome out = Connect(bg_, {raceProf("a"), raceProf("b")}, tryFn, opts(), ladder);
  EXPECT_FALSE(std::get<2>(out));
  // The first race sets no override. The retry sets the opposite of ladder.Fragment, and nullopt
  // clears it afterwards.
  EXPECT_EQ(overrides, (std::vector<std::optional<bool>>{true, std::nullopt}));
  EXPECT_EQ(learned, std::vector<bool>{true});
  EXPECT_THAT(logs, ElementsAre("ноды молчат — пробую с фрагментацией и шумом"));

  ladder.Fragment = true;
  overrides.clear();
  learned.clear();
  logs.clear();
  // s.fn() ignores the override, so both races fail. The override must still be cleared, and
  // nothing may be learned.
  out = Connect(bg_, {raceProf("a")}, s.fn(), opts(), ladder);  // the retry fails too
  EXPECT_TRUE(std::get<2>(out));
  EXPECT_EQ(overrides, (std::vector<std::optional<bool>>{false, std::nullopt}));
  EXPECT_TRUE(learned.empty());
  EXPECT_THAT(logs, ElementsAre("с выученной фрагментацией ноды молчат — пробую без неё"));
}

// Each name keeps its lowest time: "a" drops from 300 to 200 and "b" stays at 200. "c" heads the
// list but has no time, so it is passed over.
TEST(Soft, BestOfTheNotedTimes) {
  base::Context bg = base::Context::Background();
  EXPECT_FALSE(BestSoft(bg, {raceProf("a")}).second);
  NoteSoft(bg, "a", milliseconds(1));  // no set: nothing
  base::Context c = WithSoft(bg);
  EXPECT_FALSE(BestSoft(c, {raceProf("a")}).second);
  NoteSoft(c, "a", milliseconds(300));
  NoteSoft(c, "b", milliseconds(200));
  NoteSoft(c, "a", milliseconds(200));
  NoteSoft(c, "b", milliseconds(400));  // higher: kept at 200
  auto [p, ok] = BestSoft(c, {raceProf("c"), raceProf("a"), raceProf("b")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.Name, "a");  // a tie: the earlier in the list
  EXPECT_THAT(
      std::vector<std::string>{Without({raceProf("a"), raceProf("b"), raceProf("a")}, "a")[0].Name},
      ElementsAre("b"));
}

}  // namespace
}  // namespace jux::path
