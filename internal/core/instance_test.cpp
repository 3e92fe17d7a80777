#include "internal/core/instance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/netio/http_client.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"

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

}  // namespace
}  // namespace jux::core
