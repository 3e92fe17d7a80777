#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/tun/buffers.h"
#include "internal/tun/forward.h"
#include "lib/base/chan.h"
#include "lib/netio/socket.h"

namespace jux::tun {
namespace {

class loopTCP : public tcpRequest {
 public:
  loopTCP(EndpointID id, std::string listener) : id_(id), listener_(std::move(listener)) {}
  EndpointID ID() const override { return id_; }
  base::Result<netio::ConnPtr> Complete() override {
    return netio::Dial(base::Context(), "tcp", listener_);
  }
  void Refuse() override {}

 private:
  EndpointID id_;
  std::string listener_;
};

// One TCP flow on the manual clock: the application's end and the
// destination's end are both held by the test.
class TCPIdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dst = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    apps = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    Config cfg;
    cfg.Name = "jr" + std::to_string(getpid());
    cfg.Wintun = &wintun;
    cfg.Clock = &clock;
    cfg.LowMemory = lowMemory();
    std::string to = dst->Addr().address;
    auto t =
        Tunnel::Start(base::Context(),
                      DialerFunc([to](const base::Context& ctx, std::string_view network,
                                      std::string_view) { return netio::Dial(ctx, network, to); }),
                      cfg);
    ASSERT_TRUE(t) << t.error().Message();
    tun = *t;
    EndpointID id{*base::ParseAddrPort("10.0.0.2:40000"), *base::ParseAddrPort("192.0.2.9:80")};
    tun->onTCP(std::make_unique<loopTCP>(id, apps->Addr().address));
    auto a = apps->Accept(base::Context());
    auto b = dst->Accept(base::Context());
    ASSERT_TRUE(a && b);
    app = std::move(*a);
    far = std::move(*b);
    ASSERT_EQ(tun->TCPFlows(), 1u);
  }
  virtual bool lowMemory() { return false; }
  void TearDown() override {
    if (tun) tun->Close();
    dst->Close();
    apps->Close();
  }
  // Moves the clock on in relay-check steps. Before each step the tasks on
  // the clock have armed their next timers: the passive-health sweep always,
  // and the relay once one direction has ended (`relayChecks`), unless the
  // flow is gone.
  void advance(base::Duration d, bool relayChecks) {
    for (base::Duration done{}; done < d && tun->TCPFlows() > 0; done += base::seconds(10)) {
      settle(relayChecks);
      clock.Advance(base::seconds(10));
    }
    settle(relayChecks);
  }
  void settle(bool relayChecks) {
    size_t armed = relayChecks ? 2 : 1;
    while (clock.Pending() != armed &&
           !(relayChecks && tun->TCPFlows() == 0 && clock.Pending() == 1))
      std::this_thread::yield();
  }
  static void pass(netio::Conn& from, netio::Conn& to, std::string msg) {
    ASSERT_TRUE(from.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    std::string got(msg.size(), 0);
    ASSERT_TRUE(netio::ReadFull(
        to, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, msg);
  }

  base::ManualClock clock;
  win::MemoryWintun wintun;
  std::unique_ptr<netio::Listener> dst, apps;
  netio::ConnPtr app, far;
  std::shared_ptr<Tunnel> tun;
};

TEST_F(TCPIdleTest, QuietOpenFlowStaysAndHalfClosedOneIdlesOut) {
  // Both directions open: no idle limit at all.
  advance(base::seconds(400), false);
  EXPECT_EQ(tun->TCPFlows(), 1u);
  pass(*app, *far, "hi");
  pass(*far, *app, "yo");

  // The application ends its half: the destination sees the end and its
  // answer still comes back.
  ASSERT_TRUE(app->CloseWrite());
  std::vector<uint8_t> buf(8);
  auto n = far->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  pass(*far, *app, "late");

  // Quiet for less than the limit: still there.
  advance(base::seconds(280), true);
  EXPECT_EQ(tun->TCPFlows(), 1u);

  // Past the limit the next check closes both sides.
  advance(base::seconds(100), true);
  EXPECT_EQ(tun->TCPFlows(), 0u);
  auto r = app->Read(buf);
  EXPECT_TRUE(!r || *r == 0);
  r = far->Read(buf);
  EXPECT_TRUE(!r || *r == 0);
}

class TCPIdleLowMemoryTest : public TCPIdleTest {
 protected:
  bool lowMemory() override { return true; }
};

// Low-memory mode: pooled 16 KiB buffers carry more than one buffer's worth
// each way and go back to the pool; a half-closed flow idles out after 60 s.
TEST_F(TCPIdleLowMemoryTest, PooledBuffersCarryAndReturnAndIdleIsShorter) {
  pass(*app, *far, std::string(100 << 10, 'u'));
  pass(*far, *app, std::string(100 << 10, 'd'));
  ASSERT_TRUE(app->CloseWrite());
  std::vector<uint8_t> buf(8);
  auto n = far->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  size_t before = tcpBuffers().idle();
  advance(base::seconds(50), true);
  EXPECT_EQ(tun->TCPFlows(), 1u);
  advance(base::seconds(30), true);
  EXPECT_EQ(tun->TCPFlows(), 0u);
  // Both copiers have stopped and given their buffers back.
  for (int i = 0; i < 200 && tcpBuffers().idle() < before + 1; i++)
    base::SleepFor(base::Context(), base::milliseconds(5));
  EXPECT_GE(tcpBuffers().idle(), std::min<size_t>(before + 1, 256));
}

}  // namespace
}  // namespace jux::tun
