// A SOCKS client that ends its sending after its request (as `nc -N`,
// HTTP/1.0 clients and scripts do) gets its answer through every protocol,
// against the real servers: trojan (the C++ server) and ss-server, which end
// the whole session when their client ends its sending, and v2ray, which
// takes that end for the end of one direction. Once only the answer flows it may go on as long as it
// moves; one that stops is cut after the policy's downlinkOnly of silence.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "lib/proxy/proxy.h"
#include "lib/proxy/test_half_close.h"
#include "lib/proxy/test_peers.h"
#include "lib/proxy/test_servers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using testing::Destination;
using testing::Servers;

class HalfClose : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new Servers;
    servers_->SetUp();
    ssAes_ = new testing::SsServer("aes-128-gcm", testing::kPassword);
  }
  static void TearDownTestSuite() {
    delete ssAes_;
    servers_->TearDown();
    delete servers_;
  }
  static inline Servers* servers_ = nullptr;
  static inline testing::SsServer* ssAes_ = nullptr;

  struct Path {
    const char* name;
    json outbound;
  };
  // The servers that end a session on their client's end, and those that
  // pass it on, which must keep working as they did.
  static std::vector<Path> paths() {
    Servers* s = servers_;
    json tls = {{"network", "tcp"},
                {"security", "tls"},
                {"tlsSettings", testing::TrustingTLS(s->rootPEM, "test.local")}};
    return {
        {"trojan (trojan)", testing::TrojanOutbound(s->trojanGfw, tls, testing::kPassword)},
        {"shadowsocks aes-128-gcm (ss-server)",
         testing::SsOutbound(ssAes_->Port(), "aes-128-gcm", testing::kPassword)},
        {"shadowsocks chacha20 (ss-server)",
         testing::SsOutbound(s->ssLibev, "chacha20-ietf-poly1305", testing::kPassword)},
        {"vless tcp (v2ray)", testing::VlessOutbound(s->vlessTcp, {{"network", "tcp"}})},
        {"vless tls (v2ray)", testing::VlessOutbound(s->vlessTls, tls)},
        {"trojan tls (v2ray)", testing::TrojanOutbound(s->trojanTls, tls, testing::kPassword)},
        {"trojan ws (v2ray)",
         testing::TrojanOutbound(s->trojanWs,
                                 {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}},
                                 testing::kPassword)},
        {"shadowsocks aes-128-gcm (v2ray)",
         testing::SsOutbound(s->ssV2ray, "aes-128-gcm", testing::kPassword)},
    };
  }
  static Path path(std::string_view name) {
    for (auto& p : paths())
      if (name == p.name) return p;
    ADD_FAILURE() << "no path " << name;
    return {};
  }

  // A SOCKS inbound in front of outbound, with the service's policy.
  static std::unique_ptr<Instance> start(const json& outbound, base::Clock* clock = nullptr) {
    return testing::StartWith(
        {{"log", {{"loglevel", "warning"}}},
         {"inbounds", {testing::SocksInbound()}},
         {"outbounds", {outbound}},
         {"policy", {{"levels", {{"0", {{"uplinkOnly", 30}, {"downlinkOnly", 30}}}}}}}},
        {.clock = clock});
  }

  // Asks for port on loopback through the inbound (testing::SocksAsk).
  static base::Result<netio::ConnPtr> ask(Instance& inst, uint16_t port, bool atOnce,
                                          bool end = true, netio::DialOptions opts = {},
                                          std::string_view request = testing::kHalfCloseRequest) {
    return testing::SocksAsk(inst.InboundAddr("socks")->address, port, atOnce, end, opts, request);
  }
};

// Waits until a timer due d from now is armed on clock: true; false after
// 10 s of real time without one (a dummy timer then ends the wait).
bool awaitTimer(base::ManualClock& clock, base::Duration d) {
  std::atomic<bool> armed{false}, forced{false};
  std::thread waker([&] {
    base::Time give = base::RealClock().Now() + base::seconds(10);
    while (!armed && base::RealClock().Now() < give)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!armed) {
      forced = true;
      clock.AfterFunc(d, [] {});
    }
  });
  clock.AwaitTimer(d);
  armed = true;
  waker.join();
  return !forced;
}

// Each way of asking, many times through the servers that end the session
// on their client's end: they did so before the answer in most tries, a
// race with the destination that the client no longer starts. Through
// v2ray, which waits a second after the answer for an end that now does
// not come, once.
TEST_F(HalfClose, TheAnswerComesAfterTheClientsEnd) {
  Destination dest(Destination::Mode::kAnswer);
  testing::LogCapture log;
  const std::pair<const char*, int> tries[] = {
      {"trojan (trojan)", 20},
      {"shadowsocks aes-128-gcm (ss-server)", 20},
      {"shadowsocks chacha20 (ss-server)", 20},
      {"vless tcp (v2ray)", 5},
      {"trojan tls (v2ray)", 1},
      {"shadowsocks aes-128-gcm (v2ray)", 1},
  };
  for (const auto& [name, n] : tries) {
    SCOPED_TRACE(name);
    auto inst = start(path(name).outbound);
    ASSERT_TRUE(inst);
    for (bool atOnce : {false, true}) {
      int answered = 0;
      std::string last;
      for (int i = 0; i < n; i++) {
        auto c = ask(*inst, dest.Port(), atOnce);
        ASSERT_TRUE(c) << c.error().Message();
        last = testing::ReadToEnd(**c);
        if (last == testing::kHalfCloseAnswer) answered++;
      }
      EXPECT_EQ(answered, n) << (atOnce ? "sent at once" : "after the replies")
                             << "; the last answer: " << base::Quote(last);
    }
  }
  EXPECT_TRUE(log.Matching("without answering").empty())
      << fmt::format("{}", fmt::join(log.Matching("without answering"), "\n"));
}

// A server that speaks first, to a client that ends its sending before it
// says anything (a banner protocol): VLESS still names the destination
// before the carrier's end. Before, the end could go first, the header's
// write then failed, and the banner came in 5 to 18 tries of 20.
TEST_F(HalfClose, AServerThatSpeaksFirstIsHeardAfterTheClientsEnd) {
  constexpr int kTries = 20;
  Destination banner(Destination::Mode::kBanner);
  for (const char* name : {"vless tcp (v2ray)", "vless tls (v2ray)", "trojan (trojan)",
                           "shadowsocks chacha20 (ss-server)"}) {
    SCOPED_TRACE(name);
    auto inst = start(path(name).outbound);
    ASSERT_TRUE(inst);
    for (bool atOnce : {false, true}) {
      int heard = 0;
      std::string last;
      for (int i = 0; i < kTries; i++) {
        auto c = ask(*inst, banner.Port(), atOnce, true, {}, "");
        ASSERT_TRUE(c) << c.error().Message();
        last = testing::ReadToEnd(**c);
        if (last == testing::kBanner) heard++;
      }
      EXPECT_EQ(heard, kTries) << (atOnce ? "asked at once" : "after the replies")
                               << "; the last: " << base::Quote(last);
    }
  }
}

// A client that closes its connection altogether, not only its sending,
// reads no answer: through the protocols that cannot carry its end the
// server's session ends at once, not after downlinkOnly (the clock here
// never moves). Before, the destination saw the end only after the wait.
TEST_F(HalfClose, AClientThatClosesEndsTheServersSessionAtOnce) {
  Destination silent(Destination::Mode::kSilent);
  int asked = 0;
  for (const char* name : {"trojan (trojan)", "shadowsocks aes-128-gcm (ss-server)",
                           "shadowsocks chacha20 (ss-server)", "trojan ws (v2ray)"}) {
    SCOPED_TRACE(name);
    base::ManualClock clock;
    auto inst = start(path(name).outbound, &clock);
    ASSERT_TRUE(inst);
    auto c = ask(*inst, silent.Port(), false, false);
    ASSERT_TRUE(c) << c.error().Message();
    base::Time give = base::RealClock().Now() + base::seconds(10);
    while (silent.requests == asked && base::RealClock().Now() < give)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(silent.requests, ++asked) << "the request did not arrive";
    (void)(*c)->Close();
    auto end = silent.AwaitEnd(asked);
    ASSERT_TRUE(end) << "the destination never saw the end";
    EXPECT_LT(*end, base::seconds(1));
  }
}

// A destination that never answers and never closes: the client's end
// stays with us, so only the wait after it ends the connection. (v2ray
// would end it by a time limit of its own.)
TEST_F(HalfClose, AnAnswerThatNeverComesIsWaitedForDownlinkOnly) {
  Destination silent(Destination::Mode::kSilent);
  for (const char* name : {"trojan (trojan)", "shadowsocks aes-128-gcm (ss-server)"}) {
    SCOPED_TRACE(name);
    base::ManualClock clock;
    auto inst = start(path(name).outbound, &clock);
    ASSERT_TRUE(inst);
    int before = silent.requests;
    auto c = ask(*inst, silent.Port(), false);
    ASSERT_TRUE(c) << c.error().Message();
    base::Time give = base::RealClock().Now() + base::seconds(10);
    while (silent.requests == before && base::RealClock().Now() < give)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(silent.requests, before) << "the request did not arrive";
    ASSERT_TRUE(awaitTimer(clock, base::seconds(30))) << "no wait after the client's end";
    clock.Advance(base::seconds(29));
    (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::milliseconds(50));
    uint8_t b[8];
    auto open = (*c)->Read(b);
    ASSERT_FALSE(open) << "the connection ended before the wait did";
    ASSERT_TRUE(base::Is(open.error(), netio::ErrTimeout)) << open.error().Message();
    clock.Advance(base::seconds(2));
    bool ended = false;
    EXPECT_EQ(testing::ReadToEnd(**c, &ended), "");
    EXPECT_TRUE(ended) << "the connection outlived the wait";
  }
}

// An answer far longer than downlinkOnly in time, read by a slow client:
// the wait counts silence, not the answer's length.
TEST_F(HalfClose, AFloodedAnswerFlowsWholePastDownlinkOnly) {
  constexpr size_t kFlood = 40 << 20, kStep = 8 << 20;
  Destination flood(Destination::Mode::kFlood, kFlood);
  // A small window: what the relay moved before the clock moves on stays
  // well under a step.
  netio::DialOptions small{.control = [](int fd, std::string_view, std::string_view) {
    int size = 64 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return base::Ok();
  }};
  for (const char* name : {"trojan (trojan)", "shadowsocks chacha20 (ss-server)"}) {
    SCOPED_TRACE(name);
    base::ManualClock clock;
    auto inst = start(path(name).outbound, &clock);
    ASSERT_TRUE(inst);
    auto c = ask(*inst, flood.Port(), false, true, small);
    ASSERT_TRUE(c) << c.error().Message();
    auto r = testing::ReadFlood(**c, kStep, [&] { clock.Advance(base::seconds(20)); });
    EXPECT_EQ(r.got, kFlood);
    EXPECT_TRUE(r.same) << "the answer's bytes differ";
  }
}

// A server that keeps a connection it will not serve (ss-server, after a
// wrong password) is known by its silence alone: the cut after the wait is
// logged once as the failure before an answer it is. Before, such a cut
// said nothing.
TEST_F(HalfClose, AServerSilentThroughTheWaitIsLoggedOnce) {
  Destination dest(Destination::Mode::kAnswer);
  testing::LogCapture log;
  base::ManualClock clock;
  auto inst = start(testing::SsOutbound(ssAes_->Port(), "aes-128-gcm", "not the password"), &clock);
  ASSERT_TRUE(inst);
  auto c = ask(*inst, dest.Port(), false);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(awaitTimer(clock, base::seconds(30))) << "no wait after the client's end";
  EXPECT_TRUE(log.Matching("failed before its first answer").empty());
  clock.Advance(base::seconds(31));
  bool ended = false;
  EXPECT_EQ(testing::ReadToEnd(**c, &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_EQ(dest.requests, 0);
  auto lines = log.Matching("failed before its first answer");
  ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_NE(lines[0].find("sent nothing in the 30s after the client's end"), std::string::npos)
      << lines[0];
}

// A destination that hangs up without a word, to a client still waiting for
// its answer: the servers close without a header or a byte, which the
// outbound reads as a failure, and the client reads a reset at once (the
// clock here never moves), not an end of stream that would pass for a whole,
// empty answer.
TEST_F(HalfClose, AServerThatHangsUpResetsTheWaitingClientAtOnce) {
  Destination hangUp(Destination::Mode::kHangUp);
  hangUp.Release();
  for (const char* name :
       {"vless tcp (v2ray)", "trojan (trojan)", "shadowsocks chacha20 (ss-server)"}) {
    SCOPED_TRACE(name);
    base::ManualClock clock;
    auto inst = start(path(name).outbound, &clock);
    ASSERT_TRUE(inst);
    auto c = ask(*inst, hangUp.Port(), false, false);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(1)));
    uint8_t b[64];
    auto n = (*c)->Read(b);
    EXPECT_TRUE(!n && base::ErrnoOf(n.error()) == ECONNRESET)
        << (n ? fmt::format("read {} bytes", *n) : n.error().Message());
  }
}

// A destination that hangs up without a word once the client's end has
// reached the relay (its wait is armed) says nothing of the server's
// password; while the client waits, it may.
TEST_F(HalfClose, AHangUpAfterTheClientsEndIsNotBlamedOnTheServer) {
  struct Case {
    const char* path;
    bool end;
    bool blamed;
  };
  const Case cases[] = {
      {"trojan (trojan)", true, false},
      {"shadowsocks chacha20 (ss-server)", true, false},
      {"vless tcp (v2ray)", true, false},
      {"trojan (trojan)", false, true},
      {"shadowsocks chacha20 (ss-server)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, the client {}", c.path, c.end ? "ends" : "waits"));
    Destination hangUp(Destination::Mode::kHangUp);
    testing::LogCapture log;
    base::ManualClock clock;
    auto inst = start(path(c.path).outbound, &clock);
    ASSERT_TRUE(inst);
    auto conn = ask(*inst, hangUp.Port(), false, c.end);
    ASSERT_TRUE(conn) << conn.error().Message();
    if (c.end) {
      ASSERT_TRUE(awaitTimer(clock, base::seconds(30))) << "no wait after the end";
    }
    hangUp.Release();
    // The server closes without a word, which breaks the remote: a reset.
    ASSERT_TRUE((*conn)->SetReadDeadline(base::RealClock().Now() + base::seconds(10)));
    uint8_t b[64];
    auto n = (*conn)->Read(b);
    EXPECT_TRUE(!n && base::ErrnoOf(n.error()) == ECONNRESET)
        << (n ? fmt::format("read {} bytes", *n) : n.error().Message());
    auto lines = log.Matching("without answering");
    EXPECT_EQ(lines.size(), c.blamed ? 1u : 0u) << fmt::format("{}", fmt::join(lines, "\n"));
  }
}

}  // namespace
}  // namespace proxy
