// The kill switch and the DNS guard on the machine's own filter: installed
// through the calls the service makes, against real traffic of a network
// namespace. The client namespace has the tunnel's TUN device and a veth
// link to an "outside" namespace:
//
//   client ns                          outside ns
//   juxks0 (TUN) 100.96.0.1/24
//   c0 198.18.0.1/24  --- veth ---  o0 198.18.0.2/24 (the internet)
//                                      198.18.0.3/24 (a node)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/guard/wfp.h"
#include "internal/guard/wfp_objects.h"
#include "lib/base/testing/packets.h"
#include "lib/base/testing/shell.h"
#include "lib/win/fwp_nft.h"
#include "lib/win/module.h"
#include "lib/win/processes.h"
#include "lib/win/testing/cgroup.h"
#include "lib/win/wintun.h"

namespace jux::guard {
namespace {

using testsh::Sh;
using testsh::ShOut;

// The service's cgroup that the tests make is this run's own.
const auto* const kOwnCgroup =
    ::testing::AddGlobalTestEnvironment(new win::testing::OwnCgroupEnvironment);

// Runs fn on a task that has joined the namespace; sockets it makes stay in it.
void in(const std::string& ns, const std::function<void()>& fn) {
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  }).join();
}

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

int udpSocket(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = addr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a datagram arrives (the bound is for a broken test, not timing).
bool received(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char buf[2048];
  return ::recv(fd, buf, sizeof buf, 0) > 0;
}

int tcpListener(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = addr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection that is let through: made.
bool tcpConnects(const char* ip, uint16_t port, uint32_t mark = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_in sa = addr(ip, port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// One SYN and no retry: the connect is begun and the socket closed at once.
// The filter counts the SYN within the call.
void tcpSyn(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa = addr(ip, port);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
}

// sendto's answer: 0, or the errno (EPERM when the filter drops it).
int udpSend(const char* ip, uint16_t port, uint16_t from = 0, uint32_t mark = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (from != 0) {
    sockaddr_in local = addr("0.0.0.0", from);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in sa = addr(ip, port);
  int rc = ::sendto(fd, "jux", 3, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = rc < 0 ? errno : 0;
  ::close(fd);
  return e;
}

// sendto's answer, as udpSend's, from a process of its own in the cgroup
// folder dir, whose socket carries the service's mark.
int markedSendFromCgroup(const std::string& dir, const char* ip, uint16_t port) {
  std::string procs = dir + "/cgroup.procs";
  sockaddr_in sa = addr(ip, port);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(200);
    ::close(fd);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint32_t mark = win::kServiceSocketMark;
    if (::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) ::_exit(201);
    int rc = ::sendto(s, "jux", 3, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::_exit(rc < 0 ? errno : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int pingOnce(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  icmphdr h{};
  h.type = ICMP_ECHO;
  h.un.echo.id = htons(0x4a58);
  h.un.echo.sequence = htons(1);
  uint32_t sum = 0;
  auto* w = reinterpret_cast<uint16_t*>(&h);
  for (size_t i = 0; i < sizeof h / 2; i++) sum += w[i];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  h.checksum = uint16_t(~sum);
  sockaddr_in sa = addr(ip, 0);
  int rc = ::sendto(fd, &h, sizeof h, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = rc < 0 ? errno : 0;
  ::close(fd);
  return e;
}

class KillSwitchOnNft : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces, TUN and nftables";
    client_ = fmt::format("juxksc{}", ::getpid());
    outside_ = fmt::format("juxkso{}", ::getpid());
    for (const auto& ns : {client_, outside_}) {
      Sh("ip netns del " + ns);
      ASSERT_EQ(Sh("ip netns add " + ns), 0);
      ASSERT_EQ(Sh("ip -n " + ns + " link set lo up"), 0);
    }
    made_ = true;
    ASSERT_EQ(
        Sh(fmt::format("ip -n {} link add c0 type veth peer name o0 netns {}", client_, outside_)),
        0);
    ASSERT_EQ(Sh("ip -n " + client_ + " addr add 198.18.0.1/24 dev c0"), 0);
    ASSERT_EQ(Sh("ip -n " + outside_ + " addr add 198.18.0.2/24 dev o0"), 0);
    ASSERT_EQ(Sh("ip -n " + outside_ + " addr add 198.18.0.3/24 dev o0"), 0);
    ASSERT_EQ(Sh("ip -n " + client_ + " link set c0 up"), 0);
    ASSERT_EQ(Sh("ip -n " + outside_ + " link set o0 up"), 0);

    win::LinuxTunWintun tun(client_);
    auto a = tun.CreateAdapter("juxks0", "JUX", nullptr);
    ASSERT_TRUE(a) << "TUN: " << a.error();
    adapter_ = std::move(*a);
    auto s = adapter_->StartSession(0x400000);
    ASSERT_TRUE(s);
    session_ = std::move(*s);
    ASSERT_EQ(Sh("ip -n " + client_ + " addr add 100.96.0.1/24 dev juxks0"), 0);
    ASSERT_EQ(Sh("ip -n " + client_ + " link set juxks0 up"), 0);
    ASSERT_EQ(Sh("ip -n " + client_ + " route add 100.97.0.0/24 dev juxks0"), 0);
    // Someone else's table, which nothing of ours may touch.
    ASSERT_EQ(
        Sh("ip netns exec " + client_ +
           " /usr/sbin/nft add table inet other '{ chain c { type filter hook output priority 10; "
           "ip daddr 192.0.2.1 drop; }; }'"),
        0);

    win::EmulatedHostModule().SetPath("C:\\Program Files\\JUX\\juxd.exe");
    win::EmulatedHostModule().Fail(win::kNoError);
    win::NftFilteringPlatform::Options o;
    o.netns = client_;
    nft_ = std::make_unique<win::NftFilteringPlatform>(o);
    win::SetSystemFilteringPlatform(nft_.get());
  }
  void TearDown() override {
    win::SetSystemFilteringPlatform(nullptr);
    session_.reset();
    adapter_.reset();
    if (made_) {
      Sh("ip netns del " + client_);
      Sh("ip netns del " + outside_);
    }
  }

  std::string ruleset() { return ShOut("ip netns exec " + client_ + " nft list ruleset"); }

  // The packets the rule of the filter with this name on a layer counted.
  long counted(const std::string& name, const win::Guid& layer) {
    auto st = nft_->Load();
    if (!st) return -1;
    uint64_t id = 0;
    for (const auto& [fid, f] : st->filters) {
      if (f.layerKey == layer && win::Utf8(f.displayData.name) == name) id = fid;
    }
    if (id == 0) return -1;
    // A filter can be several rules, one per way its conditions hold.
    std::string rs = ruleset(), tag = fmt::format("comment \"filter {}\"", id);
    long n = -1;
    for (size_t at = rs.find(tag); at != std::string::npos; at = rs.find(tag, at + 1)) {
      size_t line = rs.rfind('\n', at);
      size_t c = rs.find("counter packets ", line);
      if (c == std::string::npos || c > at) return -1;
      n = std::max(n, 0L) + std::stol(rs.substr(c + 16));
    }
    return n;
  }

  // Whether a packet to dst came out of the tunnel's device.
  bool tunnelSaw(const char* dst) {
    for (;;) {
      if (session_->WaitReadEvent(10000) != win::kWaitObject0) return false;
      for (;;) {
        auto p = session_->ReceivePacket();
        if (!p) break;
        bool hit = p->size() >= 20 && (*p)[0] >> 4 == 4 &&
                   fmt::format("{}.{}.{}.{}", (*p)[16], (*p)[17], (*p)[18], (*p)[19]) == dst;
        session_->ReleaseReceivePacket(*p);
        if (hit) return true;
      }
    }
  }

  std::string client_, outside_;
  bool made_ = false;
  std::unique_ptr<win::WintunAdapter> adapter_;
  std::unique_ptr<win::WintunSession> session_;
  std::unique_ptr<win::NftFilteringPlatform> nft_;
};

constexpr const char* kBlockAll = "JUX: запрет мимо туннеля";

TEST_F(KillSwitchOnNft, BlocksWhatBypassesTheTunnelAndLetsTheRestThrough) {
  std::string before = ruleset();
  int web = -1, node = -1, dhcp = -1, echo = -1, lo = -1;
  in(outside_, [&] {
    web = tcpListener("198.18.0.2", 8080);
    node = tcpListener("198.18.0.3", 443);
    dhcp = udpSocket("0.0.0.0", 67);
    echo = udpSocket("198.18.0.2", 9);
  });
  in(client_, [&] { lo = tcpListener("127.0.0.1", 8081); });
  ASSERT_GE(web, 0);
  ASSERT_GE(node, 0);
  ASSERT_GE(dhcp, 0);
  ASSERT_GE(echo, 0);
  ASSERT_GE(lo, 0);

  // Before: everything reaches the outside.
  in(client_, [&] { EXPECT_TRUE(tcpConnects("198.18.0.2", 8080)); });

  ASSERT_TRUE(wfpInstall(adapter_->GetLUID(), {base::ParseAddr("198.18.0.3").value()}));
  EXPECT_TRUE(wfpActive());
  ASSERT_EQ(counted(kBlockAll, win::kFwpmLayerAleAuthConnectV4), 0) << ruleset();

  in(client_, [&] {
    // A kernel client's TCP, UDP and ICMP to the outside: dropped, counted.
    tcpSyn("198.18.0.2", 8080);
    long afterTcp = counted(kBlockAll, win::kFwpmLayerAleAuthConnectV4);
    EXPECT_EQ(afterTcp, 1);
    EXPECT_EQ(udpSend("198.18.0.2", 9), EPERM);
    long afterUdp = counted(kBlockAll, win::kFwpmLayerAleAuthConnectV4);
    EXPECT_EQ(afterUdp, afterTcp + 1);
    EXPECT_EQ(pingOnce("198.18.0.2"), EPERM);
    EXPECT_EQ(counted(kBlockAll, win::kFwpmLayerAleAuthConnectV4), afterUdp + 1);

    // The service's own sockets, the node, the tunnel, loopback and DHCP pass.
    EXPECT_TRUE(tcpConnects("198.18.0.2", 8080, win::kServiceSocketMark));
    EXPECT_EQ(udpSend("198.18.0.2", 9, 0, win::kServiceSocketMark), 0);
    EXPECT_TRUE(tcpConnects("198.18.0.3", 443));
    EXPECT_EQ(udpSend("100.97.0.5", 9), 0);
    EXPECT_TRUE(tunnelSaw("100.97.0.5"));
    EXPECT_TRUE(tcpConnects("127.0.0.1", 8081));
    EXPECT_EQ(udpSend("198.18.0.2", 67, 68), 0);
  });
  EXPECT_TRUE(received(dhcp));
  EXPECT_TRUE(received(echo));
  EXPECT_EQ(counted(kBlockAll, win::kFwpmLayerAleAuthConnectV4), 3) << "nothing else was dropped";

  // Another program that gives its socket the service's mark (any process
  // with CAP_NET_RAW may) is not the service: its cgroup is not ours.
  auto own = win::ServiceCgroup();
  ASSERT_TRUE(own) << own.error().Message();
  std::string parent = "/sys/fs/cgroup/" + own->path;
  parent = parent.substr(0, parent.rfind('/'));
  std::string other = parent + fmt::format("/juxother{}", ::getpid());
  ASSERT_TRUE(::mkdir(other.c_str(), 0755) == 0 || errno == EEXIST) << other;
  in(client_, [&] { EXPECT_EQ(markedSendFromCgroup(other, "198.18.0.2", 9), EPERM); });
  EXPECT_EQ(::rmdir(other.c_str()), 0) << other;
  EXPECT_EQ(counted(kBlockAll, win::kFwpmLayerAleAuthConnectV4), 4);

  // Taken away: the namespace's rules are as before, the other table kept.
  auto removed = wfpRemove();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(wfpActive());
  EXPECT_EQ(ruleset(), before);
  in(client_, [&] { EXPECT_EQ(udpSend("198.18.0.2", 9), 0); });
  EXPECT_TRUE(received(echo));
  for (int fd : {web, node, dhcp, echo, lo}) ::close(fd);
}

// A connection's replies, and the ICMP errors about it, pass only the way
// the connection itself was let through. Any program that may send raw
// packets can make a connection of any shape, and quote any connection in
// an error, but neither opens a way past the tunnel.
TEST_F(KillSwitchOnNft, RepliesAndErrorsPassOnlyTheWayTheirConnectionWent) {
  ASSERT_EQ(Sh("ip -n " + client_ + " route add default via 198.18.0.2"), 0);
  ASSERT_TRUE(wfpInstall(adapter_->GetLUID(), {base::ParseAddr("198.18.0.3").value()}));
  in(client_, [&] {
    // A datagram "from" the internet, sent over loopback to a local port,
    // is let in there; the connection it makes leads out, but its reply
    // did not come that way.
    int sock = udpSocket("198.18.0.1", 41007);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(testpkt::RawSend(testpkt::UdpPacket("198.18.0.2", 7, "198.18.0.1", 41007, "x"),
                               "198.18.0.1"),
              0);
    EXPECT_TRUE(received(sock)) << "the looped datagram was let in";
    long drops = counted(kBlockAll, win::kFwpmLayerAleAuthConnectV4);
    sockaddr_in web = addr("198.18.0.2", 7);
    EXPECT_LT(::sendto(sock, "leak", 4, 0, reinterpret_cast<sockaddr*>(&web), sizeof web), 0);
    EXPECT_EQ(errno, EPERM) << "the reply went past the tunnel";
    EXPECT_EQ(counted(kBlockAll, win::kFwpmLayerAleAuthConnectV4), drops + 1);
    ::close(sock);

    // A flow through the tunnel, and an error that quotes it with data of
    // its own: the tunnel's way only.
    int flow = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in far = addr("100.97.0.5", 9);
    ASSERT_EQ(::connect(flow, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
    ASSERT_EQ(::send(flow, "x", 1, 0), 1);
    EXPECT_TRUE(tunnelSaw("100.97.0.5"));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(flow, reinterpret_cast<sockaddr*>(&local), &len), 0);
    std::string quoted = testpkt::UdpPacket("100.97.0.5", 9, "100.96.0.1", ntohs(local.sin_port),
                                            std::string(70, 'd'));
    EXPECT_EQ(testpkt::IcmpUnreachableSend(quoted, "100.97.0.5", "c0"), EPERM)
        << "the error went past the tunnel";
    EXPECT_EQ(counted(kBlockAll, win::kFwpmLayerAleAuthConnectV4), drops + 2);
    EXPECT_EQ(testpkt::IcmpUnreachableSend(quoted, "100.97.0.5", "juxks0"), 0);
    EXPECT_TRUE(tunnelSaw("100.97.0.5"));
    ::close(flow);

    // An error about a connection let through past the tunnel, coming back
    // its way, arrives: DHCP to a server that is not there.
    int dhcp = udpSocket("0.0.0.0", 68);
    ASSERT_GE(dhcp, 0);
    sockaddr_in server = addr("198.18.0.2", 67);
    ASSERT_EQ(::connect(dhcp, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    ASSERT_EQ(::send(dhcp, "x", 1, 0), 1);
    pollfd p{dhcp, POLLIN | POLLERR, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer at all";
    char buf[16];
    EXPECT_LT(::recv(dhcp, buf, sizeof buf, 0), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(dhcp);
  });
}

TEST_F(KillSwitchOnNft, DnsGuardDropsPort53OutsideTheTunnelOnly) {
  int dns = -1, other = -1;
  in(outside_, [&] {
    dns = udpSocket("198.18.0.2", 53);
    other = udpSocket("198.18.0.2", 54);
  });
  ASSERT_GE(dns, 0);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(wfpInstallDNS(adapter_->GetLUID()));
  EXPECT_FALSE(wfpActive()) << "the DNS guard is not the kill switch";
  in(client_, [&] {
    EXPECT_EQ(udpSend("198.18.0.2", 53), EPERM);
    tcpSyn("198.18.0.2", 53);
    EXPECT_EQ(udpSend("198.18.0.2", 54), 0);
    EXPECT_EQ(udpSend("100.97.0.5", 53), 0);
    EXPECT_TRUE(tunnelSaw("100.97.0.5"));
  });
  EXPECT_TRUE(received(other));
  EXPECT_EQ(counted("JUX: DNS только через туннель", win::kFwpmLayerAleAuthConnectV4), 2);
  ASSERT_TRUE(wfpRemove());
  in(client_, [&] { EXPECT_EQ(udpSend("198.18.0.2", 53), 0); });
  EXPECT_TRUE(received(dns));
  ::close(dns);
  ::close(other);
}

}  // namespace
}  // namespace jux::guard
