// A flow of the tunnel whose application ends its sending after its
// request, carried by the proxy engine's transport to the real servers:
// trojan (the C++ server) and ss-server end the whole session when their
// client ends its sending, so the end stays on this side; the answer still
// comes, and a destination that never answers is let go by the relay's idle
// limit. An application that closes its socket, or resets it, ends the
// server's session at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/transport/transport.h"
#include "internal/tun/forward.h"
#include "lib/base/text.h"
#include "lib/netio/socket_fd.h"
#include "lib/proxy/test_half_close.h"
#include "lib/proxy/test_peers.h"
#include "lib/proxy/test_servers.h"

namespace jux::tun {
namespace {

using proxy::testing::Destination;
using proxy::testing::kPassword;
using proxy::testing::Servers;
using json = nlohmann::json;

// The stack's side of a flow: the accepted end of a kernel connection that
// the test's application dialled, so that the application is a real TCP
// peer with a receive window of the test's choice.
class stackSide : public tcpRequest {
 public:
  stackSide(EndpointID id, netio::Listener& apps) : id_(id), apps_(apps) {}
  EndpointID ID() const override { return id_; }
  base::Result<netio::ConnPtr> Complete() override { return apps_.Accept(base::Context()); }
  void Refuse() override {}

 private:
  EndpointID id_;
  netio::Listener& apps_;
};

class TunnelHalfClose : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new Servers;
    servers_->SetUp();
    ssAes_ = new proxy::testing::SsServer("aes-128-gcm", kPassword);
  }
  static void TearDownTestSuite() {
    delete ssAes_;
    servers_->TearDown();
    delete servers_;
  }
  static inline Servers* servers_ = nullptr;
  static inline proxy::testing::SsServer* ssAes_ = nullptr;

  static json outbound(std::string_view name) {
    json tls = {{"network", "tcp"},
                {"security", "tls"},
                {"tlsSettings", proxy::testing::TrustingTLS(servers_->rootPEM, "test.local")}};
    if (name == "trojan")
      return proxy::testing::TrojanOutbound(servers_->trojanGfw, tls, kPassword);
    if (name == "shadowsocks aes-128-gcm")
      return proxy::testing::SsOutbound(ssAes_->Port(), "aes-128-gcm", kPassword);
    if (name == "vless")
      return proxy::testing::VlessOutbound(servers_->vlessTcp, {{"network", "tcp"}});
    return proxy::testing::SsOutbound(servers_->ssLibev, "chacha20-ietf-poly1305", kPassword);
  }

  // A tunnel on the manual clock whose node is the engine's transport to
  // the server, every flow of it going to dest.
  void start(std::string_view server, std::string dest) {
    core::Profile p;
    p.Name = std::string(server);
    p.Protocol = server == "trojan" || server == "vless" ? std::string(server) : "shadowsocks";
    p.Outbound = base::RawJSON{outbound(server).dump()};
    auto t = transport::Open(p, transport::OpenOptions{});
    ASSERT_TRUE(t) << t.error().Message();
    node = std::shared_ptr<transport::Transport>(std::move(*t));
    apps = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    Config cfg;
    cfg.Name = "jh" + std::to_string(getpid());
    cfg.Wintun = &wintun;
    cfg.Clock = &clock;
    auto tn = Tunnel::Start(
        base::Context(),
        DialerFunc([n = node, dest](const base::Context& ctx, std::string_view network,
                                    std::string_view) { return n->Dial(ctx, network, dest); }),
        cfg);
    ASSERT_TRUE(tn) << tn.error().Message();
    tun = *tn;
  }
  void stop() {
    if (tun) tun->Close();
    tun.reset();
    if (node) (void)node->Close();
  }
  void TearDown() override { stop(); }

  // A new flow from the application, which sends its request and ends its
  // sending unless `end` is false; its connection. A small receive window
  // makes a slow reader. The flow's ends are the application's socket's, as
  // the stack sees an application of this machine.
  netio::ConnPtr ask(bool slow = false, bool end = true) {
    netio::DialOptions opts;
    if (slow)
      opts.control = [](int fd, std::string_view, std::string_view) {
        int size = 64 << 10;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        return base::Ok();
      };
    auto a = netio::Dial(base::Context(), "tcp", apps->Addr().address, opts);
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return nullptr;
    EndpointID id{*base::ParseAddrPort((*a)->LocalAddr().address),
                  *base::ParseAddrPort((*a)->RemoteAddr().address)};
    tun->onTCP(std::make_unique<stackSide>(id, *apps));
    EXPECT_TRUE((*a)->Write(proxy::testing::kHalfCloseRequest));
    if (end) {
      EXPECT_TRUE((*a)->CloseWrite());
    }
    return std::move(*a);
  }

  // Moves the clock on in the relay's check steps, once the passive-health
  // sweep and the relay's check are armed (or the flow is gone).
  void advance(base::Duration d) {
    for (base::Duration done{}; done < d && tun->TCPFlows() > 0; done += base::seconds(10)) {
      settle();
      clock.Advance(base::seconds(10));
    }
    settle();
  }
  void settle() {
    while (clock.Pending() != 2 && !(tun->TCPFlows() == 0 && clock.Pending() == 1))
      std::this_thread::yield();
  }

  // Whether dest has read n requests, within 10 s of real time.
  static bool arrived(Destination& dest, int n) {
    base::Time give = base::RealClock().Now() + base::seconds(10);
    while (dest.requests < n && base::RealClock().Now() < give)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return dest.requests == n;
  }

  base::ManualClock clock;
  win::MemoryWintun wintun;
  std::shared_ptr<transport::Transport> node;
  std::unique_ptr<netio::Listener> apps;
  std::shared_ptr<Tunnel> tun;
};

// Many flows: before, the servers ended most sessions before the answer.
TEST_F(TunnelHalfClose, TheAnswerComesAfterTheApplicationsEnd) {
  constexpr int kTries = 20;
  Destination dest(Destination::Mode::kAnswer);
  for (const char* server : {"trojan", "shadowsocks aes-128-gcm", "shadowsocks chacha20"}) {
    SCOPED_TRACE(server);
    start(server, dest.Address());
    int answered = 0;
    std::string last;
    for (int i = 0; i < kTries; i++) {
      auto app = ask();
      ASSERT_TRUE(app);
      last = proxy::testing::ReadToEnd(*app);
      if (last == proxy::testing::kHalfCloseAnswer) answered++;
    }
    EXPECT_EQ(answered, kTries) << "the last answer: " << base::Quote(last);
    stop();
  }
}

// An application that closes its socket after its request, or resets it,
// reads no answer: the server's session ends at once, not after the idle
// limit (the clock here never moves), while one that only ended its sending
// is still waited for. Before, both kinds were held for the limit.
TEST_F(TunnelHalfClose, AnApplicationThatClosesEndsTheServersSessionAtOnce) {
  Destination silent(Destination::Mode::kSilent);
  int asked = 0;
  for (const char* server : {"trojan", "shadowsocks chacha20"}) {
    start(server, silent.Address());
    for (const char* how : {"closes", "resets"}) {
      SCOPED_TRACE(fmt::format("{}, the application {}", server, how));
      auto app = ask(false, false);
      ASSERT_TRUE(app);
      ASSERT_TRUE(arrived(silent, ++asked)) << "the request did not arrive";
      if (std::string_view(how) == "resets") {
        // Closed with a reset: SO_LINGER with no time.
        int fd = netio::socketFd(*app);
        ASSERT_GE(fd, 0);
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      (void)app->Close();
      auto end = silent.AwaitEnd(asked);
      ASSERT_TRUE(end) << "the destination never saw the end";
      EXPECT_LT(*end, base::seconds(1));
    }
    auto app = ask();
    ASSERT_TRUE(app);
    ASSERT_TRUE(arrived(silent, ++asked)) << "the request did not arrive";
    EXPECT_FALSE(silent.AwaitEnd(asked, base::milliseconds(500)))
        << "a half-closed application's request was not waited for";
    stop();
    ASSERT_TRUE(silent.AwaitEnd(asked)) << "the tunnel's close did not end the flow";
  }
}

// A destination that hangs up without a word leaves the node's server with
// nothing to answer: v2ray's VLESS, trojan and ss-server close without a
// header or a byte, which the engine reads as a failure. The application
// hears a reset at once (the clock here never moves), not silence until the
// idle limit.
TEST_F(TunnelHalfClose, AServerThatClosesWithoutAnsweringResetsTheApplicationAtOnce) {
  Destination hangUp(Destination::Mode::kHangUp);
  hangUp.Release();
  for (const char* server : {"vless", "trojan", "shadowsocks chacha20"}) {
    SCOPED_TRACE(server);
    start(server, hangUp.Address());
    auto app = ask(false, false);
    ASSERT_TRUE(app);
    // Real time, a second: nothing on the clock is due.
    ASSERT_TRUE(app->SetReadDeadline(base::RealClock().Now() + base::seconds(1)));
    uint8_t b[64];
    auto n = app->Read(b);
    EXPECT_TRUE(!n && base::ErrnoOf(n.error()) == ECONNRESET)
        << (n ? fmt::format("read {} bytes", *n) : n.error().Message());
    stop();
  }
}

// A destination that neither answers nor closes holds the flow only until
// the idle limit after the application's end; one that floods its answer
// long past that limit, to a slow reader, is carried whole.
TEST_F(TunnelHalfClose, TheWaitAfterTheApplicationsEndIsBoundedByQuietOnly) {
  {
    Destination silent(Destination::Mode::kSilent);
    start("trojan", silent.Address());
    auto app = ask();
    ASSERT_TRUE(app);
    ASSERT_TRUE(arrived(silent, 1)) << "the request did not arrive";
    advance(base::seconds(280));
    EXPECT_EQ(tun->TCPFlows(), 1u) << "the flow ended before its idle limit";
    advance(base::seconds(40));
    EXPECT_EQ(tun->TCPFlows(), 0u) << "the flow outlived its idle limit";
    bool ended = false;
    EXPECT_EQ(proxy::testing::ReadToEnd(*app, &ended), "");
    EXPECT_TRUE(ended);
    stop();
  }
  constexpr size_t kFlood = 40 << 20, kStep = 8 << 20;
  Destination flood(Destination::Mode::kFlood, kFlood);
  start("shadowsocks chacha20", flood.Address());
  auto app = ask(true);
  ASSERT_TRUE(app);
  auto r = proxy::testing::ReadFlood(*app, kStep, [&] { advance(base::seconds(200)); });
  EXPECT_EQ(r.got, kFlood);
  EXPECT_TRUE(r.same) << "the answer's bytes differ";
}

}  // namespace
}  // namespace jux::tun
