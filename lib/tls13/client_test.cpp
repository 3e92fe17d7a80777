// The client against real TLS 1.3 servers on loopback: openssl s_server and
// Python's ssl module, with the test CA's certificates.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <thread>

#include "lib/netio/tls.h"
#include "lib/tls13/hello.h"
#include "lib/tls13/test_peers.h"

namespace tls13 {
namespace {

using namespace testpeers;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = netio::nettest::TestCA::New();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    auto kp = ca_->Issue({.hosts = {"test.local", "127.0.0.1"}});
    ASSERT_TRUE(kp);
    cert_ = dir_.Write("cert.pem", kp->cert_pem);
    key_ = dir_.Write("key.pem", kp->key_pem);
  }
  Config config(std::string fp = "chrome") const {
    Config c;
    c.server_name = "test.local";
    c.fingerprint = std::move(fp);
    c.roots = ca_->Pool();
    return c;
  }

  TempDir dir_;
  std::unique_ptr<netio::nettest::TestCA> ca_;
  std::string cert_, key_;
};

// Every shape completes with servers that force each group (those without
// a share in the hello go through HelloRetryRequest) and each cipher suite.
TEST_F(ClientTest, EveryShapeWithEveryGroupAndSuite) {
  struct Server {
    std::string what;
    std::vector<std::string> args;
    std::string cipher;  // expected; empty: any
  };
  std::vector<Server> servers = {
      {"X25519", {"-groups", "X25519"}, ""},
      {"P-256", {"-groups", "P-256"}, ""},
      {"P-384", {"-groups", "P-384"}, ""},
      {"ChaCha20",
       {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       "TLS_CHACHA20_POLY1305_SHA256"},
      {"AES-256", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "TLS_AES_256_GCM_SHA384"},
  };
  for (auto& s : servers) {
    std::vector<std::string> args = s.args;
    args.push_back("-www");
    auto peer = StartSServer(cert_, key_, args);
    ASSERT_TRUE(peer) << peer.error().Message();
    for (const auto& fp : FingerprintNames()) {
      SCOPED_TRACE(s.what + " " + fp);
      // Randomized shapes offer P-384 only now and then.
      if (s.what == "P-384" && fp.starts_with("random")) continue;
      auto c = Connect(peer->port, config(fp));
      ASSERT_TRUE(c) << c.error().Message();
      ASSERT_TRUE((*c)->Write(std::string_view("GET / HTTP/1.0\r\n\r\n")));
      std::string page = ReadAll(**c);
      EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok")) << page.substr(0, 200);
      EXPECT_NE(page.find("TLSv1.3"), std::string::npos);
      EXPECT_EQ((*c)->State().version, "TLSv1.3");
      if (!s.cipher.empty()) {
        EXPECT_EQ((*c)->State().cipher, s.cipher);
      }
      ASSERT_FALSE((*c)->State().verified_chains.empty());
    }
  }
}

// A megabyte goes out and comes back byte for byte, through Python's ssl
// server, with its default groups and limited to P-256 (a retry for the
// browsers that send X25519 shares only).
TEST_F(ClientTest, MegabyteEchoesExactly) {
  for (std::string curve : {"", "prime256v1"}) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", TestData("tls_echo_server.py"), "--cert", cert_, "--key", key_};
    if (!curve.empty()) {
      argv.push_back("--curve");
      argv.push_back(curve);
    }
    auto peer = StartAnnouncing(argv);
    ASSERT_TRUE(peer) << peer.error().Message();
    for (std::string fp : {"chrome", "firefox", "safari", "randomized"}) {
      SCOPED_TRACE(curve + " " + fp);
      auto c = Connect(peer->port, config(fp));
      ASSERT_TRUE(c) << c.error().Message();
      std::vector<uint8_t> data(1 << 20);
      RAND_bytes(data.data(), static_cast<int>(data.size()));
      std::thread writer([&] {
        // Odd sizes, to cross record boundaries.
        for (size_t at = 0; at < data.size();) {
          size_t n = std::min<size_t>(data.size() - at, 7777);
          ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(data).subspan(at, n)));
          at += n;
        }
      });
      std::vector<uint8_t> got(data.size());
      auto st = netio::ReadFull(**c, got);
      writer.join();
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(got == data);
      EXPECT_TRUE((*c)->CloseWrite());
      uint8_t b;
      auto n = (*c)->Read(std::span(&b, 1));
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, 0u);
    }
  }
}

// s_server takes commands on standard input: "K" sends a KeyUpdate that
// asks for ours. Data both ways before and after proves both sides moved
// to the new keys. Its output is line-buffered so that the test can watch it.
TEST_F(ClientTest, KeyUpdateFromTheServer) {
  std::string fifo = dir_.path() + "/stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open (read-write, so that it opens at once) until s_server has it.
  int hold = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(hold, 0);
  auto peer = StartAnnouncing(
      {"sh", "-c",
       fmt::format("exec stdbuf -oL openssl s_server -accept 127.0.0.1:0 -cert {} -key {} "
                   "-tls1_3 -naccept 1 < {}",
                   cert_, key_, fifo)},
      "ACCEPT 127.0.0.1:");
  ASSERT_TRUE(peer) << peer.error().Message();
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  int port = peer->port;
  auto& p = peer->process;
  auto c = Connect(port, config("chrome"));
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(20));
  auto expectLine = [&](std::string want) {
    std::string got;
    uint8_t b;
    while (!got.ends_with("\n")) {
      auto n = (*c)->Read(std::span(&b, 1));
      ASSERT_TRUE(n && *n == 1) << (n ? "eof" : n.error().Message()) << p->Output();
      got.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(got, want);
  };
  auto say = [&](std::string s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); };
  ASSERT_TRUE((*c)->Write(std::string_view("before\n")));
  say("one\n");
  expectLine("one\n");
  say("K\n");
  // s_server takes a whole read of its input as the command: the next line
  // goes only once it reports the update done.
  while (p->Output().find("SSL_do_handshake -> 1") == std::string::npos)
    ASSERT_FALSE(p->Wait(std::chrono::milliseconds(10))) << p->Output();
  say("two\n");
  expectLine("two\n");
  ASSERT_TRUE((*c)->Write(std::string_view("after-update\n")));
  say("three\n");
  expectLine("three\n");
  ::close(w);
  ::close(hold);
  (*c)->Close();
  ASSERT_TRUE(p->Wait(std::chrono::seconds(20)));
  std::string out = p->Output();
  EXPECT_NE(out.find("before"), std::string::npos) << out;
  EXPECT_NE(out.find("SSL_do_handshake -> 1"), std::string::npos) << out;  // the update went
  EXPECT_NE(out.find("after-update"), std::string::npos) << out;
}

// An RSA certificate (RSA-PSS signatures), ALPN as the shape offers it and
// as the caller overrides it.
TEST_F(ClientTest, RSACertificateAndALPN) {
  auto r =
      netio::nettest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                           "-keyout", dir_.path() + "/rsa.key", "-out", dir_.path() + "/rsa.pem",
                           "-subj", "/CN=rsa.test", "-addext", "subjectAltName=DNS:rsa.test"});
  ASSERT_TRUE(r && r->first == 0);
  auto peer = StartSServer(dir_.path() + "/rsa.pem", dir_.path() + "/rsa.key",
                           {"-alpn", "h2,http/1.1", "-www"});
  ASSERT_TRUE(peer) << peer.error().Message();
  std::ifstream f(dir_.path() + "/rsa.pem");
  std::string pem((std::istreambuf_iterator<char>(f)), {});
  auto pool = netio::CertPool::FromPEM(pem);
  ASSERT_TRUE(pool);
  Config cfg = config("chrome");
  cfg.server_name = "rsa.test";
  cfg.roots = *pool;
  auto c = Connect(peer->port, cfg);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->State().negotiated_protocol, "h2");
  (*c)->Close();  // s_server serves one connection at a time
  cfg.alpn = {"http/1.1"};
  c = Connect(peer->port, cfg);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->State().negotiated_protocol, "http/1.1");
  (*c)->Close();
  cfg.alpn = {"spdy/1"};  // nothing the server can choose
  c = Connect(peer->port, cfg);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("no application protocol"), std::string::npos)
      << c.error().Message();
}

// Certificates the client must refuse.
TEST_F(ClientTest, RefusesBadCertificates) {
  auto expired = ca_->Issue({.hosts = {"test.local"}, .expired = true});
  auto self = netio::nettest::SelfSigned({"test.local", ""}, {"test.local"});
  ASSERT_TRUE(expired && self);
  struct Case {
    std::string what;
    netio::KeyPair kp;
    std::string server_name;
    std::string want;
  };
  auto good = ca_->Issue({.hosts = {"test.local"}});
  std::vector<Case> cases = {
      {"wrong name", *good, "other.test", "hostname mismatch"},
      {"expired", *expired, "test.local", "certificate has expired"},
      {"self-signed", *self, "test.local", "self-signed certificate"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto peer = StartSServer(dir_.Write(k.what + ".pem", k.kp.cert_pem),
                             dir_.Write(k.what + ".key", k.kp.key_pem), {"-www"});
    ASSERT_TRUE(peer) << peer.error().Message();
    Config cfg = config();
    cfg.server_name = k.server_name;
    auto c = Connect(peer->port, cfg);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), netio::ErrCertificate)) << c.error().Message();
    EXPECT_NE(c.error().Message().find(k.want), std::string::npos) << c.error().Message();
    // Without the checks the same server is fine.
    cfg.insecure_skip_verify = true;
    EXPECT_TRUE(Connect(peer->port, cfg));
  }
}

// A server that speaks TLS 1.2 only gets a clear refusal.
TEST_F(ClientTest, RefusesTLS12Servers) {
  auto peer = StartSServer(cert_, key_, {"-tls1_2", "-www"});
  ASSERT_TRUE(peer) << peer.error().Message();
  int port = peer->port;
  auto c = Connect(port, config("chrome"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrTLS12)) << c.error().Message();
}

}  // namespace
}  // namespace tls13
