/*
 * Tests how a tunnel chooses a route for a flow, dials it and reacts to a failing node. RouteTest
 * runs a Tunnel on an in-memory adapter and a manual clock, with a recording dialer as the node.
 * Its route helper sends one flow through dial and returns the route's name or the error text,
 * which many of the checks compare. Splitters, dialers and the DNS proxy are swapped on the
 * running tunnel between calls. The last two tests start tunnels of their own to check a missing
 * device, the defaults and closing.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "internal/tun/tunnel.h"
#include "lib/base/chan.h"
#include "lib/base/clock.h"

namespace jux::tun {
namespace {

using base::milliseconds;
using base::seconds;

// A connection with nothing behind it: reads give the end of stream at once and writes claim the
// whole buffer, so a dial can succeed without a network.
class nullConn : public netio::Conn {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  base::Status SetReadDeadline(base::Time) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::Time) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
};

// Records each dial; fails while `fail` is set.
class fakeDialer : public Dialer {
 public:
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    std::lock_guard lock(mu);
    dials++;
    lastAddress = std::string(address);
    lastTracked = ErrorTrackerOf(ctx) != nullptr;
    // Reports an error on each tracked dial, even one that then succeeds, so every node dial
    // leaves one node error in the flow's record. Direct dials carry no tracker and report
    // nothing.
    if (auto fn = ErrorTrackerOf(ctx)) fn(base::Errorf("x: no recent network activity"));
    if (fail) return std::unexpected(base::Errorf("dial refused"));
    return netio::ConnPtr(std::make_unique<nullConn>());
  }
  std::mutex mu;
  bool fail = false;
  int dials = 0;
  std::string lastAddress;
  bool lastTracked = false;
};

// Matches by the address's text, so an IPv4-mapped address is found only if the caller has
// unmapped it first.
class setSplitter : public Splitter {
 public:
  explicit setSplitter(std::set<std::string> s) : direct(std::move(s)) {}
  bool Direct(const base::IPAddr& a) override {
    calls++;
    return direct.count(a.String()) > 0;
  }
  void ObserveDNS(std::span<const uint8_t>) override {}
  std::set<std::string> direct;
  std::atomic<int> calls{0};
};

// Decides by the source port alone, which lets a test make one program's flows direct whatever
// their destination.
class srcSplitter : public FlowSplitter {
 public:
  bool DirectFlow(const std::string&, const base::AddrPort& src, const base::AddrPort&) override {
    calls++;
    return directPorts.count(src.Port()) > 0;
  }
  std::set<uint16_t> directPorts;
  std::atomic<int> calls{0};
};

// The parse results are dereferenced unchecked, so both arguments must be well-formed address:port
// literals, with IPv6 in brackets.
EndpointID routeEp(const char* src, const char* dst) {
  return {*base::ParseAddrPort(src), *base::ParseAddrPort(dst)};
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::make_shared<fakeDialer>();
    Config cfg;
    cfg.Name = "jr" + std::to_string(getpid());
    cfg.Wintun = &wintun;
    cfg.Clock = &clock;
    auto t = Tunnel::Start(base::Context(), node, cfg);
    ASSERT_TRUE(t) << t.error().Message();
    tun = *t;
  }
  void TearDown() override {
    // tun is still null if Start failed in SetUp. A test may already have closed the tunnel, which
    // is fine since Close can be repeated.
    if (tun) tun->Close();
  }
  // The route dial takes, or its error text.
  std::string route(const std::string& network, const EndpointID& id) {
    // The record comes from the tunnel's own passive, so node errors reported during the dial show
    // up in tun->Suspect().
    auto rec = tun->pass().openFlow(id.dst.Addr().String(), network, id.dst.Port(), clock.Now());
    auto [r, name] = tun->dial(network, rec, id);
    // After a successful dial the caller owns the flow's context and has to end it.
    if (r) r->cancel();
    return r ? name : r.error().Message();
  }

  // Members are destroyed in reverse order, so the adapter and the clock, which the tunnel holds
  // by plain pointer, outlive tun.
  win::MemoryWintun wintun;
  base::ManualClock clock;
  std::shared_ptr<fakeDialer> node;
  std::shared_ptr<Tunnel> tun;
};

TEST_F(RouteTest, ChoosesRoutePerFlow) {
  auto direct = std::make_shared<fakeDialer>();
  auto aiDialer = std::make_shared<fakeDialer>();
  auto split = std::make_shared<setSplitter>(std::set<std::string>{"1.1.1.1", "5.5.5.5"});
  auto ai = std::make_shared<setSplitter>(std::set<std::string>{"2.2.2.2", "5.5.5.5"});
  auto prog = std::make_shared<srcSplitter>();
  prog->directPorts = {4000};

  // Without a direct dialer neither splitter is asked; the AI route works.
  tun->SetFlowSplit(prog);
  tun->SetAI(ai, aiDialer);
  EXPECT_EQ(route("tcp", routeEp("10.0.0.2:4000", "1.1.1.1:443")), "node");
  EXPECT_EQ(route("tcp", routeEp("10.0.0.2:5000", "2.2.2.2:443")), "ai");
  EXPECT_EQ(prog->calls, 0);
  tun->SetSplit(split, direct);

  // The expected routes follow the order in dialerFor: the DNS ports, the program's rule, the
  // split table, the AI matcher, then the node.
  struct Case {
    const char* network;
    const char* src;
    const char* dst;
    const char* route;
  } cases[] = {
      {"tcp", "10.0.0.2:5000", "1.1.1.1:443", "direct"},
      {"tcp", "10.0.0.2:5000", "[::ffff:1.1.1.1]:443", "direct"},  // looked up unmapped
      {"tcp", "10.0.0.2:5000", "1.1.1.1:53", "node"},              // DNS always via the node
      {"tcp", "10.0.0.2:4000", "3.3.3.3:853", "node"},
      {"tcp", "10.0.0.2:4000", "3.3.3.3:443", "direct"},  // the program's rule
      {"tcp", "10.0.0.2:4000", "2.2.2.2:443", "direct"},  // program before AI
      {"tcp", "10.0.0.2:5000", "5.5.5.5:443", "direct"},  // split table before AI
      {"tcp", "10.0.0.2:5000", "2.2.2.2:443", "ai"},
      {"udp", "10.0.0.2:5000", "3.3.3.3:443", "node"},
      {"tcp", "[fd00::2]:5000", "[2001:db8::1]:443", "node"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route(c.network, routeEp(c.src, c.dst)), c.route) << c.src << " -> " << c.dst;

  // The AI matcher without its dialer never picks the AI route.
  tun->SetAI(ai, nullptr);
  EXPECT_EQ(route("tcp", routeEp("10.0.0.2:5000", "2.2.2.2:443")), "node");
  // A separate UDP dialer takes UDP flows and counts as the node route.
  auto udp = std::make_shared<fakeDialer>();
  tun->SetUDP(udp);
  EXPECT_EQ(route("udp", routeEp("10.0.0.2:5000", "3.3.3.3:443")), "node");
  // Both dialers give the route name "node", so only the dial count tells which one was used. It
  // stays at 1 after the TCP flow below.
  EXPECT_EQ(udp->dials, 1);
  EXPECT_EQ(route("tcp", routeEp("10.0.0.2:5000", "3.3.3.3:443")), "node");
  EXPECT_EQ(udp->dials, 1);
}

TEST_F(RouteTest, DialAddressTrackerAndCounters) {
  auto direct = std::make_shared<fakeDialer>();
  tun->SetSplit(std::make_shared<setSplitter>(std::set<std::string>{"1.1.1.1"}), direct);

  EXPECT_EQ(route("tcp", routeEp("10.0.0.2:5000", "[2001:db8::1]:443")), "node");
  EXPECT_EQ(node->lastAddress, "[2001:db8::1]:443");
  EXPECT_TRUE(node->lastTracked);
  EXPECT_EQ(route("tcp", routeEp("10.0.0.2:5000", "1.1.1.1:443")), "direct");
  EXPECT_EQ(direct->lastAddress, "1.1.1.1:443");
  EXPECT_FALSE(direct->lastTracked);
  EXPECT_EQ(route("udp", routeEp("10.0.0.2:5000", "9.9.9.9:443")), "node");
  node->fail = true;
  EXPECT_EQ(route("tcp", routeEp("10.0.0.2:5000", "9.9.9.9:443")), "dial refused");
  // The three dials are the IPv6 one, the direct one and the refused one, which is also the single
  // failure. The UDP dial is left out.
  EXPECT_EQ(tun->Stats(), std::make_pair(uint64_t{3}, uint64_t{1}));  // TCP only

  // The virtual DNS address: port 53 goes to the upstream, anything else is refused.
  node->fail = false;
  tun->SetDNSProxy(*base::ParseAddr("198.18.0.2"), "10.9.9.9:53");
  EXPECT_EQ(route("udp", routeEp("10.0.0.2:5000", "198.18.0.2:53")), "node");
  EXPECT_EQ(node->lastAddress, "10.9.9.9:53");
  EXPECT_EQ(route("tcp", routeEp("10.0.0.2:5000", "198.18.0.2:853")),
            "tun: DoT к виртуальному DNS отвергнут");
  // Unchanged: the DNS query went over UDP, and the DoT refusal returns before dials are counted.
  EXPECT_EQ(tun->Stats(), std::make_pair(uint64_t{3}, uint64_t{1}));
}

TEST_F(RouteTest, VirtualDNSWithoutUpstreamRewritesNothing) {
  tun->SetDNSProxy(*base::ParseAddr("198.18.0.2"), "");
  EXPECT_EQ(route("udp", routeEp("10.0.0.2:5000", "198.18.0.2:53")), "node");
  EXPECT_EQ(node->lastAddress, "198.18.0.2:53");
  EXPECT_EQ(route("tcp", routeEp("10.0.0.2:5000", "198.18.0.2:853")), "node");
  EXPECT_EQ(node->lastAddress, "198.18.0.2:853");
}

TEST_F(RouteTest, NodeErrorsReachThePassiveRecord) {
  // fakeDialer reports one unreachable-node error per node dial.
  route("tcp", routeEp("10.0.0.2:5000", "9.9.9.9:443"));
  // One error is below the limit of two. The clock never moves here, so both errors fall inside
  // the 10 s window.
  EXPECT_FALSE(tun->Suspect().first);
  route("tcp", routeEp("10.0.0.2:5000", "9.9.9.9:443"));
  auto [dead, why] = tun->Suspect();
  EXPECT_TRUE(dead);
  EXPECT_EQ(why, "ядро: нода недоступна, 2 ошибок за 10s");
  tun->SetDialer(node);  // a new node forgets them
  EXPECT_FALSE(tun->Suspect().first);
}

TEST_F(RouteTest, BreakerPausesDeadNode) {
  auto direct = std::make_shared<fakeDialer>();
  direct->fail = true;
  tun->SetSplit(std::make_shared<setSplitter>(std::set<std::string>{"1.1.1.1"}), direct);
  const EndpointID viaNode = routeEp("10.0.0.2:5000", "9.9.9.9:443");
  const EndpointID viaDirect = routeEp("10.0.0.2:5000", "1.1.1.1:443");
  node->fail = true;
  // Seven failures are one short of kBreakerAfter, so no pause has started yet.
  for (int i = 0; i < 7; i++) EXPECT_EQ(route("tcp", viaNode), "dial refused");
  // Direct failures neither count towards nor reset the breaker.
  for (int i = 0; i < 10; i++) EXPECT_EQ(route("tcp", viaDirect), "dial refused");
  EXPECT_EQ(route("tcp", viaNode), "dial refused");  // the 8th
  // The 8th failure began a 250 ms pause and the clock has not moved. The dial count below stays
  // at 8 because the refusal never reaches the dialer.
  EXPECT_EQ(route("tcp", viaNode), ErrBreaker.Message());
  EXPECT_EQ(node->dials, 8);

  // Each pause is checked on both sides of its end: 1 ms early still refuses, while at the exact
  // end allow lets a dial through. That dial fails and starts the next pause, doubled up to the 5
  // s cap.
  for (int ms : {250, 500, 1000, 2000, 4000, 5000, 5000}) {
    base::Duration pause = milliseconds(ms);
    clock.Advance(pause - milliseconds(1));
    EXPECT_EQ(route("tcp", viaNode), ErrBreaker.Message());
    clock.Advance(milliseconds(1));
    EXPECT_EQ(route("tcp", viaNode), "dial refused");  // starts the next pause
  }
  auto [dials, fails] = tun->Stats();
  // Both are 25: 8 node dials before the loop, 7 inside it and 10 direct ones, all failed.
  EXPECT_EQ(dials, fails);  // refusals by the breaker are not dials

  clock.Advance(seconds(5));
  node->fail = false;
  // The success clears the failure count and the pause, so it takes eight new failures to stop
  // dialing again.
  EXPECT_EQ(route("tcp", viaNode), "node");
  node->fail = true;
  for (int i = 0; i < 7; i++) EXPECT_EQ(route("tcp", viaNode), "dial refused");
  EXPECT_EQ(route("tcp", viaNode), "dial refused");
  // 250 ms is enough only because the success reset the pause; otherwise it would still be 5 s.
  clock.Advance(milliseconds(250));  // the first pause again
  EXPECT_EQ(route("tcp", viaNode), "dial refused");
  // The failure just above began a 500 ms pause. Without the reset the next dial would return
  // ErrBreaker instead of reaching the node.
  tun->SetDialer(node);  // a new node clears the pause
  EXPECT_EQ(route("tcp", viaNode), "dial refused");
}

TEST_F(RouteTest, ReconsiderClosesFlowsWhoseRouteChanged) {
  auto direct = std::make_shared<fakeDialer>();
  auto split = std::make_shared<setSplitter>(std::set<std::string>{});
  tun->SetSplit(split, direct);
  std::atomic<int> closed{0};
  auto add = [&](flows& reg, const char* net, const char* dst, std::string_view route) {
    auto id = routeEp("10.0.0.2:5000", dst);
    auto rec = tun->pass().openFlow(id.dst.Addr().String(), net, id.dst.Port(), clock.Now());
    // The close callback needs the entry that add returns only afterwards, so it captures a holder
    // filled in later. Resetting the holder on close breaks the ownership cycle between entry and
    // callback.
    std::shared_ptr<flowEntryPtr> self = std::make_shared<flowEntryPtr>();
    *self = reg.add(
        [&, self] {
          closed++;
          reg.remove(*self);
          self->reset();
        },
        net, route, rec, id, "");
  };
  add(tun->tcpFlows(), "tcp", "1.1.1.1:443", "node");
  add(tun->tcpFlows(), "tcp", "2.2.2.2:443", "node");
  add(tun->udpFlows(), "udp", "1.1.1.1:443", "node");
  add(tun->tcpFlows(), "tcp", "1.1.1.1:53", "node");
  // All four flows were registered as node flows and the split set is still empty, so no route
  // differs.
  EXPECT_EQ(tun->Reconsider(), 0);
  split->direct = {"1.1.1.1"};
  EXPECT_EQ(tun->Reconsider(), 2);  // not the DNS flow
  EXPECT_EQ(closed, 2);
  // The closed flows removed themselves from their registries, so a second pass finds nothing to
  // close.
  EXPECT_EQ(tun->Reconsider(), 0);
  EXPECT_EQ(tun->TCPFlows(), 2u);

  // A new node closes the UDP flows and leaves TCP running.
  add(tun->udpFlows(), "udp", "3.3.3.3:443", "node");
  tun->SetDialer(node);
  EXPECT_EQ(tun->UDPFlows(), 0u);
  EXPECT_EQ(tun->TCPFlows(), 2u);
  // Closing the tunnel closes the rest.
  tun->Close();
  EXPECT_EQ(tun->TCPFlows(), 0u);
  // Two closed by Reconsider, one UDP flow by SetDialer and two TCP flows by Close.
  EXPECT_EQ(closed, 5);
}

// Waits in Dial until released (or, with waitCtx, until its context ends).
class slowDialer : public Dialer {
 public:
  explicit slowDialer(bool waitCtx) : waitCtx_(waitCtx) {}
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view,
                                    std::string_view) override {
    // Tunnel::dial arms its time-out before it calls Dial, so once this arrives the test can
    // advance the clock without missing the timer.
    entered.Send(true);
    if (waitCtx_) {
      ctx.WaitDone();
      return std::unexpected(ctx.Err());
    }
    release.Recv(base::Context());
    return netio::ConnPtr(std::make_unique<nullConn>());
  }
  base::Chan<bool> entered{1}, release{1};

 private:
  bool waitCtx_;
};

TEST_F(RouteTest, DialTimesOutAfterTwentySeconds) {
  for (bool waitCtx : {true, false}) {
    auto slow = std::make_shared<slowDialer>(waitCtx);
    tun->SetDialer(slow);
    std::string got;
    std::thread t([&] { got = route("tcp", routeEp("10.0.0.2:5000", "9.9.9.9:443")); });
    ASSERT_TRUE(slow->entered.Recv(base::Context()));
    clock.Advance(seconds(20));
    if (!waitCtx) slow->release.Send(true);  // a connection after the time-out is dropped
    t.join();
    // A dialer that heeds its context returns its own cancellation error, which dial passes on
    // unchanged. One that ignores it returns a connection, which dial closes and replaces with the
    // deadline error.
    EXPECT_EQ(got, waitCtx ? "context canceled" : "context deadline exceeded");
  }
}

// On a machine without a TUN device the system's adapter cannot be made, and
// Start says so, as it would without rights; it never runs on an adapter that
// carries nothing. The device is hidden in a mount namespace of one task.
TEST(Tunnel, StartWithoutATunDeviceFails) {
  ASSERT_EQ(geteuid(), 0u) << "needs root for a mount namespace";
  std::string failure, setup;
  // unshare affects only the calling thread, so a short-lived one takes the new mount namespace
  // and the rest of the process keeps its /dev/net.
  std::thread([&] {
    // The mounts are made private before the empty tmpfs covers /dev/net, so that it does not
    // spread to the system's own namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("jxnotun", "/dev/net", "tmpfs", 0, nullptr) != 0) {
      setup = strerror(errno);
      return;
    }
    // No Wintun is set, so Start goes to the system's adapter instead of an in-memory one.
    Config cfg;
    cfg.Name = "jn" + std::to_string(getpid());
    auto t = Tunnel::Start(base::Context(), std::make_shared<fakeDialer>(), cfg);
    failure = t ? "started" : t.error().Message();
    if (t) (*t)->Close();
  }).join();
  ASSERT_EQ(setup, "");
  EXPECT_EQ(failure,
            "tun: адаптер Wintun (нужны права администратора и wintun.dll рядом с juxd.exe): "
            "ошибка Windows 2");
}

TEST(Tunnel, StartDefaultsAndClose) {
  win::MemoryWintun w;
  Config cfg;
  cfg.Wintun = &w;
  auto none = Tunnel::Start(base::Context(), nullptr, cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "tun: не задан dialer");
  // The missing dialer is noticed before an adapter is made, so there is none to clean up.
  EXPECT_TRUE(w.Adapters().empty());

  auto t = Tunnel::Start(base::Context(), std::make_shared<fakeDialer>(), cfg);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Name(), "jux0");
  EXPECT_EQ((*t)->Addr().String(), "198.18.0.1/30");
  EXPECT_EQ((*t)->MTU(), 1420);
  EXPECT_TRUE(ours("jux0"));

  // A packet that is neither IPv4 nor IPv6 is counted and dropped.
  ASSERT_TRUE(w.Deliver("jux0", {0x20, 0, 0, 0}));
  // The tunnel takes the packet on its own thread, so the counter is polled, for 200 rounds of
  // about 1 ms at most.
  for (int i = 0; i < 200 && std::get<0>((*t)->Packets()) == 0; i++)
    std::this_thread::yield(), usleep(1000);
  EXPECT_EQ(std::get<0>((*t)->Packets()), 1u);
  EXPECT_EQ((*t)->Bytes().first, 4u);

  EXPECT_TRUE((*t)->Close());
  // A second Close must succeed as well.
  EXPECT_TRUE((*t)->Close());
  EXPECT_FALSE(ours("jux0"));
  EXPECT_TRUE(w.Adapters().empty());
  EXPECT_EQ(std::get<0>((*t)->Packets()), 1u);  // readable after Close
}

}  // namespace
}  // namespace jux::tun
