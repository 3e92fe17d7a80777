#include <mutex>

#include "internal/tun/buffers.h"
#include "internal/tun/forward.h"
#include "lib/base/chan.h"
#include "lib/base/task.h"

namespace jux::tun {

namespace {

constexpr size_t kTCPBuffer = 32 << 10;
constexpr size_t kUDPBuffer = 64 << 10;
constexpr base::Duration kTCPIdle = base::seconds(300);
constexpr base::Duration kTCPIdleLowMemory = base::seconds(60);
constexpr base::Duration kTCPCheck = base::seconds(10);
constexpr base::Duration kUDPIdle = base::seconds(90);
constexpr base::Duration kUDPIdleGame = base::seconds(600);

// Copies from one side to the other until either fails; on end of stream
// closes the other side's write half. Every chunk counts as activity. False
// when the read side broke.
bool copyStream(netio::Conn& from, netio::Conn& to, const flowRecPtr& rec, bool up,
                base::Clock& clock, std::atomic<int64_t>& last, bool lowMemory) {
  copyBuffer cb(kTCPBuffer, lowMemory, tcpBuffers());
  std::span<uint8_t> buf = cb.span();
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return false;
    if (*n == 0) {
      (void)to.CloseWrite();
      return true;
    }
    base::Time now = clock.Now();
    last = now.time_since_epoch().count();
    if (up)
      rec->sent(static_cast<int64_t>(*n), now);
    else
      rec->received(static_cast<int64_t>(*n), now);
    if (!to.Write(std::span<const uint8_t>(buf.data(), *n))) return true;
  }
}

// Relays both ways until both directions end, then calls done on the task
// that ended second. While both are open a quiet connection stays; once one
// has ended, the other may idle only so long: a timer on the clock checks
// it, so that neither task waits on the other's behalf and a short
// connection costs no hand-over beyond its copies. The calling task copies
// what the node sends: a node that answers or closes at once reaches the
// application without a task to wake; a pooled task copies the other way,
// inside the gate, so that the calling task need not wait for it. Without
// the gate (the tunnel is closing) the calling task waits.
//
// An application that reset its connection reads no answer: the node's side
// closes at once rather than after the idle limit. (One that closed its
// socket after its end is told apart where the node's side cannot take the
// end: the dial names the application's socket.) A node's side that broke
// resets the application's at once: it would wait for an answer that will
// not come, and an end of stream would pass a cut-off answer for a whole one.
void relayTCP(std::shared_ptr<netio::Conn> a, std::shared_ptr<netio::Conn> b, const flowRecPtr& rec,
              base::Clock& clock, base::Duration idle, bool lowMemory,
              const std::shared_ptr<taskGate>& gate, std::function<void()> done) {
  struct watch {
    std::mutex mu;      // held by a check while it may close the sides
    int stopped = 0;    // directions ended
    bool over = false;  // both directions ended: the sides may be gone
    std::atomic<int64_t> last{0};
    std::shared_ptr<base::Timer> timer;
    std::function<void()> done;
  };
  auto w = std::make_shared<watch>();
  w->last = clock.Now().time_since_epoch().count();
  w->done = std::move(done);
  auto ended = [w, a, b, &clock, idle] {
    std::function<void()> done;
    {
      std::lock_guard lk(w->mu);
      if (++w->stopped == 2 || w->over) {
        w->over = true;
        // The timer's call holds w: stopping it ends that cycle.
        if (w->timer) w->timer->Stop();
        w->timer.reset();
        if (w->stopped == 2) done = std::move(w->done);
      } else {
        w->timer = clock.AfterFunc(kTCPCheck, [w, a, b, &clock, idle] {
          std::lock_guard lk(w->mu);
          if (w->over || !w->timer) return;
          if (clock.Now().time_since_epoch().count() - w->last.load() > idle.count()) {
            (void)a->Close();
            (void)b->Close();
            return;
          }
          w->timer->Reset(kTCPCheck);
        });
      }
    }
    if (done) done();
  };
  bool inside = gate->enter();
  auto down = std::make_shared<base::WaitGroup>();
  down->Add();
  base::GoPooled([w, a, b, rec, &clock, lowMemory, ended, inside, gate, down] {
    if (!copyStream(*a, *b, rec, true, clock, w->last, lowMemory)) (void)b->Close();
    ended();
    if (inside) gate->leave();
    down->Done();
  });
  if (!copyStream(*b, *a, rec, false, clock, w->last, lowMemory)) (void)a->Abort();
  ended();
  if (!inside) down->Wait();
}

}  // namespace

bool Tunnel::refusedOutright(const EndpointID& id) {
  if (v4only_ && !id.dst.Addr().Unmap().Is4()) return true;
  return dnsRewrite("tcp", id).refuse;
}

void Tunnel::onTCP(std::unique_ptr<tcpRequest> req, bool relayHere) {
  EndpointID id = req->ID();
  if (refusedOutright(id)) return req->Refuse();
  auto rec = pass_.openFlow(id.dst.Addr().String(), "tcp", id.dst.Port(), clock_->Now());
  auto [d, route] = dial("tcp", rec, id);
  if (!d) {
    rec->closed(clock_->Now());
    return req->Refuse();
  }
  auto app = req->Complete();
  if (!app) {
    d->cancel();
    (void)d->conn->Close();
    rec->closed(clock_->Now());
    return;
  }
  std::shared_ptr<netio::Conn> a(std::move(*app)), b(std::move(d->conn));
  auto entry = tcp_.add(
      [a, b] {
        (void)a->Close();
        (void)b->Close();
      },
      "tcp", route, rec, id, names_.of(id.dst.Addr()));
  trim_.started(tcp_.size() + udp_.size());
  if (id.dst.Port() != 53) noteOpen(connOf(entry));
  // A closing tunnel has shut the entry already: the relay ends at once.
  auto relay = [this, a, b, cancel = d->cancel, rec, entry] {
    relayAccepted(a, b, cancel, rec, entry);
  };
  if (relayHere || !spawn(relay)) relay();
}

void Tunnel::relayAccepted(std::shared_ptr<netio::Conn> a, std::shared_ptr<netio::Conn> b,
                           base::CancelFunc cancel, flowRecPtr rec, flowEntryPtr entry) {
  base::Time start = clock_->Now();
  relayTCP(a, b, rec, *clock_, cfg_.LowMemory ? kTCPIdleLowMemory : kTCPIdle, cfg_.LowMemory, gate_,
           [this, a, b, cancel, rec, entry, start] {
             (void)b->Close();
             cancel();
             rec->closed(start);
             (void)a->Close();
             closeEntry(tcp_, entry);
           });
}

void Tunnel::onUDP(std::unique_ptr<udpRequest> req) {
  EndpointID id = req->ID();
  if (v4only_ && !id.dst.Addr().Unmap().Is4()) return;
  auto app = req->Complete();
  if (!app) return;
  std::shared_ptr<netio::Conn> a(std::move(*app));
  if (!spawn([this, a, id] { handleUDP(a, id); })) (void)a->Close();
}

void Tunnel::handleUDP(std::shared_ptr<netio::Conn> a, EndpointID id) {
  if (id.dst.Port() == 53) return handleDNS(std::move(a), id);
  auto rec = pass_.openFlow(id.dst.Addr().String(), "udp", id.dst.Port(), clock_->Now());
  base::Time start = clock_->Now();
  auto [d, route] = dial("udp", rec, id);
  if (!d) {
    rec->closed(start);
    (void)a->Close();
    return;
  }
  std::shared_ptr<netio::Conn> b(std::move(d->conn));
  auto entry = udp_.add(
      [a, b] {
        (void)a->Close();
        (void)b->Close();
      },
      "udp", route, rec, id, names_.of(id.dst.Addr()));
  trim_.started(tcp_.size() + udp_.size());
  noteOpen(connOf(entry));
  base::Duration limit = gameMode() ? kUDPIdleGame : kUDPIdle;
  std::atomic<int64_t> last{clock_->Now().time_since_epoch().count()};
  std::atomic<int> stopped{0};
  auto [wctx, wake] = base::WithCancel(base::Context());
  base::WaitGroup copiers;
  copiers.Add(2);
  // One copier each way, until either side fails.
  auto copy = [&, wake = wake](netio::Conn& from, netio::Conn& to, bool up) {
    base::GoPooled([&, from = &from, to = &to, up, wake] {
      {
        copyBuffer cb(kUDPBuffer, cfg_.LowMemory, udpBuffers());
        std::span<uint8_t> buf = cb.span();
        for (;;) {
          auto n = from->Read(buf);
          if (!n) break;
          if (*n == 0) continue;
          base::Time now = clock_->Now();
          if (up) {
            rec->sent(static_cast<int64_t>(*n), now);
          } else {
            last = now.time_since_epoch().count();
            rec->received(static_cast<int64_t>(*n), now);
          }
          if (!to->Write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
      }
      stopped++;
      wake();
      copiers.Done();
    });
  };
  copy(*a, *b, true);
  copy(*b, *a, false);
  // Every quarter of the limit: a stopped copier or an idle flow ends it.
  for (;;) {
    bool full = base::SleepFor(wctx, limit / 4, *clock_);
    if (stopped > 0) break;
    if (full && clock_->Now().time_since_epoch().count() - last.load() > limit.count()) break;
  }
  (void)a->Close();
  (void)b->Close();
  copiers.Wait();
  closeEntry(udp_, entry);
  d->cancel();
  rec->closed(start);
}

}  // namespace jux::tun
