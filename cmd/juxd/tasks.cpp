// The daemon's background tasks and the beat of its watchers.

#include "cmd/juxd/daemon.h"

namespace jux::juxd {

void Daemon::go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

namespace {

// The timers of one watcher. A firing queues a tick and arms the next; the
// pending timer holds the chain, and stop breaks it when the watcher ends.
struct Beat : std::enable_shared_from_this<Beat> {
  Beat(base::Clock& c, base::Context r, base::Duration p)
      : clock(c), root(std::move(r)), period(p), ticks(std::make_shared<base::Chan<int>>(1)) {}

  void arm() {
    std::lock_guard lk(mu);
    if (root.Err() || stopped) return;
    next = clock.AfterFunc(period, [self = shared_from_this()] {
      self->ticks->TrySend(1);
      self->arm();
    });
  }
  void once(base::Duration d) {
    std::lock_guard lk(mu);
    first = clock.AfterFunc(d, [t = ticks] { t->TrySend(1); });
  }
  void stop() {
    std::lock_guard lk(mu);
    stopped = true;
    for (auto* t : {&first, &next}) {
      if (*t) (*t)->Stop();
      t->reset();
    }
  }

  base::Clock& clock;
  const base::Context root;
  const base::Duration period;
  const std::shared_ptr<base::Chan<int>> ticks;
  std::mutex mu;  // guards the rest
  bool stopped = false;
  std::shared_ptr<base::Timer> first, next;
};

}  // namespace

void Daemon::every(const base::Context& root, base::Duration period, std::function<void()> tick,
                   std::optional<base::Duration> first) {
  auto beat = std::make_shared<Beat>(clock_, root, period);
  if (first) beat->once(*first);
  beat->arm();
  go([beat, tick = std::move(tick)] {
    while (beat->ticks->Recv(beat->root)) tick();
    beat->stop();
  });
}

}  // namespace jux::juxd
