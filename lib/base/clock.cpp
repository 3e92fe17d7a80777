#include "lib/base/clock.h"

#include <thread>
#include <vector>

namespace base {
namespace {

// One task serves all real timers: a time-ordered map and a condition variable.
class TimerQueue {
 public:
  using Steady = std::chrono::steady_clock;
  struct Slot {
    std::function<void()> fn;
    uint64_t id;
  };

  static TimerQueue& Get() {
    static TimerQueue* q = new TimerQueue();  // lives for the whole process
    return *q;
  }

  uint64_t Add(Duration d, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    auto at = Steady::now() + std::chrono::duration_cast<Steady::duration>(d);
    index_[id] = queue_.emplace(std::make_pair(at, id), Slot{std::move(fn), id});
    cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  using Queue = std::multimap<std::pair<Steady::time_point, uint64_t>, Slot>;
  TimerQueue() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      // Copied: Remove may erase the entry while we wait.
      auto at = first->first.first;
      if (at > Steady::now()) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::function<void()> fn = std::move(first->second.fn);
      index_.erase(first->second.id);
      queue_.erase(first);
      lk.unlock();
      fn();
      fn = nullptr;  // what it captured may arm or stop timers as it goes
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  Queue queue_;
  std::map<uint64_t, Queue::iterator> index_;
};

class RealTimer : public Timer, public std::enable_shared_from_this<RealTimer> {
 public:
  using Fn = std::shared_ptr<std::function<void()>>;
  explicit RealTimer(std::function<void()> fn)
      : fn_(std::make_shared<std::function<void()>>(std::move(fn))) {}
  void Arm(Duration d) {
    std::lock_guard lk(mu_);
    armLocked(d);
  }
  bool Stop() override {
    Fn spent;
    std::lock_guard lk(mu_);
    bool was = TimerQueue::Get().Remove(id_);
    spent = std::move(fn_);
    return was;
  }
  bool Reset(Duration d) override {
    std::lock_guard lk(mu_);
    bool was = TimerQueue::Get().Remove(id_);
    if (!fn_) return false;
    armLocked(d);
    return was;
  }

 private:
  void armLocked(Duration d) {
    uint64_t gen = ++gen_;
    id_ = TimerQueue::Get().Add(d, [self = weak_from_this(), fn = fn_, gen] {
      (*fn)();
      if (auto t = self.lock()) t->fired(gen);
    });
  }
  // After the call: unless the function re-armed the timer, it is spent.
  void fired(uint64_t gen) {
    Fn spent;
    std::lock_guard lk(mu_);
    if (gen == gen_) spent = std::move(fn_);
  }

  std::mutex mu_;  // guards everything below
  Fn fn_;          // while the timer may run it
  uint64_t id_ = 0;
  uint64_t gen_ = 0;  // arming count, to tell a re-arm from within the call
};

class RealClockImpl : public Clock {
 public:
  Time Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  Duration Monotonic() override {
    return std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<RealTimer>(std::move(fn));
    t->Arm(d);
    return t;
  }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl* c = new RealClockImpl();
  return *c;
}

class ManualClock::ManualTimer : public Timer,
                                 public std::enable_shared_from_this<ManualClock::ManualTimer> {
 public:
  using Fn = std::shared_ptr<std::function<void()>>;
  ManualTimer(ManualClock* c, std::function<void()> fn)
      : clock_(c), fn_(std::make_shared<std::function<void()>>(std::move(fn))) {}
  void ArmLocked(Duration d) {
    key_ = {clock_->now_ + d, ++clock_->seq_};
    clock_->timers_.emplace(key_, Entry{shared_from_this()});
    armed_ = true;
  }
  bool Stop() override {
    Fn spent;
    std::lock_guard lk(clock_->mu_);
    bool was = StopLocked();
    spent = std::move(fn_);
    return was;
  }
  bool StopLocked() {
    if (!armed_) return false;
    auto range = clock_->timers_.equal_range(key_);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.owner.get() == this) {
        clock_->timers_.erase(it);
        break;
      }
    }
    armed_ = false;
    return true;
  }
  bool Reset(Duration d) override {
    std::lock_guard lk(clock_->mu_);
    bool was = StopLocked();
    if (!fn_) return false;
    ArmLocked(d);
    return was;
  }
  // All under clock_->mu_.
  ManualClock* clock_;
  Fn fn_;  // while the timer may run it
  std::pair<Time, uint64_t> key_;
  bool armed_ = false;
};

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_ + wallOffset_;
}

Duration ManualClock::Monotonic() {
  std::lock_guard lk(mu_);
  return now_.time_since_epoch();
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<ManualTimer>(this, std::move(fn));
  std::lock_guard lk(mu_);
  t->ArmLocked(d);
  return t;
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  fireDue(lk, now_ + d, true);
}

void ManualClock::Jump(Duration d) {
  std::unique_lock lk(mu_);
  if (d < Duration::zero()) {
    wallOffset_ += d;
    return;
  }
  now_ += d;
  fireDue(lk, now_, false);
}

void ManualClock::fireDue(std::unique_lock<std::mutex>& lk, Time end, bool stepping) {
  for (;;) {
    auto first = timers_.begin();
    if (first == timers_.end() || first->first.first > end) break;
    if (stepping && first->first.first > now_) now_ = first->first.first;
    std::shared_ptr<ManualTimer> owner = first->second.owner;
    ManualTimer::Fn fn = owner->fn_;
    owner->armed_ = false;
    timers_.erase(first);
    lk.unlock();
    (*fn)();  // may arm new timers; they fire in this Advance if due
    lk.lock();
    // Spent unless the call re-armed it; the function goes outside the lock.
    ManualTimer::Fn spent;
    if (!owner->armed_ && owner->fn_ == fn) spent = std::move(owner->fn_);
    lk.unlock();
    spent = nullptr;
    fn = nullptr;
    owner = nullptr;
    lk.lock();
  }
  now_ = end;
}

size_t ManualClock::Pending() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace base
