/*
 * Runs the probe against real sockets on loopback. ScriptedSocks plays the SOCKS5 server: it
 * answers from a script, records what its first connection sent, and can carry the stream on to a
 * real HTTP server, which ProbeCheck supplies. The dial tests compare the recorded bytes with the
 * expected exchange; the Check and ExitIP tests look at the outcome of a whole request. received
 * blocks until the server has finished with the first connection, so that connection has to be
 * closed before a test asks for the record.
 */
#include "internal/probe/probe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"

namespace jux::probe {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The rows sit on both sides of each limit: 0 and 1, 499 and 500. The last one shows that an error
// outweighs a good status.
TEST(ProbeResult, OKNeedsNoErrorAndAStatusBelow500) {
  struct Case {
    int status;
    bool err;
    bool ok;
  } cases[] = {
      {0, false, false},  {1, false, true},    {204, false, true},
      {499, false, true}, {500, false, false}, {204, true, false},
  };
  for (const Case& c : cases) {
    Result r;
    r.Status = c.status;
    if (c.err) r.Err = base::Error::New("probe: ядро не слушает SOCKS");
    EXPECT_EQ(r.OK(), c.ok) << c.status << " err=" << c.err;
  }
}

TEST(ProbeShortErr, CutsAfter90Bytes) {
  EXPECT_EQ(shortErr({}), "");
  std::string ninety(90, 'e');
  EXPECT_EQ(shortErr(base::Error::New(ninety)), ninety);
  EXPECT_EQ(shortErr(base::Error::New(ninety + "x")), ninety + "…");
  // The cut counts bytes, and never leaves half a character behind.
  std::string cyr;
  while (cyr.size() < 100) cyr += "ж";  // two bytes each
  // Byte 90 of this text is the second half of a character, so the cut falls back to 89: the a and
  // 44 whole characters. In the next line byte 90 starts a character, and the full 90 bytes stay.
  EXPECT_EQ(shortErr(base::Error::New("a" + cyr)), "a" + cyr.substr(0, 88) + "…");
  EXPECT_EQ(shortErr(base::Error::New(cyr)), cyr.substr(0, 90) + "…");
}

// A SOCKS5 server on loopback that answers one connection from a script and
// records every byte it was sent. With forward set, it carries the CONNECT
// to its destination once the script's reply is out.
class ScriptedSocks {
 public:
  struct Script {
    Bytes method = {0x05, 0x00};
    Bytes reply = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    std::string after;  // written once the reply is out
    bool forward = false;
    bool silent = false;  // answers nothing at all
    bool hangUp = false;  // ends its side after the reply
  };

  explicit ScriptedSocks(Script s) : script_(std::move(s)) {
    // Listening starts before the constructor returns, so a test may dial at once. Port 0 lets the
    // system choose a free one, which port reads back.
    listener_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    acceptor_ = std::thread([this] {
      for (int n = 0;; n++) {
        auto accepted = listener_->Accept(base::Context::Background());
        if (!accepted) return;
        std::shared_ptr<netio::Conn> c(std::move(*accepted));
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        // The worker shares ownership of the connection, so it outlives the loop's variable. The
        // first connection is the one recorded.
        workers_.emplace_back([this, c, n] { serve(*c, n == 0); });
      }
    });
  }
  ~ScriptedSocks() {
    (void)listener_->Close();
    // With the acceptor gone, nothing adds to conns_ or workers_ any more, so the lists taken
    // below are complete.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      workers = std::move(workers_);
    }
    // Joined without the lock: a worker takes mu_ to record bytes and to set done_, so joining
    // under it could wait forever.
    for (auto& t : workers) t.join();
  }
  int64_t port() const {
    auto hp = netio::SplitHostPort(listener_->Addr().address);
    return std::stoll(hp->second);
  }
  // Everything the first connection received, once the client has closed it.
  Bytes received() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return done_; });
    return got_;
  }
  size_t connections() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  // Reads n bytes, into the record when asked; false at the end of the stream.
  bool take(netio::Conn& c, bool record, size_t n, Bytes* into = nullptr) {
    Bytes b(n);
    // The bytes of a read that ends early are not recorded: b goes into got_ once it is full.
    if (!netio::ReadFull(c, b)) return false;
    if (record) {
      std::lock_guard lk(mu_);
      got_.insert(got_.end(), b.begin(), b.end());
    }
    if (into) *into = b;
    return true;
  }
  void drain(netio::Conn& c, bool record) {
    uint8_t buf[4096];
    for (;;) {
      auto n = c.Read(buf);
      if (!n || *n == 0) return;
      if (!record) continue;
      std::lock_guard lk(mu_);
      got_.insert(got_.end(), buf, buf + *n);
    }
  }

  // done_ is set however exchange returns, also when the client hangs up early; otherwise received
  // would wait forever.
  void serve(netio::Conn& c, bool record) {
    exchange(c, record);
    if (!record) return;
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  // Follows a client through the greeting (3 bytes), the request's fixed part (4), the name's
  // length (1), the name and the port (2). A missing part ends the exchange.
  void exchange(netio::Conn& c, bool record) {
    if (script_.silent) return drain(c, record);
    if (!take(c, record, 3)) return;
    (void)c.Write(std::span<const uint8_t>(script_.method));
    Bytes len, host, port;
    if (!take(c, record, 4) || !take(c, record, 1, &len)) return;
    if (!take(c, record, len[0], &host) || !take(c, record, 2, &port)) return;
    (void)c.Write(std::span<const uint8_t>(script_.reply));
    if (!script_.after.empty()) (void)c.Write(script_.after);
    // Half-closes: the client meets the end of the stream inside the reply, while its own bytes
    // can still be read.
    if (script_.hangUp) (void)c.CloseWrite();
    if (!script_.forward) return drain(c, record);
    std::string dest =
        std::string(host.begin(), host.end()) + ":" + std::to_string(port[0] << 8 | port[1]);
    auto up = netio::Dial(base::Context::Background(), "tcp", dest);
    if (!up) return;
    std::shared_ptr<netio::Conn> u(std::move(*up));
    // One thread per direction. Whichever side ends first, its loop closes the opposite
    // connection, which ends the other loop. The join at the end keeps c, held by reference, valid
    // for as long as the thread uses it.
    std::thread back([u, &c] {
      uint8_t buf[16384];
      for (;;) {
        auto n = u->Read(buf);
        if (!n || *n == 0) break;
        if (!c.Write(std::span<const uint8_t>(buf, *n))) break;
      }
      (void)c.Close();
    });
    uint8_t buf[16384];
    for (;;) {
      auto n = c.Read(buf);
      if (!n || *n == 0) break;
      if (!u->Write(std::span<const uint8_t>(buf, *n))) break;
    }
    (void)u->Close();
    back.join();
  }

  // Set before the acceptor starts and not changed afterwards, so the workers read it without the
  // lock.
  Script script_;
  std::unique_ptr<netio::Listener> listener_;
  std::thread acceptor_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::thread> workers_;
  Bytes got_;
  bool done_ = false;
};

const Bytes kGreeting = {0x05, 0x01, 0x00};

// The expected request: for a.b and port 1 it is 05 01 00 03, then 03, the three characters, and
// 00 01.
Bytes connectTo(std::string_view host, uint8_t hi, uint8_t lo) {
  return cat({{0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(host.size())}, bytes(host), {hi, lo}});
}

TEST(ProbeSocksDial, SendsTheDestinationAsANameAndReadsEachBoundAddressType) {
  // The replies leave 6, 18, 2 and 5 bytes to read after the address type and any length byte.
  // Reading too few or too many would shift the payload that follows.
  struct Case {
    const char* what;
    std::string dest;
    Bytes reply;
    Bytes request;
  } cases[] = {
      {"an IP literal goes as text",
       "1.2.3.4:80",
       {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x1f, 0x90},
       connectTo("1.2.3.4", 0x00, 0x50)},
      {"a name of 255 bytes",
       std::string(255, 'h') + ":443",
       {0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb},
       connectTo(std::string(255, 'h'), 0x01, 0xbb)},
      {"a bound name of length 0 still has its port",
       "example.com:65535",
       {0x05, 0x00, 0x00, 0x03, 0x00, 0x12, 0x34},
       connectTo("example.com", 0xff, 0xff)},
      {"a bound name", "example.com:1",
       cat({{0x05, 0x00, 0x00, 0x03, 0x03}, bytes("abc"), {0x00, 0x01}}),
       connectTo("example.com", 0x00, 0x01)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What follows the reply must reach the caller whole: the exchange
    // consumed exactly the reply's bytes.
    ScriptedSocks socks({.reply = c.reply, .after = "payload"});
    auto conn = socksDial(base::Context::Background(), socks.port(), c.dest, base::seconds(5));
    ASSERT_TRUE(conn) << conn.error().Message();
    std::string first(7, '\0');
    ASSERT_TRUE(
        netio::ReadFull(**conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(first.data()), 7)));
    EXPECT_EQ(first, "payload");
    (void)(*conn)->Close();
    // received returns once the server sees the end of the stream, so the Close above has to come
    // first.
    EXPECT_EQ(socks.received(), cat({kGreeting, c.request}));
  }
}

TEST(ProbeSocksDial, Failures) {
  struct Case {
    const char* what;
    ScriptedSocks::Script script;
    std::string dest;
    std::string err;
    Bytes sent;  // everything the server got
  } cases[] = {
      {"a refused method",
       {.method = {0x05, 0xff}},
       "a.b:1",
       "probe: SOCKS5 отказал в методе авторизации",
       kGreeting},
      {"another version",
       {.method = {0x04, 0x00}},
       "a.b:1",
       "probe: SOCKS5 отказал в методе авторизации",
       kGreeting},
      {"a host of 256 bytes, refused before the request",
       {},
       std::string(256, 'h') + ":1",
       "probe: слишком длинное имя хоста",
       kGreeting},
      {"a reply code",
       {.reply = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
       "a.b:1",
       "probe: SOCKS5 вернул ошибку 0x05",
       cat({kGreeting, connectTo("a.b", 0, 1)})},
      {"an unknown address type",
       {.reply = {0x05, 0x00, 0x00, 0x09}},
       "a.b:1",
       "probe: неизвестный тип адреса 0x09",
       cat({kGreeting, connectTo("a.b", 0, 1)})},
      {"a reply cut short",
       {.reply = {0x05, 0x00, 0x00, 0x01, 1, 2}, .hangUp = true},
       "a.b:1",
       "*",
       cat({kGreeting, connectTo("a.b", 0, 1)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSocks socks(c.script);
    auto conn = socksDial(base::Context::Background(), socks.port(), c.dest, base::seconds(5));
    ASSERT_FALSE(conn);
    // The text of a broken-off read belongs to the network layer, so the star stands for any
    // message.
    if (c.err != "*") {
      EXPECT_EQ(conn.error().Message(), c.err);
    }
    // The failed exchange closed its connection: the server saw the end.
    EXPECT_EQ(socks.received(), c.sent);
  }

  auto bad = socksDial(base::Context::Background(), 1, "no-port", base::seconds(1));
  EXPECT_FALSE(bad);
  bad = socksDial(base::Context::Background(), 1, "host:http", base::seconds(1));
  EXPECT_FALSE(bad);
}

TEST(ProbeSocksDial, ClosedPortAndDeadline) {
  int64_t closed;
  {
    // Borrows a free port number: l is destroyed at the end of the block, leaving a port that
    // nothing is meant to listen on.
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    closed = std::stoll(netio::SplitHostPort((*l)->Addr().address)->second);
  }
  auto conn = socksDial(base::Context::Background(), closed, "a.b:1", base::seconds(5));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("probe: ядро не слушает SOCKS: "))
      << conn.error().Message();

  // A silent server: the context's deadline ends the exchange, not the
  // hour-long limit.
  ScriptedSocks silent({.silent = true});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::milliseconds(50));
  conn = socksDial(ctx, silent.port(), "a.b:1", base::hours(1));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), netio::ErrTimeout)) << conn.error().Message();
  // The greeting went out before the wait, and socksDial closed the connection on the timeout,
  // which lets received return.
  EXPECT_EQ(silent.received(), kGreeting);
}

// A plain HTTP page on loopback reached through the forwarding SOCKS server.
class ProbeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = netio::Server::Bind("tcp", "127.0.0.1:0");
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    server_->Start([this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      if (r.path == "/204") {
        w.WriteHeader(204);
      } else if (r.path == "/moved") {
        w.header().Set("Location", "/204");
        w.WriteHeader(302);
      } else if (r.path == "/503") {
        w.WriteHeader(503);
      } else if (r.path == "/ip") {
        (void)w.Write(" 127.0.0.1\n" + std::string(100, 'x'));
      } else if (r.path == "/endless") {
        // 5000 bytes of a body that never ends: the check reads 4096 and
        // stops waiting.
        (void)w.Write(std::string(5000, 'b'));
        (void)w.Flush();
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return released_; });
      }
    });
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      // Set before the server is closed, because a handler held in /endless does not return until
      // released_ is true.
      released_ = true;
      cv_.notify_all();
    }
    server_->Close();
  }
  std::string url(std::string_view path) {
    return "http://" + server_->Addr().address + std::string(path);
  }

  std::unique_ptr<netio::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(ProbeCheck, StatusTimesAndTheBodyCap) {
  struct Case {
    const char* path;
    int status;
    bool ok;
  } cases[] = {
      {"/204", 204, true}, {"/moved", 204, true}, {"/503", 503, false}, {"/endless", 200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedSocks socks({.forward = true});
    Result r = Check(base::Context::Background(), socks.port(), url(c.path), base::seconds(10));
    // A 503 is still a reply: Err stays nil, and the status alone makes OK false.
    ASSERT_FALSE(r.Err) << r.Err.Message();
    // Never a kept connection: the redirect opened a second one.
    EXPECT_EQ(socks.connections(), std::string_view(c.path) == "/moved" ? 2u : 1u);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.OK(), c.ok);
    EXPECT_GT(r.Handshake, base::Duration::zero());
    // The clock behind TTFB starts before the request dials, so the set-up time lies inside it.
    EXPECT_GE(r.TTFB, r.Handshake);
    EXPECT_EQ(r.ExitIP, "");
  }
}

TEST_F(ProbeCheck, Failures) {
  // No request can be built from this text, so no dial takes place and Handshake keeps its 0.
  Result r = Check(base::Context::Background(), 1, "::not a url", base::seconds(1));
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Handshake, base::Duration::zero());

  ScriptedSocks refusing({.reply = {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0}});
  r = Check(base::Context::Background(), refusing.port(), url("/204"), base::seconds(5));
  ASSERT_TRUE(r.Err);
  // The dial's error comes back through the HTTP client, so its text is searched for within the
  // message, not compared whole.
  EXPECT_NE(r.Err.Message().find("probe: SOCKS5 вернул ошибку 0x04"), std::string::npos)
      << r.Err.Message();
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.TTFB, base::Duration::zero());
  EXPECT_GT(r.Handshake, base::Duration::zero());
}

TEST_F(ProbeCheck, ExitIPReadsAtMost64BytesAsTheyCame) {
  Pages saved = DefaultPages();
  SetDefaultPages({.Check = saved.Check, .ExitIP = url("/ip")});
  ScriptedSocks socks({.forward = true});
  auto ip = ExitIP(base::Context::Background(), socks.port(), base::seconds(10));
  // Put back before the first ASSERT, which leaves the test on failure and would keep this page
  // set for the tests that follow.
  SetDefaultPages(saved);
  ASSERT_TRUE(ip) << ip.error().Message();
  // The address line is 11 bytes with its space and newline, so 53 of the x characters fit.
  EXPECT_EQ(*ip, (" 127.0.0.1\n" + std::string(100, 'x')).substr(0, 64));
}

}  // namespace
}  // namespace jux::probe
