#include "internal/lanproxy/lanproxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/base/base64.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"
#include "lib/netio/testing/raw_client.h"

namespace jux::lanproxy {
namespace {

using netio::nettest::RawClient;
using netio::nettest::Run;
using namespace std::chrono_literals;

// A loopback origin that answers every request with a fixed body and keeps
// the request heads it saw, exactly as they arrived.
class Origin {
 public:
  Origin() {
    ln_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept(base::Context::Background());
        if (!c) return;
        std::string head;
        std::array<uint8_t, 4096> buf;
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          head.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        {
          std::lock_guard lk(mu_);
          heads_.push_back(head);
        }
        (void)(*c)->Write(std::string_view(
            "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nhello, proxy"));
        (*c)->Close();
      }
    });
  }
  ~Origin() {
    ln_->Close();
    th_.join();
  }
  std::string addr() const { return ln_->Addr().address; }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  std::unique_ptr<netio::Listener> ln_;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Dials for real, but ties each connection to its dial context the way some
// transports do: a proxy that ended the context early would break the relay.
struct TiedDialer {
  std::mutex mu;
  std::vector<std::string> dialled;
  netio::Dialer get() {
    return [this](const base::Context& ctx, std::string_view net,
                  std::string_view addr) -> base::Result<netio::ConnPtr> {
      {
        std::lock_guard lk(mu);
        dialled.emplace_back(addr);
      }
      ASSIGN_OR_RETURN(auto c, netio::Dial(ctx, net, addr));
      auto raw = std::shared_ptr<netio::Conn>(std::move(c));
      ctx.OnDone([raw] { raw->Close(); });
      struct Shared : netio::Conn {
        std::shared_ptr<netio::Conn> c;
        base::Result<size_t> Read(std::span<uint8_t> b) override { return c->Read(b); }
        base::Result<size_t> Write(std::span<const uint8_t> b) override { return c->Write(b); }
        base::Status Close() override { return c->Close(); }
        base::Status CloseWrite() override { return c->CloseWrite(); }
        base::Status SetReadDeadline(base::Time t) override { return c->SetReadDeadline(t); }
        base::Status SetWriteDeadline(base::Time t) override { return c->SetWriteDeadline(t); }
        netio::Addr LocalAddr() const override { return c->LocalAddr(); }
        netio::Addr RemoteAddr() const override { return c->RemoteAddr(); }
      };
      auto s = std::make_unique<Shared>();
      s->c = raw;
      return netio::ConnPtr(std::move(s));
    };
  }
};

Options testOptions(base::Clock* clock = nullptr) {
  Options o;
  o.clock = clock;
  o.failDelay = base::Duration::zero();
  o.allowLoopback = true;
  o.allowLocal = true;
  return o;
}

// Closes the proxy and waits for its client tasks, which end by themselves:
// one still running when the program exits would use what exit destroyed.
void closeAndDrain(Server& s) {
  s.Close();
  auto until = base::RealClock().Now() + 10s;
  while (s.Conns() > 0 && base::RealClock().Now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.Conns(), 0) << "client tasks still running 10 s after the close";
}

std::shared_ptr<Server> startProxy(netio::Dialer d, Options o) {
  auto s = Start("127.0.0.1:0", "alice", "s3cr:et", std::move(d), o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return *s;
}

std::string httpWithAuth(std::string_view userpass) {
  return "GET http://203.0.113.9/ HTTP/1.1\r\nHost: 203.0.113.9\r\nProxy-Authorization: Basic " +
         base::Base64Encode(userpass) + "\r\n\r\n";
}

// Everything the proxy sends until it closes; a reset after an unread
// request counts as a close.
std::string readAll(netio::Conn& c) {
  std::string out;
  (void)c.SetReadDeadline(base::RealClock().Now() + 10s);
  std::array<uint8_t, 512> buf;
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  return out;
}

constexpr std::string_view k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
    "realm=\"JUX\"\r\nContent-Length: 0\r\n\r\n";

TEST(LanProxyStart, NeedsLoginAndPasswordAndReportsListenFailure) {
  auto a = Start("127.0.0.1:0", "", "x", nullptr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "lanproxy: нужны логин и пароль");
  auto b = Start("127.0.0.1:0", "u", "", nullptr);
  ASSERT_FALSE(b);
  auto first = Start("127.0.0.1:0", "u", "p", nullptr);
  ASSERT_TRUE(first);
  auto second = Start((*first)->Addr(), "u", "p", nullptr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Message().starts_with("lanproxy: ")) << second.error().Message();
  EXPECT_TRUE((*first)->Close());
  EXPECT_TRUE((*first)->Close());  // a second Close is quiet
}

class LanProxyCurl : public ::testing::Test {
 protected:
  Origin origin;
  TiedDialer dialer;
  std::shared_ptr<Server> proxy = startProxy(dialer.get(), testOptions());
  void TearDown() override { closeAndDrain(*proxy); }

  std::pair<int, std::string> curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-w", "|%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = netio::nettest::Run(argv);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::pair<int, std::string>{-1, ""};
  }
};

TEST_F(LanProxyCurl, Socks5WithLoginReachesTheOrigin) {
  for (std::string mode : {"--socks5", "--socks5-hostname"}) {
    auto [rc, out] = curl({mode, "127.0.0.1:" + netio::SplitHostPort(proxy->Addr())->second,
                           "--proxy-user", "alice:s3cr:et", "http://" + origin.addr() + "/x"});
    EXPECT_EQ(rc, 0) << mode << ": " << out;
    EXPECT_EQ(out, "hello, proxy|200") << mode;
  }
  ASSERT_EQ(origin.heads().size(), 2u);
  EXPECT_TRUE(origin.heads()[0].starts_with("GET /x HTTP/1.1\r\nHost: " + origin.addr() + "\r\n"));
}

TEST_F(LanProxyCurl, Socks5WithoutOrWithWrongLoginIsRefused) {
  std::string p = "127.0.0.1:" + netio::SplitHostPort(proxy->Addr())->second;
  auto [rc1, out1] = curl({"--socks5", p, "http://" + origin.addr() + "/"});
  EXPECT_NE(rc1, 0) << out1;
  auto [rc2, out2] =
      curl({"--socks5", p, "--proxy-user", "alice:wrong", "http://" + origin.addr() + "/"});
  EXPECT_NE(rc2, 0) << out2;
  EXPECT_TRUE(origin.heads().empty());
  EXPECT_TRUE(dialer.dialled.empty());
  EXPECT_EQ(proxy->failRecords(), 1u);  // only the wrong password counts
}

TEST_F(LanProxyCurl, HttpPlainGetIsForwardedInOriginForm) {
  auto [rc, out] = curl({"-x", "http://" + proxy->Addr(), "--proxy-user", "alice:s3cr:et", "-H",
                         "X-Test: 1", "http://" + origin.addr() + "/a/b?c=d"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "hello, proxy|200");
  ASSERT_EQ(origin.heads().size(), 1u);
  const std::string h = origin.heads()[0];
  EXPECT_TRUE(h.starts_with("GET /a/b?c=d HTTP/1.1\r\nHost: " + origin.addr() + "\r\n")) << h;
  EXPECT_NE(h.find("X-Test: 1\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("Proxy-Authorization"), std::string::npos) << h;
  EXPECT_EQ(h.find("Proxy-Connection"), std::string::npos) << h;
}

TEST_F(LanProxyCurl, HttpConnectTunnelsTheConnection) {
  auto [rc, out] = curl({"-p", "-x", "http://" + proxy->Addr(), "--proxy-user", "alice:s3cr:et",
                         "http://" + origin.addr() + "/t"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "hello, proxy|200");
  ASSERT_EQ(origin.heads().size(), 1u);
  EXPECT_TRUE(origin.heads()[0].starts_with("GET /t HTTP/1.1\r\n"));
}

TEST_F(LanProxyCurl, HttpWithoutLoginGets407) {
  auto [rc, out] = curl({"-x", "http://" + proxy->Addr(), "http://" + origin.addr() + "/"});
  EXPECT_EQ(out, "|407");
  auto raw = RawClient::Dial(proxy->Addr());
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Send("GET http://203.0.113.9/ HTTP/1.1\r\nHost: 203.0.113.9\r\n\r\n"));
  EXPECT_EQ(readAll(raw->conn()), k407);
  EXPECT_EQ(proxy->failRecords(), 0u);  // a missing header is no failed login
  EXPECT_TRUE(origin.heads().empty());
}

// An upstream that breaks mid-answer reaches the client as a reset, never as
// an end of stream that would pass the cut-off answer for a whole one; one
// that ends cleanly still ends the client's stream after the whole answer.
TEST(LanProxyRelay, ABrokenUpstreamResetsTheClient) {
  for (bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "upstream reset" : "upstream closed");
    auto ln = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    std::thread origin([&] {
      auto c = ln->Accept(base::Context::Background());
      if (!c) return;
      std::array<uint8_t, 64> buf;
      (void)(*c)->Read(buf);
      (void)(*c)->Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"));
      if (broken)
        (*c)->Abort();
      else
        (*c)->Close();
    });
    auto proxy = startProxy([](const base::Context& ctx, std::string_view net,
                               std::string_view addr) { return netio::Dial(ctx, net, addr); },
                            testOptions());
    auto raw = RawClient::Dial(proxy->Addr());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("CONNECT " + ln->Addr().address +
                          " HTTP/1.1\r\nProxy-Authorization: Basic " +
                          base::Base64Encode("alice:s3cr:et") + "\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
    netio::Conn& c = raw->conn();
    (void)c.SetReadDeadline(base::RealClock().Now() + 10s);
    std::string got;
    std::array<uint8_t, 512> buf;
    base::Result<size_t> n;
    while ((n = c.Read(buf)) && *n > 0) got.append(reinterpret_cast<char*>(buf.data()), *n);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Connection Established\r\n\r\n")) << got;
    EXPECT_TRUE(got.ends_with("part")) << got;
    if (broken) {
      ASSERT_FALSE(n) << "the client read an end of stream";
      EXPECT_NE(n.error().Message().find("reset"), std::string::npos) << n.error().Message();
    } else {
      EXPECT_TRUE(n && *n == 0) << (n ? "" : n.error().Message());
    }
    origin.join();
    c.Close();
    closeAndDrain(*proxy);
  }
}

// Answers of the HTTP face that never reach an upstream.
TEST(LanProxyHttp, BadTargetsAndFailedDials) {
  auto failing = [](const base::Context&, std::string_view,
                    std::string_view) -> base::Result<netio::ConnPtr> {
    return base::Fail(base::Error::New("refused"));
  };
  auto proxy = startProxy(failing, testOptions());
  std::string auth = "Proxy-Authorization: Basic " + base::Base64Encode("alice:s3cr:et") + "\r\n";
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"GET /only/path HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"GET http://203.0.113.9/ HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"},
      {"CONNECT 203.0.113.9:443 HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"},
      {"GET http://203.0.113.9/ HTTP/1.1\r\nProxy-Authorization: basic " +
           base::Base64Encode("alice:s3cr:et") + "\r\n\r\n",
       std::string(k407)},
      {"garbage\r\n\r\n", ""},
  };
  for (auto& c : cases) {
    auto raw = RawClient::Dial(proxy->Addr());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(c.request));
    EXPECT_EQ(readAll(raw->conn()), c.answer) << c.request;
  }
  proxy->Close();
}

TEST(LanProxyHttp, DefaultPortsOfTargets) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto recording = [&](const base::Context&, std::string_view,
                       std::string_view a) -> base::Result<netio::ConnPtr> {
    std::lock_guard lk(mu);
    seen.emplace_back(a);
    return base::Fail(base::Error::New("refused"));
  };
  Options o = testOptions();
  o.allowLocal = false;
  auto proxy = startProxy(recording, o);
  std::string auth =
      "Proxy-Authorization: Basic " + base::Base64Encode("alice:s3cr:et") + "\r\n\r\n";
  for (std::string req :
       {"CONNECT 203.0.113.9 HTTP/1.1\r\n", "GET http://203.0.113.9/ HTTP/1.1\r\n",
        "GET http://[2001:db8::7]/ HTTP/1.1\r\n", "CONNECT 2001:db8::8 HTTP/1.1\r\n"}) {
    auto raw = RawClient::Dial(proxy->Addr());
    ASSERT_TRUE(raw->Send(req + auth));
    (void)readAll(raw->conn());
  }
  proxy->Close();
  EXPECT_EQ(seen, (std::vector<std::string>{"203.0.113.9:443", "203.0.113.9:80", "[2001:db8::7]:80",
                                            "[2001:db8::8]:443"}));
}

std::string socksLogin(std::string_view user, std::string_view pass) {
  std::string s("\x05\x01\x02\x01", 4);
  s.push_back(static_cast<char>(user.size()));
  s.append(user);
  s.push_back(static_cast<char>(pass.size()));
  s.append(pass);
  return s;
}

std::string socksConnectName(std::string_view name, uint16_t port) {
  std::string s("\x05\x01\x00\x03", 4);
  s.push_back(static_cast<char>(name.size()));
  s.append(name);
  s.push_back(static_cast<char>(port >> 8));
  s.push_back(static_cast<char>(port & 0xff));
  return s;
}

const std::string kAuthOK("\x05\x02\x01\x00", 4);
const std::string kFail("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// Byte-exact answers of the SOCKS5 face; destinations are never reached.
TEST(LanProxySocks, HandshakeAnswersAndLocalDestinations) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto recording = [&](const base::Context&, std::string_view,
                       std::string_view a) -> base::Result<netio::ConnPtr> {
    std::lock_guard lk(mu);
    seen.emplace_back(a);
    return base::Fail(base::Error::New("refused"));
  };
  Options o = testOptions();
  o.allowLocal = false;
  auto proxy = startProxy(recording, o);
  proxy->setLookup([](const base::Context&, const netio::Dialer&, std::string_view,
                      std::string_view host) -> base::Result<std::vector<base::IPAddr>> {
    if (host == "lan.example") return std::vector{*base::ParseAddr("10.0.0.5")};
    // A lying resolver gives the empty name a public address.
    if (host.empty() || host == ".") return std::vector{*base::ParseAddr("203.0.113.8")};
    if (host == "mixed.example")
      return std::vector{*base::ParseAddr("10.0.0.5"), *base::ParseAddr("203.0.113.7")};
    return base::Fail(base::Error::New("no such host"));
  });
  std::string login = socksLogin("alice", "s3cr:et");
  struct Case {
    std::string send, answer;
  } cases[] = {
      {std::string("\x05\x01\x00", 3), std::string("\x05\xff", 2)},
      {std::string("\x05\x01\x02\x02\x01u\x01p", 8), std::string("\x05\x02", 2)},
      {login + std::string("\x05\x02\x00\x01\x01\x02\x03\x04\x00\x50", 10),
       kAuthOK + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {login + std::string("\x05\x01\x00\x09", 4),
       kAuthOK + std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {login + std::string("\x05\x01\x00\x01\xc0\xa8\x01\x01\x00\x50", 10), kAuthOK + kFail},
      {login + socksConnectName("printer.local", 80), kAuthOK + kFail},
      {login + socksConnectName("localhost.", 80), kAuthOK + kFail},
      {login + socksConnectName(".", 80), kAuthOK + kFail},
      {login + socksConnectName("", 80), kAuthOK + kFail},
      {login + socksConnectName("lan.example", 80), kAuthOK + kFail},
      {login + socksConnectName("nowhere.example", 80), kAuthOK + kFail},
      {login + std::string("\x05\x01\x00\x04", 4) +
           std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01\x00\x50", 18),
       kAuthOK + kFail},
      {login + socksConnectName("mixed.example", 443), kAuthOK + kFail},
  };
  for (auto& c : cases) {
    auto raw = RawClient::Dial(proxy->Addr());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(c.send));
    EXPECT_EQ(readAll(raw->conn()), c.answer) << base::HexEncode(c.send);
  }
  proxy->Close();
  // Only the name with a public address was dialled, at that address.
  EXPECT_EQ(seen, std::vector<std::string>{"203.0.113.7:443"});
}

TEST(LanProxyPeers, NonPrivateClientsAreClosedWithoutAByte) {
  TiedDialer d;
  Options o = testOptions();
  o.allowLoopback = false;  // the default: loopback is no private network
  auto proxy = startProxy(d.get(), o);
  auto raw = RawClient::Dial(proxy->Addr());
  ASSERT_TRUE(raw);
  (void)raw->Send(httpWithAuth("alice:s3cr:et"));
  EXPECT_EQ(readAll(raw->conn()), "");
  proxy->Close();
  EXPECT_TRUE(d.dialled.empty());
}

TEST(LanProxyPeers, Classification) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {{"127.0.0.1", false},  {"100.64.0.1", false}, {"192.168.1.20", true},
               {"fe80::1", true},     {"10.9.8.7", true},    {"172.31.0.1", true},
               {"172.32.0.1", false}, {"8.8.8.8", false},    {"::ffff:192.168.0.2", true},
               {"::1", false},        {"fd00::5", true},     {"2001:db8::1", false}};
  for (auto& c : cases) EXPECT_EQ(localPeer(*base::ParseAddr(c.ip)), c.local) << c.ip;
  EXPECT_TRUE(localPeer(*base::ParseAddr("127.0.0.1"), true));
}

TEST(LanProxyDest, DeniedAndAllowed) {
  struct Case {
    const char* addr;
    bool denied;
  } cases[] = {{"192.168.1.1:80", true},
               {"printer.local:80", true},
               {"LOCALHOST.:80", true},
               {"a.localhost", true},
               {"[::ffff:127.0.0.1]:80", true},
               {"[::1]:443", true},
               {"100.64.3.3:1", true},
               {"0.0.0.0:0", true},
               {"239.1.1.1:5", true},
               {"[ff02::1]:5", true},
               {"203.0.113.7:443", false},
               {"example.com:443", false},
               {"[2001:db8::1]:80", false},
               {"locals.example:80", false},
               {".:80", true},
               {":80", true},
               {"[]:80", true},
               {"", true}};
  for (auto& c : cases) EXPECT_EQ(deniedDest(c.addr), c.denied) << c.addr;
}

TEST(LanProxyDest, WithPort) {
  EXPECT_EQ(withPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(withPort("example.com:8443", "443"), "example.com:8443");
  EXPECT_EQ(withPort("2001:db8::1", "80"), "[2001:db8::1]:80");
  EXPECT_EQ(withPort("[2001:db8::1]", "80"), "[2001:db8::1]:80");
  EXPECT_EQ(withPort("[2001:db8::1]:81", "80"), "[2001:db8::1]:81");
}

TEST(LanProxyAuth, ConstantTimeCompare) {
  EXPECT_TRUE(constantTimeEqual("s3cr:et", "s3cr:et"));
  EXPECT_FALSE(constantTimeEqual("s3cr:et", "s3cr:eT"));
  EXPECT_FALSE(constantTimeEqual("s3cr", "s3cr:et"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
}

std::string ask(Server& proxy, std::string_view userpass, const std::string& from = "") {
  netio::DialOptions o;
  o.local_address = from;
  auto c = netio::Dial(base::Context::Background(), "tcp", proxy.Addr(), o);
  EXPECT_TRUE(c);
  if (!c) return "";
  (void)(*c)->Write(httpWithAuth(userpass));
  return readAll(**c);
}

TEST(LanProxyAuth, TenFailuresLockTheAddressUntilTheWindowEnds) {
  base::ManualClock clock;
  auto failing = [](const base::Context&, std::string_view,
                    std::string_view) -> base::Result<netio::ConnPtr> {
    return base::Fail(base::Error::New("refused"));
  };
  auto proxy = startProxy(failing, testOptions(&clock));
  const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(ask(*proxy, "alice:s3cr:et"), k502);  // the right login passes to the dial
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(ask(*proxy, "alice:nope"), k407);
    clock.Advance(30s);
  }
  EXPECT_EQ(ask(*proxy, "alice:s3cr:et"), k502);  // nine failures do not lock
  EXPECT_EQ(ask(*proxy, "mallory:nope"), k407);   // the tenth, 4m30s after the first
  EXPECT_EQ(ask(*proxy, "alice:s3cr:et"), k407);  // locked, even with the right login
  clock.Advance(5min);                            // 9m30s after the first failure
  EXPECT_EQ(ask(*proxy, "alice:s3cr:et"), k407);
  clock.Advance(31s);  // the window has ended
  EXPECT_EQ(ask(*proxy, "alice:s3cr:et"), k502);
  proxy->Close();
}

// A header that is missing, not Basic, not base64 or without a colon in its
// credentials is refused without counting; credentials with a colon are a
// login attempt.
TEST(LanProxyAuth, MalformedHeadersAreRefusedWithoutCounting) {
  auto proxy = startProxy(nullptr, testOptions());
  std::vector<std::string> headers = {
      "", "Proxy-Authorization: Basic !!!\r\n",
      "Proxy-Authorization: Bearer " + base::Base64Encode("alice:x") + "\r\n"};
  for (const char* cred : {"alice", "alices3cr", ""}) {
    headers.push_back("Proxy-Authorization: Basic " + base::Base64Encode(cred) + "\r\n");
  }
  for (int round = 0; round < 6; round++) {  // more than the ten that would lock
    for (const std::string& header : headers) {
      auto raw = RawClient::Dial(proxy->Addr());
      ASSERT_TRUE(raw);
      ASSERT_TRUE(
          raw->Send("GET http://203.0.113.9/ HTTP/1.1\r\nHost: 203.0.113.9\r\n" + header + "\r\n"));
      EXPECT_EQ(readAll(raw->conn()), k407) << header;
    }
  }
  EXPECT_EQ(proxy->failRecords(), 0u);
  const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(ask(*proxy, "alice:s3cr:et"), k502);

  EXPECT_EQ(ask(*proxy, "alice:"), k407);  // an empty password is still a try
  EXPECT_EQ(proxy->failRecords(), 1u);
  proxy->Close();
}

TEST(LanProxyAuth, FailureMemoryStaysBounded) {
  base::ManualClock clock;
  Options o = testOptions(&clock);
  o.maxFailRecords = 4;
  auto proxy = startProxy(nullptr, o);
  // Each failed login from another loopback address.
  for (int i = 2; i < 12; i++) {
    EXPECT_EQ(ask(*proxy, "x:y", "127.0.0." + std::to_string(i)), k407);
    EXPECT_LE(proxy->failRecords(), 4u);
  }
  // A locked address keeps its record while newer ones rotate through.
  for (int i = 0; i < 10; i++) EXPECT_EQ(ask(*proxy, "x:y", "127.0.1.1"), k407);
  clock.Advance(11min);
  for (int i = 2; i < 6; i++) EXPECT_EQ(ask(*proxy, "x:y", "127.0.2." + std::to_string(i)), k407);
  EXPECT_LE(proxy->failRecords(), 4u);
  proxy->Close();
}

TEST(LanProxyDial, WithoutADialerTheClientGetsAFailure) {
  auto proxy = startProxy(nullptr, testOptions());
  auto raw = RawClient::Dial(proxy->Addr());
  ASSERT_TRUE(raw->Send(socksLogin("alice", "s3cr:et") + socksConnectName("example.com", 80)));
  EXPECT_EQ(readAll(raw->conn()), kAuthOK + kFail);
  proxy->Close();
}

// A DNS server over TCP that answers A with 10.0.0.5 then 203.0.113.7 and
// AAAA with 2001:db8::9, for any name; it keeps the names it was asked.
TEST(LanProxyLookup, AsksOverTcpThroughTheDialer) {
  auto ln = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
  std::vector<std::string> asked;
  std::thread srv([&] {
    for (;;) {
      auto c = ln->Accept(base::Context::Background());
      if (!c) return;
      std::array<uint8_t, 2> lb;
      if (!netio::ReadFull(**c, lb)) continue;
      std::vector<uint8_t> q((lb[0] << 8) | lb[1]);
      if (!netio::ReadFull(**c, q)) continue;
      uint16_t qtype = (q[q.size() - 4] << 8) | q[q.size() - 3];
      std::string name;
      for (size_t i = 12; q[i] != 0; i += q[i] + 1)
        name += std::string(q.begin() + i + 1, q.begin() + i + 1 + q[i]) + ".";
      asked.push_back(name + (qtype == 1 ? "A" : "AAAA"));
      std::string r(q.begin(), q.end());
      r[2] = static_cast<char>(0x81);
      r[3] = static_cast<char>(0x80);
      std::vector<std::string> rdata;
      if (qtype == 1)
        rdata = {std::string("\x0a\0\0\x05", 4), std::string("\xcb\0\x71\x07", 4)};
      else
        rdata = {std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x09", 16)};
      r[7] = static_cast<char>(rdata.size());
      for (auto& d : rdata) {
        r += std::string("\xc0\x0c", 2);
        r.push_back(0);
        r.push_back(static_cast<char>(qtype));
        r += std::string("\0\x01\0\0\0\x3c\0", 7);
        r.push_back(static_cast<char>(d.size()));
        r += d;
      }
      std::string framed{static_cast<char>(r.size() >> 8), static_cast<char>(r.size() & 0xff)};
      (void)(*c)->Write(framed + r);
      (*c)->Close();
    }
  });
  TiedDialer d;
  auto got = lookupVia(base::Context::Background(), d.get(), ln->Addr().address, "api.example.com");
  ln->Close();
  srv.join();
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> texts;
  for (auto& ip : *got) texts.push_back(ip.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5", "203.0.113.7", "2001:db8::9"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"api.example.com.A", "api.example.com.AAAA"}));
  EXPECT_EQ(d.dialled, (std::vector<std::string>(2, ln->Addr().address)));

  // A server that is not there gives the dial's error.
  EXPECT_FALSE(lookupVia(base::Context::Background(), d.get(), ln->Addr().address, "x.example"));
}

}  // namespace
}  // namespace jux::lanproxy
