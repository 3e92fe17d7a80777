/*
 * Covers Open and the transport it returns. Table tests check how options and the AmneziaWG port
 * are rewritten, with a replaced opener capturing what Open passes on; the engine tests dial
 * loopback echo servers through a real engine. The rest pins down error texts, the error tracker
 * and what happens after Close.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "internal/transport/awg_transport.h"
#include "internal/transport/engine_transport.h"
#include "internal/transport/testing_util.h"
#include "internal/transport/transport.h"
#include "lib/base/clock.h"
#include "lib/netio/testing/process.h"
#include "lib/proxy/test_peers.h"

namespace jux::transport {
namespace {

using testutil::directProfile;
using testutil::directTransport;

TEST(Open, EngineOptionsFollowTheNodeAndWhitelistOnly) {
  base::ManualClock clock;
  nodestate::Table nodes(clock);
  nodes.Set(std::vector<nodestate::Node>{{.ID = "frag", .Frag = true}, {.ID = "plain"}});
  struct Case {
    const char* name;
    std::string node;
    bool wlOnly;
    OpenOptions in;
    bool frag, noise, mux;
  };
  // Each row gives the node, the whitelist flag and the caller's options, then the wanted Frag,
  // Noise and Mux. In the third row both node and caller ask for fragmentation, yet the whitelist
  // flag clears it. The last row shows that a node missing from the table leaves the caller's Frag
  // alone.
  const Case cases[] = {
      {"as asked", "plain", false, {.Mux = true, .Noise = true}, false, true, true},
      {"node asks fragmentation", "frag", false, {}, true, false, false},
      {"whitelist-only turns all off",
       "frag",
       true,
       {.Mux = true, .Frag = true, .Noise = true},
       false,
       false,
       false},
      {"unknown node", "", false, {.Frag = true}, true, false, false},
  };
  for (const auto& c : cases) {
    core::Profile p = directProfile();
    p.Protocol = "vless";
    p.NodeID = c.node;
    p.WLOnly = c.wlOnly;
    OpenOptions o = engineOpenOptions(p, c.in, nodes);
    EXPECT_EQ(o.Frag, c.frag) << c.name;
    EXPECT_EQ(o.Noise, c.noise) << c.name;
    EXPECT_EQ(o.Mux, c.mux) << c.name;
  }
}

TEST(Open, EngineOptionsCarryOnlyTheEngineFields) {
  // IPv4Only and IPv6 are both set just to see each one copied; the conversion does not weigh them
  // against each other. Options such as Protect, AWGPort and PQ are filled in as well, though the
  // engine's options take nothing from them.
  OpenOptions o{.Iface = "eth0",
                .Mark = 3166,
                .SocksPort = 10808,
                .LogLevel = "error",
                .UseProfileRouting = true,
                .Protect = [](int) { return true; },
                .Mux = true,
                .Frag = true,
                .DPIStrong = true,
                .IPv4Only = true,
                .IPv6 = true,
                .FragPackets = "1-3",
                .FragLength = "10-20",
                .FragInterval = "1-2",
                .Noise = true,
                .AWGPort = 4443,
                .PQ = true,
                .PQStrict = true,
                .LowMem = true};
  core::EngineOptions e = engineOptions(o);
  EXPECT_EQ(e.SocksPort, 10808);
  EXPECT_EQ(e.LogLevel, "error");
  EXPECT_TRUE(e.UseProfileRouting);
  EXPECT_EQ(e.Iface, "eth0");
  EXPECT_EQ(e.Mark, 3166);
  EXPECT_TRUE(e.Mux && e.Frag && e.Noise && e.IPv4Only && e.IPv6 && e.LowMem);
  EXPECT_EQ(e.FragPackets, "1-3");
  EXPECT_EQ(e.FragLength, "10-20");
  EXPECT_EQ(e.FragInterval, "1-2");
}

// The non-null AWG configuration is what sends Open to the opener. Port is fixed at 51820 whatever
// the endpoint says, so a test can see whether both were rewritten.
core::Profile awgProfile(std::string endpoint, bool own = false) {
  core::Profile p;
  p.Name = "wg";
  p.Protocol = "awg";
  p.Own = own;
  p.Port = 51820;
  auto cfg = std::make_shared<core::AWGConfig>();
  cfg->Endpoint = std::move(endpoint);
  p.AWG = cfg;
  return p;
}

// Stands in for the AmneziaWG device: remembers what it was opened with.
class fakeAWG final : public Transport {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<netio::ConnPtr> Dial(const base::Context&, std::string_view,
                                    std::string_view) override {
    return base::Fail(ErrClosed);
  }
  std::string Kind() const override { return "awg"; }
};

TEST(Open, AmneziaWGPortAndOpener) {
  struct Case {
    std::string endpoint;
    bool own;
    std::string wantEndpoint;
    int64_t wantPort;
  };
  // Each case asks for port 4443. The third keeps its port because the profile is marked Own, the
  // fourth because its endpoint has no port to replace; Port then stays 51820 too.
  const Case cases[] = {
      {"203.0.113.7:51820", false, "203.0.113.7:4443", 4443},
      {"[2001:db8::1]:51820", false, "[2001:db8::1]:4443", 4443},
      {"wg.example.com:51820", true, "wg.example.com:51820", 51820},
      {"no-port", false, "no-port", 51820},
  };
  // The opener is process-wide: whatever happens here, the next test gets
  // the real one back.
  struct Restore {
    // A destructor does this because a failing ASSERT returns from the test early and would skip a
    // plain call at the end.
    ~Restore() { SetAWGOpener(openAWG); }
  } restore;
  core::Profile seen;
  // The profile is captured here, not in fakeAWG, so the checks see exactly what Open handed to
  // the opener.
  SetAWGOpener([&](const core::Profile& p, const OpenOptions&) -> base::Result<TransportPtr> {
    seen = p;
    return TransportPtr(std::make_unique<fakeAWG>());
  });
  for (const auto& c : cases) {
    core::Profile p = awgProfile(c.endpoint, c.own);
    // Open takes the profile by value, but the copy still points to the same AWG configuration.
    // Rewriting the endpoint in place would therefore show up in p.
    auto t = Open(p, OpenOptions{.AWGPort = 4443});
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ((*t)->Kind(), "awg");
    EXPECT_EQ(seen.AWG->Endpoint, c.wantEndpoint) << c.endpoint;
    EXPECT_EQ(seen.Port, c.wantPort) << c.endpoint;
    // The caller's configuration is shared and never changed.
    EXPECT_EQ(p.AWG->Endpoint, c.endpoint);
  }
  // Open checks for an empty opener before calling it and answers with ErrAWGNotBuilt.
  SetAWGOpener(nullptr);
  auto t = Open(awgProfile("203.0.113.7:51820"), OpenOptions{});
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrAWGNotBuilt));
}

TEST(Open, StartErrorsComeBackUnchanged) {
  core::Profile p = directProfile();
  // The JSON is well formed, so it is the unknown protocol that fails. The text begins with the
  // core's own prefix, which shows that Open adds nothing in front.
  p.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"no-such-protocol"})"};
  auto t = Open(p, OpenOptions{});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("core: ядро не приняло конфиг: "))
      << t.error().Message();
}

// Returns what has arrived when the peer ends its side or a read fails, without telling the two
// apart. There is no deadline, so the caller must first make the peer finish, here by closing the
// write side.
std::string readAll(netio::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  while (true) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(EngineTransport, DialsTCPAndUDPAndHalfCloses) {
  proxy::testing::TcpEcho echo;
  auto t = directTransport();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Kind(), "proxy");
  EXPECT_FALSE(IsPostQuantum(t.get()));
  auto* et = dynamic_cast<EngineTransport*>(t.get());
  ASSERT_NE(et, nullptr);
  EXPECT_EQ(et->SocksPort(), 0);

  auto c = t->Dial(base::Context(), "tcp", echo.Address());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("upload"));
  // The echo answers and then ends its side once it sees the upload's end.
  ASSERT_TRUE((*c)->CloseWrite());
  EXPECT_EQ(readAll(**c), "upload");
  EXPECT_TRUE((*c)->Close());

  proxy::testing::UdpEcho uecho;
  auto u = t->Dial(base::Context(), "udp", uecho.Address());
  ASSERT_TRUE(u) << u.error().Message();
  ASSERT_TRUE((*u)->Write("datagram"));
  uint8_t buf[64];
  // A lost datagram then fails the test after five seconds instead of blocking it forever.
  ASSERT_TRUE((*u)->SetReadDeadline(base::RealClock().Now() + base::seconds(5)));
  auto n = (*u)->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  // The text is searched for rather than compared, so the reply may hold more than the datagram
  // that was sent.
  EXPECT_NE(std::string(reinterpret_cast<char*>(buf), *n).find("datagram"), std::string::npos);
  // UDP has no half-close; asking for one is not an error.
  EXPECT_TRUE((*u)->CloseWrite());
}

TEST(EngineTransport, ErrorsAndClose) {
  auto t = directTransport();
  ASSERT_TRUE(t);
  // A missing port, a service name and a number above 65535: only a numeric port in range is
  // accepted.
  for (const char* bad : {"no-port", "127.0.0.1:http", "127.0.0.1:99999"})
    EXPECT_FALSE(t->Dial(base::Context(), "tcp", bad)) << bad;

  // A refused dial reaches the tracker in the dial's context.
  std::vector<base::Error> reported;
  // The tracker appends to a local vector without a lock, and the test reads it right after Dial
  // returns.
  auto ctx =
      WithErrorTracker(base::Context(), [&](const base::Error& e) { reported.push_back(e); });
  int free = netio::nettest::FreePort();
  auto refused = t->Dial(ctx, "tcp", fmt::format("127.0.0.1:{}", free));
  ASSERT_FALSE(refused);
  // One failed dial is reported once, with the same text that Dial returns.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].Message(), refused.error().Message());

  EXPECT_TRUE(t->Close());
  // Closing twice is allowed, and the second call succeeds as well.
  EXPECT_TRUE(t->Close());
  // Nothing needs to listen on port 80: the error comes from the closed transport, not from the
  // network.
  auto after = t->Dial(base::Context(), "tcp", "127.0.0.1:80");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrClosed));
  EXPECT_EQ(after.error().Message(), "transport: путь закрыт");
}

}  // namespace
}  // namespace jux::transport
