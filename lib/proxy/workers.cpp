#include "lib/proxy/workers.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// A futex of its own rather than a semaphore: the library's semaphore yields
// the processor a few times before it sleeps, a system call each, at every
// park. A wake may come after the slot's thread has gone on (it saw the flag
// first) and parked again at the same address: Wait checks the flag again.
void Workers::Slot::Wake() {
  woken.store(1, std::memory_order_release);
  syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Workers::Slot::Wait() {
  while (woken.load(std::memory_order_acquire) == 0)
    syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

Workers::Workers(Parking parking) : s_(std::make_shared<State>(settled(parking))) {}

bool Workers::Run(std::function<void()> fn) {
  State& s = *s_;
  std::list<Thread> reaped;
  Slot* slot = nullptr;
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
    if (!s.parked.empty()) {
      slot = s.parked.back();
      s.parked.pop_back();
      s.fewestIdle = std::min(s.fewestIdle, s.parked.size());
      slot->fn = std::move(fn);
    } else {
      auto self = s.threads.emplace(s.threads.end());
      self->t = std::thread(
          [this, self, fn = std::move(fn)]() mutable { runThread(self, std::move(fn)); });
    }
  }
  // Woken after the lock, so that it does not wait for it.
  if (slot) slot->Wake();
  // An ended thread has only its return left.
  for (auto& t : reaped) t.t.join();
  return true;
}

void Workers::runThread(std::list<Thread>::iterator self, std::function<void()> fn) {
  State& s = *s_;
  while (fn) {
    fn();
    fn = nullptr;  // what the task captured goes with it, not with the next park
    Slot slot;
    {
      std::lock_guard lk(s.mu);
      if (s.closed || s.parked.size() >= s.parking.max) break;
      s.parked.push_back(&slot);
      armLocked(s_);
    }
    // Taken from the parked list by a task (fn), a retirement or the close.
    slot.Wait();
    fn = std::move(slot.fn);
  }
  std::lock_guard lk(s.mu);
  self->ended = true;
  s.ended++;
}

void Workers::armLocked(const std::shared_ptr<State>& s) {
  if (s->timer || s->parked.size() <= s->parking.keep || s->closed) return;
  s->fewestIdle = s->parked.size();
  s->timer = s->parking.clock->AfterFunc(s->parking.idleLife, [weak = std::weak_ptr<State>(s)] {
    if (auto s = weak.lock()) sweep(s);
  });
}

void Workers::sweep(const std::shared_ptr<State>& s) {
  std::vector<Slot*> retired;
  {
    std::lock_guard lk(s->mu);
    s->timer = nullptr;
    if (s->closed) return;
    size_t idle = s->parked.size();
    size_t extra = idle > s->parking.keep ? idle - s->parking.keep : 0;
    // The threads parked longest go.
    for (size_t n = std::min(extra, s->fewestIdle); n > 0; n--) {
      retired.push_back(s->parked.front());
      s->parked.pop_front();
    }
    armLocked(s);
  }
  for (Slot* slot : retired) slot->Wake();
}

void Workers::Close() {
  State& s = *s_;
  std::list<Thread> all;
  std::shared_ptr<base::Timer> timer;
  std::deque<Slot*> parked;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    timer = std::move(s.timer);
    parked.swap(s.parked);
  }
  if (timer) timer->Stop();
  for (Slot* slot : parked) slot->Wake();
  // Tasks already handed to a thread still run. Tasks running now may still
  // call Run (refused), so the list is taken under the lock and joined
  // outside it.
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
  return s_->parked.size();
}

}  // namespace proxy
