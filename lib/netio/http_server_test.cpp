// The HTTP/1.1 server's framing and its pooled serving under load: deferred
// bodies, refused requests whose bodies never come, and the hand-off of
// kept-alive connections between the workers and the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/raw_client.h"

namespace netio {
namespace {

// A server started on a free loopback port, closed at the end of scope.
struct Serving {
  Serving(ServerOptions o, Handler h) {
    auto s = Server::Bind("tcp", "127.0.0.1:0", std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    server->Start(std::move(h));
    addr = server->Addr().address;
  }
  ~Serving() { server->Close(); }
  nettest::RawClient Dial() {
    auto rc = nettest::RawClient::Dial(addr);
    EXPECT_TRUE(rc) << rc.error().Message();
    return std::move(*rc);
  }
  std::unique_ptr<Server> server;
  std::string addr;
};

std::string bodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A body left to the handler is read once, when it asks, on the pooled
// server and on a task per connection alike; one it never asks for ends the
// connection after the reply.
TEST(HTTPServerTest, DeferredBodyIsReadOnceOnTheHandlersWord) {
  auto handler = [](ResponseWriter& w, const ServerRequest& r) {
    if (r.path == "/skip") {
      (void)w.Write("skipped");
      return;
    }
    auto first = r.read_body();
    auto second = r.read_body();
    (void)w.Write(fmt::format("got={} again={}", first ? *first : first.error().Message(),
                              second ? *second : second.error().Message()));
  };
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"declared length", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "got=hello again=http: body already read", false},
      {"chunked",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "got=hello again=http: body already read", false},
      {"past the cap",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'a') + "\r\n0\r\n\r\n",
       "got=http: body too large again=http: body already read", true},
      {"never asked for", "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "skipped", true},
  };
  for (size_t workers : {size_t(0), size_t(4)}) {
    Serving srv({.max_body_bytes = 1000, .defer_body = true, .max_workers = workers}, handler);
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{} with {} workers", tc.name, workers));
      auto rc = srv.Dial();
      ASSERT_TRUE(rc.Send(tc.request));
      auto out = rc.ReadResponse();
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(bodyOf(*out), tc.body) << *out;
      EXPECT_EQ(out->find("Connection: close") != std::string::npos, tc.closes) << *out;
      if (tc.closes) {
        EXPECT_TRUE(rc.ReadUntilClose()) << "the connection stayed open";
        continue;
      }
      // A body read whole leaves the connection fit for the next request.
      ASSERT_TRUE(rc.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
      auto next = rc.ReadResponse();
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(bodyOf(*next), "got=ok again=http: body already read");
    }
  }
}

}  // namespace
}  // namespace netio
