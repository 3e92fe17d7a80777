#include "lib/proxy/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/clock.h"

namespace proxy {
namespace {

// Holds its tasks until opened; counts those that arrived.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  void Enter() {
    std::unique_lock lk(mu);
    arrived++;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void WaitArrived(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Each task gets a thread at once, whether parked threads are kept or not: a
// task that blocks (a relay) never holds up the next. Close lets the running
// tasks finish, and refuses new ones.
TEST(Workers, EveryTaskRunsAtOnceAndCloseWaitsForThem) {
  for (size_t maxIdle : {size_t{0}, size_t{2}, size_t{64}}) {
    SCOPED_TRACE(maxIdle);
    Workers w(maxIdle);
    std::atomic<int> finished{0};
    // Two waves: the second meets the threads the first left parked.
    for (int wave = 0; wave < 2; wave++) {
      Gate gate;
      for (int i = 0; i < 8; i++)
        ASSERT_TRUE(w.Run([&] {
          gate.Enter();
          finished++;
        }));
      gate.WaitArrived(8);
      gate.Open();
      if (wave == 0) {
        while (finished < 8) std::this_thread::yield();
      } else {
        w.Close();
        EXPECT_EQ(finished, 16);
      }
    }
    EXPECT_FALSE(w.Run([] {}));
  }
}

// A task may start another, which runs beside it.
TEST(Workers, TasksStartTasks) {
  Workers w(4);
  std::atomic<int> ran{0};
  Gate inner;
  ASSERT_TRUE(w.Run([&] {
    EXPECT_TRUE(w.Run([&] {
      inner.Enter();
      ran++;
    }));
    inner.WaitArrived(1);
    ran++;
  }));
  inner.WaitArrived(1);
  inner.Open();
  w.Close();
  EXPECT_EQ(ran, 2);
}

void waitParked(Workers& w, size_t n) {
  while (w.Parked() != n) std::this_thread::yield();
}

// Threads beyond keep stay parked while bursts keep needing them, however
// many bursts come, and end once a whole idle life passes in which no task
// needed them, down to keep.
TEST(Workers, ParkedThreadsBeyondKeepLastWhileNeeded) {
  base::ManualClock clock;
  const base::Duration life = base::seconds(10);
  Workers w(Workers::Parking{.keep = 2, .max = 8, .idleLife = life, .clock = &clock});
  std::mutex idsMu;
  std::set<std::thread::id> ids;  // every thread that ran a task
  // n tasks at once; the tasks may still be leaving the gate on return.
  auto wave = [&](int n) {
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(w.Run([&, gate] {
        {
          std::lock_guard lk(idsMu);
          ids.insert(std::this_thread::get_id());
        }
        gate->Enter();
      }));
    gate->WaitArrived(n);
    gate->Open();
  };
  wave(6);
  waitParked(w, 6);
  // Bursts of four every idle life: the four they need stay, reused.
  for (int period = 0; period < 4; period++) {
    wave(4);
    waitParked(w, period == 0 ? 6 : 4);
    clock.Advance(life);
    EXPECT_GE(w.Parked(), 4u);
  }
  EXPECT_EQ(w.Parked(), 4u);
  EXPECT_EQ(ids.size(), 6u);  // no burst had to start a thread
  // Quiet: down to keep, and nothing left armed.
  clock.Advance(life);
  EXPECT_EQ(w.Parked(), 2u);
  clock.Advance(life);
  EXPECT_EQ(w.Parked(), 2u);
  EXPECT_EQ(clock.Pending(), 0u);
  // The survivors still serve.
  wave(2);
  w.Close();
  EXPECT_EQ(ids.size(), 6u);
}

// Tasks one after another run on the thread that parked last, however many
// wait: it is the warm one, and the others are left to age out.
TEST(Workers, TheThreadParkedLastTakesTheNextTask) {
  Workers w(8);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(w.Run([gate] { gate->Enter(); }));
  gate->WaitArrived(4);
  gate->Open();
  waitParked(w, 4);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 10; i++) {
    std::thread::id id;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(w.Run([&] {
      id = std::this_thread::get_id();
      ran = true;
    }));
    while (!ran) std::this_thread::yield();
    waitParked(w, 4);  // back in its place
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1u);
  w.Close();
}

}  // namespace
}  // namespace proxy
