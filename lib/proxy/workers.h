// Threads kept for the short tasks of an inbound's connections (serving a
// client, one direction of its relay), so that a new connection wakes a
// parked thread instead of paying for a new one. Every task gets a thread at
// once: a task never waits behind another, which matters because a relay's
// tasks run as long as their connection. Between tasks a thread parks: `keep`
// threads stay parked however long they wait; beyond them, up to `max` stay
// parked, and those that no task needed for a whole idleLife end. Connections
// that linger after their client has gone (a server that holds them for its
// own time limits) then find their threads waiting for them burst after
// burst, and a quiet inbound shrinks back to `keep`. The thread parked last
// takes the next task, woken alone: its stack, its memory and its core are
// still warm, and the threads that wait longest are the ones that end. Run
// may be called from any task; Close, from the owner, waits for every task
// and thread to end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/clock.h"

namespace proxy {

class Workers {
 public:
  struct Parking {
    size_t keep = 0;               // parked threads that never end while parked
    size_t max = 0;                // parked threads at most; below keep counts as keep
    base::Duration idleLife{};     // zero: threads beyond keep end at once
    base::Clock* clock = nullptr;  // times idleLife; the real clock when null
  };
  // Up to maxIdle threads stay parked, for as long as they wait.
  explicit Workers(size_t maxIdle) : Workers(Parking{.keep = maxIdle, .max = maxIdle}) {}
  explicit Workers(Parking parking);
  ~Workers() { Close(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts fn on a parked thread or a new one; false (fn not run) once closed.
  bool Run(std::function<void()> fn);
  // Refuses new tasks, lets the running ones finish and joins every thread.
  void Close();
  // Threads parked now with no task claimed for them.
  size_t Parked();

 private:
  struct Thread {
    std::thread t;
    bool ended = false;
  };
  // A parked thread's place: whoever takes it from the parked list fills it
  // and then calls Wake, once.
  struct Slot {
    std::function<void()> fn;  // the task; none: end
    std::atomic<uint32_t> woken{0};
    void Wake();
    void Wait();
  };
  // What the threads and the retiring timer share; the timer may outlive
  // the Workers.
  struct State {
    explicit State(Parking p) : parking(p) {}
    const Parking parking;
    std::mutex mu;             // guards everything below
    std::deque<Slot*> parked;  // by the time they parked, the last at the back
    // The fewest parked threads since the timer was armed: that many were
    // not needed all along.
    size_t fewestIdle = 0;
    std::shared_ptr<base::Timer> timer;  // armed while more than keep are parked
    size_t ended = 0;                    // threads in threads that have ended and wait for a join
    bool closed = false;
    std::list<Thread> threads;
  };
  void runThread(std::list<Thread>::iterator self, std::function<void()> fn);
  // Under s->mu: arms the retiring timer when threads beyond keep are parked.
  static void armLocked(const std::shared_ptr<State>& s);
  // The timer: ends the parked threads beyond keep that no task needed.
  static void sweep(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace proxy
