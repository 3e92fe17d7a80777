/*
 * Runs the HTTP client, transport and server of lib/netio against each other, and against raw
 * bytes, scripted connections, curl and Python's http.server. The fixture binds a server to a free
 * loopback port, fills a mux with shared routes and keeps the resulting address in base_, from
 * which tests build their URLs. Two gates let a test meet the /block handler at known points: the
 * handler opens entered_, then waits on gate_. A test that needs another server ends the current
 * one, assigns a fresh mux and calls start again. Timeouts under test run on a manual clock that
 * the test advances, so no test sleeps through a real limit.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "lib/netio/http_client.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"
#include "lib/netio/testing/process.h"
#include "lib/netio/testing/raw_client.h"

namespace netio {
namespace {

// Compresses in one call: the whole input is present, so a single deflate with Z_FINISH suffices
// as long as the output buffer is large enough. Adding 16 to the window bits makes zlib write a
// gzip wrapper instead of its own.
std::string gzipOf(std::string_view s) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The 64 spare bytes hold the gzip header and trailer, which can outweigh a very short input.
  // For the 1000 bytes that /gzip sends, the buffer is 1064 bytes.
  std::string out(s.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cut to what deflate wrote, so that no zero padding follows the gzip trailer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A one-shot gate a handler waits on; Open releases it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    // With the lock still held, a woken waiter cannot leave Wait before notify_all has returned.
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    // The predicate ignores spurious wakeups and lets a waiter that arrives after Open pass at
    // once. The gate stays open for later waiters until Reset.
    cv.wait(lk, [&] { return open; });
  }
  // Needed between two uses of /block in one test, or the second Wait would return on the first
  // request's signal. Call it only when nobody still depends on the earlier Open, since a waiter
  // that has not yet woken would go back to sleep.
  void Reset() {
    std::lock_guard lk(mu);
    open = false;
  }
};

// The routes every client test talks to.
class HTTPTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port; start reads the chosen one back.
  void SetUp() override { start("127.0.0.1:0"); }
  void TearDown() override {
    // Handlers still waiting touch this fixture: let them finish first.
    gate_.Open();
    // The pointer is null when a test has already destroyed its server. A test may also have shut
    // the server down itself, in which case this is a second Shutdown.
    if (server_) (void)server_->Shutdown(base::Context());
  }

  // Adds the shared routes to whatever mux_ already holds, then binds, starts and records the
  // address. Routes a test registers beforehand, such as /size, are therefore served too.
  void start(const std::string& listen, ServerOptions opts = {}) {
    mux_.Handle("/hello", [](ResponseWriter& w, const ServerRequest& r) {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write("hello");
    });
    // The body is method, target and request body joined by spaces, so a request without a body
    // ends in a space: "GET /echo ".
    mux_.Handle("/echo", [](ResponseWriter& w, const ServerRequest& r) {
      w.header().Set("X-Method", r.method);
      w.header().Set("X-Host", r.host);
      (void)w.Write(r.method + " " + r.target + " " + r.body);
    });
    // The flush sends the first part before the handler has finished, when the total length is not
    // yet known. That is what makes the response chunked.
    mux_.Handle("/chunked", [](ResponseWriter& w, const ServerRequest&) {
      (void)w.Write("part1,");
      (void)w.Flush();
      (void)w.Write("part2");
    });
    // Reports the Accept-Encoding that arrived, so a test can see what the client sent by itself,
    // and compresses only when the value is exactly "gzip".
    mux_.Handle("/gzip", [](ResponseWriter& w, const ServerRequest& r) {
      w.header().Set("X-Accept-Encoding", r.header.Get("Accept-Encoding"));
      if (r.header.Get("Accept-Encoding") == "gzip") {
        w.header().Set("Content-Encoding", "gzip");
        (void)w.Write(gzipOf(std::string(1000, 'z')));
      } else {
        (void)w.Write("plain");
      }
    });
    mux_.Handle("/throw", [](ResponseWriter&, const ServerRequest&) {
      throw std::runtime_error("handler bug");
    });
    // Exactly 100000 bytes: the body limit tests sit at this size and one below it.
    mux_.Handle("/big", [](ResponseWriter& w, const ServerRequest&) {
      (void)w.Write(std::string(100000, 'b'));
    });
    // Builds a handler that owns a copy of its target, because the parameters are gone by the time
    // a request arrives. The body stays empty.
    auto redirect = [](std::string to, int status) {
      return [to, status](ResponseWriter& w, const ServerRequest&) {
        w.header().Set("Location", to);
        w.WriteHeader(status);
      };
    };
    mux_.Handle("/r302", redirect("/echo", 302));
    mux_.Handle("/r307", redirect("/echo?kept", 307));
    mux_.Handle("/rloop", redirect("/rloop", 302));
    // The .invalid domain is reserved and never resolves, so a client that followed this redirect
    // would get an error instead of a response.
    mux_.Handle("/rother", redirect("http://other.invalid/", 302));
    // Holds a request open until the test opens gate_ or the request's context ends; the OnDone
    // callback opens the same gate, so one wait covers both.
    mux_.Handle("/block", [this](ResponseWriter& w, const ServerRequest& r) {
      entered_.Open();
      // Waits for the test, or for the client to go away.
      uint64_t id = r.ctx.OnDone([this] { gate_.Open(); });
      gate_.Wait();
      // Dropped before the handler returns, so that a context ending later does not open gate_
      // again after a test has reset it.
      r.ctx.RemoveOnDone(id);
      // Read after the wait, this tells a cancelled request from one the test released. It is
      // stored after gate_ opens, so waiting on gate_ alone does not make it ready: tests shut the
      // server down or poll before they check it.
      handler_saw_cancel_ = r.ctx.Done();
      (void)w.Write("released");
    });
    auto s = Server::Bind("tcp", listen, std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Start(mux_.AsHandler());
    // Taken from the server and not from listen, which may name port 0. Splitting and joining
    // gives the host and port in URL form, with brackets around an IPv6 address.
    auto hp = SplitHostPort(server_->Addr().address);
    base_ = "http://" + JoinHostPort(hp->first, hp->second);
  }

  // A dial function that counts its dials.
  Dialer countingDial() {
    // Counts before dialling, so failed attempts count as well. The returned function holds this
    // fixture and must not be called after it is gone.
    return [this](const base::Context& ctx, std::string_view n, std::string_view a) {
      dials_++;
      return Dial(ctx, n, a);
    };
  }

  ServeMux mux_;
  // Members are destroyed in reverse order, so the gates below go before the server does. TearDown
  // therefore has to end the handlers that use them first.
  std::unique_ptr<Server> server_;
  std::string base_;
  std::atomic<int> dials_{0};
  // Opened by the /block handler once it runs, so a test that waits here knows its request has
  // reached the server.
  Gate entered_;
  // Opened by the test, by the end of the request's context, or by TearDown.
  Gate gate_;
  std::atomic<bool> handler_saw_cancel_{false};
};

// Sends three requests in a row and expects one dial for all of them. Each body is read to its end
// before the next request, because a connection with an unread response cannot carry another one.
TEST_F(HTTPTest, GetAndPostThroughCustomDialReuseConnection) {
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    // The server from SetUp is replaced even for the IPv4 pass, so both passes take the same path.
    // dials_ restarts at zero for each address.
    server_->Close();
    mux_ = ServeMux();
    start(listen);
    dials_ = 0;
    auto transport = std::make_shared<Transport>(TransportOptions{.dial = countingDial()});
    Client c({.transport = transport});

    auto r = c.Get(base::Context(), base_ + "/hello");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header.Get("content-type"), "text/plain");
    EXPECT_EQ(r->content_length, 5);
    EXPECT_EQ(*r->ReadBody(), "hello");

    auto p = c.Post(base::Context(), base_ + "/echo?x=1", "text/plain", "payload");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p->ReadBody(), "POST /echo?x=1 payload");

    // A Host override reaches the server; the dial still follows the URL.
    auto req = Request::New(base::Context(), "GET", base_ + "/echo");
    req->host = "api.example.test";
    auto h = c.Do(*req);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->header.Get("X-Host"), "api.example.test");
    // The last body has to be drained too: the idle count below expects the connection back in the
    // pool.
    ASSERT_TRUE(h->ReadBody());
    EXPECT_EQ(dials_.load(), 1) << "kept-alive connection not reused";
    EXPECT_EQ(transport->IdleConnections(), 1u);
  }
}

// Follows one pool through three dials: the first request, the request after the restart, and the
// one past the idle limit. The transport's clock moves only by hand, so the restart cannot use up
// the 90 seconds.
TEST_F(HTTPTest, StaleKeptAliveConnectionIsReplacedAndIdleTimeoutHonoured) {
  base::ManualClock clock;
  auto transport = std::make_shared<Transport>(TransportOptions{
      .dial = countingDial(), .idle_conn_timeout = std::chrono::seconds(90), .clock = &clock});
  Client c({.transport = transport});
  ASSERT_TRUE(c.Get(base::Context(), base_ + "/hello")->ReadBody());
  // The server goes away and comes back on the same port: the pooled
  // connection is dead and a new one is dialled.
  std::string addr = server_->Addr().address;
  server_->Close();
  mux_ = ServeMux();
  // addr now carries the port chosen earlier, so the new server listens where the pooled
  // connection used to lead.
  start(addr);
  auto r = c.Get(base::Context(), base_ + "/hello");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r->ReadBody(), "hello");
  EXPECT_EQ(dials_.load(), 2);
  // Past the idle limit a pooled connection is not used.
  clock.Advance(std::chrono::seconds(91));
  // 91 seconds have passed against a limit of 90. The server is still up, so only the idle limit
  // can explain the third dial.
  ASSERT_TRUE(c.Get(base::Context(), base_ + "/hello")->ReadBody());
  EXPECT_EQ(dials_.load(), 3);
}

TEST_F(HTTPTest, IdlePoolKeepsItsLimit) {
  auto transport = std::make_shared<Transport>(
      TransportOptions{.dial = countingDial(), .max_idle_conns_per_host = 1});
  Client c({.transport = transport});
  // Two responses open at once need two connections; only one stays idle.
  auto a = c.Get(base::Context(), base_ + "/big");
  // The first response is still unread here, so its connection is busy and the second request has
  // to dial.
  auto b = c.Get(base::Context(), base_ + "/big");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dials_.load(), 2);
  ASSERT_TRUE(a->ReadBody());
  ASSERT_TRUE(b->ReadBody());
  // Both connections are finished, but the limit of 1 lets only one of them stay.
  EXPECT_EQ(transport->IdleConnections(), 1u);
  transport->CloseIdleConnections();
  EXPECT_EQ(transport->IdleConnections(), 0u);
  ASSERT_TRUE(c.Get(base::Context(), base_ + "/hello")->ReadBody());
  // Closing the idle connection emptied the pool, so this request had nothing to reuse.
  EXPECT_EQ(dials_.load(), 3);
}

// Covers the default policy first, then one of the test's own that stays on the first host and
// sets a lower limit.
TEST_F(HTTPTest, Redirects) {
  Client c;
  // Followed: 302 turns POST into GET without a body; 307 keeps both.
  auto r = c.Post(base::Context(), base_ + "/r302", "text/plain", "data");
  ASSERT_TRUE(r) << r.error().Message();
  // The trailing space followed by nothing shows that the body "data" was dropped along with the
  // POST.
  EXPECT_EQ(*r->ReadBody(), "GET /echo ");
  EXPECT_EQ(r->url.path, "/echo");
  auto r7 = c.Post(base::Context(), base_ + "/r307", "text/plain", "data");
  ASSERT_TRUE(r7);
  // The query comes from the Location header, and the body was sent a second time to the new
  // target.
  EXPECT_EQ(*r7->ReadBody(), "POST /echo?kept data");

  // A loop ends after 10.
  auto loop = c.Get(base::Context(), base_ + "/rloop");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos);

  // Refused by the policy: another host gives back the redirect itself.
  std::vector<std::string> seen;
  // Gets the request about to be sent and those already made, with the original one in front.
  // Returning ErrUseLastResponse ends the chain without an error and hands back the redirect;
  // another error fails the call.
  Client same_host({.check_redirect = [&](const Request& next, const std::vector<Request>& via) {
    seen.push_back(next.url.String());
    if (next.url.host != via.front().url.host) return base::Status(base::Fail(ErrUseLastResponse));
    // Stops below the 10 redirects that the default client allowed, and with its own text, so the
    // assertion can tell the two limits apart.
    if (via.size() >= 4) return base::Status(base::Fail(base::Errorf("слишком много редиректов")));
    return base::Ok();
  }});
  auto other = same_host.Get(base::Context(), base_ + "/rother");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->status, 302);
  EXPECT_EQ(other->header.Get("Location"), "http://other.invalid/");
  EXPECT_EQ(seen, std::vector<std::string>{"http://other.invalid/"});
  // This body is never read, so it is closed by hand to release its connection.
  other->body->Close();
  auto five = same_host.Get(base::Context(), base_ + "/rloop");
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().Message().find("слишком много редиректов"), std::string::npos);
}

TEST_F(HTTPTest, BodiesChunkedGzipAndCap) {
  Client c;
  auto ch = c.Get(base::Context(), base_ + "/chunked");
  ASSERT_TRUE(ch);
  // A chunked response names no length in advance, and -1 stands for that.
  EXPECT_EQ(ch->content_length, -1);
  EXPECT_EQ(ch->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(*ch->ReadBody(), "part1,part2");

  auto gz = c.Get(base::Context(), base_ + "/gzip");
  ASSERT_TRUE(gz);
  // The client asked for gzip by itself, so it also decodes the body and removes Content-Encoding:
  // the caller sees the 1000 plain bytes and a flag that they were compressed on the way.
  EXPECT_TRUE(gz->uncompressed);
  EXPECT_EQ(gz->header.Get("X-Accept-Encoding"), "gzip");
  EXPECT_FALSE(gz->header.Has("Content-Encoding"));
  EXPECT_EQ(*gz->ReadBody(), std::string(1000, 'z'));

  // A caller that names its own encoding gets the bytes as sent.
  auto req = Request::New(base::Context(), "GET", base_ + "/gzip");
  req->header.Set("Accept-Encoding", "identity");
  auto plain = c.Do(*req);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->ReadBody(), "plain");

  auto big = Request::New(base::Context(), "GET", base_ + "/big");
  // One byte below the size of /big. The call itself succeeds, and the error shows only when the
  // body is read.
  big->response_body_limit = 99999;
  auto capped = c.Do(*big);
  ASSERT_TRUE(capped);
  auto body = capped->ReadBody();
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), ErrBodyTooLarge));
  // A limit equal to the body's size passes, so the bound is inclusive.
  big->response_body_limit = 100000;
  EXPECT_EQ(c.Do(*big)->ReadBody()->size(), 100000u);
}

TEST_F(HTTPTest, ResponseHeaderTimeoutOnManualClock) {
  base::ManualClock clock;
  Client c({.transport = std::make_shared<Transport>(TransportOptions{
                .response_header_timeout = std::chrono::seconds(8), .clock = &clock})});
  // Get blocks the test's own thread, so a second thread moves the clock. Advancing before the
  // timer exists would leave the timer to count from the later time, and Get would never return.
  std::thread t([&] {
    entered_.Wait();
    // The header timer is armed when the request has gone out: wait for it.
    while (clock.Pending() == 0) std::this_thread::yield();
    clock.Advance(std::chrono::seconds(9));
  });
  auto r = c.Get(base::Context(), base_ + "/block");
  // Joined before any ASSERT can leave the function: destroying a joinable std::thread ends the
  // process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrResponseHeaderTimeout)) << r.error().Message();
  // The server's handler learns that its client left.
  gate_.Wait();
  // The gate opens from the context's callback, just before the handler stores its flag. Shutdown
  // waits for the handler to finish, so the flag is settled when it is read.
  server_->Shutdown(base::Context());
  EXPECT_TRUE(handler_saw_cancel_.load());
}

TEST_F(HTTPTest, OverallTimeoutAndCancellation) {
  base::ManualClock clock;
  Client c({.timeout = std::chrono::seconds(25), .clock = &clock});
  std::thread t([&] {
    entered_.Wait();
    // 26 seconds against a limit of 25. There is no wait for a pending timer here: the test relies
    // on the overall limit already running once the request has reached the handler.
    clock.Advance(std::chrono::seconds(26));
  });
  auto r = c.Get(base::Context(), base_ + "/block");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  gate_.Wait();

  // A fresh blocking request, cancelled by its caller.
  ASSERT_TRUE(server_->Shutdown(base::Context()));
  // Both gates are still open from the first request. Its handler has ended with the Shutdown
  // above, so closing them cannot strand it in Wait.
  entered_.Reset();
  gate_.Reset();
  mux_ = ServeMux();
  start("127.0.0.1:0");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // cancel is a structured binding, so an init capture copies it into the thread instead of
  // relying on the default capture.
  std::thread t2([&, cancel = cancel] {
    entered_.Wait();
    cancel();
  });
  auto r2 = Client().Get(ctx, base_ + "/block");
  t2.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), base::ErrCanceled)) << r2.error().Message();
}

// Sends hand-written requests over plain sockets, since a proper client would not produce them,
// and checks only the start of the status line.
TEST_F(HTTPTest, ServerRefusesBadRequests) {
  ServerOptions small;
  small.max_body_bytes = 1000;
  small.max_header_bytes = 2000;
  server_->Close();
  mux_ = ServeMux();
  start("127.0.0.1:0", small);
  std::string addr = server_->Addr().address;
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // The oversized bodies pass the cap of 1000 by one byte: one declares 1001, and the other sends
  // a chunk of size 3e9, which is hexadecimal for 1001. The declared case sends no body at all, so
  // the 413 has to come from the header alone.
  std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"declared too large", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunked too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"huge header",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"version", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500"},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rc = nettest::RawClient::Dial(addr);
    ASSERT_TRUE(rc);
    ASSERT_TRUE(rc->Send(tc.request));
    // Reading until the close also checks that the server ends the connection after each of these
    // answers. The unknown path is an ordinary request, so it asks for the close itself.
    auto out = rc->ReadUntilClose();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(out->starts_with(tc.status_line)) << *out;
  }
  // Pipelined requests on one connection are answered in order.
  auto rc = nettest::RawClient::Dial(addr);
  // Both requests go out in one write, so the server has to keep what follows the first blank line
  // for the next request. Content-Length marks where the second one ends.
  ASSERT_TRUE(
      rc->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
               "Content-Length: 3\r\n\r\nabc"));
  auto first = rc->ReadResponse();
  auto second = rc->ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ends_with("\r\n\r\nhello")) << *first;
  EXPECT_TRUE(second->ends_with("\r\n\r\nPOST /echo abc")) << *second;
}

// With oversize_to_handler set, a body over the cap is no longer answered with 413: the handler
// runs, sees the error in body_error and chooses the answer. The connection must still close,
// since the unread rest of the body would otherwise be taken for the next request.
TEST_F(HTTPTest, OversizeBodiesCanReachTheHandler) {
  server_->Close();
  mux_ = ServeMux();
  mux_.Handle("/size", [](ResponseWriter& w, const ServerRequest& r) {
    (void)w.Write(fmt::format("declared={} read={} err={}",
                              r.content_length ? std::to_string(*r.content_length) : "none",
                              r.body.size(), r.body_error.Message()));
  });
  start("127.0.0.1:0", ServerOptions{.max_body_bytes = 1000, .oversize_to_handler = true});
  std::string addr = server_->Addr().address;
  // 3e8 is hexadecimal for 1000, so one such chunk fills the cap exactly and a further byte passes
  // it.
  std::string chunk = "3e8\r\n" + std::string(1000, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* body;
    // Whether the answer must announce the close and the connection must then end.
    bool closes;
  };
  std::vector<Case> cases = {
      {"declared within the cap",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
           std::string(1000, 'a'),
       "declared=1000 read=1000 err=", false},
      // The body is never sent: the handler must not wait for it.
      {"declared over the cap", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       "declared=1001 read=0 err=http: body too large", true},
      {"chunked within the cap",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
           "0\r\n\r\n",
       "declared=none read=1000 err=", false},
      {"chunked over the cap",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
           "1\r\nb\r\n0\r\n\r\n",
       "declared=none read=1000 err=http: body too large", true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rc = nettest::RawClient::Dial(addr);
    ASSERT_TRUE(rc);
    ASSERT_TRUE(rc->Send(tc.request));
    auto out = rc->ReadResponse();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(out->starts_with("HTTP/1.1 200")) << *out;
    EXPECT_TRUE(out->ends_with(std::string("\r\n\r\n") + tc.body)) << *out;
    // Comparing the two flags checks both directions: the header must appear for an oversized body
    // and must be absent otherwise.
    EXPECT_EQ(out->find("Connection: close") != std::string::npos, tc.closes) << *out;
    if (tc.closes) {
      auto rest = rc->ReadUntilClose();
      EXPECT_TRUE(rest) << "the connection stayed open after an oversized body";
    }
  }
}

TEST_F(HTTPTest, ServerDropsClientThatNeverFinishesHeaders) {
  base::ManualClock clock;
  server_->Close();
  mux_ = ServeMux();
  start("127.0.0.1:0", ServerOptions{.clock = &clock});
  auto rc = nettest::RawClient::Dial(server_->Addr().address);
  ASSERT_TRUE(rc);
  // The blank line that would end the header is left out, so the server goes on waiting for more.
  ASSERT_TRUE(rc->Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  // Advance until the server gives up; each step is past the 10 s limit.
  base::Result<std::string> out = base::Fail(base::Error::New("not read"));
  // The server may not have started its timer when the first advance happens, so the step is
  // repeated. At 20 ms a try, 200 tries bound the wait at about 4 seconds.
  for (int i = 0; i < 200; i++) {
    clock.Advance(std::chrono::seconds(11));
    out = rc->ReadUntilClose(std::chrono::milliseconds(20));
    if (out) break;
  }
  ASSERT_TRUE(out) << "server kept a client with unfinished headers";
  // The server closes without sending a status line.
  EXPECT_EQ(*out, "");
}

// Reads the process's thread count from Linux's /proc. substr(8) skips the eight characters of
// "Threads:", and stoi skips the blanks after it. Returns -1 if the file cannot be read or has no
// such line.
int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits (bounded) until cond holds; whether it did.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the final sleep. The bound is 5000 sleeps of at least 1 ms, so a condition
  // that never holds costs five seconds or more.
  return cond();
}

TEST_F(HTTPTest, PooledServerHoldsWaitingClientsWithoutATaskEach) {
  // Outlives the server, which the test ends itself.
  static base::ManualClock clock;
  server_->Close();
  mux_ = ServeMux();
  start("127.0.0.1:0", ServerOptions{.max_workers = 2, .max_conns = 100, .clock = &clock});
  std::string addr = server_->Addr().address;
  // Taken with the server already started, so the bounds below measure only what the connections
  // add.
  int before = threadCount();

  // 40 clients that send nothing and 40 that never finish their header.
  std::vector<nettest::RawClient> waiting;
  for (int i = 0; i < 80; i++) {
    auto rc = nettest::RawClient::Dial(addr);
    ASSERT_TRUE(rc);
    // Odd clients send a header without its final blank line and even ones stay silent, 40 of
    // each.
    if (i % 2) {
      ASSERT_TRUE(rc->Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    }
    waiting.push_back(std::move(*rc));
  }
  // A dial can succeed before the server has taken the connection, so the count is polled.
  ASSERT_TRUE(eventually([&] { return server_->OpenConnections() == 80; }));
  EXPECT_LE(threadCount() - before, 1) << "the loop alone";

  // Meanwhile a client is served, kept alive and pipelined.
  auto rc = nettest::RawClient::Dial(addr);
  ASSERT_TRUE(rc);
  // The two requests name different paths, so the answers show that they come back in order.
  ASSERT_TRUE(rc->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: y\r\n\r\n"));
  auto one = rc->ReadResponse();
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_TRUE(one->ends_with("hello")) << *one;
  auto two = rc->ReadResponse();
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_TRUE(two->ends_with("GET /echo ")) << *two;
  ASSERT_TRUE(rc->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto three = rc->ReadResponse();
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->ends_with("hello"));

  // A client that leaves while its handler runs ends the handler's context.
  auto gone = nettest::RawClient::Dial(addr);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered_.Wait();
  gone->conn().Close();
  gate_.Wait();
  // Polled because the handler stores the flag only after gate_ has opened.
  EXPECT_TRUE(eventually([&] { return handler_saw_cancel_.load(); }));
  EXPECT_LE(threadCount() - before, 3) << "the loop and two workers at most";

  // The header limit, on the server's clock: every waiting client goes.
  clock.Advance(std::chrono::seconds(11));
  // Eleven seconds cover both kinds of waiting client, the silent and the half finished, and both
  // are closed without a byte sent.
  for (auto& w : waiting) {
    auto out = w.ReadUntilClose();
    ASSERT_TRUE(out) << "kept past the header limit";
    EXPECT_EQ(*out, "");
  }
  // The kept-alive client waits on its idle limit, longer.
  ASSERT_TRUE(rc->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto four = rc->ReadResponse();
  EXPECT_TRUE(four && four->ends_with("hello"));
  server_.reset();  // before its clock goes
}

TEST_F(HTTPTest, PooledServerPastItsBoundClosesTheLongestWaiting) {
  server_->Close();
  mux_ = ServeMux();
  start("127.0.0.1:0", ServerOptions{.max_workers = 1, .max_conns = 3});
  std::string addr = server_->Addr().address;
  std::vector<nettest::RawClient> cs;
  for (int i = 0; i < 3; i++) {
    auto rc = nettest::RawClient::Dial(addr);
    ASSERT_TRUE(rc);
    cs.push_back(std::move(*rc));
    // Waiting for the count after each dial fixes the order in which the server sees the clients,
    // so cs[0] is certain to have waited longest.
    ASSERT_TRUE(eventually([&] { return server_->OpenConnections() == size_t(i + 1); }));
  }
  // One more than max_conns allows. The server makes room by closing the oldest waiter and does
  // not turn the newcomer away.
  auto fourth = nettest::RawClient::Dial(addr);
  ASSERT_TRUE(fourth);
  auto first = cs[0].ReadUntilClose();
  ASSERT_TRUE(first) << "the first waiter was kept";
  EXPECT_EQ(*first, "");
  ASSERT_TRUE(fourth->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto out = fourth->ReadResponse();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->ends_with("hello"));
  // Shutdown closes the waiting ones and returns.
  EXPECT_TRUE(server_->Shutdown(base::Context()));
  EXPECT_TRUE(cs[1].ReadUntilClose());
}

// Runs both ends of Shutdown on one fixture: first without a limit while a request is being
// released, then with a deadline while the handler stays blocked.
TEST_F(HTTPTest, ShutdownWaitsForRunningRequestsThenForces) {
  // Graceful: the running request finishes and its client gets the answer.
  std::thread client([&] {
    auto r = Client().Get(base::Context(), base_ + "/block");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r->ReadBody(), "released");
  });
  entered_.Wait();
  // An idle kept-alive connection does not hold the shutdown up.
  auto idle = nettest::RawClient::Dial(server_->Addr().address);
  ASSERT_TRUE(idle);
  while (server_->OpenConnections() < 2) std::this_thread::yield();
  // Once the listener is gone Shutdown is under way: release the request.
  std::thread opener([&] {
    while (Dial(base::Context(), "tcp", server_->Addr().address)) std::this_thread::yield();
    gate_.Open();
  });
  // Blocks until the running request is done, which needs gate_. The opener thread opens it once
  // dialling fails, so the request is certain to finish while Shutdown is already under way.
  auto s = server_->Shutdown(base::Context());
  EXPECT_TRUE(s) << s.error().Message();
  opener.join();
  client.join();
  // The handler was released by the gate, not by the end of its context.
  EXPECT_FALSE(handler_saw_cancel_.load());
  EXPECT_FALSE(Dial(base::Context(), "tcp", server_->Addr().address));

  // Forced: the limit passes, the handler's context ends, Shutdown says so.
  mux_ = ServeMux();
  entered_.Reset();
  gate_.Reset();
  start("127.0.0.1:0");
  std::thread client2([&] { (void)Client().Get(base::Context(), base_ + "/block"); });
  entered_.Wait();
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10), clock);
  // The deadline was fixed at 10 seconds when ctx was made, so advancing by 11 ends it whether
  // Shutdown has begun waiting or not.
  std::thread advancer([&] { clock.Advance(std::chrono::seconds(11)); });
  auto forced = server_->Shutdown(ctx);
  advancer.join();
  client2.join();
  ASSERT_FALSE(forced);
  EXPECT_TRUE(base::Is(forced.error(), base::ErrDeadlineExceeded));
  // Nobody in the test opened this gate since the reset, so passing here shows that the handler's
  // context ended.
  gate_.Wait();
  cancel();
}

// A server that answers each connection with fixed bytes, whatever it asked.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    auto l = Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    // Started last, because the thread uses listener_ and reply_. It serves one connection at a
    // time and ends when Accept fails.
    thread_ = std::thread([this] {
      while (auto c = listener_->Accept(base::Context())) {
        std::string head;
        uint8_t b[1024];
        // The whole request head is read before the answer goes out. Closing a socket with unread
        // input can reset the connection, and the client could then lose the reply.
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(b);
          if (!n || *n == 0) break;
          head.append(reinterpret_cast<char*>(b), *n);
        }
        (void)(*c)->Write(reply_);
        (void)(*c)->Close();
      }
    });
  }
  // Closing the listener makes the pending Accept fail, which ends the loop. The join must come
  // before the members the thread uses are destroyed.
  ~RawReplyServer() {
    (void)listener_->Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + listener_->Addr().address + "/"; }

 private:
  std::string reply_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

// A 1xx, 204 or 304 answer carries no body, whatever length its header
// names: the response says so instead of promising bytes that never come.
TEST(HTTPClientTest, NoBodyStatusesDeclareNoLength) {
  struct Case {
    std::string reply;
    int status;
    int64_t length;
  };
  // The first two replies name 25 and 7 bytes but send none, so the expected length is 0. The 200
  // reply is the control: there the named length counts.
  std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\nContent-Length: 25\r\n\r\n", 204, 0},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", 304, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    RawReplyServer srv(tc.reply);
    Client c;
    auto r = c.Get(base::Context(), srv.URL());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->content_length, tc.length);
    auto body = r->ReadBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(int64_t(body->size()), tc.length);
  }
}

// A connection that hands out a scripted reply in the pieces given, one per
// read, and swallows what is written.
class PieceConn final : public Conn {
 public:
  explicit PieceConn(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Zero bytes means the end of the stream. A piece must therefore not be empty, or it would
    // read as the end too early.
    if (next_ == pieces_.size()) return size_t(0);
    std::string& p = pieces_[next_];
    size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    // A piece larger than the buffer is handed out over several reads: with a buffer of 2, "hello"
    // comes as "he", "ll" and "o". Two pieces never share one read.
    p.erase(0, n);
    if (p.empty()) next_++;
    return n;
  }
  // Claims the whole buffer was written, so the client goes on to read the reply.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return buf.size(); }
  base::Status Close() override { return {}; }
  base::Status CloseWrite() override { return {}; }
  base::Status SetReadDeadline(base::Time) override { return {}; }
  base::Status SetWriteDeadline(base::Time) override { return {}; }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

// The end of a chunked body may arrive a byte at a time: the last chunk's
// line, then each byte of the final blank line. The parser once stopped the
// process on an assertion there; the body must simply end.
TEST(HTTPClientTest, ChunkedEndArrivingByteByByte) {
  struct Case {
    std::vector<std::string> body;
    std::string want;
  };
  // In the first case the reads after the header return "0\r\n", "\r" and "\n", so the body ends
  // three bytes into the final five with nothing but single bytes to follow. The second puts a
  // real chunk of 2 bytes in front.
  std::vector<Case> cases = {
      {{"0\r\n", "\r", "\n"}, ""},
      {{"2\r\nok\r\n", "0\r\n", "\r", "\n"}, "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    TransportOptions o;
    // The script holds a single reply, so the connection has nothing to give a second request.
    o.disable_keep_alives = true;
    // Ignores the address it is given, so the host name in the URL is never looked up. The header
    // is a piece of its own and does not share a read with the body.
    o.dial = [&](const base::Context&, std::string_view,
                 std::string_view) -> base::Result<ConnPtr> {
      std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"};
      pieces.insert(pieces.end(), tc.body.begin(), tc.body.end());
      return std::make_unique<PieceConn>(std::move(pieces));
    };
    Client c(ClientOptions{.transport = std::make_shared<Transport>(o)});
    auto r = c.Get(base::Context(), "http://chunks.test/");
    ASSERT_TRUE(r) << r.error().Message();
    auto body = r->ReadBody();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, tc.want);
  }
}

// Shutdown returns only when the connection tasks are done with what the
// handler captured: the caller may free it next. Here the last holder of the
// handler is a connection task that ends while Shutdown waits for it.
TEST(HTTPServerTest, ShutdownReturnsAfterTheTasksLetTheHandlerGo) {
  std::atomic<bool> gone{false};
  struct Witness {
    explicit Witness(std::atomic<bool>* g) : gone(g) {}
    std::atomic<bool>* gone;
    ~Witness() {
      // Slow to go, so that returning before it has gone shows.
      for (int i = 0; i < 20000; i++) std::this_thread::yield();
      *gone = true;
    }
  };
  Gate entered, release;
  auto s = Server::Bind("tcp", "127.0.0.1:0");
  ASSERT_TRUE(s) << s.error().Message();
  Server& server = **s;
  Handler h;
  {
    // Each copy of the handler shares this witness, so its destructor runs when the last copy is
    // gone. Leaving the block drops the test's own reference.
    auto w = std::make_shared<Witness>(&gone);
    h = [w, &entered, &release](ResponseWriter& rw, const ServerRequest&) {
      entered.Open();
      release.Wait();
      (void)rw.Write("ok");
    };
  }
  // Moved into the thread and from there into Serve, so the test keeps no copy that would hold the
  // witness. The lambda is mutable because moving out of a capture changes it.
  std::thread serving([&server, h = std::move(h)]() mutable { (void)server.Serve(std::move(h)); });
  auto hp = SplitHostPort(server.Addr().address);
  std::thread client([url = "http://" + JoinHostPort(hp->first, hp->second)] {
    auto r = Client().Get(base::Context(), url);
    if (r) (void)r->ReadBody();
  });
  entered.Wait();
  bool goneAtReturn = false;
  std::thread stopper([&] {
    (void)server.Shutdown(base::Context());
    // Read on the same thread right after Shutdown returns, before anything else can give the
    // witness more time to go.
    goneAtReturn = gone;
  });
  // Shutdown has to be running before the request is released. Joining first also leaves the
  // connection task as the last holder of the handler.
  serving.join();  // the listener is closed: Serve has let its copy go
  release.Open();
  stopper.join();
  client.join();
  EXPECT_TRUE(goneAtReturn);
}

TEST_F(HTTPTest, CurlAgainstServer) {
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    server_->Close();
    mux_ = ServeMux();
    start(listen);
    // One curl run sends the same form data to three URLs. "-D -" prints the response headers to
    // standard output, where the 404 status line is looked for; curl still exits with 0, since an
    // HTTP error does not count as a failure without -f.
    auto r = nettest::Run({"curl", "-sS", "--max-time", "10", "-D", "-", "-d", "curl-data",
                           base_ + "/echo", base_ + "/chunked", base_ + "/nope"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->first, 0) << r->second;
    const std::string& out = r->second;
    EXPECT_NE(out.find("POST /echo curl-data"), std::string::npos) << out;
    EXPECT_NE(out.find("part1,part2"), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos) << out;
    EXPECT_NE(out.find("404 page not found"), std::string::npos) << out;
    // A body larger than curl sends at once (Expect: 100-continue).
    std::string big(200000, 'q');
    std::string path = fmt::format("/tmp/netio-curl-{}.txt", ::getpid());
    // The temporary stream closes at the end of the statement, so the file is complete before curl
    // opens it.
    std::ofstream(path) << big;
    auto r2 = nettest::Run(
        {"curl", "-sS", "--max-time", "10", "--data-binary", "@" + path, base_ + "/echo"});
    ::unlink(path.c_str());
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->second, "POST /echo " + big);
  }
}

TEST(HTTPPeerTest, ClientAgainstPythonHttpServer) {
  std::string dir = fmt::format("/tmp/netio-py-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/index.txt") << "from python";
  std::ofstream(dir + "/blob.bin") << std::string(300000, 'p');
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    // The port is chosen first because it has to be on Python's command line. The test then waits
    // until something listens there, as the process takes a while to start.
    int port = nettest::FreePort(v6);
    auto p =
        nettest::Process::Start({"/usr/bin/python3", "-m", "http.server", "--bind", v6 ? "::1" : "127.0.0.1",
                                 "--directory", dir, std::to_string(port)});
    ASSERT_TRUE(p);
    std::string hostport = v6 ? fmt::format("[::1]:{}", port) : fmt::format("127.0.0.1:{}", port);
    ASSERT_TRUE(nettest::WaitForListener(hostport)) << p->Output();
    Client c;
    auto r = c.Get(base::Context(), "http://" + hostport + "/index.txt");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(*r->ReadBody(), "from python");
    auto blob = c.Get(base::Context(), "http://" + hostport + "/blob.bin");
    ASSERT_TRUE(blob);
    // The length comes from the Content-Length that Python sends; the next check confirms that as
    // many bytes arrive.
    EXPECT_EQ(blob->content_length, 300000);
    EXPECT_EQ(blob->ReadBody()->size(), 300000u);
    auto missing = c.Get(base::Context(), "http://" + hostport + "/none");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    missing->body->Close();
  }
  std::filesystem::remove_all(dir);
}

TEST(HTTPSTest, ClientAndCurlAgainstTestServer) {
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    // The handler answers with the path, so the two clients below can be told apart by what they
    // asked for.
    auto srv = nettest::HTTPSServer::Start(
        [](ResponseWriter& w, const ServerRequest& r) { (void)w.Write("secure " + r.path); },
        listen);
    ASSERT_TRUE(srv) << srv.error().Message();
    // These settings make the client accept the test server's certificate, which the default
    // client further down refuses.
    Client c(
        {.transport = std::make_shared<Transport>(TransportOptions{.tls = (*srv)->ClientTLS()})});
    auto r = c.Get(base::Context(), (*srv)->URL() + "/x");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r->ReadBody(), "secure /x");

    // Without the test root: refused.
    auto refused = Client().Get(base::Context(), (*srv)->URL() + "/x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrCertificate)) << refused.error().Message();

    std::string ca = fmt::format("/tmp/netio-ca-{}.pem", ::getpid());
    // curl gets the same root as a PEM file, named after the process id so that parallel runs do
    // not share it.
    std::ofstream(ca) << (*srv)->CA().RootPEM();
    auto curl =
        nettest::Run({"curl", "-sS", "--max-time", "10", "--cacert", ca, (*srv)->URL() + "/curl"});
    ::unlink(ca.c_str());
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->second, "secure /curl");
  }
}

TEST(HTTPSTest, ChainOnDemandReachesVerifyHook) {
  auto srv = nettest::HTTPSServer::Start(
      [](ResponseWriter& w, const ServerRequest& r) { (void)w.Write("ok " + r.host); });
  ASSERT_TRUE(srv);
  (*srv)->SetChain("site.test", {.hosts = {"site.test"},
                                 .intermediates = {{"Russian Trusted Sub CA", "Минцифры России"}}});
  std::string addr = (*srv)->Address();
  // Joins two changes: the dial sends every address to the test server, while the URL keeps the
  // name site.test for the certificate check and the Host header.
  TransportOptions to;
  // The site's name dials the test server.
  to.dial = [addr](const base::Context& ctx, std::string_view n, std::string_view) {
    return Dial(ctx, n, addr);
  };
  to.tls = (*srv)->ClientTLS();
  std::vector<std::string> issuers;
  // Runs on a chain that has already been verified and notes the issuer's organisation of each
  // certificate in it. A certificate without one adds an empty string, so positions still match
  // the chain.
  to.tls.verify_connection = [&](const ConnectionState& st) {
    for (auto& c : st.verified_chains.at(0)) {
      issuers.push_back(c.issuer_org.empty() ? "" : c.issuer_org.front());
    }
    return base::Ok();
  };
  Client c({.transport = std::make_shared<Transport>(to)});
  auto r = c.Get(base::Context(), "https://site.test/");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r->ReadBody(), "ok site.test");
  // Ordered from leaf to root: the leaf names the added intermediate as its issuer, the
  // intermediate names the root, and the root names itself.
  EXPECT_EQ(issuers, (std::vector<std::string>{"Минцифры России", "JUX Test", "JUX Test"}));
}

TEST(URLTest, ParseAndResolve) {
  auto u = URL::Parse("https://[::1]:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  // The host is kept without brackets; they return wherever a port may follow. The fragment is not
  // part of what is sent to a server.
  EXPECT_EQ(u->HostPort(), "[::1]:8443");
  EXPECT_EQ(u->RequestURI(), "/a/b?x=1");
  EXPECT_EQ(u->HostHeader(), "[::1]:8443");
  EXPECT_EQ(URL::Parse("http://h")->HostPort(), "h:80");
  // A port that is the scheme's default is left out of the Host header, while HostPort above fills
  // in a missing one for dialling.
  EXPECT_EQ(URL::Parse("https://h:443/")->HostHeader(), "h");
  struct Case {
    const char* ref;
    const char* want;
  };
  // Each reference is resolved against /a/b?x=1. "c" replaces the last segment and gives /a/c,
  // "../c?y" also drops /a, and "?q" keeps the path but replaces the query. "//other/x" keeps only
  // the scheme.
  for (auto [ref, want] :
       {Case{"/c", "https://[::1]:8443/c"}, Case{"c", "https://[::1]:8443/a/c"},
        Case{"../c?y", "https://[::1]:8443/c?y"}, Case{"//other/x", "https://other/x"},
        Case{"http://o:1/", "http://o:1/"}, Case{"?q", "https://[::1]:8443/a/b?q"}}) {
    auto r = u->Resolve(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(r->String(), want) << ref;
  }
  // In order: an unsupported scheme, no host, a port above 65535, user information, no scheme, a
  // space in the path and an unclosed bracket.
  for (const char* bad : {"ftp://h/", "http://", "http://h:99999/", "http://u@h/", "h/x",
                          "http://h/a b", "http://[::1/"}) {
    EXPECT_FALSE(URL::Parse(bad)) << bad;
  }
  Header h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  // A line break in the value would start a header line of its own, so the entry is dropped whole.
  h.Add("X-Bad", "a\r\nInjected: 1");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(h.Has("X-Bad"));
  // Replaces both earlier values, and the lookup below finds the result under another spelling of
  // the name.
  h.Set("X-A", "3");
  EXPECT_EQ(h.Get("x-a"), "3");
}

}  // namespace
}  // namespace netio
