// Interoperability with the Linux kernel's TCP/IP: each test makes a network
// namespace with a TUN device, joins the device to a stack instance (with
// loss and reordering on our side of the link), and exchanges data with
// kernel sockets opened inside the namespace. Needs root and /dev/net/tun;
// without them the tests fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "lib/netstack/netstack.h"
#include "lib/netstack/testing/fault_link.h"
#include "lib/netstack/testing/tun_link.h"

namespace netstack {
namespace {

uint8_t PatternByte(uint64_t i, uint64_t seed) {
  uint64_t x = (i / 8 + seed) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint8_t>(x >> ((i % 8) * 8));
}

struct Tally {
  uint64_t got = 0;
  bool match = true;
  std::string err;
  void Check(const uint8_t* b, size_t n, uint64_t seed) {
    for (size_t i = 0; i < n; i++)
      if (b[i] != PatternByte(got + i, seed)) match = false;
    got += n;
  }
};

// Kernel side of a stream: sends n bytes of pattern `seed` then half-closes,
// and reads to end of stream checking pattern `peer_seed`.
void KernelExchange(int fd, uint64_t n, uint64_t seed, uint64_t peer_seed, Tally& t) {
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::thread w([&] {
    std::vector<uint8_t> buf(32768);
    for (uint64_t off = 0; off < n;) {
      size_t len = std::min<uint64_t>(buf.size(), n - off);
      for (size_t i = 0; i < len; i++) buf[i] = PatternByte(off + i, seed);
      ssize_t k = send(fd, buf.data(), len, MSG_NOSIGNAL);
      if (k <= 0) break;
      off += k;
    }
    shutdown(fd, SHUT_WR);
  });
  std::vector<uint8_t> buf(32768);
  for (;;) {
    ssize_t k = recv(fd, buf.data(), buf.size(), 0);
    if (k < 0) t.err = strerror(errno);
    if (k <= 0) break;
    t.Check(buf.data(), k, peer_seed);
  }
  w.join();
}

void StackExchange(netio::Conn& c, uint64_t n, uint64_t seed, uint64_t peer_seed, Tally& t) {
  std::thread w([&] {
    std::vector<uint8_t> buf(32768);
    for (uint64_t off = 0; off < n;) {
      size_t len = std::min<uint64_t>(buf.size(), n - off);
      for (size_t i = 0; i < len; i++) buf[i] = PatternByte(off + i, seed);
      if (!c.Write(std::span<const uint8_t>(buf).first(len))) break;
      off += len;
    }
    (void)c.CloseWrite();
  });
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto k = c.Read(buf);
    if (!k) t.err = k.error().Message();
    if (!k || *k == 0) break;
    t.Check(buf.data(), *k, peer_seed);
  }
  w.join();
}

sockaddr_storage SockAddr(bool v6, const char* ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

constexpr uint64_t kBytes = 8 << 20;
constexpr testing::Faults kLossy{.drop = 0.01, .duplicate = 0.005, .reorder = 0.01, .seed = 3};

// The stack dials a kernel server; both send kBytes and half-close.
void DialKernelServer(testing::TunLink& k, bool v6) {
  // The listening socket is made (and listening) before we dial.
  int lfd = -1;
  ASSERT_TRUE(k.InNamespace([&] {
    lfd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len;
    auto sa = SockAddr(v6, v6 ? "fd77::1" : "10.77.0.1", 5001, len);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(lfd, 4) != 0)
      ADD_FAILURE() << "kernel listen: " << strerror(errno);
  }));
  ASSERT_GE(lfd, 0);
  Tally kernel, ours;
  std::thread srv([&] {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
      kernel.err = "no connection";
      return;
    }
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      kernel.err = strerror(errno);
      return;
    }
    KernelExchange(fd, kBytes, 2, 1, kernel);
    close(fd);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(30));
  auto c = k.stack().DialContext(ctx, "tcp", v6 ? "[fd77::1]:5001" : "10.77.0.1:5001");
  cancel();
  if (c) {
    StackExchange(**c, kBytes, 1, 2, ours);
    (void)(*c)->Close();
  } else {
    ADD_FAILURE() << c.error().Message();
    shutdown(lfd, SHUT_RDWR);
  }
  srv.join();
  close(lfd);
  EXPECT_EQ(kernel.err, "");
  EXPECT_EQ(ours.err, "");
  EXPECT_EQ(kernel.got, kBytes);
  EXPECT_EQ(ours.got, kBytes);
  EXPECT_TRUE(kernel.match);
  EXPECT_TRUE(ours.match);
}

// A kernel client reaches a stack listener; both send kBytes and half-close.
void AcceptKernelClient(testing::TunLink& k, bool v6) {
  auto l = k.stack().ListenTCP(*AddrPort::Parse(v6 ? "[fd77::2]:6000" : "10.77.0.2:6000"));
  ASSERT_TRUE(l);
  Tally kernel, ours;
  std::thread cli = k.StartInNamespace([&] {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    auto sa = SockAddr(v6, v6 ? "fd77::2" : "10.77.0.2", 6000, len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      kernel.err = std::string("connect: ") + strerror(errno);
      close(fd);
      return;
    }
    KernelExchange(fd, kBytes, 3, 4, kernel);
    close(fd);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(30));
  auto c = (*l)->Accept(ctx);
  cancel();
  if (c) {
    StackExchange(**c, kBytes, 4, 3, ours);
    (void)(*c)->Close();
  } else {
    ADD_FAILURE() << c.error().Message();
  }
  cli.join();
  EXPECT_EQ(kernel.err, "");
  EXPECT_EQ(ours.err, "");
  EXPECT_EQ(kernel.got, kBytes);
  EXPECT_EQ(ours.got, kBytes);
  EXPECT_TRUE(kernel.match);
  EXPECT_TRUE(ours.match);
}

// Datagrams to a kernel echo server come back; a closed port fails the read.
void UdpEchoAndRefusedPort(testing::TunLink& k, bool v6) {
  int fd = -1;
  ASSERT_TRUE(k.InNamespace([&] {
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    auto sa = SockAddr(v6, v6 ? "fd77::1" : "10.77.0.1", 5353, len);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) ADD_FAILURE() << strerror(errno);
  }));
  ASSERT_GE(fd, 0);
  // Joined also when an assertion below returns early.
  std::jthread echo([&] {
    uint8_t buf[2048];
    for (int i = 0; i < 3; i++) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  auto c = k.stack().DialContext(base::Context(), v6 ? "udp6" : "udp4",
                                 v6 ? "[fd77::1]:5353" : "10.77.0.1:5353");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10)));
  for (const std::string& msg : std::vector<std::string>{"one", std::string(1400, 'x'), "three"}) {
    ASSERT_TRUE((*c)->Write(msg));
    uint8_t buf[2048];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(buf, buf + *n), msg);
  }
  echo.join();
  close(fd);
  // Nobody listens on this port: the kernel's port unreachable fails the read.
  auto d = k.stack().DialContext(base::Context(), "udp", v6 ? "[fd77::1]:5354" : "10.77.0.1:5354");
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->SetReadDeadline(base::RealClock().Now() + base::seconds(10)));
  ASSERT_TRUE((*d)->Write("anyone?"));
  uint8_t buf[16];
  auto r = (*d)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPortUnreachable)) << r.error().Message();
}

class Kernel : public ::testing::TestWithParam<bool> {};

TEST_P(Kernel, StackDialsKernelServer) {
  testing::TunLink k(kLossy);
  auto up = k.Up();
  ASSERT_TRUE(up) << up.error().Message();
  DialKernelServer(k, GetParam());
}

TEST_P(Kernel, KernelClientReachesStackListener) {
  testing::TunLink k(kLossy);
  auto up = k.Up();
  ASSERT_TRUE(up) << up.error().Message();
  AcceptKernelClient(k, GetParam());
}

TEST_P(Kernel, UdpEchoAndRefusedPort) {
  testing::TunLink k;
  auto up = k.Up();
  ASSERT_TRUE(up) << up.error().Message();
  UdpEchoAndRefusedPort(k, GetParam());
}

// The device with its TCP offloads: the kernel hands segments of up to
// 64 KiB with partial checksums and takes the stack's large segments, which
// it cuts at the MSS the stack's peer announced. Both directions, clean and
// lossy (a lost large segment loses every piece of it).
class KernelOffload : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(KernelOffload, BulkBothWays) {
  auto [v6, lossy] = GetParam();
  testing::TunLink k(lossy ? kLossy : testing::Faults{}, 1500, true);
  auto up = k.Up();
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_TRUE(k.Offloads()) << "the kernel refused the TUN offloads";
  DialKernelServer(k, v6);
  AcceptKernelClient(k, v6);
  EXPECT_GT(k.LargeFromKernel(), 0u);
  EXPECT_GT(k.LargeToKernel(), 0u);
}

// The kernel's datagrams come with partial checksums too.
TEST(KernelOffloadUdp, EchoAndRefusedPort) {
  testing::TunLink k(testing::Faults{}, 1500, true);
  auto up = k.Up();
  ASSERT_TRUE(up) << up.error().Message();
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    UdpEchoAndRefusedPort(k, v6);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, KernelOffload,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "IPv6" : "IPv4") +
                                  (std::get<1>(info.param) ? "Lossy" : "Clean");
                         });

INSTANTIATE_TEST_SUITE_P(Families, Kernel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace netstack
