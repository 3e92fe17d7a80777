// Time comes from a Clock so that code with timers can be driven by a manual
// clock in tests. The real clock's timers run on one shared timer task; the
// manual clock fires due timers, in time order, inside Advance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A duration in whole milliseconds, the rest dropped: how records and log
// lines give times.
inline int64_t WholeMillis(Duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// A pending call. A timer holds its function only while it may still run
// it: once the call has returned (and was not re-armed meanwhile) or the
// timer is stopped, the function and what it captured are let go, so a
// function that holds its own timer makes no cycle.
class Timer {
 public:
  virtual ~Timer() = default;
  // Reports whether it prevented the call.
  virtual bool Stop() = 0;
  // Stops, then arms again for d from now; reports whether it was pending.
  // Works while pending or from the timer's own function; a timer that has
  // fired or was stopped stays spent (false): make a new one.
  virtual bool Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Calls fn once after d, on a timer task (real clock) or inside Advance
  // (manual clock). fn must not block for long.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  Duration Since(Time t) { return Now() - t; }
  // A reading that only moves forward, for measuring elapsed time across
  // changes of the wall clock; only differences of two readings mean
  // anything. A manual clock gives Now.
  virtual Duration Monotonic() { return Now().time_since_epoch(); }
};

// The process's real clock (wall time; timers on a monotonic clock).
Clock& RealClock();

// A clock that moves only when told. Timers whose time has come fire, in time
// order and then in the order they were set, during Advance or Set.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  Time Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  void Advance(Duration d);
  // Moves the wall reading (Now) by d at once, as a sleep of the machine or
  // a change of the system clock does. Forward, the timers that come due
  // fire once each, at the new time: a periodic timer misses the beats it
  // slept through. Backward, only Now moves: timers run on a line of their
  // own that never goes back (Monotonic), so nothing fires.
  void Jump(Duration d);
  Duration Monotonic() override;
  // Number of timers armed and not yet fired or stopped.
  size_t Pending();
  // Blocks until a timer due d from now is armed: how a test knows that a
  // task has reached the wait it is about to move the clock past. Waiting
  // for Pending to grow does not tell that, since the task's other timers
  // may stop meanwhile.
  void AwaitTimer(Duration d);

 private:
  class ManualTimer;
  friend class ManualTimer;
  struct Entry {
    std::shared_ptr<ManualTimer> owner;  // armed timers live until fired or stopped
  };
  // Fires the timers due by end, in order; stepping moves now_ to each
  // one's time first, otherwise now_ is end throughout.
  void fireDue(std::unique_lock<std::mutex>& lk, Time end, bool stepping);

  std::mutex mu_;           // guards everything below
  Time now_;                // the timers' line
  Duration wallOffset_{0};  // Now() minus now_, moved only by a backward Jump
  uint64_t seq_ = 0;
  std::multimap<std::pair<Time, uint64_t>, Entry> timers_;
  std::condition_variable armedCv_;  // with mu_: a timer was armed
};

}  // namespace base
