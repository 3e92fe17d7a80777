#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/tun/buffers.h"
#include "internal/tun/forward.h"
#include "lib/base/chan.h"
#include "lib/base/text.h"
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
    open();
    ASSERT_EQ(tun->TCPFlows(), 1u);
  }
  // A new flow: its application's end in app, its destination's in far.
  void open() {
    EndpointID id{*base::ParseAddrPort("10.0.0.2:40000"), *base::ParseAddrPort("192.0.2.9:80")};
    tun->onTCP(std::make_unique<loopTCP>(id, apps->Addr().address));
    auto a = apps->Accept(base::Context());
    auto b = dst->Accept(base::Context());
    ASSERT_TRUE(a && b);
    app = std::move(*a);
    far = std::move(*b);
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

// A destination's side that breaks resets the application's at once, after
// what came before the break: the application neither waits (the clock here
// never moves, so no idle check runs) nor reads an end that would pass a
// cut-off answer for a whole one. One that ends cleanly after its answer
// still ends the application's reading with the end of stream.
TEST_F(TCPIdleTest, ABrokenDestinationResetsTheApplicationAtOnce) {
  struct {
    const char* name;
    bool appEnds;  // the application ends its sending after its request
    std::string answer;
    bool breaks;  // the destination resets instead of ending
  } cases[] = {
      {"resets without answering", false, "", true},
      {"resets inside its answer to a finished request", true, "partial", true},
      {"answers and ends", false, "whole answer", false},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) open();
    first = false;
    pass(*app, *far, "request");
    if (c.appEnds) {
      ASSERT_TRUE(app->CloseWrite());
      uint8_t b[8];
      auto n = far->Read(b);
      ASSERT_TRUE(n && *n == 0) << "the destination saw no end";
    }
    if (!c.answer.empty()) {
      ASSERT_TRUE(far->Write(c.answer));
    }
    ASSERT_TRUE(c.breaks ? far->Abort() : far->Close());

    // Real time, a second: the relay passes the break on at once.
    ASSERT_TRUE(app->SetReadDeadline(base::RealClock().Now() + base::seconds(1)));
    std::string got;
    base::Error err;
    for (;;) {
      uint8_t b[64];
      auto n = app->Read(b);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(b), *n);
    }
    if (c.breaks) {
      EXPECT_EQ(base::ErrnoOf(err), ECONNRESET)
          << (err ? err.Message() : "the application read an end of stream");
      EXPECT_TRUE(got.empty() || got == c.answer) << base::Quote(got);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(got, c.answer);
    }
  }
  // The broken flows have ended; the cleanly answered one waits for its
  // application, whose sending is still open.
  for (int i = 0; i < 1000 && tun->TCPFlows() > 1; i++)
    base::SleepFor(base::Context(), base::milliseconds(2));
  EXPECT_EQ(tun->TCPFlows(), 1u);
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
