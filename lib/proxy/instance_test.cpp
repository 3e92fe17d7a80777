/*
 * These tests build proxy engines from JSON documents, dial through them to local test servers,
 * and check the bytes that come back or the error a failed dial carries. A document goes through
 * LoadConfig, Instance::New and Start before the engine accepts a dial, and after Close it refuses
 * both Dial and Start. Several tests take one shared base document and alter a few fields, so each
 * shows the effect of one setting on routing, name lookup or sockets. The servers are declared
 * before the engines that use them, so they outlive them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "lib/netio/testing/process.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using testing::RoundTrip;

// Returns null when the document does not load or the engine cannot be built, so callers assert on
// the result before using it. A failed Start is recorded as a test failure too, but the engine is
// still handed back. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::unique_ptr<Instance> startInstance(const json& doc, InstanceOptions opts = {}) {
  auto cfg = LoadConfig(doc.dump());
  EXPECT_TRUE(cfg) << cfg.error().Message();
  if (!cfg) return nullptr;
  auto inst = Instance::New(*cfg, opts);
  EXPECT_TRUE(inst) << inst.error().Message();
  if (!inst) return nullptr;
  auto st = (*inst)->Start();
  EXPECT_TRUE(st) << st.error().Message();
  return std::move(*inst);
}

// Direct first (the default route), then block; names under blocked.test go
// to block.
json directDocument() {
  return json::parse(R"({
    "log": {"loglevel": "none"},
    "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
                  {"tag": "block", "protocol": "blackhole"}],
    "routing": {"rules": [{"domain": ["domain:blocked.test"], "outboundTag": "block"},
                          {"port": "9", "outboundTag": "block"}]},
    "dns": {"hosts": {"echo.test": "127.0.0.1"}}
  })");
}

TEST(InstanceDial, DirectStreamsAndDatagrams) {
  testing::TcpEcho tcp;
  testing::UdpEcho udp;
  auto inst = startInstance(directDocument());
  ASSERT_TRUE(inst);

  auto c = inst->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(RoundTrip(**c, "hello through the engine"), "hello through the engine");
  // Half-close reaches the far end, which answers with its own end.
  ASSERT_TRUE((*c)->CloseWrite());
  uint8_t b[8];
  // A successful read of zero bytes is how the end of the stream shows; an error here would fail
  // the test.
  auto n = (*c)->Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // A name from the hosts section, resolved by the direct outbound.
  auto port = SplitHostPort(tcp.Address())->second;
  // Same port as before but a name for the host, so the echo can only come back if echo.test was
  // mapped to 127.0.0.1.
  auto named = inst->Dial(base::Context(), "tcp", JoinHostPort("echo.test", port));
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(RoundTrip(**named, "by name"), "by name");

  auto u = inst->Dial(base::Context(), "udp", udp.Address());
  ASSERT_TRUE(u) << u.error().Message();
  ASSERT_TRUE((*u)->Write(std::string("datagram")));
  uint8_t buf[64];
  auto got = (*u)->Read(buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "echo:datagram");
}

TEST(InstanceDial, BlockedAndFailedDialsAreReported) {
  auto inst = startInstance(directDocument());
  ASSERT_TRUE(inst);
  // Filled by the reporter through a reference, so it has to outlive every dial made with ctx.
  std::vector<base::Error> reported;
  base::Context ctx =
      WithErrorReporter(base::Context(), [&](const base::Error& e) { reported.push_back(e); });

  auto blocked = inst->Dial(ctx, "tcp", "www.blocked.test:443");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), ErrBlocked)) << blocked.error().Message();
  // The address matches no domain rule; the port rule for 9 sends it to block, and over udp at
  // that.
  auto blockedPort = inst->Dial(ctx, "udp", "127.0.0.1:9");
  ASSERT_FALSE(blockedPort);
  EXPECT_TRUE(base::Is(blockedPort.error(), ErrBlocked));

  // Nothing listens on a freed port: the dial is refused.
  int free = netio::nettest::FreePort();
  auto refused = inst->Dial(ctx, "tcp", fmt::format("127.0.0.1:{}", free));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("failed to find an available destination"),
            std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(base::ErrnoOf(refused.error()), ECONNREFUSED);
  // One report for each of the three failed dials, in order: the blocked name, the blocked port,
  // then the refusal at index 2. The malformed addresses below use a fresh context and so add
  // nothing here.
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[2].Message(), refused.error().Message());

  // In turn: no port at all, a port above 65535, a bracketed IPv6 host without a port, and port
  // zero.
  for (const char* bad : {"no-port", "host:99999", "[::1]", "host:0"})
    EXPECT_FALSE(inst->Dial(base::Context(), "tcp", bad)) << bad;
  EXPECT_FALSE(inst->Dial(base::Context(), "sctp", "127.0.0.1:80"));
}

TEST(InstanceDial, NamesResolveThroughTheDNSSection) {
  testing::TcpEcho tcp;
  testing::FakeDNS dns(std::map<std::string, std::string>{{"svc.test", "127.0.0.1"}});
  json doc = directDocument();
  // Replaces the whole dns section, hosts included, so svc.test can be answered by the fake server
  // alone.
  doc["dns"] = {{"servers", {dns.Address()}}};
  auto inst = startInstance(doc);
  ASSERT_TRUE(inst);
  auto port = SplitHostPort(tcp.Address())->second;
  auto c = inst->Dial(base::Context(), "tcp", JoinHostPort("svc.test", port));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(RoundTrip(**c, "resolved"), "resolved");
  // The recorded query proves that the lookup went to the configured server and not to some other
  // resolver.
  EXPECT_EQ(dns.queries.TryRecv(), "svc.test");
}

TEST(InstanceDial, ContextCancelsADialInFlight) {
  // The DNS server never answers, so the dial waits in the lookup until the
  // context is cancelled.
  testing::FakeDNS dns(std::map<std::string, std::string>{}, /*silent=*/true);
  json doc = directDocument();
  doc["outbounds"][0]["settings"]["domainStrategy"] = "ForceIPv4";
  doc["dns"] = {{"servers", {dns.Address()}}};
  auto inst = startInstance(doc);
  ASSERT_TRUE(inst);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Waiting for the query before cancelling ensures the dial is really in flight; cancelling
  // earlier would only test a context that is already dead.
  std::thread canceller([&, cancel = cancel] {
    dns.queries.Recv();  // the dial is now waiting for the answer
    cancel();
  });
  auto c = inst->Dial(ctx, "tcp", "silent.test:80");
  // Joined ahead of the assertions, because a failed ASSERT returns at once and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Message();
}

TEST(InstanceLifecycle, CloseEndsLiveConnections) {
  testing::TcpEcho tcp;
  auto cfg = LoadConfig(directDocument().dump());
  ASSERT_TRUE(cfg);
  auto inst = Instance::New(*cfg);
  ASSERT_TRUE(inst);
  // Built but not yet started, the engine must refuse with its own error and stay usable: the same
  // instance is started and dialed next.
  auto early = (*inst)->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), ErrNotStarted));
  ASSERT_TRUE((*inst)->Start());

  auto c = (*inst)->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_TRUE(c);
  EXPECT_EQ(RoundTrip(**c, "x"), "x");
  base::Chan<bool> ended(1);
  std::thread reader([&] {
    uint8_t b[16];
    auto n = (*c)->Read(b);  // blocks: the echo server has nothing to say
    // Either an error or a zero-length read counts as ended; the test does not fix which of them
    // Close causes.
    ended.Send(!n || *n == 0);
  });
  ASSERT_TRUE((*inst)->Close());
  EXPECT_EQ(ended.RecvFor(base::seconds(10)), true);
  reader.join();
  EXPECT_TRUE((*inst)->Close());  // a second close does nothing
  auto after = (*inst)->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrInstanceClosed));
  EXPECT_FALSE((*inst)->Start());
}

TEST(InstanceDial, DialerProxyCarriesTheOutbound) {
  testing::TcpEcho tcp;
  // "exit" is the default route and runs through "entry".
  json doc = json::parse(R"({"log":{"loglevel":"none"},"outbounds":[
    {"tag":"exit","protocol":"freedom","streamSettings":{"sockopt":{"dialerProxy":"entry"}}},
    {"tag":"entry","protocol":"blackhole"}]})");
  auto blocked = startInstance(doc);
  ASSERT_TRUE(blocked);
  // The exit outbound is a freedom one and blocks nothing itself, so ErrBlocked can only come from
  // entry, which shows the chain is used.
  auto c = blocked->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrBlocked)) << c.error().Message();

  // Index 1 is entry. With only its protocol changed, the same chain now lets the stream through.
  doc["outbounds"][1]["protocol"] = "freedom";
  auto open = startInstance(doc);
  ASSERT_TRUE(open);
  auto ok = open->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(RoundTrip(**ok, "chained"), "chained");
}

TEST(InstanceDial, SocketOptionsReachTheSockets) {
  testing::TcpEcho tcp;
  json doc = directDocument();
  doc["outbounds"][0]["streamSettings"] = {{"sockopt",
                                            {{"interface", "lo"},
                                             {"mark", 3166},
                                             {"tcpKeepAliveIdle", 300},
                                             {"tcpKeepAliveInterval", 75}}}};
  auto inst = startInstance(doc);
  ASSERT_TRUE(inst);
  auto c = inst->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(RoundTrip(**c, "bound to lo"), "bound to lo");

  // An interface that does not exist fails the dial instead of being passed over.
  std::string missing = fmt::format("nope{}", ::getpid() % 100000);
  doc["outbounds"][0]["streamSettings"]["sockopt"]["interface"] = missing;
  auto bad = startInstance(doc);
  // The configuration loads and starts with the unknown interface; the failure belongs to the
  // dial.
  ASSERT_TRUE(bad);
  auto f = bad->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("failed to find an available destination"), std::string::npos);
}

}  // namespace
}  // namespace proxy
