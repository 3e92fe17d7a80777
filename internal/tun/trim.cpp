/*
 * Keeps the peak of live flows and, once a burst has halved, arms one timer that resets the peak
 * and calls release.
 */
#include "internal/tun/trim.h"

#include "lib/base/heap.h"
#include "lib/base/task.h"

namespace jux::tun {

burstTrim::burstTrim(std::function<void()> release) { s_->release = std::move(release); }

burstTrim::burstTrim() : burstTrim([] { base::GoPooled(base::ReleaseFreeMemory); }) {}

void burstTrim::started(size_t live) {
  std::lock_guard lk(s_->mu);
  s_->live = live;
  if (live > s_->peak) s_->peak = live;
}

void burstTrim::ended(size_t live, base::Clock& clock) {
  std::lock_guard lk(s_->mu);
  s_->live = live;
  // A peak of 40 arms the timer at 20 live flows, not at 21.
  if (s_->stopped || s_->timer || s_->peak < kBurst || live > s_->peak / 2) return;
  // The state holds the timer, so a strong pointer could keep both alive.
  std::weak_ptr<state> w = s_;
  s_->timer = clock.AfterFunc(kTrimDelay, [w] {
    auto s = w.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      if (s->stopped) return;
      s->timer.reset();
      // The next burst is counted from what is left now.
      s->peak = s->live;
    }
    s->release();
  });
}

void burstTrim::Stop() {
  std::shared_ptr<base::Timer> t;
  {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
    t = std::move(s_->timer);
  }
  // Called unlocked, since a callback already running may need the mutex.
  if (t) t->Stop();
}

}  // namespace jux::tun
