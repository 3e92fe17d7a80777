// TCP state scripts: a stack on a manual clock talks to a scripted peer
// through its link; the test injects segments and checks what the stack
// sends back. Names read State_Event_Outcome.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base/clock.h"
#include "lib/netio/tun_offload.h"
#include "lib/netstack/netstack.h"
#include "lib/netstack/wire/icmp.h"
#include "lib/netstack/wire/ipv4.h"
#include "lib/netstack/wire/tcp.h"
#include "lib/netstack/wire/udp.h"

namespace netstack {
namespace {

using namespace wire;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Seg {
  TcpRepr r;
  std::vector<uint8_t> data;
  std::string Text() const { return std::string(data.begin(), data.end()); }
};

constexpr uint32_t kPeerIss = 5000;
constexpr uint16_t kPeerPort = 7000;

// A manual clock's time, counting the calls of the timers it hands out:
// each is a wake-up of the real clock's task.
class CountingClock : public base::Clock {
 public:
  explicit CountingClock(base::ManualClock& inner) : inner_(inner) {}
  base::Time Now() override { return inner_.Now(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return inner_.AfterFunc(d, [this, fn = std::move(fn)] {
      fired++;
      fn();
    });
  }
  std::atomic<int> fired{0};

 private:
  base::ManualClock& inner_;
};

class Script {
 public:
  explicit Script(TcpOptions t = {}) {
    Options o;
    o.clock = &timers;
    o.tcp = t;
    auto h = NewHostStack({us}, 1500, 1024, o);
    link = h->link;
    stack = std::move(h->stack);
  }

  // A segment from the peer to our port `port`.
  Seg Make(uint8_t flags, uint32_t seq, uint32_t ack, std::string_view data = "",
           uint16_t window = 65535) {
    Seg s;
    s.r.src_port = kPeerPort;
    s.r.dst_port = port;
    s.r.flags = flags;
    s.r.seq = seq;
    s.r.ack = ack;
    s.r.window = window;
    s.data.assign(data.begin(), data.end());
    return s;
  }
  void Send(Seg s) {
    s.r.payload = s.data;
    Inject(kProtoTCP, s.r.BufferLen(), [&](std::span<uint8_t> b) { s.r.Emit(b, peer, us); });
  }
  void Inject(uint8_t proto, size_t len, const std::function<void(std::span<uint8_t>)>& fill) {
    link->Inject(Build(proto, len, fill));
  }
  Packet Build(uint8_t proto, size_t len, const std::function<void(std::span<uint8_t>)>& fill) {
    Ipv4Repr ip{peer, us, proto, 64, 0, 1, true, len};
    Packet p(20 + len);
    ip.Emit(p);
    fill(std::span<uint8_t>(p).subspan(20));
    return p;
  }
  // Segments that arrive in one read of the device.
  void SendBatch(std::vector<Seg> segs) {
    std::vector<Packet> packets;
    for (Seg& s : segs) {
      s.r.payload = s.data;
      packets.push_back(
          Build(kProtoTCP, s.r.BufferLen(), [&](std::span<uint8_t> b) { s.r.Emit(b, peer, us); }));
    }
    std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());
    link->InjectBatch(spans);
  }
  // The next packet the stack sent, as IPv4 protocol and payload.
  std::optional<std::pair<uint8_t, Packet>> RecvIp() {
    auto p = link->TryRead();
    if (!p) return std::nullopt;
    auto v = Ipv4View::Checked(*p);
    EXPECT_TRUE(v);
    EXPECT_TRUE(Ipv4Repr::Parse(*v));
    auto pl = v->Payload();
    return std::pair{v->Protocol(), Packet(pl.begin(), pl.end())};
  }
  std::optional<Seg> Recv() {
    auto p = RecvIp();
    if (!p) return std::nullopt;
    EXPECT_EQ(p->first, kProtoTCP);
    auto v = TcpView::Checked(p->second);
    auto r = TcpRepr::Parse(*v, us, peer);
    EXPECT_TRUE(r) << "bad checksum in our own segment";
    Seg s{*r, std::vector<uint8_t>(r->payload.begin(), r->payload.end())};
    s.r.payload = {};
    return s;
  }
  // On a link that takes large segments: the next segment, with the size
  // of the pieces the device is to cut it into (0: sent whole).
  std::optional<std::pair<Seg, uint16_t>> RecvLarge() {
    auto p = link->TryReadSegment();
    if (!p) return std::nullopt;
    // The device completes a large segment's checksum; the rest come whole.
    if (p->gso_size > 0) {
      EXPECT_TRUE(
          netio::tun::FinishReceived({.flags = 1, .csum_start = 20, .csum_offset = 16}, p->data));
    }
    auto v = Ipv4View::Checked(p->data);
    EXPECT_TRUE(v);
    EXPECT_TRUE(v->DontFrag());
    auto tv = TcpView::Checked(v->Payload());
    auto r = TcpRepr::Parse(*tv, us, peer);
    EXPECT_TRUE(r) << "bad checksum in our own segment";
    if (!r) return std::nullopt;
    Seg s{*r, std::vector<uint8_t>(r->payload.begin(), r->payload.end())};
    return std::pair{s, p->gso_size};
  }
  // A timer's segment may reach the link from the pump a moment after the
  // clock moved: wait for it rather than look once.
  Seg ExpectSent() { return WaitSent(); }
  void ExpectNothingSent() {
    auto s = Recv();
    EXPECT_FALSE(s) << "sent flags " << int(s->r.flags) << " seq " << s->r.seq;
  }

  // Dials the peer (the test is the peer) and completes the handshake with
  // the given SYN-ACK options.
  netio::ConnPtr MakeEstablished(bool sack = true, uint8_t wscale = 7,
                                 std::optional<uint32_t> tsval = std::nullopt) {
    auto fut = std::async(std::launch::async, [this] {
      return stack->DialContext(base::Context(), "tcp", "10.0.0.2:7000");
    });
    Seg syn = WaitSent();
    for (int i = 0; i < 100 && syn.r.flags != kTcpSyn; i++) syn = WaitSent();  // skip older traffic
    iss = syn.r.seq;
    port = syn.r.src_port;
    Seg sa = Make(kTcpSyn | kTcpAck, kPeerIss, iss + 1);
    sa.r.mss = 1460;
    sa.r.window_scale = wscale;
    sa.r.sack_permitted = sack;
    if (tsval) sa.r.timestamp = std::pair{*tsval, syn.r.timestamp ? syn.r.timestamp->first : 0u};
    Send(sa);
    auto c = fut.get();
    EXPECT_TRUE(c) << c.error().Message();
    Seg ack = ExpectSent();
    EXPECT_EQ(ack.r.flags, kTcpAck);
    EXPECT_EQ(ack.r.ack, kPeerIss + 1);
    snd = iss + 1;
    rcv = kPeerIss + 1;
    return c ? std::move(*c) : nullptr;
  }
  // Waits (real time, briefly) for a packet from a dialling task. That task
  // queues the packet before it arms the timer that goes with it (a SYN's
  // retransmission), both under the stack's lock: taking the lock once lets
  // it finish, since a clock moved before the timer is armed moves the
  // timer's deadline too, and the retransmission never comes.
  Seg WaitSent() { return waitFor([this] { return Recv(); }); }
  // WaitSent on a link that takes large segments.
  std::pair<Seg, uint16_t> WaitLarge() { return waitFor([this] { return RecvLarge(); }); }
  template <class F>
  auto waitFor(F recv) -> typename decltype(recv())::value_type {
    for (int i = 0; i < 20000; i++) {
      if (auto s = recv()) {
        (void)stack->GetStats();
        return *s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "nothing sent";
    return {};
  }
  std::string ReadAll(netio::Conn& c, size_t n) {
    std::string out(n, '\0');
    auto st = netio::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
    EXPECT_TRUE(st);
    return out;
  }

  base::ManualClock clock;
  CountingClock timers{clock};
  std::shared_ptr<LinkEndpoint> link;
  std::unique_ptr<Stack> stack;
  Address us = Address::V4(10, 0, 0, 1), peer = Address::V4(10, 0, 0, 2);
  uint16_t port = 0;
  uint32_t iss = 0, snd = 0, rcv = 0;  // our ISS; next seq we send; next seq the peer sends
};

TEST(TcpScript, SynSent_SynAck_EstablishesWithOptions) {
  Script t;
  auto fut = std::async(std::launch::async, [&] {
    return t.stack->DialContext(base::Context(), "tcp4", "10.0.0.2:7000");
  });
  Seg syn = t.WaitSent();
  EXPECT_EQ(syn.r.flags, kTcpSyn);
  EXPECT_EQ(syn.r.mss, 1460);
  EXPECT_TRUE(syn.r.sack_permitted);
  EXPECT_TRUE(syn.r.window_scale);
  EXPECT_TRUE(syn.r.timestamp);
  t.port = syn.r.src_port;
  Seg sa = t.Make(kTcpSyn | kTcpAck, kPeerIss, syn.r.seq + 1);
  sa.r.mss = 1200;
  sa.r.sack_permitted = true;
  sa.r.timestamp = std::pair{77u, syn.r.timestamp->first};
  t.Send(sa);
  auto c = fut.get();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().address, "10.0.0.2:7000");
  Seg ack = t.ExpectSent();
  EXPECT_EQ(ack.r.flags, kTcpAck);
  EXPECT_EQ(ack.r.ack, kPeerIss + 1);
  ASSERT_TRUE(ack.r.timestamp);
  EXPECT_EQ(ack.r.timestamp->second, 77u);
  // No window scale from the peer: ours is off too, so windows are unscaled.
  EXPECT_EQ(ack.r.window, 65535);
  // Segments respect the peer's MSS less the timestamp option.
  std::string big(3000, 'x');
  ASSERT_TRUE((*c)->Write(big));
  EXPECT_EQ(t.ExpectSent().data.size(), 1188u);
}

TEST(TcpScript, SynSent_Rst_Refused) {
  Script t;
  auto fut = std::async(std::launch::async, [&] {
    return t.stack->DialContext(base::Context(), "tcp", "10.0.0.2:7000");
  });
  Seg syn = t.WaitSent();
  t.port = syn.r.src_port;
  // A reset that does not acknowledge our SYN is ignored.
  t.Send(t.Make(kTcpRst | kTcpAck, 0, syn.r.seq + 5));
  t.Send(t.Make(kTcpRst | kTcpAck, 0, syn.r.seq + 1));
  auto c = fut.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrConnectionRefused)) << c.error().Message();
}

TEST(TcpScript, SynSent_NoAnswer_RetriesWithBackoffThenTimesOut) {
  Script t;
  auto fut = std::async(std::launch::async, [&] {
    return t.stack->DialContext(base::Context(), "tcp", "10.0.0.2:7000");
  });
  Seg syn = t.WaitSent();
  for (int i = 0; i < 6; i++) {
    auto rto = std::chrono::seconds(1 << i);
    t.clock.Advance(rto - milliseconds(1));
    t.ExpectNothingSent();
    t.clock.Advance(milliseconds(1));
    Seg again = t.ExpectSent();
    EXPECT_EQ(again.r.seq, syn.r.seq);
    EXPECT_EQ(again.r.flags, kTcpSyn);
  }
  t.clock.Advance(seconds(64));
  auto c = fut.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrTimedOut)) << c.error().Message();
}

TEST(TcpScript, SynSent_ContextCancelled_AbortsAtOnce) {
  Script t;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] {
    return t.stack->DialContext(ctx, "tcp", "10.0.0.2:7000");
  });
  t.WaitSent();
  cancel();
  auto c = fut.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));
  t.clock.Advance(seconds(10));
  t.ExpectNothingSent();  // no SYN retransmitted after the cancel
}

// A task waiting to read sleeps through ACKs that bring it nothing (the
// peer acknowledging what we send), and wakes for the peer's data.
TEST(TcpScript, Established_AcksWithoutData_DoNotWakeAReader) {
  Script t;
  auto c = t.MakeEstablished();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  long switches = -1;
  std::string got;
  std::thread reader([&] {
    tid = gettid();
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    uint8_t b[16];
    auto n = c->Read(b);
    getrusage(RUSAGE_THREAD, &after);
    if (n) got.assign(reinterpret_cast<char*>(b), *n);
    switches = after.ru_nvcsw - before.ru_nvcsw;
    done = true;
  });
  // Until the reader sleeps (a thread woken is runnable until it waits again).
  auto asleep = [&] {
    while (tid == 0) std::this_thread::yield();
    for (;;) {
      std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(f)), {});
      auto at = stat.rfind(") ");
      if (done || (at != std::string::npos && stat[at + 2] == 'S')) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
  };
  constexpr int kAcks = 20;
  asleep();
  for (int i = 0; i < kAcks; i++) {
    ASSERT_TRUE(c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
    EXPECT_EQ(t.ExpectSent().data.size(), 1u);
    t.Send(t.Make(kTcpAck, t.rcv, t.snd + i + 1));
    asleep();
  }
  t.Send(t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd + kAcks, "y"));
  reader.join();
  EXPECT_EQ(got, "y");
  EXPECT_LT(switches, kAcks / 2) << "the reader woke for ACKs without data";
}

TEST(TcpScript, Established_InOrderData_DelayedThenImmediateAck) {
  Script t;
  auto c = t.MakeEstablished();
  t.Send(t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd, "hello"));
  t.ExpectNothingSent();
  t.clock.Advance(milliseconds(40));
  Seg a = t.ExpectSent();
  EXPECT_EQ(a.r.ack, t.rcv + 5);
  EXPECT_EQ(t.ReadAll(*c, 5), "hello");
  // Two full segments are acknowledged at once.
  std::string mss(1460, 'a');
  t.Send(t.Make(kTcpAck, t.rcv + 5, t.snd, mss));
  t.Send(t.Make(kTcpAck, t.rcv + 5 + 1460, t.snd, mss));
  EXPECT_EQ(t.ExpectSent().r.ack, t.rcv + 5 + 2920);
}

// A device that hands segments larger than the MTU (a TUN device with its
// offloads): one such segment stands for the full-sized ones it carries,
// so it is acknowledged at once, not held for the delayed-ACK timer.
TEST(TcpScript, Established_LargeSegment_TakenWholeAndAckedAtOnce) {
  Script t;
  auto c = t.MakeEstablished(/*sack=*/false);
  std::string big(20000, 'g');
  t.Send(t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd, big));
  EXPECT_EQ(t.ExpectSent().r.ack, t.rcv + 20000);
  EXPECT_EQ(t.ReadAll(*c, big.size()), big);
}

// On a link that cuts large segments, the stack sends as much as the
// congestion window has room for in one segment, in whole MSS-sized pieces
// (only the end of the data may be short), marked with the MSS to cut at
// and carrying the partial checksum the device completes.
TEST(TcpScript, EstablishedOnOffloadLink_BulkWrite_LargeSegmentsWithinTheWindow) {
  Script t;
  t.link->SetGSOMaxSize(65535);
  auto c = t.MakeEstablished();
  constexpr uint32_t kMss = 1460;
  const size_t total = 100 * kMss + 500;
  // The SYN-ACK's window is never scaled: the first ACK opens it to 8 MiB.
  t.Send(t.Make(kTcpAck, t.rcv, t.snd));
  ASSERT_TRUE(c->Write(std::string(total, 'z')));
  // The initial window of ten segments, in one.
  auto first = t.RecvLarge();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.data.size(), 10 * kMss);
  EXPECT_EQ(first->second, kMss);
  EXPECT_FALSE(t.RecvLarge());
  // Each ACK opens the window by two segments in slow start: the next
  // segment is the room it made, and the rest follows as the peer acks.
  uint32_t acked = 10 * kMss;
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + acked));
  auto second = t.RecvLarge();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.r.seq, t.snd + acked);
  EXPECT_EQ(second->first.data.size(), 12 * kMss);
  EXPECT_FALSE(t.RecvLarge());
  size_t got = 22 * kMss;
  for (int round = 0; round < 20 && got < total; round++) {
    t.Send(t.Make(kTcpAck, t.rcv, t.snd + uint32_t(got)));
    while (auto s = t.RecvLarge()) {
      size_t n = s->first.data.size();
      EXPECT_EQ(s->first.r.seq, t.snd + uint32_t(got));
      if (got + n < total) {
        EXPECT_EQ(n % kMss, 0u) << "a short piece inside the data";
      }
      EXPECT_EQ(s->second, n > kMss ? kMss : 0);
      got += n;
    }
  }
  EXPECT_EQ(got, total);
}

// A large segment whose bytes wrap around the end of the send buffer goes
// out whole and intact, straight from the buffer: a copy kept per
// connection for it held up to 64 KiB for the connection's life, 60 MiB
// at a thousand downloads, outside the budget.
TEST(TcpScript, EstablishedOnOffloadLink_SegmentAcrossTheBuffersEnd_SentWithoutACopyKept) {
  constexpr uint32_t kMss = 1460;
  constexpr size_t kBuffer = 32 << 10;
  TcpOptions o;
  o.send = {4096, kBuffer, kBuffer};
  Script t(o);
  t.link->SetGSOMaxSize(65535);
  auto c = t.MakeEstablished();
  std::string data(kBuffer + 10 * kMss, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + (i * 7 + i / 251) % 26);
  std::string sent;
  sent.reserve(2 * data.size());
  ASSERT_TRUE(c->Write(std::string_view(data).substr(0, kBuffer)));
  auto first = t.RecvLarge();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->first.data.size(), 10 * kMss);
  sent += first->first.Text();
  size_t heap_before = mallinfo2().uordblks;
  // The room the ACK makes is at the start of the full buffer: the second
  // write fills it, and the data after the buffer's end goes on there.
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + uint32_t(sent.size())));
  ASSERT_TRUE(c->Write(std::string_view(data).substr(kBuffer)));
  for (int round = 0; round < 10 && sent.size() < data.size(); round++) {
    t.Send(t.Make(kTcpAck, t.rcv, t.snd + uint32_t(sent.size())));
    while (auto seg = t.RecvLarge()) {
      EXPECT_EQ(seg->first.r.seq, t.snd + uint32_t(sent.size()));
      sent += seg->first.Text();
    }
  }
  EXPECT_EQ(sent, data);
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + uint32_t(sent.size())));
  // The segment that crossed the end held over 10 KiB.
  EXPECT_LT(mallinfo2().uordblks, heap_before + (4 << 10));
}

// A bulk flow on a large-segment link holds a short piece of new data
// until the next ACK, an end of the data or a timeout, then sends it with
// what was written meanwhile: one segment, not one per write.
TEST(TcpScript, EstablishedOnOffloadLink_BulkFlow_ShortPiecesWaitForTheNextAck) {
  constexpr uint32_t kMss = 1460;
  enum class End { kAck, kCloseWrite, kTimeout };
  for (End end : {End::kAck, End::kCloseWrite, End::kTimeout}) {
    SCOPED_TRACE(int(end));
    Script t;
    t.link->SetGSOMaxSize(65535);
    auto c = t.MakeEstablished();
    ASSERT_TRUE(c->Write(std::string(10 * kMss, 'a')));
    auto first = t.RecvLarge();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.data.size(), 10 * kMss);
    // Two segments acknowledged: a window of 12, 8 in flight, room for 4.
    t.Send(t.Make(kTcpAck, t.rcv, t.snd + 2 * kMss));
    ASSERT_TRUE(c->Write(std::string(3 * kMss, 'b')));
    ASSERT_TRUE(c->Write(std::string(2 * kMss, 'c')));
    EXPECT_FALSE(t.RecvLarge()) << "a short piece went out beside a bulk flow in flight";

    const uint32_t next = t.snd + 10 * kMss;
    switch (end) {
      case End::kAck: {
        // Two segments left in flight: below the goal, the rest goes whole.
        t.Send(t.Make(kTcpAck, t.rcv, t.snd + 8 * kMss));
        auto s = t.RecvLarge();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->first.r.seq, next);
        EXPECT_EQ(s->first.data.size(), 5 * kMss);
        EXPECT_EQ(s->first.data.front(), 'b');
        EXPECT_EQ(s->first.data.back(), 'c');
        break;
      }
      case End::kCloseWrite: {
        ASSERT_TRUE(c->CloseWrite());
        auto s = t.RecvLarge();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->first.r.seq, next);
        EXPECT_EQ(s->first.data.size(), 4 * kMss);  // all the window has room for
        break;
      }
      case End::kTimeout: {
        // No ACK comes: the retransmission timer stood all along.
        t.clock.Advance(milliseconds(200));
        EXPECT_EQ(t.WaitLarge().first.r.seq, t.snd + 2 * kMss);
        t.Send(t.Make(kTcpAck, t.rcv, next));
        auto s = t.RecvLarge();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->first.r.seq, next);
        EXPECT_EQ(s->first.data.at(0), 'b');
        break;
      }
    }
  }
}

// What is not a bulk flow on a large-segment link goes out as it is written.
TEST(TcpScript, ShortWrites_NoBulkFlowInFlight_GoOutAtOnce) {
  constexpr uint32_t kMss = 1460;
  struct Case {
    const char* name;
    bool large_segments;
    size_t before;      // written and sent first
    uint32_t acked;     // of it, acknowledged
  } cases[] = {
      {"nothing in flight", true, 10 * kMss, 10 * kMss},
      {"one segment in flight", true, kMss, 0},
      {"a bulk flow on a link without large segments", false, 10 * kMss, 2 * kMss},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Script t;
    if (k.large_segments) t.link->SetGSOMaxSize(65535);
    auto c = t.MakeEstablished();
    ASSERT_TRUE(c->Write(std::string(k.before, 'a')));
    size_t sent = 0;
    while (auto s = t.RecvLarge()) sent += s->first.data.size();
    EXPECT_EQ(sent, k.before);
    if (k.acked) t.Send(t.Make(kTcpAck, t.rcv, t.snd + k.acked));
    ASSERT_TRUE(c->Write(std::string(1000, 'b')));
    auto s = t.RecvLarge();
    ASSERT_TRUE(s) << "held back";
    EXPECT_EQ(s->first.r.seq, t.snd + uint32_t(k.before));
    EXPECT_EQ(s->first.data.size(), 1000u);
  }
}

// Segments that arrive together are answered together: one ACK for the
// batch, in order, out of order (with every SACK block) or with a FIN.
TEST(TcpScript, Established_BatchOfSegments_OneAckAtItsEnd) {
  Script t;
  auto c = t.MakeEstablished();
  std::string mss(1460, 'a');
  auto at = [&](int i) { return t.rcv + uint32_t(i) * 1460; };
  std::vector<Seg> in_order;
  for (int i = 0; i < 6; i++) in_order.push_back(t.Make(kTcpAck, at(i), t.snd, mss));
  t.SendBatch(in_order);
  EXPECT_EQ(t.ExpectSent().r.ack, at(6));
  t.ExpectNothingSent();

  t.SendBatch({t.Make(kTcpAck, at(7), t.snd, mss), t.Make(kTcpAck, at(9), t.snd, mss)});
  Seg dup = t.ExpectSent();
  EXPECT_EQ(dup.r.ack, at(6));
  EXPECT_EQ(dup.r.sack, (std::vector<SackBlock>{{at(9), at(10)}, {at(7), at(8)}}));
  t.ExpectNothingSent();

  Seg fin = t.Make(kTcpAck | kTcpFin, at(10), t.snd);
  t.SendBatch({t.Make(kTcpAck, at(6), t.snd, mss), t.Make(kTcpAck, at(8), t.snd, mss), fin});
  Seg all = t.ExpectSent();
  EXPECT_EQ(all.r.ack, at(10) + 1);
  EXPECT_TRUE(all.r.sack.empty());
  t.ExpectNothingSent();
  EXPECT_EQ(t.ReadAll(*c, 10 * 1460), std::string(10 * 1460, 'a'));
}

// Without SACK the sender learns of a loss only by counting duplicate ACKs
// and recovers a hole per round trip: inside a batch, every second segment
// is still acknowledged and every out-of-order one gets its duplicate ACK.
TEST(TcpScript, EstablishedWithoutSack_BatchOfSegments_AckedAsTheyCome) {
  Script t;
  auto c = t.MakeEstablished(/*sack=*/false);
  std::string mss(1460, 'a');
  auto at = [&](int i) { return t.rcv + uint32_t(i) * 1460; };
  std::vector<Seg> in_order;
  for (int i = 0; i < 5; i++) in_order.push_back(t.Make(kTcpAck, at(i), t.snd, mss));
  t.SendBatch(in_order);
  for (uint32_t want : {at(2), at(4)}) EXPECT_EQ(t.ExpectSent().r.ack, want);
  t.ExpectNothingSent();  // the odd one waits for the delayed ACK
  t.clock.Advance(milliseconds(40));
  EXPECT_EQ(t.ExpectSent().r.ack, at(5));

  t.SendBatch({t.Make(kTcpAck, at(6), t.snd, mss), t.Make(kTcpAck, at(7), t.snd, mss),
               t.Make(kTcpAck, at(8), t.snd, mss)});
  for (int i = 0; i < 3; i++) {
    Seg dup = t.ExpectSent();
    EXPECT_EQ(dup.r.ack, at(5));
    EXPECT_TRUE(dup.r.sack.empty());
  }
  t.ExpectNothingSent();
  t.SendBatch({t.Make(kTcpAck, at(5), t.snd, mss)});
  EXPECT_EQ(t.ExpectSent().r.ack, at(9));
  EXPECT_EQ(t.ReadAll(*c, 9 * 1460), std::string(9 * 1460, 'a'));
}

TEST(TcpScript, Established_OutOfOrder_SackThenHoleFilled) {
  Script t;
  auto c = t.MakeEstablished();
  t.Send(t.Make(kTcpAck, t.rcv + 10, t.snd, "0123456789"));
  Seg dup = t.ExpectSent();
  EXPECT_EQ(dup.r.ack, t.rcv);
  ASSERT_EQ(dup.r.sack.size(), 1u);
  EXPECT_EQ(dup.r.sack[0], (SackBlock{t.rcv + 10, t.rcv + 20}));
  t.Send(t.Make(kTcpAck, t.rcv + 30, t.snd, "abc"));
  Seg dup2 = t.ExpectSent();
  ASSERT_EQ(dup2.r.sack.size(), 2u);
  EXPECT_EQ(dup2.r.sack[0], (SackBlock{t.rcv + 30, t.rcv + 33}));  // newest first
  t.Send(t.Make(kTcpAck, t.rcv, t.snd, "ABCDEFGHIJ"));
  Seg a = t.ExpectSent();
  EXPECT_EQ(a.r.ack, t.rcv + 20);
  ASSERT_EQ(a.r.sack.size(), 1u);
  EXPECT_EQ(t.ReadAll(*c, 20), "ABCDEFGHIJ0123456789");
}

TEST(TcpScript, Established_ResetsAndSyns_ChallengedOrHonoured) {
  Script t;
  auto c = t.MakeEstablished();
  // In window but not exact: challenge ACK, connection stays.
  t.Send(t.Make(kTcpRst, t.rcv + 100, 0));
  EXPECT_EQ(t.ExpectSent().r.ack, t.rcv);
  t.Send(t.Make(kTcpSyn, t.rcv + 1, 0));
  EXPECT_EQ(t.ExpectSent().r.flags, kTcpAck);
  // Out of window: ignored without an answer.
  t.Send(t.Make(kTcpRst, t.rcv + 10'000'000, 0));
  t.ExpectNothingSent();
  ASSERT_TRUE(c->Write("still here"));
  EXPECT_EQ(t.ExpectSent().Text(), "still here");
  // Exact: the connection is reset and a blocked read learns it.
  t.Send(t.Make(kTcpRst, t.rcv, 0));
  uint8_t b[4];
  auto r = c->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionReset)) << r.error().Message();
}

TEST(TcpScript, EstablishedWithTimestamps_OlderTimestamp_DroppedByPaws) {
  Script t;
  auto c = t.MakeEstablished(true, 7, 1000);
  Seg a = t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd, "new");
  a.r.timestamp = std::pair{1010u, 0u};
  t.Send(a);
  Seg b = t.Make(kTcpAck | kTcpPsh, t.rcv + 3, t.snd, "old");
  b.r.timestamp = std::pair{900u, 0u};  // from before the last one taken
  t.Send(b);
  Seg ack = t.ExpectSent();
  EXPECT_EQ(ack.r.ack, t.rcv + 3);
  ASSERT_TRUE(ack.r.timestamp);
  EXPECT_EQ(ack.r.timestamp->second, 1010u);  // echoes the newest
  Seg c2 = t.Make(kTcpAck | kTcpPsh, t.rcv + 3, t.snd, "yes");
  c2.r.timestamp = std::pair{1010u, 0u};  // equal is fine
  t.Send(c2);
  EXPECT_EQ(t.ReadAll(*c, 6), "newyes");
}

TEST(TcpScript, Established_OutOfWindowOrOldData_AckedNotDelivered) {
  Script t;
  auto c = t.MakeEstablished();
  t.Send(t.Make(kTcpAck, t.rcv + 2'000'000'000u, t.snd, "far"));
  EXPECT_EQ(t.ExpectSent().r.ack, t.rcv);
  t.Send(t.Make(kTcpAck, t.rcv - 100, t.snd, "old"));
  EXPECT_EQ(t.ExpectSent().r.ack, t.rcv);
  // An ACK for data never sent is answered, not believed.
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + 1000));
  EXPECT_EQ(t.ExpectSent().r.seq, t.snd);
  ASSERT_TRUE(c->SetReadDeadline(t.clock.Now()));
  uint8_t b[4];
  auto r = c->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), netio::ErrTimeout));
}

TEST(TcpScript, Established_NoAck_RetransmitsWithBackoff) {
  Script t;
  auto c = t.MakeEstablished();
  ASSERT_TRUE(c->Write("data"));
  Seg first = t.ExpectSent();
  // The handshake measured an RTT of zero: RTO is the 200 ms floor.
  for (int i = 0; i < 3; i++) {
    auto rto = milliseconds(200 << i);
    t.clock.Advance(rto - milliseconds(1));
    t.ExpectNothingSent();
    t.clock.Advance(milliseconds(1));
    Seg again = t.ExpectSent();
    EXPECT_EQ(again.r.seq, first.r.seq);
    EXPECT_EQ(again.Text(), "data");
  }
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + 4));
  t.clock.Advance(seconds(10));
  t.ExpectNothingSent();
}

// A timeout whose retransmission is answered by an ACK echoing the
// timestamp of the first transmission was spurious: the data had arrived,
// its ACK was late. The window the timeout cut comes back and nothing that
// followed is sent again; an ACK echoing the retransmission's timestamp
// means a real loss, recovered from one segment on.
TEST(TcpScript, EstablishedWithTimestamps_Timeout_UndoneWhenTheAckWasOnlyLate) {
  // The ACK may come after a second, backed-off timeout of the same run.
  for (auto [late, timeouts] : {std::pair{true, 1}, {false, 1}, {true, 2}, {false, 2}}) {
    SCOPED_TRACE(std::string(late ? "the ACK was late" : "the data was lost") + " after " +
                 std::to_string(timeouts) + " timeout(s)");
    Script t;
    auto c = t.MakeEstablished(/*sack=*/false, 7, /*tsval=*/1000);
    constexpr uint32_t kMss = 1460 - 12;  // the timestamps' room taken
    ASSERT_TRUE(c->Write(std::string(3 * kMss, 'a')));
    std::vector<Seg> first;
    while (auto s = t.Recv()) first.push_back(*s);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_TRUE(first[0].r.timestamp);
    Seg again;
    for (int i = 0; i < timeouts; i++) {
      t.clock.Advance(milliseconds(200 << i));
      again = t.ExpectSent();
      EXPECT_EQ(again.r.seq, t.snd);
      ASSERT_TRUE(again.r.timestamp);
      ASSERT_NE(again.r.timestamp->first, first[0].r.timestamp->first);
      t.ExpectNothingSent();
    }

    // The first segment acknowledged.
    Seg ack = t.Make(kTcpAck, t.rcv, t.snd + kMss);
    ack.r.timestamp =
        std::pair{1001u, late ? first[0].r.timestamp->first : again.r.timestamp->first};
    t.Send(ack);
    std::vector<Seg> resent;
    while (auto s = t.Recv()) resent.push_back(*s);
    if (late) {
      EXPECT_TRUE(resent.empty()) << "resent seq " << resent[0].r.seq;
    } else {
      ASSERT_FALSE(resent.empty());
      EXPECT_EQ(resent[0].r.seq, t.snd + kMss);
    }

    // All of it acknowledged; what is written next goes out as far as the
    // window allows: ten segments and more with the window back, a few
    // after a real loss.
    Seg all = t.Make(kTcpAck, t.rcv, t.snd + 3 * kMss);
    all.r.timestamp = std::pair{1002u, again.r.timestamp->first};
    t.Send(all);
    while (t.Recv()) {
    }
    ASSERT_TRUE(c->Write(std::string(20 * kMss, 'b')));
    size_t burst = 0;
    while (t.Recv()) burst++;
    if (late)
      EXPECT_GE(burst, 10u);
    else
      EXPECT_LE(burst, 4u);
    EXPECT_EQ(t.stack->GetStats().tcp_spurious_timeouts, late ? 1u : 0u);
  }
}

TEST(TcpScript, Established_SackedTail_FastRetransmitsHoleOnly) {
  Script t;
  auto c = t.MakeEstablished();
  std::string data(1460 * 6, 'z');
  for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i / 1460);
  ASSERT_TRUE(c->Write(data));
  for (int i = 0; i < 6; i++) EXPECT_EQ(t.ExpectSent().r.seq, t.snd + 1460u * i);
  // Segment 0 is lost; the peer reports 1..3 with SACK.
  Seg dup = t.Make(kTcpAck, t.rcv, t.snd);
  dup.r.sack = {{t.snd + 1460, t.snd + 1460 * 4}};
  t.Send(dup);
  Seg re = t.ExpectSent();
  EXPECT_EQ(re.r.seq, t.snd);
  EXPECT_EQ(re.data.size(), 1460u);
  EXPECT_EQ(re.data[0], 'a');
  t.ExpectNothingSent();  // 1..3 are not sent again
}

TEST(TcpScript, Established_ThreeDupAcksWithoutSack_FastRetransmit) {
  Script t;
  auto c = t.MakeEstablished(/*sack=*/false);
  ASSERT_TRUE(c->Write(std::string(1460 * 5, 'q')));
  for (int i = 0; i < 5; i++) t.ExpectSent();
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + 1460));  // new data: sets the (scaled) window
  for (int i = 0; i < 2; i++) {
    t.Send(t.Make(kTcpAck, t.rcv, t.snd + 1460));
    t.ExpectNothingSent();
  }
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + 1460));
  EXPECT_EQ(t.ExpectSent().r.seq, t.snd + 1460);
}

// Writes 8 KiB at a time on its own task until the connection fails,
// counting what the writes took; aborts the connection when done with.
class ChunkWriter {
 public:
  ChunkWriter(Stack& s, netio::Conn& c) : s_(s), c_(c), th_([this] {
    std::vector<uint8_t> b(kChunk, 'w');
    while (c_.Write(b)) written += kChunk;
  }) {}
  ~ChunkWriter() {
    (void)c_.Abort();
    th_.join();
  }
  // What the writes took once the writer has waited for room `n` times
  // in all; nullopt if it never did (20 s of real time, as WaitSent).
  std::optional<size_t> WrittenAtWait(uint64_t n) {
    for (int i = 0; i < 20000; i++) {
      if (s_.GetStats().tcp_write_waits >= n) return written.load();
      std::this_thread::sleep_for(milliseconds(1));
    }
    return std::nullopt;
  }
  static constexpr size_t kChunk = 8 << 10;
  std::atomic<size_t> written{0};

 private:
  Stack& s_;
  netio::Conn& c_;
  std::thread th_;
};

// The send buffer holds what the peer's window takes and 64 KiB past it,
// not all it could (1 MiB): the rest waits with the writer. A window that
// opens without new data acknowledged wakes the writer.
TEST(TcpScript, Established_WriterQueuesToThePeersWindowAndWakesWhenItOpens) {
  Script t;
  auto c = t.MakeEstablished(/*sack=*/true, /*wscale=*/0);
  t.Send(t.Make(kTcpAck, t.rcv, t.snd, "", 0));
  {
    ChunkWriter w(*t.stack, *c);
    EXPECT_EQ(w.WrittenAtWait(1), std::optional<size_t>(64 << 10)) << "before a closed window";
    t.Send(t.Make(kTcpAck, t.rcv, t.snd, "", 65535));
    auto opened = w.WrittenAtWait(2);
    ASSERT_TRUE(opened) << "the writer slept through the window's opening";
    EXPECT_GT(*opened, size_t(64 << 10));
    EXPECT_LE(*opened, size_t(65535 + (64 << 10)));
  }
}

TEST(TcpScript, Established_ZeroWindow_ProbesUntilOpen) {
  Script t;
  auto c = t.MakeEstablished();
  t.Send(t.Make(kTcpAck, t.rcv, t.snd, "", 0));
  ASSERT_TRUE(c->Write("blocked"));
  t.ExpectNothingSent();
  t.clock.Advance(milliseconds(200));
  Seg probe = t.ExpectSent();
  EXPECT_EQ(probe.r.seq, t.snd - 1);
  EXPECT_TRUE(probe.data.empty());
  t.Send(t.Make(kTcpAck, t.rcv, t.snd, "", 0));
  t.clock.Advance(milliseconds(399));
  t.ExpectNothingSent();
  t.clock.Advance(milliseconds(1));
  EXPECT_EQ(t.ExpectSent().r.seq, t.snd - 1);  // backed off to 400 ms
  t.Send(t.Make(kTcpAck, t.rcv, t.snd, "", 10));
  EXPECT_EQ(t.ExpectSent().Text(), "blocked");
}

TEST(TcpScript, Established_Close_FinWaitsThenTimeWait) {
  Script t;
  auto c = t.MakeEstablished();
  ASSERT_TRUE(c->CloseWrite());
  Seg fin = t.ExpectSent();
  EXPECT_EQ(fin.r.flags, kTcpFin | kTcpAck);
  EXPECT_EQ(fin.r.seq, t.snd);
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + 1));  // FIN-WAIT-2
  t.ExpectNothingSent();
  t.Send(t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd + 1, "bye"));
  t.Send(t.Make(kTcpFin | kTcpAck, t.rcv + 3, t.snd + 1));  // TIME-WAIT
  EXPECT_EQ(t.ExpectSent().r.ack, t.rcv + 4);
  EXPECT_EQ(t.ReadAll(*c, 3), "bye");
  uint8_t b[1];
  EXPECT_EQ(*c->Read(b), 0u);
  // A retransmitted FIN in TIME-WAIT is acknowledged again.
  t.Send(t.Make(kTcpFin | kTcpAck, t.rcv + 3, t.snd + 1));
  EXPECT_EQ(t.ExpectSent().r.ack, t.rcv + 4);
  t.clock.Advance(seconds(60));
  // The connection is gone: a segment now meets a reset.
  t.Send(t.Make(kTcpAck, t.rcv + 4, t.snd + 1));
  EXPECT_EQ(t.ExpectSent().r.flags, kTcpRst);
}

// A connection that closed before its handshake's retransmission was due
// leaves no timer to fire until its TIME-WAIT ends.
TEST(TcpScript, TimeWait_AfterAQuickClose_TimerFiresOnlyForItsEnd) {
  Script t;
  auto l = t.stack->ListenTCP(*AddrPort::Parse("0.0.0.0:80"));
  ASSERT_TRUE(l);
  t.port = 80;
  t.Send(t.Make(kTcpSyn, kPeerIss, 0));
  uint32_t snd = t.ExpectSent().r.seq + 1, rcv = kPeerIss + 1;
  t.Send(t.Make(kTcpAck, rcv, snd));
  auto c = (*l)->Accept();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Close());
  EXPECT_EQ(t.ExpectSent().r.flags, kTcpFin | kTcpAck);
  t.Send(t.Make(kTcpFin | kTcpAck, rcv, snd + 1));
  EXPECT_EQ(t.ExpectSent().r.ack, rcv + 1);  // TIME-WAIT
  t.clock.Advance(seconds(59));
  EXPECT_EQ(t.timers.fired.load(), 0);
  EXPECT_EQ(t.stack->GetStats().tcp_endpoints, 1u);
  t.clock.Advance(seconds(1));
  EXPECT_EQ(t.timers.fired.load(), 1);
  EXPECT_EQ(t.stack->GetStats().tcp_endpoints, 0u);
}

// A peer that closed second may reuse its port at once; a SYN that is
// clearly not from the old connection opens a new one from TIME-WAIT, with
// a sequence that starts past everything the old one sent.
TEST(TcpScript, TimeWait_NewSyn_ReopensOnlyPastTheOldConnection) {
  struct Case {
    const char* name;
    bool timestamps;
    int32_t seq_step;  // the new SYN's sequence, from the old one's end
    uint32_t tsval;    // the new SYN's timestamp (the old one's last was 1002)
    bool reopens;
  } cases[] = {
      {"later sequence", false, 1000, 0, true},
      {"old sequence", false, -10, 0, false},
      {"same sequence", false, 0, 0, false},
      {"newer timestamp, older sequence", true, -10, 1003, true},
      {"older timestamp, later sequence", true, 1000, 999, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script t;
    auto l = t.stack->ListenTCP(*AddrPort::Parse("0.0.0.0:80"));
    ASSERT_TRUE(l);
    t.port = 80;
    auto stamp = [&](Seg s, uint32_t tsval) {
      if (tc.timestamps) s.r.timestamp = std::pair{tsval, 0u};
      return s;
    };
    t.Send(stamp(t.Make(kTcpSyn, kPeerIss, 0), 1000));
    Seg sa = t.ExpectSent();
    uint32_t snd = sa.r.seq + 1, rcv = kPeerIss + 1;
    t.Send(stamp(t.Make(kTcpAck, rcv, snd), 1001));
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Close());
    EXPECT_EQ(t.ExpectSent().r.flags, kTcpFin | kTcpAck);
    t.Send(stamp(t.Make(kTcpFin | kTcpAck, rcv, snd + 1), 1002));
    EXPECT_EQ(t.ExpectSent().r.ack, rcv + 1);  // TIME-WAIT

    uint32_t seq = rcv + 1 + tc.seq_step;
    t.Send(stamp(t.Make(kTcpSyn, seq, 0), tc.tsval));
    Seg answer = t.ExpectSent();
    // Counted, so that a peer's test can tell a refused reopen from a late answer.
    EXPECT_EQ(t.stack->GetStats().tcp_reopen_refused, tc.reopens ? 0u : 1u);
    if (!tc.reopens) {
      EXPECT_EQ(answer.r.flags, kTcpAck);  // where the old connection stands
      EXPECT_EQ(answer.r.ack, rcv + 1);
      continue;
    }
    ASSERT_EQ(answer.r.flags, kTcpSyn | kTcpAck);
    EXPECT_EQ(answer.r.ack, seq + 1);
    EXPECT_GT(static_cast<int32_t>(answer.r.seq - (snd + 1)), 65535);
    t.Send(stamp(t.Make(kTcpAck | kTcpPsh, seq + 1, answer.r.seq + 1, "again"), 1004));
    auto c2 = (*l)->Accept();
    ASSERT_TRUE(c2);
    EXPECT_EQ(t.ReadAll(**c2, 5), "again");
  }
}

TEST(TcpScript, FinWait2_OrphanedAndSilentPeer_ClosedAfterTimeout) {
  Script t;
  auto c = t.MakeEstablished();
  ASSERT_TRUE(c->Close());
  t.ExpectSent();
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + 1));  // FIN-WAIT-2, and the peer goes quiet
  t.clock.Advance(seconds(59));
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + 1));
  t.ExpectNothingSent();  // still there
  t.clock.Advance(seconds(60));
  t.Send(t.Make(kTcpAck, t.rcv, t.snd + 1));
  EXPECT_EQ(t.ExpectSent().r.flags, kTcpRst);  // gone
}

TEST(TcpScript, FinWait1_PeerFin_SimultaneousCloseThroughClosing) {
  Script t;
  auto c = t.MakeEstablished();
  ASSERT_TRUE(c->CloseWrite());
  t.ExpectSent();
  // The peer's FIN crosses ours: it does not acknowledge our FIN.
  t.Send(t.Make(kTcpFin | kTcpAck, t.rcv, t.snd));
  Seg a = t.ExpectSent();
  EXPECT_EQ(a.r.ack, t.rcv + 1);                  // CLOSING
  t.Send(t.Make(kTcpAck, t.rcv + 1, t.snd + 1));  // TIME-WAIT
  t.ExpectNothingSent();
  t.clock.Advance(seconds(60));
  t.Send(t.Make(kTcpAck, t.rcv + 1, t.snd + 1));
  EXPECT_EQ(t.ExpectSent().r.flags, kTcpRst);
}

TEST(TcpScript, CloseWait_Close_LastAckThenClosed) {
  Script t;
  auto c = t.MakeEstablished();
  t.Send(t.Make(kTcpFin | kTcpAck, t.rcv, t.snd));
  EXPECT_EQ(t.ExpectSent().r.ack, t.rcv + 1);
  uint8_t b[1];
  EXPECT_EQ(*c->Read(b), 0u);     // end of stream
  ASSERT_TRUE(c->Write("late"));  // CLOSE-WAIT may still send
  EXPECT_EQ(t.ExpectSent().Text(), "late");
  ASSERT_TRUE(c->Close());
  Seg fin = t.ExpectSent();
  EXPECT_EQ(fin.r.flags, kTcpFin | kTcpAck);
  EXPECT_EQ(fin.r.seq, t.snd + 4);
  t.Send(t.Make(kTcpAck, t.rcv + 1, t.snd + 5));
  t.ExpectNothingSent();
  t.Send(t.Make(kTcpAck, t.rcv + 1, t.snd + 5));
  EXPECT_EQ(t.ExpectSent().r.flags, kTcpRst);  // closed: no connection owns it
}

TEST(TcpScript, Established_CloseWithUnreadData_Resets) {
  Script t;
  auto c = t.MakeEstablished();
  t.Send(t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd, "unread"));
  ASSERT_TRUE(c->Close());
  Seg s = t.ExpectSent();
  EXPECT_TRUE(s.r.Has(kTcpRst));
}

// Abort resets at once, with what waits to be sent (the peer's window is
// shut) dropped rather than sent or followed by a FIN; a read under way
// ends with ErrClosed, and the connection is gone from the stack.
TEST(TcpScript, Established_Abort_ResetsAtOnceAndWakesAReader) {
  Script t;
  auto c = t.MakeEstablished();
  t.Send(t.Make(kTcpAck, t.rcv, t.snd, "", 0));
  ASSERT_TRUE(c->Write("held back"));
  t.ExpectNothingSent();
  auto r = std::async(std::launch::async, [&] {
    uint8_t b[8];
    return c->Read(b);
  });
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(c->Abort());
  Seg s = t.ExpectSent();
  EXPECT_EQ(s.r.flags, kTcpRst | kTcpAck);
  EXPECT_EQ(s.r.seq, t.snd);
  EXPECT_TRUE(s.data.empty());
  t.ExpectNothingSent();
  auto res = r.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), netio::ErrClosed)) << res.error().Message();
  EXPECT_EQ(t.stack->GetStats().tcp_endpoints, 0u);
  ASSERT_TRUE(c->Abort());
  t.ExpectNothingSent();
}

TEST(TcpScript, Closed_Segments_AnsweredWithReset) {
  Script t;
  t.port = 9999;
  t.Send(t.Make(kTcpSyn, 100, 0));
  Seg r = t.ExpectSent();
  EXPECT_EQ(r.r.flags, kTcpRst | kTcpAck);
  EXPECT_EQ(r.r.ack, 101u);
  t.Send(t.Make(kTcpAck, 100, 4242));
  Seg r2 = t.ExpectSent();
  EXPECT_EQ(r2.r.flags, kTcpRst);
  EXPECT_EQ(r2.r.seq, 4242u);
  t.Send(t.Make(kTcpRst, 100, 0));
  t.ExpectNothingSent();
}

TEST(TcpScript, Listen_Handshake_Accepted) {
  Script t;
  auto l = t.stack->ListenTCP(*AddrPort::Parse("0.0.0.0:80"));
  ASSERT_TRUE(l);
  t.port = 80;
  Seg syn = t.Make(kTcpSyn, kPeerIss, 0);
  syn.r.mss = 1000;
  syn.r.sack_permitted = true;
  syn.r.window_scale = 2;
  t.Send(syn);
  Seg sa = t.ExpectSent();
  EXPECT_EQ(sa.r.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(sa.r.ack, kPeerIss + 1);
  EXPECT_TRUE(sa.r.sack_permitted);
  EXPECT_TRUE(sa.r.window_scale);
  EXPECT_FALSE(sa.r.timestamp);  // the peer offered none
  // A retransmitted SYN gets the same SYN-ACK.
  t.Send(syn);
  EXPECT_EQ(t.ExpectSent().r.seq, sa.r.seq);
  t.Send(t.Make(kTcpAck | kTcpPsh, kPeerIss + 1, sa.r.seq + 1, "hi"));
  auto c = (*l)->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(t.ReadAll(**c, 2), "hi");
  EXPECT_EQ((*c)->RemoteAddr().address, "10.0.0.2:7000");
}

// A forwarded SYN answered early: the request is taken by the test.
struct EarlyAnswer {
  explicit EarlyAnswer(Script& t, uint16_t syn_window = 65535) : t(t) {
    EXPECT_TRUE(t.stack->SetTCPForwarder(4, [this](std::unique_ptr<TCPRequest> r) {
      std::lock_guard lk(mu);
      req = std::move(r);
      cv.notify_all();
    }));
    t.port = 80;
    t.Send(t.Make(kTcpSyn, kPeerIss, 0, "", syn_window));
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, seconds(5), [&] { return req != nullptr; }));
    auto c = req->CompleteEarly();
    EXPECT_TRUE(c) << c.error().Message();
    conn = std::move(*c);
    Seg sa = t.ExpectSent();
    EXPECT_EQ(sa.r.flags, kTcpSyn | kTcpAck);
    t.iss = sa.r.seq;
    t.snd = t.iss + 1;
    t.rcv = kPeerIss + 1;
  }
  uint64_t Pending() { return t.stack->GetStats().tcp_forward_pending; }

  Script& t;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<TCPRequest> req;
  netio::ConnPtr conn;
};

// Data and a close before the peer's ACK wait for it; until then only the
// SYN-ACK is retransmitted, and the request holds its place.
TEST(TcpScript, ForwardedAnsweredEarly_WriteAndCloseWaitForTheHandshake) {
  Script t;
  EarlyAnswer a(t);
  ASSERT_TRUE(a.conn);
  EXPECT_EQ(*a.conn->Write(std::span(reinterpret_cast<const uint8_t*>("hello"), 5)), 5u);
  ASSERT_TRUE(a.conn->CloseWrite());
  t.ExpectNothingSent();
  EXPECT_EQ(a.Pending(), 1u);
  t.clock.Advance(seconds(1));
  Seg again = t.ExpectSent();
  EXPECT_EQ(again.r.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(again.r.seq, t.iss);
  EXPECT_TRUE(again.data.empty());
  t.ExpectNothingSent();

  t.Send(t.Make(kTcpAck, t.rcv, t.snd));
  Seg data = t.ExpectSent();
  EXPECT_EQ(data.r.seq, t.snd);
  EXPECT_EQ(data.Text(), "hello");
  bool fin = data.r.Has(kTcpFin);
  if (!fin) fin = t.ExpectSent().r.Has(kTcpFin);
  EXPECT_TRUE(fin);
  EXPECT_EQ(a.Pending(), 0u);
  // FIN-WAIT: the peer's data still reaches the reader.
  t.Send(t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd + 6, "back"));
  EXPECT_EQ(t.ReadAll(*a.conn, 4), "back");
}

// Written before the handshake ends, data is held to the SYN's window and
// 64 KiB past it; the handshake's ACK opens the window, and the writer
// goes on.
TEST(TcpScript, ForwardedAnsweredEarly_WriterQueuesToTheSynsWindowUntilTheHandshake) {
  Script t;
  EarlyAnswer a(t, /*syn_window=*/1000);
  ASSERT_TRUE(a.conn);
  {
    ChunkWriter w(*t.stack, *a.conn);
    auto before = w.WrittenAtWait(1);
    ASSERT_TRUE(before);
    EXPECT_GE(*before, size_t(64 << 10) - ChunkWriter::kChunk);
    EXPECT_LE(*before, size_t(1000 + (64 << 10)));
    t.ExpectNothingSent();
    t.Send(t.Make(kTcpAck, t.rcv, t.snd));
    EXPECT_EQ(t.ExpectSent().r.seq, t.snd);
    auto after = w.WrittenAtWait(2);
    ASSERT_TRUE(after) << "the writer slept through the handshake's end";
    EXPECT_GT(*after, *before);
  }
}

// A close with nothing written sends its FIN right behind the SYN-ACK, and
// both again until the peer acknowledges them; a half-close still reads
// what the peer sends with its ACK.
TEST(TcpScript, ForwardedAnsweredEarly_CloseWithNothingWritten_FinFollowsTheSynAck) {
  enum Ack { kBoth, kSynOnly };
  for (Ack ack : {kBoth, kSynOnly}) {
    SCOPED_TRACE(ack == kBoth ? "SYN and FIN acknowledged together" : "the SYN alone first");
    Script t;
    EarlyAnswer a(t);
    ASSERT_TRUE(a.conn);
    ASSERT_TRUE(a.conn->CloseWrite());
    Seg fin = t.ExpectSent();
    EXPECT_EQ(fin.r.flags, kTcpFin | kTcpAck);
    EXPECT_EQ(fin.r.seq, t.snd);
    EXPECT_EQ(fin.r.ack, t.rcv);
    t.ExpectNothingSent();
    t.clock.Advance(seconds(1));
    EXPECT_EQ(t.ExpectSent().r.flags, kTcpSyn | kTcpAck);
    Seg again = t.ExpectSent();
    EXPECT_EQ(again.r.flags, kTcpFin | kTcpAck);
    EXPECT_EQ(again.r.seq, t.snd);
    EXPECT_EQ(a.Pending(), 1u);

    if (ack == kSynOnly) {
      t.Send(t.Make(kTcpAck, t.rcv, t.snd));
      t.ExpectNothingSent();
      EXPECT_EQ(a.Pending(), 0u);
      // The FIN alone goes again after its own timeout.
      t.clock.Advance(seconds(2));
      Seg third = t.ExpectSent();
      EXPECT_EQ(third.r.flags, kTcpFin | kTcpAck);
      EXPECT_EQ(third.r.seq, t.snd);
    }
    t.Send(t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd + 1, "hi"));
    EXPECT_EQ(t.ReadAll(*a.conn, 2), "hi");
    EXPECT_EQ(a.Pending(), 0u);
    t.Send(t.Make(kTcpFin | kTcpAck, t.rcv + 2, t.snd + 1));
    EXPECT_EQ(t.ExpectSent().r.ack, t.rcv + 3);  // TIME-WAIT: nothing of ours is left to resend
    t.clock.Advance(seconds(30));
    t.ExpectNothingSent();
  }
}

// However the handshake ends, a read waiting on the early conn learns it and
// the request's place is given back.
TEST(TcpScript, ForwardedAnsweredEarly_HandshakeEndsReachTheReader) {
  enum End { kAck, kRst, kSilence };
  for (End end : {kAck, kRst, kSilence}) {
    SCOPED_TRACE(end);
    Script t;
    EarlyAnswer a(t);
    ASSERT_TRUE(a.conn);
    auto read = std::async(std::launch::async, [&] {
      uint8_t b[8];
      return a.conn->Read(b);
    });
    EXPECT_EQ(a.Pending(), 1u);
    switch (end) {
      case kAck:
        t.Send(t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd, "hi"));
        ASSERT_EQ(read.wait_for(seconds(5)), std::future_status::ready);
        EXPECT_EQ(*read.get(), 2u);
        break;
      case kRst:
        t.Send(t.Make(kTcpRst, t.rcv, 0));
        ASSERT_EQ(read.wait_for(seconds(5)), std::future_status::ready);
        EXPECT_TRUE(base::Is(read.get().error(), ErrConnectionReset));
        break;
      case kSilence:
        for (int i = 0; i < 8; i++) t.clock.Advance(seconds(64));
        ASSERT_EQ(read.wait_for(seconds(5)), std::future_status::ready);
        EXPECT_TRUE(base::Is(read.get().error(), ErrTimedOut));
        break;
    }
    EXPECT_EQ(a.Pending(), 0u);
  }
}

TEST(TcpScript, Established_BlockedCalls_WokenByCloseDeadlineAndStackClose) {
  Script t;
  auto c = t.MakeEstablished();
  uint8_t b[8];
  ASSERT_TRUE(c->SetReadDeadline(t.clock.Now() + seconds(5)));
  auto r1 = std::async(std::launch::async, [&] { return c->Read(b); });
  std::this_thread::sleep_for(milliseconds(20));
  t.clock.Advance(seconds(5));
  auto res1 = r1.get();
  ASSERT_FALSE(res1);
  EXPECT_TRUE(base::Is(res1.error(), netio::ErrTimeout));
  ASSERT_TRUE(c->SetReadDeadline(base::Time{}));
  // A write blocked on a full send buffer (the peer's window is closed)
  // fails once the write deadline passes; a read blocked meanwhile is
  // woken by Close of the connection.
  t.Send(t.Make(kTcpAck, t.rcv, t.snd, "", 0));
  ASSERT_TRUE(c->SetWriteDeadline(t.clock.Now() + seconds(1)));
  auto w = std::async(std::launch::async, [&] { return c->Write(std::string(2 << 20, 'w')); });
  std::this_thread::sleep_for(milliseconds(20));
  t.clock.Advance(seconds(1));
  auto wres = w.get();
  ASSERT_FALSE(wres);
  EXPECT_TRUE(base::Is(wres.error(), netio::ErrTimeout));
  auto r0 = std::async(std::launch::async, [&] { return c->Read(b); });
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(c->Close());
  auto res0 = r0.get();
  ASSERT_FALSE(res0);
  EXPECT_TRUE(base::Is(res0.error(), netio::ErrClosed));
  auto c2 = t.MakeEstablished();
  auto r2 = std::async(std::launch::async, [&] { return c2->Read(b); });
  std::this_thread::sleep_for(milliseconds(20));
  t.stack->Close();
  auto res2 = r2.get();
  ASSERT_FALSE(res2);
  EXPECT_TRUE(base::Is(res2.error(), ErrStackClosed)) << res2.error().Message();
  bool reset = false;
  while (auto s = t.Recv()) reset = reset || s->r.Has(kTcpRst);
  EXPECT_TRUE(reset);
  auto d = t.stack->DialContext(base::Context(), "tcp", "10.0.0.2:1");
  EXPECT_TRUE(!d && base::Is(d.error(), ErrStackClosed));
}

TEST(TcpScript, KeepaliveEnabled_SilentPeer_TimesOut) {
  TcpOptions o;
  o.keepalive = true;
  o.keepalive_idle = seconds(60);
  o.keepalive_interval = seconds(10);
  o.keepalive_count = 2;
  Script t(o);
  auto c = t.MakeEstablished();
  t.clock.Advance(seconds(60));
  Seg p = t.ExpectSent();
  EXPECT_EQ(p.r.seq, t.snd - 1);
  t.clock.Advance(seconds(10));
  t.ExpectSent();
  t.clock.Advance(seconds(10));
  uint8_t b[1];
  auto r = c->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimedOut));
}

TEST(TcpScript, BadSegments_DroppedWithoutAnswer) {
  Script t;
  auto c = t.MakeEstablished();
  uint64_t before = t.stack->GetStats().malformed_received;
  Seg s = t.Make(kTcpAck, t.rcv, t.snd, "x");
  s.r.payload = s.data;
  // Bad checksum.
  t.Inject(kProtoTCP, s.r.BufferLen(), [&](std::span<uint8_t> b) {
    s.r.Emit(b, t.peer, t.us);
    b[16] ^= 0x55;
  });
  // Truncated header.
  t.Inject(kProtoTCP, 12, [&](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0); });
  // An option whose length runs past the header.
  t.Inject(kProtoTCP, 24, [&](std::span<uint8_t> b) {
    TcpRepr r = s.r;
    r.payload = {};
    r.mss = 1000;
    r.Emit(b, t.peer, t.us);
    b[21] = 40;
    Store16(&b[16], 0);
    Store16(&b[16], TransportChecksum(t.peer, t.us, kProtoTCP, b));
  });
  t.ExpectNothingSent();
  EXPECT_EQ(t.stack->GetStats().malformed_received, before + 3);
}

// A connection to the stack's own address on an offload link: its large
// segments are delivered whole and with complete checksums (no device
// completes them on that path).
TEST(TcpScript, OffloadLink_ConnectionToOurselves_CarriesLargeSegments) {
  Script t;
  t.link->SetGSOMaxSize(65535);
  auto l = t.stack->ListenTCP(*AddrPort::Parse("10.0.0.1:9000"));
  ASSERT_TRUE(l);
  auto c = t.stack->DialContext(base::Context(), "tcp", "10.0.0.1:9000");
  ASSERT_TRUE(c) << c.error().Message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  std::string data(300000, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
  std::thread w([&] { EXPECT_TRUE((*c)->Write(data)); });
  EXPECT_EQ(t.ReadAll(**s, data.size()), data);
  w.join();
  EXPECT_EQ(t.stack->GetStats().malformed_received, 0u);
}

// A device that vouches for a segment's checksum (the kernel computed it)
// spares the stack the check; the same bytes without its word are dropped.
TEST(TcpScript, Established_ChecksumVouchedByTheDevice_NotCheckedAgain) {
  Script t;
  auto c = t.MakeEstablished();
  Seg s = t.Make(kTcpAck | kTcpPsh, t.rcv, t.snd, "vouched");
  s.r.payload = s.data;
  Packet p = t.Build(kProtoTCP, s.r.BufferLen(), [&](std::span<uint8_t> b) {
    s.r.Emit(b, t.peer, t.us);
    Store16(&b[16], 0x1234);  // as a partial checksum would read
  });
  std::vector<std::span<const uint8_t>> one{p};
  uint64_t before = t.stack->GetStats().malformed_received;
  t.link->InjectBatch(one, std::vector<uint8_t>{0});
  EXPECT_EQ(t.stack->GetStats().malformed_received, before + 1);
  t.link->InjectBatch(one, std::vector<uint8_t>{1});
  EXPECT_EQ(t.stack->GetStats().malformed_received, before + 1);
  EXPECT_EQ(t.ReadAll(*c, 7), "vouched");
}

TEST(Network, IcmpEchoAndPortUnreachable) {
  Script t;
  std::vector<uint8_t> body = {1, 2, 3, 4, 5};
  IcmpRepr echo{kIcmpv4EchoRequest, 0, 0x00420007, body};
  t.Inject(kProtoICMP, echo.BufferLen(),
           [&](std::span<uint8_t> b) { echo.Emit(b, false, {}, {}); });
  auto rep = t.RecvIp();
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->first, kProtoICMP);
  auto m = IcmpRepr::Parse(rep->second, false, {}, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kIcmpv4EchoReply);
  EXPECT_EQ(m->rest, 0x00420007u);
  EXPECT_EQ(std::vector<uint8_t>(m->body.begin(), m->body.end()), body);

  std::vector<uint8_t> payload = {'q'};
  UdpRepr u{kPeerPort, 53, payload};
  t.Inject(kProtoUDP, u.BufferLen(), [&](std::span<uint8_t> b) { u.Emit(b, t.peer, t.us); });
  auto un = t.RecvIp();
  ASSERT_TRUE(un);
  auto m2 = IcmpRepr::Parse(un->second, false, {}, {});
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->type, kIcmpv4DestUnreachable);
  EXPECT_EQ(m2->code, kIcmpv4PortUnreachable);
  EXPECT_EQ(m2->body.size(), 20u + 9);  // the whole offending packet
}

TEST(Network, UdpDialExchangesAndLearnsUnreachable) {
  Script t;
  auto c = t.stack->DialContext(base::Context(), "udp", "10.0.0.2:53");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("query"));
  auto out = t.RecvIp();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->first, kProtoUDP);
  auto v = UdpView::Checked(out->second);
  auto q = UdpRepr::Parse(*v, t.us, t.peer);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->dst_port, 53);
  std::vector<uint8_t> ans = {'o', 'k'};
  UdpRepr a{53, q->src_port, ans};
  t.Inject(kProtoUDP, a.BufferLen(), [&](std::span<uint8_t> b) { a.Emit(b, t.peer, t.us); });
  // A datagram from another port does not reach a connected endpoint.
  UdpRepr stray{54, q->src_port, ans};
  t.Inject(kProtoUDP, stray.BufferLen(),
           [&](std::span<uint8_t> b) { stray.Emit(b, t.peer, t.us); });
  t.RecvIp();  // the port unreachable for the stray datagram
  uint8_t buf[16];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, buf + *n), "ok");
  // An ICMP port unreachable about our datagram fails the next read.
  std::vector<uint8_t> orig(20 + out->second.size());
  Ipv4Repr{t.us, t.peer, kProtoUDP, 64, 0, 0, true, out->second.size()}.Emit(orig);
  std::copy(out->second.begin(), out->second.end(), orig.begin() + 20);
  IcmpRepr un{kIcmpv4DestUnreachable, kIcmpv4PortUnreachable, 0, orig};
  t.Inject(kProtoICMP, un.BufferLen(), [&](std::span<uint8_t> b) { un.Emit(b, false, {}, {}); });
  auto e = (*c)->Read(buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrPortUnreachable));
  // Too large for an IPv4 datagram.
  auto big = (*c)->Write(std::string(65508, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrMessageTooLong));
}

TEST(Network, UdpListenerReadsFromAndWritesTo) {
  Script t;
  auto pc = t.stack->ListenUDP(*AddrPort::Parse("0.0.0.0:5353"));
  ASSERT_TRUE(pc);
  EXPECT_EQ((*pc)->LocalAddr().address, "0.0.0.0:5353");
  auto dup = t.stack->ListenUDP(*AddrPort::Parse("10.0.0.1:5353"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrAddressInUse));
  EXPECT_FALSE(t.stack->ListenUDP(*AddrPort::Parse("10.9.9.9:1")));  // not our address
  std::vector<uint8_t> q = {'h', 'i'};
  UdpRepr in{kPeerPort, 5353, q};
  t.Inject(kProtoUDP, in.BufferLen(), [&](std::span<uint8_t> b) { in.Emit(b, t.peer, t.us); });
  uint8_t buf[8];
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 2u);
  EXPECT_EQ(r->second.address, "10.0.0.2:7000");
  ASSERT_TRUE((*pc)->WriteTo(std::span<const uint8_t>(buf, 2), r->second));
  auto out = t.RecvIp();
  ASSERT_TRUE(out);
  auto v = UdpView::Checked(out->second);
  auto d = UdpRepr::Parse(*v, t.us, t.peer);  // sent from our address, not 0.0.0.0
  ASSERT_TRUE(d);
  EXPECT_EQ(d->src_port, 5353);
  EXPECT_EQ(d->dst_port, kPeerPort);
  // A read deadline ends a wait for a datagram; Close ends the next one.
  ASSERT_TRUE((*pc)->SetReadDeadline(t.clock.Now()));
  auto to = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(to);
  EXPECT_TRUE(base::Is(to.error(), netio::ErrTimeout));
  ASSERT_TRUE((*pc)->Close());
  EXPECT_TRUE(base::Is((*pc)->ReadFrom(buf).error(), netio::ErrClosed));
  EXPECT_TRUE(t.stack->ListenUDP(*AddrPort::Parse("10.0.0.1:5353")));  // the port is free again
}

TEST(Network, DialContextRefusesBadRequests) {
  Script t;
  struct Case {
    const char* network;
    const char* address;
  } cases[] = {
      {"ip", "10.0.0.2:1"},    {"tcp", "example.com:80"}, {"tcp", "10.0.0.2"},
      {"tcp6", "10.0.0.2:80"}, {"udp4", "[fd00::1]:53"},  {"tcp", "[fd00::2]:80"},
  };
  for (const auto& c : cases) {
    auto r = t.stack->DialContext(base::Context(), c.network, c.address);
    EXPECT_FALSE(r) << c.network << " " << c.address;
  }
  auto r = t.stack->DialContext(base::Context(), "tcp", "[fd00::2]:80");
  EXPECT_TRUE(base::Is(r.error(), ErrNoRoute));  // no IPv6 address, no IPv6 route
  t.ExpectNothingSent();
}

}  // namespace
}  // namespace netstack
