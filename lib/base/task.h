// Tasks. Long-lived tasks are std::jthread members joined by their owner's
// Close. Short one-shot tasks may run detached through Go, and must hold
// (shared) ownership of whatever they touch.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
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
// How many pooled tasks there are, at work or waiting.
int PooledTasks();
// How many may wait for work at once: a task whose job ends with that many
// waiting ends too, so that after a burst of thousands of jobs their
// threads go at once, not a while later.
int PooledIdleMost();

// Runs on a pooled task after each job, before the task waits for the next:
// what a library keeps per thread (OpenSSL's error and random state) is let
// go then, since a task still waiting when the process exits would leak it.
void SetPooledJobEnd(void (*fn)());

// The one-shot tasks of an owner that must end before what they touch does
// (the owner, or a library's state that the process's exit frees): each
// runs on a joinable thread, and Stop joins them all, the thread's own
// exit clean-up included (what a library keeps per thread, such as
// OpenSSL's state and the task's captures). Threads whose work has ended
// are joined as the next task starts. Go, Wait and Stop may be called from
// any task; Wait and Stop not from a task of the group.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a task of the group; false, with fn not run, once Stop has begun.
  bool Go(std::function<void()> fn);
  // Returns when every task started before it has ended, as Stop does, and
  // goes on taking new ones.
  void Wait();
  // Refuses new tasks and returns when every task has ended, also when
  // another Stop is under way.
  void Stop();

 private:
  struct task {
    std::thread t;
    bool ended = false;
  };

  void joinAll(bool stop);

  std::mutex stopMu_;  // held through Wait and Stop, so each waits for the one before
  std::mutex mu_;      // guards the rest
  std::condition_variable reapedCv_;
  std::list<task> tasks_;
  size_t ended_ = 0;  // tasks_ entries whose work has ended
  int reaping_ = 0;   // Go calls joining ended tasks they took from tasks_
  bool stopped_ = false;
};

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
