// A bounded channel between tasks, as Go's buffered channel. Receivers wake on
// a value, on Close, or when their context ends. A capacity of 0 is taken as 1.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "lib/base/context.h"

namespace base {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the channel is closed or ctx ended.
  bool Send(T v, const Context& ctx = Context()) {
    uint64_t id = wakeOn(ctx);
    bool sent = false;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
      if (!closed_ && q_.size() < cap_) {
        q_.push_back(std::move(v));
        cv_.notify_all();
        sent = true;
      }
    }
    ctx.RemoveOnDone(id);  // outside mu_: it waits for a hook that takes mu_
    return sent;
  }

  // Never blocks. False when full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // A value, or nullopt when the channel is closed and drained or ctx ended.
  std::optional<T> Recv(const Context& ctx = Context()) {
    uint64_t id = wakeOn(ctx);
    std::optional<T> v;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
      v = popLocked();
    }
    ctx.RemoveOnDone(id);  // outside mu_: it waits for a hook that takes mu_
    return v;
  }

  // A value, or nullopt after d, or when closed and drained.
  std::optional<T> RecvFor(Duration d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  // Receivers drain what is queued, then get nullopt. Closing twice is fine.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Len() {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  // Registered before taking mu_ (the callback may run at once and takes mu_);
  // since it notifies under mu_, a wake cannot slip between the predicate
  // check and the wait.
  uint64_t wakeOn(const Context& ctx) {
    if (ctx.Done()) return 0;
    return ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }

  const size_t cap_;
  std::mutex mu_;  // guards q_ and closed_
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace base
