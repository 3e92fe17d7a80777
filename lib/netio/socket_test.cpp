#include "lib/netio/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "lib/base/testing/loopback_mtu.h"
#include "lib/base/text.h"
#include "lib/netio/socket_fd.h"

namespace netio {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string readSome(Conn& c) {
  uint8_t buf[256];
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

struct Family {
  const char* name;
  const char* network;
  const char* listen;
  const char* host;
};
class SocketFamilyTest : public ::testing::TestWithParam<Family> {};

TEST_P(SocketFamilyTest, TcpDialAcceptEchoAndHalfClose) {
  auto p = GetParam();
  auto l = Listen(p.network, p.listen);
  ASSERT_TRUE(l) << l.error().Message();
  std::string port = SplitHostPort((*l)->Addr().address)->second;

  Addr accLocal, accRemote;
  int accNoDelay = -1;
  std::thread server([&] {
    auto c = (*l)->Accept(base::Context());
    ASSERT_TRUE(c) << c.error().Message();
    accLocal = (*c)->LocalAddr();
    accRemote = (*c)->RemoteAddr();
    socklen_t len = sizeof accNoDelay;
    ::getsockopt(socketFd(**c), IPPROTO_TCP, TCP_NODELAY, &accNoDelay, &len);
    // Echo until end of stream, then answer with a goodbye.
    uint8_t buf[64];
    for (;;) {
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(buf, *n)));
    }
    ASSERT_TRUE((*c)->Write("bye"));
    (*c)->Close();
  });

  auto c = Dial(base::Context(), p.network, JoinHostPort(p.host, port));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().address, JoinHostPort(p.host, port));
  EXPECT_EQ((*c)->RemoteAddr().network, "tcp");
  ASSERT_TRUE((*c)->Write("hello"));
  EXPECT_EQ(readSome(**c), "hello");
  ASSERT_TRUE((*c)->CloseWrite());
  EXPECT_EQ(readSome(**c), "bye");
  EXPECT_EQ(readSome(**c), "");  // end of stream
  server.join();
  // Each end names the other alike, a wildcard listener included.
  EXPECT_EQ(accLocal.address, (*c)->RemoteAddr().address);
  EXPECT_EQ(accRemote.address, (*c)->LocalAddr().address);
  EXPECT_EQ(accLocal.network, "tcp");
  EXPECT_EQ(accNoDelay, 1) << "an accepted connection sends small writes at once";
  (*c)->Close();
  (*l)->Close();
}

TEST_P(SocketFamilyTest, UdpConnectedAndUnconnected) {
  auto p = GetParam();
  std::string udp = "udp" + std::string(p.network).substr(3);
  auto pc = ListenPacket(udp, p.listen);
  ASSERT_TRUE(pc) << pc.error().Message();
  std::string port = SplitHostPort((*pc)->LocalAddr().address)->second;

  auto c = Dial(base::Context(), udp, JoinHostPort(p.host, port));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("ping"));
  uint8_t buf[64];
  auto got = (*pc)->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->first), "ping");
  EXPECT_EQ(got->second.address, (*c)->LocalAddr().address);
  ASSERT_TRUE((*pc)->WriteTo(bytes("pong"), got->second));
  EXPECT_EQ(readSome(**c), "pong");
  EXPECT_TRUE(base::Is((*c)->CloseWrite().error(), ErrUnsupported));
}

INSTANTIATE_TEST_SUITE_P(Families, SocketFamilyTest,
                         ::testing::Values(Family{"v4", "tcp", "127.0.0.1:0", "127.0.0.1"},
                                           Family{"v6", "tcp6", "[::1]:0", "::1"},
                                           Family{"dual", "tcp", ":0", "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketTest, DialErrors) {
  // A port nobody listens on: take one, then free it.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr().address;
  (*l)->Close();

  auto refused = Dial(base::Context(), "tcp", addr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::ErrnoOf(refused.error()), ECONNREFUSED) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("dial tcp " + addr), std::string::npos);

  struct Case {
    const char* network;
    const char* address;
  };
  for (auto [network, address] :
       {Case{"tcp", "127.0.0.1"}, Case{"tcp", "[::1:80"}, Case{"sctp", "127.0.0.1:80"},
        Case{"tcp", "127.0.0.1:99999"}, Case{"tcp4", "[::1]:80"}, Case{"tcp", "::1:80"}}) {
    auto r = Dial(base::Context(), network, address);
    EXPECT_FALSE(r) << network << " " << address;
  }

  // No host is no destination, even with a local listener on the port.
  auto local = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(local);
  auto noHost = Dial(base::Context(), "tcp", ":" + SplitHostPort((*local)->Addr().address)->second);
  ASSERT_FALSE(noHost) << "an empty host reached " << (*noHost)->RemoteAddr().address;
  EXPECT_NE(noHost.error().Message().find("missing host"), std::string::npos)
      << noHost.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto c = Dial(ctx, "tcp", "localhost:80");
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Message();
}

TEST(SocketTest, DialByNameWithOptions) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string port = SplitHostPort((*l)->Addr().address)->second;

  std::atomic<int> seen_fd{-1};
  DialOptions opts;
  opts.bind_device = "lo";
  opts.local_address = "127.0.0.1";
  opts.timeout = std::chrono::seconds(5);
  opts.control = [&](int fd, std::string_view network, std::string_view address) {
    // The hook sees the address being connected to, not the name asked for.
    EXPECT_EQ(network, "tcp4");
    EXPECT_EQ(address, "127.0.0.1:" + port);
    int v = 1;
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v), 0);
    seen_fd = fd;
    return base::Ok();
  };
  auto dial = SystemDialer(opts);
  auto c = dial(base::Context(), "tcp4", "localhost:" + port);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_GE(seen_fd.load(), 0);
  EXPECT_TRUE((*c)->LocalAddr().address.starts_with("127.0.0.1:"));

  opts.control = [](int, std::string_view, std::string_view) {
    return base::Status(base::Fail(base::Errorf("refused by hook")));
  };
  auto r = Dial(base::Context(), "tcp4", "127.0.0.1:" + port, opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("refused by hook"), std::string::npos);
}

TEST(SocketTest, CloseAndDeadlinesWakeBlockedCalls) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto c = Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(c);
  auto s = (*l)->Accept(base::Context());
  ASSERT_TRUE(s);

  // A deadline already passed fails at once, even with data waiting.
  ASSERT_TRUE((*s)->Write("x"));
  (*c)->SetReadDeadline(base::RealClock().Now() - std::chrono::seconds(1));
  uint8_t buf[8];
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrTimeout)) << n.error().Message();
  (*c)->SetReadDeadline(base::Time{});
  EXPECT_EQ(readSome(**c), "x");

  // Moving the deadline into the past wakes a blocked read.
  std::atomic<bool> started{false};
  std::thread reader([&] {
    started = true;
    uint8_t b[8];
    auto n = (*c)->Read(b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrTimeout));
  });
  while (!started) std::this_thread::yield();
  (*c)->SetReadDeadline(base::RealClock().Now());
  reader.join();
  (*c)->SetReadDeadline(base::Time{});

  // A deadline moved while the call is on its way into the wait, or already
  // in it, is never missed: the call ends by the new deadline, not the old
  // one an hour away. Both directions, many times, to meet every moment.
  for (bool read : {true, false}) {
    SCOPED_TRACE(read);
    auto d = Dial(base::Context(), "tcp", (*l)->Addr().address);
    ASSERT_TRUE(d);
    auto peer = (*l)->Accept(base::Context());
    ASSERT_TRUE(peer);
    Conn& conn = **d;
    // The peer never reads: a write larger than any socket buffer blocks.
    const std::string chunk(16 << 20, 'z');
    for (int i = 0; i < 200; i++) {
      auto far = base::RealClock().Now() + std::chrono::hours(1);
      read ? conn.SetReadDeadline(far) : conn.SetWriteDeadline(far);
      std::thread call([&] {
        uint8_t b[8];
        auto r = read ? conn.Read(b) : conn.Write(chunk);
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::Is(r.error(), ErrTimeout)) << r.error().Message();
      });
      if (i % 2) std::this_thread::yield();
      auto past = base::RealClock().Now() - std::chrono::seconds(1);
      read ? conn.SetReadDeadline(past) : conn.SetWriteDeadline(past);
      call.join();
    }
  }

  // A call under way when Close comes ends with ErrClosed, never as the
  // peer's end of stream or a broken pipe, at whatever moment the close
  // meets it: Close shuts the socket down while the call still holds it.
  for (bool read : {true, false}) {
    SCOPED_TRACE(read);
    const std::string chunk(16 << 20, 'z');
    for (int i = 0; i < 100; i++) {
      auto d = Dial(base::Context(), "tcp", (*l)->Addr().address);
      ASSERT_TRUE(d);
      auto peer = (*l)->Accept(base::Context());
      ASSERT_TRUE(peer);
      std::thread call([&] {
        uint8_t b[8];
        auto r = read ? (*d)->Read(b) : (*d)->Write(chunk);
        ASSERT_FALSE(r) << "returned " << *r;
        EXPECT_TRUE(base::Is(r.error(), ErrClosed)) << r.error().Message();
      });
      if (i % 2) std::this_thread::yield();
      (*d)->Close();
      call.join();
    }
  }

  // Close wakes a blocked read with ErrClosed.
  std::thread reader2([&] {
    uint8_t b[8];
    auto n = (*c)->Read(b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrClosed)) << n.error().Message();
  });
  std::this_thread::yield();
  (*c)->Close();
  reader2.join();
  EXPECT_TRUE((*c)->Close());  // a second close does nothing
  EXPECT_FALSE((*c)->Write("late"));
  EXPECT_EQ(readSome(**s), "");  // the peer sees the end
}

TEST(SocketTest, AcceptWakesOnCancelAndClose) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread t([&] {
    auto c = (*l)->Accept(ctx);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));
  });
  cancel();
  t.join();

  std::thread t2([&] {
    auto c = (*l)->Accept(base::Context());
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), ErrClosed));
  });
  (*l)->Close();
  t2.join();
  // The port is free again once closed.
  auto again = Listen("tcp", (*l)->Addr().address);
  EXPECT_TRUE(again) << again.error().Message();
}

// Close landing while Accept is between its start and the kernel's answer:
// the socket is shut down under it, and the answer must still be the close.
TEST(SocketTest, AcceptRacingCloseReportsTheClose) {
  for (int i = 0; i < 300; i++) {
    auto l = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    std::atomic<bool> started{false};
    base::Error got;
    std::thread t([&] {
      started = true;
      auto c = (*l)->Accept(base::Context());
      if (!c) got = c.error();
    });
    while (!started) std::this_thread::yield();
    (*l)->Close();
    t.join();
    ASSERT_TRUE(got) << "accepted a connection nobody made";
    ASSERT_TRUE(base::Is(got, ErrClosed)) << "round " << i << ": " << got.Message();
  }
}

TEST(SocketTest, PacketConnDeadlineAndBadTarget) {
  auto pc = ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  uint8_t buf[8];
  (*pc)->SetReadDeadline(base::RealClock().Now());
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout));
  EXPECT_FALSE((*pc)->WriteTo(bytes("x"), Addr{"udp", "example.com:53"}));
  (*pc)->Close();
  EXPECT_TRUE(base::Is((*pc)->ReadFrom(buf).error(), ErrClosed));
}

// A connected datagram socket sends and takes batches whole, in order, each
// datagram at its own length, and a closed one fails both ways.
TEST(SocketTest, DatagramBatches) {
  auto server = ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(server);
  auto c = Dial(base::Context(), "udp", (*server)->LocalAddr().address);
  ASSERT_TRUE(c);
  auto* batches = dynamic_cast<DatagramBatches*>(c->get());
  ASSERT_NE(batches, nullptr);

  // 100 datagrams, more than one system call takes, of sizes 1 to 100.
  std::vector<std::vector<uint8_t>> out;
  std::vector<Datagram> msgs;
  for (size_t i = 1; i <= 100; i++) out.emplace_back(i, uint8_t(i));
  for (auto& d : out) msgs.push_back({std::span(d), d.size()});
  auto sent = batches->WriteBatch(msgs);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, 100u);
  Addr client;
  for (size_t i = 1; i <= 100; i++) {
    uint8_t buf[256];
    auto r = (*server)->ReadFrom(buf);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->first, i);
    EXPECT_EQ(buf[i - 1], uint8_t(i));
    client = r->second;
  }

  // Back: a batch of 20 read into buffers of 8 bytes, the longer cut.
  for (uint8_t i = 1; i <= 20; i++)
    ASSERT_TRUE((*server)->WriteTo(std::vector<uint8_t>(i, i), client));
  std::vector<uint8_t> room(20 * 8);
  size_t got = 0;
  while (got < 20) {
    std::vector<Datagram> in;
    for (size_t i = got; i < 20; i++) in.push_back({std::span(room).subspan(i * 8, 8)});
    auto n = batches->ReadBatch(in);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GE(*n, 1u);
    for (size_t k = 0; k < *n; k++) {
      size_t i = got + k + 1;
      EXPECT_EQ(in[k].size, std::min<size_t>(i, 8));
      EXPECT_EQ(in[k].buf[0], uint8_t(i));
    }
    got += *n;
  }

  (*c)->Close();
  Datagram one{std::span(room).first(8)};
  EXPECT_TRUE(base::Is(batches->ReadBatch(std::span(&one, 1)).error(), ErrClosed));
  EXPECT_TRUE(base::Is(batches->WriteBatch(std::span(&one, 1)).error(), ErrClosed));
}

// A UDP socket on 127.0.0.1 that takes a segmented train whole (UDP_GRO), so
// a test sees how a train left its sender.
class TrainReceiver {
 public:
  explicit TrainReceiver(bool gro) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (gro) {
      EXPECT_EQ(::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on), 0);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~TrainReceiver() { ::close(fd_); }
  const std::string& Address() const { return address_; }

  // One receive: the datagrams it carried, cut at the segment size.
  std::vector<std::vector<uint8_t>> Receive() {
    std::vector<uint8_t> buf(65536);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{buf.data(), buf.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n < 0) return {};
    size_t seg = static_cast<size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        seg = static_cast<size_t>(v);
      }
    if (n == 0) return {{}};
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < static_cast<size_t>(n); at += seg)
      out.emplace_back(buf.begin() + static_cast<ptrdiff_t>(at),
                       buf.begin() + static_cast<ptrdiff_t>(std::min<size_t>(at + seg, n)));
    return out;
  }

 private:
  int fd_ = -1;
  std::string address_;
};

// A train of the given sizes, each datagram's bytes its index and position.
std::vector<std::vector<uint8_t>> train(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < sizes.size(); i++) {
    out.emplace_back(sizes[i]);
    for (size_t k = 0; k < sizes[i]; k++) out.back()[k] = uint8_t(i * 7 + k);
  }
  return out;
}

std::vector<Datagram> datagramsOf(std::vector<std::vector<uint8_t>>& t) {
  std::vector<Datagram> msgs;
  for (auto& d : t) msgs.push_back({std::span(d), d.size()});
  return msgs;
}

std::vector<size_t> repeat(size_t n, size_t size) { return std::vector<size_t>(n, size); }
std::vector<size_t> concat(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SocketTest, DatagramTrainsLeaveAsSegmentedMessages) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t receives;  // messages the train leaves as
  } cases[] = {
      {"one size", repeat(10, 1200), 1},
      {"a shorter one ends a run", concat({repeat(5, 1200), {300}, repeat(3, 1200)}), 2},
      {"a longer one starts a run", concat({{300}, repeat(4, 1200)}), 2},
      {"every size apart", {100, 200, 300}, 3},
      {"over one message's segments", repeat(70, 1000), 2},
      {"over one message's bytes", repeat(30, 3000), 2},
      {"empty ones alone", {0, 0, 500, 500}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrainReceiver rx(true);
    auto conn = Dial(base::Context(), "udp", rx.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    auto* batches = dynamic_cast<DatagramBatches*>(conn->get());
    auto sent = train(c.sizes);
    auto msgs = datagramsOf(sent);
    auto n = batches->WriteBatch(msgs);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, sent.size());
    std::vector<std::vector<uint8_t>> got;
    size_t receives = 0;
    while (got.size() < sent.size()) {
      auto r = rx.Receive();
      ASSERT_FALSE(r.empty());
      got.insert(got.end(), r.begin(), r.end());
      receives++;
    }
    EXPECT_EQ(receives, c.receives);
    EXPECT_EQ(got, sent);
  }
}

// In a namespace of its own whose loopback's MTU is below the train's size,
// where the kernel refuses segments: the datagrams go one per message, now
// and on later batches.
TEST(SocketTest, APathThatRefusesSegmentsGetsOneDatagramPerMessage) {
  std::thread([] {
    ASSERT_EQ(testns::EnterLoopbackOnly(1280), "");

    TrainReceiver rx(false);
    auto conn = Dial(base::Context(), "udp", rx.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    auto* batches = dynamic_cast<DatagramBatches*>(conn->get());
    for (int round = 0; round < 2; round++) {
      auto sent = train(concat({repeat(4, 1400), {700}}));
      auto msgs = datagramsOf(sent);
      auto n = batches->WriteBatch(msgs);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, sent.size());
      for (const auto& d : sent) {
        auto r = rx.Receive();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], d);
      }
    }
  }).join();
}

// A server that polls a connection's descriptor itself holds it: a Close
// from another task ends the connection at once, but the number is not
// freed (and so not reused) under the holder until the hold goes.
TEST(SocketTest, AHeldDescriptorOutlivesACloseUntilTheHoldEnds) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto client = Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(client);
  auto server = (*l)->Accept(base::Context());
  ASSERT_TRUE(server);
  int fd = socketFd(**server);
  ASSERT_GE(fd, 0);
  auto hold = HoldFd(**server);
  ASSERT_TRUE(hold);

  std::thread([&] { (void)(*server)->Close(); }).join();
  uint8_t b[1];
  auto n = (*client)->Read(b);
  EXPECT_TRUE(!n || *n == 0) << "the client saw no end";
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the number went while held";
  EXPECT_FALSE(HoldFd(**server)) << "a closed connection was held";

  hold.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Abort ends a connection as a failure: the peer reads what came before
// and then a reset, never an end of stream, whether or not a call of the
// aborting side is under way in the socket at that moment (a relay aborts
// the side that its other task reads). That call ends with ErrClosed.
TEST(SocketTest, AbortResetsThePeerEvenUnderACallInFlight) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "a read under way" : "no call under way");
    for (int i = 0; i < 50; i++) {
      auto d = Dial(base::Context(), "tcp", (*l)->Addr().address);
      ASSERT_TRUE(d);
      auto peer = (*l)->Accept(base::Context());
      ASSERT_TRUE(peer);
      ASSERT_TRUE((*d)->Write("partial"));
      std::atomic<bool> started{false};
      std::thread call;
      if (busy)
        call = std::thread([&] {
          started = true;
          uint8_t b[8];
          auto r = (*d)->Read(b);
          ASSERT_FALSE(r) << "returned " << *r;
          EXPECT_TRUE(base::Is(r.error(), ErrClosed)) << r.error().Message();
        });
      while (busy && !started) std::this_thread::yield();
      if (i % 2) std::this_thread::yield();
      ASSERT_TRUE((*d)->Abort());
      if (call.joinable()) call.join();
      std::string got;
      for (;;) {
        uint8_t b[64];
        auto n = (*peer)->Read(b);
        ASSERT_TRUE(!n || *n > 0) << "the peer read an end of stream after " << base::Quote(got);
        if (!n) {
          EXPECT_EQ(base::ErrnoOf(n.error()), ECONNRESET) << n.error().Message();
          break;
        }
        got.append(reinterpret_cast<char*>(b), *n);
      }
      EXPECT_TRUE(got.empty() || got == "partial") << got;
      EXPECT_TRUE((*d)->Abort());  // a second one does nothing
    }
  }
  // After a close there is nothing left to reset: the peer keeps its end.
  auto d = Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(d);
  auto peer = (*l)->Accept(base::Context());
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*d)->Close());
  ASSERT_TRUE((*d)->Abort());
  EXPECT_EQ(readSome(**peer), "");
}

TEST(SocketTest, HostPortHelpers) {
  using HP = std::pair<std::string, std::string>;
  EXPECT_EQ(*SplitHostPort("[::1]:80"), HP("::1", "80"));
  EXPECT_EQ(*SplitHostPort("a.b:443"), HP("a.b", "443"));
  EXPECT_EQ(*SplitHostPort(":0"), HP("", "0"));
  EXPECT_FALSE(SplitHostPort("a.b"));
  EXPECT_FALSE(SplitHostPort("[::1]"));
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
}

}  // namespace
}  // namespace netio
