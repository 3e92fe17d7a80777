#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "lib/base/testing/loopback_mtu.h"
#include "lib/netio/testing/process.h"

namespace netio::nettest {
namespace {

// The namespaces below pick ports under the usual ephemeral range, where
// the suite's other programs, which claim what they are handed, never look.

// v2ray binds its UDP inbounds with SO_REUSEPORT: a second server given the
// same port binds it as well and takes part of the first one's datagrams.
// In a namespace of its own whose bind(0) picks from a few ports, the one it
// offers first held that way for UDP, that one is never handed out.
TEST(FreePort, SkipsAPortHeldForUDP) {
  std::thread([] {
    ASSERT_EQ(testns::EnterLoopbackOnly(65536), "");
    // bind(0) offers the odd offsets from the range's start first: 20001.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "20000 20003";
    int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20001);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (int i = 0; i < 2; i++) {
      int port = FreePort();
      EXPECT_TRUE(port >= 20000 && port <= 20003 && port != 20001) << port;
    }
    ::close(held);
  }).join();
}

// Every program of the suite asks for ports at once and releases each before
// its server binds it, so bind(0) offers a released port again: a port handed
// out goes to no one else, in this process or another, while this one runs.
// Here bind(0) offers 20011 first every time, as it stays free.
TEST(FreePort, APortHandedOutGoesToNoOneElse) {
  std::thread([] {
    ASSERT_EQ(testns::EnterLoopbackOnly(65536), "");
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "20010 20013";
    int first = FreePort();
    EXPECT_EQ(first, 20011);
    int second = FreePort();
    EXPECT_NE(second, first);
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
    EXPECT_TRUE(third >= 20010 && third <= 20013) << third;
    EXPECT_EQ((std::set<int>{first, second, third}).size(), 3u)
        << first << " " << second << " " << third;
  }).join();
}

}  // namespace
}  // namespace netio::nettest
