// Two stack instances joined by an in-memory link that drops, duplicates
// and reorders packets move data both ways byte-exact. Time is virtual: the
// test thread moves packets and advances a manual clock whenever the links
// are idle, so retransmission timers fire without sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/base/clock.h"
#include "lib/netstack/netstack.h"
#include "lib/netstack/testing/fault_link.h"

namespace netstack {
namespace {

uint8_t TransferPatternByte(uint64_t i, uint64_t seed) {
  uint64_t x = (i / 8 + seed) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint8_t>(x >> ((i % 8) * 8));
}

void Fill(std::span<uint8_t> b, uint64_t off, uint64_t seed) {
  for (size_t i = 0; i < b.size(); i++) b[i] = TransferPatternByte(off + i, seed);
}

struct Pair {
  base::ManualClock clock;
  HostStack a, b;
  explicit Pair(TcpOptions tcp = {}) {
    Options o;
    o.clock = &clock;
    o.tcp = tcp;
    a = *NewHostStack({Address::V4(10, 0, 0, 1), *Address::Parse("fd00::1")}, 1420, 8192, o);
    b = *NewHostStack({Address::V4(10, 0, 0, 2), *Address::Parse("fd00::2")}, 1420, 8192, o);
  }
};

// Runs `work` on other tasks while moving packets and time until done.
void RunNetwork(Pair& p, testing::Faults f, std::atomic<int>& running) {
  testing::Faults g = f;
  g.seed = f.seed + 1;
  testing::Pipe ab(*p.a.link, *p.b.link, f), ba(*p.b.link, *p.a.link, g);
  base::Time limit = p.clock.Now() + base::minutes(30);
  while (running.load() > 0) {
    size_t n = ab.Pump() + ba.Pump();
    if (n == 0 && ab.Held() == 0 && ba.Held() == 0) {
      p.clock.Advance(base::milliseconds(1));
      std::this_thread::yield();
    }
    ASSERT_LT(p.clock.Now(), limit) << "transfer stalled";
  }
}

struct Result {
  uint64_t got = 0;
  bool match = true;
  std::string err;
};

// Writes n bytes of pattern `seed` and half-closes; reads the peer's bytes
// until end of stream, checking them against `peer_seed`.
void Exchange(netio::Conn& c, uint64_t n, uint64_t seed, uint64_t peer_seed, Result& r,
              std::atomic<int>& running) {
  std::thread writer([&] {
    std::vector<uint8_t> buf(64 << 10);
    for (uint64_t off = 0; off < n;) {
      size_t len = std::min<uint64_t>(buf.size(), n - off);
      Fill(std::span(buf).first(len), off, seed);
      auto w = c.Write(std::span<const uint8_t>(buf).first(len));
      if (!w) {
        r.err = w.error().Message();
        break;
      }
      off += len;
    }
    (void)c.CloseWrite();
  });
  std::vector<uint8_t> buf(48 << 10);
  for (;;) {
    auto rd = c.Read(buf);
    if (!rd) {
      r.err = rd.error().Message();
      break;
    }
    if (*rd == 0) break;
    for (size_t i = 0; i < *rd; i++)
      if (buf[i] != TransferPatternByte(r.got + i, peer_seed)) r.match = false;
    r.got += *rd;
  }
  writer.join();
  running--;
}

void Transfer(Pair& p, const char* server, const char* dial, uint64_t n, testing::Faults f) {
  auto l = p.b.stack->ListenTCP(*AddrPort::Parse(server));
  ASSERT_TRUE(l) << l.error().Message();
  std::atomic<int> running = 2;
  Result ra, rb;
  std::thread client([&] {
    auto c = p.a.stack->DialContext(base::Context(), "tcp", dial);
    if (!c) {
      ra.err = c.error().Message();
      running--;
      return;
    }
    Exchange(**c, n, 1, 2, ra, running);
    (void)(*c)->Close();
  });
  std::thread srv([&] {
    auto c = (*l)->Accept();
    if (!c) {
      rb.err = c.error().Message();
      running--;
      return;
    }
    Exchange(**c, n, 2, 1, rb, running);
    (void)(*c)->Close();
  });
  RunNetwork(p, f, running);
  client.join();
  srv.join();
  EXPECT_EQ(ra.err, "");
  EXPECT_EQ(rb.err, "");
  EXPECT_EQ(ra.got, n);
  EXPECT_EQ(rb.got, n);
  EXPECT_TRUE(ra.match);
  EXPECT_TRUE(rb.match);
}

TEST(Transfer, CleanLinkBothWaysIPv4) {
  Pair p;
  Transfer(p, "10.0.0.2:5000", "10.0.0.2:5000", 8 << 20, {});
}

TEST(Transfer, LossyLinkBothWaysIPv4) {
  Pair p;
  Transfer(p, "0.0.0.0:5000", "10.0.0.2:5000", 64 << 20,
           {.drop = 0.01, .duplicate = 0.01, .reorder = 0.02, .seed = 7});
}

TEST(Transfer, LossyLinkBothWaysIPv6WithoutSack) {
  TcpOptions t;
  t.sack = false;
  Pair p(t);
  Transfer(p, "[fd00::2]:443", "[fd00::2]:443", 8 << 20,
           {.drop = 0.01, .duplicate = 0.01, .reorder = 0.02, .seed = 9});
}

TEST(Transfer, HeavyLossLowMemory) {
  TcpOptions t;
  LowMemoryTCP(t);
  Pair p(t);
  Transfer(p, "[::]:80", "[fd00::2]:80", 4 << 20,
           {.drop = 0.05, .duplicate = 0.02, .reorder = 0.05, .seed = 11});
}

// Writes 4 MiB through a connection whose reader takes 1 KiB at a time
// and counts the writer's waits for room. With `held` bytes, another
// connection of the writer's stack first receives that much and never
// reads it: the stack's buffers then stay at the budget's limit, and
// `at_limit` says whether they were there when the 4 MiB were in.
struct Waits {
  uint64_t waits = 0;
  bool at_limit = false;
};
Waits WritersWaits(const TcpOptions& t, size_t held) {
  constexpr uint64_t kBytes = 4 << 20;
  Pair p(t);
  auto l = p.b.stack->ListenTCP(*AddrPort::Parse("10.0.0.2:7100"));
  auto hl = p.b.stack->ListenTCP(*AddrPort::Parse("10.0.0.2:7101"));
  EXPECT_TRUE(l && hl);
  if (!l || !hl) return {};
  std::atomic<int> running = 2;
  std::string err, feed_err;
  uint64_t got = 0;
  Waits w;
  std::thread feeder;
  if (held > 0) {
    feeder = std::thread([&] {
      auto c = (*hl)->Accept();
      if (!c) {
        feed_err = c.error().Message();
        return;
      }
      std::vector<uint8_t> buf(held, 2);
      if (auto r = (*c)->Write(buf); !r) feed_err = r.error().Message();
      (void)(*c)->Close();
    });
  }
  std::thread writer([&] {
    netio::ConnPtr hog;
    if (held > 0) {
      // A receive buffer of `held` for this connection alone.
      (void)p.a.stack->SetTCPReceiveBufferSizes({4096, held, held});
      auto c = p.a.stack->DialContext(base::Context(), "tcp", "10.0.0.2:7101");
      (void)p.a.stack->SetTCPReceiveBufferSizes(t.receive);
      if (!c) {
        err = c.error().Message();
        (void)(*l)->Close();   // the reader's Accept ends
        (void)(*hl)->Close();  // and the feeder's
        running--;
        return;
      }
      hog = std::move(*c);
      // Until all of it arrived, as the network moves on other tasks.
      int i = 0;
      for (; i < 20000 && p.a.stack->GetStats().tcp_buffer_bytes < held; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i == 20000) err = "the other connection never received what it was to hold";
    }
    auto c = p.a.stack->DialContext(base::Context(), "tcp", "10.0.0.2:7100");
    if (c) {
      std::vector<uint8_t> buf(kBytes, 1);
      if (auto r = (*c)->Write(buf); !r) err = r.error().Message();
      w.at_limit = p.a.stack->GetStats().tcp_buffer_bytes >= t.memory.limit;
      (void)(*c)->Close();
    } else {
      err = c.error().Message();
      (void)(*l)->Close();
    }
    running--;
    if (hog) (void)hog->Close();
  });
  std::thread reader([&] {
    auto c = (*l)->Accept();
    if (c) {
      std::vector<uint8_t> buf(1024);
      for (;;) {
        auto rd = (*c)->Read(buf);
        if (!rd || *rd == 0) break;
        got += *rd;
      }
      (void)(*c)->Close();
    }
    running--;
  });
  RunNetwork(p, {}, running);
  writer.join();
  reader.join();
  if (feeder.joinable()) feeder.join();
  EXPECT_EQ(err, "");
  EXPECT_EQ(feed_err, "");
  EXPECT_EQ(got, kBytes);
  w.waits = p.a.stack->GetStats().tcp_write_waits;
  return w;
}

// A writer before a full send buffer waits for room worth its while, not
// for every ACK: the peer reading in small steps acknowledges a few
// kilobytes at a time, and a writer woken by each of those took a context
// switch for each. Past the budget's limit too, where the room is what the
// ring may still grow to, not its share of the budget: counted by the share,
// a ring held below it by the limit showed room on every ACK.
TEST(Transfer, AWriterBeforeAFullBufferWaitsForRoomWorthTheWake) {
  struct Case {
    const char* name;
    BufferSizes send;
    MemoryBudget memory;
    size_t held;
  };
  const Case cases[] = {
      {"a 64 KiB buffer, no budget", {4096, 64 << 10, 64 << 10}, {.limit = 0}, 0},
      // The other connection holds 464 KiB of the 512 KiB limit: this
      // one's ring may grow to the other 48 KiB, less than its share and
      // than the peer's window and the 64 KiB past it.
      {"past the budget's limit",
       {},
       {.pressure = 256 << 10, .limit = 512 << 10, .floor = 32 << 10},
       464 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpOptions t;
    t.send = c.send;
    t.memory = c.memory;
    t.receive = {4096, 4096, 4096};
    t.moderate_receive_buffer = false;
    Waits w = WritersWaits(t, c.held);
    // About one wait for every half buffer; a wake at each ACK makes it
    // some 2,000 here.
    EXPECT_LT(w.waits, uint64_t(4 << 20) / (16 << 10));
    if (c.held > 0) {
      EXPECT_TRUE(w.at_limit);
    }
  }
}

// Many connections at once under a budget far below what their buffers
// would take each (1 MiB a buffer and more with tuning): every byte still
// arrives both ways over a lossy link, the storage held stays within the
// limit, and connections that have ended, TIME-WAIT included, hold none.
TEST(Transfer, ManyConnectionsShareOneBudget) {
  constexpr int kConns = 40;
  constexpr uint64_t kBytes = 512 << 10;
  constexpr size_t kPressure = 1 << 20, kLimit = 2 << 20, kFloor = 16 << 10;
  TcpOptions t;
  t.memory = {.pressure = kPressure, .limit = kLimit, .floor = kFloor};
  Pair p(t);
  auto l = p.b.stack->ListenTCP(*AddrPort::Parse("10.0.0.2:7000"));
  ASSERT_TRUE(l) << l.error().Message();
  std::atomic<int> running = 2 * kConns;
  std::vector<Result> client(kConns), server(kConns);
  std::vector<std::thread> ts;
  for (int i = 0; i < kConns; i++) {
    ts.emplace_back([&, i] {
      auto c = p.a.stack->DialContext(base::Context(), "tcp", "10.0.0.2:7000");
      if (!c) {
        client[i].err = c.error().Message();
        running--;
        return;
      }
      Exchange(**c, kBytes, 1, 2, client[i], running);
      (void)(*c)->Close();
    });
    ts.emplace_back([&, i] {
      auto c = (*l)->Accept();
      if (!c) {
        server[i].err = c.error().Message();
        running--;
        return;
      }
      Exchange(**c, kBytes, 2, 1, server[i], running);
      (void)(*c)->Close();
    });
  }
  testing::Faults f{.drop = 0.01, .reorder = 0.02, .seed = 13};
  testing::Faults g = f;
  g.seed = 14;
  testing::Pipe ab(*p.a.link, *p.b.link, f), ba(*p.b.link, *p.a.link, g);
  uint64_t peak = 0;
  base::Time limit = p.clock.Now() + base::minutes(30);
  auto pump = [&] {
    size_t n = ab.Pump() + ba.Pump();
    peak = std::max(
        {peak, p.a.stack->GetStats().tcp_buffer_bytes, p.b.stack->GetStats().tcp_buffer_bytes});
    if (n == 0 && ab.Held() == 0 && ba.Held() == 0) {
      p.clock.Advance(base::milliseconds(1));
      std::this_thread::yield();
    }
  };
  while (running.load() > 0 && p.clock.Now() < limit) pump();
  for (auto& th : ts) th.join();
  // The closes' last segments.
  for (int i = 0; i < 2000; i++) pump();
  for (int i = 0; i < kConns; i++) {
    EXPECT_EQ(client[i].err, "");
    EXPECT_EQ(server[i].err, "");
    EXPECT_EQ(client[i].got, kBytes);
    EXPECT_EQ(server[i].got, kBytes);
    EXPECT_TRUE(client[i].match && server[i].match);
  }
  // The limit, but for each buffer's floor (a connection's two): without
  // the budget a side holds over 25 MiB here.
  EXPECT_LE(peak, kLimit + 2 * kConns * kFloor);
  EXPECT_GT(p.a.stack->GetStats().tcp_endpoints + p.b.stack->GetStats().tcp_endpoints,
            0u);  // TIME-WAIT
  EXPECT_EQ(p.a.stack->GetStats().tcp_buffer_bytes, 0u);
  EXPECT_EQ(p.b.stack->GetStats().tcp_buffer_bytes, 0u);
}

}  // namespace
}  // namespace netstack
