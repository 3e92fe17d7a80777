// Hostile and odd input, and the smaller parts: mutated packets thrown at a
// stack with live connections, local delivery, ICMPv6 echo, the RTT
// estimator and the sequence-range stores.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "lib/base/clock.h"
#include "lib/netstack/netstack.h"
#include "lib/netstack/tcp_buffers.h"
#include "lib/netstack/tcp_rtt.h"
#include "lib/netstack/testing/fault_link.h"
#include "lib/netstack/wire/icmp.h"
#include "lib/netstack/wire/ipv6.h"

namespace netstack {
namespace {

using std::chrono::milliseconds;

TEST(Robustness, MutatedPacketsLeaveConnectionsWorking) {
  base::ManualClock clock;
  Options o;
  o.clock = &clock;
  auto a = *NewHostStack({Address::V4(10, 0, 0, 1), *Address::Parse("fd00::1")}, 1420, 4096, o);
  auto b = *NewHostStack({Address::V4(10, 0, 0, 2), *Address::Parse("fd00::2")}, 1420, 4096, o);
  auto l = b.stack->ListenTCP(*AddrPort::Parse("[::]:80"));
  auto l4 = b.stack->ListenTCP(*AddrPort::Parse("0.0.0.0:80"));
  auto u = b.stack->ListenUDP(*AddrPort::Parse("0.0.0.0:53"));
  ASSERT_TRUE(l && l4 && u);
  // Record a real conversation, then replay mutations of it at both ends.
  std::vector<Packet> seen;
  std::atomic<bool> done{false};
  std::atomic<size_t> echoed{0};
  std::thread srv([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    uint8_t buf[4096];
    while (true) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      (void)(*c)->Write(std::span<const uint8_t>(buf, *n));
    }
  });
  std::thread cli([&] {
    auto c = a.stack->DialContext(base::Context(), "tcp", "[fd00::2]:80");
    if (c) {
      for (int i = 0; i < 20; i++) (void)(*c)->Write(std::string(3000, char('a' + i)));
      uint8_t buf[4096];
      size_t got = 0;
      while (got < 60000) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
        got += *n;
      }
      echoed = got;
      (void)(*c)->CloseWrite();
    }
    done = true;
  });
  std::mt19937_64 rng(42);
  auto mutate = [&](Packet p) {
    switch (rng() % 4) {
      case 0:  // flip bytes
        for (int i = 0; i < 3; i++) p[rng() % p.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 1:  // truncate
        p.resize(rng() % p.size());
        break;
      case 2:  // grow with junk
        for (int i = 0; i < 40; i++) p.push_back(static_cast<uint8_t>(rng()));
        break;
      default:  // junk in the transport header, lengths kept
        for (size_t i = 40; i < std::min<size_t>(p.size(), 80); i++)
          p[i] = static_cast<uint8_t>(rng());
        break;
    }
    return p;
  };
  auto move = [&](LinkEndpoint& from, LinkEndpoint& to) {
    size_t n = 0;
    while (auto p = from.TryRead()) {
      n++;
      if (seen.size() < 400) seen.push_back(*p);
      // Each real packet is followed by a few broken copies of old ones.
      to.Inject(*p);
      for (int i = 0; i < 3 && !seen.empty(); i++) {
        Packet m = mutate(seen[rng() % seen.size()]);
        if (!m.empty()) to.Inject(m);
      }
    }
    return n;
  };
  base::Time limit = clock.Now() + std::chrono::minutes(10);
  while (!done && clock.Now() < limit) {
    if (move(*a.link, *b.link) + move(*b.link, *a.link) == 0) {
      clock.Advance(milliseconds(1));
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(echoed.load(), 60000u);
  a.stack->Close();
  b.stack->Close();
  cli.join();
  srv.join();
  EXPECT_GT(b.stack->GetStats().malformed_received, 0u);
}

TEST(Network, OwnAddressesAreDeliveredInsideTheStack) {
  auto h = *NewHostStack({Address::V4(10, 0, 0, 1)}, 1420, 64);
  auto l = h.stack->ListenTCP(*AddrPort::Parse("10.0.0.1:80"));
  ASSERT_TRUE(l);
  std::thread srv([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    uint8_t buf[16];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(buf, *n)));
  });
  auto c = h.stack->DialContext(base::Context(), "tcp", "10.0.0.1:80");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("ping"));
  uint8_t buf[16];
  ASSERT_TRUE(netio::ReadFull(**c, std::span(buf, 4)));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  srv.join();
  EXPECT_FALSE(h.link->TryRead());  // nothing left the stack
}

TEST(Network, Icmpv6EchoAnsweredNeighbourDiscoveryIgnored) {
  auto h = *NewHostStack({*Address::Parse("fd00::1")}, 1420, 64);
  Address us = *Address::Parse("fd00::1"), peer = *Address::Parse("fd00::2");
  auto inject = [&](const Address& dst, const wire::IcmpRepr& m) {
    wire::Ipv6Repr ip{peer, dst, wire::kProtoICMPv6, 255, m.BufferLen()};
    Packet p(40 + m.BufferLen());
    ip.Emit(p);
    m.Emit(std::span(p).subspan(40), true, peer, dst);
    h.link->Inject(p);
  };
  std::vector<uint8_t> body = {9, 8, 7};
  inject(us, {wire::kIcmpv6EchoRequest, 0, 0x00010002, body});
  auto r = h.link->TryRead();
  ASSERT_TRUE(r);
  auto v = wire::Ipv6View::Checked(*r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Dst(), peer);
  auto m = wire::IcmpRepr::Parse(v->Payload(), true, us, peer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, wire::kIcmpv6EchoReply);
  EXPECT_EQ(m->rest, 0x00010002u);
  // A router solicitation to all-routers multicast is not ours to answer.
  inject(*Address::Parse("ff02::2"), {133, 0, 0, {}});
  EXPECT_FALSE(h.link->TryRead());
}

TEST(Rtt, FollowsRfc6298) {
  RttEstimator r;
  EXPECT_EQ(r.Rto(), std::chrono::seconds(1));
  r.Sample(milliseconds(100));  // SRTT 100, RTTVAR 50, RTO 100 + 200 = 300
  EXPECT_EQ(r.Srtt(), milliseconds(100));
  EXPECT_EQ(r.Rto(), milliseconds(300));
  r.Sample(milliseconds(200));  // RTTVAR 3/4*50 + 1/4*100 = 62.5; SRTT 112.5; RTO 362.5
  EXPECT_EQ(r.Rto(), std::chrono::microseconds(362500));
  r.Backoff();
  r.Backoff();
  EXPECT_EQ(r.Rto(), std::chrono::microseconds(1450000));
  r.Sample(milliseconds(1));  // a new sample ends the backoff; the floor holds
  EXPECT_GE(r.Rto(), milliseconds(200));
  for (int i = 0; i < 40; i++) r.Backoff();
  EXPECT_EQ(r.Rto(), std::chrono::seconds(120));
}

TEST(Ranges, MergeTrimAndCount) {
  RangeSet s;
  EXPECT_EQ(s.Add(10, 20), 10u);
  EXPECT_EQ(s.Add(30, 40), 10u);
  EXPECT_EQ(s.Add(15, 35), 10u);  // joins both
  EXPECT_EQ(s.Ranges().size(), 1u);
  EXPECT_EQ(s.Total(), 30u);
  EXPECT_EQ(s.CoveredIn(0, 25), 15u);
  s.TrimBelow(25);
  EXPECT_EQ(s.Total(), 15u);
  EXPECT_EQ(s.Find(24), nullptr);
  EXPECT_NE(s.Find(25), nullptr);

  Reassembly r;
  std::string a = "abcdef", b = "ghij";
  EXPECT_EQ(r.Insert(106, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())), 4u);
  EXPECT_EQ(r.Insert(104, std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size())), 2u);
  std::string out;
  uint64_t next = r.Drain(100, [&](std::span<const uint8_t> x) { out.append(x.begin(), x.end()); });
  EXPECT_EQ(next, 100u);  // a gap at 100..104 holds everything back
  next = r.Drain(104, [&](std::span<const uint8_t> x) { out.append(x.begin(), x.end()); });
  EXPECT_EQ(next, 110u);
  EXPECT_EQ(out, "abghij");
  EXPECT_TRUE(r.Empty());
}

// Pushes up to n bytes in chunks, as a writer keeping to its room would.
size_t FillRing(ByteRing& r, const TcpMemory& mem, std::span<const uint8_t> chunk, size_t n) {
  size_t took = 0;
  while (took < n) {
    size_t k = r.Push(chunk.first(std::min(chunk.size(), n - took)), mem.Room(r.Size()));
    if (k == 0) break;
    took += k;
  }
  return took;
}

// The budget: rings grow freely below the pressure mark; above it each
// ring holding storage is offered an even share of the limit; storage never
// passes the limit but for each ring's floor; and a ring holding over twice
// its share gives storage back as it drains.
TEST(TcpMemory, RingsShareTheLimitAndGiveBackAsTheyDrain) {
  constexpr size_t kLimit = 128 << 10, kFloor = 8 << 10;
  TcpMemory mem(/*pressure=*/64 << 10, kLimit, kFloor);
  std::vector<uint8_t> chunk(16 << 10, 7);
  auto fill = [&](ByteRing& r, size_t n) { return FillRing(r, mem, chunk, n); };
  {
    std::vector<std::unique_ptr<ByteRing>> rings;
    for (int i = 0; i < 7; i++) {
      rings.push_back(std::make_unique<ByteRing>(1 << 20));
      rings.back()->SetMemory(&mem);
    }
    ByteRing &a = *rings[0], &b = *rings[1];
    EXPECT_EQ(mem.Share(), TcpMemory::kUnlimited);
    EXPECT_EQ(fill(a, 96 << 10), size_t(96 << 10));  // grew past the mark up to the limit
    EXPECT_EQ(a.Storage(), kLimit);
    EXPECT_EQ(mem.Used(), kLimit);
    EXPECT_EQ(mem.Share(), kLimit);  // one holder past the mark

    // At the limit a new ring still gets its floor, and no more.
    EXPECT_EQ(fill(b, 1 << 20), kFloor);
    EXPECT_EQ(b.Storage(), kFloor);
    EXPECT_EQ(mem.Share(), kLimit / 2);
    EXPECT_EQ(mem.Room(a.Size()), 0u);  // the first is past its share: its writer waits
    EXPECT_EQ(fill(*rings[2], 1 << 20), kFloor);
    EXPECT_EQ(mem.Share(), kLimit / 3);

    // The first, past twice its share, drains: it shrinks to its share once
    // three quarters are free, keeping every byte, and keeps that while it
    // drains and fills.
    std::vector<uint8_t> out(80 << 10);
    a.Pop(out);
    EXPECT_EQ(a.Size(), size_t(16 << 10));
    EXPECT_EQ(a.Storage(), kLimit / 3);
    std::vector<uint8_t> rest(16 << 10);
    a.Pop(rest);
    EXPECT_EQ(rest, std::vector<uint8_t>(16 << 10, 7));
    EXPECT_EQ(a.Storage(), kLimit / 3);

    // Once more holders make it over twice its share, it lets go of all of
    // it as it drains.
    for (int i = 3; i < 7; i++) EXPECT_GT(fill(*rings[i], 1), 0u);
    EXPECT_LT(2 * mem.Share(), a.Storage());
    a.Push(std::span(chunk).first(1));
    a.Pop(std::span(rest).first(1));
    EXPECT_EQ(a.Storage(), 0u);
    EXPECT_EQ(mem.Holders(), 6u);

    // Out-of-order data counts too.
    Reassembly r;
    r.SetMemory(&mem);
    size_t before = mem.Used();
    EXPECT_EQ(r.Insert(1000, std::span(chunk).first(100)), 100u);
    EXPECT_EQ(mem.Used(), before + 100);
    // A writer with all it wants to write fills up to the budget, not to
    // its ring's 1 MiB.
    EXPECT_GT(fill(a, 1 << 20), 0u);
    EXPECT_LE(mem.Used(), kLimit + rings.size() * kFloor);
  }
  // Whatever the rings and the reassembly held goes back with them.
  EXPECT_EQ(mem.Used(), 0u);
  EXPECT_EQ(mem.Holders(), 0u);
}

// The quiet way of a connection, an empty ring at its floor or below,
// holds no share: its storage comes off the limit and the rest goes to the
// rings that hold data. Counted as a holder, each idle ring cut the share
// of a busy one as much as another busy ring did.
TEST(TcpMemory, IdleRingsHoldNoShare) {
  constexpr size_t kLimit = 128 << 10, kFloor = 8 << 10;
  TcpMemory mem(/*pressure=*/16 << 10, kLimit, kFloor);
  std::vector<uint8_t> chunk(4 << 10, 7), out(4 << 10);
  auto fill = [&](ByteRing& r, size_t n) { return FillRing(r, mem, chunk, n); };
  std::vector<std::unique_ptr<ByteRing>> idle;
  for (int i = 0; i < 10; i++) {
    idle.push_back(std::make_unique<ByteRing>(1 << 20));
    idle.back()->SetMemory(&mem);
    // A request, read at once: 4 KiB of storage stays, empty.
    ASSERT_EQ(idle.back()->Push(std::span(chunk).first(100)), 100u);
    idle.back()->Pop(out);
    ASSERT_EQ(idle.back()->Storage(), size_t(4 << 10));
  }
  EXPECT_EQ(mem.Holders(), 0u);
  ByteRing busy(1 << 20);
  busy.SetMemory(&mem);
  // Without the idle rings' 40 KiB, the limit is the busy ring's alone.
  EXPECT_EQ(fill(busy, 1 << 20), kLimit - (40 << 10));
  EXPECT_EQ(mem.Holders(), 1u);
  EXPECT_EQ(mem.Share(), kLimit - (40 << 10));
  // A quiet ring that takes data again holds a share while it has any.
  ASSERT_EQ(idle[0]->Push(std::span(chunk).first(10)), 10u);
  EXPECT_EQ(mem.Holders(), 2u);
  EXPECT_EQ(mem.Share(), (kLimit - (36 << 10)) / 2);
  idle[0]->Pop(out);
  EXPECT_EQ(mem.Holders(), 1u);
  EXPECT_EQ(mem.Share(), kLimit - (40 << 10));
  // Storage past the floor holds a share, empty or not.
  busy.Pop(std::span(out).first(100));
  EXPECT_EQ(mem.Holders(), 1u);
  idle.clear();
  EXPECT_EQ(mem.Share(), kLimit);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reports a byte written past a ring whatever its size: a
// small one, a budget's share (43,690 bytes of 128 MiB among 3,072 holders)
// and a whole 64 KiB.
TEST(RingStorageDeathTest, AByteWrittenPastARingIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t n : {size_t(10000), size_t(43690), size_t(65536)}) {
    EXPECT_DEATH(
        {
          RingStorage s(n);
          volatile uint8_t* p = s.data();
          p[n] = 1;
        },
        "heap-buffer-overflow")
        << n << " bytes";
  }
}
#endif

}  // namespace
}  // namespace netstack
