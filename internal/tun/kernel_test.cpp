// The tunnel on a real TUN device in a network namespace: the kernel's own
// clients send into the adapter, and their flows reach loopback servers
// through test dialers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/tun/tunnel.h"
#include "lib/base/chan.h"
#include "lib/base/testing/netns.h"
#include "lib/netio/socket.h"

namespace jux::tun {
namespace {

bool inNamespaceOk(const std::string& ns, const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (ok) fn();
  });
  t.join();
  return ok;
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root for a network namespace and /dev/net/tun";
    ns = "jxtun" + std::to_string(getpid());
    ASSERT_EQ(run("ip netns add " + ns), 0);
    made = true;
    wintun = std::make_unique<win::LinuxTunWintun>(ns);

    auto l = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    echo = std::move(*l);
    echoTask = std::thread([this] {
      for (;;) {
        auto c = echo->Accept(base::Context());
        if (!c) return;
        std::shared_ptr<netio::Conn> conn(std::move(*c));
        std::lock_guard lk(echoMu);
        echoConns.push_back(conn);
        echoWorkers.emplace_back([this, conn] {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto n = conn->Read(buf);
            if (!n || *n == 0) break;
            if (!conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
          }
          (void)conn->Close();
          echoEnded.TrySend(true);
        });
      }
    });
    auto u = netio::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(u);
    uecho = std::move(*u);
    uechoTask = std::thread([this] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        auto r = uecho->ReadFrom(buf);
        if (!r) return;
        (void)uecho->WriteTo(std::span<const uint8_t>(buf.data(), r->first), r->second);
      }
    });
    node = dialerTo(&nodeDials);

    Config cfg;
    cfg.Name = "jt" + std::to_string(getpid());
    cfg.Wintun = wintun.get();
    auto t = Tunnel::Start(base::Context(), node, cfg);
    ASSERT_TRUE(t) << t.error().Message();
    tun = *t;
    std::string ip = "ip -n " + ns + " ";
    for (const std::string& c :
         {ip + "link set lo up", ip + "addr add 198.18.0.1/30 dev " + cfg.Name,
          ip + "link set " + cfg.Name + " mtu 1420 up", ip + "route add default dev " + cfg.Name}) {
      ASSERT_EQ(run(c), 0) << c;
    }
  }
  void TearDown() override {
    if (tun) tun->Close();
    if (echo) echo->Close();
    if (uecho) uecho->Close();
    if (echoTask.joinable()) echoTask.join();
    if (uechoTask.joinable()) uechoTask.join();
    // The echo connections' tasks use this fixture: end and join them.
    for (auto& c : echoConns) (void)c->Close();
    for (auto& w : echoWorkers) w.join();
    if (made) run("ip netns del " + ns);
  }
  // Dials the loopback echo servers whatever the destination; fails while
  // `failing` is set.
  DialerPtr dialerTo(std::atomic<int>* count) {
    return DialerFunc([this, count](const base::Context& ctx, std::string_view network,
                                    std::string_view) -> base::Result<netio::ConnPtr> {
      (*count)++;
      if (failing) return std::unexpected(base::Errorf("node down"));
      return netio::Dial(ctx, network,
                         network == "tcp" ? echo->Addr().address : uecho->LocalAddr().address);
    });
  }
  // A kernel client in the namespace: connects, sends msg, returns the echo
  // or the error text.
  std::string tcpClient(const std::string& to, const std::string& msg) {
    std::string out;
    EXPECT_TRUE(inNamespaceOk(ns, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(10));
      auto c = netio::Dial(ctx, "tcp", to);
      cancel();
      if (!c) {
        out = c.error().Message();
        return;
      }
      (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(10));
      if (!(*c)->Write(msg)) return;
      std::string got(msg.size(), 0);
      auto st = netio::ReadFull(
          **c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      out = st ? got : st.error().Message();
    }));
    return out;
  }

  std::string ns;
  bool made = false;
  std::unique_ptr<win::LinuxTunWintun> wintun;
  std::unique_ptr<netio::Listener> echo;
  netio::PacketConnPtr uecho;
  std::thread echoTask, uechoTask;
  std::mutex echoMu;  // guards echoConns and echoWorkers until echoTask ends
  std::vector<std::shared_ptr<netio::Conn>> echoConns;
  std::vector<std::thread> echoWorkers;
  base::Chan<bool> echoEnded{16};  // a connection of the echo server ended
  std::atomic<int> nodeDials{0};
  std::atomic<bool> failing{false};
  DialerPtr node;
  std::shared_ptr<Tunnel> tun;
};

class OneDirectSplitter : public Splitter {
 public:
  bool Direct(const base::IPAddr& a) override { return a.String() == "203.0.113.6"; }
  void ObserveDNS(std::span<const uint8_t>) override {}
};

TEST_F(KernelTest, TCPFlowsThroughNodeDirectOrRefused) {
  EXPECT_EQ(tcpClient("203.0.113.5:80", "hello through the node"), "hello through the node");
  EXPECT_EQ(nodeDials, 1);

  std::atomic<int> directDials{0};
  tun->SetSplit(std::make_shared<OneDirectSplitter>(), dialerTo(&directDials));
  EXPECT_EQ(tcpClient("203.0.113.6:443", "direct"), "direct");
  EXPECT_EQ(directDials, 1);
  EXPECT_EQ(nodeDials, 1);

  failing = true;
  std::string refused = tcpClient("203.0.113.5:80", "x");
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
  EXPECT_EQ(tun->Stats(), std::make_pair(uint64_t{3}, uint64_t{1}));
  auto [in, out, errs] = tun->Packets();
  EXPECT_GT(in, 0u);
  EXPECT_GT(out, 0u);
  EXPECT_EQ(errs, 0u);
  EXPECT_GT(tun->Bytes().first, 0u);
}

TEST_F(KernelTest, UDPFlowReachesServer) {
  std::string got;
  ASSERT_TRUE(inNamespaceOk(ns, [&] {
    auto c = netio::Dial(base::Context(), "udp", "203.0.113.7:5353");
    if (!c) return;
    (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
    if (!(*c)->Write("ping")) return;
    std::vector<uint8_t> buf(64);
    auto n = (*c)->Read(buf);
    if (n) got.assign(buf.begin(), buf.begin() + *n);
  }));
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(nodeDials, 1);
  EXPECT_EQ(tun->UDPFlows(), 1u);
}

// Half-close both ways through the adapter: the kernel client ends its
// sending half after 200 KiB; the node side sees the end after every byte,
// echoes them and closes, and the client reads all of it and then the end.
TEST_F(KernelTest, HalfCloseCarriesBothWays) {
  std::string sent(200 << 10, 0);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = char('a' + i % 23);
  std::string got;
  bool ended = false;
  ASSERT_TRUE(inNamespaceOk(ns, [&] {
    auto c = netio::Dial(base::Context(), "tcp", "203.0.113.5:80");
    if (!c) return;
    (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(20));
    std::thread writer([&, conn = c->get()] {
      if (conn->Write(sent)) (void)conn->CloseWrite();
    });
    std::vector<uint8_t> buf(16 << 10);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      if (*n == 0) {
        ended = true;
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    writer.join();
  }));
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(echoEnded.RecvFor(base::seconds(10)).has_value());
}

// In IPv4-only mode an IPv6 UDP flow is declined: the program hears "port
// unreachable" at once (and can fall back to IPv4); the node is not asked.
TEST_F(KernelTest, IPv6UDPFlowDeclinedInIPv4OnlyMode) {
  std::string dev = "jt" + std::to_string(getpid());
  std::string ip = "ip -n " + ns + " -6 ";
  ASSERT_EQ(run(ip + "addr add fdc5:ec5e::1/64 dev " + dev + " nodad"), 0);
  // Until the kernel takes the address as its own, the adapter's answer to
  // it is dropped.
  ASSERT_EQ(testns::WaitLocal(ns, "fdc5:ec5e::1"), "");
  ASSERT_EQ(run(ip + "route add default dev " + dev), 0);
  tun->SetIPv4Only(true);
  std::string err;
  ASSERT_TRUE(inNamespaceOk(ns, [&] {
    auto c = netio::Dial(base::Context(), "udp", "[2001:db8::7]:5353");
    if (!c) {
      err = c.error().Message();
      return;
    }
    (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
    if (auto w = (*c)->Write("ping"); !w) {
      err = w.error().Message();
      return;
    }
    std::vector<uint8_t> buf(64);
    auto n = (*c)->Read(buf);
    err = n ? "answered" : n.error().Message();
  }));
  EXPECT_NE(err.find("refused"), std::string::npos) << err;
  EXPECT_EQ(nodeDials, 0);
  EXPECT_EQ(tun->UDPFlows(), 0u);
}

// Through the adapter, a node connection that breaks after part of its
// answer reaches the kernel's client as a reset, at once, and the flow ends;
// one that ends cleanly reaches it as the whole answer and an end of stream.
TEST_F(KernelTest, ABrokenNodeConnectionReachesTheClientAsAReset) {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::shared_ptr<netio::Listener> server(std::move(*l));
  // Answers each request, then resets if it asked for a break, else ends.
  std::thread serverTask([server] {
    for (;;) {
      auto c = server->Accept(base::Context());
      if (!c) return;
      std::vector<uint8_t> buf(64);
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) continue;
      (void)(*c)->Write("answer");
      std::string asked(buf.begin(), buf.begin() + *n);
      (void)(asked == "break" ? (*c)->Abort() : (*c)->Close());
    }
  });
  std::string to = server->Addr().address;
  tun->SetDialer(DialerFunc([to](const base::Context& ctx, std::string_view network,
                                 std::string_view) { return netio::Dial(ctx, network, to); }));
  for (std::string ask : {"break", "end"}) {
    SCOPED_TRACE(ask);
    std::string got;
    base::Error err;
    ASSERT_TRUE(inNamespaceOk(ns, [&] {
      auto c = netio::Dial(base::Context(), "tcp", "203.0.113.5:80");
      if (!c) {
        err = c.error();
        return;
      }
      (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(5));
      if (!(*c)->Write(ask)) return;
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n) {
          err = n.error();
          return;
        }
        if (*n == 0) return;
        got.append(buf.begin(), buf.begin() + *n);
      }
    }));
    if (ask == "break") {
      EXPECT_EQ(base::ErrnoOf(err), ECONNRESET)
          << (err ? err.Message() : "the client read an end of stream");
      EXPECT_TRUE(got.empty() || got == "answer") << got;
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(got, "answer");
    }
  }
  for (int i = 0; i < 2500 && tun->TCPFlows() > 0; i++)
    base::SleepFor(base::Context(), base::milliseconds(2));
  EXPECT_EQ(tun->TCPFlows(), 0u);
  server->Close();
  serverTask.join();
}

// Close ends the relays: the node side of a running connection is closed
// and the flow leaves the registry, while the application keeps its end.
TEST_F(KernelTest, CloseEndsRunningFlows) {
  base::Chan<std::shared_ptr<netio::Conn>> client(1);
  ASSERT_TRUE(inNamespaceOk(ns, [&] {
    auto c = netio::Dial(base::Context(), "tcp", "203.0.113.5:80");
    if (!c) return;
    (void)(*c)->Write("hi");
    std::vector<uint8_t> buf(16);
    (void)(*c)->Read(buf);  // the echo
    client.Send(std::shared_ptr<netio::Conn>(std::move(*c)));
  }));
  auto c = client.TryRecv();
  ASSERT_TRUE(c);
  EXPECT_EQ(tun->TCPFlows(), 1u);
  ASSERT_TRUE(tun->Close());
  EXPECT_EQ(tun->TCPFlows(), 0u);
  EXPECT_TRUE(echoEnded.RecvFor(base::seconds(10)));
  (void)(*c)->Close();
}

// A kernel resolver client in the namespace asks the virtual DNS address; the
// node's resolver is a loopback responder. The repeat is served from the
// cache with its own ID.
TEST_F(KernelTest, VirtualDNSAnswersThroughNodeAndCaches) {
  auto res = netio::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(res);
  std::shared_ptr<netio::PacketConn> server(std::move(*res));
  std::atomic<int> asked{0};
  std::thread serverTask([&] {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = server->ReadFrom(buf);
      if (!r) return;
      if (r->first < 12) continue;
      asked++;
      std::vector<uint8_t> a(buf.begin(), buf.begin() + r->first);
      a[2] = 0x81;
      a[3] = 0x80;
      a[7] = 1;
      a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 8});
      (void)server->WriteTo(a, r->second);
    }
  });
  std::string resolver = server->LocalAddr().address;
  tun->SetDialer(
      DialerFunc([resolver](const base::Context& ctx, std::string_view network, std::string_view) {
        return netio::Dial(ctx, network, resolver);
      }));
  tun->SetDNSProxy(*base::ParseAddr("198.18.0.2"), "1.1.1.1:53");
  auto ask = [&](uint8_t id) {
    std::vector<uint8_t> got;
    EXPECT_TRUE(inNamespaceOk(ns, [&] {
      auto c = netio::Dial(base::Context(), "udp", "198.18.0.2:53");
      if (!c) return;
      (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
      std::vector<uint8_t> q = {0,   id,  1,   0, 0,   1,   0,   0,   0, 0, 0, 0, 3,
                                'w', 'w', 'w', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
      if (!(*c)->Write(q)) return;
      std::vector<uint8_t> buf(512);
      auto n = (*c)->Read(buf);
      if (n) got.assign(buf.begin(), buf.begin() + *n);
    }));
    return got;
  };
  auto a = ask(0x11);
  ASSERT_GE(a.size(), 12u);
  EXPECT_EQ(a[1], 0x11);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(tun->learned().of(*base::ParseAddr("203.0.113.8")), "www.test");
  auto b = ask(0x22);
  ASSERT_EQ(b.size(), a.size());
  EXPECT_EQ(b[1], 0x22);
  EXPECT_EQ(asked, 1);
  server->Close();
  serverTask.join();
}

}  // namespace
}  // namespace jux::tun
