// Context carries cancellation, a deadline and values across API boundaries,
// as Go's context does. It is a cheap shared handle; copies see the same state.
// Cancelling a parent cancels its children. Blocking code either polls Done(),
// waits (Wait, WaitDone), or registers an OnDone callback that wakes it (an
// eventfd write, a condition variable notify).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // Background: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, nil before.
  Error Err() const;
  std::optional<Time> Deadline() const;
  // Time left before the deadline (nullopt without one; zero when past).
  std::optional<Duration> Remaining() const;

  // Blocks until done or until d has passed (real time). True when done.
  bool Wait(Duration d) const;
  void WaitDone() const;

  // Runs fn once when the context is done: at once (in this call) when it is
  // done already, otherwise on the cancelling task, one hook after another.
  // Returns an id for RemoveOnDone. fn must be quick.
  uint64_t OnDone(std::function<void()> fn) const;
  // As std::stop_callback's destructor: a hook not yet started never runs; one
  // running on another task is waited for, so that once this returns the
  // hook touches nothing more. From a hook on the cancelling task it does not
  // wait. Never call it holding a lock that the hook (or whatever the hook
  // cancels) takes.
  void RemoveOnDone(uint64_t id) const;

  // Values: keys are addresses of static objects.
  Context WithValue(const void* key, std::any value) const;
  const std::any* Value(const void* key) const;

  // Keeps values, drops cancellation and deadline (Go's WithoutCancel).
  Context Detached() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                                     Clock& clock);
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The deadline is measured on `clock` (real by default); a manual clock makes
// it fire on Advance.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                           Clock& clock = RealClock());

// Waits d on clock, or until ctx is done. True when the full time passed.
bool SleepFor(const Context& ctx, Duration d, Clock& clock = RealClock());

// Cancels on destruction: `ScopedCancel guard(cancel);`.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace base
