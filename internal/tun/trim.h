// Gives what a burst of flows freed back to the system a little after the
// burst: the tasks of hundreds of flows leave their memory in the
// allocator's arenas otherwise, where the process keeps it after they end.
// Told of every flow that starts and ends, with the count still live. Must
// be stopped before the clock it was given goes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/base/clock.h"

namespace jux::tun {

class burstTrim {
 public:
  // A burst is at least this many flows at once, and has ended when at most
  // half of them are left; the release follows after kTrimDelay.
  static constexpr size_t kBurst = 32;
  static constexpr base::Duration kTrimDelay = base::seconds(2);

  // release gives the memory back; it is called on the clock's task.
  explicit burstTrim(std::function<void()> release);
  // Releases the heap's free memory on a task of its own: going through
  // every arena takes a while.
  burstTrim();
  ~burstTrim() { Stop(); }
  burstTrim(const burstTrim&) = delete;
  burstTrim& operator=(const burstTrim&) = delete;

  void started(size_t live);
  // The release is timed on clock.
  void ended(size_t live, base::Clock& clock);
  void Stop();

 private:
  struct state {
    std::mutex mu;  // guards the fields below
    size_t live = 0, peak = 0;
    std::shared_ptr<base::Timer> timer;
    bool stopped = false;
    std::function<void()> release;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace jux::tun
