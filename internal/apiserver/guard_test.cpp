#include <atomic>
#include <thread>

#include "internal/apiserver/server.h"
#include "internal/apiserver/server_fixture_test.h"

namespace jux::apiserver {
namespace {

// Every route of the API sits behind the same guard; here it guards a probe
// handler that reports what reached it.
class GuardTest : public ServerFixture {
 protected:
  void SetUp() override {
    auto probe = [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      reached_++;
      WriteJSON(w, 200,
                Obj{{"read", r.body.size()}, {"bodyError", r.body_error ? r.body_error.Message() : ""}});
    };
    mux_.Handle("/api/probe", Guard(tokenFunc(), probe));
    mux_.Handle("/api/post", Guard(tokenFunc(), postOnly(probe)));
    start();
  }

  std::atomic<int> reached_{0};
};

TEST_F(GuardTest, HostOriginTokenAndDeclaredSizeInThatOrder) {
  const std::string ok = R"({"bodyError":"","read":0})" "\n";
  const std::string none = "-";  // header left out
  struct Case {
    std::string host;
    std::string origin;
    std::string token;  // the header's value
    std::string getter;
    int64_t declared;  // -1: no length declared
    int status;
    std::string body;
  };
  const std::string T = kToken;
  std::vector<Case> cases = {
      {"localhost:8777", none, T, T, -1, 200, ok},
      {"LOCALHOST", none, T, T, -1, 200, ok},
      {"127.0.0.1:8777", none, T, T, -1, 200, ok},
      {"127.9.9.9", none, T, T, -1, 200, ok},
      {"[::1]:8777", none, T, T, -1, 200, ok},
      {"::1", none, T, T, -1, 200, ok},
      {"[::ffff:127.0.0.1]:1", none, T, T, -1, 200, ok},
      // The host is tested before anything else.
      {"192.168.1.10:8777", none, T, T, 8'388'609, 403, "{}\n"},
      {"jux.local:8777", none, T, T, -1, 403, "{}\n"},
      {"localhost.evil.com", none, T, T, -1, 403, "{}\n"},
      {"[fe80::1%25lo]:1", none, T, T, -1, 403, "{}\n"},
      {"", none, T, T, -1, 403, "{}\n"},
      {"localhost", "null", T, T, -1, 403, "{}\n"},
      {"localhost", "file:///x", T, T, -1, 403, "{}\n"},
      {"localhost", "http://192.168.1.10", T, T, -1, 403, "{}\n"},
      {"localhost", "http://192.168.1.10", "wrong", T, -1, 403, "{}\n"},
      {"localhost", "ftp://127.0.0.1", T, T, -1, 403, "{}\n"},
      {"localhost", "http://127.0.0.1:3000", T, T, -1, 200, ok},
      {"localhost", "HTTPS://localhost", T, T, -1, 200, ok},
      {"localhost", "http://[::1]:5173", T, T, -1, 200, ok},
      {"localhost", "", T, T, -1, 200, ok},  // an empty Origin counts as none
      {"localhost", none, "wrong", T, -1, 401, "{}\n"},
      {"localhost", none, T.substr(1), T, -1, 401, "{}\n"},
      {"localhost", none, none, T, -1, 401, "{}\n"},
      {"localhost", none, "", "", -1, 401, "{}\n"},
      {"localhost", none, none, "", -1, 401, "{}\n"},
      {"localhost", none, "wrong", T, 8'388'609, 401, "{}\n"},
      {"localhost", none, T, T, 8'388'609, 413, R"({"error":"слишком большой запрос"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " | " + c.origin + " | " + c.token + " | " + std::to_string(c.declared));
    setToken(c.getter);
    std::string req = "GET /api/probe HTTP/1.1\r\n";
    if (!c.host.empty()) req += "Host: " + c.host + "\r\n";
    if (c.origin != none) req += "Origin: " + c.origin + "\r\n";
    if (c.token != none) req += "X-Jux-Token: " + c.token + "\r\n";
    if (c.declared >= 0) req += "Content-Length: " + std::to_string(c.declared) + "\r\n";
    // HTTP/1.1 needs a Host: the empty host goes as HTTP/1.0.
    if (c.host.empty()) req.replace(req.find("HTTP/1.1"), 8, "HTTP/1.0");
    int before = reached_;
    auto rc = netio::nettest::RawClient::Dial(addr_);
    ASSERT_TRUE(rc);
    ASSERT_TRUE(rc->Send(req + "\r\n"));
    auto out = rc->ReadResponse();
    ASSERT_TRUE(out) << out.error().Message();
    RawReply r = parseReply(*out);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(reached_ - before, c.status == 200 ? 1 : 0);
    EXPECT_NE(r.head.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    if (c.declared > 0) {
      // The body was never sent nor read: the server ends the connection.
      EXPECT_TRUE(rc->ReadUntilClose()) << "connection kept after an unread body";
    }
  }
}

TEST_F(GuardTest, ExactlyTheCapPassesAndAChunkedBodyPastItFailsToRead) {
  std::string cap(kMaxBodyBytes, ' ');
  auto r = send(request("POST", "/api/probe", cap));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"bodyError":"","read":8388608})" "\n");

  // No declared length: the body is cut while it is read and the handler
  // sees the read error.
  auto rc = netio::nettest::RawClient::Dial(addr_);
  ASSERT_TRUE(rc);
  std::string head =
      "POST /api/probe HTTP/1.1\r\nHost: localhost\r\nX-Jux-Token: " + std::string(kToken) +
      "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  std::thread sender([&] {
    (void)rc->Send(head);
    for (int i = 0; i < 9 * 16; i++) {
      if (!rc->Send(chunk)) return;  // the server may stop listening
    }
    (void)rc->Send("0\r\n\r\n");
  });
  auto out = rc->ReadResponse();
  sender.join();
  ASSERT_TRUE(out) << out.error().Message();
  auto reply = parseReply(*out);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"bodyError":"http: body too large","read":8388608})" "\n");
}

TEST_F(GuardTest, PostOnlyAnswersAfterTheGuard) {
  auto get = call("GET", "/api/post");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, R"({"error":"нужен POST"})" "\n");
  auto post = call("POST", "/api/post");
  EXPECT_EQ(post.status, 200);
  auto lower = call("post", "/api/post");
  EXPECT_EQ(lower.status, 405);  // the method must be exactly "POST"
  setToken("other");
  auto refused = call("GET", "/api/post");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{}\n");
}

TEST(LoopbackHost, Forms) {
  for (const char* h : {"localhost", "LocalHost:1", "127.0.0.1", "127.255.0.1:80", "[::1]", "::1",
                        "[::1]:0", "::ffff:127.0.0.1", "[::ffff:127.1.2.3]:9"}) {
    EXPECT_TRUE(loopbackHost(h)) << h;
  }
  for (const char* h : {"", "0.0.0.0", "[::]:1", "10.0.0.1", "::ffff:10.0.0.1", "128.0.0.1",
                        "localhost.", "local", "::1%lo", "2130706433"}) {
    EXPECT_FALSE(loopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace jux::apiserver
