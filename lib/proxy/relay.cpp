#include "lib/proxy/relay.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace proxy {
namespace {

// Shared with the timers, which may fire after Relay has returned.
struct Cutter {
  std::mutex mu;  // guards done and the use of the connections
  bool done = false;
  netio::Conn* a;
  netio::Conn* b;
  void Cut() {
    std::lock_guard lk(mu);
    if (done) return;
    (void)a->Close();
    (void)b->Close();
  }
};

// The idle limit. Traffic only stamps the time; the timer, when it fires,
// looks at the stamp and sleeps again for what is left, so a busy connection
// moves no timer per read.
struct IdleWatch {
  std::atomic<int64_t> last;  // clock.Monotonic() of the latest traffic, ns
  base::Clock& clock;
  base::Duration limit;
  IdleWatch(base::Clock& c, base::Duration l) : last(c.Monotonic().count()), clock(c), limit(l) {}
  void Touch() { last.store(clock.Monotonic().count(), std::memory_order_relaxed); }
  // Left of the limit; zero or less once it has passed.
  base::Duration Left() {
    return limit - (clock.Monotonic() - base::Duration(last.load(std::memory_order_relaxed)));
  }
};

}  // namespace

void Relay(netio::Conn& client, netio::Conn& remote, const PolicyLevel& policy, base::Clock& clock,
           Workers* workers) {
  auto cut = std::make_shared<Cutter>();
  cut->a = &client;
  cut->b = &remote;
  auto watch = std::make_shared<IdleWatch>(clock, policy.connIdle);
  // The timer's function holds no reference to the timer: it re-arms itself
  // through Reset, which works from its own function.
  auto self = std::make_shared<std::weak_ptr<base::Timer>>();
  auto idle = clock.AfterFunc(policy.connIdle, [cut, watch, self] {
    base::Duration left = watch->Left();
    if (left <= base::Duration::zero()) return cut->Cut();
    if (auto t = self->lock()) t->Reset(left);
  });
  *self = idle;
  std::mutex timersMu;  // guards halves
  std::vector<std::shared_ptr<base::Timer>> halves;

  auto copy = [&](netio::Conn& from, netio::Conn& to, base::Duration linger) {
    // Not cleared: a read fills what is sent on.
    auto room = std::make_unique_for_overwrite<uint8_t[]>(policy.bufferSize);
    std::span<uint8_t> buf(room.get(), policy.bufferSize);
    while (true) {
      auto n = from.Read(buf);
      if (!n) {
        cut->Cut();
        return;
      }
      if (*n == 0) {
        // Pass the end on; where the far side cannot be half-closed it
        // learns of it when the linger ends.
        (void)to.CloseWrite();
        auto t = clock.AfterFunc(linger, [cut] { cut->Cut(); });
        std::lock_guard lk(timersMu);
        halves.push_back(std::move(t));
        return;
      }
      watch->Touch();
      if (!to.Write(std::span<const uint8_t>(buf.data(), *n))) {
        cut->Cut();
        return;
      }
    }
  };
  // The upload's end is told under the mutex: Relay cannot return, and take
  // these with it, before the upload has let go of them.
  std::mutex upMu;
  std::condition_variable upCv;
  bool upDone = false;
  auto upload = [&] {
    copy(client, remote, policy.downlinkOnly);
    std::lock_guard lk(upMu);
    upDone = true;
    upCv.notify_one();
  };
  std::jthread own;
  if (!workers || !workers->Run(upload)) own = std::jthread(upload);
  copy(remote, client, policy.uplinkOnly);
  {
    std::unique_lock lk(upMu);
    upCv.wait(lk, [&] { return upDone; });
  }
  {
    std::lock_guard lk(cut->mu);
    cut->done = true;
  }
  idle->Stop();
  for (auto& t : halves) t->Stop();
}

}  // namespace proxy
