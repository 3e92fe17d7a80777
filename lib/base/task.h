// Tasks. Long-lived tasks are std::jthread members joined by their owner's
// Close. Short one-shot tasks may run detached through Go, and must hold
// (shared) ownership of whatever they touch.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace base {

inline void Go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Runs fn on a task of its own, as Go does, but takes the task from those
// whose earlier work has ended and that wait a while for more: a burst of
// short jobs (a connection's handler, one direction of its relay) does not
// start a thread each. fn may block as long as it likes; it must leave its
// task as it found it (no change of namespace, signal mask or thread-local
// state that outlives it).
void GoPooled(std::function<void()> fn);

// How many pooled tasks wait for work now.
int PooledIdle();

// Runs on a pooled task after each job, before the task waits for the next:
// what a library keeps per thread (OpenSSL's error and random state) is let
// go then, since a task still waiting when the process exits would leak it.
void SetPooledJobEnd(void (*fn)());

// Counts running work; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    n_ += n;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Runs fn once, however many tasks call Do.
class Once {
 public:
  template <typename F>
  void Do(F&& fn) {
    std::call_once(flag_, std::forward<F>(fn));
  }

 private:
  std::once_flag flag_;
};

}  // namespace base
