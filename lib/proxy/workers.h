// Threads kept for the short tasks of an inbound's connections (serving a
// client, one direction of its relay), so that a new connection wakes a
// parked thread instead of paying for a new one. Every task gets a thread at
// once: a task never waits behind another, which matters because a relay's
// tasks run as long as their connection. Up to maxIdle threads stay parked
// between tasks; more end when their task does. Run may be called from any
// task; Close, from the owner, waits for every task and thread to end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace proxy {

class Workers {
 public:
  explicit Workers(size_t maxIdle) : maxIdle_(maxIdle) {}
  ~Workers() { Close(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts fn on a parked thread or a new one; false (fn not run) once closed.
  bool Run(std::function<void()> fn);
  // Refuses new tasks, lets the running ones finish and joins every thread.
  void Close();

 private:
  struct Thread {
    std::thread t;
    bool ended = false;
  };
  void runThread(std::list<Thread>::iterator self, std::function<void()> fn);

  const size_t maxIdle_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;  // parked threads: a task or the close
  std::deque<std::function<void()>> queue_;  // never longer than the parked threads
  size_t idle_ = 0;  // parked threads no queued task has claimed
  size_t ended_ = 0;  // threads in threads_ that have ended and wait for a join
  bool closed_ = false;
  std::list<Thread> threads_;
};

}  // namespace proxy
