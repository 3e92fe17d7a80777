#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lib/base/testing/loopback_mtu.h"
#include "lib/netio/testing/process.h"

namespace netio::nettest {
namespace {

// v2ray binds its UDP inbounds with SO_REUSEPORT: a second server given the
// same port binds it as well and takes part of the first one's datagrams.
// In a namespace of its own whose bind(0) picks from three ports, the one it
// offers first held that way for UDP, that one is never handed out.
TEST(FreePort, SkipsAPortHeldForUDP) {
  std::thread([] {
    ASSERT_EQ(testns::EnterLoopbackOnly(65536), "");
    // bind(0) offers the odd offsets from the range's start first: 40001.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40002";
    int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(40001);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (int i = 0; i < 20; i++) {
      int port = FreePort();
      EXPECT_TRUE(port == 40000 || port == 40002) << port;
    }
    ::close(held);
  }).join();
}

}  // namespace
}  // namespace netio::nettest
