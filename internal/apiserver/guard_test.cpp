/*
 * Checks the guard in front of the API routes, mostly through raw sockets, because many cases need
 * headers or framing that an ordinary client would not send. SetUp installs a probe behind Guard,
 * once alone and once behind postOnly, and starts the server. The tests compare the status and
 * body of the reply with reached_, the probe's call count, to show both what the client was told
 * and whether the handler ran. LoopbackHost tests the host parser by itself.
 */
#include <atomic>
#include <thread>

#include <fmt/format.h>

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
      // Reports the size of the body as the handler sees it, after Guard has read it off the
      // connection.
      WriteJSON(w, 200,
                Obj{{"read", r.body.size()}, {"bodyError", r.body_error ? r.body_error.Message() : ""}});
    };
    mux_.Handle("/api/probe", Guard(tokenFunc(), probe));
    mux_.Handle("/api/post", Guard(tokenFunc(), postOnly(probe)));
    start();
  }

  // Atomic because the probe runs on the server's side while the test reads the count.
  std::atomic<int> reached_{0};
};

// Each row is one request on a fresh connection. The order of the checks shows in rows that break
// two rules at once: a foreign Origin with a wrong token gives 403, so the Origin is looked at
// before the token.
TEST_F(GuardTest, HostOriginTokenAndDeclaredSizeInThatOrder) {
  // The newline is a separate literal because a raw string would keep the backslash as text.
  const std::string ok = R"({"bodyError":"","read":0})" "\n";
  // Kept apart from the empty string, which sends the header with no value.
  const std::string none = "-";  // header left out
  struct Case {
    std::string host;
    std::string origin;
    std::string token;  // the header's value
    // The token the server expects; the field above is what the client sends.
    std::string getter;
    int64_t declared;  // -1: no length declared
    int status;
    std::string body;
  };
  const std::string T = kToken;
  // 8'388'609 is one byte past the cap of 8'388'608. With a foreign host it gives 403, with a
  // wrong token 401, and 413 only when both are right, so the declared size is judged last.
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
    // An empty expected token matches nothing, not even an empty header: otherwise a server with
    // no token set would let every caller in.
    setToken(c.getter);
    std::string req = "GET /api/probe HTTP/1.1\r\n";
    if (!c.host.empty()) req += "Host: " + c.host + "\r\n";
    if (c.origin != none) req += "Origin: " + c.origin + "\r\n";
    if (c.token != none) req += "X-Jux-Token: " + c.token + "\r\n";
    if (c.declared >= 0) req += "Content-Length: " + std::to_string(c.declared) + "\r\n";
    // HTTP/1.1 needs a Host: the empty host goes as HTTP/1.0.
    if (c.host.empty()) req.replace(req.find("HTTP/1.1"), 8, "HTTP/1.0");
    // The count runs on across rows, so each row compares the difference.
    int before = reached_;
    auto rc = netio::nettest::RawClient::Dial(addr_);
    ASSERT_TRUE(rc);
    // Adds the blank line that ends the header; no body follows, even where a length was declared.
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

// Sends head, then chunks of 64 KiB until total bytes of body went (or
// the server stops reading), then the last chunk; returns the reply.
RawReply sendChunked(const std::string& addr, const std::string& head, size_t total,
                     const std::string& lead = "") {
  auto rc = netio::nettest::RawClient::Dial(addr);
  // EXPECT and not ASSERT, since ASSERT returns nothing and this function must return a reply.
  EXPECT_TRUE(rc);
  if (!rc) return {};
  // The size line is hexadecimal: 10000 is 0x10000, or 65536 spaces.
  std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // Sent from a second thread, because the server may answer and stop reading halfway: one thread
  // that sent everything before reading could block.
  std::thread sender([&] {
    std::string first = head;
    if (!lead.empty()) first += fmt::format("{:x}\r\n{}\r\n", lead.size(), lead);
    (void)rc->Send(first);
    // The lead counts towards the total. With no lead, 1 << 20 bytes go as 16 chunks and 12 << 20
    // as 192.
    for (size_t sent = lead.size(); sent < total; sent += 0x10000) {
      if (!rc->Send(chunk)) return;  // the server stopped reading
    }
    (void)rc->Send("0\r\n\r\n");
  });
  auto out = rc->ReadResponse();
  // Closed before the join, so that a sender still blocked in Send fails and ends. The join must
  // come before the return, as the thread uses rc and chunk by reference.
  rc->conn().Close();
  sender.join();
  EXPECT_TRUE(out) << out.error().Message();
  return out ? parseReply(*out) : RawReply{};
}

TEST_F(GuardTest, OnlyABodyThatArrivedWholeWithinTheCapReachesTheHandler) {
  // A body of exactly the cap is accepted: Guard refuses only what is larger.
  std::string cap(kMaxBodyBytes, ' ');
  auto r = send(request("POST", "/api/probe", cap));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"bodyError":"","read":8388608})" "\n");

  const std::string head = "POST /api/probe HTTP/1.1\r\nHost: localhost\r\nX-Jux-Token: " +
                           std::string(kToken) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string tooLarge = R"({"error":"слишком большой запрос"})" "\n";
  int before = reached_;
  // No declared length: cut at the cap while it is read, refused as a
  // declared one would be.
  auto past = sendChunked(addr_, head, 12 << 20);
  // 12 MiB against a cap of 8 MiB. Guard tells ErrBodyTooLarge from other read errors, hence 413
  // here and 400 for the broken bodies below.
  EXPECT_EQ(past.status, 413);
  EXPECT_EQ(past.body, tooLarge);
  auto within = sendChunked(addr_, head, 1 << 20);
  EXPECT_EQ(within.status, 200);
  EXPECT_EQ(within.body, R"({"bodyError":"","read":1048576})" "\n");
  // Of the two chunked requests only the 1 MiB one got through; the count was taken after the
  // request at the cap.
  EXPECT_EQ(reached_ - before, 1);

  // Cut short, or broken framing: the handler never runs.
  auto shortReq = "POST /api/probe HTTP/1.1\r\nHost: localhost\r\nX-Jux-Token: " +
                  std::string(kToken) + "\r\nContent-Length: 100\r\n\r\n" + std::string(40, '{');
  {
    auto rc = netio::nettest::RawClient::Dial(addr_);
    ASSERT_TRUE(rc);
    ASSERT_TRUE(rc->Send(shortReq));
    // Ends the stream after 40 of the 100 declared bytes while leaving the other direction open
    // for the reply.
    ASSERT_TRUE(rc->conn().CloseWrite());
    auto out = rc->ReadUntilClose();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(parseReply(*out).status, 400) << *out;
  }
  // "zz" is no hexadecimal size, so the framing breaks at the first chunk.
  auto bad = roundTrip(addr_, head + "zz\r\nabc\r\n0\r\n\r\n", true);
  EXPECT_EQ(bad.status, 400);
  // Still 1: neither broken request added a call.
  EXPECT_EQ(reached_ - before, 1);
}

TEST_F(GuardTest, RefusesOnTheHeaderWithoutWaitingForTheBody) {
  // The body is announced and never sent: an answer can only come from the
  // header. A server that read first would wait here for a minute.
  struct Case {
    std::string extra;
    int status;
  } cases[] = {
      {"Host: 192.168.1.10\r\nX-Jux-Token: " + std::string(kToken) + "\r\n", 403},
      {"Host: localhost\r\nOrigin: http://evil.example\r\nX-Jux-Token: " + std::string(kToken) +
           "\r\n",
       403},
      {"Host: localhost\r\nX-Jux-Token: wrong\r\n", 401},
  };
  // A chunked body has no declared length, so both framings are tried: the refusal must not depend
  // on one.
  for (const char* framing : {"Content-Length: 1000\r\n", "Transfer-Encoding: chunked\r\n"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(framing) + c.extra);
      auto rc = netio::nettest::RawClient::Dial(addr_);
      ASSERT_TRUE(rc);
      ASSERT_TRUE(rc->Send("POST /api/probe HTTP/1.1\r\n" + c.extra + framing + "\r\n"));
      auto out = rc->ReadResponse();
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(parseReply(*out).status, c.status);
      // The connection has to end, since bytes sent later as the body could otherwise be taken for
      // a new request.
      EXPECT_TRUE(rc->ReadUntilClose()) << "connection kept with a body unread";
    }
  }
  EXPECT_EQ(reached_, 0);
}

TEST_F(GuardTest, MoreThanOneHostIsRefused) {
  // Two equal hosts are refused as well: Guard counts the values and does not compare them.
  for (const char* hosts : {"Host: localhost\r\nHost: evil.example\r\n",
                            "Host: localhost\r\nHost: localhost\r\n",
                            "Host: evil.example\r\nHost: localhost\r\n"}) {
    auto r = roundTrip(addr_,
                       std::string("GET /api/probe HTTP/1.1\r\n") + hosts +
                           "X-Jux-Token: " + kToken + "\r\n\r\n",
                       true);
    EXPECT_EQ(r.status, 400) << hosts;
  }
  EXPECT_EQ(reached_, 0);

  // A router handed a request whose transport let two through refuses too.
  netio::ServerRequest req;
  req.method = "GET";
  req.header.Add("Host", "localhost");
  req.header.Add("Host", "evil.example");
  req.header.Add("X-Jux-Token", kToken);
  // The host and the token are both good, so the 400 below can come only from the two Host values.
  req.host = "localhost";
  // Keeps the status and drops the body, which lets Guard's handler be called directly with no
  // socket.
  struct Recorder : netio::ResponseWriter {
    netio::Header h;
    int status = 0;
    netio::Header& header() override { return h; }
    void WriteHeader(int s) override { status = s; }
    base::Status Write(std::string_view) override { return base::Ok(); }
    base::Status Flush() override { return base::Ok(); }
  } w;
  Guard(tokenFunc(), [this](netio::ResponseWriter&, const netio::ServerRequest&) { reached_++; })(
      w, req);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(reached_, 0);
}

TEST_F(GuardTest, PostOnlyAnswersAfterTheGuard) {
  auto get = call("GET", "/api/post");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, R"({"error":"нужен POST"})" "\n");
  auto post = call("POST", "/api/post");
  EXPECT_EQ(post.status, 200);
  auto lower = call("post", "/api/post");
  EXPECT_EQ(lower.status, 405);  // the method must be exactly "POST"
  // From here the same kind of GET gets 401 where it got 405 before: the token is checked ahead of
  // the method, so a caller without it learns nothing about the route.
  setToken("other");
  auto refused = call("GET", "/api/post");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{}\n");
}

TEST(LoopbackHost, Forms) {
  // Any 127.x.x.x address counts, with or without a port, and so does its IPv6-mapped form.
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
