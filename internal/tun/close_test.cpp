// Closing a tunnel: the flows' tasks end with it, and the adapter goes only
// after the pumps that read and write it have stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "internal/tun/tunnel.h"
#include "lib/base/chan.h"
#include "lib/netstack/wire/ipv4.h"
#include "lib/netstack/wire/tcp.h"
#include "lib/netstack/wire/udp.h"
#include "lib/win/wintun.h"

namespace jux::tun {
namespace {

namespace wire = netstack::wire;

// An IPv4 packet from 10.0.0.2 to 192.0.2.9, as the machine sends it into
// the adapter.
std::vector<uint8_t> ipv4(uint8_t protocol, std::span<const uint8_t> payload) {
  wire::Ipv4Repr ip;
  ip.src = netstack::Address::V4(10, 0, 0, 2);
  ip.dst = netstack::Address::V4(192, 0, 2, 9);
  ip.protocol = protocol;
  ip.payload_len = payload.size();
  // Emit writes the header into the front of pkt, so payload_len must be set by then; the payload
  // is copied in behind it, at kHeaderLen.
  std::vector<uint8_t> pkt(wire::Ipv4Repr::kHeaderLen + payload.size());
  ip.Emit(pkt);
  std::copy(payload.begin(), payload.end(), pkt.begin() + wire::Ipv4Repr::kHeaderLen);
  return pkt;
}

std::vector<uint8_t> tcpSyn(uint16_t port) {
  wire::TcpRepr t;
  t.src_port = 40000;
  t.dst_port = port;
  t.seq = 1000;
  t.flags = wire::kTcpSyn;
  t.window = 65535;
  t.mss = 1380;
  std::vector<uint8_t> seg(t.BufferLen());
  // The TCP checksum covers the addresses through the pseudo-header, so these must match the ones
  // ipv4() writes.
  t.Emit(seg, netstack::Address::V4(10, 0, 0, 2), netstack::Address::V4(192, 0, 2, 9));
  return ipv4(6, seg);
}

std::vector<uint8_t> udpDatagram(uint16_t port, std::string_view text) {
  wire::UdpRepr u;
  u.src_port = 40001;
  u.dst_port = port;
  u.payload = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<uint8_t> seg(u.BufferLen());
  u.Emit(seg, netstack::Address::V4(10, 0, 0, 2), netstack::Address::V4(192, 0, 2, 9));
  return ipv4(17, seg);
}

// A node whose dials hang until their context ends, or until the test lets
// them go (as a dialer that ignores its context would).
struct hangingNode {
  base::Chan<std::string> dialing{8};
  std::atomic<int> running{0};
  std::atomic<int> uncancelled{0};  // dials that ended without their context ending

  DialerPtr dialer() {
    // The lambda keeps a pointer to this node, so the node must outlive the tunnel and the dials
    // that use it.
    return DialerFunc([this](const base::Context& ctx, std::string_view network,
                             std::string_view) -> base::Result<netio::ConnPtr> {
      // Counted before the network name is sent, so a test that has received a name knows that
      // dial is already in running.
      running++;
      dialing.Send(std::string(network));
      // Each dial waits for its own context; one that is never cancelled
      // gives up after a while and is counted, so the test fails, not hangs.
      auto m = std::make_shared<std::mutex>();
      // The callback gets its own copies of the shared pointers, so what it locks and sets stays
      // valid even if it runs after this frame has gone.
      auto cv = std::make_shared<std::condition_variable>();
      auto done = std::make_shared<bool>(false);
      uint64_t id = ctx.OnDone([m, cv, done] {
        std::lock_guard lock(*m);
        *done = true;
        cv->notify_all();
      });
      {
        std::unique_lock lock(*m);
        // The predicate covers a context that ended before the wait began: done is then already
        // true and no wake-up is needed. A false result means 30 seconds passed without
        // cancellation.
        if (!cv->wait_for(lock, std::chrono::seconds(30), [&] { return *done; })) uncancelled++;
      }
      ctx.RemoveOnDone(id);
      running--;
      return std::unexpected(base::Errorf("node: no answer"));
    });
  }
};

// One TCP and one UDP flow are left hanging in their dials before the tunnel is closed. Close has
// to end both contexts and return only when both dials have.
TEST(TunnelClose, EndsHangingDialsAndWaitsForTheirFlows) {
  win::MemoryWintun wintun;
  hangingNode node;
  Config cfg;
  cfg.Name = "jc" + std::to_string(getpid());
  cfg.Wintun = &wintun;
  auto t = Tunnel::Start(base::Context(), node.dialer(), cfg);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE(wintun.Deliver(cfg.Name, tcpSyn(80)));
  ASSERT_TRUE(wintun.Deliver(cfg.Name, udpDatagram(443, "hello")));
  std::set<std::string> seen;
  // Either flow may dial first, so the names go into a set and their order does not matter.
  for (int i = 0; i < 2; i++) {
    auto n = node.dialing.RecvFor(base::seconds(10));
    ASSERT_TRUE(n) << "the flows never reached the node";
    seen.insert(*n);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"tcp", "udp"}));

  ASSERT_TRUE((*t)->Close());
  // Read straight after Close, with no grace period, since the waiting is Close's own job.
  EXPECT_EQ(node.running, 0) << "Close returned while flows were still dialling";
  EXPECT_EQ(node.uncancelled, 0) << "Close left a dial's context running";
  while (node.running > 0) std::this_thread::yield();
  t->reset();
}

// A Wintun whose sessions count the calls in progress; closing an adapter
// while one runs is the fault this looks for.
class watchedWintun : public win::Wintun {
 public:
  // Shared by the wrapper, its adapters and its sessions. inside rises and falls around session
  // calls, while closedUnderACall only grows, so a bad close in an early round still shows at the
  // end.
  struct counts {
    std::atomic<int> inside{0}, closedUnderACall{0};
  };
  std::shared_ptr<counts> c = std::make_shared<counts>();
  win::MemoryWintun inner;

  win::WinResult<std::unique_ptr<win::WintunAdapter>> CreateAdapter(
      const std::string& name, const std::string& type, const win::Guid* guid) override {
    auto a = inner.CreateAdapter(name, type, guid);
    // A failure is passed on as it is; a created adapter is wrapped so that the sessions it starts
    // are counted.
    if (!a) return a;
    return std::unique_ptr<win::WintunAdapter>(new adapter(std::move(*a), c));
  }
  win::WinResult<std::unique_ptr<win::WintunAdapter>> OpenAdapter(
      const std::string& name) override {
    // An adapter opened this way is not wrapped, so its calls and its close go uncounted.
    // openDevice turns to it only after a creation has failed.
    return inner.OpenAdapter(name);
  }

 private:
  // A call is counted only if its method is overridden here with a guard as its first statement.
  class session : public win::WintunSession {
   public:
    session(std::unique_ptr<win::WintunSession> s, std::shared_ptr<counts> c)
        : s_(std::move(s)), c_(std::move(c)) {}
    win::WinResult<std::span<const uint8_t>> ReceivePacket() override {
      in g(*c_);
      return s_->ReceivePacket();
    }
    void ReleaseReceivePacket(std::span<const uint8_t> p) override {
      in g(*c_);
      s_->ReleaseReceivePacket(p);
    }
    win::WinResult<std::span<uint8_t>> AllocateSendPacket(uint32_t size) override {
      in g(*c_);
      return s_->AllocateSendPacket(size);
    }
    void SendPacket(std::span<uint8_t> p) override {
      in g(*c_);
      s_->SendPacket(p);
    }
    uint32_t WaitReadEvent(uint32_t ms) override {
      in g(*c_);
      return s_->WaitReadEvent(ms);
    }
    // Not counted: device::Stop may end the session while other calls are still inside it, and it
    // is those calls that must be over before the adapter closes.
    void End() override { s_->End(); }

   private:
    // Keeps inside raised for as long as it lives, which in the methods above is until the inner
    // call has returned, time spent blocked in WaitReadEvent included.
    struct in {
      explicit in(counts& c) : c_(c) { c_.inside++; }
      ~in() { c_.inside--; }
      counts& c_;
    };
    std::unique_ptr<win::WintunSession> s_;
    std::shared_ptr<counts> c_;
  };
  class adapter : public win::WintunAdapter {
   public:
    adapter(std::unique_ptr<win::WintunAdapter> a, std::shared_ptr<counts> c)
        : a_(std::move(a)), c_(std::move(c)) {}
    uint64_t GetLUID() override { return a_->GetLUID(); }
    win::WinResult<std::unique_ptr<win::WintunSession>> StartSession(uint32_t cap) override {
      auto s = a_->StartSession(cap);
      if (!s) return s;
      return std::unique_ptr<win::WintunSession>(new session(std::move(*s), c_));
    }
    uint32_t Close() override {
      // Looked at before the inner Close, while a call still in progress can be seen in inside.
      if (c_->inside > 0) c_->closedUnderACall++;
      return a_->Close();
    }

   private:
    std::unique_ptr<win::WintunAdapter> a_;
    std::shared_ptr<counts> c_;
  };
};

TEST(TunnelClose, AdapterClosesOnlyAfterThePumpsStop) {
  watchedWintun wintun;
  Config cfg;
  cfg.Name = "jw" + std::to_string(getpid());
  cfg.Wintun = &wintun;
  // A close that comes too early depends on timing, so the race is run 20 times against the same
  // counters and the total is checked once.
  for (int round = 0; round < 20; round++) {
    auto t = Tunnel::Start(base::Context(),
                           DialerFunc([](const base::Context&, std::string_view,
                                         std::string_view) -> base::Result<netio::ConnPtr> {
                             return std::unexpected(base::Errorf("unused"));
                           }),
                           cfg);
    ASSERT_TRUE(t) << t.error().Message();
    // The inbound pump waits in the session when Close comes.
    while (wintun.c->inside == 0) std::this_thread::yield();
    ASSERT_TRUE((*t)->Close());
  }
  EXPECT_EQ(wintun.c->closedUnderACall, 0);
}

}  // namespace
}  // namespace jux::tun
