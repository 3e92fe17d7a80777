// The HTTP/2 and gRPC transports: their framing, and VLESS and Trojan over
// them against real servers started here: Debian's v2ray (HTTP/2 inbound,
// cleartext and TLS) and a gRPC tunnel endpoint on @grpc/grpc-js
// (testdata/grpc, installed by tools/install-test-peers) that relays to
// v2ray's VLESS and Trojan inbounds.
#include "lib/proxy/h2_transport.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/testing/source_dir.h"
#include "lib/base/text.h"
#include "lib/netio/testing/process.h"
#include "lib/netio/testing/test_ca.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_half_close.h"
#include "lib/proxy/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using netio::nettest::Process;
namespace fs = std::filesystem;

// Checks run from pure byte and path conversions up to whole proxied connections. The framing
// tests need no network. A scripted endpoint then provokes call failures one at a time, and its
// destructor must end the session before joining the answer threads. The end-to-end tests share
// one set of peer processes, started once for the suite. In these a test builds an outbound for a
// peer's port, starts an instance on it, and sends bytes through the peer to a destination in this
// process. For gRPC, the service name chooses which inbound the endpoint relays to.
constexpr const char* kPassword = "h2-test-pw";

// A plain service name is escaped as one segment, so its slash becomes %2F, and Tun or TunMulti is
// appended. A name that starts with a slash is a full path: its slashes stay separators, the
// segments between them are escaped, and nothing is appended. In its last segment a bar parts the
// two modes' names, so tun|tunmulti gives /a/b/tun or /a/b/tunmulti. Without a bar both modes use
// the same path.
TEST(GRPCFraming, PathsOfServiceNames) {
  struct Case {
    std::string name;
    bool multi;
    std::string want;
  };
  const Case cases[] = {
      {"", false, "//Tun"},
      {"svc", false, "/svc/Tun"},
      {"svc", true, "/svc/TunMulti"},
      {"a/b c", false, "/a%2Fb%20c/Tun"},
      {"/my/sample/path1", false, "/my/sample/path1"},
      {"/my/sample/path1", true, "/my/sample/path1"},
      {"/a/b/tun|tunmulti", false, "/a/b/tun"},
      {"/a/b/tun|tunmulti", true, "/a/b/tunmulti"},
      {"/x y/m", false, "/x%20y/m"},
  };
  for (const auto& c : cases) EXPECT_EQ(GRPCPath(c.name, c.multi), c.want) << c.name;
}

TEST(GRPCFraming, HunksEncodeAndDecode) {
  // The span only borrows the string's bytes, so the string must outlive the call that takes the
  // span.
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The first five bytes are the gRPC prefix: a zero flag for uncompressed, then the length in
  // big-endian order. Here the length is 4, made of the tag 0x0a, the size 0x02 and the two
  // letters. The explicit 9 is needed because the literal contains zero bytes, at which a plain C
  // string would stop.
  EXPECT_EQ(EncodeHunk(bytes("hi")), std::string("\x00\x00\x00\x00\x04\x0a\x02hi", 9));
  std::string big(300, 'z');
  // From 128 bytes on, the size takes more than one varint byte. 300 is 0xac 0x02, since 0x2c + 2
  // * 128 = 300. The message is then 1 + 2 + 300 = 303 bytes, which is the 0x012f in the prefix.
  EXPECT_EQ(EncodeHunk(bytes(big)).substr(0, 8), std::string("\x00\x00\x00\x01\x2f\x0a\xac\x02", 8));

  struct Case {
    const char* name;
    std::string msg;
    bool ok;
    std::string want;
  };
  // These are message bodies without the five-byte prefix. Repeated field 1 values are joined in
  // order, which is how a multi hunk decodes. The skipped fields cover a varint (0x10), a
  // length-delimited value (0x12) and a fixed four bytes (0x1d), so a decoder that misjudges one
  // size loses the y. 0x0f carries wire type 7, which protobuf does not define. The literals are
  // split before a and bc because a hex escape would otherwise swallow those letters as digits.
  const Case cases[] = {
      {"hunk", std::string("\x0a\x02hi", 4), true, "hi"},
      {"empty hunk", "", true, ""},
      {"multi hunk", std::string("\x0a\x01" "a\x0a\x02" "bc", 7), true, "abc"},
      {"unknown fields skipped", std::string("\x10\x05\x12\x01x\x0a\x01y\x1d\x01\x02\x03\x04", 13),
       true, "y"},
      {"length past the end", std::string("\x0a\x05hi", 4), false, ""},
      {"truncated varint", std::string("\x0a\x80", 2), false, ""},
      {"bad wire type", std::string("\x0f", 1), false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    auto st = DecodeHunks(bytes(c.msg), out);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    // After a failure the content of out is not checked, so this test promises nothing about
    // partial output.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

TEST(GRPCFraming, LoadsTransportSettings) {
  // The settings go through JSON text and LoadConfig, as a user's file would, so the spelling of
  // the keys is tested too: idle_timeout and user_agent have underscores, while serviceName and
  // multiMode do not.
  json doc = {{"outbounds",
               {{{"protocol", "vless"},
                 {"settings",
                  {{"vnext",
                    {{{"address", "127.0.0.1"},
                      {"port", 1},
                      {"users", {{{"id", testing::kVlessID}, {"encryption", "none"}}}}}}}}},
                 {"streamSettings",
                  {{"network", "grpc"},
                   {"grpcSettings",
                    {{"serviceName", "svc"},
                     {"multiMode", true},
                     {"idle_timeout", 60},
                     {"health_check_timeout", 20},
                     {"permit_without_stream", false},
                     {"user_agent", "firefox"}}}}}}}}};
  auto cfg = LoadConfig(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // This refers into cfg, so it must not be used once cfg is assigned again below.
  const GRPCConfig& g = cfg->outbounds[0].stream.grpc;
  EXPECT_EQ(cfg->outbounds[0].stream.network, "grpc");
  EXPECT_TRUE(g.multiMode);
  EXPECT_EQ(g.idleTimeout, 60);
  EXPECT_EQ(g.userAgent, "firefox");

  // A reference into doc: assigning to it replaces the stream settings that the next doc.dump()
  // writes out, while the rest of the outbound stays as it was.
  auto& ss = doc["outbounds"][0]["streamSettings"];
  ss = {{"network", "http"},
        {"httpSettings",
         {{"host", {"a.test", "b.test"}},
          {"path", "tun"},
          {"headers", {{"X-One", "1"}, {"X-Two", {"2", "3"}}}}}}};
  cfg = LoadConfig(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const HTTPConfig& h = cfg->outbounds[0].stream.http;
  // Loading normalises what was written: the network http becomes h2, the path tun gains its
  // leading slash, and a missing method becomes PUT. A header value may be one string or a list.
  EXPECT_EQ(cfg->outbounds[0].stream.network, "h2");
  EXPECT_EQ(h.host, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(h.path, "/tun");
  EXPECT_EQ(h.method, "PUT");
  EXPECT_EQ(h.headers.at("X-Two"), (std::vector<std::string>{"2", "3"}));

  // A space would split the request method in two, so loading must refuse it, and the error must
  // name the setting for the user to find it.
  ss["httpSettings"]["method"] = "GET /x";
  cfg = LoadConfig(doc.dump());
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Message().find("httpSettings.method"), std::string::npos);
}

// A cleartext gRPC endpoint of the test's own, for what no real server does
// on request: each call is answered by `answer` on a task of its own, and
// stays open until the endpoint goes.
class ScriptedGRPC {
 public:
  using Answer = std::function<void(netio::H2Stream&)>;
  // Port 0 lets the system choose a free port, which Address() then reports. The acceptor takes a
  // single connection, so one object serves one client connection, though that may carry several
  // calls.
  explicit ScriptedGRPC(Answer answer) : answer_(std::move(answer)) {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] {
      auto c = listener_->Accept(base::Context());
      if (!c) return;
      auto s =
          netio::H2Session::Server(std::move(*c), [this](netio::H2StreamPtr st, netio::H2Head) {
            std::lock_guard lk(mu_);
            // The thread gets a bare pointer, which stays good because the stream's owner moves
            // into streams_ and is kept there until the threads have been joined. Running the
            // answer here instead would hold mu_ for as long as the answer blocks.
            calls_.emplace_back([this, st = st.get()] { answer_(*st); });
            streams_.push_back(std::move(st));
          });
      std::lock_guard lk(mu_);
      if (s) session_ = *s;
    });
  }
  // The order matters. Closing the listener releases an acceptor that no client ever reached, and
  // joining it settles whether session_ is set. Closing the session then ends the reads in which
  // answers may be blocked, without which the last joins could wait forever.
  ~ScriptedGRPC() {
    (void)listener_->Close();
    acceptor_.join();
    std::vector<std::thread> calls;
    {
      std::lock_guard lk(mu_);
      if (session_) session_->Close();
      // Moved out under the lock so that the joins run without holding it.
      calls.swap(calls_);
    }
    for (auto& t : calls) t.join();
  }
  std::string Address() const { return listener_->Addr().address; }

 private:
  Answer answer_;
  std::unique_ptr<netio::Listener> listener_;
  std::thread acceptor_;
  std::mutex mu_;  // guards everything below
  std::shared_ptr<netio::H2Session> session_;
  std::vector<netio::H2StreamPtr> streams_;
  std::vector<std::thread> calls_;
};

// Every way a gRPC call can fail after it was sent names its stage (the
// response's head, or the stream of messages and the status ending it) and
// the server.
TEST(GRPCFailures, EachNamesItsStageAndTheServer) {
  // Shared by reference with the answers below. It outlives them, since each case's server joins
  // its threads at the end of its loop pass.
  netio::Header grpcHead;
  grpcHead.Set("content-type", "application/grpc");
  // Answers one message, and waits for the client's next before it goes on.
  auto answerOnce = [&](netio::H2Stream& st) {
    (void)st.Respond(200, grpcHead);
    (void)st.Write(EncodeHunk(std::span(reinterpret_cast<const uint8_t*>("first"), 5)));
    // The wait makes the client take the first message before the failure follows. A reset sent
    // straight after it could overtake the unread data, and the failure would no longer test the
    // stage after a message.
    uint8_t b[64];
    (void)st.Read(b);
  };
  struct {
    const char* name;
    ScriptedGRPC::Answer answer;
    std::string want;  // {} is the server
  } cases[] = {
      {"a status in the response's head",
       [](netio::H2Stream& st) {
         // gRPC's form for a call that fails without any message: the status sits in the
         // response's own header block, which also ends the stream. The error must therefore speak
         // of the response and not of the stream.
         netio::Header h;
         h.Set("content-type", "application/grpc");
         h.Set("grpc-status", "7");
         (void)st.Respond(200, h, true);
       },
       "grpc response from {}: the server ended the call with status 7 (PERMISSION_DENIED)"},
      {"an HTTP error", [](netio::H2Stream& st) { (void)st.Respond(503, {}, true); },
       "grpc response from {}: the server answered HTTP 503"},
      {"a reset before the head", [](netio::H2Stream& st) { st.Reset(0x2); },
       "grpc response from {}: http2: the peer reset the stream (INTERNAL_ERROR)"},
      {"a status after a message",
       [&](netio::H2Stream& st) {
         // Here the status comes in the trailers. In HTTP/2 these are the header block that ends
         // the stream, so they have to be set before CloseWrite sends that end.
         answerOnce(st);
         netio::Header t;
         t.Set("grpc-status", "14");
         t.Set("grpc-message", "upstream failed");
         st.SetTrailers(t);
         (void)st.CloseWrite();
       },
       "grpc stream from {}: the server ended the call with status 14 (UNAVAILABLE): \"upstream "
       "failed\""},
      {"a reset after the head",
       [&](netio::H2Stream& st) {
         // The same code as in the reset before the head, so that only the stage named in the
         // error differs.
         answerOnce(st);
         st.Reset(0x2);
       },
       "grpc stream from {}: http2: the peer reset the stream (INTERNAL_ERROR)"},
      {"a compressed message",
       [&](netio::H2Stream& st) {
         (void)st.Respond(200, grpcHead);
         (void)st.Write(std::string("\x01\0\0\0\0", 5));
       },
       "grpc stream from {}: the server sent a compressed message"},
      {"a malformed message",
       [&](netio::H2Stream& st) {
         (void)st.Respond(200, grpcHead);
         (void)st.Write(std::string("\0\0\0\0\x02\x0a\xff", 7));
       },
       "grpc stream from {}: a malformed tunnel message"},
  };
  // The literals above fail in the framing itself. The compressed message is just a prefix with
  // flag 1 and length 0. The malformed one announces two bytes, a tag and 0xff, whose high bit
  // promises another size byte that is not there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGRPC server(c.answer);
    H2Carrier carrier;
    std::string addr = server.Address();
    StreamConfig cfg;
    cfg.network = "grpc";
    cfg.grpc.serviceName = "tun";
    // The client returns before the server has answered the call, which is why even a failure in
    // the response's head passes the assertion below and shows up at the first Read.
    auto conn = GRPCClient(
        base::Context(), carrier,
        [&](const base::Context& ctx) { return netio::Dial(ctx, "tcp", addr); }, cfg, addr,
        "127.0.0.1", false);
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(10));
    uint8_t buf[64];
    base::Error err;
    // A failure in the head ends this in the first pass. After a first message, the first pass
    // reads it and writes the next that the server waits for, and the second pass reads the
    // failure. The bound stops a call that keeps delivering data.
    for (int i = 0; i < 3 && !err; i++) {
      if (auto n = (*conn)->Read(buf); !n) err = n.error();
      if (!err) (void)(*conn)->Write(std::string("next"));
    }
    ASSERT_TRUE(err) << "the call did not fail";
    // The expected text is a format string chosen at run time, hence fmt::runtime. The address
    // fills its braces.
    EXPECT_NE(err.Message().find(fmt::format(fmt::runtime(c.want), addr)), std::string::npos)
        << err.Message();
    // This write may still succeed, so only its error is checked: it must name the sending
    // direction, with to in place of the from of the reads.
    if (auto w = (*conn)->Write(std::string("more")); !w) {
      EXPECT_NE(w.error().Message().find("grpc stream to " + addr + ": "), std::string::npos)
          << w.error().Message();
    }
  }
}

// v2ray (HTTP/2 inbounds and the plain inbounds the gRPC endpoint relays to),
// two gRPC endpoints (cleartext and TLS) and an echo server.
class Peers {
 public:
  // Builds the peers in order of need: certificate files before the configurations that name them,
  // v2ray's listeners before the gRPC endpoints that relay to them. An assertion here returns from
  // this method alone, leaving later members unset.
  void SetUp() {
    // The process number keeps test runs going on at the same time out of each other's files.
    dir = fs::temp_directory_path() / fmt::format("proxy-h2-{}", ::getpid());
    fs::create_directories(dir);
    rootPEM = testing::WriteServerCertificate(dir, {"test.local", "127.0.0.1"});
    ASSERT_FALSE(rootPEM.empty());

    for (int* p : {&h2c, &h2tls, &vlessTcp, &trojanTcp}) *p = netio::nettest::FreePort();
    h2cForward = std::make_unique<testing::TcpForward>(fmt::format("127.0.0.1:{}", h2c));
    json tls = {{"certificates",
                 {{{"certificateFile", (dir / "cert.pem").string()},
                   {"keyFile", (dir / "key.pem").string()}}}}};
    // The number of braces decides the JSON: a pair in double braces is an object, and a third
    // pair of braces makes that a list with one object, which clients requires.
    json vless = {{"clients", {{{"id", testing::kVlessID}}}}, {"decryption", "none"}};
    json http = {{"host", {"h2.test", "other.test"}}, {"path", "/tun"}};
    json inbounds = {
        {{"listen", "127.0.0.1"},
         {"port", h2c},
         {"protocol", "vless"},
         {"settings", vless},
         {"streamSettings", {{"network", "h2"}, {"httpSettings", http}}}},
        {{"listen", "127.0.0.1"},
         {"port", h2tls},
         {"protocol", "vless"},
         {"settings", vless},
         {"streamSettings",
          {{"network", "h2"}, {"httpSettings", http}, {"security", "tls"}, {"tlsSettings", tls}}}},
        {{"listen", "127.0.0.1"},
         {"port", vlessTcp},
         {"protocol", "vless"},
         {"settings", vless},
         {"streamSettings", {{"network", "tcp"}}}},
        {{"listen", "127.0.0.1"},
         {"port", trojanTcp},
         {"protocol", "trojan"},
         {"settings", {{"clients", {{{"password", kPassword}}}}}},
         {"streamSettings", {{"network", "tcp"}}}}};
    json server = {{"log", {{"loglevel", "warning"}}},
                   {"inbounds", inbounds},
                   {"outbounds", {{{"protocol", "freedom"}}}}};
    std::ofstream(dir / "v2ray.json") << server.dump();
    auto v2 = Process::Start({"v2ray", "-config", (dir / "v2ray.json").string()});
    ASSERT_TRUE(v2) << v2.error().Message();
    v2ray_.emplace(std::move(*v2));
    // Starting the process does not mean its ports are open yet, so each one is awaited, and
    // v2ray's own output is shown if one never opens.
    for (int port : {h2c, h2tls, vlessTcp, trojanTcp}) {
      auto up = netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", port));
      ASSERT_TRUE(up) << up.error().Message() << v2ray_->Output();
    }

    std::string peerDir = std::string(JUX_SOURCE_DIR) + "/lib/proxy/testdata/grpc";
    ASSERT_TRUE(fs::exists(peerDir + "/node_modules/@grpc/grpc-js"))
        << "the gRPC peer is not installed: run tools/install-test-peers";
    // Maps gRPC service names to inbounds. A client's serviceName of vless or trojan must
    // therefore match the protocol of its outbound.
    json services = {{"vless", fmt::format("127.0.0.1:{}", vlessTcp)},
                     {"trojan", fmt::format("127.0.0.1:{}", trojanTcp)}};
    for (bool withTLS : {false, true}) {
      // The service closed is there to be turned away with a status, which RefusalsFailClearly
      // relies on.
      json gc = {{"services", services}, {"refuse", "closed"}};
      if (withTLS)
        gc["tls"] = {{"cert", (dir / "cert.pem").string()}, {"key", (dir / "key.pem").string()}};
      fs::path cfgPath = dir / (withTLS ? "gun-tls.json" : "gun.json");
      std::ofstream(cfgPath) << gc.dump();
      auto p = Process::Start({"node", peerDir + "/gun_server.js", cfgPath.string()});
      ASSERT_TRUE(p) << p.error().Message();
      auto& slot = withTLS ? gunTlsProc_ : gunProc_;
      slot.emplace(std::move(*p));
      int& port = withTLS ? gunTls : gun;
      // The endpoint picks its port itself and prints it. Up to 1000 polls of 10 ms give it about
      // ten seconds, and a port still 0 after that means it did not start.
      for (int i = 0; i < 1000 && port == 0; i++) {
        std::string out = slot->Output();
        auto at = out.find("port ");
        // The newline must have arrived too. Output read in the middle of the line could show
        // "port 43" of "port 43210", and 43 would be taken for the port.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
          port = std::stoi(out.substr(at + 5));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the peer's start-up line
        }
      }
      ASSERT_NE(port, 0) << slot->Output();
    }
    echo = std::make_unique<testing::TcpEcho>();
  }

  // The directory goes last, after the processes whose configuration and key files it holds.
  void TearDown() {
    echo.reset();
    h2cForward.reset();
    gunProc_.reset();
    gunTlsProc_.reset();
    v2ray_.reset();
    fs::remove_all(dir);
  }

  json trustRoot() const { return testing::TrustingTLS(rootPEM, "test.local"); }
  // HTTP/2 to v2ray's inbounds, cleartext or with TLS.
  json h2Stream(bool tls) const {
    json s = {{"network", "h2"}, {"httpSettings", {{"host", {"h2.test"}}, {"path", "/tun"}}}};
    if (tls) {
      s["security"] = "tls";
      s["tlsSettings"] = trustRoot();
    }
    return s;
  }

  fs::path dir;
  std::string rootPEM;
  int h2c = 0, h2tls = 0, vlessTcp = 0, trojanTcp = 0, gun = 0, gunTls = 0;
  std::unique_ptr<testing::TcpForward> h2cForward;
  std::unique_ptr<testing::TcpEcho> echo;

 private:
  std::optional<Process> v2ray_, gunProc_, gunTlsProc_;
};

// The password must equal the one in v2ray's Trojan inbound. The port is that of a gRPC endpoint,
// which relays the Trojan bytes on to it.
json h2TrojanOut(int port, json stream) {
  return {{"tag", "proxy"},
          {"protocol", "trojan"},
          {"settings",
           {{"servers", {{{"address", "127.0.0.1"}, {"port", port}, {"password", kPassword}}}}}},
          {"streamSettings", stream}};
}

// Holds the peers for the whole suite, since starting three processes per test would be slow.
// Tests share them and should leave them running and unchanged.
class H2Transports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers;
    peers_->SetUp();
  }
  static void TearDownTestSuite() {
    peers_->TearDown();
    delete peers_;
    peers_ = nullptr;
  }
  static inline Peers* peers_ = nullptr;
};

// Bytes each way per transport: a stream's 4 MiB HTTP/2 receive window
// crossed twice, and the peers' smaller ones many times; under a sanitizer
// all of them still once.
constexpr size_t kH2Volume = testing::kSanitized ? 5 << 20 : 8 << 20;

TEST_F(H2Transports, ByteExactBothWays) {
  Peers& p = *peers_;
  // The gRPC cases differ in three ways: the protocol inside, single or multi hunks, and cleartext
  // or TLS. The two Trojan cases split multi mode and TLS between them.
  json grpc = {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "vless"}}}};
  json grpcMulti = {{"network", "grpc"},
                    {"grpcSettings", {{"serviceName", "vless"}, {"multiMode", true}}}};
  json grpcTls = {{"network", "grpc"},
                  {"grpcSettings", {{"serviceName", "trojan"}, {"idle_timeout", 60}}},
                  {"security", "tls"},
                  {"tlsSettings", p.trustRoot()}};
  json trojanGrpc = {{"network", "grpc"},
                     {"grpcSettings", {{"serviceName", "trojan"}, {"multiMode", true}}}};
  struct Case {
    const char* name;
    json outbound;
  };
  const Case cases[] = {
      {"vless over h2c (v2ray)", testing::VlessOutbound(p.h2c, p.h2Stream(false))},
      {"vless over h2 with tls (v2ray)", testing::VlessOutbound(p.h2tls, p.h2Stream(true))},
      {"vless over grpc (grpc-js)", testing::VlessOutbound(p.gun, grpc)},
      {"vless over grpc multi (grpc-js)", testing::VlessOutbound(p.gun, grpcMulti)},
      {"trojan over grpc multi (grpc-js)", h2TrojanOut(p.gun, trojanGrpc)},
      {"trojan over grpc with tls (grpc-js)", h2TrojanOut(p.gunTls, grpcTls)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance per case, so no HTTP/2 connection is carried over from the case before.
    auto inst = testing::StartWithOutbound(c.outbound);
    ASSERT_TRUE(inst);
    testing::TransferBothWays(*inst, p.echo->Address(), kH2Volume);
  }
}

// A SOCKS client that ends its sending before it says anything (the server
// of a banner protocol speaks first) hears the destination: VLESS names it
// before the stream's end. Before, the end could go first, and the banner
// came in 5 to 18 tries of 20.
TEST_F(H2Transports, AServerThatSpeaksFirstIsHeardAfterTheClientsEnd) {
  constexpr int kTries = 20;
  Peers& p = *peers_;
  testing::Destination banner(testing::Destination::Mode::kBanner);
  const std::pair<const char*, json> cases[] = {
      {"vless over h2c (v2ray)", testing::VlessOutbound(p.h2c, p.h2Stream(false))},
      {"vless over h2 with tls (v2ray)", testing::VlessOutbound(p.h2tls, p.h2Stream(true))},
      {"vless over grpc (grpc-js)",
       testing::VlessOutbound(p.gun,
                              {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "vless"}}}})},
  };
  for (const auto& [name, outbound] : cases) {
    SCOPED_TRACE(name);
    auto inst = testing::StartWith({{"log", {{"loglevel", "none"}}},
                                    {"inbounds", {testing::SocksInbound()}},
                                    {"outbounds", {outbound}}});
    ASSERT_TRUE(inst);
    int heard = 0;
    std::string last;
    for (int i = 0; i < kTries; i++) {
      // The two flags are atOnce and end. The client here waits for the SOCKS replies and then
      // ends its sending.
      auto conn = testing::SocksAsk(inst->InboundAddr("socks")->address, banner.Port(), false, true,
                                    {}, "");
      ASSERT_TRUE(conn) << conn.error().Message();
      last = testing::ReadToEnd(**conn);
      // Misses are counted instead of stopping at the first, so a race shows how often it is lost.
      if (last == testing::kBanner) heard++;
    }
    EXPECT_EQ(heard, kTries) << "the last: " << base::Quote(last);
  }
}

// A SOCKS client that sends and closes at once, through Trojan over gRPC
// (Trojan cannot carry the end of the upload alone): the session ends by
// the stream's end, after all that was sent, not by a reset, which would
// drop what the stream still held unsent.
TEST_F(H2Transports, AClientThatSendsAndClosesAtOnceLosesNothing) {
  constexpr size_t kBytes = 4 << 20;
  Peers& p = *peers_;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<size_t> got;  // under mu: what the destination read to its end
  // The handler uses mu, cv and got from another thread, so they are declared before the server
  // and outlive it.
  testing::TcpServer sink([&](netio::Conn& c) {
    std::vector<uint8_t> buf(65536);
    size_t n = 0;
    (void)c.SetReadDeadline(base::RealClock().Now() + base::seconds(30));
    // Ends on an error as well as on the end of stream, and reports the count either way. A reset
    // that cuts the upload thus appears as a number too small, not as a hang.
    for (auto r = c.Read(buf); r && *r > 0; r = c.Read(buf)) n += *r;
    std::lock_guard lk(mu);
    got = n;
    cv.notify_all();
  });
  json grpc = {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "trojan"}}}};
  auto inst = testing::StartWith({{"log", {{"loglevel", "none"}}},
                                  {"inbounds", {testing::SocksInbound()}},
                                  {"outbounds", {h2TrojanOut(p.gun, grpc)}}});
  ASSERT_TRUE(inst);
  auto conn =
      testing::SocksAsk(inst->InboundAddr("socks")->address, sink.Port(), false, false, {}, "");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write(std::string(kBytes, 'x')));
  (void)(*conn)->Close();
  // Declared last, so the lock is released before the server is destroyed.
  std::unique_lock lk(mu);
  // The predicate covers a result that was stored before the wait began. The 40 s exceed the
  // destination's 30 s read deadline, so a stalled transfer still reports its byte count first.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(40), [&] { return got.has_value(); }))
      << "the destination's connection never ended";
  EXPECT_EQ(*got, kBytes);
}

TEST_F(H2Transports, ProxiedConnectionsShareOneHTTP2Connection) {
  Peers& p = *peers_;
  // Through a counting forwarder in front of v2ray's h2c inbound.
  int port = p.h2cForward->Port();
  // Lists both hosts that the inbound accepts, so whichever one a stream is sent with is served.
  json h2 = {{"network", "h2"}, {"httpSettings", {{"host", {"h2.test", "other.test"}}, {"path", "/tun"}}}};
  auto inst = testing::StartWithOutbound(testing::VlessOutbound(port, h2));
  ASSERT_TRUE(inst);
  std::vector<netio::ConnPtr> conns;
  // The connections are kept open in conns, so eight streams exist side by side. Closing each
  // before the next would show mere reuse, not sharing.
  for (int i = 0; i < 8; i++) {
    auto c = inst->Dial(base::Context(), "tcp", p.echo->Address());
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(20));
    std::string msg = fmt::format("stream {}", i);
    ASSERT_TRUE((*c)->Write(msg));
    std::string got(msg.size(), '\0');
    ASSERT_TRUE(netio::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, msg);
    conns.push_back(std::move(*c));
  }
  // The counter runs from the suite's set-up, so this holds because the other tests dial the h2c
  // port directly. A test that used the forwarder too would raise it.
  EXPECT_EQ(p.h2cForward->accepted.load(), 1);
  // Closing one proxied connection ends its stream only.
  (void)conns[0]->Close();
  // An echo on a second stream proves that the shared connection survived the close of the first.
  ASSERT_TRUE(conns[1]->Write(std::string("still")));
  std::string got(5, '\0');
  ASSERT_TRUE(netio::ReadFull(*conns[1], std::span(reinterpret_cast<uint8_t*>(got.data()), 5)));
  EXPECT_EQ(got, "still");
}

TEST_F(H2Transports, RefusalsFailClearly) {
  Peers& p = *peers_;
  struct Case {
    const char* name;
    json outbound;
    std::string want;
    // Whether Dial itself must fail. The HTTP/2 refusal does so, while a gRPC dial returns before
    // the server answers and its refusal comes with the first Read.
    bool atDial;
  };
  const std::string gun = fmt::format("127.0.0.1:{}", p.gun);
  const Case cases[] = {
      {"h2 host the server does not serve",
       testing::VlessOutbound(
           p.h2c,
           {{"network", "h2"}, {"httpSettings", {{"host", {"nope.test"}}, {"path", "/tun"}}}}),
       "the server answered 404 to PUT \"nope.test/tun\"", true},
      {"grpc call the server ends with a status",
       testing::VlessOutbound(p.gun,
                              {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "closed"}}}}),
       "grpc response from " + gun +
           R"(: the server ended the call with status 7 (PERMISSION_DENIED): "no entry here\r\n\x1b[31mforged line\x7f\u009b\u202e")",
       false},
      {"grpc service the server does not have",
       testing::VlessOutbound(p.gun,
                              {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "nope"}}}}),
       "grpc response from " + gun + ": the server ended the call with status 12 (UNIMPLEMENTED)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = testing::StartWithOutbound(c.outbound);
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", p.echo->Address());
    base::Error err;
    if (!conn) {
      err = conn.error();
    } else {
      EXPECT_FALSE(c.atDial) << "the dial should have failed";
      (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(10));
      (void)(*conn)->Write(std::string("hello"));
      uint8_t buf[16];
      auto n = (*conn)->Read(buf);
      // Data is a failure at once. An end of stream passes here but leaves err empty, so the check
      // below rejects it: a refusal must not look like an empty answer.
      ASSERT_FALSE(n && *n > 0);
      if (!n) err = n.error();
    }
    ASSERT_TRUE(err) << "no error";
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    // What the server said goes into logs: nothing unprintable comes raw,
    // that is, quoting leaves the text alone but for quotes and backslashes.
    std::string text = err.Message();
    // An escape written out as \x1b is left as x1b, which quoting does not change. A raw escape
    // byte would survive this step, be rewritten by Quote, and make the two sides differ.
    std::erase_if(text, [](char c) { return c == '"' || c == '\\'; });
    EXPECT_EQ(base::Quote(text), "\"" + text + "\"");
  }
}

}  // namespace
}  // namespace proxy
