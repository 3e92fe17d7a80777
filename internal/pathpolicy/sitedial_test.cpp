#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "internal/netx/netx.h"
#include "internal/pathpolicy/fixture_test.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "lib/netio/socket.h"

namespace jux::pathpolicy {
namespace {

// A site on loopback that greets every connection with "site".
class loopSite {
 public:
  loopSite() {
    // Port 0 lets the system choose a free port, and addr() then reports the real one. Listening
    // starts before the task does, so a test can connect as soon as the object exists.
    auto l = netio::Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln_ = std::move(*l);
    task_ = std::jthread([this] {
      for (;;) {
        auto c = ln_->Accept(base::Context::Background());
        // This is the way out of the loop: Accept fails once the destructor has closed the
        // listener.
        if (!c) return;
        std::string hi = "site";
        (void)(*c)->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()));
        (void)(*c)->Close();
      }
    });
  }
  ~loopSite() {
    (void)ln_->Close();
    // Must come after the close. The task sits in Accept until then, and joining first would wait
    // forever.
    task_.join();
  }
  std::string addr() const { return ln_->Addr().String(); }
  std::string port() const { return base::SplitHostPort(addr())->second; }

 private:
  std::unique_ptr<netio::Listener> ln_;
  std::jthread task_;
};

// Returns what arrived up to the end of the stream or an error, so a broken connection shows as
// missing text. It relies on the other side closing, as loopSite does after its greeting.
std::string readAll(netio::Conn& c) {
  std::string out;
  uint8_t buf[64];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// A port on loopback where nothing listens.
std::string refusedPort() {
  // The system picks a free port and closing releases it, so a dial there is refused at once
  // instead of running into a limit.
  auto l = netio::Listen("tcp4", "127.0.0.1:0");
  std::string port = base::SplitHostPort((*l)->Addr().String())->second;
  (void)(*l)->Close();
  return port;
}

// Its address serves as the key of a context value; the content does not matter.
const char kValueKey = 0;

// The tunnel: every dial reaches the far end (the real site), whatever the
// address; it records what it was asked. hang: waits for its context instead.
class testTunnel : public transport::Transport {
 public:
  explicit testTunnel(std::string farEnd) : far_(std::move(farEnd)) {}
  base::Status Close() override { return base::Ok(); }
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    // The request is recorded before the hang branch, so a test can inspect it while Dial is still
    // waiting.
    dials++;
    network_ = network;
    address_ = address;
    ctx_ = ctx;
    if (hang) {
      // Counting down after the writes above makes them visible to the thread that returns from
      // entered.wait().
      entered.count_down();
      ctx.WaitDone();
      return base::Fail(ctx.Err());
    }
    return netx::DialContext(ctx, "tcp4", far_);
  }
  std::string Kind() const override { return "proxy"; }

  std::atomic<int> dials{0};
  std::string network_, address_;
  base::Context ctx_;
  bool hang = false;
  // A latch works once, so with hang set one tunnel object serves a single Dial.
  std::latch entered{1};

 private:
  std::string far_;
};

class SiteDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = "site-" + std::to_string(::getpid()) + ".test";
    // This setting lives outside the fixture, so TearDown has to clear it for the tests that
    // follow.
    resolve::SetOverrides({{host_, {*base::ParseAddr("127.0.0.1")}}});
    tunnel_ = std::make_shared<testTunnel>(site_.addr());
    // The real resolver, with the limits each call got noted.
    net_.clock = &clock_;
    net_.dial = [this](const base::Context& ctx, std::string_view network,
                       std::string_view address) {
      // Empty for a context without a deadline, which is how an uncapped dial is told from a
      // limited one.
      directDeadlines_.push_back(ctx.Remaining());
      return resolve::DialContext(ctx, network, address);
    };
  }
  void TearDown() override { resolve::SetOverrides({}); }

  TransportGetter session() {
    return [this] { return tunnel_; };
  }

  // Stands still until a test advances it, so a limit that has just been set still has its full
  // length left.
  base::ManualClock clock_;
  loopSite site_;
  std::string host_;
  std::shared_ptr<testTunnel> tunnel_;
  SiteNet net_;
  std::vector<std::optional<base::Duration>> directDeadlines_;
  const base::Context bg_;
};

TEST_F(SiteDialTest, WithoutASessionPlainlyAndUncapped) {
  auto c = SiteDial(bg_, "tcp", host_ + ":" + site_.port(), nullptr, nullptr, false, net_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(readAll(**c), "site");
  // A getter that returns null must count as no session, just like the missing getter above.
  TransportGetter none = [] { return std::shared_ptr<transport::Transport>(); };
  c = SiteDial(bg_, "tcp", host_ + ":" + refusedPort(), none, nullptr, false, net_);
  ASSERT_FALSE(c);
  ASSERT_EQ(directDeadlines_.size(), 2u);
  // No limit at all, because a slow direct dial is the only way to the site here.
  EXPECT_EQ(directDeadlines_[0], std::nullopt);
  EXPECT_EQ(tunnel_->dials.load(), 0);
}

TEST_F(SiteDialTest, DirectFirstWithinFourSeconds) {
  auto c = SiteDial(bg_, "tcp", host_ + ":" + site_.port(), session(), nullptr, false, net_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(readAll(**c), "site");
  ASSERT_EQ(directDeadlines_.size(), 1u);
  EXPECT_EQ(directDeadlines_[0], base::seconds(4));
  EXPECT_EQ(tunnel_->dials.load(), 0);
}

TEST_F(SiteDialTest, SplitDirectKeepsTheDirectError) {
  // A refused port makes the direct attempt fail, which leaves the decision to the split table.
  std::string addr = host_ + ":" + refusedPort();
  LogCapture log;
  {  // by name
    auto table = split::Table::NewMatch({host_}, clock_);
    auto c = SiteDial(bg_, "tcp", addr, session(), table.get(), false, net_);
    ASSERT_FALSE(c);
    // A system error number shows that this is the socket's own error, kept from the direct
    // attempt.
    EXPECT_NE(base::ErrnoOf(c.error()), 0) << c.error().Message();
    // The line is logged before the table is consulted, so it appears although no tunnel dial
    // follows.
    EXPECT_TRUE(log.Has("сайт напрямую не вышло, через туннель: "));
  }
  {  // by its first resolved address
    auto table = split::Table::NewMatch({"elsewhere.test"}, clock_);
    // The table does not list the host's name, but the host resolves to this learned address, and
    // that alone must keep the tunnel out.
    table->Learn({*base::ParseAddr("127.0.0.1")}, base::hours(1));
    auto c = SiteDial(bg_, "tcp", addr, session(), table.get(), false, net_);
    ASSERT_FALSE(c);
    EXPECT_NE(base::ErrnoOf(c.error()), 0) << c.error().Message();
  }
  EXPECT_EQ(tunnel_->dials.load(), 0);
}

TEST_F(SiteDialTest, ThroughTheTunnelByResolvedAddressOrName) {
  std::string port = refusedPort();
  auto table = split::Table::NewMatch({"elsewhere.test"}, clock_);
  // The caller asks for "tcp4", yet the tunnel must be asked for "tcp": the network is not handed
  // on.
  auto c = SiteDial(bg_, "tcp4", host_ + ":" + port, session(), table.get(), false, net_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(readAll(**c), "site");
  EXPECT_EQ(tunnel_->network_, "tcp");
  EXPECT_EQ(tunnel_->address_, "127.0.0.1:" + port);

  // The lookup fails: the name itself goes through the tunnel.
  int lookups = 0;
  net_.lookup = [&](const base::Context& ctx, const std::string&) -> base::Result<resolve::Addrs> {
    lookups++;
    EXPECT_EQ(ctx.Remaining(), base::seconds(5));
    return base::Fail(resolve::ErrNotFound);
  };
  // Refuses at once, so the unknown name never reaches the real resolver through the direct
  // attempt.
  net_.dial = [](const base::Context&, std::string_view, std::string_view) {
    return base::Result<netio::ConnPtr>(base::Fail(base::FromErrno(ECONNREFUSED, "connect")));
  };
  c = SiteDial(bg_, "tcp", "nowhere.test:" + port, session(), table.get(), false, net_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(tunnel_->address_, "nowhere.test:" + port);
  EXPECT_EQ(lookups, 1);

  // An IP literal is neither looked up nor checked against learned addresses.
  table->Learn({*base::ParseAddr("127.0.0.1")}, base::hours(1));
  c = SiteDial(bg_, "tcp", "127.0.0.1:" + port, session(), table.get(), false, net_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(lookups, 1);
}

TEST_F(SiteDialTest, ViaCDNGoesStraightToTheTunnel) {
  // Listing the host would normally forbid the tunnel; viaCDN must override that as well as skip
  // the direct attempt.
  auto table = split::Table::NewMatch({host_}, clock_);
  auto c = SiteDial(bg_, "tcp", host_ + ":443", session(), table.get(), true, net_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(directDeadlines_.empty());
  // The name is still looked up on this way, so the tunnel gets the address and the original port.
  EXPECT_EQ(tunnel_->address_, "127.0.0.1:443");

  TransportGetter none = [] { return std::shared_ptr<transport::Transport>(); };
  c = SiteDial(bg_, "tcp", host_ + ":443", none, nullptr, true, net_);
  // No direct attempt was made, so the error is the fixed text that stands in its place.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "через CDN — сразу туннелем");
}

TEST_F(SiteDialTest, AHungTunnelDialEndsAt25s) {
  tunnel_->hang = true;
  // Carries both a value and a cancellation, to show that the tunnel's context inherits the first
  // and not the second.
  auto [ctx, cancel] = base::WithCancel(bg_.WithValue(&kValueKey, std::string("x")));
  LogCapture log;
  // Starts as a different error, so a result that was never written cannot pass for the expected
  // deadline.
  base::Result<netio::ConnPtr> got = base::Fail(base::Error::New("не вернулся"));
  std::thread caller([&] {
    got = SiteDial(ctx, "tcp", "127.0.0.1:" + refusedPort(), session(), nullptr, false, net_);
  });
  // The clock may move only after Dial has been entered; earlier, the time would be taken from the
  // direct attempt's limit or the 25 seconds would start late.
  tunnel_->entered.wait();
  // The caller's values, not its cancellation; a limit of its own.
  ASSERT_NE(tunnel_->ctx_.Value(&kValueKey), nullptr);
  EXPECT_EQ(tunnel_->ctx_.Remaining(), base::seconds(25));
  cancel();
  EXPECT_FALSE(tunnel_->ctx_.Done());
  // 24 seconds must leave the dial running, and one more must end it.
  clock_.Advance(base::seconds(24));
  EXPECT_FALSE(tunnel_->ctx_.Done());
  clock_.Advance(base::seconds(1));
  // The join also makes the other thread's write to got visible to the checks below.
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(log.Has("сайт через туннель тоже не вышло: context deadline exceeded"));
}

}  // namespace
}  // namespace jux::pathpolicy
