// The local API while a local program floods it with requests that carry no
// token and declare bodies they never send: each is refused on its header,
// and the page's status poll is answered at once all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/apiserver/server.h"
#include "lib/netio/testing/raw_client.h"

namespace jux::apiserver {
namespace {

class QuietBackend final : public Backend {
 public:
  base::Result<std::string> Connect(const base::Context&, const ConnectRequest&) override {
    return std::string("auto");
  }
  base::Status Disconnect(const base::Context&) override { return base::Ok(); }
  base::Result<std::vector<core::Profile>> Profiles(const base::Context&, bool) override {
    return std::vector<core::Profile>{};
  }
  apiserver::Status Status() override { return {}; }
};

TEST(LocalServerFlood, StatusIsAnsweredAtOnceBehindRefusedBodies) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  QuietBackend backend;
  netio::ServeMux mux;
  Register(
      mux, [&] { return token; }, backend);
  auto bound = netio::Server::Bind("tcp", "127.0.0.1:0", LocalServerOptions());
  ASSERT_TRUE(bound) << bound.error().Message();
  auto server = std::move(*bound);
  server->Start(mux.AsHandler());
  const std::string addr = server->Addr().address;

  // The page polls all the time: the first poll, which starts the pool,
  // comes before the flood.
  for (int flood : {0, 64, 320}) {
    SCOPED_TRACE(fmt::format("{} refused clients", flood));
    std::vector<netio::nettest::RawClient> refused;
    for (int i = 0; i < flood; i++) {
      auto rc = netio::nettest::RawClient::Dial(addr);
      ASSERT_TRUE(rc) << rc.error().Message();
      ASSERT_TRUE(
          rc->Send("POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1:8777\r\n"
                   "Content-Length: 1000\r\n\r\n"));
      refused.push_back(std::move(*rc));
    }
    auto t0 = std::chrono::steady_clock::now();
    auto poll = netio::nettest::RawClient::Dial(addr);
    ASSERT_TRUE(poll) << poll.error().Message();
    ASSERT_TRUE(poll->Send(
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8777\r\nX-Jux-Token: " + token + "\r\n\r\n"));
    auto reply = poll->ReadResponse(std::chrono::seconds(30));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
    std::printf("status answered in %lld ms behind %d refused clients\n",
                static_cast<long long>(took.count()), flood);
    // The goal is 50 ms behind 320; the margin is for a busy machine and
    // sanitizers. A refused request that held a worker while its body did
    // not come made this 5 s. The round of 64 starts the pool's workers,
    // which under sanitizers alone can take a second.
    if (flood == 320) {
      EXPECT_LT(took, std::chrono::seconds(2));
    }
    for (auto& c : refused) {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->starts_with("HTTP/1.1 401")) << *r;
    }
  }
  server->Close();
}

}  // namespace
}  // namespace jux::apiserver
