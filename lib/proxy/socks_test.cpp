// The SOCKS inbound against real clients: curl, a v2ray client chained in
// front of it, and a hand-written RFC 1928 UDP client. The web server is
// python3's http.server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/netio/testing/process.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using netio::nettest::Process;
namespace fs = std::filesystem;

constexpr const char* kPage = "served through the proxy engine";

// A python3 http.server on loopback serving one page from a private folder.
class WebServer {
 public:
  WebServer() {
    static int seq = 0;
    dir_ = fs::temp_directory_path() / fmt::format("proxy-web-{}-{}", ::getpid(), seq++);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "index.html") << kPage;
    port_ = netio::nettest::FreePort();
    auto p = Process::Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                             std::to_string(port_), "--directory", dir_.string()});
    EXPECT_TRUE(p) << p.error().Message();
    if (p) proc_.emplace(std::move(*p));
    auto up = netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", port_));
    EXPECT_TRUE(up) << up.error().Message();
  }
  ~WebServer() {
    proc_.reset();
    fs::remove_all(dir_);
  }
  int port() const { return port_; }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
  int port_ = 0;
  std::optional<Process> proc_;
};

json socksDocument() {
  return json::parse(R"({
    "log": {"loglevel": "none"},
    "inbounds": [{"tag": "socks", "listen": "127.0.0.1", "port": 0, "protocol": "socks",
                  "settings": {"udp": true, "auth": "noauth"},
                  "sniffing": {"enabled": true, "routeOnly": false, "destOverride": ["http", "tls", "quic"]}}],
    "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
                  {"tag": "block", "protocol": "blackhole"}],
    "routing": {"rules": [{"domain": ["domain:blocked.test"], "outboundTag": "block"}]},
    "dns": {"hosts": {"web.test": "127.0.0.1", "blocked.test": "127.0.0.1"}}
  })");
}

std::unique_ptr<Instance> startSocks(const json& doc, InstanceOptions opts = {}) {
  auto cfg = LoadConfig(doc.dump());
  EXPECT_TRUE(cfg) << cfg.error().Message();
  if (!cfg) return nullptr;
  auto inst = Instance::New(*cfg, opts);
  EXPECT_TRUE(inst) << inst.error().Message();
  if (!inst || !(*inst)->Start()) return nullptr;
  return std::move(*inst);
}

std::pair<int, std::string> curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "15"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = netio::nettest::Run(argv);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::pair<int, std::string>{-1, ""};
}

TEST(SocksInbound, CurlReachesTheWebThroughDirectAndIsRefusedByBlock) {
  WebServer web;
  auto inst = startSocks(socksDocument());
  ASSERT_TRUE(inst);
  std::string socks = inst->InboundAddr("socks")->address;

  auto [code, out] =
      curl({"--socks5-hostname", socks, fmt::format("http://web.test:{}/index.html", web.port())});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, kPage);

  // The name is routed to the blocking outbound: the inbound refuses the
  // request ("not allowed by ruleset") and curl reports the proxy's refusal.
  auto [bcode, bout] =
      curl({"--socks5-hostname", socks, fmt::format("http://www.blocked.test:{}/", web.port())});
  EXPECT_NE(bcode, 0);
  EXPECT_EQ(bout.find(kPage), std::string::npos) << bout;

  // An IP destination is sniffed: the Host header names the blocked site.
  auto [scode, sout] = curl({"--socks5", socks, "-H", "Host: blocked.test",
                             fmt::format("http://127.0.0.1:{}/index.html", web.port())});
  EXPECT_NE(scode, 0);
  EXPECT_EQ(sout.find(kPage), std::string::npos) << sout;
  auto [pcode, pout] =
      curl({"--socks5", socks, fmt::format("http://127.0.0.1:{}/index.html", web.port())});
  EXPECT_EQ(pcode, 0) << pout;
  EXPECT_EQ(pout, kPage);
}

TEST(SocksInbound, PasswordAuthentication) {
  WebServer web;
  json doc = socksDocument();
  doc["inbounds"][0]["settings"] = {{"auth", "password"},
                                    {"accounts", {{{"user", "alice"}, {"pass", "s3cret"}}}}};
  auto inst = startSocks(doc);
  ASSERT_TRUE(inst);
  std::string socks = inst->InboundAddr("socks")->address;
  std::string url = fmt::format("http://web.test:{}/index.html", web.port());

  auto [code, out] = curl({"-x", fmt::format("socks5h://alice:s3cret@{}", socks), url});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, kPage);
  for (const char* creds : {"alice:wrong@", "bob:s3cret@", ""}) {
    auto [c, o] = curl({"-x", fmt::format("socks5h://{}{}", creds, socks), url});
    EXPECT_NE(c, 0) << creds;
    EXPECT_EQ(o.find(kPage), std::string::npos) << creds;
  }
}

TEST(SocksInbound, V2rayClientInFront) {
  WebServer web;
  auto inst = startSocks(socksDocument());
  ASSERT_TRUE(inst);
  auto ours = SplitHostPort(inst->InboundAddr("socks")->address);
  int v2port = netio::nettest::FreePort();
  json client = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", v2port},
         {"protocol", "socks"},
         {"settings", {{"udp", false}}}}}},
      {"outbounds",
       {{{"protocol", "socks"},
         {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", ours->second}}}}}}}}}};
  fs::path cfgPath = web.dir() / "v2ray-client.json";
  std::ofstream(cfgPath) << client.dump();
  auto v2 = Process::Start({"v2ray", "-config", cfgPath.string()});
  ASSERT_TRUE(v2) << v2.error().Message();
  auto up = netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", v2port));
  ASSERT_TRUE(up) << up.error().Message() << v2->Output();

  auto [code, out] = curl({"--socks5-hostname", fmt::format("127.0.0.1:{}", v2port),
                           fmt::format("http://web.test:{}/index.html", web.port())});
  EXPECT_EQ(code, 0) << out << v2->Output();
  EXPECT_EQ(out, kPage);
}

// A minimal RFC 1928 client: greeting and one request; the reply's bound address.
base::Result<std::pair<std::string, uint16_t>> socksRequest(netio::Conn& c, uint8_t cmd,
                                                            const std::string& host,
                                                            uint16_t port) {
  uint8_t greet[3] = {5, 1, 0};
  RETURN_IF_ERROR(c.Write(greet));
  uint8_t choice[2];
  RETURN_IF_ERROR(netio::ReadFull(c, choice));
  if (choice[1] != 0) return base::Fail(base::Errorf("method {}", choice[1]));
  std::vector<uint8_t> req{5, cmd, 0, 1};
  auto ip = IP::Parse(host);
  req.insert(req.end(), ip->bytes.begin(), ip->bytes.begin() + 4);
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port));
  RETURN_IF_ERROR(c.Write(req));
  uint8_t rep[10];
  RETURN_IF_ERROR(netio::ReadFull(c, rep));
  if (rep[1] != 0) return base::Fail(base::Errorf("reply {}", rep[1]));
  IP bound;
  std::memcpy(bound.bytes.data(), rep + 4, 4);
  return std::pair<std::string, uint16_t>(bound.String(),
                                          static_cast<uint16_t>(rep[8] << 8 | rep[9]));
}

TEST(SocksInbound, UdpAssociate) {
  testing::UdpEcho echo;
  auto inst = startSocks(socksDocument());
  ASSERT_TRUE(inst);
  auto control = netio::Dial(base::Context(), "tcp", inst->InboundAddr("socks")->address);
  ASSERT_TRUE(control);
  auto relay = socksRequest(**control, 3, "0.0.0.0", 0);
  ASSERT_TRUE(relay) << relay.error().Message();
  EXPECT_EQ(relay->first, "127.0.0.1");

  auto pc = netio::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  auto dest = SplitHostPort(echo.Address());
  netio::Addr to{"udp", JoinHostPort(relay->first, relay->second)};
  for (std::string payload : {"first", "second"}) {
    std::vector<uint8_t> d{0,
                           0,
                           0,
                           1,
                           127,
                           0,
                           0,
                           1,
                           static_cast<uint8_t>(dest->second >> 8),
                           static_cast<uint8_t>(dest->second)};
    d.insert(d.end(), payload.begin(), payload.end());
    ASSERT_TRUE((*pc)->WriteTo(d, to));
    (void)(*pc)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
    std::vector<uint8_t> buf(2048);
    auto r = (*pc)->ReadFrom(buf);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_GE(r->first, 10u);
    // The reply names the echo server as its source.
    EXPECT_EQ(buf[3], 1);
    EXPECT_EQ((buf[8] << 8 | buf[9]), dest->second);
    EXPECT_EQ(std::string(buf.begin() + 10, buf.begin() + static_cast<long>(r->first)),
              "echo:" + payload);
  }
}

// The name "." is no host at all: a CONNECT to it is refused, and a
// datagram to it is dropped, where a dial of "" would reach this machine.
TEST(SocksInbound, EmptyNameReachesNothing) {
  json doc = socksDocument();
  doc["inbounds"][0].erase("sniffing");  // the reply then follows the dial
  auto inst = startSocks(doc);
  ASSERT_TRUE(inst);
  std::string socks = inst->InboundAddr("socks")->address;

  // A listener whose backlog shows any connection that reached it.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t slen = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), slen), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &slen), 0);
  uint16_t port = ntohs(sa.sin_port);

  for (std::string name : {".", ""}) {
    SCOPED_TRACE(Quoted(name));
    auto c = netio::Dial(base::Context(), "tcp", socks);
    ASSERT_TRUE(c);
    std::vector<uint8_t> req{5, 1, 0, 5, 1, 0, 3, static_cast<uint8_t>(name.size())};
    req.insert(req.end(), name.begin(), name.end());
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port));
    ASSERT_TRUE((*c)->Write(req));
    (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
    uint8_t rep[12] = {};
    auto n = netio::ReadFull(**c, rep);  // method choice and reply, or the end
    EXPECT_TRUE(!n || rep[3] != 0) << "the request succeeded";
    int got = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_LT(got, 0) << "a connection reached the local listener";
    if (got >= 0) ::close(got);
  }
  ::close(lfd);

  // Datagrams: to "." first, then to the receiver by address. Loopback
  // delivers in order, so the first datagram it sees tells whether "."
  // reached it.
  auto rx = netio::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(rx);
  auto rxPort = SplitHostPort((*rx)->LocalAddr().address)->second;
  auto control = netio::Dial(base::Context(), "tcp", socks);
  ASSERT_TRUE(control);
  auto relay = socksRequest(**control, 3, "0.0.0.0", 0);
  ASSERT_TRUE(relay) << relay.error().Message();
  auto pc = netio::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  netio::Addr to{"udp", JoinHostPort(relay->first, relay->second)};
  std::vector<uint8_t> toDot{
      0, 0, 0, 3, 1, '.', static_cast<uint8_t>(rxPort >> 8), static_cast<uint8_t>(rxPort)};
  toDot.insert(toDot.end(), {'d', 'o', 't'});
  std::vector<uint8_t> toIP{
      0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(rxPort >> 8), static_cast<uint8_t>(rxPort)};
  toIP.insert(toIP.end(), {'i', 'p'});
  ASSERT_TRUE((*pc)->WriteTo(toDot, to));
  ASSERT_TRUE((*pc)->WriteTo(toIP, to));
  (void)(*rx)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
  std::vector<uint8_t> buf(64);
  auto r = (*rx)->ReadFrom(buf);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r->first)), "ip");
}

// A greeting that offers no method at all is refused like one that offers
// the wrong ones (its empty list once reached a copy into no storage).
TEST(SocksInbound, GreetingWithoutMethodsIsRefused) {
  json open = socksDocument();
  json login = socksDocument();
  login["inbounds"][0]["settings"] = {{"auth", "password"},
                                      {"accounts", {{{"user", "alice"}, {"pass", "s3cret"}}}}};
  for (const json& doc : {open, login}) {
    auto inst = startSocks(doc);
    ASSERT_TRUE(inst);
    auto c = netio::Dial(base::Context(), "tcp", inst->InboundAddr("socks")->address);
    ASSERT_TRUE(c);
    const uint8_t greeting[2] = {5, 0};
    ASSERT_TRUE((*c)->Write(greeting));
    (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
    uint8_t rep[2] = {};
    ASSERT_TRUE(netio::ReadFull(**c, rep));
    EXPECT_EQ(rep[0], 5);
    EXPECT_EQ(rep[1], 0xff);
    uint8_t more[1];
    auto n = (*c)->Read(more);
    EXPECT_TRUE(!n || *n == 0) << "the connection stayed open";
  }
}

TEST(SocksInbound, CloseAndIdleLimitEndConnections) {
  testing::TcpEcho echo;
  base::ManualClock clock;
  json doc = socksDocument();
  doc["policy"] = {{"levels", {{"0", {{"connIdle", 60}}}}}};
  auto inst = startSocks(doc, {.clock = &clock});
  ASSERT_TRUE(inst);
  auto dest = SplitHostPort(echo.Address());
  auto connect = [&] {
    auto c = netio::Dial(base::Context(), "tcp", inst->InboundAddr("socks")->address);
    EXPECT_TRUE(c);
    // An IP destination is sniffed after the reply; the first bytes follow it.
    EXPECT_TRUE(socksRequest(**c, 1, "127.0.0.1", dest->second));
    EXPECT_EQ(testing::RoundTrip(**c, "ping"), "ping");
    return std::move(*c);
  };
  auto readEnds = [](netio::Conn& c) {
    (void)c.SetReadDeadline(base::RealClock().Now() + base::seconds(10));
    uint8_t b[8];
    auto n = c.Read(b);
    return !n ? !base::Is(n.error(), netio::ErrTimeout) : *n == 0;
  };

  // Idle past connIdle: the relay cuts the connection.
  auto idle = connect();
  clock.Advance(base::seconds(61));
  EXPECT_TRUE(readEnds(*idle));

  // Traffic moves the limit: 40 s, a message, 40 s more is not idle; 21 s
  // after that it is.
  auto busy = connect();
  clock.Advance(base::seconds(40));
  EXPECT_EQ(testing::RoundTrip(*busy, "still here"), "still here");
  clock.Advance(base::seconds(40));
  EXPECT_EQ(testing::RoundTrip(*busy, "and now"), "and now");
  clock.Advance(base::seconds(61));
  EXPECT_TRUE(readEnds(*busy));

  // Closing the instance ends a live relay at once.
  auto live = connect();
  ASSERT_TRUE(inst->Close());
  EXPECT_TRUE(readEnds(*live));
}

// Each client is served on the task that accepted it: clients silent in
// their greeting hold up no later one, and closing the instance ends them.
TEST(SocksInbound, SilentClientsHoldUpNoOtherAndEndWithTheInstance) {
  testing::TcpEcho echo;
  auto inst = startSocks(socksDocument());
  ASSERT_TRUE(inst);
  auto dest = SplitHostPort(echo.Address());
  const std::string addr = inst->InboundAddr("socks")->address;
  std::vector<netio::ConnPtr> silent;
  for (int i = 0; i < 3; i++) {
    auto c = netio::Dial(base::Context(), "tcp", addr);
    ASSERT_TRUE(c);
    silent.push_back(std::move(*c));
  }
  for (int i = 0; i < 3; i++) {
    auto c = netio::Dial(base::Context(), "tcp", addr);
    ASSERT_TRUE(c);
    ASSERT_TRUE(socksRequest(**c, 1, "127.0.0.1", dest->second));
    EXPECT_EQ(testing::RoundTrip(**c, "ping"), "ping");
  }
  ASSERT_TRUE(inst->Close());
  for (auto& c : silent) {
    (void)c->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
    uint8_t b[8];
    auto n = c->Read(b);
    EXPECT_TRUE(!n ? !base::Is(n.error(), netio::ErrTimeout) : *n == 0);
  }
}

TEST(SocksInbound, DownloadLingersAfterUploadEnds) {
  // A server that reads to the end and then keeps its side open in silence.
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  base::Chan<bool> sawEnd(1), release(1);
  std::thread server([&] {
    auto c = (*l)->Accept(base::Context());
    ASSERT_TRUE(c);
    uint8_t b[64];
    while (true) {
      auto n = (*c)->Read(b);
      if (!n || *n == 0) break;
    }
    sawEnd.Send(true);
    release.RecvFor(base::seconds(10));  // holds its side open until the test is done
  });
  struct Joiner {
    base::Chan<bool>& release;
    std::thread& server;
    ~Joiner() {
      release.TrySend(true);
      server.join();
    }
  } joiner{release, server};
  base::ManualClock clock;
  json doc = socksDocument();
  doc["policy"] = {{"levels", {{"0", {{"uplinkOnly", 30}, {"downlinkOnly", 30}}}}}};
  auto inst = startSocks(doc, {.clock = &clock});
  ASSERT_TRUE(inst);
  auto c = netio::Dial(base::Context(), "tcp", inst->InboundAddr("socks")->address);
  ASSERT_TRUE(c);
  auto port = SplitHostPort((*l)->Addr().address)->second;
  ASSERT_TRUE(socksRequest(**c, 1, "127.0.0.1", port));
  ASSERT_TRUE((*c)->Write(std::string("request")));
  ASSERT_TRUE((*c)->CloseWrite());
  EXPECT_EQ(sawEnd.RecvFor(base::seconds(10)), true);  // the end of the upload was passed on
  // The idle limit and the download's linger are armed; the download stays
  // open until the linger ends.
  clock.AwaitTimer(base::seconds(30));
  ASSERT_EQ(clock.Pending(), 2u);
  clock.Advance(base::seconds(29));
  (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::milliseconds(50));
  uint8_t b[8];
  auto open = (*c)->Read(b);
  ASSERT_FALSE(open) << "the download ended early";
  EXPECT_TRUE(base::Is(open.error(), netio::ErrTimeout)) << open.error().Message();
  clock.Advance(base::seconds(2));
  (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
  auto cut = (*c)->Read(b);
  EXPECT_TRUE(!cut ? !base::Is(cut.error(), netio::ErrTimeout) : *cut == 0);
}

// Through VLESS the reply comes before the dial, and the client's first
// bytes leave with the request header in one write: the server's first read
// holds both. Sent before the reply, the bytes are there by then.
TEST(SocksInbound, ProxyRouteSendsTheHeaderWithTheFirstBytes) {
  auto server = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(server);
  json doc = socksDocument();
  doc["inbounds"][0].erase("sniffing");
  doc["outbounds"] = {testing::VlessOutbound(SplitHostPort((*server)->Addr().address)->second,
                                             {{"network", "tcp"}})};
  doc.erase("routing");
  auto inst = startSocks(doc);
  ASSERT_TRUE(inst);
  auto c = netio::Dial(base::Context(), "tcp", inst->InboundAddr("socks")->address);
  ASSERT_TRUE(c);
  std::vector<uint8_t> req{5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0, 80};
  std::string first = "GET / HTTP/1.1\r\n\r\n";
  req.insert(req.end(), first.begin(), first.end());
  ASSERT_TRUE((*c)->Write(req));
  (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
  uint8_t rep[12];
  ASSERT_TRUE(netio::ReadFull(**c, rep));
  EXPECT_EQ(rep[3], 0) << "reply " << int{rep[3]};

  auto s = (*server)->Accept(base::Context());
  ASSERT_TRUE(s);
  (void)(*s)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
  std::vector<uint8_t> got(4096);
  auto n = (*s)->Read(got);
  ASSERT_TRUE(n) << n.error().Message();
  got.resize(*n);
  // Version, id, no addons, TCP, port 80, IPv4 10.1.2.3: 26 bytes.
  ASSERT_EQ(got.size(), 26 + first.size());
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ((std::vector<uint8_t>(got.begin() + 18, got.begin() + 26)),
            (std::vector<uint8_t>{1, 0, 80, 1, 10, 1, 2, 3}));
  EXPECT_EQ(std::string(got.begin() + 26, got.end()), first);

  // The server answers; the answer reaches the client.
  ASSERT_TRUE((*s)->Write(std::string("\0\0HTTP/1.1 204", 14)));
  std::string answer(12, '\0');
  ASSERT_TRUE(netio::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(answer.data()), 12)));
  EXPECT_EQ(answer, "HTTP/1.1 204");
}

// Clients that send ahead of the answers (greeting, password, request and
// their first bytes in one write), or a byte per write: each is answered in
// order and its bytes reach the server once, whether the route dials before
// replying, sniffs after replying or sends through a proxy.
TEST(SocksInbound, ClientsSendingAheadOrByteByByteAreServed) {
  testing::TcpEcho echo;
  uint16_t port = SplitHostPort(echo.Address())->second;
  struct Route {
    const char* name;
    std::function<void(json&)> set;
  };
  std::vector<Route> routes = {
      {"direct", [](json& d) { d["inbounds"][0].erase("sniffing"); }},
      {"direct, sniffed", [](json&) {}},
  };
  const std::vector<uint8_t> greeting{5, 1, 2}, auth{1, 5, 'a', 'l', 'i', 'c', 'e', 2, 'p', 'w'};
  std::vector<uint8_t> request{5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  const std::string data = "GET / HTTP/1.1\r\nHost: web.test\r\n\r\n";
  for (const auto& route : routes) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", route.name, byteByByte ? "a byte per write" : "at once"));
      json doc = socksDocument();
      doc["inbounds"][0]["settings"] = {{"auth", "password"},
                                        {"accounts", {{{"user", "alice"}, {"pass", "pw"}}}}};
      route.set(doc);
      auto inst = startSocks(doc);
      ASSERT_TRUE(inst);
      auto c = netio::Dial(base::Context(), "tcp", inst->InboundAddr("socks")->address);
      ASSERT_TRUE(c);
      (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(10));
      std::vector<uint8_t> all = greeting;
      all.insert(all.end(), auth.begin(), auth.end());
      all.insert(all.end(), request.begin(), request.end());
      all.insert(all.end(), data.begin(), data.end());
      if (byteByByte) {
        for (uint8_t b : all) ASSERT_TRUE((*c)->Write(std::span(&b, 1)));
      } else {
        ASSERT_TRUE((*c)->Write(all));
      }
      uint8_t answers[2 + 2 + 10];
      ASSERT_TRUE(netio::ReadFull(**c, answers));
      EXPECT_EQ((std::vector<uint8_t>(answers, answers + 4)), (std::vector<uint8_t>{5, 2, 1, 0}));
      EXPECT_EQ(answers[5], 0) << "reply " << int{answers[5]};
      std::string back(data.size(), '\0');
      ASSERT_TRUE(
          netio::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
      EXPECT_EQ(back, data);
      EXPECT_EQ(testing::RoundTrip(**c, "and then more"), "and then more");
    }
  }
}

// Answered before its dial, a request whose server is down ends without a
// byte more; a direct route still says why its dial failed.
TEST(SocksInbound, FailedDialAfterAnEarlyReplyCloses) {
  int dead = netio::nettest::FreePort();
  json doc = socksDocument();
  doc["inbounds"][0].erase("sniffing");
  doc["outbounds"] = {testing::VlessOutbound(dead, {{"network", "tcp"}}),
                      {{"tag", "direct"}, {"protocol", "freedom"}}};
  doc["routing"] = {{"rules", {{{"ip", {"10.0.0.0/8"}}, {"outboundTag", "proxy"}}}}};
  doc["routing"]["rules"].push_back({{"ip", {"127.0.0.0/8"}}, {"outboundTag", "direct"}});
  auto inst = startSocks(doc);
  ASSERT_TRUE(inst);
  for (auto [ip, wantReply] : {std::pair<std::string, int>{"10.1.2.3", 0},
                               std::pair<std::string, int>{"127.0.0.1", 5}}) {
    SCOPED_TRACE(ip);
    auto c = netio::Dial(base::Context(), "tcp", inst->InboundAddr("socks")->address);
    ASSERT_TRUE(c);
    auto addr = IP::Parse(ip);
    std::vector<uint8_t> req{5, 1, 0, 5, 1, 0, 1};
    req.insert(req.end(), addr->bytes.begin(), addr->bytes.begin() + 4);
    req.push_back(static_cast<uint8_t>(dead >> 8));
    req.push_back(static_cast<uint8_t>(dead));
    ASSERT_TRUE((*c)->Write(req));
    (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
    uint8_t rep[12];
    ASSERT_TRUE(netio::ReadFull(**c, rep));
    EXPECT_EQ(rep[3], wantReply);
    uint8_t more[1];
    auto n = (*c)->Read(more);
    EXPECT_TRUE(!n ? !base::Is(n.error(), netio::ErrTimeout) : *n == 0);
  }
}

TEST(SocksInbound, TakenPortFailsStartCleanly) {
  auto taken = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto port = SplitHostPort((*taken)->Addr().address)->second;
  json doc = socksDocument();
  doc["inbounds"][0]["port"] = port;
  auto cfg = LoadConfig(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto inst = Instance::New(*cfg);
  ASSERT_TRUE(inst) << inst.error().Message();
  auto st = (*inst)->Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("listen"), std::string::npos) << st.error().Message();
  EXPECT_TRUE((*inst)->Close());
}

}  // namespace
}  // namespace proxy
