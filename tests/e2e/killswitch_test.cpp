// The kill switch on the client namespace's own filter (nftables), as the
// built juxd installs it on the real network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/testing/packets.h"
#include "lib/base/text.h"
#include "lib/netio/testing/process.h"
#include "lib/win/testing/cgroup.h"
#include "tests/e2e/bed.h"

namespace jux::e2e {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

void signedIn(Juxd& j) {
  auto t = j.Ctl({"login", "--site", Bed::Get().SiteURL(), "--key", "ключ из двенадцати слов"});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
}

// Whether the state file keeps the wish to be connected with the kill switch.
bool wishKept(const Juxd& j) {
  auto st =
      nlohmann::json::parse(juxctl::testing::slurp(j.StateFile("state.json")), nullptr, false);
  return st.is_object() && st.value("wanted", false) && !st.value("kill_switch_off", false);
}

// A program of the machine that sends past the tunnel all the time: a UDP
// datagram to the internet's echo every `every`, from a port of its own,
// bound to the LAN interface. It notes when the kill switch first refused
// one and how many left after that.
class Sender {
 public:
  Sender(uint16_t port, base::Duration every) {
    t_ = std::thread([this, port, every] {
      Bed::Get().InClient([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lan0", 4);
        sockaddr_in local = testpkt::Addr("0.0.0.0", port), echo = testpkt::Addr(kWebIP, 7);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
        while (!stop_) {
          bool out = ::sendto(fd, "jux-around", 10, 0, reinterpret_cast<sockaddr*>(&echo),
                              sizeof echo) == 10;
          if (out) {
            sent_++;
            if (firstRefused_ != 0) leftAfter_++;
          } else if (errno == EPERM) {
            refused_++;
            int64_t zero = 0;
            firstRefused_.compare_exchange_strong(zero,
                                                  SteadyClock::now().time_since_epoch().count());
          }
          std::this_thread::sleep_for(every);
        }
        ::close(fd);
      });
    });
  }
  ~Sender() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }

  long Sent() const { return sent_; }
  long Refused() const { return refused_; }
  // Sent once the kill switch had refused one: what left around it.
  long LeftAfterTheKillSwitch() const { return leftAfter_; }
  // When the kill switch first refused one; none yet: nullopt.
  std::optional<SteadyClock::time_point> FirstRefused() const {
    int64_t ns = firstRefused_;
    if (ns == 0) return std::nullopt;
    return SteadyClock::time_point(SteadyClock::duration(ns));
  }

 private:
  std::thread t_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0}, refused_{0}, leftAfter_{0};
  std::atomic<int64_t> firstRefused_{0};
};

// The kill switch on the client machine's own filter (nftables): in force
// while connected, a program that goes around the tunnel (bound to the LAN
// interface) is dropped while the LAN itself stays open; a crash (kill -9)
// leaves the kill switch standing, and `juxd -cleanup` takes it away and
// nothing else: another program's table stays.
TEST(KillSwitch, OnTheMachineOutlivesACrashAndLeavesWithTheCleanup) {
  Bed& bed = Bed::Get();
  const std::string name = "Нидерланды VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  auto ruleset = [&] { return bed.ClientRun({"nft", "list", "ruleset"}).second; };
  // The counters aside, and the service's single-instance lock, a table
  // that lives as long as the process: what the rules are.
  auto rules = [](std::string text) {
    if (size_t lock = text.find("table inet JUX-juxd {"); lock != std::string::npos) {
      text.erase(lock, text.find("\n}\n", lock) + 3 - lock);
    }
    for (size_t at = 0; (at = text.find("counter packets ", at)) != std::string::npos;) {
      size_t end = text.find(" bytes ", at);
      end = text.find_first_of(" \n", end + 7);
      text.replace(at, end - at, "counter");
      at += 7;
    }
    return text;
  };
  // What the rule that blocks the rest of the machine's IPv4 dropped: the
  // rule of the connect layer's first chain that matches everything.
  auto dropped = [&] {
    std::string rs = ruleset();
    size_t chain = rs.find("chain out4_1 {");
    for (size_t at = chain; chain != std::string::npos && at != std::string::npos;
         at = rs.find('\n', at + 1)) {
      std::string line(base::TrimSpace(rs.substr(at + 1, rs.find('\n', at + 1) - at - 1)));
      if (line.starts_with("counter packets ") && line.find(" drop ") != std::string::npos) {
        return std::stol(line.substr(16));
      }
      if (line == "}") break;
    }
    return -1L;
  };
  ASSERT_EQ(bed.ClientRun({"nft", "add", "table", "inet", "other",
                           "{ chain c { type filter hook output priority 10; ip daddr 192.0.2.1 "
                           "drop; }; }"})
                .first,
            0);
  std::string before = ruleset();

  Juxd j("killswitch");
  ASSERT_TRUE(j.Start()) << j.Log();
  auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "ключ из двенадцати слов"});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"(","killSwitch":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  std::string on = ruleset();
  ASSERT_NE(on.find("table inet jux"), std::string::npos) << on << j.Log();
  EXPECT_NE(on.find("table inet other"), std::string::npos);

  // Through the tunnel the internet answers; around it nothing leaves.
  Fetched page = bed.ClientGet(fmt::format("http://{}/", kWebIP));
  ASSERT_FALSE(page.err) << page.err.Message() << "\n" << j.Log();
  long drops = dropped();
  ASSERT_GE(drops, 0) << on;
  EXPECT_EQ(bed.ClientRun({"ping", "-c", "1", "-W", "5", kNodeIP}).first, 0)
      << "the LAN stays open";
  EXPECT_NE(bed.ClientRun({"ping", "-c", "1", "-W", "5", "-I", "lan0", kWebIP}).first, 0);
  EXPECT_EQ(dropped(), drops + 1) << "a ping around the tunnel is dropped";

  // nft names an interface while it exists and gives its index after.
  std::string link = bed.ClientRun({"ip", "-o", "link", "show", kDev}).second;
  std::string index = link.substr(0, link.find(':'));
  ASSERT_FALSE(index.empty());
  const std::string named = fmt::format("\"{}\"", kDev);
  for (size_t at = 0; (at = on.find(named, at)) != std::string::npos;) on.replace(at, named.size(), index);
  j.Kill();
  EXPECT_EQ(rules(ruleset()), rules(on)) << "the kill switch stands after a crash";

  std::vector<std::string> argv{"env"};
  for (const auto& [k, v] : j.Env()) argv.push_back(k + "=" + v);
  argv.insert(argv.end(), {JUXD_BIN, "-cleanup"});
  auto [rc, out] = bed.ClientRun(argv);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(ruleset(), before);
  EXPECT_EQ(bed.ClientRun({"nft", "delete", "table", "inet", "other"}).first, 0);
}

// The user connects with the kill switch and the service is killed at a
// moment after the request: the moment the wish is kept (the kill switch
// not yet up), the moment the kill switch first stands, or 0.1, 0.3 or
// 0.6 s after the request (the kill switch rising, up, the path not yet, on
// a loaded machine), while a program of the machine sends past the tunnel
// all the time. The kill switch never stands without the wish kept: once
// it stood, nothing leaves while the service is dead, nor after it starts
// again, finds the wish, puts the kill switch up right away and reconnects.
TEST(KillSwitch, AServiceKilledAfterTheConnectRequestComesBackBehindIt) {
  Bed& bed = Bed::Get();
  const std::string name = "Германия Trojan";
  bed.SetSubscription(Bed::TrojanLink(name) + "\n");
  AroundTheTunnel around(1200, 1299);
  ASSERT_TRUE(around.Made());
  uint16_t port = 1200;
  constexpr int kWhenTheWishIsKept = -1, kWhenItStands = 0;
  for (int killAtMs : {kWhenTheWishIsKept, kWhenItStands, 100, 300, 600}) {
    std::string when = killAtMs == kWhenTheWishIsKept ? "when the wish was first kept"
                       : killAtMs == kWhenItStands
                           ? "when the kill switch first stood"
                           : fmt::format("{} ms after the request", killAtMs);
    SCOPED_TRACE("killed " + when);
    Juxd j(fmt::format("killed-at-{}", killAtMs));
    ASSERT_TRUE(j.Start()) << j.Log();
    signedIn(j);
    long start = around.Count();
    // Quick enough to see the kill switch rise before the service can go on.
    Sender sender(port++, killAtMs <= kWhenItStands ? std::chrono::microseconds(200)
                                                    : std::chrono::microseconds(2000));
    ASSERT_TRUE(WaitFor([&] { return around.Count() > start; }, std::chrono::seconds(10)))
        << "the sender's datagrams go straight out before the connect";

    SteadyClock::time_point asked = SteadyClock::now();
    std::thread connect([&] {
      (void)j.Api("POST", "/api/connect", R"({"name":")" + name + R"(","killSwitch":true})",
                  std::chrono::seconds(30));
    });
    if (killAtMs == kWhenTheWishIsKept) {
      WaitFor([&] { return wishKept(j); }, std::chrono::seconds(10),
              std::chrono::microseconds(200));
    } else if (killAtMs == kWhenItStands) {
      auto limit = asked + std::chrono::seconds(10);
      while (!sender.FirstRefused() && SteadyClock::now() < limit) std::this_thread::yield();
    } else {
      std::this_thread::sleep_until(asked + milliseconds(killAtMs));
    }
    bool wish = wishKept(j);
    std::optional<SteadyClock::time_point> stood = sender.FirstRefused();
    j.Kill();
    std::string log = j.Log();
    connect.join();
    if (stood) {
      EXPECT_TRUE(wish) << "the kill switch stood without the wish kept\n" << log;
      long ms = std::chrono::duration_cast<milliseconds>(*stood - asked).count();
      RecordProperty(fmt::format("kill_switch_after_request_ms_{}", killAtMs), std::to_string(ms));
      std::printf("killed %s: the kill switch stood %ld ms after the request\n", when.c_str(), ms);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    ASSERT_TRUE(j.Start()) << j.Log();
    if (wish) {
      EXPECT_TRUE(WaitFor(
          [&] { return j.Api("GET", "/api/status").json.value("state", "") == "connected"; },
          std::chrono::seconds(45)))
          << "the wish was kept but the service did not reconnect\n"
          << j.Log();
      EXPECT_TRUE(bed.RoutedIntoTunnel());
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    // A moment of the tunnel as it is now, with the sender still at it.
    std::this_thread::sleep_for(milliseconds(300));
    sender.Stop();
    long left = sender.LeftAfterTheKillSwitch();
    std::printf(
        "killed %s: wish kept %d, kill switch up before the kill %d, %ld datagrams left "
        "around it once it stood\n",
        when.c_str(), wish, bool(stood), left);
    EXPECT_EQ(left, 0) << "datagrams left around the kill switch once it had stood\n" << j.Log();
    EXPECT_TRUE(!wish || sender.FirstRefused()) << "the kill switch never stood\n" << j.Log();
    // The node saw exactly what the sender got out: no more went.
    EXPECT_EQ(around.Count() - start, sender.Sent());

    EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
    EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  }
}

// A connect refused because another tunnel is up changes nothing: the kill
// switch does not rise, not even for the moment between its rising and the
// refusal, so the machine's traffic (the other tunnel's) is never cut.
TEST(KillSwitch, AConnectRefusedForAnotherTunnelNeverRaisesIt) {
  Bed& bed = Bed::Get();
  const std::string name = "Нидерланды VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  // Another client's tunnel adapter, up, as the service sees one.
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"ip", "link", "add", "corp0", "type", "veth", "peer", "name",
                                 "corp1"},
        {"ip", "link", "set", "corp0", "alias", "WireGuard Tunnel"},
        {"ip", "link", "set", "corp1", "up"},
        {"ip", "link", "set", "corp0", "up"}}) {
    ASSERT_EQ(bed.ClientRun(cmd).first, 0) << base::Join(cmd, " ");
  }
  struct Gone {
    ~Gone() { (void)Bed::Get().ClientRun({"ip", "link", "del", "corp0"}); }
  } gone;

  Juxd j("conflict");
  ASSERT_TRUE(j.Start()) << j.Log();
  signedIn(j);
  Sender sender(1300, milliseconds(1));
  ASSERT_TRUE(WaitFor([&] { return sender.Sent() > 0; }, std::chrono::seconds(10)));
  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"(","killSwitch":true})");
  std::this_thread::sleep_for(milliseconds(100));
  sender.Stop();
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json.value("reason", ""), "system_conflict") << r.body;
  std::printf("a connect refused for another tunnel: %ld of %ld datagrams refused meanwhile\n",
              sender.Refused(), sender.Refused() + sender.Sent());
  EXPECT_EQ(sender.Refused(), 0) << "the kill switch rose and cut the machine off\n" << j.Log();
  EXPECT_EQ(j.Log().find("kill switch поставлен при подключении"), std::string::npos) << j.Log();
  EXPECT_EQ(bed.ClientRun({"nft", "list", "table", "inet", "jux"}).first, 1) << "a table is left";
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// ---- neighbour discovery ----

// Global addresses of the node's network on the LAN.
constexpr const char* kNode6 = "2001:db8:77::1";
constexpr const char* kClient6 = "2001:db8:77::2";

// Sent from the client by a program of root that holds CAP_NET_RAW alone:
// a message of each neighbour-discovery type (router and neighbour
// solicitation and advertisement, redirect) with hop limit 64 and 512 bytes
// of data, to `to`. How many the kernel took; -1 when the program failed.
int forgedNeighbourDiscovery(const char* to) {
  int sent = -1;
  Bed::Get().InClient([&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      // What follows a fork uses system calls only.
      if (!win::testing::KeepOnlyNetRaw()) ::_exit(100);
      int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
      int hops = 64;
      sockaddr_in6 dst{};
      dst.sin6_family = AF_INET6;
      if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0 ||
          ::inet_pton(AF_INET6, to, &dst.sin6_addr) != 1) {
        ::_exit(101);
      }
      char msg[4 + 512];  // type, code and checksum (the kernel's), then the data
      std::memset(msg, 'j', sizeof msg);
      int n = 0;
      for (int type = 133; type <= 137; type++) {
        msg[0] = char(type);
        msg[1] = msg[2] = msg[3] = 0;
        n += ::sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
             ssize_t(sizeof msg);
      }
      ::_exit(n);
    }
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      sent = WEXITSTATUS(status);
    }
  });
  return sent;
}

// Whether the neighbour table (`ip -6 neigh show` of one address) says state.
bool neighbourIs(const std::pair<int, std::string>& shown, const std::string& state) {
  return shown.first == 0 && shown.second.find(state) != std::string::npos;
}

// Neighbour discovery through the kill switch, on a LAN with global IPv6
// addresses (the node's network). Connected with the kill switch, the
// kernels of both sides still resolve each other by those addresses: the
// node's solicitation from a global address and the client's advertisement
// to one, then the client's unicast solicitation to confirm the node and
// the node's answer. A program with CAP_NET_RAW alone that sends messages
// of the same types with another hop limit and 512 bytes of data to the
// node's global address gets none of them out: every neighbour-discovery
// message has hop limit 255, and a receiver drops any other.
TEST(KillSwitch, NeighbourDiscoveryPassesButNoMessageWithAnotherHopLimit) {
  Bed& bed = Bed::Get();
  const std::string name = "Нидерланды VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  const std::string table = fmt::format("jxnd{}", ::getpid());
  struct Gone {
    std::string table;
    ~Gone() {
      (void)netio::nettest::Run({"nft", "delete", "table", "inet", table});
      (void)netio::nettest::Run(
          {"ip", "-6", "addr", "del", std::string(kNode6) + "/64", "dev", "node0"});
      (void)Bed::Get().ClientRun(
          {"ip", "-6", "addr", "del", std::string(kClient6) + "/64", "dev", "lan0"});
    }
  } gone{table};
  auto node = [](std::vector<std::string> argv) {
    auto r = netio::nettest::Run(std::move(argv));
    return r ? *r : std::pair<int, std::string>{-1, r.error().Message()};
  };
  ASSERT_EQ(
      node({"ip", "-6", "addr", "add", std::string(kNode6) + "/64", "dev", "node0", "nodad"}).first,
      0);
  ASSERT_EQ(bed.ClientRun({"ip", "-6", "addr", "add", std::string(kClient6) + "/64", "dev", "lan0",
                           "nodad"})
                .first,
            0);
  // The client confirms a neighbour one second after it used it unconfirmed.
  ASSERT_EQ(bed.ClientRun({"sysctl", "-qw", "net.ipv6.neigh.lan0.delay_first_probe_time=1"}).first,
            0);
  // What arrives at the node's side from the client: messages of those
  // types with data.
  std::string counter = fmt::format(
      "table inet {} {{\n chain c {{\n  type filter hook prerouting priority -300; policy "
      "accept;\n  iifname \"node0\" ip6 saddr {} icmpv6 type {{ 133-137 }} ip6 length >= 512 "
      "counter\n }}\n}}\n",
      table, kClient6);
  std::string file = bed.Dir() + "/" + table + ".nft";
  std::ofstream(file) << counter;
  ASSERT_EQ(node({"nft", "-f", file}).first, 0);
  auto arrived = [&] {
    std::string listed = node({"nft", "list", "table", "inet", table}).second;
    size_t at = listed.find("counter packets ");
    return at == std::string::npos ? -1L : std::stol(listed.substr(at + 16));
  };

  Juxd j("neighbours");
  ASSERT_TRUE(j.Start()) << j.Log();
  signedIn(j);
  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"(","killSwitch":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();

  int sent = forgedNeighbourDiscovery(kNode6);
  EXPECT_GE(sent, 0);
  std::printf(
      "neighbour discovery with hop limit 64 and 512 bytes of data: %d of 5 sent, %ld "
      "arrived at the node's side\n",
      sent, arrived());
  EXPECT_EQ(arrived(), 0) << "data left around the tunnel as neighbour discovery";

  ASSERT_EQ(node({"ip", "-6", "neigh", "flush", "dev", "node0"}).first, 0);
  ASSERT_EQ(bed.ClientRun({"ip", "-6", "neigh", "flush", "dev", "lan0"}).first, 0);
  // The echo itself is the kill switch's to drop; the node asks for the
  // client's address before it sends it.
  (void)node({"ping", "-6", "-c", "1", "-W", "1", kClient6});
  EXPECT_TRUE(WaitFor(
      [&] {
        return neighbourIs(node({"ip", "-6", "neigh", "show", kClient6, "dev", "node0"}), "lladdr");
      },
      std::chrono::seconds(10)))
      << "the client's advertisement did not reach the node\n"
      << node({"ip", "-6", "neigh", "show", "dev", "node0"}).second;
  EXPECT_TRUE(WaitFor(
      [&] {
        return neighbourIs(bed.ClientRun({"ip", "-6", "neigh", "show", kNode6, "dev", "lan0"}),
                           "REACHABLE");
      },
      std::chrono::seconds(15)))
      << "the client did not confirm the node\n"
      << bed.ClientRun({"ip", "-6", "neigh", "show", "dev", "lan0"}).second;

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

}  // namespace
}  // namespace jux::e2e
