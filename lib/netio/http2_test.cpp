#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "lib/netio/http2.h"
#include "lib/netio/http_client.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"
#include "lib/netio/testing/process.h"
#include "lib/netio/testing/test_ca.h"

namespace netio {
namespace {

namespace fs = std::filesystem;

// The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A scratch folder with the test CA's certificate for 127.0.0.1 and files.
class Scratch {
 public:
  Scratch() {
    // The process id separates test processes that run side by side and the counter separates
    // folders within one: process 4242 gets jux-h2-4242-0, then jux-h2-4242-1.
    dir_ = fs::temp_directory_path() / fmt::format("jux-h2-{}-{}", getpid(), counter()++);
    fs::create_directories(dir_ / "www");
    ca_ = std::move(*nettest::TestCA::New());
    auto kp = ca_->Issue({.hosts = {"127.0.0.1", "localhost"}});
    writeFile(dir_ / "cert.pem", kp->cert_pem);
    writeFile(dir_ / "key.pem", kp->key_pem);
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path dir() const { return dir_; }
  nettest::TestCA& ca() { return *ca_; }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  fs::path dir_;
  std::unique_ptr<nettest::TestCA> ca_;
};

// nghttpd serving a folder over TLS with ALPN h2, echoing uploads.
struct Nghttpd {
  // Declared before proc and so destroyed after it: the folder with the key and the served files
  // outlives the process handle.
  Scratch scratch;
  int port = 0;
  std::optional<nettest::Process> proc;

  explicit Nghttpd(std::vector<std::string> extra = {}) {
    port = nettest::FreePort();
    std::vector<std::string> argv = {"/usr/sbin/nghttpd", "-a",          "127.0.0.1",
                                     "--echo-upload",     "-d",          (scratch.dir() / "www").string()};
    // Options have to come before the port, key and certificate, which nghttpd takes by position
    // at the end.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::to_string(port));
    argv.push_back((scratch.dir() / "key.pem").string());
    argv.push_back((scratch.dir() / "cert.pem").string());
    auto p = nettest::Process::Start(argv);
    EXPECT_TRUE(p) << p.error().Message();
    proc.emplace(std::move(*p));
    // The process starts before it listens; without this wait the first dial could be refused.
    auto st = nettest::WaitForListener(fmt::format("127.0.0.1:{}", port));
    EXPECT_TRUE(st) << st.error().Message() << proc->Output();
  }
  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port, path);
  }
};

struct CountingDial {
  // Shared with the dialers made here, so a dialer copied into a transport still adds to the count
  // the test reads. It is atomic because requests may dial from several threads.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  Dialer dialer() const {
    auto d = dials;
    return [d](const base::Context& ctx, std::string_view net, std::string_view addr) {
      (*d)++;
      return SystemDialer()(ctx, net, addr);
    };
  }
};

// Offers HTTP/2 and takes the test CA as its roots. Compression is off, so no Accept-Encoding is
// added and bodies and lengths can be compared with the files as written.
std::shared_ptr<Transport> h2Transport(nettest::TestCA& ca, Dialer dial, H2Options h2 = {}) {
  TransportOptions o;
  o.dial = std::move(dial);
  o.tls.roots = ca.Pool();
  o.attempt_http2 = true;
  o.http2 = h2;
  o.disable_compression = true;
  return std::make_shared<Transport>(std::move(o));
}

TEST(HTTP2ClientTest, ManyConcurrentStreamsShareOneConnection) {
  Nghttpd srv;
  std::string file = randomBytes(1 << 20, 1);
  writeFile(srv.scratch.dir() / "www" / "blob", file);
  CountingDial cd;
  Client c({.transport = h2Transport(srv.scratch.ca(), cd.dialer())});
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; i++) {
    // The threads start with no session in the pool. The first to take the key's gate dials;
    // others wait there and then find its session, which is why one dial is expected.
    ts.emplace_back([&] {
      auto r = c.Get(base::Context(), srv.url("/blob"));
      if (!r) {
        ADD_FAILURE() << r.error().Message();
        return;
      }
      auto b = r->ReadBody(4 << 20);
      if (r->status == 200 && b && *b == file) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(cd.dials->load(), 1) << "every request should ride the one HTTP/2 connection";
  EXPECT_EQ(c.transport().RoundTrip(*Request::New(base::Context(), "GET", srv.url("/none")))->status,
            404);
}

TEST(HTTP2ClientTest, LargeUploadAndDownloadThroughSmallWindows) {
  // 64 KiB windows on both sides make flow control stop and start often.
  Nghttpd srv({"-w", "16", "-W", "16"});
  CountingDial cd;
  H2Options h2;
  h2.stream_window = 64 << 10;
  h2.connection_window = 64 << 10;
  Client c({.transport = h2Transport(srv.scratch.ca(), cd.dialer(), h2)});
  // 24 MiB is far over kInlineBody, so a separate thread sends it while this one reads the echo.
  // It fills a 64 KiB window 384 times; a client that sent everything before reading could leave
  // both sides waiting for window updates.
  std::string up = randomBytes(24 << 20, 2);
  auto r = c.Post(base::Context(), srv.url("/echo"), "application/octet-stream", up);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto b = r->ReadBody(32 << 20);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(*b == up) << "echoed " << b->size() << " of " << up.size() << " bytes";

  std::string down = randomBytes(16 << 20, 3);
  writeFile(srv.scratch.dir() / "www" / "big", down);
  auto g = c.Get(base::Context(), srv.url("/big"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->content_length, static_cast<int64_t>(down.size()));
  auto gb = g->ReadBody(32 << 20);
  ASSERT_TRUE(gb);
  EXPECT_TRUE(*gb == down);
  // A body cap holds over HTTP/2 as over HTTP/1.1.
  auto capped = Request::New(base::Context(), "GET", srv.url("/big"));
  capped->response_body_limit = 1 << 20;
  auto cr = c.Do(*capped);
  ASSERT_TRUE(cr);
  // ReadAll may take 64 MiB and the file has 16 MiB, so the error can come only from the request's
  // own cap of 1 MiB.
  EXPECT_TRUE(base::Is(ReadAll(*cr->body, 64 << 20).error(), ErrBodyTooLarge));
  cr->body->Close();
  EXPECT_EQ(cd.dials->load(), 1);
}

TEST(HTTP2ClientTest, CancelledRequestLeavesTheConnectionUsable) {
  Nghttpd srv;
  writeFile(srv.scratch.dir() / "www" / "big", randomBytes(32 << 20, 4));
  writeFile(srv.scratch.dir() / "www" / "small", "hello");
  CountingDial cd;
  Client c({.transport = h2Transport(srv.scratch.ca(), cd.dialer())});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto r = c.Get(ctx, srv.url("/big"));
  ASSERT_TRUE(r);
  // One read of 4096 bytes out of 32 MiB shows that the body has started and leaves most of it
  // unread when cancel() runs.
  std::vector<uint8_t> buf(4096);
  ASSERT_TRUE(r->body->Read(buf));
  cancel();
  base::Status failed = base::Ok();
  for (;;) {  // what was already buffered may still come; then the cancel shows
    auto n = r->body->Read(buf);
    if (!n) {
      failed = base::Fail(n.error());
      break;
    }
    ASSERT_GT(*n, 0u) << "a cancelled body must not end cleanly";
  }
  EXPECT_TRUE(base::Is(failed.error(), base::ErrCanceled)) << failed.error().Message();
  r->body->Close();
  // A request whose context is done fails at once.
  EXPECT_TRUE(base::Is(c.Get(ctx, srv.url("/small")).error(), base::ErrCanceled));
  // A new context on the same client: the cancel ended one stream, and the session has to serve
  // this request without a second dial.
  auto s = c.Get(base::Context(), srv.url("/small"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s->ReadBody(), "hello");
  EXPECT_EQ(cd.dials->load(), 1);
}

TEST(HTTP2ClientTest, FallsBackToHTTP11WhenTheServerHasNoH2) {
  std::atomic<int> version{0};
  auto srv = nettest::HTTPSServer::Start([&](ResponseWriter& w, const ServerRequest& r) {
    version = r.version;
    (void)w.Write("over " + r.method);
  });
  ASSERT_TRUE(srv);
  CountingDial cd;
  Client c({.transport = h2Transport((*srv)->CA(), cd.dialer())});
  // The first pass dials offering HTTP/2, learns that the host speaks HTTP/1.1 and sends its
  // request on that same connection. Reading the body to its end puts the connection back in the
  // pool, so the later passes need no dial.
  for (int i = 0; i < 3; i++) {
    auto r = c.Get(base::Context(), (*srv)->URL() + "/x");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r->ReadBody(), "over GET");
  }
  EXPECT_EQ(version.load(), 11);
  EXPECT_EQ(cd.dials->load(), 1) << "HTTP/1.1 connections are kept alive too";
}

// Node's http2 server plays the peers that misbehave on purpose.
struct NodeH2 {
  Scratch scratch;
  std::optional<nettest::Process> proc;
  int port = 0;

  NodeH2() {
    static constexpr std::string_view kScript = R"JS(
const http2 = require('http2'), fs = require('fs');
const dir = process.argv[2];
const srv = http2.createSecureServer({key: fs.readFileSync(dir + '/key.pem'),
                                      cert: fs.readFileSync(dir + '/cert.pem')});
srv.on('stream', (s, h) => {
  s.on('error', () => {});
  const p = h[':path'];
  if (p === '/reset') {
    s.respond({':status': 200});
    s.write('partial', () => s.destroy(new Error('boom')));
  } else if (p === '/goaway') {
    s.respond({':status': 200});
    s.write('partial', () => {
      s.session.goaway(http2.constants.NGHTTP2_NO_ERROR, s.id);
      setTimeout(() => s.session.destroy(), 20);
    });
  } else if (p === '/trailers') {
    s.respond({':status': 200}, {waitForTrailers: true});
    s.on('wantTrailers', () => s.sendTrailers({'x-sum': '42'}));
    s.end('body');
  } else {
    s.respond({':status': 200});
    s.end('ok');
  }
});
srv.listen(0, '127.0.0.1', () => console.log('port ' + srv.address().port));
)JS";
    writeFile(scratch.dir() / "server.js", kScript);
    auto p = nettest::Process::Start({"node", (scratch.dir() / "server.js").string(),
                                      scratch.dir().string()});
    EXPECT_TRUE(p) << p.error().Message();
    proc.emplace(std::move(*p));
    // Up to 500 waits of 20 ms, about 10 seconds for Node to start. The script listens on port 0,
    // so the number the system chose is known only from its output.
    for (int i = 0; i < 500 && port == 0; i++) {
      std::string out = proc->Output();
      // The newline must be there too: output caught halfway could hold "port 431" of "port
      // 43127", and the shorter number would be taken as the port.
      if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != out.npos)
        port = std::stoi(out.substr(at + 5));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling for the start-up line
    }
    EXPECT_NE(port, 0) << proc->Output();
  }
  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port, path);
  }
};

TEST(HTTP2ClientTest, ResetGoawayAndTrailersFromNodePeer) {
  NodeH2 srv;
  CountingDial cd;
  auto tr = h2Transport(srv.scratch.ca(), cd.dialer());
  Client c({.transport = tr});

  // A stream the server resets fails with the reason, not as a clean end.
  auto r = c.Get(base::Context(), srv.url("/reset"));
  // The server sends the 200 and some body before it resets the stream, so Get succeeds and the
  // failure comes out of ReadBody.
  ASSERT_TRUE(r) << r.error().Message();
  auto rb = r->ReadBody();
  ASSERT_FALSE(rb) << *rb;
  EXPECT_NE(rb.error().Message().find("INTERNAL_ERROR"), std::string::npos)
      << rb.error().Message();

  // GOAWAY mid-stream: the request in flight fails clearly; the next one
  // opens a new connection.
  int before = cd.dials->load();
  auto g = c.Get(base::Context(), srv.url("/goaway"));
  ASSERT_TRUE(g) << g.error().Message();
  auto gb = g->ReadBody();
  ASSERT_FALSE(gb);
  EXPECT_NE(gb.error().Message().find("http2:"), std::string::npos) << gb.error().Message();
  // The old session can take no more streams, so the transport has to dial again, and exactly
  // once.
  auto after = c.Get(base::Context(), srv.url("/ok"));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after->ReadBody(), "ok");
  EXPECT_EQ(cd.dials->load(), before + 1);
}

TEST(HTTP2ClientTest, StreamTrailersAndFullDuplexOnSession) {
  NodeH2 srv;
  auto raw = Dial(base::Context(), "tcp", fmt::format("127.0.0.1:{}", srv.port));
  ASSERT_TRUE(raw);
  TLSConfig tc;
  tc.roots = srv.scratch.ca().Pool();
  tc.server_name = "127.0.0.1";
  // This test bypasses the transport, so it must offer h2 in the handshake itself.
  tc.alpn = {"h2"};
  auto tls = TLSClient(base::Context(), std::move(*raw), tc);
  ASSERT_TRUE(tls) << tls.error().Message();
  auto s = H2Session::Client(std::move(*tls));
  ASSERT_TRUE(s);
  auto st = (*s)->Open({.method = "GET", .authority = "127.0.0.1", .path = "/trailers"}, true);
  ASSERT_TRUE(st);
  auto head = (*st)->AwaitResponse(base::Context());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::string body(16, '\0');
  // Takes exactly the 4 bytes of "body", so the next Read must report the end with 0. Trailers
  // follow the body on the wire and are therefore looked up after that end.
  auto n = ReadFull(**st, std::span(reinterpret_cast<uint8_t*>(body.data()), 4));
  ASSERT_TRUE(n);
  EXPECT_EQ(body.substr(0, 4), "body");
  uint8_t b[8];
  EXPECT_EQ(*(*st)->Read(b), 0u);
  EXPECT_EQ((*st)->Trailers().Get("x-sum"), "42");
  EXPECT_TRUE((*s)->Ping(base::Context()));
}

// A raw TCP peer that speaks bytes the test gives it.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(Conn&)> script) {
    ln_ = std::move(*Listen("tcp", "127.0.0.1:0"));
    task_ = std::thread([this, script = std::move(script)] {
      auto c = ln_->Accept(base::Context());
      if (!c) return;
      {
        std::lock_guard lk(mu_);
        conn_ = std::move(*c);
      }
      // Runs without mu_: a script blocked in Read would otherwise hold the lock that the
      // destructor needs to close the connection.
      script(*conn_);
    });
  }
  ~RawPeer() {
    (void)ln_->Close();
    {
      // The task may be taking the connection just now.
      std::lock_guard lk(mu_);
      if (conn_) (void)conn_->Close();
    }
    // Joined after both closes, which are there to end an Accept or a Read the task may be waiting
    // in; the other way round the join could wait forever.
    task_.join();
  }
  std::string Address() const { return ln_->Addr().address; }

 private:
  std::unique_ptr<Listener> ln_;
  std::mutex mu_;  // guards conn_ between the task and the destructor
  ConnPtr conn_;
  std::thread task_;
};

// Builds an HTTP/2 frame: a 9-byte header of 24-bit length, type, flags and stream number, high
// bytes first, then the payload. frame(0x0, 0x1, 1, "hello") gives 00 00 05 00 01 00 00 00 01 and
// the five letters. Nothing is checked, so tests can build frames that break the protocol.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int i = 3; i >= 0; i--) f.push_back(static_cast<char>(stream >> (8 * i)));
  f += payload;
  return f;
}

// HPACK integer with an n-bit prefix.
std::string hpackInt(uint8_t first, int bits, size_t v) {
  // With 7 bits, values up to 126 fit in the first byte. For 200 that byte is filled to 127 and
  // the other 73 follow: 7f 49. For 8000 the remaining 7873 goes out 7 bits at a time, low bits
  // first, with the high bit meaning that more follows: 7f c1 3d. Exactly 127 also takes the long
  // form, as 7f 00.
  std::string out;
  size_t max = (1u << bits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// Literal field without indexing, new name, no Huffman.
std::string hpackLiteral(std::string_view name, std::string_view value) {
  return hpackInt(0x00, 4, 0) + hpackInt(0, 7, name.size()) + std::string(name) +
         hpackInt(0, 7, value.size()) + std::string(value);
}

// Keeps reading so that the client's writes do not stall and the connection stays open until the
// other end or the destructor closes it.
void drainInput(Conn& c) {
  uint8_t b[4096];
  while (true) {
    auto n = c.Read(b);
    if (!n || *n == 0) return;
  }
}

// Reads the client's preface and frames up to its first HEADERS frame: a
// peer that answered sooner would name a stream the client has not opened.
void readUntilRequest(Conn& c) {
  std::string in;
  size_t at = 24;  // past the preface
  uint8_t b[4096];
  while (true) {
    // Waits for a whole 9-byte frame header. at may run past the end of in: a frame at 24 with 18
    // payload bytes moves it to 51, and reading goes on until 60 bytes are in.
    while (in.size() >= at + 9) {
      size_t len = size_t(uint8_t(in[at])) << 16 | size_t(uint8_t(in[at + 1])) << 8 |
                   uint8_t(in[at + 2]);
      if (in[at + 3] == 0x1) return;
      at += 9 + len;
    }
    auto n = c.Read(b);
    if (!n || *n == 0) return;
    in.append(reinterpret_cast<char*>(b), *n);
  }
}

base::Result<std::shared_ptr<H2Session>> sessionTo(const std::string& addr, H2Options o = {}) {
  ASSIGN_OR_RETURN(ConnPtr c, Dial(base::Context(), "tcp", addr));
  return H2Session::Client(std::move(c), o);
}

TEST(HTTP2BadPeerTest, PeerThatNeverSendsSettingsTimesOutOnTheClock) {
  RawPeer peer([](Conn& c) { drainInput(c); });
  // Time moves only when the test advances it, so the limit is checked at 9 and at 10 seconds
  // without real waiting.
  base::ManualClock clock;
  H2Options o;
  o.clock = &clock;
  o.settings_timeout = base::seconds(10);
  auto s = sessionTo(peer.Address(), o);
  ASSERT_TRUE(s);
  auto st = (*s)->Open({.method = "GET", .authority = "x", .path = "/"}, true);
  ASSERT_TRUE(st);
  clock.Advance(base::seconds(9));
  EXPECT_FALSE((*s)->Ended());
  clock.Advance(base::seconds(1));
  auto head = (*st)->AwaitResponse(base::Context());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Message(), "http2: the peer sent no SETTINGS within 10s");
}

TEST(HTTP2BadPeerTest, MalformedFramesAndOversizedHeadersFailClearly) {
  const std::string settings = frame(0x4, 0, 0, "");
  struct Case {
    std::string name;
    std::string reply;  // after our SETTINGS
    std::string want;
  };
  // The block comes to 8011 bytes: over the 4096 allowed below, yet under the 16384 an HTTP/2
  // frame may carry by default, so the header limit is what it trips.
  std::string big = hpackInt(0x80, 7, 8) /* :status 200 */ + hpackLiteral("x-big", std::string(8000, 'a'));
  std::vector<Case> cases = {
      {"data on stream 0", frame(0x0, 0, 0, "xx"), "http2: bad data from the peer"},
      {"frame over the size limit", frame(0x0, 0, 1, std::string(20000, 'x')),
       "http2: bad data from the peer"},
      {"garbage header block", frame(0x1, 0x4, 1, "\xff\xff\xff\xff\xff"),
       "http2: bad data from the peer"},
      {"header block over the limit", frame(0x1, 0x4, 1, big),
       "http2: the header block is over the limit of 4096 bytes"},
      {"connection closed", "", "http2: the peer closed the connection"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawPeer peer([&](Conn& c) {
      readUntilRequest(c);
      (void)c.Write(settings + tc.reply);
      // Closing just the write side gives the client an end of input after valid SETTINGS, while
      // this peer still reads.
      if (tc.reply.empty()) (void)c.CloseWrite();
      drainInput(c);
    });
    H2Options o;
    o.max_header_list_size = 4096;
    auto s = sessionTo(peer.Address(), o);
    ASSERT_TRUE(s);
    // The session may end before the stream opens: then Open says why.
    base::Error err;
    auto st = (*s)->Open({.method = "GET", .authority = "x", .path = "/"}, true);
    if (!st) {
      err = st.error();
    } else {
      auto head = (*st)->AwaitResponse(base::Context());
      ASSERT_FALSE(head);
      err = head.error();
    }
    EXPECT_NE(err.Message().find(tc.want), std::string::npos) << err.Message();
  }
}

TEST(HTTP2BadPeerTest, RandomlyCorruptedServerBytesNeverCrash) {
  // A valid answer (SETTINGS, HEADERS :status 200, DATA "hello" END_STREAM),
  // then copies with bytes flipped, cut or repeated.
  const std::string good = frame(0x4, 0, 0, "") + frame(0x1, 0x4, 1, hpackInt(0x80, 7, 8)) +
                           frame(0x0, 0x1, 1, "hello");
  std::mt19937 rng(7);
  for (int i = 0; i < 150; i++) {
    std::string bad = good;
    // One to four edits, each overwriting a byte, removing up to 8 or repeating up to 16. Of the
    // valid answer's 33 bytes 27 are frame headers, so lengths, types and stream numbers are hit
    // often.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      size_t at = rng() % bad.size();
      switch (rng() % 3) {
        case 0: bad[at] = static_cast<char>(rng()); break;
        case 1: bad.erase(at, 1 + rng() % 8); break;
        default: bad.insert(at, bad.substr(at, 1 + rng() % 16)); break;
      }
      // An erase can take the last bytes, and the next rng() % bad.size() would then divide by
      // zero.
      if (bad.empty()) bad = good;
    }
    RawPeer peer([&](Conn& c) {
      uint8_t b[4096];
      (void)c.Read(b);
      (void)c.Write(bad);
      (void)c.Close();
    });
    auto s = sessionTo(peer.Address());
    ASSERT_TRUE(s);
    auto st = (*s)->Open({.method = "GET", .authority = "x", .path = "/"}, true);
    if (!st) continue;  // the session may have ended already
    auto head = (*st)->AwaitResponse(base::Context());
    // Success and failure are both accepted, as some edits leave a valid answer. What counts is
    // that AwaitResponse and this read loop come to an end.
    if (head) {
      uint8_t b[64];
      while (true) {
        auto n = (*st)->Read(b);
        if (!n || *n == 0) break;
      }
    }
    (*s)->Close();
  }
}

}  // namespace
}  // namespace netio
