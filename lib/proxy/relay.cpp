#include "lib/proxy/relay.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "lib/proxy/tracked_conn.h"

namespace proxy {
namespace {

// Shared with the timers, which may fire after Relay has returned.
struct Cutter {
  std::mutex mu;  // guards done and the use of the connections
  bool done = false;
  netio::Conn* a;  // the client
  netio::Conn* b;  // the remote
  void Cut() {
    std::lock_guard lk(mu);
    if (done) return;
    (void)a->Close();
    (void)b->Close();
  }
  // The remote broke (a read failed, not at its end): the client hears a
  // reset, since an end of stream would pass a cut-off answer for a whole
  // one.
  void CutBroken() {
    std::lock_guard lk(mu);
    if (done) return;
    (void)a->Abort();
    (void)b->Close();
  }
  // The wait for an answer after the client's end ran out: a remote that
  // never answered failed the request (a server that keeps a connection it
  // will not serve shows so, and only so), one that did has just gone quiet.
  void CutUnanswered(base::Duration waited) {
    std::lock_guard lk(mu);
    if (done) return;
    TrackedConn::Unanswered(*b, waited);
    (void)a->Close();
    (void)b->Close();
  }
};

// When traffic last moved either way. Traffic only stamps the time; a
// limit's timer, when it fires, looks at the stamp and sleeps again for what
// is left, so a busy connection moves no timer per read.
struct Stamp {
  std::atomic<int64_t> last;  // clock.Monotonic(), ns
  base::Clock& clock;
  explicit Stamp(base::Clock& c) : last(c.Monotonic().count()), clock(c) {}
  void Touch() { last.store(clock.Monotonic().count(), std::memory_order_relaxed); }
  base::Duration Since() {
    return clock.Monotonic() - base::Duration(last.load(std::memory_order_relaxed));
  }
};

// Cuts both connections once nothing has moved for limit: its timer, when
// it fires, looks at the stamp and arms a new one for what is left. The
// timer is set under the lock its function takes, so a function that fires
// at once finds it in place; Stop ends the cycle from any task.
class QuietCut : public std::enable_shared_from_this<QuietCut> {
 public:
  // afterClientsEnd: the wait for an answer once the client has ended.
  static std::shared_ptr<QuietCut> Start(base::Clock& clock, base::Duration limit,
                                         std::shared_ptr<Stamp> stamp, std::shared_ptr<Cutter> cut,
                                         bool afterClientsEnd = false) {
    std::shared_ptr<QuietCut> q(
        new QuietCut(clock, limit, std::move(stamp), std::move(cut), afterClientsEnd));
    std::lock_guard lk(q->mu_);
    q->armLocked(limit);
    return q;
  }
  void Stop() {
    std::shared_ptr<base::Timer> t;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      t = std::move(timer_);
    }
    if (t) t->Stop();
  }

 private:
  QuietCut(base::Clock& clock, base::Duration limit, std::shared_ptr<Stamp> stamp,
           std::shared_ptr<Cutter> cut, bool afterClientsEnd)
      : clock_(clock),
        limit_(limit),
        stamp_(std::move(stamp)),
        cut_(std::move(cut)),
        afterClientsEnd_(afterClientsEnd) {}
  void armLocked(base::Duration d) {
    timer_ = clock_.AfterFunc(d, [self = weak_from_this()] {
      if (auto q = self.lock()) q->fire();
    });
  }
  void fire() {
    base::Duration left = limit_ - stamp_->Since();
    if (left <= base::Duration::zero())
      return afterClientsEnd_ ? cut_->CutUnanswered(limit_) : cut_->Cut();
    std::lock_guard lk(mu_);
    if (!stopped_) armLocked(left);
  }

  base::Clock& clock_;
  const base::Duration limit_;
  const std::shared_ptr<Stamp> stamp_;
  const std::shared_ptr<Cutter> cut_;
  const bool afterClientsEnd_;
  std::mutex mu_;  // guards stopped_ and timer_
  bool stopped_ = false;
  std::shared_ptr<base::Timer> timer_;
};

}  // namespace

void Relay(netio::Conn& client, netio::Conn& remote, const PolicyLevel& policy, base::Clock& clock,
           Workers* workers) {
  auto cut = std::make_shared<Cutter>();
  cut->a = &client;
  cut->b = &remote;
  auto stamp = std::make_shared<Stamp>(clock);
  auto idle = QuietCut::Start(clock, policy.connIdle, stamp, cut);
  std::mutex timersMu;  // guards lingers
  std::vector<std::shared_ptr<QuietCut>> lingers;

  auto copy = [&](netio::Conn& from, netio::Conn& to, base::Duration linger, bool up) {
    // Not cleared: a read fills what is sent on.
    auto room = std::make_unique_for_overwrite<uint8_t[]>(policy.bufferSize);
    std::span<uint8_t> buf(room.get(), policy.bufferSize);
    while (true) {
      auto n = from.Read(buf);
      if (!n) {
        up ? cut->Cut() : cut->CutBroken();
        return;
      }
      if (*n == 0) {
        // Pass the end on where the far side takes one; where it cannot
        // (Trojan, Shadowsocks) it learns of it when the connection closes.
        // Either way the other direction goes on while it moves, and stops
        // after linger without traffic: an answer may be long, but one
        // that never comes must not hold the connection.
        (void)to.CloseWrite();
        stamp->Touch();
        auto t = QuietCut::Start(clock, linger, stamp, cut, up);
        std::lock_guard lk(timersMu);
        lingers.push_back(std::move(t));
        return;
      }
      stamp->Touch();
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
    copy(client, remote, policy.downlinkOnly, true);
    std::lock_guard lk(upMu);
    upDone = true;
    upCv.notify_one();
  };
  std::jthread own;
  if (!workers || !workers->Run(upload)) own = std::jthread(upload);
  copy(remote, client, policy.uplinkOnly, false);
  {
    std::unique_lock lk(upMu);
    upCv.wait(lk, [&] { return upDone; });
  }
  {
    std::lock_guard lk(cut->mu);
    cut->done = true;
  }
  idle->Stop();
  for (auto& t : lingers) t->Stop();
}

}  // namespace proxy
