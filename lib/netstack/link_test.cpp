// The link's outgoing side with a writer: packets a task queues inside a
// WriteBehind are written by that task, the pump writes the rest, and no
// packet is written twice, lost or reordered. Written packets' buffers serve
// later packets within a bound, and none is handed out while a packet still
// holds it. Reading a device in turns: a
// forwarder's handler runs on the task that read its SYN while another
// reads on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/netstack/link.h"
#include "lib/netstack/netstack.h"

namespace netstack {
namespace {

Segment Numbered(uint8_t who, uint32_t n) {
  return Segment{Packet{who, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, 0};
}

TEST(LinkWriter, WriteBehindWritesOnTheQueuingTaskOnceItEnds) {
  auto link = std::make_shared<LinkEndpoint>(64, 1500);
  std::vector<uint32_t> written;
  std::thread::id writer_task;
  link->SetWriter([&](Segment& s) {
    written.push_back(s.data[3]);
    writer_task = std::this_thread::get_id();
  });
  {
    LinkEndpoint::WriteBehind outer;
    {
      LinkEndpoint::WriteBehind inner;
      for (uint32_t i = 0; i < 3; i++) ASSERT_TRUE(link->WriteSegment(Numbered(0, i)));
    }
    EXPECT_TRUE(written.empty()) << "written before the outermost scope ended";
  }
  EXPECT_EQ(written, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(writer_task, std::this_thread::get_id());
}

// A delivery's scope leaves a bulk flow's packets to the pump, but a
// control packet makes the task write what is queued, in order.
TEST(LinkWriter, ControlOnlyScopeWritesOnlyOnceAControlPacketIsQueued) {
  auto link = std::make_shared<LinkEndpoint>(64, 1500);
  std::vector<uint32_t> written;
  link->SetWriter([&](Segment& s) { written.push_back(s.data[3]); });
  {
    LinkEndpoint::WriteBehind delivery(true);
    ASSERT_TRUE(link->WriteSegment(Numbered(0, 0)));
  }
  EXPECT_TRUE(written.empty()) << "an ACK written by the delivering task";
  {
    LinkEndpoint::WriteBehind delivery(true);
    ASSERT_TRUE(link->WriteSegment(Numbered(0, 1)));
    Segment fin = Numbered(0, 2);
    fin.control = true;
    ASSERT_TRUE(link->WriteSegment(std::move(fin)));
    EXPECT_TRUE(written.empty());
  }
  EXPECT_EQ(written, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(LinkWriter, ManyTasksAndThePumpKeepEachTasksOrder) {
  auto link = std::make_shared<LinkEndpoint>(1 << 20, 1500);
  std::mutex mu;
  std::map<uint8_t, std::vector<uint32_t>> got;
  link->SetWriter([&](Segment& s) {
    std::lock_guard lk(mu);
    got[s.data[0]].push_back((s.data[1] << 16) | (s.data[2] << 8) | s.data[3]);
  });
  std::thread pump([&] {
    while (link->PumpWrites()) {
    }
  });
  constexpr int kTasks = 4, kEach = 3000;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    tasks.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach;) {
        // Some inside a scope, some left for the pump, as timers do.
        if (i % 7 == 0) {
          ASSERT_TRUE(link->WriteSegment(Numbered(uint8_t(t), i++)));
          continue;
        }
        LinkEndpoint::WriteBehind wb;
        for (int k = 0; k < 5 && i < kEach; k++) ASSERT_TRUE(link->WriteSegment(Numbered(uint8_t(t), i++)));
        if (i % 3 == 0) LinkEndpoint::HandOverWrites();
      }
    });
  }
  for (auto& t : tasks) t.join();
  // Whatever is left the pump writes; wait for it before closing.
  for (;;) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& [_, v] : got) n += v.size();
    if (n == size_t(kTasks) * kEach) break;
  }
  link->Close();
  pump.join();
  for (int t = 0; t < kTasks; t++) {
    auto& v = got[uint8_t(t)];
    ASSERT_EQ(v.size(), size_t(kEach)) << "task " << t;
    for (uint32_t i = 0; i < kEach; i++) ASSERT_EQ(v[i], i) << "task " << t;
  }
}

TEST(LinkWriter, CloseWaitsForAWriteInProgressAndStopsFurtherOnes) {
  auto link = std::make_shared<LinkEndpoint>(64, 1500);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> writes{0};
  std::atomic<bool> finished{false};
  link->SetWriter([&](Segment&) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    writes++;
    finished = true;
  });
  std::thread producer([&] {
    LinkEndpoint::WriteBehind wb;
    link->WriteSegment(Numbered(0, 0));
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    link->Close();
    EXPECT_TRUE(finished.load()) << "Close returned while the device was being written";
    closed = true;
  });
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  producer.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  {
    LinkEndpoint::WriteBehind wb;
    EXPECT_FALSE(link->WriteSegment(Numbered(0, 1)));
  }
  EXPECT_FALSE(link->PumpWrites());
  EXPECT_EQ(writes.load(), 1);
}

// Writes what is queued from a task of its own until the link closes.
struct Pump {
  explicit Pump(LinkEndpoint& link)
      : t([&link] {
          while (link.PumpWrites()) {
          }
        }) {}
  std::jthread t;
};

TEST(SpareBuffers, AWrittenPacketsBufferServesTheNextOfItsSizeClass) {
  auto link = std::make_shared<LinkEndpoint>(64, 1500);
  std::atomic<int> written{0};
  link->SetWriter([&](Segment&) { written++; });
  Packet p = link->NewPacket(60000);
  ASSERT_EQ(p.size(), 60000u);
  const uint8_t* buffer = p.data();
  {
    LinkEndpoint::WriteBehind wb;
    ASSERT_TRUE(link->WriteSegment(Segment{std::move(p), 1448}));
  }
  ASSERT_EQ(written.load(), 1);
  EXPECT_EQ(link->SpareBytes(), 64u << 10);
  // Another class leaves it be; a packet of its class takes it, at its size.
  Packet other = link->NewPacket(20000);
  EXPECT_NE(other.data(), buffer);
  Packet again = link->NewPacket(40000);
  EXPECT_EQ(again.data(), buffer);
  EXPECT_EQ(again.size(), 40000u);
  EXPECT_EQ(link->SpareBytes(), 0u);
  EXPECT_NE(link->NewPacket(40000).data(), buffer) << "one buffer handed out twice";
}

TEST(SpareBuffers, KeepNoMoreThanTheirBoundNorWhatTheyDoNotPool) {
  struct Case {
    const char* name;
    size_t size;   // of each packet
    size_t count;  // written in one batch
    size_t kept;   // bytes of spares after
  };
  const Case cases[] = {
      {"a flood of large segments", 65000, 200, LinkEndpoint::kSpareBytes},
      {"MTU-sized packets", 1500, 3000, LinkEndpoint::kSpareBytes},
      {"a few", 30000, 3, 3u * (32 << 10)},
      {"small packets", LinkEndpoint::kSpareMin, 500, 0},
      {"packets over the largest class", LinkEndpoint::kSpareMax + 1, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = std::make_shared<LinkEndpoint>(c.count, 1500);
    link->SetWriter([](Segment&) {});
    {
      LinkEndpoint::WriteBehind wb;
      for (size_t i = 0; i < c.count; i++)
        ASSERT_TRUE(link->WriteSegment(Segment{link->NewPacket(c.size), 0}));
    }
    EXPECT_EQ(link->SpareBytes(), c.kept);
  }
  // A packet the owner made itself has no class's size: it is freed.
  auto link = std::make_shared<LinkEndpoint>(8, 1500);
  link->Recycle(Packet(50000));
  EXPECT_EQ(link->SpareBytes(), 0u);
}

// Tasks that make packets while the pump writes and recycles others: each
// packet carries its maker's mark in every byte, and the writer finds every
// byte as made. A buffer handed out while a queued packet still held it
// would carry another's marks.
TEST(SpareBuffers, NoBufferServesTwoPacketsAtOnce) {
  auto link = std::make_shared<LinkEndpoint>(1 << 16, 1500);
  std::atomic<size_t> written{0}, bad{0};
  link->SetWriter([&](Segment& s) {
    uint8_t mark = s.data[0];
    if (std::any_of(s.data.begin(), s.data.end(), [&](uint8_t b) { return b != mark; })) bad++;
    written++;
  });
  Pump pump(*link);
  constexpr int kTasks = 4;
  constexpr size_t kEach = 2000;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    tasks.emplace_back([&, t] {
      for (size_t i = 0; i < kEach; i++) {
        // Sizes across the classes, near their edges too.
        size_t size = 1025 + (i * 7919 + size_t(t) * 104729) % 70000;
        Packet p = link->NewPacket(size);
        std::fill(p.begin(), p.end(), uint8_t(t * 50 + i % 50));
        if (i % 3 == 0) {
          LinkEndpoint::WriteBehind wb;
          ASSERT_TRUE(link->WriteSegment(Segment{std::move(p), 0}));
        } else {
          ASSERT_TRUE(link->WriteSegment(Segment{std::move(p), 0}));
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  while (written.load() < kTasks * kEach) std::this_thread::yield();
  link->Close();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_LE(link->SpareBytes(), LinkEndpoint::kSpareBytes);
}

// Stack a dials foreign addresses; what it sends is read in turns and
// delivered to stack b, whose forwarder holds the first connection's
// handler until released.
TEST(ReadTurns, HandlerRunsOnTheTaskThatReadItsSynWhileAnotherReadsOn) {
  auto a = *NewHostStack({Address::V4(10, 0, 0, 1)}, 1500, 256);
  auto b = *NewHostStack({Address::V4(10, 0, 0, 2)}, 1500, 256);
  ASSERT_TRUE(b.stack->SetPromiscuousMode(1, true) && b.stack->SetSpoofing(1, true));
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint16_t, std::thread::id> syn_reader, handler_task;  // by the dialler's port
  bool release = false, stopped = false;
  int reads_after_stop = 0;
  std::atomic<int> reading{0}, overlapped{0};
  ASSERT_TRUE(b.stack->SetTCPForwarder(8, [&](std::unique_ptr<TCPRequest> r) {
    uint16_t port = r->ID().remote.port;
    std::unique_lock lk(mu);
    bool first = handler_task.empty();
    handler_task[port] = std::this_thread::get_id();
    cv.notify_all();
    if (first) cv.wait(lk, [&] { return release; });
    lk.unlock();
    if (auto c = r->CompleteEarly()) (void)(*c)->Close();
  }));
  std::thread to_a([&] {
    while (auto p = b.link->Read()) a.link->Inject(*p);
  });
  auto [ctx, stop] = base::WithCancel(base::Context());
  std::thread reader([&, ctx = ctx] {
    LinkEndpoint::ServeReads([&] {
      if (reading++ > 0) overlapped++;
      auto p = a.link->Read(ctx);
      if (p && p->size() >= 40 && (*p)[9] == 6 && ((*p)[33] & 0x12) == 0x02) {
        std::lock_guard lk(mu);
        syn_reader[uint16_t((*p)[20] << 8 | (*p)[21])] = std::this_thread::get_id();
      }
      if (p) b.link->Inject(*p);
      reading--;
      std::lock_guard lk(mu);
      if (stopped) reads_after_stop++;
      if (!p) stopped = true;
      return p.has_value();
    });
  });
  auto dial = [&](const char* to) {
    return std::thread([&a, to] {
      auto c = a.stack->DialContext(base::Context(), "tcp", to);
      EXPECT_TRUE(c) << to;
      if (c) (void)(*c)->Close();
    });
  };
  std::thread first = dial("192.0.2.1:80");
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return handler_task.size() == 1; });
  }
  // The first handler holds the task that read its SYN: another reads the
  // second SYN and runs its handler.
  std::thread second = dial("192.0.2.2:80");
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return handler_task.size() == 2; });
  }
  second.join();
  stop();
  reader.join();  // ends while the first handler still runs
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(release);
    for (auto& [port, task] : handler_task) {
      ASSERT_TRUE(syn_reader.contains(port));
      EXPECT_EQ(task, syn_reader[port]) << "the handler of port " << port << " ran elsewhere";
    }
    EXPECT_NE(handler_task.begin()->second, std::next(handler_task.begin())->second);
    release = true;
    cv.notify_all();
  }
  first.join();
  a.link->Close();
  b.link->Close();
  to_a.join();
  a.stack->Close();
  b.stack->Close();
  EXPECT_EQ(overlapped.load(), 0) << "two tasks read at once";
  EXPECT_EQ(reads_after_stop, 0);
}

}  // namespace
}  // namespace netstack
