#include "lib/proxy/workers.h"

#include <vector>

namespace proxy {

bool Workers::Run(std::function<void()> fn) {
  std::list<Thread> reaped;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (ended_ > 0) {
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->ended) reaped.splice(reaped.end(), threads_, it);
        it = next;
      }
      ended_ = 0;
    }
    if (idle_ > 0) {
      idle_--;
      queue_.push_back(std::move(fn));
      wake_.notify_one();
    } else {
      auto self = threads_.emplace(threads_.end());
      self->t = std::thread([this, self, fn = std::move(fn)]() mutable {
        runThread(self, std::move(fn));
      });
    }
  }
  // An ended thread has only its return left.
  for (auto& t : reaped) t.t.join();
  return true;
}

void Workers::runThread(std::list<Thread>::iterator self, std::function<void()> fn) {
  while (true) {
    fn();
    fn = nullptr;  // what the task captured goes with it, not with the next park
    std::unique_lock lk(mu_);
    if (closed_ || idle_ >= maxIdle_) break;
    idle_++;
    wake_.wait(lk, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) {
      idle_--;
      break;
    }
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  std::lock_guard lk(mu_);
  self->ended = true;
  ended_++;
}

void Workers::Close() {
  std::list<Thread> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    wake_.notify_all();
  }
  // Queued tasks still run: each has a parked thread that takes it before it
  // sees the close. Tasks running now may still call Run (refused), so the
  // list is taken under the lock and joined outside it.
  while (true) {
    {
      std::lock_guard lk(mu_);
      all.splice(all.end(), threads_);
      ended_ = 0;
    }
    if (all.empty()) return;
    for (auto& t : all) t.t.join();
    all.clear();
  }
}

}  // namespace proxy
