// Servers that stall a dial, on loopback: one whose accept queue is full (the
// connect hangs), one that accepts and never answers, one that completes TLS
// and then says nothing or something that is no answer, a UDP socket that
// swallows everything. Each stage before payload must give up once the
// manual clock passes the handshake limit, naming the stage and the server.
#include "lib/proxy/handshake.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "lib/netio/socket.h"
#include "lib/netio/testing/test_ca.h"
#include "lib/netio/tls.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/stream.h"
#include "lib/proxy/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;

// A certificate for "test.local" and the root that trusts it, once.
struct TestCert {
  netio::KeyPair pair;
  std::string root;
  static const TestCert& Get() {
    static TestCert c = [] {
      TestCert t;
      auto ca = netio::nettest::TestCA::New();
      EXPECT_TRUE(ca);
      auto leaf = (*ca)->Issue({.hosts = {"test.local"}});
      EXPECT_TRUE(leaf);
      t.pair = *leaf;
      t.root = (*ca)->RootPEM();
      return t;
    }();
    return c;
  }
};

// Accepts, runs TLS when alpn is set (with those protocols), writes `after`,
// then reads whatever comes and answers nothing. Ready once a client's first
// bytes arrived (after TLS when it runs TLS).
class StallingServer {
 public:
  explicit StallingServer(std::optional<std::vector<std::string>> alpn = std::nullopt,
                          std::string after = "")
      : alpn_(std::move(alpn)), after_(std::move(after)) {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    cancel_();
    (void)listener_->Close();
    {
      std::lock_guard lk(mu_);
      if (conn_) (void)conn_->Close();
    }
    thread_.join();
  }
  int Port() const { return std::stoi(listener_->Addr().address.substr(10)); }
  void WaitReady() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
  }

 private:
  void serve() {
    for (;;) {
      auto c = listener_->Accept(ctx_);
      if (!c) return;
      netio::ConnPtr conn = std::move(*c);
      if (alpn_) {
        netio::TLSConfig cfg;
        cfg.certificate = TestCert::Get().pair;
        cfg.alpn = *alpn_;
        auto t = netio::TLSServer(ctx_, std::move(conn), cfg);
        if (!t) continue;
        conn = std::move(*t);
      }
      if (!after_.empty()) (void)conn->Write(after_);
      {
        std::lock_guard lk(mu_);
        conn_ = conn.get();
      }
      uint8_t buf[4096];
      for (bool first = true;; first = false) {
        auto n = conn->Read(buf);
        if (!n || *n == 0) break;
        if (first) {
          std::lock_guard lk(mu_);
          ready_ = true;
          cv_.notify_all();
        }
      }
      std::lock_guard lk(mu_);
      conn_ = nullptr;
    }
  }

  std::optional<std::vector<std::string>> alpn_;
  std::string after_;
  std::unique_ptr<netio::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  netio::Conn* conn_ = nullptr;
};

// A listening socket whose accept queue is full: the kernel drops further
// SYNs, so a connect to it hangs as one to a blackholed address does.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A backlog of 0 holds one connection: this one, never accepted.
    auto c = netio::Dial(base::Context(), "tcp", fmt::format("127.0.0.1:{}", port_));
    EXPECT_TRUE(c);
    if (c) filler_ = std::move(*c);
  }
  ~FullBacklog() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  netio::ConnPtr filler_;
};

// Takes datagrams and answers none.
class SwallowingUdp {
 public:
  SwallowingUdp() {
    auto pc = netio::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(pc);
    pc_ = std::move(*pc);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (pc_->ReadFrom(buf)) {
        std::lock_guard lk(mu_);
        ready_ = true;
        cv_.notify_all();
      }
    });
  }
  ~SwallowingUdp() {
    (void)pc_->Close();
    thread_.join();
  }
  int Port() const { return std::stoi(pc_->LocalAddr().address.substr(10)); }
  void WaitReady() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
  }

 private:
  netio::PacketConnPtr pc_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

json tls(std::vector<std::string> alpn = {}, std::string fingerprint = "") {
  json t = testing::TrustingTLS(TestCert::Get().root, "test.local", std::move(alpn));
  if (!fingerprint.empty()) t["fingerprint"] = fingerprint;
  return t;
}

std::unique_ptr<Instance> start(const json& outbound, base::Clock& clock,
                                const char* logLevel = "none") {
  auto cfg = LoadConfig(json{{"log", {{"loglevel", logLevel}}}, {"outbounds", {outbound}}}.dump());
  EXPECT_TRUE(cfg) << cfg.error().Message();
  if (!cfg) return nullptr;
  auto inst = Instance::New(*cfg, {.clock = &clock});
  EXPECT_TRUE(inst) << inst.error().Message();
  if (!inst || !(*inst)->Start()) return nullptr;
  return std::move(*inst);
}

struct Case {
  const char* name;
  // What the server does: "tcp" accepts and stalls, "tls" completes TLS
  // first, "udp" swallows datagrams.
  const char* server;
  std::vector<std::string> serverAlpn;
  std::string serverSays;  // written in place of an answer
  json stream;
  const char* stage;
  // Where the stall shows: in the dial, or in the first write or read
  // (stages that run after the dial returned).
  enum { kDial, kWrite, kRead } at = kDial;
  const char* protocol = "vless";
  // How the error leads to the server ("tls handshake with 127.0.0.1:1"),
  // and whether its cause is the limit itself (gRPC's is the session's end
  // for want of the server's SETTINGS).
  const char* joiner = "with";
  bool limitCause = true;
};

// gtest would print a case as its bytes, padding included.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SilentPeer : public ::testing::TestWithParam<Case> {};

TEST_P(SilentPeer, FailsAtTheLimitNamingStageAndPeer) {
  const Case& c = GetParam();
  std::optional<StallingServer> tcp;
  std::optional<SwallowingUdp> udp;
  std::optional<FullBacklog> full;
  int port = 0;
  if (std::string(c.server) == "full") {
    full.emplace();
    port = full->Port();
  } else if (std::string(c.server) == "udp") {
    udp.emplace();
    port = udp->Port();
  } else if (std::string(c.server) == "tls") {
    tcp.emplace(c.serverAlpn, c.serverSays);
    port = tcp->Port();
  } else {
    tcp.emplace(std::nullopt, c.serverSays);
    port = tcp->Port();
  }
  json outbound = testing::VlessOutbound(port, c.stream);
  if (std::string(c.protocol) == "hysteria")
    outbound = {{"tag", "proxy"},
                {"protocol", "hysteria"},
                {"settings", {{"address", "127.0.0.1"}, {"port", port}, {"version", 2}}},
                {"streamSettings", c.stream}};
  base::ManualClock clock;
  auto inst = start(outbound, clock);
  ASSERT_TRUE(inst);

  auto run = std::async(std::launch::async, [&]() -> base::Error {
    auto conn = inst->Dial(base::Context(), "tcp", "127.0.0.1:9");
    if (!conn) return conn.error();
    if (c.at == Case::kDial) return base::Errorf("the dial succeeded");
    auto w = (*conn)->Write(std::string("payload"));
    if (!w) return w.error();
    if (c.at == Case::kWrite) return base::Errorf("the write succeeded");
    uint8_t b[16];
    auto r = (*conn)->Read(b);
    if (!r) return r.error();
    return base::Errorf("the read returned {} bytes", *r);
  });
  if (tcp) tcp->WaitReady();
  if (udp) udp->WaitReady();
  // Nothing to see of a hanging connect but the limit's timer.
  if (full) clock.AwaitTimer(kHandshakeLimit);
  clock.Advance(kHandshakeLimit - base::milliseconds(1));
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "failed before the limit: " << run.get().Message();
  clock.Advance(base::milliseconds(1));
  base::Error err = run.get();
  std::string peer = fmt::format("127.0.0.1:{}", port);
  if (c.limitCause) {
    EXPECT_TRUE(base::Is(err, ErrHandshakeTimeout)) << err.Message();
  }
  EXPECT_NE(err.Message().find(fmt::format("{} {} {}", c.stage, c.joiner, peer)), std::string::npos)
      << err.Message();
}

std::vector<Case> stages() {
  const json kTlsWs = {{"network", "ws"},
                       {"wsSettings", {{"path", "/ws"}}},
                       {"security", "tls"},
                       {"tlsSettings", tls()}};
  return {Case{"TcpConnectNoAnswer",
               "full",
               {},
               "",
               {{"security", "tls"}, {"tlsSettings", tls()}},
               "tcp connect"},
          Case{"TlsNoServerHello",
               "tcp",
               {},
               "",
               {{"security", "tls"}, {"tlsSettings", tls()}},
               "tls handshake"},
          Case{"BrowserHelloNoServerHello",
               "tcp",
               {},
               "",
               {{"security", "tls"}, {"tlsSettings", tls({}, "chrome")}},
               "tls handshake"},
          Case{"RealityNoServerHello",
               "tcp",
               {},
               "",
               {{"security", "reality"},
                {"realitySettings",
                 {{"serverName", "test.local"},
                  {"publicKey", "4Pv0Rlmc9NVQbTQmmNWkFVyW9xbZ7BT4brpMcfb58Sg"}}}},
               "reality handshake"},
          Case{"WebSocketNo101", "tls", {"http/1.1"}, "", kTlsWs, "websocket upgrade"},
          Case{"WebSocketPartOfAStatusLine",
               "tls",
               {"http/1.1"},
               "HTTP/1.1 2",
               kTlsWs,
               "websocket upgrade"},
          Case{"WebSocketEarlyDataNo101",
               "tls",
               {"http/1.1"},
               "",
               {{"network", "ws"},
                {"wsSettings", {{"path", "/ws?ed=2048"}}},
                {"security", "tls"},
                {"tlsSettings", tls()}},
               "websocket upgrade",
               Case::kWrite},
          Case{"Http2NoResponse",
               "tls",
               {"h2"},
               "",
               {{"network", "h2"}, {"security", "tls"}, {"tlsSettings", tls()}},
               "http/2 request"},
          Case{"GrpcNoSettings",
               "tls",
               {"h2"},
               "",
               {{"network", "grpc"},
                {"grpcSettings", {{"serviceName", "tun"}}},
                {"security", "tls"},
                {"tlsSettings", tls()}},
               "grpc response",
               Case::kRead,
               "vless",
               "from",
               false},
          Case{"XhttpNoResponse",
               "tls",
               {"h2"},
               "",
               {{"network", "xhttp"},
                {"xhttpSettings", {{"path", "/x"}, {"mode", "stream-one"}}},
                {"security", "tls"},
                {"tlsSettings", tls()}},
               "xhttp request"},
          Case{"MkcpNoAnswer", "udp", {}, "", {{"network", "kcp"}}, "mkcp handshake", Case::kRead},
          Case{"QuicNoAnswer",
               "udp",
               {},
               "",
               {{"network", "hysteria"},
                {"security", "tls"},
                {"tlsSettings", tls()},
                {"hysteriaSettings", {{"version", 2}, {"auth", "secret"}}}},
               "quic handshake",
               Case::kDial,
               "hysteria"}};
}

INSTANTIATE_TEST_SUITE_P(Stages, SilentPeer, ::testing::ValuesIn(stages()),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed outbound connection leaves one warning line that names the
// stage, the server and the cause, whether it fails in the dial or at the
// first answer.
TEST(FailureLog, OneWarningLineWithStageAndCause) {
  json secure = {{"security", "tls"}, {"tlsSettings", tls()}};
  struct {
    const char* name;
    std::optional<std::vector<std::string>> alpn;  // TLS when set
    std::string says;
    json stream;
    const char* want;  // {} is the server's port
  } cases[] = {
      {"not a TLS server", std::nullopt, "SSH-2.0-OpenSSH_9.2\r\n", secure,
       "tls handshake with 127.0.0.1:{}: "},
      {"garbage after TLS instead of a VLESS answer", std::vector<std::string>{"http/1.1"},
       "HTTP/1.1 400 Bad Request\r\n\r\n", secure,
       "vless response header from 127.0.0.1:{}: the server answered version 72"},
      {"garbage instead of a WebSocket switch",
       std::nullopt,
       "SSH-2.0-OpenSSH_9.2\r\n",
       {{"network", "ws"}},
       R"(websocket upgrade with 127.0.0.1:{}: proxy: websocket handshake: the server answered "SSH-2.0-OpenSSH_9.2\r\n", not HTTP)"},
      {"garbage instead of HTTP/2",
       std::vector<std::string>{"h2"},
       "SSH-2.0-OpenSSH_9.2\r\n",
       {{"network", "h2"}, {"security", "tls"}, {"tlsSettings", tls()}},
       "http/2 request with 127.0.0.1:{}: http2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server(c.alpn, c.says);
    base::ManualClock clock;
    auto inst = start(testing::VlessOutbound(server.Port(), c.stream), clock, "warning");
    ASSERT_TRUE(inst);
    testing::LogCapture log;
    // The handshake limit runs on the manual clock: only a failure that
    // needs no waiting ends the dial before this.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(10));
    base::ScopedCancel guard(cancel);
    auto conn = inst->Dial(ctx, "tcp", "127.0.0.1:9");
    if (conn) {
      ASSERT_TRUE((*conn)->Write(std::string("GET / HTTP/1.1\r\n\r\n")));
      uint8_t b[16];
      EXPECT_FALSE((*conn)->Read(b));
    }
    auto lines = log.Matching("via \"proxy\"");
    ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_NE(lines[0].find(fmt::format(fmt::runtime(c.want), server.Port())), std::string::npos)
        << lines[0];
    // No part of the line says its package twice in a row ("proxy: proxy:").
    EXPECT_FALSE(std::regex_search(lines[0], std::regex(R"((^|[^\w/])([\w/]+): \2: )")))
        << lines[0];
  }
}

}  // namespace
}  // namespace proxy
