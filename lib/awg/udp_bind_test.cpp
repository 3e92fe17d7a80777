// The standard binder on loopback: both families, Close waking a blocked
// receiver, reopening the same port, socket handles.
#include "lib/awg/udp_bind.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/base/testing/loopback_mtu.h"

namespace awg {
namespace {

struct Received {
  std::vector<uint8_t> data;
  Endpoint from;
};

base::Result<Received> receiveOne(ReceiveFunc& fn) {
  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1] = {};
  Endpoint eps[1];
  ASSIGN_OR_RETURN(size_t n, fn(bufs, sizes, eps));
  if (n != 1) return base::Fail(base::Errorf("got {} datagrams", n));
  buf.resize(sizes[0]);
  return Received{buf, eps[0]};
}

TEST(UDPBind, SendsAndReceivesOnBothFamilies) {
  auto a = NewUDPBind(), b = NewUDPBind();
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  ASSERT_TRUE(oa) << oa.error().Message();
  ASSERT_TRUE(ob) << ob.error().Message();
  ASSERT_NE(oa->port, 0);
  ASSERT_EQ(ob->fns.size(), 2u);  // IPv4 and IPv6
  for (auto [text, fn] : {std::pair{"127.0.0.1", 0}, std::pair{"::1", 1}}) {
    Endpoint to{*ParseAddr(text), ob->port};
    const uint8_t msg[] = {1, 2, 3, 4};
    std::span<const uint8_t> bufs[] = {msg};
    ASSERT_TRUE(a->Send(bufs, to)) << text;
    auto got = receiveOne(ob->fns[size_t(fn)]);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->data, std::vector<uint8_t>(msg, msg + 4));
    EXPECT_EQ(got->from.addr, *ParseAddr(text));
    EXPECT_EQ(got->from.port, oa->port);
  }
  auto h4 = dynamic_cast<SocketHandles*>(a.get())->IPv4Handle();
  ASSERT_TRUE(h4);
  EXPECT_GE(*h4, 0);
}

// A batch larger than one call carries goes out whole, in order, each
// datagram whole (runs of one size go out segmented, a shorter one may end
// a run), and the receiver takes what is queued in calls of up to its batch.
class UDPBindBatch : public ::testing::TestWithParam<std::vector<size_t>> {};

TEST_P(UDPBindBatch, GoesOutWholeAndComesInTogether) {
  auto a = NewUDPBind(), b = NewUDPBind();
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  ASSERT_TRUE(oa && ob);
  std::vector<std::vector<uint8_t>> msgs;
  for (size_t i = 0; i < GetParam().size(); i++)
    msgs.push_back(std::vector<uint8_t>(GetParam()[i], uint8_t(i)));
  const size_t count = msgs.size();
  std::vector<std::span<const uint8_t>> out(msgs.begin(), msgs.end());
  ASSERT_TRUE(a->Send(out, Endpoint{*ParseAddr("127.0.0.1"), ob->port}));

  size_t batch = b->BatchSize();
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  std::vector<Endpoint> eps(batch);
  std::vector<std::vector<uint8_t>> got;
  size_t calls = 0;
  while (got.size() < count) {
    auto n = ob->fns[0](bufs, sizes, eps);
    ASSERT_TRUE(n) << n.error().Message();
    calls++;
    for (size_t i = 0; i < *n; i++) {
      got.emplace_back(storage[i].begin(), storage[i].begin() + ptrdiff_t(sizes[i]));
      EXPECT_EQ(eps[i].port, oa->port);
    }
  }
  EXPECT_EQ(got, msgs);
  EXPECT_LT(calls, count);  // all queued before the first call: whole batches
}

std::vector<size_t> sizes(std::initializer_list<std::pair<size_t, size_t>> runs) {
  std::vector<size_t> out;
  for (auto [size, n] : runs) out.insert(out.end(), n, size);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UDPBindBatch,
    ::testing::Values(
        // all different: no run to segment
        [] {
          std::vector<size_t> v;
          for (size_t i = 0; i < 74; i++) v.push_back(100 + i);
          return v;
        }(),
        // a run of more datagrams than a segmented send takes, and runs each
        // ended by a shorter one
        sizes({{600, 70}, {96, 1}, {96, 30}, {600, 3}, {500, 1}, {600, 1}}),
        // a run of full-size datagrams past the largest segmented send
        sizes({{1452, 50}})));

// Where a segment would exceed the path's MTU the kernel refuses the
// segmented send; the datagrams still go, one per message, as an unsegmented
// send of the same size would (here the kernel fragments them).
TEST(UDPBind, APathThatRefusesSegmentsStillGetsTheDatagrams) {
  std::thread([] {
    ASSERT_EQ(testns::EnterLoopbackOnly(1280), "");

    auto a = NewUDPBind(), b = NewUDPBind();
    auto oa = a->Open(0);
    auto ob = b->Open(0);
    ASSERT_TRUE(oa && ob);
    for (int round = 0; round < 2; round++) {
      std::vector<std::vector<uint8_t>> msgs(4, std::vector<uint8_t>(1400, uint8_t(round)));
      std::vector<std::span<const uint8_t>> out(msgs.begin(), msgs.end());
      auto sent = a->Send(out, Endpoint{*ParseAddr("127.0.0.1"), ob->port});
      ASSERT_TRUE(sent) << sent.error().Message();
      for (const auto& m : msgs) {
        auto got = receiveOne(ob->fns[0]);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->data, m);
      }
    }
  }).join();
}

TEST(UDPBind, CloseWakesReceiversAndThePortCanBeReopened) {
  auto a = NewUDPBind();
  auto opened = a->Open(0);
  ASSERT_TRUE(opened);
  uint16_t port = opened->port;
  base::Error err;
  std::thread t([&] {
    auto r = receiveOne(opened->fns[0]);
    err = r ? base::Error() : r.error();
  });
  ASSERT_TRUE(a->Close());
  t.join();
  EXPECT_TRUE(base::Is(err, ErrBindClosed));
  EXPECT_FALSE(a->Send({}, Endpoint{*ParseAddr("127.0.0.1"), 9}));
  EXPECT_FALSE(dynamic_cast<SocketHandles*>(a.get())->IPv4Handle());
  opened->fns.clear();  // the sockets close with their last receiver

  auto again = a->Open(port);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->port, port);
  EXPECT_FALSE(a->Open(0));  // already open

  auto other = NewUDPBind();
  auto clash = other->Open(port);
  ASSERT_FALSE(clash);
  EXPECT_EQ(base::ErrnoOf(clash.error()), EADDRINUSE);
}

TEST(UDPBind, ParseEndpoint) {
  auto a = NewUDPBind();
  EXPECT_EQ(a->ParseEndpoint("[::1]:51820")->ToString(), "[::1]:51820");
  EXPECT_FALSE(a->ParseEndpoint("example.com:51820"));
}

}  // namespace
}  // namespace awg
