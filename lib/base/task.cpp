#include "lib/base/task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>

namespace base {

namespace {

std::atomic<void (*)()> jobEnd{nullptr};

class pool {
 public:
  static pool& get() {
    static pool* p = new pool();  // its tasks may outlive static destruction
    return *p;
  }

  void run(std::function<void()> fn) {
    {
      std::unique_lock lk(mu_);
      if (idle_ > 0) {
        idle_--;  // taken by this job
        queue_.push_back(std::move(fn));
        // Woken after the lock is let go: a task woken under it would run
        // only to wait for the lock.
        lk.unlock();
        cv_.notify_one();
        return;
      }
      tasks_++;  // the one started below
    }
    try {
      std::thread([this, fn = std::move(fn)]() mutable { work(std::move(fn)); }).detach();
    } catch (...) {
      std::lock_guard lk(mu_);
      tasks_--;
      throw;
    }
  }

  int idle() {
    std::lock_guard lk(mu_);
    return idle_;
  }
  int tasks() {
    std::lock_guard lk(mu_);
    return tasks_;
  }
  static int idleMost() {
    static const int most = std::max(32, 4 * static_cast<int>(std::thread::hardware_concurrency()));
    return most;
  }

 private:
  static constexpr auto kLinger = std::chrono::seconds(10);

  void work(std::function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;  // what the job captured goes now, not at the next one
      if (auto end = jobEnd.load()) end();
      std::unique_lock lk(mu_);
      // Enough wait already: this task's thread and stack go now.
      if (idle_ >= idleMost()) {
        tasks_--;
        return;
      }
      idle_++;
      if (!cv_.wait_for(lk, kLinger, [&] { return !queue_.empty(); })) {
        idle_--;
        tasks_--;
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;   // waiting tasks not yet given a job
  int tasks_ = 0;  // at work or waiting
};

}  // namespace

bool TaskGroup::Go(std::function<void()> fn) {
  std::list<task> reaped;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    if (ended_ > 0) {
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->ended) reaped.splice(reaped.end(), tasks_, it);
        it = next;
      }
      ended_ = 0;
      if (!reaped.empty()) reaping_++;
    }
    auto self = tasks_.emplace(tasks_.end());
    try {
      self->t = std::thread([this, self, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what the task captured goes before it counts as ended
        std::lock_guard lk(mu_);
        self->ended = true;
        ended_++;
      });
    } catch (...) {
      tasks_.erase(self);
      if (!reaped.empty()) reaping_--;
      throw;
    }
  }
  if (reaped.empty()) return true;
  // An ended task has only its thread's exit left, which a Wait or Stop
  // under way waits for too.
  for (auto& t : reaped) t.t.join();
  std::lock_guard lk(mu_);
  if (--reaping_ == 0) reapedCv_.notify_all();
  return true;
}

void TaskGroup::joinAll(bool stop) {
  std::lock_guard serial(stopMu_);
  std::list<task> all;
  {
    std::lock_guard lk(mu_);
    if (stop) stopped_ = true;
    all.splice(all.end(), tasks_);
    ended_ = 0;
  }
  for (auto& t : all) t.t.join();
  std::unique_lock lk(mu_);
  reapedCv_.wait(lk, [&] { return reaping_ == 0; });
}

void TaskGroup::Wait() { joinAll(false); }

void TaskGroup::Stop() { joinAll(true); }

void GoPooled(std::function<void()> fn) { pool::get().run(std::move(fn)); }

int PooledIdle() { return pool::get().idle(); }

int PooledTasks() { return pool::get().tasks(); }

int PooledIdleMost() { return pool::idleMost(); }

void SetPooledJobEnd(void (*fn)()) { jobEnd.store(fn); }

}  // namespace base
