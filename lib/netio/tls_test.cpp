#include "lib/netio/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "lib/base/base64.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"
#include "lib/netio/testing/test_ca.h"

namespace netio {
namespace {

using nettest::IssueOptions;
using nettest::Name;
using nettest::TestCA;

std::string readSomeTLS(Conn& c) {
  uint8_t buf[4096];
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

// A key pair in files, for a server run as a process; removed with this.
struct PEMFiles {
  PEMFiles(const KeyPair& kp, const std::string& tag)
      : cert(fmt::format("/tmp/netio-{}-{}-cert.pem", tag, ::getpid())),
        key(fmt::format("/tmp/netio-{}-{}-key.pem", tag, ::getpid())) {
    std::ofstream(cert) << kp.cert_pem;
    std::ofstream(key) << kp.key_pem;
  }
  ~PEMFiles() {
    ::unlink(cert.c_str());
    ::unlink(key.c_str());
  }
  std::string cert, key;
};

// What openssl s_server -www answers a GET with, to the end.
std::string getFromWWW(Conn& c) {
  if (!c.Write("GET / HTTP/1.0\r\n\r\n")) return "error: write";
  std::string all;
  for (;;) {
    auto s = readSomeTLS(c);
    if (s.empty() || s.starts_with("error:")) break;
    all += s;
  }
  return all;
}

// An in-process TLS echo server on loopback that serves one connection.
class EchoServer {
 public:
  EchoServer(TLSConfig cfg, const char* listen = "127.0.0.1:0") : cfg_(std::move(cfg)) {
    auto l = Listen("tcp", listen);
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    t_ = std::thread([this] {
      auto raw = l_->Accept(base::Context());
      if (!raw) return;
      auto c = TLSServer(base::Context(), std::move(*raw), cfg_);
      if (!c) {
        server_error_ = c.error();
        return;
      }
      alpn_ = (*c)->State().negotiated_protocol;
      sni_ = (*c)->State().server_name;
      uint8_t buf[4096];
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
        if (!(*c)->Write(std::span<const uint8_t>(buf, *n))) break;
      }
    });
  }
  ~EchoServer() {
    l_->Close();
    t_.join();
  }
  std::string Address() const { return l_->Addr().address; }
  std::string alpn_, sni_;
  base::Error server_error_;

 private:
  TLSConfig cfg_;
  std::unique_ptr<Listener> l_;
  std::thread t_;
};

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestCA::New();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
  }
  TLSConfig serverFor(IssueOptions o) {
    TLSConfig cfg;
    auto kp = ca_->Issue(o);
    EXPECT_TRUE(kp);
    cfg.certificate = *kp;
    cfg.alpn = {"http/1.1"};
    return cfg;
  }
  base::Result<TLSConnPtr> dialTLS(const std::string& addr, TLSConfig cfg,
                                   const base::Context& ctx = base::Context()) {
    ASSIGN_OR_RETURN(auto raw, Dial(ctx, "tcp", addr));
    return TLSClient(ctx, std::move(raw), cfg);
  }
  static std::string recordsOf(size_t records, size_t size) {
    std::string s;
    for (size_t i = 0; i < records; i++) s += std::string(size, char('a' + i % 26));
    return s;
  }
  // A server on l that writes data in records of size bytes, each with a
  // write of its own, ends its side (then tells sent) and waits for the
  // client to close.
  std::thread serveRecords(Listener& l, const std::string& data, size_t size,
                           std::promise<void>* sent = nullptr) {
    return std::thread([&l, &data, size, sent, cfg = serverFor({.hosts = {"site.test"}})] {
      auto raw = l.Accept(base::Context());
      ASSERT_TRUE(raw);
      auto c = TLSServer(base::Context(), std::move(*raw), cfg);
      ASSERT_TRUE(c) << c.error().Message();
      for (size_t at = 0; at < data.size(); at += size)
        ASSERT_TRUE((*c)->Write(data.substr(at, size)));
      ASSERT_TRUE((*c)->CloseWrite());
      if (sent) sent->set_value();
      uint8_t b[1];
      (void)(*c)->Read(b);  // until the client closes
    });
  }
  std::unique_ptr<TestCA> ca_;
};

TEST_F(TLSTest, HandshakeEchoAndVerifyHookSeesChains) {
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    EchoServer srv(serverFor({.hosts = {"site.test"},
                              .intermediates = {{"JUX Test Intermediate", "JUX Test"}}}),
                   listen);
    TLSConfig cfg;
    cfg.server_name = "site.test";
    cfg.roots = ca_->Pool();
    cfg.alpn = {"h2", "http/1.1"};
    ConnectionState seen;
    cfg.verify_connection = [&](const ConnectionState& st) {
      seen = st;
      return base::Ok();
    };
    auto c = dialTLS(srv.Address(), cfg);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->Write("hello over tls"));
    EXPECT_EQ(readSomeTLS(**c), "hello over tls");
    EXPECT_EQ((*c)->State().negotiated_protocol, "http/1.1");
    ASSERT_EQ(seen.verified_chains.size(), 1u);
    const auto& chain = seen.verified_chains[0];
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].subject_cn, "site.test");
    EXPECT_EQ(chain[0].dns_names, std::vector<std::string>{"site.test"});
    EXPECT_EQ(chain[1].subject_cn, "JUX Test Intermediate");
    EXPECT_EQ(chain[2].subject_cn, "JUX Test Root CA");
    EXPECT_TRUE(chain[2].is_ca);
    ASSERT_EQ(seen.peer_certificates.size(), 2u);  // leaf and intermediate, no root
    EXPECT_EQ(seen.peer_certificates[0].issuer_cn, "JUX Test Intermediate");
    (*c)->Close();
  }
}

TEST_F(TLSTest, RefusedPeers) {
  auto other = TestCA::New({"Other Root", ""});
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    IssueOptions issue;
    std::string server_name;
    std::shared_ptr<const CertPool> roots;
  };
  std::vector<Case> cases = {
      {"wrong root", {.hosts = {"site.test"}}, "site.test", (*other)->Pool()},
      {"system roots only", {.hosts = {"site.test"}}, "site.test", nullptr},
      {"wrong name", {.hosts = {"other.test"}}, "site.test", ca_->Pool()},
      {"wrong ip", {.hosts = {"127.0.0.2"}}, "127.0.0.1", ca_->Pool()},
      {"expired", {.hosts = {"site.test"}, .expired = true}, "site.test", ca_->Pool()},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EchoServer srv(serverFor(tc.issue));
    TLSConfig cfg;
    cfg.server_name = tc.server_name;
    cfg.roots = tc.roots;
    auto c = dialTLS(srv.Address(), cfg);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), ErrCertificate)) << c.error().Message();
  }
  // An IP name in the certificate is accepted for that IP.
  EchoServer srv(serverFor({.hosts = {"127.0.0.1"}}));
  auto ok = dialTLS(srv.Address(), {.server_name = "127.0.0.1", .roots = ca_->Pool()});
  EXPECT_TRUE(ok) << ok.error().Message();
}

// Clients of one trust share their setup: each connection still meets its
// own roots, name and verify mode, in any order and past the number shared.
TEST_F(TLSTest, EachConnectionKeepsItsOwnTrust) {
  auto dial = [&](TestCA& ca, const std::string& name, TLSConfig cfg) -> base::Status {
    EchoServer srv([&] {
      TLSConfig s;
      auto kp = ca.Issue({.hosts = {"site.test"}});
      EXPECT_TRUE(kp);
      s.certificate = *kp;
      return s;
    }());
    cfg.server_name = name;
    ASSIGN_OR_RETURN(auto c, dialTLS(srv.Address(), cfg));
    return base::Ok();
  };
  EXPECT_TRUE(dial(*ca_, "site.test", {.roots = ca_->Pool()}));
  EXPECT_FALSE(dial(*ca_, "other.test", {.roots = ca_->Pool()}));
  EXPECT_TRUE(dial(*ca_, "other.test", {.insecure_skip_verify = true}));
  EXPECT_FALSE(dial(*ca_, "site.test", {}));  // the system's roots
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    auto other = TestCA::New({fmt::format("Root {}", i), ""});
    ASSERT_TRUE(other);
    EXPECT_TRUE(dial(**other, "site.test", {.roots = (*other)->Pool()}));
    EXPECT_FALSE(dial(*ca_, "site.test", {.roots = (*other)->Pool()}));
    EXPECT_FALSE(dial(**other, "site.test", {.roots = ca_->Pool()}));
  }
  EXPECT_TRUE(dial(*ca_, "site.test", {.roots = ca_->Pool()}));
}

TEST_F(TLSTest, VerifyHookRefusesNationalRootEvenWithoutVerification) {
  auto national = TestCA::New({"Russian Trusted Root CA", "The Ministry of Digital Development"});
  ASSERT_TRUE(national);
  const base::Error refused = base::Error::New("refused: national root in chain");
  auto hook = [&](const ConnectionState& st) -> base::Status {
    auto bad = [](const Certificate& c) { return c.issuer_cn == "Russian Trusted Root CA"; };
    for (auto& chain : st.verified_chains) {
      for (auto& c : chain) {
        if (bad(c)) return base::Fail(refused);
      }
    }
    for (auto& c : st.peer_certificates) {
      if (bad(c)) return base::Fail(refused);
    }
    return base::Ok();
  };
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure);
    TLSConfig scfg;
    scfg.certificate = *(*national)->Issue({.hosts = {"site.test"}});
    EchoServer srv(scfg);
    TLSConfig cfg;
    cfg.server_name = "site.test";
    cfg.roots = (*national)->Pool();
    cfg.insecure_skip_verify = insecure;
    cfg.verify_connection = hook;
    auto c = dialTLS(srv.Address(), cfg);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), refused)) << c.error().Message();
  }
}

TEST_F(TLSTest, HandshakeCancelAndTimeoutReturnPromptly) {
  // A peer that accepts TCP and never answers the hello.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::vector<ConnPtr> held;
  std::thread acceptor([&] {
    for (int i = 0; i < 2; i++) {
      auto c = (*l)->Accept(base::Context());
      if (!c) return;
      held.push_back(std::move(*c));
    }
  });
  TLSConfig cfg{.server_name = "site.test", .roots = ca_->Pool()};

  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto raw = Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(raw);
  std::thread canceller([&, cancel = cancel] { cancel(); });
  auto c = TLSClient(ctx, std::move(*raw), cfg);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Message();

  cfg.handshake_timeout = std::chrono::nanoseconds(1);
  auto raw2 = Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(raw2);
  auto c2 = TLSClient(base::Context(), std::move(*raw2), cfg);
  ASSERT_FALSE(c2);
  EXPECT_TRUE(base::Is(c2.error(), base::ErrDeadlineExceeded)) << c2.error().Message();
  acceptor.join();
  (*l)->Close();
}

TEST_F(TLSTest, ServerPicksCertificateBySNI) {
  TLSConfig scfg;
  scfg.get_certificate = [&](std::string_view sni) -> base::Result<KeyPair> {
    return ca_->Issue({.hosts = {std::string(sni)}, .subject = {std::string(sni), "Picked"}});
  };
  EchoServer srv(scfg);
  TLSConfig cfg{.server_name = "any-name.test", .roots = ca_->Pool()};
  auto c = dialTLS(srv.Address(), cfg);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->State().peer_certificates.at(0).subject_org, std::vector<std::string>{"Picked"});
  (*c)->Close();
}

// A real TLS server: openssl s_server with a chain from the test CA.
TEST_F(TLSTest, AgainstOpenSSLServer) {
  auto kp = ca_->Issue({.hosts = {"localhost", "127.0.0.1", "::1"}});
  ASSERT_TRUE(kp);
  PEMFiles files(*kp, "tls");
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    int port = nettest::FreePort(v6);
    std::string addr = v6 ? fmt::format("[::1]:{}", port) : fmt::format("127.0.0.1:{}", port);
    auto p = nettest::Process::Start({"openssl", "s_server", "-accept", addr, "-cert", files.cert,
                                      "-key", files.key, "-www", "-alpn", "http/1.1"});
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(nettest::WaitForListener(addr)) << p->Output();
    auto dial = TLSDialer(SystemDialer(), {.alpn = {"http/1.1"}, .roots = ca_->Pool()});
    auto cc = dial(base::Context(), "tcp", addr);
    ASSERT_TRUE(cc) << cc.error().Message() << p->Output();
    TLSConnPtr c(static_cast<TLSConn*>(cc->release()));
    EXPECT_EQ(c->State().negotiated_protocol, "http/1.1");
    std::string all = getFromWWW(*c);
    EXPECT_TRUE(all.starts_with("HTTP/1.0 200 ok")) << all;
  }
}

// Each suite the client offers, in TLS 1.3 and 1.2, carries data both ways
// with openssl s_server.
TEST_F(TLSTest, EverySuiteOffered) {
  auto kp = ca_->Issue({.hosts = {"localhost"}});
  ASSERT_TRUE(kp);
  PEMFiles files(*kp, "suites");
  struct Case {
    const char* suite;
    bool tls13;
  };
  for (const Case& tc :
       {Case{"TLS_AES_128_GCM_SHA256", true}, Case{"TLS_AES_256_GCM_SHA384", true},
        Case{"TLS_CHACHA20_POLY1305_SHA256", true}, Case{"ECDHE-ECDSA-AES128-GCM-SHA256", false},
        Case{"ECDHE-ECDSA-AES256-GCM-SHA384", false}, Case{"ECDHE-ECDSA-CHACHA20-POLY1305", false},
        Case{"ECDHE-ECDSA-AES128-SHA", false}, Case{"ECDHE-ECDSA-AES128-SHA256", false},
        Case{"ECDHE-ECDSA-AES256-SHA384", false}}) {
    SCOPED_TRACE(tc.suite);
    int port = nettest::FreePort();
    std::string addr = fmt::format("127.0.0.1:{}", port);
    std::vector<std::string> argv = {"openssl",  "s_server", "-accept", addr,  "-cert",
                                     files.cert, "-key",     files.key, "-www"};
    if (tc.tls13) {
      argv.insert(argv.end(), {"-tls1_3", "-ciphersuites", tc.suite});
    } else {
      argv.insert(argv.end(), {"-tls1_2", "-cipher", tc.suite});
    }
    auto p = nettest::Process::Start(argv);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(nettest::WaitForListener(addr)) << p->Output();
    auto raw = Dial(base::Context(), "tcp", addr);
    ASSERT_TRUE(raw);
    auto c = TLSClient(base::Context(), std::move(*raw),
                       {.server_name = "localhost", .roots = ca_->Pool()});
    ASSERT_TRUE(c) << c.error().Message() << p->Output();
    EXPECT_EQ((*c)->State().cipher, tc.suite);
    EXPECT_EQ((*c)->State().version, tc.tls13 ? "TLSv1.3" : "TLSv1.2");
    std::string all = getFromWWW(**c);
    EXPECT_TRUE(all.starts_with("HTTP/1.0 200 ok")) << all;
  }
}

// A client that does not verify reports why the handshake failed, not a
// chain it never checked: this server wants a client certificate.
TEST_F(TLSTest, UnverifiedClientReportsTheHandshakesOwnFailure) {
  auto kp = ca_->Issue({.hosts = {"localhost"}});
  ASSERT_TRUE(kp);
  PEMFiles files(*kp, "tls-cc");
  std::string addr = fmt::format("127.0.0.1:{}", nettest::FreePort());
  auto p = nettest::Process::Start({"openssl", "s_server", "-accept", addr, "-cert", files.cert,
                                    "-key", files.key, "-tls1_2", "-Verify", "1", "-www"});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(nettest::WaitForListener(addr)) << p->Output();
  auto c = dialTLS(addr, {.server_name = "localhost", .insecure_skip_verify = true});
  ASSERT_FALSE(c);
  EXPECT_FALSE(base::Is(c.error(), ErrCertificate)) << c.error().Message();
  EXPECT_NE(c.error().Message().find("tls: handshake:"), std::string::npos) << c.error().Message();
}

// The ClientHello is built while the TCP connect is in flight; the handshake
// then runs as any other: verification, the hook, refusals, one use only.
TEST_F(TLSTest, ClientHelloBuiltWhileConnecting) {
  int ran = 0;
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto raw = Dial(WithConnectingWork(base::Context(), [&] { ran++; }), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(ran, 1);  // a TCP connect is never complete on return, not even on loopback
  (*raw)->Close();
  (*l)->Close();

  EchoServer srv(serverFor({.hosts = {"site.test"}}));
  TLSConfig cfg{.server_name = "site.test", .roots = ca_->Pool()};
  int hooked = 0;
  cfg.verify_connection = [&](const ConnectionState& st) {
    hooked++;
    EXPECT_EQ(st.verified_chains.size(), 1u);
    return base::Ok();
  };
  PreparedTLSClient tls(cfg);
  auto conn = Dial(tls.Dialling(base::Context()), "tcp", srv.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  tls.Prepare();  // built already: nothing more
  auto c = tls.Finish(base::Context(), std::move(*conn));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(hooked, 1);
  ASSERT_TRUE((*c)->Write("early hello"));
  EXPECT_EQ(readSomeTLS(**c), "early hello");
  auto again = Dial(base::Context(), "tcp", srv.Address());
  ASSERT_TRUE(again);
  auto twice = tls.Finish(base::Context(), std::move(*again));
  EXPECT_FALSE(twice);
  (*c)->Close();

  // Another root: refused as without the early hello.
  auto other = TestCA::New({"Other Root", ""});
  ASSERT_TRUE(other);
  EchoServer wrong(serverFor({.hosts = {"site.test"}}));
  PreparedTLSClient refused(TLSConfig{.server_name = "site.test", .roots = (*other)->Pool()});
  auto r = Dial(refused.Dialling(base::Context()), "tcp", wrong.Address());
  ASSERT_TRUE(r);
  auto rc = refused.Finish(base::Context(), std::move(*r));
  ASSERT_FALSE(rc);
  EXPECT_TRUE(base::Is(rc.error(), ErrCertificate)) << rc.error().Message();

  // A dial that fails leaves the dial's error; a client never prepared
  // builds its hello in Finish.
  int port = nettest::FreePort();
  PreparedTLSClient unused(cfg);
  auto failed = Dial(unused.Dialling(base::Context()), "tcp", fmt::format("127.0.0.1:{}", port));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("connect"), std::string::npos)
      << failed.error().Message();
  EchoServer late(serverFor({.hosts = {"site.test"}}));
  PreparedTLSClient cold(TLSConfig{.server_name = "site.test", .roots = ca_->Pool()});
  auto lc = Dial(base::Context(), "tcp", late.Address());
  ASSERT_TRUE(lc);
  auto done = cold.Finish(base::Context(), std::move(*lc));
  ASSERT_TRUE(done) << done.error().Message();
  // Without a hook the certificates are parsed when first asked for, here
  // while a Read takes in the server's tickets.
  std::string echoed;
  std::thread reader([&] { echoed = readSomeTLS(**done); });
  ASSERT_EQ((*done)->State().peer_certificates.size(), 1u);
  EXPECT_EQ((*done)->State().peer_certificates[0].dns_names, std::vector<std::string>{"site.test"});
  ASSERT_EQ((*done)->State().verified_chains.size(), 1u);
  EXPECT_EQ((*done)->State().verified_chains[0].back().subject_cn, "JUX Test Root CA");
  ASSERT_TRUE((*done)->Write("cold"));
  reader.join();
  EXPECT_EQ(echoed, "cold");
  (*done)->Close();
}

// Sessions of openssl s_server come back only to a client of the same name,
// ALPN and trust; a resumed connection shows the certificates its first
// handshake verified and still runs the verify hook; a server that no longer
// knows the ticket gets a full handshake, whose certificate is checked anew.
TEST_F(TLSTest, ResumesOnlyTheSameServerNameAndTrust) {
  std::optional<PEMFiles> files;
  auto serve = [&](TestCA& ca, int port) {
    auto kp = ca.Issue({.hosts = {"site.test", "other.test"}});
    EXPECT_TRUE(kp);
    files.reset();
    files.emplace(*kp, "resume");
    std::string addr = fmt::format("127.0.0.1:{}", port);
    auto p = nettest::Process::Start({"openssl", "s_server", "-accept", addr, "-cert", files->cert,
                                      "-key", files->key, "-www", "-alpn", "http/1.1"});
    EXPECT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(nettest::WaitForListener(addr)) << p->Output();
    return std::move(*p);
  };
  int port = nettest::FreePort();
  std::string addr = fmt::format("127.0.0.1:{}", port);
  std::optional<nettest::Process> server(serve(*ca_, port));
  int hooked = 0;
  auto base_cfg = [&] {
    TLSConfig c{.server_name = "site.test", .alpn = {"http/1.1"}, .roots = ca_->Pool()};
    c.resume_sessions = true;
    c.verify_connection = [&](const ConnectionState& st) -> base::Status {
      hooked++;
      if (st.verified_chains.empty() || st.peer_certificates.empty())
        return base::Fail(base::Errorf("no certificates shown"));
      return base::Ok();
    };
    return c;
  };
  // A whole request, so that the tickets after the handshake are read.
  auto get = [&](const TLSConfig& cfg) -> base::Result<ConnectionState> {
    ASSIGN_OR_RETURN(auto c, dialTLS(addr, cfg));
    RETURN_IF_ERROR(c->Write("GET / HTTP/1.0\r\n\r\n"));
    std::string all;
    for (std::string s; !(s = readSomeTLS(*c)).empty() && !s.starts_with("error:");) all += s;
    if (!all.starts_with("HTTP/1.0 200 ok")) return base::Fail(base::Errorf("answer: {}", all));
    return c->State();
  };

  auto first = get(base_cfg());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->resumed);
  // Each resumed connection brings tickets for the next.
  for (int i = 0; i < 3; i++) {
    auto again = get(base_cfg());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(again->resumed);
    ASSERT_EQ(again->peer_certificates.size(), first->peer_certificates.size());
    EXPECT_EQ(again->peer_certificates[0].der, first->peer_certificates[0].der);
    ASSERT_EQ(again->verified_chains.size(), 1u);
    EXPECT_EQ(again->verified_chains[0].size(), first->verified_chains[0].size());
  }
  EXPECT_EQ(hooked, 4);

  // Each of these differs from the sessions kept in one thing.
  auto samePEM = CertPool::FromPEM(ca_->RootPEM());
  ASSERT_TRUE(samePEM);
  struct Case {
    const char* name;
    std::function<void(TLSConfig&)> change;
  } cases[] = {
      {"off", [](TLSConfig& c) { c.resume_sessions = false; }},
      {"other name", [](TLSConfig& c) { c.server_name = "other.test"; }},
      {"other ALPN",
       [](TLSConfig& c) {
         c.alpn = {"h2", "http/1.1"};
       }},
      {"other roots", [&](TLSConfig& c) { c.roots = *samePEM; }},
      {"no verification", [](TLSConfig& c) { c.insecure_skip_verify = true; }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSConfig cfg = base_cfg();
    tc.change(cfg);
    if (cfg.insecure_skip_verify) cfg.verify_connection = nullptr;
    auto st = get(cfg);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_FALSE(st->resumed);
  }

  // The hook runs on a resumed connection and may still refuse it.
  TLSConfig refusing = base_cfg();
  refusing.verify_connection = [](const ConnectionState& st) -> base::Status {
    if (st.resumed) return base::Fail(base::Errorf("refused on resumption"));
    return base::Ok();
  };
  auto refused = get(refusing);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("refused on resumption"), std::string::npos);

  // A new server on the same address, with a certificate of another root:
  // the tickets still kept mean nothing to it, and the full handshake that
  // follows fails the check as any first connection would.
  ASSERT_TRUE(get(base_cfg()));
  server.reset();
  auto stranger = TestCA::New({"Stranger Root", ""});
  ASSERT_TRUE(stranger);
  server.emplace(serve(**stranger, port));
  auto moved = get(base_cfg());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(base::Is(moved.error(), ErrCertificate)) << moved.error().Message();
}

// A layer that leaves TLS in the middle of a session (XTLS Vision): what
// TLS has read but not handed out comes back whole, in order, and once
// writes are abandoned nothing more of TLS reaches the peer.
TEST_F(TLSTest, TakeBufferedAndAbandonWrites) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::promise<void> sent;
  std::string after;  // what the server read below TLS at the end
  TLSConfig scfg = serverFor({.hosts = {"site.test"}});
  std::thread server([&] {
    auto raw = (*l)->Accept(base::Context());
    ASSERT_TRUE(raw);
    auto c = TLSServer(base::Context(), std::move(*raw), scfg);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->Write("0123456789"));
    ASSERT_TRUE((*c)->Underlying().Write("RAW-AFTER-THE-RECORD"));
    sent.set_value();
    uint8_t buf[256];
    for (;;) {
      auto n = (*c)->Underlying().Read(buf);
      if (!n || *n == 0) break;
      after.append(reinterpret_cast<char*>(buf), *n);
    }
  });
  TLSConfig cfg;
  cfg.server_name = "site.test";
  cfg.roots = ca_->Pool();
  auto c = dialTLS((*l)->Addr().address, cfg);
  ASSERT_TRUE(c) << c.error().Message();
  sent.get_future().wait();
  uint8_t four[4];
  ASSERT_EQ((*c)->Read(four).value_or(0), 4u);
  auto b = (*c)->TakeBuffered();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(std::string(b->plaintext.begin(), b->plaintext.end()), "456789");
  std::string raw(b->records.begin(), b->records.end());
  while (raw.size() < 20) {
    uint8_t buf[64];
    auto n = (*c)->Underlying().Read(buf);
    ASSERT_TRUE(n && *n > 0);
    raw.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(raw, "RAW-AFTER-THE-RECORD");

  ASSERT_TRUE((*c)->AbandonWrites());
  EXPECT_FALSE((*c)->Write("late"));
  ASSERT_TRUE((*c)->CloseWrite());  // a bare FIN: no close_notify
  server.join();
  EXPECT_EQ(after, "");
  (*c)->Close();
  (*l)->Close();
}

// The stream below, counting the writes that reach it and keeping how much
// each read asked for.
class CountingConn : public Conn {
 public:
  explicit CountingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      asks_.push_back(b.size());
    }
    return inner_->Read(b);
  }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    writes_++;
    return inner_->Write(b);
  }
  base::Status Close() override { return inner_->Close(); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  base::Status SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  int Writes() const { return writes_; }
  std::vector<size_t> TakeAsks() {
    std::lock_guard lk(mu_);
    return std::exchange(asks_, {});
  }

 private:
  ConnPtr inner_;
  std::atomic<int> writes_{0};
  std::mutex mu_;
  std::vector<size_t> asks_;  // under mu_
};

// A client that holds its last flight sends it with its first record, in
// one write; a client that reads first, or abandons its writes first, still
// sends it, and the server's handshake ends.
TEST_F(TLSTest, LastFlightLeavesWithTheFirstRecord) {
  enum class First { kWrite, kRead, kAbandon };
  struct Case {
    const char* name;
    bool hold;
    First first;
    int writes;  // below the client, hello included
  };
  for (const Case& tc : {Case{"sent at once", false, First::kWrite, 3},
                         Case{"held, then written", true, First::kWrite, 2},
                         Case{"held, then read", true, First::kRead, 2},
                         Case{"held, then writes abandoned", true, First::kAbandon, 2}}) {
    SCOPED_TRACE(tc.name);
    auto l = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    TLSConfig scfg = serverFor({.hosts = {"site.test"}});
    bool serverFirst = tc.first != First::kWrite;
    std::thread server([&] {
      auto raw = (*l)->Accept(base::Context());
      ASSERT_TRUE(raw);
      auto c = TLSServer(base::Context(), std::move(*raw), scfg);
      ASSERT_TRUE(c) << c.error().Message();
      if (serverFirst) {
        ASSERT_TRUE((*c)->Write("greeting"));
      } else {
        EXPECT_EQ(readSome(**c), "request");
        ASSERT_TRUE((*c)->Write("answer"));
      }
      uint8_t b[1];
      (void)(*c)->Read(b);  // until the client closes
    });
    auto raw = Dial(base::Context(), "tcp", (*l)->Addr().address);
    ASSERT_TRUE(raw);
    auto counting = std::make_unique<CountingConn>(std::move(*raw));
    CountingConn* below = counting.get();
    auto c =
        TLSClient(base::Context(), std::move(counting),
                  {.server_name = "site.test", .roots = ca_->Pool(), .hold_last_flight = tc.hold});
    ASSERT_TRUE(c) << c.error().Message();
    if (tc.first == First::kWrite) {
      ASSERT_TRUE((*c)->Write("request"));
      EXPECT_EQ(readSome(**c), "answer");
    } else {
      if (tc.first == First::kAbandon) {
        ASSERT_TRUE((*c)->AbandonWrites());
      }
      EXPECT_EQ(readSome(**c), "greeting");
    }
    EXPECT_EQ(below->Writes(), tc.writes);
    (*c)->Close();
    server.join();
    (*l)->Close();
  }
}

// Records that arrived together come out of one Read, up to the end of the
// stream; with ReadOneRecordAtATime each comes out alone.
TEST_F(TLSTest, ReadTakesEveryWholeRecordReceived) {
  struct Case {
    const char* name;
    size_t records, size;  // the server writes each record on its own
    bool oneAtATime;
    int maxReads;  // of the client's, to the end
  };
  // The server's records reach the socket together; a read of the socket
  // may still end between them.
  const Case cases[] = {
      {"small records", 40, 100, false, 3},
      {"small records, one at a time", 40, 100, true, 40},
      // Full records are a little over 16 KiB on the wire: a read of the
      // socket must take more than one.
      {"full records", 3, 16384, false, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto l = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    std::promise<void> sent;
    std::string want = recordsOf(tc.records, tc.size);
    std::thread server = serveRecords(**l, want, tc.size, &sent);
    TLSConfig cfg;
    cfg.server_name = "site.test";
    cfg.roots = ca_->Pool();
    auto c = dialTLS((*l)->Addr().address, cfg);
    ASSERT_TRUE(c) << c.error().Message();
    if (tc.oneAtATime) (*c)->ReadOneRecordAtATime();
    sent.get_future().wait();
    std::string got;
    int reads = 0;
    for (;;) {
      uint8_t buf[65536];
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      reads++;
      if (tc.oneAtATime) {
        EXPECT_EQ(*n, tc.size);
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, want);
    EXPECT_LE(reads, tc.maxReads);
    (*c)->Close();
    server.join();
    (*l)->Close();
  }
}

// A read of the socket asks for about four records of the size the peer
// sends: small records leave the rest of a flowing stream queued, full ones
// still come several to a read.
TEST_F(TLSTest, ReadsOfTheSocketFollowTheRecordSize) {
  struct Case {
    const char* name;
    size_t records, size;  // the server writes each record on its own
    size_t least, most;    // of every read asked for once the data flows
  };
  const Case cases[] = {
      {"tiny records", 200, 100, 8 << 10, 8 << 10},
      {"2 KiB records", 300, 2048, 8 << 10, 9 << 10},
      {"full records", 40, 16384, 64 << 10, 64 << 10},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto l = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    std::string want = recordsOf(tc.records, tc.size);
    std::thread server = serveRecords(**l, want, tc.size);
    auto raw = Dial(base::Context(), "tcp", (*l)->Addr().address);
    ASSERT_TRUE(raw);
    auto counting = std::make_unique<CountingConn>(std::move(*raw));
    CountingConn* below = counting.get();
    auto c = TLSClient(base::Context(), std::move(counting),
                       {.server_name = "site.test", .roots = ca_->Pool()});
    ASSERT_TRUE(c) << c.error().Message();
    std::string got;
    for (;;) {
      uint8_t buf[65536];
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      // Before the first record of data, reads met the handshake and the
      // server's tickets.
      if (got.empty()) below->TakeAsks();
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, want);
    auto asks = below->TakeAsks();
    ASSERT_FALSE(asks.empty());
    for (size_t i = 0; i < asks.size(); i++) {
      EXPECT_GE(asks[i], tc.least) << "read " << i;
      EXPECT_LE(asks[i], tc.most) << "read " << i;
    }
    (*c)->Close();
    server.join();
    (*l)->Close();
  }
}

// Keeps what a client writes; the peer never answers.
class HelloCapture : public Conn {
 public:
  explicit HelloCapture(std::string* written) : written_(written) {}
  base::Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    written_->append(reinterpret_cast<const char*>(b.data()), b.size());
    return b.size();
  }
  base::Status Close() override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  base::Status SetReadDeadline(base::Time) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::Time) override { return base::Ok(); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }

 private:
  std::string* written_;
};

// A ClientHello (one record) with what differs between any two hellos, the
// random, the session id and the key shares' keys, zeroed; empty when it
// does not parse.
std::string maskHello(std::string h) {
  auto u8 = [&](size_t i) { return i < h.size() ? size_t(uint8_t(h[i])) : 0; };
  auto u16 = [&](size_t i) { return u8(i) << 8 | u8(i + 1); };
  auto zero = [&](size_t at, size_t n) {
    if (at + n > h.size()) return false;
    std::fill_n(h.begin() + long(at), n, '\0');
    return true;
  };
  if (h.size() < 9 || h[0] != 0x16 || h[5] != 0x01 || 5 + u16(3) != h.size()) return {};
  size_t p = 9 + 2;  // past the record and handshake headers and the version
  if (!zero(p, 32)) return {};
  p += 32;
  size_t sid = u8(p);
  if (!zero(p + 1, sid)) return {};
  p += 1 + sid;
  p += 2 + u16(p);  // cipher suites
  p += 1 + u8(p);   // compression methods
  size_t end = p + 2 + u16(p);
  if (end != h.size()) return {};
  for (p += 2; p + 4 <= end; p += 4 + u16(p + 2)) {
    if (u16(p) != 51) continue;  // key_share
    size_t q = p + 6, shares_end = p + 4 + u16(p + 2);
    for (; q + 4 <= shares_end; q += 4 + u16(q + 2))
      if (!zero(q + 4, u16(q + 2))) return {};
  }
  return p == end ? h : std::string();
}

// What a client offers is what OpenSSL's own client, as the library comes
// set up, offers with the same settings: versions, suites, groups,
// signature algorithms and every extension, byte for byte in their order.
TEST(TLSClientHello, OffersWhatOpenSSLsDefaultClientOffers) {
  struct Case {
    const char* name;
    std::string server_name;
    std::vector<std::string> alpn;
  };
  for (const Case& tc : {Case{"a name and ALPN", "site.test", {"h2", "http/1.1"}},
                         Case{"an address, no ALPN", "127.0.0.1", {}}}) {
    SCOPED_TRACE(tc.name);
    std::string written;
    TLSConfig cfg;
    cfg.server_name = tc.server_name;
    cfg.alpn = tc.alpn;
    ASSERT_FALSE(TLSClient(base::Context(), std::make_unique<HelloCapture>(&written), cfg));
    std::string ours = maskHello(written);
    ASSERT_FALSE(ours.empty()) << base::HexEncode(written);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_TRUE(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    SSL_set_connect_state(ssl);
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    if (tc.server_name != "127.0.0.1") SSL_set_tlsext_host_name(ssl, tc.server_name.c_str());
    std::string alpn;
    for (const auto& a : tc.alpn) alpn += char(a.size()) + a;
    if (!alpn.empty()) {
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
    }
    SSL_do_handshake(ssl);
    char* data = nullptr;
    long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
    std::string reference = maskHello(std::string(data, static_cast<size_t>(n)));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(base::HexEncode(ours), base::HexEncode(reference));
  }
}

// A self-signed certificate for site.test on a key of the given kind, and its key.
KeyPair selfSignedWith(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("site.test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:site.test");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  bool digestless = EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
  X509_sign(x, key, digestless ? nullptr : EVP_sha256());
  auto text = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string s(d, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  KeyPair kp;
  kp.cert_pem = text([&](BIO* b) { PEM_write_bio_X509(b, x); });
  kp.key_pem = text(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  return kp;
}

// A new key of a kind that takes no parameters (or OpenSSL's defaults).
EVP_PKEY* keyOf(const char* kind) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr);
  if (c && EVP_PKEY_keygen_init(c) == 1) EVP_PKEY_generate(c, &key);
  EVP_PKEY_CTX_free(c);
  return key;
}

// Servers whose certificates carry each kind of key a TLS server may have:
// the client reads the key, checks the server's signature with it and
// verifies the chain and name; another name is still refused.
TEST_F(TLSTest, EveryKindOfServerKey) {
  struct Case {
    const char* name;
    EVP_PKEY* key;
  };
  for (const Case& tc : {
           Case{"RSA", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})},
           Case{"RSA-PSS", keyOf("RSA-PSS")},
           Case{"P-256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")},
           Case{"P-384", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")},
           Case{"P-521", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521")},
           Case{"Ed25519", keyOf("ED25519")},
           Case{"Ed448", keyOf("ED448")},
       }) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tc.key);
    KeyPair kp = selfSignedWith(tc.key);
    EVP_PKEY_free(tc.key);
    auto roots = CertPool::FromPEM(kp.cert_pem);
    ASSERT_TRUE(roots);
    auto served = Certificate::ParsePEM(kp.cert_pem);
    ASSERT_TRUE(served);
    for (const char* name : {"site.test", "other.test"}) {
      TLSConfig scfg;
      scfg.certificate = kp;
      EchoServer srv(scfg);
      auto c = dialTLS(srv.Address(), {.server_name = name, .roots = *roots});
      if (std::string_view(name) == "other.test") {
        ASSERT_FALSE(c);
        EXPECT_TRUE(base::Is(c.error(), ErrCertificate)) << c.error().Message();
        continue;
      }
      ASSERT_TRUE(c) << c.error().Message();
      ASSERT_TRUE((*c)->Write("ping"));
      EXPECT_EQ(readSomeTLS(**c), "ping");
      ASSERT_EQ((*c)->State().verified_chains.size(), 1u);
      ASSERT_EQ((*c)->State().peer_certificates.size(), 1u);
      EXPECT_EQ((*c)->State().peer_certificates[0].der, (*served)[0].der);
      (*c)->Close();
    }
  }
}

// A task still making a connection as the process exits takes the system's
// roots after the static objects' destructors have begun: the pool must
// still be there. An exit handler registered before the pool is first made
// runs after every destructor of that time.
void takeSystemRootsAtExit() {
  auto pool = CertPool::System();
  std::_Exit(pool && pool->native() ? 0 : 3);
}

TEST(CertPoolDeathTest, TheSystemRootsOutliveTheStaticObjects) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(takeSystemRootsAtExit);
        (void)CertPool::System();
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace netio
