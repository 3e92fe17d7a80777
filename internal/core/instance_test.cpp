#include "internal/core/instance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/netio/http_client.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"
#include "internal/core/links.h"
#include "lib/base/base64.h"
#include "lib/proxy/test_hysteria.h"
#include "lib/proxy/test_peers.h"

namespace jux::core {
namespace {

Profile directProfile() {
  Profile p;
  p.Name = "direct";
  p.Protocol = "freedom";
  p.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"freedom"})"};
  return p;
}

struct HTTPPeer {
  HTTPPeer() {
    auto s = netio::Server::Bind("tcp", "127.0.0.1:0");
    EXPECT_TRUE(s);
    server = std::move(*s);
    server->Start([](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      (void)w.Write("hello " + r.path);
    });
  }
  ~HTTPPeer() { server->Close(); }
  std::string URL() const { return "http://" + server->Addr().address; }
  std::unique_ptr<netio::Server> server;
};

TEST(Instance, DialsThroughTheEngineAndClosesOnce) {
  HTTPPeer peer;
  auto inst = Start(directProfile(), EngineOptions{});
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_EQ((*inst)->SocksPort(), 0);
  EXPECT_EQ((*inst)->profile().Name, "direct");
  proxy::Instance* engine = (*inst)->EngineInstance();
  ASSERT_NE(engine, nullptr);
  // Empty LogLevel became "warning" in the document the engine loaded.
  EXPECT_EQ(engine->config().log.level, proxy::LogLevel::kWarning);
  EXPECT_TRUE(engine->config().inbounds.empty());

  netio::TransportOptions to;
  to.dial = [engine](const base::Context& ctx, std::string_view net, std::string_view addr) {
    return engine->Dial(ctx, net, addr);
  };
  netio::Client client({.transport = std::make_shared<netio::Transport>(to)});
  auto resp = client.Get(base::Context::Background(), peer.URL() + "/x");
  ASSERT_TRUE(resp) << resp.error().Message();
  auto body = resp->ReadBody();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello /x");

  EXPECT_TRUE((*inst)->Close());
  EXPECT_EQ((*inst)->EngineInstance(), nullptr);
  EXPECT_TRUE((*inst)->Close());
}

TEST(Instance, SocksInboundListensOnItsPort) {
  int port = netio::nettest::FreePort();
  auto inst = Start(directProfile(), EngineOptions{.SocksPort = port, .LogLevel = "error"});
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_EQ((*inst)->SocksPort(), port);
  EXPECT_EQ((*inst)->EngineInstance()->config().log.level, proxy::LogLevel::kError);
  EXPECT_TRUE(netio::nettest::WaitForListener("127.0.0.1:" + std::to_string(port)));
}

TEST(Instance, TakenSocksPortIsAStartFailure) {
  auto taken = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string& addr = (*taken)->Addr().address;
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto r = Start(directProfile(), EngineOptions{.SocksPort = port});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("core: ядро не запустилось: ", 0), 0u) << r.error().Message();
}

TEST(Instance, RefusedDocumentsSayWhichStage) {
  Profile awg;
  awg.Name = "wg";
  awg.Protocol = "awg";
  auto r = Start(awg, EngineOptions{});
  ASSERT_FALSE(r);
  // BuildConfig's own error comes back unwrapped.
  EXPECT_EQ(r.error().Message().find("core: ядро"), std::string::npos) << r.error().Message();

  Profile unknown = directProfile();
  unknown.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"no-such-protocol"})"};
  r = Start(unknown, EngineOptions{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("core: ядро не приняло конфиг: "))
      << r.error().Message();
}

// A Hysteria2 share link with Salamander, a port list and a pinned
// certificate becomes a profile that carries TCP and UDP through our quic-go
// server, noise included.
TEST(Instance, Hysteria2ShareLinkCarriesTraffic) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / fmt::format("core-hy2-{}", ::getpid());
  fs::create_directories(dir);
  ASSERT_FALSE(proxy::testing::WriteServerCertificate(dir, {"test.local"}).empty());
  proxy::testing::HysteriaServer server(
      {.certDir = dir, .auth = "user:hy-secret", .obfs = "obfs-secret", .hopPorts = 2});
  ASSERT_NE(server.Port(), 0);
  ASSERT_EQ(server.HopPorts().size(), 2u);
  std::string pem;
  {
    std::ifstream in(dir / "cert.pem");
    std::stringstream s;
    s << in.rdbuf();
    pem = s.str();
  }
  std::string body;
  for (char ch : pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1))
    if (ch != '\n') body.push_back(ch);
  auto der = base::StdEncoding.Decode(body);
  ASSERT_TRUE(der);
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(der->data(), der->size(), md, &len, EVP_sha256(), nullptr);
  std::string pin = base::HexEncode(std::span<const uint8_t>(md, len));

  std::string link = fmt::format(
      "hysteria2://user:hy-secret@127.0.0.1:{},{},{}?sni=test.local&obfs=salamander&"
      "obfs-password=obfs-secret&pinSHA256={}#hy2",
      server.Port(), server.HopPorts()[0], server.HopPorts()[1], pin);
  auto p = profileFromLink(hy2PortList(link));
  ASSERT_TRUE(p) << p.error().Message();
  auto inst = Start(*p, EngineOptions{.LogLevel = "none", .Noise = true});
  ASSERT_TRUE(inst) << inst.error().Message();
  proxy::Instance* engine = (*inst)->EngineInstance();

  proxy::testing::TcpEcho tcp;
  auto c = engine->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(proxy::testing::RoundTrip(**c, "through hysteria2"), "through hysteria2");
  proxy::testing::TransferBothWays(*engine, tcp.Address());

  proxy::testing::UdpEcho udp;
  auto u = engine->Dial(base::Context(), "udp", udp.Address());
  ASSERT_TRUE(u) << u.error().Message();
  std::string got;
  std::vector<uint8_t> buf(2048);
  for (int i = 0; i < 5 && got.empty(); i++) {
    ASSERT_TRUE((*u)->Write("datagram"));
    (void)(*u)->SetReadDeadline(base::RealClock().Now() + base::seconds(2));
    if (auto n = (*u)->Read(buf)) got.assign(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "echo:datagram");
  (void)(*inst)->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jux::core
