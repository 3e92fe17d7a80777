// The HTTP/1.1 server's framing and its pooled serving under load: deferred
// bodies, refused requests whose bodies never come, and the hand-off of
// kept-alive connections between the workers and the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/netio/http2.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"
#include "lib/netio/testing/raw_client.h"

namespace netio {
namespace {

using Steady = std::chrono::steady_clock;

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

// Polls cond for up to 5 s; whether it came to hold.
bool holdsSoon(const std::function<bool()>& cond) {
  auto until = Steady::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A handler that waits until the test lets it go.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  Handler handler() {
    return [this](ResponseWriter& w, const ServerRequest&) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
      (void)w.Write("held");
    };
  }
  void WaitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

// Refuses every request without the header "X-Ok", as the local API's guard
// does a request without its token, on the header alone.
void refuseOnHeader(ResponseWriter& w, const ServerRequest& r) {
  if (r.header.Get("X-Ok").empty()) return WriteError(w, 401, "401 Unauthorized");
  (void)w.Write("ok");
}

const std::string kRefused = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";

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

// A request body whose last transfer coding is not chunked has no length
// the server can know: it is refused with 400 and the connection closes,
// so that what follows is never served as a request of its own.
TEST(HTTPServerTest, BodyWhoseLastCodingIsNotChunkedIsRefused) {
  auto echo = [](ResponseWriter& w, const ServerRequest& r) {
    (void)w.Write(r.path + " " + r.body);
  };
  const std::string smuggled = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* coding;
    std::string extra;  // more header fields
    std::string body;
    const char* answer;  // the first reply's status line and body
  };
  const std::vector<Case> cases = {
      {"gzip", "", smuggled, "HTTP/1.1 400"},
      {"chunked, gzip", "", smuggled, "HTTP/1.1 400"},
      {"gzip", "Content-Length: 5\r\n", "abcde" + smuggled, "HTTP/1.1 400"},
      {"identity", "", smuggled, "HTTP/1.1 400"},
      {"gzip, chunked", "", "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200"},
  };
  for (size_t workers : {size_t(0), size_t(2)}) {
    Serving srv({.max_workers = workers}, echo);
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{} with {} workers", tc.coding, workers));
      auto rc = srv.Dial();
      ASSERT_TRUE(
          rc.Send(fmt::format("POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                              "{}\r\n{}\r\n{}",
                              tc.coding, tc.extra, tc.body)));
      auto first = rc.ReadResponse();
      ASSERT_TRUE(first) << first.error().Message();
      EXPECT_TRUE(first->starts_with(tc.answer)) << *first;
      if (first->starts_with("HTTP/1.1 200")) {
        EXPECT_EQ(bodyOf(*first), "/first abc");
        continue;
      }
      EXPECT_NE(first->find("Connection: close"), std::string::npos) << *first;
      auto rest = rc.ReadUntilClose();
      ASSERT_TRUE(rest) << "the connection stayed open";
      EXPECT_EQ(*rest, "") << "what followed was served";
    }
  }
}

// A request refused on its header leaves its body unread, and its client
// may never send it: the loop drains what comes until the client ends it,
// sends past the cap, or the drain's limit passes on the server's clock, so
// the one worker is free for the next request at once.
TEST(HTTPServerTest, PooledServerDrainsRefusedBodiesOnTheLoop) {
  static base::ManualClock clock;  // outlives the server's timers
  Serving srv({.defer_body = true, .max_workers = 1, .max_conns = 100, .clock = &clock},
              refuseOnHeader);
  std::vector<nettest::RawClient> refused;
  for (int i = 0; i < 24; i++) {
    refused.push_back(srv.Dial());
    ASSERT_TRUE(refused.back().Send(kRefused));
  }
  auto good = srv.Dial();
  auto t0 = Steady::now();
  ASSERT_TRUE(good.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Ok: 1\r\n\r\n"));
  auto out = good.ReadResponse();
  auto took = Steady::now() - t0;
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(bodyOf(*out), "ok");
  EXPECT_LT(took, std::chrono::seconds(1))
      << "the request waited "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms behind 24 refused ones";
  for (auto& c : refused) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->starts_with("HTTP/1.1 401")) << *r;
  }
  ASSERT_TRUE(holdsSoon([&] { return srv.server->OpenConnections() == 25; }));
  // A third send their bodies and end; a third send past the cap; the rest
  // stay silent.
  const std::string chunk(1 << 20, 'b');
  for (size_t i = 0; i < 16; i++) {
    auto& c = refused[i];
    if (i < 8) {
      ASSERT_TRUE(c.Send(std::string(100000, 'a')));
      ASSERT_TRUE(c.conn().CloseWrite());
      continue;
    }
    // Far past what the sockets' buffers hold: the server closes while
    // this is still being written.
    c.conn().SetWriteDeadline(base::RealClock().Now() + std::chrono::seconds(10));
    base::Status sent = base::Ok();
    for (int mib = 0; mib < 64 && sent; mib++) sent = c.Send(chunk);
    ASSERT_FALSE(sent) << "a client was drained past the cap";
    EXPECT_FALSE(base::Is(sent.error(), ErrTimeout)) << sent.error().Message();
  }
  EXPECT_TRUE(holdsSoon([&] { return srv.server->OpenConnections() == 9; }))
      << srv.server->OpenConnections() << " open";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(holdsSoon([&] { return srv.server->OpenConnections() == 1; }))
      << srv.server->OpenConnections() << " open";
  // The kept-alive client is served still.
  ASSERT_TRUE(good.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Ok: 1\r\n\r\n"));
  auto again = good.ReadResponse();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(bodyOf(*again), "ok");
}

// max_conns bounds the connections whose request waits for a worker as it
// does the ones that wait for a request: past it, a new connection is
// closed at once.
TEST(HTTPServerTest, PooledServerBoundsTheConnectionsWaitingForAWorker) {
  Held held;
  Serving srv({.max_workers = 1, .max_conns = 6}, held.handler());
  auto first = srv.Dial();
  ASSERT_TRUE(first.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  held.WaitEntered();
  std::vector<nettest::RawClient> queued;
  for (int i = 0; i < 12; i++) {
    queued.push_back(srv.Dial());
    ASSERT_TRUE(queued.back().Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  // Seven are closed at once; the rest wait for the worker.
  std::vector<bool> shut(queued.size());
  auto closed = [&] {
    for (size_t i = 0; i < queued.size(); i++) {
      if (shut[i]) continue;
      auto r = queued[i].ReadUntilClose(std::chrono::milliseconds(1));
      if (r) {
        EXPECT_EQ(*r, "");
        shut[i] = true;
      }
    }
    return std::count(shut.begin(), shut.end(), true) >= 13 - 6;
  };
  EXPECT_TRUE(holdsSoon(closed)) << std::count(shut.begin(), shut.end(), true) << " closed";
  EXPECT_LE(srv.server->OpenConnections(), 6u);
  held.Release();
  auto r = first.ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  int answered = 0;
  for (size_t i = 0; i < queued.size(); i++) {
    if (shut[i]) continue;
    auto rest = queued[i].ReadUntilClose();
    ASSERT_TRUE(rest) << rest.error().Message();
    if (bodyOf(*rest) == "held") answered++;
  }
  EXPECT_EQ(answered, 5);
}

// Past max_conns, a connection whose reply is out and whose body is being
// drained makes room before a client that waits for its next request.
TEST(HTTPServerTest, PooledServerPastItsBoundClosesADrainingConnectionFirst) {
  Serving srv({.defer_body = true, .max_workers = 1, .max_conns = 3}, refuseOnHeader);
  auto idle = srv.Dial();
  ASSERT_TRUE(holdsSoon([&] { return srv.server->OpenConnections() == 1; }));
  std::vector<nettest::RawClient> refused;
  for (int i = 0; i < 2; i++) {
    refused.push_back(srv.Dial());
    ASSERT_TRUE(refused.back().Send(kRefused));
    auto r = refused.back().ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->starts_with("HTTP/1.1 401")) << *r;
  }
  ASSERT_TRUE(holdsSoon([&] { return srv.server->OpenConnections() == 3; }));
  auto fresh = srv.Dial();
  ASSERT_TRUE(holdsSoon([&] { return srv.server->OpenConnections() == 3; }));
  for (auto* c : {&idle, &fresh}) {
    ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Ok: 1\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(bodyOf(*r), "ok");
  }
}

// An HTTP/2 client that opens many streams and goes at once: the session
// ends while its reader is still handing streams over, and the server lets
// the late ones go rather than start tasks that nobody joins.
TEST(HTTPServerTest, HTTP2SessionEndsWhileStreamsAreHandedOver) {
  auto srv = nettest::HTTPSServer::Start(
      [](ResponseWriter& w, const ServerRequest&) { (void)w.Write("ok"); }, "127.0.0.1:0", nullptr,
      /*http2=*/true);
  ASSERT_TRUE(srv) << srv.error().Message();
  // A session and its connection, which the test closes under it.
  auto open = [&](Conn*& raw) -> base::Result<std::shared_ptr<H2Session>> {
    ASSIGN_OR_RETURN(ConnPtr tcp, Dial(base::Context(), "tcp", (*srv)->Address()));
    TLSConfig tc = (*srv)->ClientTLS();
    tc.server_name = "127.0.0.1";
    tc.alpn = {"h2"};
    ASSIGN_OR_RETURN(ConnPtr tls, TLSClient(base::Context(), std::move(tcp), tc));
    raw = tls.get();
    return H2Session::Client(std::move(tls));
  };
  const H2Head get{.method = "GET", .scheme = "https", .authority = "127.0.0.1", .path = "/"};
  for (int i = 0; i < 20; i++) {
    Conn* raw = nullptr;
    auto session = open(raw);
    ASSERT_TRUE(session) << session.error().Message();
    std::vector<H2StreamPtr> streams;
    for (int k = 0; k < 64; k++) {
      auto st = (*session)->Open(get, true);
      ASSERT_TRUE(st) << st.error().Message();
      streams.push_back(std::move(*st));
    }
    auto first = streams[0]->AwaitResponse(base::Context());
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->status, 200);
    (void)raw->Close();
    (*session)->Close();
  }
  Conn* raw = nullptr;
  auto session = open(raw);
  ASSERT_TRUE(session) << session.error().Message();
  auto st = (*session)->Open(get, true);
  ASSERT_TRUE(st) << st.error().Message();
  auto head = (*st)->AwaitResponse(base::Context());
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
}

// Kept-alive clients on non-blocking sockets, driven by one thread: each
// asks again as soon as its answer is in, so that none waits on a thread of
// the test's own.
class PollingClients {
 public:
  explicit PollingClients(std::string request) : request_(std::move(request)) {}
  ~PollingClients() {
    for (auto& c : cs_) ::close(c.fd);
  }
  void Dial(const std::string& address) {
    auto hp = SplitHostPort(address);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
    ::inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    cs_.push_back({fd});
  }
  // Closes all but the last n.
  void Keep(size_t n) {
    while (cs_.size() > n) {
      ::close(cs_.front().fd);
      cs_.erase(cs_.begin());
    }
  }
  size_t Size() const { return cs_.size(); }
  // Every client asks at once, then asks again after each answer until all
  // have had one; then the last answers are read. Whether that happened
  // within limit.
  bool Round(base::Duration limit) {
    auto until = Steady::now() + limit;
    size_t answered = 0;
    for (auto& c : cs_) {
      c.answered = false;
      if (!ask(c)) return false;
    }
    while (answered < cs_.size() ||
           std::any_of(cs_.begin(), cs_.end(), [](auto& c) { return c.asking; })) {
      if (Steady::now() >= until) return false;
      std::vector<pollfd> ps;
      for (auto& c : cs_) ps.push_back({c.fd, POLLIN, 0});
      if (::poll(ps.data(), ps.size(), 10) < 0) return false;
      for (size_t i = 0; i < cs_.size(); i++) {
        if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& c = cs_[i];
        char buf[4096];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        c.in.append(buf, static_cast<size_t>(n));
        // Each answer ends in its body, "ok".
        for (size_t at; (at = c.in.find("\r\n\r\nok")) != std::string::npos;) {
          c.in.erase(0, at + 6);
          c.asking = false;
          answers++;
          if (!c.answered) {
            c.answered = true;
            answered++;
          }
          if (answered < cs_.size() && !ask(c)) return false;
        }
      }
    }
    return true;
  }
  int answers = 0;

 private:
  struct Client {
    int fd;
    std::string in;
    bool asking = false, answered = false;
  };
  bool ask(Client& c) {
    c.asking = true;
    return ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request_.size());
  }
  std::string request_;
  std::vector<Client> cs_;
};

// A worker that has answered a kept-alive client waits a moment for its
// next request, then gives the connection back to the loop, which hands the
// next whole request to an idle worker or starts one. Round after round,
// requests come at the edges of that moment: on the last round's
// connections, whose workers are just giving them back, and on one to six
// new ones at once, more than the workers left idle. Every client keeps
// asking until each of the round has its answer, so a request left waiting
// for a worker that is not coming shows as a round that does not end. Each
// cycle starts a new server, whose pool grows from nothing.
TEST(HTTPServerTest, PooledServerMissesNoRequestAtTheHandOff) {
  const auto limit = std::chrono::seconds(1);
  int answers = 0;
  for (int cycle = 0; cycle < 40; cycle++) {
    Serving srv({.max_workers = 32, .max_conns = 64},
                [](ResponseWriter& w, const ServerRequest&) { (void)w.Write("ok"); });
    PollingClients cs("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    auto lastAnswer = Steady::now();
    for (size_t fresh = 1; fresh <= 6; fresh++) {
      // From the last answer to 7 ms after it: across the worker's wait for
      // a next request.
      std::this_thread::sleep_until(lastAnswer +
                                    std::chrono::microseconds(250 * ((cycle + fresh * 5) % 29)));
      for (size_t i = 0; i < fresh; i++) cs.Dial(srv.addr);
      ASSERT_TRUE(cs.Round(limit))
          << "cycle " << cycle << ", " << fresh << " new: a request had no answer within "
          << limit.count() << " s while others were served";
      lastAnswer = Steady::now();
      cs.Keep(fresh);
    }
    answers += cs.answers;
  }
  // 36 requests a cycle at the edges, and the ones asked meanwhile.
  EXPECT_GE(answers, 40 * 36);
}

}  // namespace
}  // namespace netio
