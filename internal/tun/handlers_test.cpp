/*
 * Feeds made-up TCP and UDP requests straight into a tunnel's onTCP and onUDP and checks relaying,
 * refusal, counters and shutdown. The fixture starts a Tunnel on win::MemoryWintun with a dialer
 * that leads to loopback echo servers. Completing a request dials a socket held by the test, which
 * then plays the application: its bytes pass through the relay to the echo server and back.
 * Atomics shared with the dialer and the requests show how many dials were made and whether a
 * request was completed or refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/tun/forward.h"
#include "lib/base/chan.h"
#include "lib/netio/socket.h"

namespace jux::tun {
namespace {

// The application's side of a forwarded flow, played by loopback sockets:
// Complete connects to the test's listener, whose accepted end is the
// application.
struct outcome {
  // Atomic because a handler may run on another thread than the checks, as in the last test.
  std::atomic<bool> completed{false}, refused{false};
  base::Chan<std::string> local{1};  // the tunnel's end of a UDP flow
};

class fakeTCP : public tcpRequest {
 public:
  fakeTCP(EndpointID id, std::string listener, std::shared_ptr<outcome> o)
      : o_(std::move(o)), id_(id), listener_(std::move(listener)) {}
  EndpointID ID() const override { return id_; }
  base::Result<netio::ConnPtr> Complete() override {
    // Set before dialing, so it records that completion was asked for even when the dial then
    // fails.
    o_->completed = true;
    return netio::Dial(base::Context(), "tcp", listener_);
  }
  void Refuse() override { o_->refused = true; }

 private:
  std::shared_ptr<outcome> o_;
  EndpointID id_;
  std::string listener_;
};

class fakeUDP : public udpRequest {
 public:
  fakeUDP(EndpointID id, std::string app, std::shared_ptr<outcome> o)
      : o_(std::move(o)), id_(id), app_(std::move(app)) {}
  EndpointID ID() const override { return id_; }
  base::Result<netio::ConnPtr> Complete() override {
    auto c = netio::Dial(base::Context(), "udp", app_);
    // The application's socket is unconnected; without this address the test would not know where
    // to send its first datagram.
    if (c) o_->local.Send((*c)->LocalAddr().address);
    return c;
  }

 private:
  std::shared_ptr<outcome> o_;
  EndpointID id_;
  std::string app_;
};

// Every dial goes to the echo server on loopback, whatever the destination.
DialerPtr toServer(std::string tcp, std::string udp, std::atomic<int>* dials,
                   std::atomic<bool>* fail) {
  // The strings are copied, but dials and fail are raw pointers that must outlive the dialer. The
  // count rises before the failure check, so a failed dial counts too.
  return DialerFunc([=](const base::Context& ctx, std::string_view network,
                        std::string_view) -> base::Result<netio::ConnPtr> {
    (*dials)++;
    if (*fail) return std::unexpected(base::Errorf("node down"));
    return netio::Dial(ctx, network, network == "tcp" ? tcp : udp);
  });
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    echo = std::move(*l);
    echoTask = std::thread([this] {
      for (;;) {
        auto c = echo->Accept(base::Context());
        if (!c) return;
        // Detaching works because the thread owns its connection and buffer and touches no fixture
        // member, so it may outlast the test.
        std::thread([c = std::shared_ptr<netio::Conn>(std::move(*c))] {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto n = c->Read(buf);
            if (!n || *n == 0) break;
            if (!c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
          }
          (void)c->Close();
        }).detach();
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
    // No thread accepts here: a connection waits in the listen backlog until the test takes it, so
    // onTCP can run first on the test's own thread.
    auto a = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(a);
    apps = std::move(*a);
    Config cfg;
    cfg.Name = "jh" + std::to_string(getpid());
    cfg.Wintun = &wintun;
    auto t = Tunnel::Start(
        base::Context(), toServer(echo->Addr().address, uecho->LocalAddr().address, &dials, &fail),
        cfg);
    ASSERT_TRUE(t) << t.error().Message();
    tun = *t;
  }
  void TearDown() override {
    // The order matters: closing the servers makes the blocked Accept and ReadFrom fail, which
    // ends the two loops; joining first would hang. A test may already have closed the tunnel, so
    // Close must accept a second call.
    if (tun) tun->Close();
    echo->Close();
    uecho->Close();
    echoTask.join();
    uechoTask.join();
  }
  // ReadFull gathers a reply that TCP may split. Failures come back as text, so the caller's
  // comparison prints the reason.
  static std::string roundTrip(netio::Conn& c, std::string_view msg) {
    if (!c.Write(msg)) return "write failed";
    std::string got(msg.size(), 0);
    auto st =
        netio::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    return st ? got : st.error().Message();
  }

  // Declared before tun, and so destroyed after it, because the tunnel's config holds a raw
  // pointer to it.
  win::MemoryWintun wintun;
  std::unique_ptr<netio::Listener> echo, apps;
  netio::PacketConnPtr uecho;
  std::thread echoTask, uechoTask;
  std::atomic<int> dials{0};
  std::atomic<bool> fail{false};
  std::shared_ptr<Tunnel> tun;
};

// The parse results are dereferenced unchecked, so both literals must be valid, with brackets
// around an IPv6 address.
EndpointID ep(const char* src, const char* dst) {
  return {*base::ParseAddrPort(src), *base::ParseAddrPort(dst)};
}

TEST_F(HandlersTest, TCPFlowsRelayOrAreRefused) {
  auto r = std::make_shared<outcome>();
  tun->onTCP(
      std::make_unique<fakeTCP>(ep("10.0.0.2:5000", "93.184.216.34:80"), apps->Addr().address, r));
  // Checked without waiting: onTCP must have completed the request by the time it returns.
  EXPECT_TRUE(r->completed);
  auto app = apps->Accept(base::Context());
  ASSERT_TRUE(app);
  EXPECT_EQ(roundTrip(**app, "hello"), "hello");
  EXPECT_EQ(tun->TCPFlows(), 1u);
  // TCP dials tried, then those that failed: (1, 0) here and (2, 1) after the failed dial below.
  EXPECT_EQ(tun->Stats(), std::make_pair(uint64_t{1}, uint64_t{0}));

  // A failed dial refuses the request; it never completes.
  fail = true;
  auto b = std::make_shared<outcome>();
  tun->onTCP(
      std::make_unique<fakeTCP>(ep("10.0.0.2:5001", "93.184.216.34:80"), apps->Addr().address, b));
  EXPECT_TRUE(b->refused);
  EXPECT_FALSE(b->completed);
  EXPECT_EQ(tun->Stats(), std::make_pair(uint64_t{2}, uint64_t{1}));

  // IPv6 while IPv4-only: refused without a dial.
  tun->SetIPv4Only(true);
  auto v = std::make_shared<outcome>();
  tun->onTCP(
      std::make_unique<fakeTCP>(ep("[fd00::2]:5000", "[2001:db8::1]:80"), apps->Addr().address, v));
  EXPECT_TRUE(v->refused);
  // One successful and one failed dial so far; the IPv6 request added none.
  EXPECT_EQ(dials, 2);

  // Closing the tunnel ends the running flow.
  tun->Close();
  std::vector<uint8_t> buf(16);
  auto n = (*app)->Read(buf);
  // The end may arrive as an error or as an end of stream; either shows that the relay let go.
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_EQ(tun->TCPFlows(), 0u);
}

// Only while an upstream is set does the virtual DNS address refuse every
// port but 53; without one it is an address like any other.
TEST_F(HandlersTest, VirtualDNSRefusesOtherPortsOnlyWithAnUpstream) {
  const base::IPAddr virt = *base::ParseAddr("198.18.0.2");
  tun->SetDNSProxy(virt, "10.9.9.9:53");
  auto refused = std::make_shared<outcome>();
  tun->onTCP(std::make_unique<fakeTCP>(ep("10.0.0.2:5000", "198.18.0.2:853"), apps->Addr().address,
                                       refused));
  EXPECT_TRUE(refused->refused);
  EXPECT_EQ(dials, 0);

  tun->SetDNSProxy(virt, "");
  auto relayed = std::make_shared<outcome>();
  tun->onTCP(std::make_unique<fakeTCP>(ep("10.0.0.2:5001", "198.18.0.2:853"), apps->Addr().address,
                                       relayed));
  EXPECT_FALSE(relayed->refused);
  // Fatal, because without a completed request nobody has dialed apps and the Accept below would
  // have nothing to return.
  ASSERT_TRUE(relayed->completed);
  EXPECT_EQ(dials, 1);
  auto app = apps->Accept(base::Context());
  ASSERT_TRUE(app);
  EXPECT_EQ(roundTrip(**app, "dot"), "dot");
}

TEST_F(HandlersTest, UDPFlowRelaysAndEndsWithNewNode) {
  auto appSock = netio::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(appSock);
  std::string appAddr = (*appSock)->LocalAddr().address;
  auto r = std::make_shared<outcome>();
  tun->onUDP(std::make_unique<fakeUDP>(ep("10.0.0.2:5000", "8.8.4.4:443"), appAddr, r));
  auto local = r->local.Recv(base::Context());
  ASSERT_TRUE(local);
  auto to = netio::Addr{"udp", *local};
  std::string msg = "ping";
  std::vector<uint8_t> buf(64);
  // Turns a lost datagram into a failure after five seconds instead of a hang.
  ASSERT_TRUE((*appSock)->SetReadDeadline(base::RealClock().Now() + base::seconds(5)));
  ASSERT_TRUE((*appSock)->WriteTo(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to));
  auto got = (*appSock)->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->first), "ping");
  ASSERT_EQ(tun->UDPFlows(), 1u);
  auto entries = tun->udpFlows().snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->route, "node");
  // The dialer's own counter does include UDP, unlike Stats.
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(tun->Stats().first, 0u);  // UDP dials are not counted

  // A new node ends the UDP flow.
  tun->SetDialer(DialerFunc(
      [](const base::Context&, std::string_view, std::string_view) -> base::Result<netio::ConnPtr> {
        return std::unexpected(base::Errorf("unused"));
      }));
  // Read right after SetDialer, so the old flows must be gone before that call returns.
  EXPECT_EQ(tun->UDPFlows(), 0u);
}

// A node that closes at once: its end reaches the application, and the
// task that ran the handler is free again while the application's side is
// still open; the flow ends once the application closes too.
TEST_F(HandlersTest, HandlerTaskIsFreeOnceTheNodeHasEndedFirst) {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::shared_ptr<netio::Listener> closer = std::move(*l);
  std::thread closing([closer] {
    while (auto c = closer->Accept(base::Context())) (void)(*c)->Close();
  });
  tun->SetDialer(DialerFunc(
      [to = closer->Addr().address](const base::Context& ctx, std::string_view network,
                                    std::string_view) { return netio::Dial(ctx, network, to); }));
  auto r = std::make_shared<outcome>();
  // Room for one value lets the handler's thread finish even if the wait below has already timed
  // out.
  base::Chan<bool> returned(1);
  // Runs on its own thread, since whether onTCP returns while the application is still open is
  // what is being tested.
  std::thread handler([&] {
    tun->onTCP(
        std::make_unique<fakeTCP>(ep("10.0.0.2:5000", "192.0.2.7:80"), apps->Addr().address, r),
        true);
    returned.Send(true);
  });
  auto app = apps->Accept(base::Context());
  ASSERT_TRUE(app);
  std::vector<uint8_t> buf(8);
  auto n = (*app)->Read(buf);
  // A reset would show up as an error and fail here; a clean end is a successful read of zero
  // bytes.
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "the node's end did not reach the application";
  EXPECT_TRUE(returned.RecvFor(base::seconds(10)))
      << "the handler's task waits for the application";
  EXPECT_EQ(tun->TCPFlows(), 1u);
  (void)(*app)->Close();
  while (tun->TCPFlows() > 0) std::this_thread::yield();
  handler.join();
  // Closing the listener makes Accept fail and ends the loop, so it has to come before the join.
  closer->Close();
  closing.join();
}

}  // namespace
}  // namespace jux::tun
