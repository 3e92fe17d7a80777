// A path through a real Shadowsocks server (shadowsocks-libev's ss-server)
// on loopback: checks and measurements pass through it, and fail once it is
// gone.
#include <gtest/gtest.h>

#include "internal/core/links.h"
#include "internal/transport/health.h"
#include "internal/transport/latency.h"
#include "internal/transport/testing_util.h"
#include "lib/base/base64.h"
#include "lib/netio/testing/process.h"

namespace jux::transport {
namespace {

using netio::nettest::Process;
using namespace std::chrono_literals;

// The server's command line and the client's link both use these two values; if they differed, the
// server could not decrypt the traffic.
constexpr char kMethod[] = "chacha20-ietf-poly1305";
constexpr char kPassword[] = "path-test-password";

// Runs the server for as long as proc holds it. A failed start leaves proc empty, which the test
// checks before going on.
struct SSServer {
  SSServer() {
    port = netio::nettest::FreePort();
    auto p = Process::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                             kPassword, "-m", kMethod, "-u"});
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    proc.emplace(std::move(*p));
    // Without this wait the first dial could come before the server listens and be refused.
    auto up = netio::nettest::WaitForListener("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(up) << up.error().Message() << proc->Output();
  }
  core::Profile Profile() const {
    std::string userinfo = base::Base64Encode(std::string(kMethod) + ":" + kPassword);
    auto p = core::profileFromLink(fmt::format("ss://{}@127.0.0.1:{}#SS", userinfo, port));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : core::Profile{};
  }
  int port = 0;
  std::optional<Process> proc;
};

TEST(Path, ShadowsocksNodeCarriesChecksAndProbes) {
  SSServer ss;
  ASSERT_TRUE(ss.proc);
  auto t = Open(ss.Profile(), OpenOptions{.Mark = 0, .UseProfileRouting = true});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Kind(), "proxy");

  testutil::Pages pages;
  Result r = CheckAny(base::Context(), **t, 6s, pages.Env({"/generate_204", "/404"}));
  EXPECT_TRUE(r.OK) << r.Err.Message();
  EXPECT_EQ(r.Status, 204);
  BulkResult b = CheckBulk(base::Context(), **t, 65536, 3s, 8s, pages.Env({}));
  // The body ends at 20000 bytes, short of the 65536 asked for; an early end is neither a stall
  // nor an error.
  EXPECT_EQ(b.Got, 20000);
  EXPECT_FALSE(b.Stalled);
  EXPECT_FALSE(b.Err) << b.Err.Message();

  testutil::Responder udp(10ms, {3});
  LatencyEnv env;
  env.probeTimeout = 300ms;
  env.udpTargets = {udp.Address()};
  UDPResult u = MeasureUDP(base::Context(), **t, 4, env);
  ASSERT_FALSE(u.Err) << u.Err.Message();
  EXPECT_EQ(u.Target, udp.Address());
  EXPECT_EQ(u.L.Samples, 4);
  // Of the four warm probes only number 3 goes unanswered; the setup, number 0, is not counted.
  EXPECT_EQ(u.L.Lost, 1);
  EXPECT_GE(u.L.RTT, 10ms);

  // The node goes away: every page fails, with the first page's error.
  ss.proc.reset();
  r = CheckAny(base::Context(), **t, 2s, pages.Env({"/generate_204", "/404"}));
  EXPECT_FALSE(r.OK);
  // Status stays 0 because no HTTP answer came back at all.
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.Err);
  EXPECT_TRUE((*t)->Close());
}

}  // namespace
}  // namespace jux::transport
