// The XHTTP transport: its settings, its request targets, and VLESS and
// Trojan over it against our Node XHTTP server (testdata/xhttp, which shares
// our reading of the transport: there is no independent XHTTP server on this
// machine) relaying to Debian's v2ray inbounds, directly, over TLS and inside
// REALITY (lib/tls13's REALITY test server in front).
#include "lib/proxy/xhttp.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "lib/base/testing/source_dir.h"
#include "lib/netio/testing/process.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_peers.h"
#include "lib/tls13/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using netio::nettest::Process;
using testing::VlessOutbound;
namespace fs = std::filesystem;

// Checks the transport on two levels. The settings and request tests load JSON or fill in a
// StreamConfig and compare the results, with no peer running. The XHTTPTransport tests start a
// whole proxy instance from an outbound, dial an echo server through it, and judge by the bytes,
// the error text and what the XHTTP server printed. Peers starts once for the suite and is shared
// by its tests, so a test that counts connections takes a difference. stream() and realityStream()
// read peers_, so they work only after SetUpTestSuite.
constexpr const char* kPassword = "xhttp-test-pw";

// Wraps the stream settings in a document with one outbound and passes it on as text, so the tests
// go through LoadConfig from the parsing onwards. Nothing dials port 1. Callers look at either the
// config or the error.
base::Result<Config> loadStream(json stream) {
  json doc = {{"outbounds", {VlessOutbound(1, std::move(stream))}}};
  return LoadConfig(doc.dump());
}

TEST(XHTTPSettings, LoadWithDefaultsAndBothSpellings) {
  // The older spelling is turned into "xhttp" on loading, so later code compares one name only.
  auto cfg = loadStream({{"network", "splithttp"}});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const StreamConfig& st = cfg->outbounds[0].stream;
  EXPECT_EQ(st.network, "xhttp");
  EXPECT_EQ(st.xhttp.path, "/");
  EXPECT_EQ(st.xhttp.mode, "auto");
  EXPECT_EQ(st.xhttp.xPaddingBytes, (Int32Range{100, 1000}));
  // A range whose ends are equal is a fixed value: {1000000, 1000000} means uploads of at most
  // 1000000 bytes every time.
  EXPECT_EQ(st.xhttp.scMaxEachPostBytes, (Int32Range{1000000, 1000000}));
  EXPECT_EQ(st.xhttp.scMinPostsIntervalMs, (Int32Range{30, 30}));
  EXPECT_EQ(st.xhttp.scMaxConcurrentPosts, (Int32Range{100, 100}));

  // The path is split at the question mark and given a slash at both ends: "xh?ed=2048" becomes
  // path "/xh/" and query "ed=2048", without the mark. The settings are found under the older key
  // as well.
  cfg = loadStream({{"network", "splithttp"},
                    {"splithttpSettings", {{"path", "xh?ed=2048"}, {"host", "a.test"}}}});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->outbounds[0].stream.xhttp.path, "/xh/");
  EXPECT_EQ(cfg->outbounds[0].stream.xhttp.query, "ed=2048");
  EXPECT_EQ(cfg->outbounds[0].stream.xhttp.host, "a.test");

  // "extra" replaces the outer keys, except host, path and mode.
  cfg = loadStream({{"network", "xhttp"},
                    {"xhttpSettings",
                     {{"path", "/p"},
                      {"mode", "packet-up"},
                      {"xPaddingBytes", "1-2"},
                      {"extra",
                       {{"path", "/ignored"},
                        {"scMaxEachPostBytes", "5000-6000"},
                        {"scMinPostsIntervalMs", 10},
                        {"headers", {{"X-Extra", "1"}}},
                        {"noGRPCHeader", true},
                        {"xmux", {{"maxConcurrency", "16-32"}}},
                        {"noSSEHeader", true}}}}}});
  // Loading succeeds with "xmux" and "noSSEHeader" present, so neither key is refused as unknown.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const XHTTPConfig& x = cfg->outbounds[0].stream.xhttp;
  EXPECT_EQ(x.path, "/p/");
  EXPECT_EQ(x.mode, "packet-up");
  // The outer "1-2" is gone although "extra" says nothing about padding: "extra" takes the place
  // of the outer keys as a whole and is not merged key by key, so the default 100 to 1000 applies.
  EXPECT_EQ(x.xPaddingBytes, (Int32Range{100, 1000}));
  // A range may be written as text, "5000-6000", or as a bare number, where 10 gives {10, 10}.
  EXPECT_EQ(x.scMaxEachPostBytes, (Int32Range{5000, 6000}));
  EXPECT_EQ(x.scMinPostsIntervalMs, (Int32Range{10, 10}));
  EXPECT_TRUE(x.noGRPCHeader);
  EXPECT_EQ(x.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Extra", "1"}}));
}

// Each refusal must name the full path of the offending key, including "extra" where the value
// came from there, so that a user can find it in the settings.
TEST(XHTTPSettings, RefusalsNameTheKey) {
  json tls = {{"serverName", "a.test"}};
  struct Case {
    const char* name;
    json stream;
    // Part of the expected message; text around it may change without breaking the test.
    std::string want;
  };
  // Ranges are judged by their lower end, so "0-10" is refused although most of it is usable. The
  // two streaming cases fail for one reason reached in two ways: no TLS at all, and TLS that
  // offers only "http/1.1", both mean HTTP/1.1.
  const Case cases[] = {
      {"unknown mode",
       {{"network", "xhttp"}, {"xhttpSettings", {{"mode", "stream-two"}}}},
       "xhttpSettings.mode: unknown mode \"stream-two\""},
      {"host among the headers",
       {{"network", "xhttp"}, {"xhttpSettings", {{"headers", {{"Host", "b.test"}}}}}},
       "xhttpSettings.headers.Host: the host goes in \"host\""},
      {"no padding",
       {{"network", "xhttp"}, {"xhttpSettings", {{"xPaddingBytes", 0}}}},
       "xhttpSettings.xPaddingBytes: must be at least 1"},
      {"empty uploads",
       {{"network", "xhttp"}, {"xhttpSettings", {{"extra", {{"scMaxEachPostBytes", "0-10"}}}}}},
       "xhttpSettings.extra.scMaxEachPostBytes: must be at least 1"},
      {"download path",
       {{"network", "xhttp"}, {"xhttpSettings", {{"downloadSettings", {{"address", "b.test"}}}}}},
       "xhttpSettings.downloadSettings: a separate download path is not supported"},
      {"other request shape",
       {{"network", "xhttp"}, {"xhttpSettings", {{"uplinkHTTPMethod", "PUT"}}}},
       "xhttpSettings.uplinkHTTPMethod: \"PUT\" is not supported"},
      {"path with a space",
       {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/a b"}}}},
       "xhttpSettings.path: \"/a b\" cannot go into a request line"},
      {"HTTP/3",
       {{"network", "xhttp"},
        {"security", "tls"},
        {"tlsSettings", {{"serverName", "a.test"}, {"alpn", {"h3"}}}}},
       "tlsSettings.alpn: \"h3\" is not supported (XHTTP over HTTP/3)"},
      {"streaming over HTTP/1.1",
       {{"network", "xhttp"}, {"xhttpSettings", {{"mode", "stream-one"}}}},
       "xhttpSettings.mode: \"stream-one\" streams the upload, which needs HTTP/2"},
      {"stream-up over TLS for HTTP/1.1",
       {{"network", "xhttp"},
        {"security", "tls"},
        {"tlsSettings", {{"serverName", "a.test"}, {"alpn", {"http/1.1"}}}},
        {"xhttpSettings", {{"mode", "stream-up"}}}},
       "\"stream-up\" streams the upload, which needs HTTP/2"},
  };
  for (const auto& c : cases) {
    auto cfg = loadStream(c.stream);
    // Asserted rather than expected, because the next line reads error(), which a loaded config
    // does not have.
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_NE(cfg.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << cfg.error().Message();
  }
}

// Fills in StreamConfig by hand and so bypasses the loader's refusals. Loading keeps "auto" as it
// is; it is XHTTPMode that resolves it from the security.
TEST(XHTTPSettings, ModeAndHTTPVersion) {
  struct Case {
    const char* name;
    std::string security;
    std::vector<std::string> alpn;
    std::string mode;
    std::string wantMode;
    bool wantH2;
  };
  // "auto" gives packet-up except under REALITY, where it gives stream-one. Under TLS an empty
  // ALPN list and one with "h2" both mean HTTP/2; only "http/1.1" alone leads to HTTP/1.1. An
  // explicit mode is returned unchanged.
  const Case cases[] = {
      {"plain", "none", {}, "auto", "packet-up", false},
      {"tls", "tls", {}, "auto", "packet-up", true},
      {"tls for both", "tls", {"h2", "http/1.1"}, "stream-up", "stream-up", true},
      {"tls for HTTP/1.1 only", "tls", {"http/1.1"}, "auto", "packet-up", false},
      {"reality", "reality", {}, "auto", "stream-one", true},
      {"reality, chosen", "reality", {}, "packet-up", "packet-up", true},
  };
  for (const auto& c : cases) {
    StreamConfig st;
    st.network = "xhttp";
    st.security = c.security;
    st.tls.alpn = c.alpn;
    st.xhttp.mode = c.mode;
    EXPECT_EQ(XHTTPMode(st), c.wantMode) << c.name;
    EXPECT_EQ(XHTTPOverHTTP2(st), c.wantH2) << c.name;
  }
}

TEST(XHTTPRequests, TargetsCarrySessionSequenceAndPadding) {
  XHTTPConfig x;
  x.path = "/xh/";
  const std::string sid = "6f1c2a3b-1d2e-4f50-8a9b-0c1d2e3f4a5b";
  // The padding is one X for each byte asked for, so 3 gives "XXX".
  EXPECT_EQ(XHTTPRequestTarget(x, sid, std::nullopt, 3), "/xh/" + sid + "?x_padding=XXX");
  EXPECT_EQ(XHTTPRequestTarget(x, sid, 12, 2), "/xh/" + sid + "/12?x_padding=XX");
  // With an empty session id the target is the bare base path, the form that stream-one posts to.
  EXPECT_EQ(XHTTPRequestTarget(x, "", std::nullopt, 1), "/xh/?x_padding=X");
  x.query = "ed=2048";
  // Sequence number 0 must still appear in the path, which is why the parameter is an optional and
  // not a number with 0 for "none". The base query comes first and the padding is joined to it
  // with an ampersand.
  EXPECT_EQ(XHTTPRequestTarget(x, sid, 0, 1), "/xh/" + sid + "/0?ed=2048&x_padding=X");

  // The pattern fixes the two places where a version 4 UUID is not random: the third group starts
  // with 4, and the fourth with 8, 9, a or b.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = NewSessionID(), b = NewSessionID();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
}

// v2ray with VLESS and Trojan inbounds on raw TCP; XHTTP servers in front
// of them (cleartext HTTP/1.1; TLS with HTTP/2 or HTTP/1.1; cleartext HTTP/2
// behind a REALITY server); an echo server behind.
class Peers {
 public:
  // Starts the servers from the back to the front, since each needs the address of the one behind
  // it: the routes name v2ray's ports, the REALITY server takes the addresses of the site and of
  // the cleartext HTTP/2 server, and the forwarder takes the TLS port.
  void SetUp() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / fmt::format("proxy-xhttp-{}", ::getpid());
    fs::create_directories(dir);
    rootPEM = testing::WriteServerCertificate(dir, {"xh.test", "127.0.0.1"});
    ASSERT_FALSE(rootPEM.empty());

    // v2ray reads its ports from its configuration, so they are picked before it starts. The Node
    // servers work the other way round and announce the port they got.
    for (int* p : {&vlessTcp, &trojanTcp}) *p = netio::nettest::FreePort();
    json inbounds = {
        {{"listen", "127.0.0.1"},
         {"port", vlessTcp},
         {"protocol", "vless"},
         {"settings", {{"clients", {{{"id", testing::kVlessID}}}}, {"decryption", "none"}}}},
        {{"listen", "127.0.0.1"},
         {"port", trojanTcp},
         {"protocol", "trojan"},
         {"settings", {{"clients", {{{"password", kPassword}}}}}}}};
    json server = {{"log", {{"loglevel", "warning"}}},
                   {"inbounds", inbounds},
                   {"outbounds", {{{"protocol", "freedom"}}}}};
    std::ofstream(dir / "v2ray.json") << server.dump();
    auto v2 = Process::Start({"v2ray", "-config", (dir / "v2ray.json").string()});
    ASSERT_TRUE(v2) << v2.error().Message();
    v2ray_.emplace(std::move(*v2));
    // Both inbounds must be listening before anything relays to them; otherwise the first dials
    // could fail for reasons that have nothing to do with the transport.
    for (int port : {vlessTcp, trojanTcp}) {
      auto up = netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", port));
      ASSERT_TRUE(up) << up.error().Message() << v2ray_->Output();
    }

    auto at = [](int port) { return fmt::format("127.0.0.1:{}", port); };
    // The path selects how the server behaves, so a test picks a fault by its path alone: /xh/
    // holds uploads back, /drop/ cuts the download after 1048576 bytes, /gap/ loses upload number
    // 2 and buffers at most three.
    json routes = {
        {"/xh/", {{"target", at(vlessTcp)}, {"reorder", true}}},
        {"/tj/", {{"target", at(trojanTcp)}}},
        {"/drop/", {{"target", at(vlessTcp)}, {"dropAfter", 1 << 20}}},
        {"/gap/", {{"target", at(vlessTcp)}, {"swallowSeq", 2}, {"maxBufferedPosts", 3}}},
    };
    std::string script = std::string(JUX_SOURCE_DIR) + "/lib/proxy/testdata/xhttp/xhttp_server.js";
    // The three servers get the same routes and upload limit and differ only in "tls" or "h2c";
    // the cleartext HTTP/1.1 one gets neither.
    for (Kind k : {kPlain, kTLS, kH2C}) {
      json xc = {{"host", "xh.test"}, {"routes", routes}, {"maxEachPostBytes", 1000000}};
      if (k == kTLS)
        xc["tls"] = {{"cert", (dir / "cert.pem").string()}, {"key", (dir / "key.pem").string()}};
      if (k == kH2C) xc["h2c"] = true;
      fs::path cfgPath = dir / fmt::format("xhttp-{}.json", static_cast<int>(k));
      std::ofstream(cfgPath) << xc.dump();
      auto peer = tls13::testpeers::StartAnnouncing({"node", script, cfgPath.string()}, "port ");
      ASSERT_TRUE(peer) << peer.error().Message();
      servers_[k].emplace(std::move(*peer));
    }
    plain = servers_[kPlain]->port;
    tls = servers_[kTLS]->port;

    // REALITY in front of the cleartext HTTP/2 one, with openssl s_server as
    // the real site.
    auto leaf = tls13::testpeers::StartSServer((dir / "cert.pem").string(),
                                               (dir / "key.pem").string(), {"-www"});
    ASSERT_TRUE(leaf) << leaf.error().Message();
    site_.emplace(std::move(*leaf));
    // The public key is known only once this server has started, so realityStream() depends on its
    // being copied out below.
    auto r = tls13::testpeers::StartRealityServer("xh.test", site_->Address(), testing::kVlessID,
                                                  {"--relay", servers_[kH2C]->Address()});
    ASSERT_TRUE(r) << r.error().Message();
    realityKey = r->publicKey;
    reality_.emplace(std::move(r->peer));
    reality = reality_->port;

    tlsForward = std::make_unique<testing::TcpForward>(at(tls));
    echo = std::make_unique<testing::TcpEcho>();
  }

  // What stands in front goes first: REALITY before the site and the HTTP/2 server, and the XHTTP
  // servers before v2ray. The directory goes last because it holds their configuration and key
  // files.
  void TearDown() {
    echo.reset();
    tlsForward.reset();
    reality_.reset();
    site_.reset();
    for (auto& s : servers_) s.reset();
    v2ray_.reset();
    fs::remove_all(dir);
  }

  // What the cleartext or the TLS XHTTP server printed.
  std::string Output(bool withTLS) const {
    return servers_[withTLS ? kTLS : kPlain]->process->Output();
  }

  fs::path dir;
  std::string rootPEM;
  std::string realityKey;  // the REALITY server's public key
  int vlessTcp = 0, trojanTcp = 0, plain = 0, tls = 0, reality = 0;
  std::unique_ptr<testing::TcpForward> tlsForward;  // counts carrier connections
  std::unique_ptr<testing::TcpEcho> echo;

 private:
  // The values index servers_ and number the configuration files, so another kind also needs a
  // larger array and a place in the loop of SetUp().
  enum Kind { kPlain, kTLS, kH2C };
  std::optional<Process> v2ray_;
  std::optional<tls13::testpeers::Peer> servers_[3], site_, reality_;
};

// Holds the peers in a static pointer, so the processes start once for all tests of the suite and
// not once for each.
class XHTTPTransport : public ::testing::Test {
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

  // Stream settings: XHTTP to the cleartext server, or with TLS (alpn
  // "http/1.1" for HTTP/1.1 over TLS) to the TLS one.
  static json stream(std::string path, std::string mode, bool withTLS,
                     std::vector<std::string> alpn = {}) {
    json s = {{"network", "xhttp"},
              {"xhttpSettings", {{"path", std::move(path)}, {"host", "xh.test"}, {"mode", mode}}}};
    if (withTLS) {
      s["security"] = "tls";
      // The client is given the test root and the name "xh.test", so the certificate is checked by
      // name although the connection goes to a loopback address. An empty alpn leaves the
      // transport on HTTP/2.
      s["tlsSettings"] = testing::TrustingTLS(peers_->rootPEM, "xh.test", std::move(alpn));
    }
    return s;
  }
  // XHTTP inside REALITY; no host, so the REALITY server name serves.
  static json realityStream(std::string mode) {
    return {{"network", "xhttp"},
            {"xhttpSettings", {{"path", "/xh/"}, {"mode", mode}}},
            {"security", "reality"},
            {"realitySettings",
             {{"serverName", "xh.test"},
              {"publicKey", peers_->realityKey},
              {"shortId", "0123abcd"},
              {"fingerprint", "chrome"}}}};
  }
};

// The Trojan counterpart of VlessOutbound. The password must match the one in v2ray's Trojan
// inbound, hence the shared constant.
json xhttpTrojanOut(int port, json stream) {
  return {{"tag", "proxy"},
          {"protocol", "trojan"},
          {"settings",
           {{"servers", {{{"address", "127.0.0.1"}, {"port", port}, {"password", kPassword}}}}}},
          {"streamSettings", stream}};
}

// Bytes each way per mode: several 1 MB upload POSTs (every third held back
// by the server, so that the next overtakes it), the 1 MiB download buffer
// and a stream's 4 MiB HTTP/2 receive window crossed twice; under a
// sanitizer all of them still once.
constexpr size_t kXhttpVolume = testing::kSanitized ? 5 << 20 : 8 << 20;

TEST_F(XHTTPTransport, EveryModeIsByteExactBothWays) {
  Peers& p = *peers_;
  struct Case {
    const char* name;
    json outbound;
  };
  // The paths given as "/xh" match the server's "/xh/" route only because loading adds the closing
  // slash. The auto and packet-up REALITY cases cover a single streamed request and numbered
  // uploads behind the same server.
  const Case cases[] = {
      {"vless packet-up, HTTP/1.1", VlessOutbound(p.plain, stream("/xh", "packet-up", false))},
      {"vless packet-up, HTTP/1.1 over TLS",
       VlessOutbound(p.tls, stream("/xh", "packet-up", true, {"http/1.1"}))},
      {"vless packet-up, HTTP/2", VlessOutbound(p.tls, stream("/xh", "packet-up", true))},
      {"vless stream-up, HTTP/2", VlessOutbound(p.tls, stream("/xh", "stream-up", true))},
      {"vless stream-one, HTTP/2", VlessOutbound(p.tls, stream("/xh", "stream-one", true))},
      {"trojan auto, HTTP/2", xhttpTrojanOut(p.tls, stream("/tj/", "auto", true))},
      {"trojan stream-one, HTTP/2", xhttpTrojanOut(p.tls, stream("/tj/", "stream-one", true))},
      {"vless auto (stream-one) in REALITY", VlessOutbound(p.reality, realityStream("auto"))},
      {"vless packet-up in REALITY", VlessOutbound(p.reality, realityStream("packet-up"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each case, so no case runs on carrier connections that an earlier one
    // opened.
    auto inst = testing::StartWithOutbound(c.outbound);
    ASSERT_TRUE(inst);
    testing::TransferBothWays(*inst, p.echo->Address(), kXhttpVolume);
  }
  // The servers put back in order the uploads they held on purpose.
  EXPECT_NE(p.Output(false).find("out of order"), std::string::npos) << p.Output(false);
  // Without this line in the output no upload overtook another, and exact bytes would say nothing
  // about reordering.
  EXPECT_NE(p.Output(true).find("out of order"), std::string::npos) << p.Output(true);
  for (bool withTLS : {false, true}) {
    EXPECT_EQ(p.Output(withTLS).find("bad padding"), std::string::npos) << p.Output(withTLS);
    EXPECT_EQ(p.Output(withTLS).find("bad seq"), std::string::npos) << p.Output(withTLS);
  }
}

TEST_F(XHTTPTransport, ProxiedConnectionsShareHTTP2Connections) {
  Peers& p = *peers_;
  // The forwarder lives as long as the suite, so its counter may already be above zero.
  int before = p.tlsForward->accepted.load();
  json s = stream("/xh/", "packet-up", true);
  // The outbound points at the forwarder instead of the TLS server, which is what makes its
  // connections countable.
  auto inst = testing::StartWithOutbound(VlessOutbound(p.tlsForward->Port(), s));
  ASSERT_TRUE(inst);
  std::vector<netio::ConnPtr> conns;
  for (int i = 0; i < 4; i++) {
    auto c = inst->Dial(base::Context(), "tcp", p.echo->Address());
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(20));
    std::string msg = fmt::format("connection {}", i);
    EXPECT_EQ(testing::RoundTrip(**c, msg), msg);
    // Keeping all four open at once shows that one HTTP/2 connection carries them side by side;
    // closing each in turn would show only reuse.
    conns.push_back(std::move(*c));
  }
  // The GETs and every POST of the four ran on one connection.
  EXPECT_EQ(p.tlsForward->accepted.load() - before, 1);
  // Closing one proxied connection leaves the others working.
  (void)conns[0]->Close();
  EXPECT_EQ(testing::RoundTrip(*conns[1], "still"), "still");
}

TEST_F(XHTTPTransport, RefusalsFailTheDial) {
  Peers& p = *peers_;
  json wrongHost = stream("/xh/", "packet-up", false);
  wrongHost["xhttpSettings"]["host"] = "other.test";
  struct Case {
    const char* name;
    json outbound;
    std::string want;
  };
  // In packet-up the refusal comes from the GET, in stream-one from the POST. The GET texts stop
  // after the base path because a random session id follows; the stream-one text can include the
  // closing quote, as no id follows there.
  const Case cases[] = {
      {"path the server does not serve",
       VlessOutbound(p.plain, stream("/nope/", "packet-up", false)),
       "the server answered 404 to GET \"xh.test/nope/"},
      {"host the server does not serve", VlessOutbound(p.plain, wrongHost),
       "the server answered 404 to GET \"other.test/xh/"},
      {"stream-one to a path over HTTP/2",
       VlessOutbound(p.tls, stream("/nope/", "stream-one", true)),
       "the server answered 404 to POST \"xh.test/nope/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = testing::StartWithOutbound(c.outbound);
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", p.echo->Address());
    ASSERT_FALSE(conn) << "the dial should have failed";
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
  }
}

// Reads until the connection ends; the bytes and how it ended.
std::pair<size_t, base::Status> readToEnd(netio::Conn& c) {
  std::vector<uint8_t> buf(65536);
  size_t total = 0;
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return {total, base::Fail(n.error())};
    if (*n == 0) return {total, base::Ok()};
    total += *n;
  }
}

TEST_F(XHTTPTransport, ADownloadBrokenOffFailsClearly) {
  Peers& p = *peers_;
  for (bool withTLS : {false, true}) {
    SCOPED_TRACE(withTLS ? "HTTP/2" : "HTTP/1.1");
    auto inst = testing::StartWithOutbound(
        VlessOutbound(withTLS ? p.tls : p.plain, stream("/drop/", "packet-up", withTLS)));
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", p.echo->Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(30));
    // Two MiB are echoed while the server cuts the download at one, so the break falls inside the
    // data.
    std::string blob(2 << 20, 'z');
    // Writing needs its own thread: the echo comes back while the upload runs, and a single thread
    // that wrote everything first could block once the buffers between were full. The result is
    // ignored because the write may fail when the session breaks.
    std::thread writer([&] { (void)(*conn)->Write(blob); });
    auto [got, end] = readToEnd(**conn);
    (void)(*conn)->Close();
    writer.join();
    EXPECT_LT(got, blob.size());
    // A broken download must not look like a clean end, or a caller would take the part it got for
    // the whole.
    ASSERT_FALSE(end) << "the connection ended as if nothing was lost";
    EXPECT_NE(end.error().Message().find("proxy: xhttp: the download broke off"), std::string::npos)
        << end.error().Message();
    EXPECT_NE(p.Output(withTLS).find("dropped"), std::string::npos);
  }
}

TEST_F(XHTTPTransport, AnUploadGapEndsTheSessionCleanly) {
  Peers& p = *peers_;
  for (bool withTLS : {false, true}) {
    SCOPED_TRACE(withTLS ? "HTTP/2" : "HTTP/1.1");
    // Small uploads, so that the server sees many of them behind the one it
    // loses.
    json s = stream("/gap/", "packet-up", withTLS);
    // With at most 1000 bytes in each upload and no pause between them, 20000 bytes make at least
    // 20 uploads, far more than the three the server will buffer behind the missing one.
    s["xhttpSettings"]["extra"] = {{"scMaxEachPostBytes", 1000}, {"scMinPostsIntervalMs", 0}};
    auto inst = testing::StartWithOutbound(VlessOutbound(withTLS ? p.tls : p.plain, s));
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", p.echo->Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(30));
    // The first upload, and the answer that comes back through it.
    EXPECT_EQ(testing::RoundTrip(**conn, "first"), "first");
    std::string blob(20000, 'g');
    std::thread writer([&] { (void)(*conn)->Write(blob); });
    auto [got, end] = readToEnd(**conn);
    // The join comes before Close here, so the writer has to be released by the failed session or
    // by the deadline, not by closing.
    writer.join();
    EXPECT_LT(got, blob.size());
    // The upload that found the gap was refused: the connection ends with
    // that, not as if all had arrived.
    ASSERT_FALSE(end);
    // The number is matched by a pattern because which upload meets the refusal depends on how the
    // requests overlap.
    EXPECT_TRUE(std::regex_search(end.error().Message(),
                                  std::regex("proxy: xhttp: upload \\d+: the server answered 500 "
                                             "to POST \"xh.test/gap/")))
        << end.error().Message();
    // Nothing more goes to a session that is over.
    EXPECT_FALSE((*conn)->Write(std::string("more")));
    (void)(*conn)->Close();
    EXPECT_NE(p.Output(withTLS).find("sequence gap"), std::string::npos) << p.Output(withTLS);
    // The outbound goes on with new sessions.
    auto next = inst->Dial(base::Context(), "tcp", p.echo->Address());
    // The same instance is used again: the failure belongs to one session and must not spoil the
    // outbound.
    ASSERT_TRUE(next) << next.error().Message() << p.Output(withTLS);
    (void)(*next)->SetDeadline(base::RealClock().Now() + base::seconds(20));
    EXPECT_EQ(testing::RoundTrip(**next, "after the gap"), "after the gap");
  }
}

// The pause is 600000 ms, ten minutes, against a deadline of 20 seconds. The second Write succeeds
// at once because it does not wait for its upload to be sent.
TEST_F(XHTTPTransport, CloseCutsThePauseBetweenUploads) {
  Peers& p = *peers_;
  json s = stream("/xh/", "packet-up", false);
  s["xhttpSettings"]["extra"] = {{"scMinPostsIntervalMs", 600000}};
  auto inst = testing::StartWithOutbound(VlessOutbound(p.plain, s));
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(base::Context(), "tcp", p.echo->Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(20));
  EXPECT_EQ(testing::RoundTrip(**conn, "first"), "first");
  // The next upload waits ten minutes; closing does not.
  ASSERT_TRUE((*conn)->Write(std::string("second")));
  EXPECT_TRUE((*conn)->Close());
}

TEST_F(XHTTPTransport, AnUploadOverTheServersLimitFails) {
  Peers& p = *peers_;
  json s = stream("/xh/", "packet-up", false);
  // The client may now send up to 2000000 bytes in one POST while the server accepts 1000000.
  // Three MiB are written so that enough data gathers for an upload above the server's limit.
  s["xhttpSettings"]["extra"] = {{"scMaxEachPostBytes", 2000000}};
  auto inst = testing::StartWithOutbound(VlessOutbound(p.plain, s));
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(base::Context(), "tcp", p.echo->Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(30));
  std::string blob(3 << 20, 'u');
  std::thread writer([&] { (void)(*conn)->Write(blob); });
  auto [got, end] = readToEnd(**conn);
  (void)(*conn)->Close();
  writer.join();
  ASSERT_FALSE(end);
  // The 413 belongs to a POST, yet it surfaces in Read: a failed upload ends the download side
  // too, so a caller that only reads still learns the reason.
  EXPECT_NE(end.error().Message().find("the server answered 413 to POST \"xh.test/xh/"),
            std::string::npos)
      << end.error().Message();
}

}  // namespace
}  // namespace proxy
