#include "lib/proxy/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace proxy
