/*
 * Checks that a direct dialer sends its connections through the interface it is given. The first
 * two tests work on loopback: one sets the interface option on bare sockets, the other dials by
 * interface name and expects an unknown name to fail. The last builds two network namespaces
 * joined by a veth pair, puts covering routes on a tun device in the client one, and dials the
 * server one over TCP and UDP. The peer address seen by the server shows which interface was used.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/tun/tun.h"
#include "lib/netio/socket.h"
#include "lib/base/testing/shell.h"

namespace jux::tun {
namespace {

using testsh::Sh;
using testsh::ShOut;

TEST(DirectDialer, UnicastInterfaceOptionByteOrder) {
  EXPECT_EQ(unicastIfValue(7, false), htonl(7));  // IPv4: network order
  EXPECT_EQ(unicastIfValue(7, true), 7u);         // IPv6: host order
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (bool v6 : {false, true}) {
      int fd = socket(v6 ? AF_INET6 : AF_INET, type, 0);
      ASSERT_GE(fd, 0);
      // Index 1 is the loopback interface on Linux, so the option can be set without looking up a
      // name.
      auto st = bindUnicastIf(fd, 1, v6);
      EXPECT_TRUE(st) << type << v6 << ": " << st.error().Message();
      close(fd);
    }
  }
}

TEST(DirectDialer, BindsOrFailsByInterfaceName) {
  for (const char* host : {"127.0.0.1:0", "[::1]:0"}) {
    auto ln = netio::Listen("tcp", host);
    ASSERT_TRUE(ln);
    std::string addr = (*ln)->Addr().address;
    for (const char* name : {"", "lo"}) {
      // The kernel finishes the handshake from the listen backlog, so Dial can return before
      // Accept is called on this same thread.
      auto c = DirectDialer(name)->Dial(base::Context(), "tcp", addr);
      ASSERT_TRUE(c) << name << ": " << c.error().Message();
      ASSERT_TRUE((*ln)->Accept(base::Context()));
    }
  }
  auto ln = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr().address;
  for (const char* name : {"lo"}) {
    auto c = DirectDialer(name)->Dial(base::Context(), "tcp", addr);
    ASSERT_TRUE(c) << name << ": " << c.error().Message();
    auto peer = (*ln)->Accept(base::Context());
    ASSERT_TRUE(peer);
  }
  // The process id makes the name one that no real interface is likely to have.
  auto bad = DirectDialer("jxnone" + std::to_string(getpid()))->Dial(base::Context(), "tcp", addr);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("no such network interface"), std::string::npos)
      << bad.error().Message();
}

// Runs fn on a thread of its own, because setns moves just the calling thread and the test's
// thread must stay where it was. The join lets fn capture the caller's locals by reference. A
// failed ASSERT here or in fn returns from that function alone, so the caller has to check for
// itself what fn was meant to set up.
void inNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  }).join();
}

// While the tunnel holds the halves of the address space, the direct dialer
// still leaves through the interface it names, by its default route: the
// machine's connection to the node and the service's own checks go past the
// tunnel, over TCP and UDP.
TEST(DirectDialer, LeavesThroughItsInterfaceWhileTheTunnelHoldsTheRoutes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  const std::string client = "jxdc" + std::to_string(::getpid());
  const std::string server = "jxds" + std::to_string(::getpid());
  // Declared before the namespaces are made, so a failed ASSERT further down still removes them.
  // It is also destroyed after the sockets declared below it.
  struct Cleanup {
    std::vector<std::string> ns;
    ~Cleanup() {
      for (const auto& n : ns) Sh("ip netns del " + n);
    }
  } cleanup{{client, server}};
  ASSERT_EQ(Sh("ip netns add " + client), 0);
  ASSERT_EQ(Sh("ip netns add " + server), 0);
  const std::string c = "ip -n " + client + " ", s = "ip -n " + server + " ";
  for (const std::string& cmd :
       {c + "link set lo up", s + "link set lo up",
        c + "link add lan0 type veth peer name wan0 netns " + server,
        c + "addr add 10.66.0.2/24 dev lan0", c + "link set lan0 up",
        s + "addr add 10.66.0.1/24 dev wan0", s + "link set wan0 up",
        s + "addr add 203.0.113.5/32 dev lo", c + "route add default via 10.66.0.1",
        // The tunnel's adapter and its routes.
        c + "tuntap add dev jux0 mode tun", c + "link set jux0 up",
        c + "route add 0.0.0.0/1 dev jux0", c + "route add 128.0.0.0/1 dev jux0"}) {
    ASSERT_EQ(Sh(cmd), 0) << cmd;
  }
  ASSERT_NE(ShOut(c + "route get 203.0.113.5").find("dev jux0"), std::string::npos);

  // Held outside the lambdas because a socket stays in the namespace it was created in: these are
  // opened in the server's and then read from the client's thread.
  std::unique_ptr<netio::Listener> ln;
  netio::PacketConnPtr pc;
  inNamespace(server, [&] {
    auto l = netio::Listen("tcp", "203.0.113.5:7070");
    ASSERT_TRUE(l) << l.error().Message();
    ln = std::move(*l);
    auto p = netio::ListenPacket("udp", "203.0.113.5:7071");
    ASSERT_TRUE(p) << p.error().Message();
    pc = std::move(*p);
  });
  ASSERT_TRUE(ln && pc);

  inNamespace(client, [&] {
    // The limits only bound a failure: a dial into the tunnel never answers.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    ASSERT_TRUE(pc->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30)));
    auto conn = DirectDialer("lan0")->Dial(ctx, "tcp", "203.0.113.5:7070");
    ASSERT_TRUE(conn) << conn.error().Message();
    auto peer = ln->Accept(base::Context());
    ASSERT_TRUE(peer);
    EXPECT_EQ((*peer)->RemoteAddr().address.substr(0, 10), "10.66.0.2:");

    auto udp = DirectDialer("lan0")->Dial(ctx, "udp", "203.0.113.5:7071");
    ASSERT_TRUE(udp) << udp.error().Message();
    const std::string hello = "past the tunnel";
    // Dialling UDP exchanges no packets, so only a datagram that arrives proves the path.
    ASSERT_TRUE((*udp)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
    std::vector<uint8_t> buf(64);
    auto got = pc->ReadFrom(buf);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->first), hello);
    EXPECT_EQ(got->second.address.substr(0, 10), "10.66.0.2:");
  });
}

}  // namespace
}  // namespace jux::tun
