#include "lib/proxy/workers.h"

#include <algorithm>
#include <vector>

namespace proxy {

namespace {

Workers::Parking settled(Workers::Parking p) {
  if (p.idleLife <= base::Duration::zero()) p.max = p.keep;
  p.max = std::max(p.max, p.keep);
  if (!p.clock) p.clock = &base::RealClock();
  return p;
}

}  // namespace

Workers::Workers(Parking parking) : s_(std::make_shared<State>(settled(parking))) {}

bool Workers::Run(std::function<void()> fn) {
  State& s = *s_;
  std::list<Thread> reaped;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return false;
    if (s.ended > 0) {
      for (auto it = s.threads.begin(); it != s.threads.end();) {
        auto next = std::next(it);
        if (it->ended) reaped.splice(reaped.end(), s.threads, it);
        it = next;
      }
      s.ended = 0;
    }
    if (s.idle > 0) {
      s.idle--;
      s.fewestIdle = std::min(s.fewestIdle, s.idle);
      s.queue.push_back(std::move(fn));
      s.wake.notify_one();
    } else {
      auto self = s.threads.emplace(s.threads.end());
      self->t = std::thread(
          [this, self, fn = std::move(fn)]() mutable { runThread(self, std::move(fn)); });
    }
  }
  // An ended thread has only its return left.
  for (auto& t : reaped) t.t.join();
  return true;
}

void Workers::runThread(std::list<Thread>::iterator self, std::function<void()> fn) {
  State& s = *s_;
  while (true) {
    fn();
    fn = nullptr;  // what the task captured goes with it, not with the next park
    std::unique_lock lk(s.mu);
    if (s.closed || s.idle >= s.parking.max) break;
    s.idle++;
    armLocked(s_);
    s.wake.wait(lk, [&] { return !s.queue.empty() || s.retire > 0 || s.closed; });
    // The counts stay whole whoever wakes: each parked thread takes a task,
    // a retirement, or (only once closed, when neither is left) itself.
    if (!s.queue.empty()) {
      fn = std::move(s.queue.front());
      s.queue.pop_front();
      continue;
    }
    if (s.retire > 0) {
      s.retire--;
    } else {
      s.idle--;
    }
    break;
  }
  std::lock_guard lk(s.mu);
  self->ended = true;
  s.ended++;
}

void Workers::armLocked(const std::shared_ptr<State>& s) {
  if (s->timer || s->idle <= s->parking.keep || s->closed) return;
  s->fewestIdle = s->idle;
  s->timer = s->parking.clock->AfterFunc(s->parking.idleLife, [weak = std::weak_ptr<State>(s)] {
    if (auto s = weak.lock()) sweep(s);
  });
}

void Workers::sweep(const std::shared_ptr<State>& s) {
  std::lock_guard lk(s->mu);
  s->timer = nullptr;
  if (s->closed) return;
  size_t extra = s->idle > s->parking.keep ? s->idle - s->parking.keep : 0;
  size_t n = std::min(extra, s->fewestIdle);
  if (n > 0) {
    s->idle -= n;
    s->retire += n;
    s->wake.notify_all();
  }
  armLocked(s);
}

void Workers::Close() {
  State& s = *s_;
  std::list<Thread> all;
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    timer = std::move(s.timer);
    s.wake.notify_all();
  }
  if (timer) timer->Stop();
  // Queued tasks still run: each has a parked thread that takes it before it
  // sees the close. Tasks running now may still call Run (refused), so the
  // list is taken under the lock and joined outside it.
  while (true) {
    {
      std::lock_guard lk(s.mu);
      all.splice(all.end(), s.threads);
      s.ended = 0;
    }
    if (all.empty()) return;
    for (auto& t : all) t.t.join();
    all.clear();
  }
}

size_t Workers::Parked() {
  std::lock_guard lk(s_->mu);
  return s_->idle;
}

}  // namespace proxy
