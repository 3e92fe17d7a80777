// The forwarders against the kernel: a stack in promiscuous and spoofing mode
// at the far end of a TUN device answers every TCP connection and UDP flow
// that sockets in the namespace open, whatever their destination, as the
// test's handlers decide. Needs root and /dev/net/tun.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/netstack/netstack.h"
#include "lib/netstack/testing/tun_link.h"

namespace netstack {
namespace {

sockaddr_storage ForwardSockAddr(const AddrPort& ap, socklen_t& len) {
  sockaddr_storage ss{};
  std::string ip = ap.addr.String();
  if (ap.addr.IsV6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ap.port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(ap.port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

std::string SockName(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

// Waits for something the kernel peer drives; fails after 10 s.
template <typename F>
bool WaitUntil(F pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits for pred while progress() keeps changing; fails once it has stood
// still for 10 s. A burst that a slow machine works through one step at a
// time still gets there, and a stuck one still fails.
template <typename F, typename P>
bool WaitWhileMoving(F pred, P progress) {
  auto last = progress();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    auto now = std::chrono::steady_clock::now();
    if (auto p = progress(); p != last) {
      last = p;
      end = now + std::chrono::seconds(10);
    } else if (now > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A stack that forwards everything, behind a TUN device in a namespace.
class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = k_.Up();
    ASSERT_TRUE(up) << up.error().Message();
    // Destinations beyond the link reach the stack through its address.
    ASSERT_EQ(
        testing::RunQuiet("ip -n " + k_.Namespace() + " route add 198.51.100.0/24 via 10.77.0.2"),
        0);
    ASSERT_EQ(testing::RunQuiet("ip -n " + k_.Namespace() + " route add 2001:db8::/32 via fd77::2"),
              0);
    ASSERT_TRUE(stack().SetPromiscuousMode(1, true));
    ASSERT_TRUE(stack().SetSpoofing(1, true));
  }
  void TearDown() override {
    for (auto& t : tasks_) t.join();
  }
  Stack& stack() { return k_.stack(); }
  void Spawn(std::function<void()> fn) { tasks_.emplace_back(std::move(fn)); }

  // The tunnel's MTU: large UDP answers leave in fragments.
  testing::TunLink k_{testing::Faults{}, 1420};
  std::mutex mu_;
  std::vector<std::thread> tasks_;
};

// A kernel TCP client in the namespace: connects to `to`, sends `msg`,
// half-closes and reads to the end. Returns the connect error or the reply.
struct TcpResult {
  int err = 0;
  bool sack = false;  // the stack agreed to selective acknowledgement
  std::string peer, local, reply;
};
TcpResult KernelTcp(testing::TunLink& k, const AddrPort& to, const std::string& msg) {
  TcpResult r;
  k.InNamespace([&] {
    int fd = socket(to.addr.IsV6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    socklen_t len;
    auto sa = ForwardSockAddr(to, len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      r.err = errno;
      close(fd);
      return;
    }
    sockaddr_storage ss{};
    len = sizeof ss;
    getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    r.peer = SockName(ss);
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    r.local = SockName(ss);
    tcp_info ti{};
    len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0)
      r.sack = ti.tcpi_options & TCPI_OPT_SACK;
    std::thread w([&] {
      for (size_t off = 0; off < msg.size();) {
        ssize_t n = send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      shutdown(fd, SHUT_WR);
    });
    char buf[16384];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0) r.err = errno;
        break;
      }
      r.reply.append(buf, n);
    }
    w.join();
    close(fd);
  });
  return r;
}

// The handler's side of a served connection: "<local> <remote>\n", then
// everything the client sent, then the end of the stream.
void Serve(netio::Conn& c) {
  std::string head = c.LocalAddr().address + " " + c.RemoteAddr().address + "\n";
  if (!c.Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()))) return;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    if (!c.Write(std::span<const uint8_t>(buf).first(*n))) break;
  }
  (void)c.Close();
}

TEST_F(Forward, KernelClientsReachAnyDestinationAndRefusalsAreResets) {
  std::atomic<int> requests{0};
  ASSERT_TRUE(stack().SetTCPForwarder(kForwarderMaxInFlight, [&](std::unique_ptr<TCPRequest> r) {
    requests++;
    if (r->ID().local.port == 81) return r->Refuse();
    auto c = r->Complete();
    if (!c) return ADD_FAILURE() << c.error().Message();
    Serve(**c);
  }));
  std::string msg(300000, 'x');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>('a' + i * 7 % 26);
  struct Case {
    const char* to;
    bool refused;
  } cases[] = {
      {"10.77.0.99:80", false},      {"198.51.100.7:443", false}, {"[fd77::99]:80", false},
      {"[2001:db8::5]:8443", false}, {"10.77.0.2:80", false},     {"198.51.100.7:81", true},
      {"[2001:db8::5]:81", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.to);
    AddrPort to = *AddrPort::Parse(tc.to);
    auto start = std::chrono::steady_clock::now();
    TcpResult r = KernelTcp(k_, to, msg);
    if (tc.refused) {
      EXPECT_EQ(r.err, ECONNREFUSED) << strerror(r.err);
      // A reset at once, not after the SYN was retried.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
      continue;
    }
    ASSERT_EQ(r.err, 0) << strerror(r.err);
    EXPECT_EQ(r.peer, to.String());
    EXPECT_EQ(r.reply, to.String() + " " + r.local + "\n" + msg);
  }
  EXPECT_EQ(requests.load(), 7);
  // Every flow has ended: nothing stays behind.
  EXPECT_TRUE(WaitUntil([&] {
    auto st = stack().GetStats();
    return st.tcp_endpoints == 0 && st.tcp_forward_pending == 0;
  }));
}

TEST_F(Forward, WithoutForwarderOrSpoofingTheStackStaysClosed) {
  // No forwarder: a SYN to a foreign address is reset.
  EXPECT_EQ(KernelTcp(k_, *AddrPort::Parse("198.51.100.7:80"), "x").err, ECONNREFUSED);
  // A forwarder on an interface that may not spoof cannot answer from the
  // destination; the request becomes a reset.
  ASSERT_TRUE(stack().SetSpoofing(1, false));
  std::atomic<bool> failed{false};
  ASSERT_TRUE(
      stack().SetTCPForwarder(4, [&](std::unique_ptr<TCPRequest> r) { failed = !r->Complete(); }));
  EXPECT_EQ(KernelTcp(k_, *AddrPort::Parse("198.51.100.7:80"), "x").err, ECONNREFUSED);
  EXPECT_TRUE(
      WaitUntil([&] { return failed.load(); }));  // the reset goes out before Complete returns
  // An undecided request that its handler drops is refused too.
  ASSERT_TRUE(stack().SetTCPForwarder(4, [](std::unique_ptr<TCPRequest>) {}));
  EXPECT_EQ(KernelTcp(k_, *AddrPort::Parse("198.51.100.7:80"), "x").err, ECONNREFUSED);
  EXPECT_EQ(stack().GetStats().tcp_endpoints, 0u);
}

TEST_F(Forward, SackFollowsTheStackSetting) {
  ASSERT_TRUE(
      stack().SetTCPForwarder(kForwarderMaxInFlightLowMemory, [](std::unique_ptr<TCPRequest> r) {
        if (auto c = r->Complete()) Serve(**c);
      }));
  for (bool on : {false, true}) {
    ASSERT_TRUE(stack().SetSACK(on));
    TcpResult r = KernelTcp(k_, *AddrPort::Parse("198.51.100.7:80"), "hi");
    ASSERT_EQ(r.err, 0) << strerror(r.err);
    EXPECT_EQ(r.sack, on);
  }
}

// Where the handler closes first, the stack lingers in TIME-WAIT and the
// client is free to use its port again at once: its next SYN opens a new
// connection, with no reset. A SYN that the stack took for the old
// connection's would get the old connection's ACK instead (the kernel then
// resets and sends its SYN again, which gets through): the stack counts those.
// A handler that answers early and half-closes at once: the kernel takes
// the FIN that follows the SYN-ACK, sees the end of the stream, and what it
// sends still reaches the handler, over IPv4 and IPv6.
TEST_F(Forward, EarlyHalfCloseReachesTheClientWithTheHandshake) {
  std::mutex mu;
  std::vector<std::string> got;
  ASSERT_TRUE(stack().SetTCPForwarder(kForwarderMaxInFlight, [&](std::unique_ptr<TCPRequest> r) {
    auto c = r->CompleteEarly();
    if (!c) return ADD_FAILURE() << c.error().Message();
    EXPECT_TRUE((*c)->CloseWrite());
    std::string in;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      in.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    (void)(*c)->Close();
    std::lock_guard lk(mu);
    got.push_back(std::move(in));
  }));
  std::string msg(100000, 'y');
  for (const char* to : {"198.51.100.7:80", "[2001:db8::5]:80"}) {
    SCOPED_TRACE(to);
    TcpResult r = KernelTcp(k_, *AddrPort::Parse(to), msg);
    ASSERT_EQ(r.err, 0) << strerror(r.err);
    EXPECT_EQ(r.reply, "");
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0], msg);
  EXPECT_EQ(got[1], msg);
  EXPECT_EQ(stack().GetStats().tcp_resets_sent, 0u);
}

TEST_F(Forward, ClientReusingItsPortIsServedAtOnce) {
  ASSERT_TRUE(stack().SetTCPForwarder(kForwarderMaxInFlight, [](std::unique_ptr<TCPRequest> r) {
    if (auto c = r->Complete()) (void)(*c)->Close();
  }));
  ASSERT_TRUE(k_.InNamespace([&] {
    socklen_t len;
    auto local = ForwardSockAddr(AddrPort{Address::V4(10, 77, 0, 1), 40999}, len);
    auto to = ForwardSockAddr(*AddrPort::Parse("198.51.100.7:80"), len);
    for (int i = 0; i < 3; i++) {
      // The port is free once the stack has acknowledged our last FIN.
      int fd = -1;
      ASSERT_TRUE(WaitUntil([&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) == 0) return true;
        close(fd);
        return false;
      }));
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), len), 0) << strerror(errno);
      char b;
      EXPECT_EQ(recv(fd, &b, 1, 0), 0);  // the handler's end of stream
      close(fd);
    }
  }));
  auto st = stack().GetStats();
  EXPECT_EQ(st.tcp_reopen_refused, 0u);
  EXPECT_EQ(st.tcp_resets_sent, 0u);
}

TEST_F(Forward, InFlightLimitDropsSynsBeyondIt) {
  // The low-memory limit, under a burst of SYNs beyond it.
  constexpr int kLimit = int(kForwarderMaxInFlightLowMemory), kConns = kLimit + 64;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> seen{0};
  ASSERT_TRUE(stack().SetTCPForwarder(kLimit, [&](std::unique_ptr<TCPRequest> r) {
    seen++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    r->Refuse();
  }));
  std::vector<int> fds;
  ASSERT_TRUE(k_.InNamespace([&] {
    for (int i = 0; i < kConns; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      socklen_t len;
      auto sa = ForwardSockAddr(AddrPort{Address::V4(198, 51, 100, 9), uint16_t(1000 + i)}, len);
      connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
      fds.push_back(fd);
    }
  }));
  // Handlers start on tasks of their own, and the stack reads the next
  // packets only once the tasks for the last batch have started: under a
  // sanitizer that is tens of milliseconds a task. Wait for them, then
  // check that no more started than there are places.
  EXPECT_TRUE(WaitWhileMoving(
      [&] {
        return stack().GetStats().tcp_forward_dropped >= uint64_t(kConns - kLimit) &&
               seen.load() >= kLimit;
      },
      [&] { return std::pair(seen.load(), stack().GetStats().tcp_forward_dropped); }));
  EXPECT_EQ(seen.load(), kLimit);
  EXPECT_EQ(stack().GetStats().tcp_forward_pending, uint64_t(kLimit));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : fds) close(fd);
  EXPECT_TRUE(WaitWhileMoving([&] { return stack().GetStats().tcp_forward_pending == 0; },
                              [&] { return stack().GetStats().tcp_forward_pending; }));
}

// A declined flow is left to the stack: the sender hears "port unreachable"
// at once, and no flow reaches the handler.
TEST_F(Forward, DeclinedUdpFlowGetsPortUnreachable) {
  std::atomic<int> flows{0};
  ASSERT_TRUE(stack().SetUDPForwarder(
      [&](const FlowID&, netio::PacketConnPtr pc) {
        flows++;
        (void)pc->Close();
      },
      [](const FlowID& id) { return id.local.addr.IsV4(); }));
  AddrPort to = *AddrPort::Parse("[2001:db8::5]:5353");
  ASSERT_TRUE(k_.InNamespace([&] {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len;
    auto sa = ForwardSockAddr(to, len);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
    ASSERT_EQ(send(fd, "q", 1, 0), 1);
    char buf[8];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNREFUSED) << strerror(errno);
    close(fd);
  }));
  EXPECT_EQ(flows.load(), 0);
  EXPECT_EQ(stack().GetStats().udp_endpoints, 0u);
}

// A UDP flow served by the handler: each datagram asks for an answer of
// the size it names (decimal text); the answer is that many bytes.
TEST_F(Forward, UdpFlowsAnswerFromTheirDestination) {
  std::atomic<int> flows{0};
  ASSERT_TRUE(stack().SetUDPForwarder([&](const FlowID& id, netio::PacketConnPtr pc) {
    flows++;
    std::lock_guard lk(mu_);
    std::shared_ptr<netio::PacketConn> c(std::move(pc));
    EXPECT_EQ(c->LocalAddr().address, id.local.String());
    Spawn([c] {
      std::vector<uint8_t> buf(65536);
      (void)c->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
      for (;;) {
        auto r = c->ReadFrom(buf);
        if (!r) break;
        size_t want = std::stoul(std::string(buf.begin(), buf.begin() + r->first));
        std::vector<uint8_t> out(want);
        for (size_t i = 0; i < want; i++) out[i] = uint8_t(i * 13);
        if (!c->WriteTo(out, r->second)) break;
        if (want == 0) break;  // "0" ends the flow
      }
      (void)c->Close();
    });
  }));
  for (const char* dst : {"198.51.100.7:5353", "[2001:db8::5]:5353"}) {
    SCOPED_TRACE(dst);
    AddrPort to = *AddrPort::Parse(dst);
    ASSERT_TRUE(k_.InNamespace([&] {
      int fd = socket(to.addr.IsV6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      socklen_t len;
      auto sa = ForwardSockAddr(to, len);
      size_t most = to.addr.IsV6() ? 65527 : 65507;  // the largest UDP payload
      for (size_t want : {size_t(100), size_t(1000), size_t(60000), most, size_t(0)}) {
        // Large questions arrive in fragments too.
        std::string q = std::to_string(want) + " " + std::string(want > 1000 ? 20000 : 0, '.');
        sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
        std::vector<uint8_t> buf(70000);
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n =
            recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        ASSERT_EQ(n, ssize_t(want)) << strerror(errno);
        EXPECT_EQ(SockName(from), to.String());
        for (size_t i = 0; i < want; i++) ASSERT_EQ(buf[i], uint8_t(i * 13));
      }
      close(fd);
    }));
  }
  // One flow per (source, destination) pair, and none left once they end.
  EXPECT_EQ(flows.load(), 2);
  EXPECT_TRUE(WaitUntil([&] { return stack().GetStats().udp_endpoints == 0; }));
  EXPECT_EQ(stack().GetStats().malformed_received, 0u);
}

}  // namespace
}  // namespace netstack
