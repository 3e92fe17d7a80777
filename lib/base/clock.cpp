#include "lib/base/clock.h"

#include <thread>
#include <vector>

namespace base {
namespace {

class RealTimer;

// One task serves all real timers: a time-ordered map and a condition
// variable. The task is woken only when the earliest deadline moves earlier
// than the one it sleeps until; a timer pushed later keeps its place in the
// queue and, when that place comes due, queues itself again for its real
// deadline, so re-arming a timer per packet costs no queue work at all.
class TimerQueue {
 public:
  using Steady = std::chrono::steady_clock;
  using Key = std::pair<Steady::time_point, uint64_t>;
  using Queue = std::multimap<Key, std::shared_ptr<RealTimer>>;

  static TimerQueue& Get() {
    static TimerQueue* q = new TimerQueue();  // lives for the whole process
    return *q;
  }

  // Makes sure t is queued no later than at.
  void Place(const std::shared_ptr<RealTimer>& t, Steady::time_point at);
  void Remove(RealTimer& t);

 private:
  TimerQueue() {
    std::thread([this] { Run(); }).detach();
  }
  void Run();

  std::mutex mu_;  // guards everything below and each timer's queue fields
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  Queue queue_;
  bool sleeping_ = false;            // the task waits on cv_
  Steady::time_point wakeAt_;        // until then (max: until notified)
};

class RealTimer : public Timer, public std::enable_shared_from_this<RealTimer> {
 public:
  using Steady = TimerQueue::Steady;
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
    bool was = armed_;
    armed_ = false;
    TimerQueue::Get().Remove(*this);
    spent = std::move(fn_);
    return was;
  }
  bool Reset(Duration d) override {
    std::lock_guard lk(mu_);
    bool was = armed_;
    if (!fn_) return false;
    armLocked(d);
    return was;
  }
  // The queue's entry for this timer came due: the call, or a new entry
  // when the deadline was pushed later meanwhile.
  void Due() {
    std::unique_lock lk(mu_);
    if (!armed_) return;
    if (deadline_ > Steady::now()) {
      TimerQueue::Get().Place(shared_from_this(), deadline_);
      return;
    }
    armed_ = false;
    uint64_t gen = gen_;
    Fn fn = fn_;
    lk.unlock();
    (*fn)();
    lk.lock();
    // Spent unless the call (or another task meanwhile) armed it again; the
    // function and what it captured go outside the lock.
    Fn spent;
    if (gen == gen_) spent = std::move(fn_);
    lk.unlock();
  }

  // Guarded by the queue's mutex.
  bool queued_ = false;
  TimerQueue::Queue::iterator where_;

 private:
  void armLocked(Duration d) {
    ++gen_;
    armed_ = true;
    deadline_ = Steady::now() + std::chrono::duration_cast<Steady::duration>(d);
    TimerQueue::Get().Place(shared_from_this(), deadline_);
  }

  std::mutex mu_;  // guards everything below
  Fn fn_;          // while the timer may run it
  bool armed_ = false;
  Steady::time_point deadline_;
  uint64_t gen_ = 0;  // arming count, to tell a re-arm from within the call
};

void TimerQueue::Place(const std::shared_ptr<RealTimer>& t, Steady::time_point at) {
  std::lock_guard lk(mu_);
  if (t->queued_) {
    if (t->where_->first.first <= at) return;  // comes due early and queues itself again
    auto node = queue_.extract(t->where_);
    node.key() = {at, ++seq_};
    t->where_ = queue_.insert(std::move(node));
  } else {
    t->where_ = queue_.emplace(Key{at, ++seq_}, t);
    t->queued_ = true;
  }
  if (sleeping_ && t->where_ == queue_.begin() && at < wakeAt_) {
    sleeping_ = false;  // one wake is enough until it sleeps again
    cv_.notify_one();
  }
}

void TimerQueue::Remove(RealTimer& t) {
  Queue::node_type node;  // released after the lock: it may hold the last reference
  std::lock_guard lk(mu_);
  if (!t.queued_) return;
  t.queued_ = false;
  node = queue_.extract(t.where_);
}

void TimerQueue::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    auto first = queue_.begin();
    auto now = Steady::now();
    if (first == queue_.end() || first->first.first > now) {
      sleeping_ = true;
      wakeAt_ = first == queue_.end() ? Steady::time_point::max() : first->first.first;
      if (first == queue_.end()) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, wakeAt_);
      }
      sleeping_ = false;
      continue;
    }
    std::shared_ptr<RealTimer> t = std::move(first->second);
    t->queued_ = false;
    queue_.erase(first);
    lk.unlock();
    t->Due();
    t = nullptr;  // the last reference may go here, with what the call captured
    lk.lock();
  }
}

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
    clock_->armedCv_.notify_all();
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
  // A call may have advanced the clock from another task meanwhile: time
  // never goes back.
  if (now_ < end) now_ = end;
}

size_t ManualClock::Pending() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

void ManualClock::AwaitTimer(Duration d) {
  std::unique_lock lk(mu_);
  armedCv_.wait(lk, [&] {
    auto it = timers_.lower_bound({now_ + d, 0});
    return it != timers_.end() && it->first.first == now_ + d;
  });
}

}  // namespace base
