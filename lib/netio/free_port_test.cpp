#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/testing/loopback_mtu.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"

namespace netio::nettest {
namespace {

// Each test runs in a namespace of its own, with an ephemeral range that
// puts the ports it is handed under 20000, where the suite's other
// programs, which claim what they are handed, never look.

// A port handed out lies outside the range the kernel picks from for a
// bind to port 0: inside it, another program's listener on port 0 could
// take the port between its release and the test server's bind, and the
// test's client would talk to that listener. Here the range holds four
// ports, and four binds to port 0 take every one of them.
TEST(FreePort, NoBindToPortZeroIsGivenAPortHandedOut) {
  std::thread([] {
    ASSERT_EQ(testns::EnterLoopbackOnly(65536), "");
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "30000 30003";
    int port = FreePort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(port >= 30000 - kFreePortSpan && port < 30000) << port;
    std::vector<std::unique_ptr<Listener>> held;
    for (int i = 0; i < 4; i++) {
      auto l = Listen("tcp4", "127.0.0.1:0");
      if (!l) break;
      EXPECT_NE((*l)->Addr().address, fmt::format("127.0.0.1:{}", port));
      held.push_back(std::move(*l));
    }
    EXPECT_EQ(held.size(), 4u);
  }).join();
}

// v2ray binds its UDP inbounds with SO_REUSEPORT: a second server given the
// same port binds it as well and takes part of the first one's datagrams.
// The lowest port of the span, which would be handed out first, is held
// that way for UDP: it is never handed out.
TEST(FreePort, SkipsAPortHeldForUDP) {
  std::thread([] {
    ASSERT_EQ(testns::EnterLoopbackOnly(65536), "");
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "28000 60999";
    const int lowest = 28000 - kFreePortSpan;
    int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(lowest);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (int i = 0; i < 2; i++) {
      int port = FreePort();
      EXPECT_TRUE(port > lowest && port < 28000) << port;
    }
    ::close(held);
  }).join();
}

// Every program of the suite asks for ports at once and releases each before
// its server binds it: a port handed out goes to no one else, in this
// process or another, while this one runs.
TEST(FreePort, APortHandedOutGoesToNoOneElse) {
  std::thread([] {
    ASSERT_EQ(testns::EnterLoopbackOnly(65536), "");
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "26000 60999";
    int first = FreePort();
    int second = FreePort();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int port = FreePort();
      (void)!::write(fds[1], &port, sizeof port);
      ::_exit(0);
    }
    int third = 0;
    EXPECT_EQ(::read(fds[0], &third, sizeof third), static_cast<ssize_t>(sizeof third));
    ::waitpid(child, nullptr, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    for (int port : {first, second, third})
      EXPECT_TRUE(port >= 26000 - kFreePortSpan && port < 26000) << port;
    EXPECT_EQ((std::set<int>{first, second, third}).size(), 3u)
        << first << " " << second << " " << third;
  }).join();
}

// The span ends where the ephemeral range starts, and the lowest ports are
// never handed out: with four ports under the range past 1024, four are
// handed out, then none is left, and the caller is told so with 0.
TEST(FreePort, SaysWhenTheSpanIsUsedUp) {
  std::thread([] {
    ASSERT_EQ(testns::EnterLoopbackOnly(65536), "");
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1028 60999";
    std::set<int> got;
    for (int i = 0; i < 4; i++) {
      int port = FreePort();
      EXPECT_TRUE(port >= 1024 && port < 1028) << port;
      got.insert(port);
    }
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(FreePort(), 0);
  }).join();
}

}  // namespace
}  // namespace netio::nettest
