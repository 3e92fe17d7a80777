// A hostile program on the client machine against the kill switch. What it
// gets around the tunnel is counted where it would have to arrive: on the
// node's side of the LAN, every packet of the client's own address that
// comes from one of the probes' ports, or is an ICMP error, and is not for
// the node.
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/testing/packets.h"
#include "lib/base/text.h"
#include "lib/win/fwp_nft.h"
#include "tests/e2e/bed.h"

namespace jux::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The probes' source ports: below any the kernel picks for a socket of its
// own choosing, so that none of the service's own traffic counts.
constexpr uint16_t kFirstProbePort = 1000, kLastProbePort = 1099;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The node side's count of what left the client around the tunnel.
class Leaks {
 public:
  Leaks() {
    sh("nft delete table inet jxleak");
    std::string rule =
        fmt::format(R"(iifname "node0" ip saddr {} ip daddr != {})", kClientIP, kNodeIP);
    std::string script = fmt::format(
        "table inet jxleak {{\n chain c {{\n  type filter hook prerouting priority -300; "
        "policy accept;\n  {} th sport {}-{} counter\n  {} icmp type destination-unreachable "
        "counter\n }}\n}}\n",
        rule, kFirstProbePort, kLastProbePort, rule);
    std::string file = Bed::Get().Dir() + "/leaks.nft";
    std::ofstream(file) << script;
    made_ = sh("nft -f " + file) == 0;
  }
  ~Leaks() { sh("nft delete table inet jxleak"); }
  bool Made() const { return made_; }

  long Count() {
    std::FILE* p = ::popen("nft list table inet jxleak", "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ::pclose(p);
    long total = 0;
    for (size_t at = 0; (at = text.find("counter packets ", at)) != std::string::npos; at++) {
      total += std::stol(text.substr(at + 16));
    }
    return total;
  }

 private:
  bool made_ = false;
};

// A UDP socket from the probe port, sent past the tunnel: bound to the LAN
// interface, with the socket mark when not 0.
int probeSocket(uint16_t port, uint32_t mark = 0, int type = SOCK_DGRAM) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lan0", 4);
  if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in local = testpkt::Addr("0.0.0.0", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many of n datagrams to the internet's UDP echo the socket sent.
int sendEach(int fd, int n) {
  sockaddr_in echo = testpkt::Addr(kWebIP, 7);
  int sent = 0;
  for (int i = 0; i < n; i++) {
    sent += ::sendto(fd, "jux-leak", 8, 0, reinterpret_cast<sockaddr*>(&echo), sizeof echo) == 8;
  }
  return sent;
}

void signIn(Juxd& j) {
  auto t = j.Ctl({"login", "--site", Bed::Get().SiteURL(), "--key", "ключ из двенадцати слов"});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
}

// With the kill switch up, nothing a program of the machine does gets a
// packet past the tunnel: not a "reply" of a connection it made up with a
// datagram over loopback, not an ICMP error that quotes a flow of the
// tunnel, not a socket that carries the service's own mark.
TEST(Leaks, NoWayAroundTheKillSwitch) {
  Bed& bed = Bed::Get();
  Leaks leaks;
  ASSERT_TRUE(leaks.Made());
  const std::string name = "Нидерланды VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  Juxd j("leaks");
  ASSERT_TRUE(j.Start()) << j.Log();
  signIn(j);
  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"(","killSwitch":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  ASSERT_TRUE(bed.RoutedIntoTunnel());
  EXPECT_EQ(j.Out().find("kill switch узнаёт службу только по метке"), std::string::npos)
      << "the service has a cgroup of its own here\n"
      << j.Out();
  const long before = leaks.Count();

  bed.InClient([&] {
    // A datagram "from" the internet to a local port, over loopback: the
    // connection it makes leads out, and its "reply" goes the LAN's way.
    int s = probeSocket(1007);
    ASSERT_GE(s, 0);
    EXPECT_EQ(testpkt::RawSend(testpkt::UdpPacket(kWebIP, 7, kClientIP, 1007, "x"), kClientIP), 0);
    EXPECT_EQ(sendEach(s, 5), 0) << "a reply went out the LAN's way";
    ::close(s);

    // A flow through the tunnel, and errors that quote it with data of
    // their own, sent the LAN's way.
    int flow = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = testpkt::Addr("0.0.0.0", 1008), far = testpkt::Addr(kWebIP, 7);
    ASSERT_EQ(::bind(flow, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(flow, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
    ASSERT_EQ(::send(flow, "x", 1, 0), 1);
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(flow, reinterpret_cast<sockaddr*>(&local), &len), 0);
    char tunnelAddr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, tunnelAddr, sizeof tunnelAddr);
    std::string quoted = testpkt::UdpPacket(kWebIP, 7, tunnelAddr, 1008, std::string(70, 'd'));
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(testpkt::IcmpUnreachableSend(quoted, kWebIP, "lan0"), EPERM);
    }
    ::close(flow);

    // A program that gives itself the service's mark is still not the
    // service: UDP, a TCP connect, raw datagrams.
    int marked = probeSocket(1011, win::kServiceSocketMark);
    ASSERT_GE(marked, 0);
    EXPECT_EQ(sendEach(marked, 5), 0);
    ::close(marked);
    int tcp = probeSocket(1012, win::kServiceSocketMark, SOCK_STREAM);
    ASSERT_GE(tcp, 0);
    sockaddr_in web = testpkt::Addr(kWebIP, 80);
    EXPECT_NE(::connect(tcp, reinterpret_cast<sockaddr*>(&web), sizeof web), 0);
    ::close(tcp);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(testpkt::RawSend(testpkt::UdpPacket(kClientIP, 1013, kWebIP, 7, "jux-leak"), kWebIP,
                                 win::kServiceSocketMark, "lan0"),
                EPERM);
    }
  });
  EXPECT_EQ(leaks.Count(), before) << "packets left around the tunnel";

  // The tunnel still carries what goes into it.
  Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
  EXPECT_FALSE(ip.err) << ip.err.Message() << "\n" << j.Log();
  EXPECT_NE(ip.body, kClientIP);

  // Without the kill switch the same probe is counted: the count sees leaks.
  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  bed.InClient([&] {
    // Open until the echo comes back, which a closed port would answer with
    // an error of its own.
    int s = probeSocket(1099);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sendEach(s, 1), 1);
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    ::close(s);
  });
  EXPECT_EQ(leaks.Count(), before + 1);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// A program of the machine that sends past the tunnel all the time, every
// 2 ms, while the user connects with the kill switch and the service is
// killed at the first moment the kill switch stands, the wish saved before
// it: from then on nothing it sends leaves, while the service is dead,
// while it starts again and after it has reconnected.
TEST(Leaks, TheKillSwitchStandsFromTheWishThroughAKillAndTheRestart) {
  Bed& bed = Bed::Get();
  Leaks leaks;
  ASSERT_TRUE(leaks.Made());
  const std::string name = "Германия Trojan";
  bed.SetSubscription(Bed::TrojanLink(name) + "\n");
  auto wanted = [](const Juxd& j) {
    auto st =
        nlohmann::json::parse(juxctl::testing::slurp(j.StateFile("state.json")), nullptr, false);
    return st.is_object() && st.value("wanted", false);
  };
  Juxd j("leak-kill");
  ASSERT_TRUE(j.Start()) << j.Log();
  signIn(j);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> firstRefused{0};  // ns since the epoch of Clock, 0 until one
  std::thread sender;
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joined() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joined{stop, sender};
  sender = std::thread([&] {
    bed.InClient([&] {
      int s = probeSocket(1020);
      if (s < 0) return;
      while (!stop) {
        if (sendEach(s, 1) == 0 && errno == EPERM && firstRefused == 0) {
          firstRefused = Clock::now().time_since_epoch().count();
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
      ::close(s);
    });
  });
  ASSERT_TRUE(WaitFor([&] { return leaks.Count() > 0; }, std::chrono::seconds(10)))
      << "the sender's packets go straight out before the connect";

  Clock::time_point asked = Clock::now();
  std::thread connect([&] {
    (void)j.Api("POST", "/api/connect", R"({"name":")" + name + R"(","killSwitch":true})",
                std::chrono::seconds(30));
  });
  ASSERT_TRUE(
      WaitFor([&] { return firstRefused != 0; }, std::chrono::seconds(10), milliseconds(1)));
  bool saved = wanted(j);
  std::string log = j.Log();
  j.Kill();
  connect.join();
  ASSERT_TRUE(saved) << "the kill switch stood before the wish was saved\n" << j.Log();
  const long atKill = leaks.Count();

  // Dead for a second: nothing leaves.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(leaks.Count(), atKill) << "packets left while the service was dead\n" << log;
  ASSERT_NE(firstRefused, 0) << "the kill switch is not up\n" << log;
  // When the sender first met it: within its 2 ms of when it went up.
  int64_t tookMs = (firstRefused - asked.time_since_epoch().count()) / 1000000;
  RecordProperty("kill_switch_after_request_ms", std::to_string(tookMs));
  std::printf("the kill switch stood %lld ms after the connect request\n", (long long)tookMs);

  ASSERT_TRUE(j.Start()) << j.Log();
  bool up =
      WaitFor([&] { return j.Api("GET", "/api/status").json.value("state", "") == "connected"; },
              std::chrono::seconds(45));
  EXPECT_TRUE(up) << j.Log();
  EXPECT_EQ(leaks.Count(), atKill) << "packets left while the service started and reconnected";

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_TRUE(WaitFor([&] { return leaks.Count() > atKill; }, std::chrono::seconds(10)))
      << "after the disconnect the sender's packets go straight out again";
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

}  // namespace
}  // namespace jux::e2e
