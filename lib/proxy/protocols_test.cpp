// The protocol outbounds against real servers on loopback, started here:
// Debian's v2ray (VLESS over TCP, WebSocket and TLS; Trojan; Shadowsocks),
// trojan (the C++ server) and ss-server. Each carries a TCP transfer and a
// UDP exchange byte-exact to loopback echo servers.
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/netio/testing/process.h"
#include "lib/netio/testing/test_ca.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_peers.h"
#include "lib/proxy/test_servers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using netio::nettest::Process;
namespace fs = std::filesystem;

using testing::kPassword;
using testing::Servers;

json trustRoot() { return testing::TrustingTLS(Servers::Get()->rootPEM, "test.local"); }

json trojanOut(int port, json stream, std::string password = kPassword) {
  return testing::TrojanOutbound(port, std::move(stream), password);
}
json ssOut(int port, std::string method, std::string password = kPassword) {
  return testing::SsOutbound(port, method, password);
}

// The servers start once for the tests of this suite, not for every test
// binary run.
class ProtocolOutbounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new Servers;
    servers_->SetUp();
  }
  static void TearDownTestSuite() {
    servers_->TearDown();
    delete servers_;
    servers_ = nullptr;
  }
  static inline Servers* servers_ = nullptr;
};

struct ProtocolCase {
  const char* name;
  std::function<json()> outbound;
  bool udp = true;
};

std::vector<ProtocolCase> cases() {
  Servers* s = Servers::Get();
  json tlsStream = {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", trustRoot()}};
  json wsTlsStream = {{"network", "ws"},
                      {"wsSettings", {{"path", "/ws"}}},
                      {"security", "tls"},
                      {"tlsSettings", trustRoot()}};
  json ws = {{"network", "ws"},
             {"wsSettings", {{"path", "/ws"}, {"headers", {{"Host", "example.test"}}}}}};
  // Browser-shaped hellos run our own TLS 1.3 client.
  auto shaped = [](json stream, const char* fp) {
    stream["tlsSettings"]["fingerprint"] = fp;
    return stream;
  };
  return {
      {"vless tcp",
       [=] {
         return testing::VlessOutbound(s->vlessTcp, {{"network", "tcp"}});
       }},
      {"vless ws", [=] { return testing::VlessOutbound(s->vlessWs, ws); }},
      // This v2ray takes no early data: the bytes the upgrade carried must
      // follow as the first frame.
      {"vless ws early data (ignored by v2ray)",
       [=] {
         json ed = ws;
         ed["wsSettings"]["path"] = "/ws?ed=2048";
         return testing::VlessOutbound(s->vlessWs, ed);
       }},
      {"vless tls", [=] { return testing::VlessOutbound(s->vlessTls, tlsStream); }},
      {"vless ws tls", [=] { return testing::VlessOutbound(s->vlessWsTls, wsTlsStream); }},
      {"trojan tls (v2ray)", [=] { return trojanOut(s->trojanTls, tlsStream); }},
      {"trojan ws (v2ray)", [=] { return trojanOut(s->trojanWs, ws); }},
      {"trojan tls (trojan)", [=] { return trojanOut(s->trojanGfw, tlsStream); }},
      {"vless tls chrome",
       [=] { return testing::VlessOutbound(s->vlessTls, shaped(tlsStream, "chrome")); }},
      {"vless ws tls firefox",
       [=] { return testing::VlessOutbound(s->vlessWsTls, shaped(wsTlsStream, "firefox")); }},
      {"trojan tls safari (trojan)",
       [=] { return trojanOut(s->trojanGfw, shaped(tlsStream, "safari")); }},
      {"shadowsocks aes-128-gcm (v2ray)", [=] { return ssOut(s->ssV2ray, "aes-128-gcm"); }},
      {"shadowsocks chacha20 (ss-server)",
       [=] { return ssOut(s->ssLibev, "chacha20-ietf-poly1305"); }},
  };
}

TEST_F(ProtocolOutbounds, TcpTransferIsByteExact) {
  std::string blob(1 << 20, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(blob.data()), static_cast<int>(blob.size()));
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto inst = testing::StartWithOutbound(c.outbound());
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", Servers::Get()->tcpEcho->Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    testing::EchoExact(**conn, blob);
  }
}

TEST_F(ProtocolOutbounds, UdpExchangeIsByteExact) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto inst = testing::StartWithOutbound(c.outbound());
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "udp", Servers::Get()->udpEcho->Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(10));
    for (std::string payload : {std::string("first datagram"), std::string(1200, 'x')}) {
      ASSERT_TRUE((*conn)->Write(payload));
      std::vector<uint8_t> buf(4096);
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "echo:" + payload);
    }
  }
}

TEST_F(ProtocolOutbounds, WrongCredentialsFailClearly) {
  Servers* s = Servers::Get();
  struct Bad {
    const char* name;
    json outbound;
    const char* want;
    base::Duration wait = base::seconds(10);
  };
  json tlsStream = {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", trustRoot()}};
  // A Shadowsocks server answers a wrong key with silence (it must not be
  // told apart from a dead port by probes), so only the absence of data is
  // checked there, over a short wait.
  const Bad bad[] = {
      {"vless id",
       testing::VlessOutbound(s->vlessTcp, {{"network", "tcp"}},
                              "00000000-0000-0000-0000-000000000000"),
       "wrong id"},
      {"trojan password", trojanOut(s->trojanTls, tlsStream, "not-the-password"), "wrong password"},
      {"shadowsocks password", ssOut(s->ssLibev, "chacha20-ietf-poly1305", "not-the-password"), "",
       base::seconds(2)},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto inst = testing::StartWithOutbound(b.outbound);
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", s->tcpEcho->Address());
    ASSERT_TRUE(conn) << conn.error().Message();  // these servers say nothing until the first bytes
    (void)(*conn)->SetDeadline(base::RealClock().Now() + b.wait);
    (void)(*conn)->Write(std::string("hello"));
    uint8_t buf[16];
    auto n = (*conn)->Read(buf);
    ASSERT_FALSE(n && *n > 0) << "the server let a wrong credential through";
    if (!n) {
      EXPECT_NE(n.error().Message().find(b.want), std::string::npos) << n.error().Message();
    }
  }
}

TEST_F(ProtocolOutbounds, TlsChecksTheServer) {
  Servers* s = Servers::Get();
  // The test CA is not among the system's roots.
  auto inst = testing::StartWithOutbound(trojanOut(
      s->trojanTls,
      {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", {{"serverName", "test.local"}}}}));
  ASSERT_TRUE(inst);
  auto c = inst->Dial(base::Context(), "tcp", s->tcpEcho->Address());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("failed to find an available destination"), std::string::npos)
      << c.error().Message();
  EXPECT_TRUE(base::Is(c.error(), netio::ErrCertificate)) << c.error().Message();
  // A name the certificate does not hold fails even with the right root.
  json wrongName = trustRoot();
  wrongName["serverName"] = "other.test";
  auto named = testing::StartWithOutbound(trojanOut(
      s->trojanTls, {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", wrongName}}));
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->Dial(base::Context(), "tcp", s->tcpEcho->Address()));
  // allowInsecure, only because the document says so, accepts it.
  auto insecure = testing::StartWithOutbound(trojanOut(
      s->trojanTls,
      {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", {{"allowInsecure", true}}}}));
  ASSERT_TRUE(insecure);
  auto ok = insecure->Dial(base::Context(), "tcp", s->tcpEcho->Address());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(testing::RoundTrip(**ok, "insecure but asked for"), "insecure but asked for");
}

// Whether a ClientHello (the first bytes of a connection) offers a session
// to resume: the pre_shared_key extension.
bool offersSession(const std::string& hello) {
  auto b = [&](size_t i) -> size_t { return i < hello.size() ? uint8_t(hello[i]) : 0; };
  size_t p = 5 + 4 + 2 + 32;  // record and handshake headers, version, random
  p += 1 + b(p);              // session id
  p += 2 + (b(p) << 8 | b(p + 1));  // cipher suites
  p += 1 + b(p);                    // compression methods
  size_t end = p + 2 + (b(p) << 8 | b(p + 1));
  for (p += 2; p + 4 <= std::min(end, hello.size()); p += 4 + (b(p + 2) << 8 | b(p + 3)))
    if ((b(p) << 8 | b(p + 1)) == 41) return true;
  return false;
}

// Repeated connections to one server resume its sessions (the trojan
// server keeps them in its cache), and each carries its own bytes; with
// "enableSessionResumption": false every connection makes a full handshake.
TEST_F(ProtocolOutbounds, TlsSessionsResumeWithTheSameServer) {
  Servers* s = Servers::Get();
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume);
    testing::TcpForward relay(fmt::format("127.0.0.1:{}", s->trojanGfw));
    json tls = trustRoot();
    if (!resume) tls["enableSessionResumption"] = false;
    auto inst = testing::StartWithOutbound(
        trojanOut(relay.Port(), {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}));
    ASSERT_TRUE(inst);
    for (int i = 0; i < 4; i++) {
      auto c = inst->Dial(base::Context(), "tcp", s->tcpEcho->Address());
      ASSERT_TRUE(c) << c.error().Message();
      (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(10));
      std::string msg = fmt::format("connection {}", i);
      EXPECT_EQ(testing::RoundTrip(**c, msg), msg);
    }
    auto firsts = relay.FirstReads();
    ASSERT_EQ(firsts.size(), 4u);
    for (size_t i = 0; i < firsts.size(); i++)
      EXPECT_EQ(offersSession(firsts[i]), resume && i > 0) << "connection " << i;
  }
}

TEST_F(ProtocolOutbounds, MuxSharesOneConnection) {
  Servers* s = Servers::Get();
  for (json stream :
       {json{{"network", "tcp"}}, json{{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}}}) {
    bool ws = stream["network"] == "ws";
    SCOPED_TRACE(ws ? "over websocket" : "over tcp");
    // A counting relay in front of the server shows how many connections the
    // streams take.
    testing::TcpForward relay(fmt::format("127.0.0.1:{}", ws ? s->vlessWs : s->vlessTcp));
    json out = testing::VlessOutbound(relay.Port(), stream);
    out["mux"] = {{"enabled", true},
                  {"concurrency", 8},
                  {"xudpConcurrency", 16},
                  {"xudpProxyUDP443", "reject"}};
    auto inst = testing::StartWithOutbound(out);
    ASSERT_TRUE(inst);
    std::vector<netio::ConnPtr> conns;
    for (int i = 0; i < 3; i++) {
      auto c = inst->Dial(base::Context(), "tcp", s->tcpEcho->Address());
      ASSERT_TRUE(c) << c.error().Message();
      (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(10));
      conns.push_back(std::move(*c));
    }
    std::string big(100000, 'm');
    for (int i = 0; i < 3; i++) {
      std::string msg = fmt::format("stream {} ", i) + (i == 1 ? big : "");
      EXPECT_EQ(testing::RoundTrip(*conns[i], msg), msg);
    }
    // Far more than a stream holds unread, while the others stay open.
    testing::TransferBothWays(*inst, s->tcpEcho->Address());
    auto u = inst->Dial(base::Context(), "udp", s->udpEcho->Address());
    ASSERT_TRUE(u) << u.error().Message();
    (void)(*u)->SetDeadline(base::RealClock().Now() + base::seconds(10));
    ASSERT_TRUE((*u)->Write(std::string("muxed datagram")));
    uint8_t buf[256];
    auto n = (*u)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "echo:muxed datagram");
    EXPECT_EQ(relay.accepted.load(), 1);
    // QUIC is refused so that browsers fall back to TCP.
    auto quic = inst->Dial(base::Context(), "udp", "127.0.0.1:443");
    ASSERT_FALSE(quic);
    EXPECT_NE(quic.error().Message().find("xudpProxyUDP443"), std::string::npos);
  }
}

TEST_F(ProtocolOutbounds, UnreachableServerAndDyingServer) {
  int free = netio::nettest::FreePort();
  auto inst = testing::StartWithOutbound(testing::VlessOutbound(free, {{"network", "tcp"}}));
  ASSERT_TRUE(inst);
  auto c = inst->Dial(base::Context(), "tcp", Servers::Get()->tcpEcho->Address());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("failed to find an available destination"), std::string::npos);

  // A server of its own, killed while a transfer runs: the read ends.
  int port = netio::nettest::FreePort();
  json server = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", port},
         {"protocol", "vless"},
         {"settings", {{"clients", {{{"id", testing::kVlessID}}}}, {"decryption", "none"}}}}}},
      {"outbounds", {{{"protocol", "freedom"}}}}};
  fs::path cfgPath = Servers::Get()->dir / "dying.json";
  std::ofstream(cfgPath) << server.dump();
  auto v2 = Process::Start({"v2ray", "-config", cfgPath.string()});
  ASSERT_TRUE(v2);
  std::optional<Process> proc(std::move(*v2));
  ASSERT_TRUE(netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", port)));
  auto dying = testing::StartWithOutbound(testing::VlessOutbound(port, {{"network", "tcp"}}));
  ASSERT_TRUE(dying);
  auto conn = dying->Dial(base::Context(), "tcp", Servers::Get()->tcpEcho->Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(testing::RoundTrip(**conn, "before"), "before");
  proc.reset();  // SIGTERM, then reaped
  (void)(*conn)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
  uint8_t buf[16];
  auto n = (*conn)->Read(buf);
  if (!n) {
    EXPECT_FALSE(base::Is(n.error(), netio::ErrTimeout)) << "the read hung";
  } else {
    EXPECT_EQ(*n, 0u);
  }
}


// An empty datagram from the server is one datagram, not the end of the
// association: the datagrams after it still arrive.
TEST(ProtocolDatagrams, AnEmptyDatagramDoesNotEndTheAssociation) {
  struct Case {
    const char* name;
    std::function<json(int)> outbound;
    std::string answer;
  };
  const Case cases[] = {
      {"vless", [](int port) { return testing::VlessOutbound(port, {{"network", "tcp"}}); },
       std::string("\0\0" "\0\0" "\0\5hello", 11)},
      {"trojan", [](int port) { return trojanOut(port, {{"network", "tcp"}}); },
       std::string("\1\1\2\3\4\0\x35\0\0\r\n" "\1\1\2\3\4\0\x35\0\5\r\nhello", 27)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    std::thread server([&] {
      auto conn = (*l)->Accept(base::Context());
      if (!conn) return;
      (void)(*conn)->Write(c.answer);
      uint8_t sink[512];
      while (true) {
        auto n = (*conn)->Read(sink);
        if (!n || *n == 0) break;
      }
    });
    auto port = SplitHostPort((*l)->Addr().address)->second;
    auto inst = testing::StartWithOutbound(c.outbound(port));
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "udp", "192.0.2.1:53");
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->Write(std::string("query")));
    uint8_t buf[64];
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
    (void)(*conn)->Close();
    server.join();
  }
}

}  // namespace
}  // namespace proxy
