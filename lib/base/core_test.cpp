#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "lib/base/chan.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/task.h"

namespace base {
namespace {

const Error ErrSentinel = Error::New("sentinel");

TEST(Error, WrapRendersCauseAfterColonAndKeepsIdentity) {
  Error cause = Errorf("read {}: {}", "x", "eof");
  Error e = Errorf("state: файл {} повреждён", "/s.json").Wrap(cause);
  EXPECT_EQ(e.Message(), "state: файл /s.json повреждён: read x: eof");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_FALSE(Is(cause, e));

  Error deep = Errorf("a").Wrap(Errorf("b").Wrap(Errorf("c").Wrap(ErrSentinel)));
  EXPECT_TRUE(Is(deep, ErrSentinel));
  EXPECT_EQ(deep.Message(), "a: b: c: sentinel");
  // A sentinel that is itself given a cause is still the sentinel.
  EXPECT_TRUE(Is(ErrSentinel.Wrap(cause), ErrSentinel));
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrSentinel));
  EXPECT_FALSE(Error());
  EXPECT_EQ(fmt::format("{}", deep), "a: b: c: sentinel");
}

TEST(Error, CopiesOfTemporariesKeepDistinctIdentities) {
  // Sentinels made from temporaries: the originals die at once, and a new
  // error could land at a freed original's address.
  std::vector<Error> sentinels;
  for (int i = 0; i < 64; i++) sentinels.push_back(Error::New("").Wrap(Errorf("e{}", i)));
  for (size_t i = 0; i < sentinels.size(); i++) {
    for (size_t j = 0; j < sentinels.size(); j++) {
      EXPECT_EQ(Is(Errorf("op").Wrap(sentinels[i]), sentinels[j]), i == j) << i << " " << j;
    }
  }
}

TEST(Error, JoinKeepsEveryCause) {
  Error other = Error::New("other");
  Error j = Join({Errorf("a").Wrap(ErrSentinel), Error(), Errorf("b").Wrap(other)});
  EXPECT_EQ(j.Message(), "a: sentinel\nb: other");
  EXPECT_TRUE(Is(j, ErrSentinel));
  EXPECT_TRUE(Is(Errorf("op").Wrap(j), other));
  EXPECT_FALSE(Is(j, Error::New("sentinel")));
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, DetailsAreFoundThroughWrapping) {
  Error e = Errorf("dial").Wrap(FromErrno(ECONNREFUSED, "connect"));
  EXPECT_EQ(ErrnoOf(e), ECONNREFUSED);
  EXPECT_EQ(ErrnoOf(Errorf("plain")), 0);
}

Result<int> half(int x) {
  if (x % 2) return Fail(Errorf("odd {}", x));
  return x / 2;
}
Result<int> quarter(int x) {
  ASSIGN_OR_RETURN(int h, half(x));
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, MacrosPropagate) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().Message(), "odd 3");
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, std::chrono::hours(1));
  std::atomic<int> calls = 0;
  child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(calls, 1);
  child.OnDone([&] { calls++; });  // already done: runs at once
  EXPECT_EQ(calls, 2);
  cancelChild();
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clk;
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(5), clk);
  clk.Advance(seconds(4));
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(*ctx.Remaining(), seconds(1));
  clk.Advance(seconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // A longer child keeps the parent's earlier deadline.
  auto [c2, cancel2] = WithTimeout(ctx, hours(1), clk);
  EXPECT_TRUE(c2.Done());
}

TEST(Context, DetachedKeepsValuesNotCancellation) {
  static int key;
  auto [ctx, cancel] = WithCancel(Context::Background().WithValue(&key, 7));
  Context d = ctx.Detached();
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(d.Done());
  ASSERT_NE(d.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<int>(*d.Value(&key)), 7);
}

TEST(Chan, CancelWakesBlockedRecv) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<int> got = 1;
  std::thread t([&] { got = ch.Recv(ctx); });
  cancel();
  t.join();
  EXPECT_FALSE(got.has_value());
}

TEST(ContextHooks, AHookRemovedBeforeItStartsNeverRuns) {
  std::atomic<bool> removed = false, ranAfterRemoval = false;
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::promise<void> release;
  std::shared_future<void> r = release.get_future().share();
  std::promise<void> in;
  ctx2.OnDone([r, &in] {
    in.set_value();
    (void)r.wait_for(seconds(30));
  });
  uint64_t late = ctx2.OnDone([&] {
    if (removed) ranAfterRemoval = true;
  });
  std::thread t(cancel2);
  in.get_future().wait();  // the first hook runs; the second waits its turn
  EXPECT_TRUE(ctx2.Done());
  ctx2.RemoveOnDone(late);  // not started: returns at once, and it never runs
  removed = true;
  release.set_value();
  t.join();
  EXPECT_FALSE(ranAfterRemoval);
}

TEST(ContextHooks, RemovalWaitsForAHookRunningOnAnotherTask) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> in, release;
  std::shared_future<void> r = release.get_future().share();
  std::atomic<bool> hookReturned = false, removalReturned = false;
  uint64_t id = ctx.OnDone([&, r] {
    in.set_value();
    (void)r.wait_for(seconds(30));
    hookReturned = true;
  });
  std::thread canceller(cancel);
  in.get_future().wait();
  std::thread remover([&] {
    ctx.RemoveOnDone(id);
    EXPECT_TRUE(hookReturned);
    removalReturned = true;
  });
  // However long we wait here, the removal must not return while the hook runs.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(removalReturned);
  release.set_value();
  remover.join();
  canceller.join();
  EXPECT_TRUE(removalReturned);
}

TEST(ContextHooks, RemovalFromTheCancellingTaskDoesNotWait) {
  // A hook removing itself, a hook removing one that ran before it, and one
  // removing a later one (which then never runs): none may block.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithCancel(parent);
  std::vector<int> ran;
  uint64_t first = 0, self = 0, later = 0;
  first = ctx.OnDone([&] { ran.push_back(1); });
  self = ctx.OnDone([&] {
    ran.push_back(2);
    ctx.RemoveOnDone(self);
    ctx.RemoveOnDone(first);
    ctx.RemoveOnDone(later);
  });
  later = ctx.OnDone([&] { ran.push_back(3); });
  // Cancelled through the parent: the hooks run inside the parent's hook.
  std::thread t(cancelParent);
  t.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  cancel();
}

TEST(ContextHooks, ARemovalWaitsForTheChildrenItsHookCancels) {
  // A hook that cancels a child runs the child's hooks within it; removing
  // it waits for those too.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(Context::Background());
  std::promise<void> in, release;
  std::shared_future<void> r = release.get_future().share();
  std::atomic<bool> childHookReturned = false;
  child.OnDone([&, r] {
    in.set_value();
    (void)r.wait_for(seconds(30));
    childHookReturned = true;
  });
  uint64_t id = parent.OnDone(cancelChild);
  std::thread canceller(cancelParent);
  in.get_future().wait();
  std::thread remover([&] {
    parent.RemoveOnDone(id);
    EXPECT_TRUE(childHookReturned);
  });
  std::this_thread::sleep_for(milliseconds(20));
  release.set_value();
  remover.join();
  canceller.join();
}

// The channel's wake-up hook locks the channel's mutex. A receiver that got
// its value while the cancel still runs hooks frees the channel; the hook
// must not run on it after that (valgrind sees a read of freed memory if it
// does: lib_base_valgrind).
TEST(ChanContext, AReceiverFreesTheChannelWhileTheCancelRunsHooks) {
  for (int round = 0; round < 3; round++) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto ch = std::make_unique<Chan<int>>(1);
    std::promise<void> release, in;
    std::shared_future<void> r = release.get_future().share();
    ctx.OnDone([r, &in] {
      in.set_value();
      (void)r.wait_for(seconds(30));
    });
    Chan<int>* raw = ch.get();
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(milliseconds(30));  // the receiver is waiting by then
      cancel();
    });
    std::thread sender([raw, &in, round] {
      in.get_future().wait();
      raw->TrySend(round);
    });
    std::optional<int> got = ch->Recv(ctx);
    sender.join();
    ch.reset();
    release.set_value();  // the hooks after the first run now
    canceller.join();
    EXPECT_TRUE(!got || *got == round);
  }
}

// The same race left to the scheduler, for ThreadSanitizer: the cancel, the
// reply and the receiver each on a task of their own.
TEST(ChanContext, StressReceiverDropsTheChannelAsTheContextEnds) {
  for (int i = 0; i < 2000; i++) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto ch = std::make_shared<Chan<int>>(1);
    std::thread canceller(cancel);
    std::thread sender([reply = ch]() mutable {
      reply->TrySend(1);
      reply.reset();
    });
    std::thread receiver([c = std::move(ch), ctx = ctx]() mutable {
      (void)c->Recv(ctx);
      c.reset();
    });
    canceller.join();
    sender.join();
    receiver.join();
  }
}

TEST(ChanContext, SendAndRecvEndWithTheirContext) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<int> got = 7;
  bool sent = true;
  std::thread s([&] { sent = full.Send(2, ctx); });
  std::thread r([&] { got = empty.Recv(ctx); });
  std::this_thread::sleep_for(milliseconds(10));
  cancel();
  s.join();
  r.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(got);
  EXPECT_EQ(full.Len(), 1u);
}

TEST(Chan, BoundedSendCloseAndDrain) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.RecvFor(milliseconds(1)), 2);
  EXPECT_FALSE(ch.Recv().has_value());
}

// Pooled jobs may block without holding others back, and a task whose job
// has ended takes the next one instead of a new thread starting.
TEST(GoPooled, BlockedJobsHoldNoneBackAndIdleTasksAreReused) {
  Chan<std::thread::id> started(4);
  Chan<int> release(1), released(1);
  GoPooled([&] {
    started.Send(std::this_thread::get_id());
    release.Recv();
    released.Send(0);
  });
  auto blocked = started.RecvFor(seconds(10));
  ASSERT_TRUE(blocked);
  int idle = PooledIdle();
  GoPooled([&] { started.Send(std::this_thread::get_id()); });
  auto second = started.RecvFor(seconds(10));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *blocked);
  // The second job's task waits for work once its job has returned.
  for (auto give_up = std::chrono::steady_clock::now() + seconds(10);
       PooledIdle() <= idle && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::yield();
  GoPooled([&] { started.Send(std::this_thread::get_id()); });
  auto third = started.RecvFor(seconds(10));
  ASSERT_TRUE(third);
  if (idle == 0) {
    EXPECT_EQ(*third, *second);  // the only task waiting
  }
  release.Send(0);
  EXPECT_EQ(released.RecvFor(seconds(10)), 0);
}

// After a burst of jobs at once, no more than PooledIdleMost of their tasks
// stay waiting for work: the others end with their jobs, and their threads
// with them, instead of all lingering.
TEST(GoPooled, ABurstLeavesNoMoreThanTheMostIdle) {
  const int burst = PooledIdleMost() + 50;
  const int busyBefore = PooledTasks() - PooledIdle();
  std::atomic<int> started{0}, done{0};
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  for (int i = 0; i < burst; i++) {
    GoPooled([&, going] {
      started++;
      going.wait();
      done++;
    });
  }
  auto until = [](const std::function<bool()>& cond) {
    for (auto give_up = std::chrono::steady_clock::now() + seconds(30);
         !cond() && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(milliseconds(1));
    return cond();
  };
  ASSERT_TRUE(until([&] { return started.load() == burst; }));  // each on a task of its own
  EXPECT_GE(PooledTasks(), burst);
  go.set_value();
  ASSERT_TRUE(until([&] { return done.load() == burst; }));
  // Every task of the burst has either taken its place among the waiting or
  // ended (a job of an earlier test may have ended meanwhile too).
  ASSERT_TRUE(until([&] { return PooledTasks() - PooledIdle() <= busyBefore; }));
  EXPECT_EQ(PooledIdle(), PooledIdleMost());
  EXPECT_LE(PooledTasks(), busyBefore + PooledIdleMost());
}

// The child's side of ATaskThatCannotStartIsNotCounted: its exit code
// tells what went wrong.
[[noreturn, maybe_unused]] void startWhileThreadsAreRefused() {
  while (PooledIdle() > 0) GoPooled([] {});
  const int before = PooledTasks();
  // One process is all the user may have, so a new thread is refused. Root
  // of the first user namespace is exempt: the child runs as nobody, keeping
  // root as its saved user to come back to.
  const bool root = ::geteuid() == 0;
  if (root && ::setresuid(65534, 65534, 0) != 0) ::_exit(10);
  rlimit saved{};
  ::getrlimit(RLIMIT_NPROC, &saved);
  rlimit one{1, saved.rlim_max};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(10);
  bool refused = false;
  try {
    GoPooled([] {});
  } catch (const std::system_error&) {
    refused = true;
  }
  ::setrlimit(RLIMIT_NPROC, &saved);
  if (root && ::setresuid(0, 0, 0) != 0) ::_exit(10);
  if (!refused) ::_exit(11);
  if (PooledTasks() != before) ::_exit(12);
  std::promise<void> ran;
  GoPooled([&ran] { ran.set_value(); });
  if (ran.get_future().wait_for(seconds(30)) != std::future_status::ready) ::_exit(13);
  ::_exit(0);
}

// A task that cannot be started (the system refuses a thread) is not
// counted: the caller gets the error and the pool the same count as before,
// and the next job starts a task once threads can be had again. Run in a
// forked child: the tasks the pool counts as waiting did not come with the
// fork, so the child first hands them jobs that never run, leaving none to
// take the job under test.
TEST(GoPooled, ATaskThatCannotStartIsNotCounted) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork of many";
#else
  EXPECT_EXIT(startWhileThreadsAreRefused(), ::testing::ExitedWithCode(0), "");
#endif
}

// A group's Stop returns once every task's thread has exited, with what
// the task left to that exit (a library's per-thread state) gone; a slow
// clean-up here shows a stop that only waited for the work itself. Tasks
// that end while others start are joined along the way.
struct slowThreadExit {
  std::atomic<int>* ended = nullptr;
  Chan<int>* exiting = nullptr;  // told as the exit begins, the task's work over
  ~slowThreadExit() {
    if (exiting) exiting->Send(0);
    if (!ended) return;
    std::this_thread::sleep_for(milliseconds(50));
    ++*ended;
  }
};
thread_local slowThreadExit groupThreadState;

// Runs join (a Wait or Stop of g) on a thread of its own while a task of g
// is still at work, then lets the task end and returns once join has.
void joinWhileOneWorks(TaskGroup& g, std::atomic<int>& ended, const std::function<void()>& join) {
  Chan<int> release(1);
  ASSERT_TRUE(g.Go([&] {
    groupThreadState.ended = &ended;
    release.Recv();
  }));
  std::thread joiner(join);
  release.Send(0);
  joiner.join();
}

TEST(TaskGroup, StopJoinsEveryTaskWithItsThreadsExit) {
  std::atomic<int> ended{0};
  TaskGroup g;
  Chan<int> finished(8);
  constexpr int kQuick = 4;
  for (int i = 0; i < kQuick; i++) {
    ASSERT_TRUE(g.Go([&] {
      groupThreadState.ended = &ended;
      finished.Send(0);
    }));
    ASSERT_TRUE(finished.RecvFor(seconds(10)));
  }
  joinWhileOneWorks(g, ended, [&] { g.Stop(); });
  EXPECT_EQ(ended.load(), kQuick + 1);
  EXPECT_FALSE(g.Go([] {}));
  g.Stop();  // a second stop does nothing
}

// Wait joins what was started before it, thread exits included, and the
// group takes new tasks after it, to be joined by the next Wait.
TEST(TaskGroup, WaitJoinsTheStartedTasksAndTakesMore) {
  std::atomic<int> ended{0};
  TaskGroup g;
  for (int round = 1; round <= 2; round++) {
    ASSERT_TRUE(g.Go([&] { groupThreadState.ended = &ended; }));
    joinWhileOneWorks(g, ended, [&] { g.Wait(); });
    EXPECT_EQ(ended.load(), 2 * round);
  }
  g.Stop();
  EXPECT_FALSE(g.Go([] {}));
}

// A task whose work has ended is joined by the next Go, on that Go's
// caller; a Wait or Stop meanwhile still returns only after that join.
TEST(TaskGroup, WaitAndStopWaitForTheExitsThatGoIsJoining) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "Stop" : "Wait");
    std::atomic<int> ended{0};
    TaskGroup g;
    Chan<int> exiting(1), started(1);
    ASSERT_TRUE(g.Go([&] {
      groupThreadState.ended = &ended;
      groupThreadState.exiting = &exiting;
    }));
    ASSERT_TRUE(exiting.RecvFor(seconds(10)));
    // This Go takes the ended task and joins it, through its slow exit.
    std::thread starter([&] { g.Go([&] { started.Send(0); }); });
    ASSERT_TRUE(started.RecvFor(seconds(10)));
    if (stop) {
      g.Stop();
    } else {
      g.Wait();
    }
    EXPECT_EQ(ended.load(), 1);
    starter.join();
  }
}

// The job-end hook runs on the job's own task, after the job has returned
// and before that task can be handed the next one. The hook is a plain
// function, so what it sees lives in globals: each run starts them afresh,
// and the hook counts only the ends of jobs this test started (a job of an
// earlier test or run may end on another task meanwhile).
std::atomic<std::thread::id> hookThread;
std::atomic<int> hookRuns{0};
std::atomic<bool> jobReturned{false};
std::atomic<bool> hookSawReturn{false};
thread_local bool hookJobRan = false;

TEST(GoPooled, JobEndHookRunsOnTheTaskAfterEachJob) {
  hookRuns = 0;
  hookSawReturn = false;
  hookThread = std::thread::id();
  SetPooledJobEnd([] {
    if (!std::exchange(hookJobRan, false)) return;
    hookSawReturn = jobReturned.load();
    hookThread = std::this_thread::get_id();
    hookRuns++;
  });
  Chan<std::thread::id> ran(1);
  GoPooled([&] {
    hookJobRan = true;
    jobReturned = false;
    ran.Send(std::this_thread::get_id());
    jobReturned = true;
  });
  auto id = ran.RecvFor(seconds(10));
  ASSERT_TRUE(id);
  for (auto give_up = std::chrono::steady_clock::now() + seconds(10);
       hookRuns == 0 && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::yield();
  SetPooledJobEnd(nullptr);
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(hookThread.load(), *id);
  EXPECT_TRUE(hookSawReturn);
}

TEST(ManualClock, TimersFireInOrderOnAdvance) {
  ManualClock clk;
  std::vector<int> fired;
  auto t3 = clk.AfterFunc(seconds(3), [&] { fired.push_back(3); });
  clk.AfterFunc(seconds(1), [&] { fired.push_back(1); });  // dropped handle still fires
  auto t2 = clk.AfterFunc(seconds(2), [&] {
    fired.push_back(2);
    clk.AfterFunc(milliseconds(500), [&] { fired.push_back(25); });
  });
  auto stopped = clk.AfterFunc(seconds(2), [&] { fired.push_back(-1); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  clk.Advance(seconds(3));
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 25, 3}));
  EXPECT_EQ(clk.Pending(), 0u);
  // A fired timer is spent; a pending one moves.
  EXPECT_FALSE(t3->Reset(seconds(1)));
  EXPECT_EQ(clk.Pending(), 0u);
  auto t4 = clk.AfterFunc(seconds(1), [&] { fired.push_back(4); });
  EXPECT_TRUE(t4->Reset(seconds(2)));
  clk.Advance(milliseconds(1999));
  EXPECT_EQ(fired.size(), 4u);
  clk.Advance(milliseconds(1));
  EXPECT_EQ(fired.back(), 4);
}

// A task stops one of its timers and arms the one the test waits for: the
// count of pending timers never grows, but the wait sees its timer.
TEST(ManualClock, AwaitTimerWaitsForTheTimerItNames) {
  ManualClock clk;
  auto limit = clk.AfterFunc(seconds(10), [] {});
  std::thread task([&] {
    limit->Stop();
    clk.AfterFunc(seconds(10), [] {})->Stop();  // due the same moment, gone again
    clk.AfterFunc(seconds(3), [] {});
  });
  clk.AwaitTimer(seconds(3));
  EXPECT_EQ(clk.Pending(), 1u);
  task.join();
  clk.AwaitTimer(seconds(3));  // already armed: at once
  clk.Advance(seconds(1));
  clk.AwaitTimer(seconds(2));  // from the clock's new reading
}

// What a timer sets off may move the clock itself (a test's slow step):
// the advance that fired the timer leaves the clock where it was moved to,
// never back at its own end.
TEST(ManualClock, AnAdvanceFromATimerIsKept) {
  ManualClock clk;
  Time start = clk.Now();
  clk.AfterFunc(seconds(5), [&] { clk.Advance(seconds(3)); });
  clk.Advance(seconds(5));
  EXPECT_EQ(clk.Now() - start, seconds(8));
  EXPECT_EQ(clk.Monotonic() - start.time_since_epoch(), seconds(8));
}

// A jump is a sleep or a change of the system clock: forward, what came due
// fires once at the new time; backward, only Now moves and timers wait on.
TEST(ManualClock, JumpFiresWhatIsDueOnce) {
  ManualClock clk;
  Time start = clk.Now();
  std::vector<Time> ticks;
  std::shared_ptr<Timer> ticker;
  ticker = clk.AfterFunc(seconds(5), [&] {
    ticks.push_back(clk.Now());
    ticker->Reset(seconds(5));
  });
  clk.Jump(seconds(60));
  EXPECT_EQ(ticks, (std::vector<Time>{start + seconds(60)}));
  EXPECT_EQ(clk.Monotonic(), (start + seconds(60)).time_since_epoch());
  clk.Jump(-seconds(30));
  EXPECT_EQ(clk.Now(), start + seconds(30));
  EXPECT_EQ(ticks.size(), 1u);
  clk.Advance(seconds(5));
  EXPECT_EQ(ticks.back(), start + seconds(35));
  EXPECT_EQ(clk.Monotonic(), (start + seconds(65)).time_since_epoch());
  ticker->Stop();
}

// An object that holds a timer whose function holds the object: the timer
// lets its function go once it has fired or was stopped, so the pair ends.
// A function that re-arms its own timer keeps it until its second run.
template <typename Fire>
void timersLetTheirFunctionsGo(Clock& clk, Fire fire) {
  struct Holder {
    std::shared_ptr<Timer> t;
  };
  auto fired = std::make_shared<Holder>(), stopped = std::make_shared<Holder>(),
       again = std::make_shared<Holder>();
  std::weak_ptr<Holder> firedW = fired, stoppedW = stopped, againW = again;
  std::atomic<int> runs = 0;
  Chan<bool> second(1);
  fired->t = clk.AfterFunc(milliseconds(1), [fired] {});
  stopped->t = clk.AfterFunc(hours(1), [stopped] {});
  // Armed far off and brought near once the holder has it: a real timer
  // could otherwise run before the assignment, and find no timer to re-arm.
  again->t = clk.AfterFunc(hours(1), [again, &runs, &second] {
    if (++runs == 1)
      again->t->Reset(milliseconds(1));
    else
      second.TrySend(true);
  });
  again->t->Reset(milliseconds(1));
  EXPECT_TRUE(stopped->t->Stop());
  fired.reset();
  stopped.reset();
  again.reset();
  EXPECT_TRUE(stoppedW.expired());
  fire(second);
  EXPECT_TRUE(firedW.expired());
  EXPECT_TRUE(againW.expired());
  EXPECT_EQ(runs, 2);
}

TEST(ManualClock, TimersLetTheirFunctionsGo) {
  ManualClock clk;
  timersLetTheirFunctionsGo(clk, [&](Chan<bool>&) {
    clk.Advance(milliseconds(1));
    clk.Advance(milliseconds(1));
  });
}

TEST(RealClock, TimersLetTheirFunctionsGo) {
  // One task runs every real timer in time order: a timer armed after the
  // second run runs after that run and its clean-up are done.
  timersLetTheirFunctionsGo(RealClock(), [](Chan<bool>& second) {
    ASSERT_EQ(second.RecvFor(seconds(10)), true);
    Chan<bool> done(1);
    auto mark = RealClock().AfterFunc(Duration::zero(), [&] { done.Send(true); });
    EXPECT_EQ(done.RecvFor(seconds(10)), true);
  });
}

// Deadlines moved either way on the real clock: one moved earlier than what
// the timer task sleeps until wakes it; one moved later fires once, at its
// new time; one moved later and then stopped never runs.
TEST(RealClock, ResetMovesTheDeadlineEitherWay) {
  auto far = RealClock().AfterFunc(hours(1), [] {});
  Chan<int> fired(8);
  auto earlier = RealClock().AfterFunc(hours(2), [&] { fired.Send(1); });
  EXPECT_TRUE(earlier->Reset(milliseconds(1)));
  EXPECT_EQ(fired.RecvFor(seconds(10)), 1);

  // The timer task is held inside a call while timers are armed and pushed
  // later, so their first deadlines pass before it looks at them.
  Chan<int> held(1), release(1);
  auto hold = RealClock().AfterFunc(milliseconds(1), [&] {
    held.Send(0);
    release.Recv();
  });
  ASSERT_EQ(held.RecvFor(seconds(10)), 0);
  auto later = RealClock().AfterFunc(milliseconds(1), [&] { fired.Send(2); });
  auto stopped = RealClock().AfterFunc(milliseconds(1), [&] { fired.Send(3); });
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(later->Reset(milliseconds(30)));
  EXPECT_TRUE(stopped->Reset(hours(1)));
  EXPECT_TRUE(stopped->Stop());
  release.Send(0);
  EXPECT_EQ(fired.RecvFor(seconds(10)), 2);
  // The one timer task has left later's call once it runs the next one.
  auto mark = RealClock().AfterFunc(milliseconds(1), [&] { fired.Send(4); });
  EXPECT_EQ(fired.RecvFor(seconds(10)), 4);
  EXPECT_FALSE(later->Reset(milliseconds(1)));

  // Had the fired timer armed again, it would come due before this one.
  auto mark2 = RealClock().AfterFunc(milliseconds(20), [&] { fired.Send(5); });
  EXPECT_EQ(fired.RecvFor(seconds(10)), 5);
  EXPECT_FALSE(fired.TryRecv());
  EXPECT_TRUE(far->Stop());
}

}  // namespace
}  // namespace base
