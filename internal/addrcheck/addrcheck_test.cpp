/*
 * Exercises the address checks against a scripted network and a manual clock, so that time limits
 * and expiries pass without real waiting. The fixture installs hooks that collect reports and a
 * dial hook backed by Network, which plans an outcome per address. Tests either run a whole check
 * through checkWith or feed results straight to Record, then look at the reports, the dial counts
 * and the order PushSilent gives. Checks run on other threads, so a test must wait until the
 * expected dials hang before it advances the clock.
 */
#include "internal/addrcheck/addrcheck.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/netio/socket.h"

namespace jux::addrcheck {
namespace {

using base::seconds;

core::Profile tcp(std::string name, std::string addr, int port = 443) {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = "vless";
  p.Transport = "tcp";
  p.Address = std::move(addr);
  p.Port = port;
  return p;
}

// Keeps the default port 443, so only the protocol and transport bar it from being a target.
core::Profile hy2(std::string name, std::string addr) {
  core::Profile p = tcp(std::move(name), std::move(addr));
  p.Protocol = "hysteria";
  p.Transport = "hysteria";
  return p;
}

std::vector<std::string> names(const std::vector<core::Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name);
  return out;
}

// What the dial hook does for an address: connect to a real loopback
// listener, to a closed loopback port, hang until its own limit, or hang
// until the test lets it go.
enum class Kind { Open, Refused, Silent, Stuck };

// Plays the network for the dial hook. Counters guarded by mu_ tell a test when the dials have got
// far enough for it to move the clock.
class Network {
 public:
  Network() {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    // A port that was just bound and then closed has no listener, so connecting to it is refused.
    auto c = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(c);
    closed_ = (*c)->Addr().String();
    (void)(*c)->Close();
  }
  ~Network() {
    // Lets stuck dials return, as they do not heed their context.
    release();
    (void)listener_->Close();
  }

  void set(const std::string& address, Kind k) {
    std::lock_guard l(mu_);
    plan_[address] = k;
  }

  // The hook holds a plain pointer to this object, so no check may still use it once the Network
  // is gone.
  Dial hook() {
    return [this](const base::Context& ctx, std::string_view network, std::string_view address) {
      return dial(ctx, network, address);
    };
  }

  // Starts counting hanging and finished dials afresh.
  void recount() {
    std::lock_guard l(mu_);
    // The per-address totals in dials_ are kept, so tests can compare them across several checks.
    hanging_ = finished_ = 0;
  }
  // Waits until n dials hang and m others have returned.
  void waitHanging(int n, int m = 0) {
    std::unique_lock l(mu_);
    // A hanging dial already runs under its 2.5 s timeout, because the check sets that before it
    // calls the hook. Advancing the clock after this wait is therefore sure to reach it.
    cv_.wait(l, [&] { return hanging_ >= n && finished_ >= m; });
  }
  void release() {
    std::lock_guard l(mu_);
    // Stays set, so stuck dials begun later return at once.
    released_ = true;
    cv_.notify_all();
  }
  int dials(const std::string& address) {
    std::lock_guard l(mu_);
    return dials_[address];
  }

 private:
  base::Result<netio::ConnPtr> dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) {
    EXPECT_EQ(network, "tcp");
    Kind k;
    {
      std::lock_guard l(mu_);
      dials_[std::string(address)]++;
      auto it = plan_.find(std::string(address));
      // An unplanned address fails at once with an error that is neither a refusal nor a timeout,
      // which the check rates as Unknown.
      if (it == plan_.end()) {
        finished_++;
        cv_.notify_all();
        return base::Fail(base::Error::New("no route to the test's plan"));
      }
      k = it->second;
      if (k == Kind::Silent || k == Kind::Stuck) {
        hanging_++;
        cv_.notify_all();
      }
    }
    // The real connect is evaluated as the argument, before the lock is taken, so dials do not
    // block one another.
    auto finish = [&](base::Result<netio::ConnPtr> r) {
      std::lock_guard l(mu_);
      finished_++;
      cv_.notify_all();
      return r;
    };
    switch (k) {
      case Kind::Open:
        return finish(netio::Dial(ctx, "tcp", listener_->Addr().String()));
      case Kind::Refused:
        return finish(netio::Dial(ctx, "tcp", closed_));
      case Kind::Silent:
        // Ends when the manual clock passes the target's limit or the whole check is cancelled.
        // Hanging dials skip finish, so finished_ counts only the quick ones.
        ctx.WaitDone();
        return base::Fail(base::Errorf("dial tcp {}", address).Wrap(ctx.Err()));
      case Kind::Stuck: {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return released_; });
        // Returns the error of a plain timeout whatever really ended the wait, so a test can see
        // whether the check looks at its own context first.
        return base::Fail(base::Errorf("dial tcp {}", address).Wrap(base::ErrDeadlineExceeded));
      }
    }
    return base::Fail(base::Error::New("unreachable"));
  }

  std::unique_ptr<netio::Listener> listener_;
  std::string closed_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, Kind> plan_;
  std::map<std::string, int> dials_;
  int hanging_ = 0;
  int finished_ = 0;
  bool released_ = false;
};

// One call of either report hook. Entries from the silent-host hook have open set to false.
struct Report {
  std::string key, host;
  int port;
  bool open;
  bool operator==(const Report&) const = default;
};

class AddrCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    SetClock(&clock_);
    // Knows a single name, so a test can have both a lookup that succeeds and one that fails
    // without touching real name resolution.
    SetLookup([](const base::Context&, const std::string& host)
                  -> base::Result<std::vector<base::IPAddr>> {
      if (host == "b.example") return std::vector<base::IPAddr>{*base::ParseAddr("192.0.2.2")};
      return base::Fail(base::Error::New("resolve: адрес не найден"));
    });
    SetReport([this](const std::string& key, const std::string& host, int port) {
      // Hooks run on the check's thread while the test may be reading the lists.
      std::lock_guard l(mu_);
      silent_.push_back({key, host, port, false});
    });
    SetScoutReport([this](const std::string& key, const std::string& host, int port, bool open) {
      std::lock_guard l(mu_);
      scouts_.push_back({key, host, port, open});
    });
    net_.set("192.0.2.1:443", Kind::Open);
    net_.set("192.0.2.2:443", Kind::Silent);
    net_.set("192.0.2.3:443", Kind::Refused);
    SetDial(net_.hook());
  }
  void TearDown() override {
    // The order matters: stuck dials must be let go before Reset waits for the checks, and the
    // clock is swapped only when no check can still be using it.
    net_.release();
    Reset();
    SetClock(nullptr);
  }

  // Kicks a check that has `hanging` silent dials and `quick` others, lets
  // the 2.5 s of the silent ones pass once the others are done, and waits
  // for the check to end.
  void checkWith(const std::string& key, const std::vector<core::Profile>& ps, int hanging,
                 int quick) {
    // Must come before Kick, or dials of the new check could be counted and then wiped, leaving
    // the wait below stuck.
    net_.recount();
    Kick(key, ps);
    net_.waitHanging(hanging, quick);
    // Exactly the connect limit: silent dials end, while the 10 s of the whole check are still far
    // off.
    clock_.Advance(kConnectLimit);
    WaitIdle();
  }
  std::vector<Report> silent() {
    std::lock_guard l(mu_);
    return silent_;
  }
  std::vector<Report> scouts() {
    std::lock_guard l(mu_);
    return scouts_;
  }

  base::ManualClock clock_;
  Network net_;
  std::mutex mu_;  // guards silent_ and scouts_
  std::vector<Report> silent_, scouts_;
};

// A answers, B is silent and C refuses. B-udp shares B's address and so moves with it although it
// is never dialled itself.
const std::vector<core::Profile> kABC = {
    tcp("A", "192.0.2.1"), tcp("B", "192.0.2.2"), hy2("B-udp", "192.0.2.2"),
    tcp("C", "192.0.2.3"), hy2("D-udp", "192.0.2.4"),
};

TEST_F(AddrCheckTest, SilentHostGoesLastAndIsReportedOnce) {
  // One hanging dial is B; the two quick ones are A and C.
  checkWith("wifi/42/RU", kABC, 1, 2);

  // A answered, C refused (which is an answer), B stayed silent.
  EXPECT_EQ(silent(), (std::vector<Report>{{"wifi/42/RU", "192.0.2.2", 443, false}}));
  EXPECT_EQ(names(PushSilent("wifi/42/RU", kABC)),
            (std::vector<std::string>{"A", "C", "D-udp", "B", "B-udp"}));
  // The memory is per network.
  EXPECT_EQ(names(PushSilent("ethernet/7/RU", kABC)), names(kABC));
  // UDP profiles are never dialled.
  EXPECT_EQ(net_.dials("192.0.2.4:443"), 0);

  // Found silent again the next half hour: not reported again the same day.
  clock_.Advance(kCheckEvery);
  // The first check started at 0 s and the clock now stands at 30 min 2.5 s, so a new one is due.
  // Its report falls within 24 h of the first and is held back.
  checkWith("wifi/42/RU", kABC, 1, 2);
  EXPECT_EQ(silent().size(), 1u);
  clock_.Advance(kReportEvery);
  checkWith("wifi/42/RU", kABC, 1, 2);
  EXPECT_EQ(silent().size(), 2u);
}

TEST_F(AddrCheckTest, LookupOfNamesAndTheSmallestSilentPort) {
  net_.set("192.0.2.2:80", Kind::Silent);
  std::vector<core::Profile> ps = {tcp("A", "192.0.2.1"), tcp("B443", "b.example"),
                                   tcp("B80", "b.example", 80), tcp("X", "nowhere.example")};
  // Both ports of b.example hang and A is quick. X fails in its lookup and never reaches the dial
  // hook, so it is not counted.
  checkWith("k", ps, 2, 1);
  // Reported under the name from the profile, not the address it resolved to.
  EXPECT_EQ(silent(), (std::vector<Report>{{"k", "b.example", 80, false}}));
  EXPECT_EQ(net_.dials("192.0.2.2:443"), 1);
  EXPECT_EQ(names(PushSilent("k", ps)), (std::vector<std::string>{"A", "X", "B443", "B80"}));
}

TEST_F(AddrCheckTest, HostWithOneAnsweringPortIsNotSilent) {
  // The open port 443 clears the host despite its silent 8443. The Unknown result puts the other
  // host in neither set.
  Record("k", {{"192.0.2.1:443", Result::Open},
               {"192.0.2.1:8443", Result::Silent},
               {"192.0.2.2:443", Result::Unknown}});
  EXPECT_TRUE(silent().empty());
  std::vector<core::Profile> ps = {tcp("A", "192.0.2.1", 8443), tcp("B", "192.0.2.2")};
  EXPECT_EQ(names(PushSilent("k", ps)), names(ps));
}

TEST_F(AddrCheckTest, NothingAnsweringKeepsTheOldMemory) {
  Record("k", {{"192.0.2.1:443", Result::Open}, {"192.0.2.2:443", Result::Silent}});
  clock_.Advance(base::hours(1));
  // No host is open here, so Record returns before touching the entry made an hour ago.
  Record("k", {{"192.0.2.1:443", Result::Silent}, {"192.0.2.2:443", Result::Silent}});
  std::vector<core::Profile> ps = {tcp("B", "192.0.2.2"), tcp("A", "192.0.2.1")};
  EXPECT_EQ(names(PushSilent("k", ps)), (std::vector<std::string>{"A", "B"}));
  // The memory of the first check ends two hours after it.
  clock_.Advance(base::hours(1));
  // Two hours after the first Record the age equals the limit, and the memory counts only while
  // younger than that.
  EXPECT_EQ(names(PushSilent("k", ps)), names(ps));
}

TEST_F(AddrCheckTest, PushSilentLeavesAnAllBadListAlone) {
  // The third host is there only to make the check useful; without an answer Record would store
  // nothing. Both listed profiles are then bad, so there is nothing to move them behind.
  Record("k", {{"192.0.2.1:443", Result::Silent},
               {"192.0.2.2:443", Result::Silent},
               {"192.0.2.3:443", Result::Open}});
  std::vector<core::Profile> ps = {tcp("A", "192.0.2.1"), tcp("B", "192.0.2.2")};
  EXPECT_EQ(names(PushSilent("k", ps)), names(ps));
}

TEST_F(AddrCheckTest, ShutAddressesGoLastUnlessTheyAnswered) {
  // Lists A's and E's addresses. A answered, so the memory overrules the list; E has no result, so
  // the list decides and E goes last.
  SetShut([](const std::string& a) { return a == "192.0.2.1" || a == "192.0.2.5"; });
  Record("k", {{"192.0.2.1:443", Result::Open}});
  std::vector<core::Profile> ps = {hy2("E", "192.0.2.5"), tcp("A", "192.0.2.1"),
                                   tcp("F", "192.0.2.6")};
  EXPECT_EQ(names(PushSilent("k", ps)), (std::vector<std::string>{"A", "F", "E"}));
  SetSkip([] { return true; });
  EXPECT_EQ(names(PushSilent("k", ps)), names(ps));
}

TEST_F(AddrCheckTest, OneCheckPerNetworkEveryHalfHour) {
  std::vector<core::Profile> ps = {tcp("A", "192.0.2.1")};
  Kick("k", ps);
  // Held back either way: the first check is still running, or it started 0 s ago by the manual
  // clock.
  Kick("k", ps);
  WaitIdle();
  EXPECT_EQ(net_.dials("192.0.2.1:443"), 1);
  // At 29 min 59 s the key is not yet due, while another key may start. One second later exactly
  // 30 min have passed, which is enough.
  clock_.Advance(kCheckEvery - base::seconds(1));
  Kick("k", ps);
  WaitIdle();
  EXPECT_EQ(net_.dials("192.0.2.1:443"), 1);
  Kick("other", ps);
  WaitIdle();
  EXPECT_EQ(net_.dials("192.0.2.1:443"), 2);
  clock_.Advance(base::seconds(1));
  Kick("k", ps);
  WaitIdle();
  EXPECT_EQ(net_.dials("192.0.2.1:443"), 3);
  // No key, no dial: nothing.
  Kick("", ps);
  SetDial(nullptr);
  Kick("third", ps);
  WaitIdle();
  EXPECT_EQ(net_.dials("192.0.2.1:443"), 3);
}

TEST_F(AddrCheckTest, WholeCheckLimitMakesHangingDialsUnknown) {
  // Nine hanging targets: eight are dialled, the ninth waits for a turn that
  // comes only after the whole check's 10 s.
  std::vector<std::string> targets;
  for (int i = 1; i <= 9; i++) {
    targets.push_back("198.51.100." + std::to_string(i) + ":443");
    net_.set(targets.back(), Kind::Stuck);
  }
  // Calls Check directly, so the test makes the 10 s limit that runCheck would otherwise set.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCheckLimit, clock_);
  std::map<std::string, Result> got;
  net_.recount();
  std::thread t([&, ctx = ctx] { got = Check(ctx, net_.hook(), targets); });
  net_.waitHanging(kParallel);
  // Must precede release: the dials then fail with a timeout after the whole check has ended,
  // which gives Unknown. Released first, they would count as silent and free a worker for the
  // ninth target.
  clock_.Advance(kCheckLimit);
  net_.release();
  t.join();
  cancel();
  EXPECT_EQ(got.size(), 8u);
  for (const auto& [target, r] : got) EXPECT_EQ(r, Result::Unknown) << target;
  // Once ctx has ended, a worker coming back for more stops without taking the last target.
  EXPECT_FALSE(got.contains(targets[8]));
}

TEST_F(AddrCheckTest, ScoutsReportedOnlyWhenTheyTellSomething) {
  net_.set("192.0.2.8:8443", Kind::Open);
  net_.set("192.0.2.9:8443", Kind::Silent);
  // The last scout is also A's address, which makes it a scout in the first check and a regular
  // target in the second.
  SetScout(std::vector<std::string>{"192.0.2.8:8443", "192.0.2.9:8443", "192.0.2.1:443"});

  // Only a silent regular target: the silent scout says nothing, the open one does.
  checkWith("k1", {tcp("B", "192.0.2.2")}, 2, 2);
  EXPECT_EQ(scouts(), (std::vector<Report>{{"k1", "192.0.2.1", 443, true},
                                           {"k1", "192.0.2.8", 8443, true}}));
  // B alone was a regular target, and an answering scout does not make a check useful for the
  // memory.
  EXPECT_TRUE(silent().empty());

  // With an answering regular target the silent scout is reported too; a
  // scout that is also a candidate counts as a regular target.
  checkWith("k2", {tcp("A", "192.0.2.1"), tcp("B", "192.0.2.2")}, 2, 2);
  auto got = scouts();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], (Report{"k2", "192.0.2.8", 8443, true}));
  EXPECT_EQ(got[3], (Report{"k2", "192.0.2.9", 8443, false}));

  // A missing list keeps the targets; they expire after 90 minutes.
  SetScout(std::nullopt);
  EXPECT_EQ(scoutTargets().size(), 3u);
  clock_.Advance(kScoutLife + base::seconds(1));
  EXPECT_TRUE(scoutTargets().empty());
  // An empty list gets a fresh time stamp but still yields no targets.
  SetScout(std::vector<std::string>{});
  EXPECT_TRUE(scoutTargets().empty());
}

TEST(AddrCheckTargets, TCPTargetsOnceEachAtMost32) {
  // A2 repeats A's target, and H, NoPort and NoAddr are passed over, so two targets remain.
  std::vector<core::Profile> ps = {tcp("A", "192.0.2.1"), tcp("A2", "192.0.2.1"),
                                   tcp("V6", "2001:db8::1", 8443), hy2("H", "192.0.2.7"),
                                   tcp("NoPort", "192.0.2.8", 0), tcp("NoAddr", "")};
  core::Profile wg = tcp("W", "192.0.2.9");
  // Mixed case on purpose: the protocol is compared in lower case.
  wg.Protocol = "WireGuard";
  ps.push_back(wg);
  EXPECT_EQ(Targets(ps), (std::vector<std::string>{"192.0.2.1:443", "[2001:db8::1]:8443"}));
  std::vector<core::Profile> many;
  // Forty distinct addresses, so it is the cap and not the removal of repeats that limits the
  // result.
  for (int i = 0; i < 40; i++) many.push_back(tcp("N", "10.0.0." + std::to_string(i)));
  EXPECT_EQ(Targets(many).size(), kMaxTargets);
}

}  // namespace
}  // namespace jux::addrcheck
