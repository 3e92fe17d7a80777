#include "internal/netwatch/netwatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "lib/win/win_errors.h"

namespace jux::netwatch {
namespace {

using namespace std::chrono_literals;

// A manual clock that says which timers were armed, so that a test moves
// time only once a task waits on it.
class ArmClock : public base::Clock {
 public:
  base::Time Now() override { return m_.Now(); }
  base::Duration Monotonic() override { return m_.Monotonic(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    auto t = m_.AfterFunc(d, std::move(fn));
    std::lock_guard lk(mu_);
    ++armed_[d];
    cv_.notify_all();
    return t;
  }
  // Waits until n timers of d have been armed in all.
  void WaitArmed(base::Duration d, int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return armed_[d] >= n; });
  }
  int Armed(base::Duration d) {
    std::lock_guard lk(mu_);
    return armed_[d];
  }
  void Advance(base::Duration d) { m_.Advance(d); }
  void Jump(base::Duration d) { m_.Jump(d); }

 private:
  base::ManualClock m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<base::Duration, int> armed_;
};

constexpr uint32_t kEth = 5, kWifi = 6, kTun = 9, kLo = 1, kLoop = 2;

// A host with Ethernet, Wi-Fi, the tunnel adapter, an interface named "lo"
// and Windows' own loopback; a watcher over it; and the callbacks it made.
class NetwatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [index, alias, type] :
         {std::tuple{kEth, "Ethernet", win::kIfTypeEthernet},
          std::tuple{kWifi, "Wi-Fi", win::kIfTypeIeee80211},
          std::tuple{kTun, "tun7", win::kIfTypeOther}, std::tuple{kLo, "lo", win::kIfTypeEthernet},
          std::tuple{kLoop, "Loopback Pseudo-Interface 1", win::kIfTypeSoftwareLoopback}}) {
      win::EmulatedIpHelperRoutes::Interface i;
      i.index = index;
      i.alias = alias;
      i.type = type;
      i.v6.present = true;
      host_.AddInterface(i);
    }
  }
  void TearDown() override {
    cancel_();
    watcher_.reset();
  }

  base::Status start(std::string adapter = "tun7") {
    Options o;
    o.Adapter = std::move(adapter);
    o.IpHelper = &host_;
    o.Clock = &clock_;
    o.AfterSnapshot = [this] {
      std::lock_guard lk(mu_);
      ++snapshots_;
      cv_.notify_all();
    };
    auto w = Watcher::Start(
        ctx_,
        [this](const Kind& kind, const std::string& detail, base::Time at) {
          calls_.Send(Event{kind, detail, at});
        },
        std::move(o));
    if (!w) return base::Fail(w.error());
    watcher_ = std::move(*w);
    waitSnapshots(1);
    return base::Ok();
  }
  void waitSnapshots(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return snapshots_ >= n; });
  }
  int snapshots() {
    std::lock_guard lk(mu_);
    return snapshots_;
  }
  // After changes of the host: lets the snapshot pass run, then the merge
  // window close, and returns the callback.
  Event settle() {
    pass();
    return closeWindow();
  }
  // One snapshot pass after a change.
  void pass() {
    host_.WaitNotified();
    int seen = snapshots();
    clock_.WaitArmed(100ms, ++passes_);
    clock_.Advance(100ms);
    waitSnapshots(seen + 1);
  }
  Event closeWindow() {
    clock_.WaitArmed(500ms, ++windows_);
    clock_.Advance(500ms);
    auto got = calls_.RecvFor(30s);
    EXPECT_TRUE(got.has_value());
    return got.value_or(Event{});
  }
  void addAddress(uint32_t index, const std::string& prefix) {
    auto p = base::ParsePrefix(prefix).value();
    ASSERT_EQ(host_.CreateUnicastIpAddressEntry({0, index, p.Addr(), uint8_t(p.Bits())}),
              win::kNoError);
  }
  void delAddress(uint32_t index, const std::string& addr) {
    ASSERT_EQ(host_.DeleteUnicastIpAddressEntry({0, index, base::ParseAddr(addr).value()}),
              win::kNoError);
  }
  void addRoute(uint32_t index, const std::string& prefix, const std::string& hop) {
    ASSERT_TRUE(host_.AddRoute({prefix, hop, index}));
  }
  void temporary(uint32_t index, const std::string& addr) {
    for (auto i : host_.Interfaces()) {
      if (i.index != index) continue;
      i.suffixOrigins[addr] = win::kSuffixOriginRandom;
      host_.AddInterface(i);
    }
  }

  win::EmulatedIpHelperRoutes host_;
  ArmClock clock_;
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  base::Context& ctx_ = cc_.first;
  base::CancelFunc& cancel_ = cc_.second;
  base::Chan<Event> calls_{64};
  std::unique_ptr<Watcher> watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  int snapshots_ = 0;
  int windows_ = 0;
  int passes_ = 0;
};

TEST_F(NetwatchTest, RouteAndAddressInOneWindowMakeOneCall) {
  ASSERT_TRUE(start());
  base::Time before = clock_.Now();
  addRoute(kEth, "0.0.0.0/0", "192.168.1.1");
  addAddress(kEth, "192.168.1.5/24");
  Event e = settle();
  EXPECT_EQ(e.Kind, "route");
  EXPECT_EQ(e.Detail, "default +Ethernet via 192.168.1.1; +Ethernet 192.168.1.5");
  EXPECT_EQ(e.At, before + 100ms);
  EXPECT_EQ(calls_.Len(), 0u);

  // The default route moves to Wi-Fi: the new entry first, then the old one
  // after a minus sign.
  ASSERT_EQ(host_.DeleteIpForwardEntry2(host_.Routes().back()), win::kNoError);
  addRoute(kWifi, "0.0.0.0/0", "10.0.0.1");
  e = settle();
  EXPECT_EQ(e.Kind, "route");
  EXPECT_EQ(e.Detail, "default +Wi-Fi via 10.0.0.1 \u2212Ethernet via 192.168.1.1");

  // On-link IPv6 default routes show the unspecified next hop.
  addRoute(kWifi, "::/0", "");
  EXPECT_EQ(settle().Detail, "default +Wi-Fi via ::");
}

// Only default routes and addresses that count are compared: everything
// else changes without a call, and the one real change reads alone.
TEST_F(NetwatchTest, WhatNeverCounts) {
  temporary(kEth, "2001:db8::aaaa");
  addAddress(kEth, "2001:db8::aaaa/64");
  ASSERT_TRUE(start());
  addRoute(kEth, "10.0.0.0/8", "192.168.1.1");  // not a default route
  addRoute(kTun, "0.0.0.0/0", "198.18.0.2");    // the tunnel adapter
  addRoute(kLo, "0.0.0.0/0", "127.0.0.1");      // "lo"
  addRoute(kLoop, "::/0", "");                  // a software loopback
  addAddress(kTun, "198.18.0.1/30");
  addAddress(kLo, "10.9.9.9/8");
  addAddress(kEth, "169.254.3.4/16");
  addAddress(kEth, "fe80::5/64");
  addAddress(kLoop, "::1/128");
  // A temporary address replaced by another.
  temporary(kEth, "2001:db8::bbbb");
  delAddress(kEth, "2001:db8::aaaa");
  addAddress(kEth, "2001:db8::bbbb/64");
  win::MibIpInterfaceRow row{win::kAfInet, 0, kEth};
  ASSERT_EQ(host_.GetIpInterfaceEntry(&row), win::kNoError);
  row.metric = 40;
  ASSERT_EQ(host_.SetIpInterfaceEntry(row), win::kNoError);
  // What does count: a stable IPv6 address.
  addAddress(kEth, "2001:db8::5/64");
  Event e = settle();
  EXPECT_EQ(e.Kind, "address");
  EXPECT_EQ(e.Detail, "+Ethernet 2001:db8::5");
}

// The name "jux0" is only the default: with another adapter configured,
// "jux0" is an adapter like any other.
TEST_F(NetwatchTest, TheConfiguredAdapterIsIgnored) {
  win::EmulatedIpHelperRoutes::Interface jux;
  jux.index = 12;
  jux.alias = "jux0";
  host_.AddInterface(jux);
  ASSERT_TRUE(start("jux0"));
  addAddress(12, "198.18.0.1/30");
  addAddress(kTun, "198.18.4.1/30");
  EXPECT_EQ(settle().Detail, "+tun7 198.18.4.1");
}

TEST_F(NetwatchTest, ABurstCostsOneOrTwoSnapshots) {
  ASSERT_TRUE(start());
  int tablesBefore = host_.Calls("addresstable");
  for (int i = 0; i < 99; i++) addRoute(kEth, fmt::format("10.{}.0.0/16", i), "192.168.1.1");
  addAddress(kEth, "192.168.1.5/24");
  Event e = settle();
  EXPECT_EQ(e.Detail, "+Ethernet 192.168.1.5");
  EXPECT_LE(host_.Calls("addresstable") - tablesBefore, 2);
  EXPECT_LE(clock_.Armed(100ms), 2);
}

TEST_F(NetwatchTest, ATableThatCannotBeReadReadsAsEmpty) {
  addAddress(kEth, "192.168.1.5/24");
  ASSERT_TRUE(start());
  host_.Fail("addresstable", win::kErrorAccessDenied);
  addRoute(kEth, "0.0.0.0/0", "192.168.1.1");
  Event e = settle();
  EXPECT_EQ(e.Detail, "default +Ethernet via 192.168.1.1; \u2212Ethernet 192.168.1.5");
  host_.Fail("addresstable", win::kNoError);
  addRoute(kEth, "10.0.0.0/8", "192.168.1.1");
  EXPECT_EQ(settle().Detail, "+Ethernet 192.168.1.5");
}

TEST_F(NetwatchTest, ARegistrationThatFailsUndoesTheOthers) {
  for (auto [call, want] :
       {std::pair{"notifyroute", "NotifyRouteChange2: Access is denied."},
        std::pair{"notifyinterface", "NotifyIpInterfaceChange: Access is denied."},
        std::pair{"notifyaddress", "NotifyUnicastIpAddressChange: Access is denied."}}) {
    host_.Fail(call, win::kErrorAccessDenied);
    auto st = start();
    ASSERT_FALSE(st) << call;
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_EQ(win::CodeOf(st.error()), win::kErrorAccessDenied);
    EXPECT_EQ(host_.Registrations(), 0u);
    EXPECT_EQ(host_.Calls("addresstable"), 0) << "no task ran";
    host_.Fail(call, win::kNoError);
  }
  // Once it runs, the end of the context unregisters all three.
  ASSERT_TRUE(start());
  EXPECT_EQ(host_.Registrations(), 3u);
  cancel_();
  watcher_.reset();
  EXPECT_EQ(host_.Registrations(), 0u);
}

// Gaps of the wall clock between two ticks. The last jump of each case is a
// gap of exactly 60 s, which must be the first call: anything before it
// would have come first.
TEST_F(NetwatchTest, SleepIsAGapOfTheWallClock) {
  ASSERT_TRUE(start());
  struct Case {
    std::string name;
    std::function<void()> before;
  };
  std::vector<Case> cases = {
      {"ticks 5 s apart",
       [&] {
         for (int i = 0; i < 3; i++) clock_.Advance(5s);
       }},
      {"a gap of 59 s", [&] { clock_.Jump(59s); }},
      // The next tick is 4.5 s away: the last window's 500 ms have passed.
      {"the clock set back",
       [&] {
         clock_.Jump(-30s);
         clock_.Advance(4500ms);
       }},
  };
  for (const auto& c : cases) {
    c.before();
    base::Time at = clock_.Now() + 60s;
    clock_.Jump(60s);
    Event e = closeWindow();
    EXPECT_EQ(e.Kind, "resume") << c.name;
    EXPECT_EQ(e.Detail, "сон 1m0s") << c.name;
    EXPECT_EQ(e.At, at) << c.name;
  }
  clock_.Jump(7530s - 500ms);  // the window's 500 ms count too
  EXPECT_EQ(closeWindow().Detail, "сон 2h5m30s");
}

TEST_F(NetwatchTest, ResumeWinsTheKind) {
  ASSERT_TRUE(start());
  clock_.Jump(60s);
  clock_.WaitArmed(500ms, 1);
  addAddress(kEth, "192.168.1.5/24");
  pass();  // within the window that the resume opened
  Event e = closeWindow();
  EXPECT_EQ(e.Kind, "resume");
  EXPECT_EQ(e.Detail, "сон 1m0s; +Ethernet 192.168.1.5");
}

TEST(Combine, KindsDetailsAndTime) {
  base::Time t0 = base::Time(std::chrono::seconds(100));
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  struct Case {
    std::string name;
    std::vector<Event> batch;
    Event want;
  };
  std::vector<Case> cases = {
      {"resume after an address",
       {{"address", "a", at(0)}, {"resume", "сон 1m0s", at(1)}},
       {"resume", "a; сон 1m0s", at(1)}},
      {"resume before a route",
       {{"resume", "r", at(0)}, {"route", "x", at(2)}},
       {"resume", "r; x", at(2)}},
      {"a tie keeps the first, unknown ranks lowest",
       {{"link", "", at(0)}, {"address", "", at(1)}, {"route", "", at(2)}, {"route", "y", at(3)}},
       {"route", "y", at(3)}},
      {"six details",
       {{"address", "1", at(0)},
        {"address", "2", at(0)},
        {"address", "1", at(0)},
        {"address", "3", at(0)},
        {"address", "", at(0)},
        {"address", "4", at(0)},
        {"address", "5", at(0)},
        {"address", "6", at(5)}},
       {"address", "1; 2; 3; 4; и ещё 2", at(5)}},
  };
  for (const auto& c : cases) {
    Event got = combine(c.batch);
    EXPECT_EQ(got.Kind, c.want.Kind) << c.name;
    EXPECT_EQ(got.Detail, c.want.Detail) << c.name;
    EXPECT_EQ(got.At, c.want.At) << c.name;
  }
}

TEST(DiffLists, AddedThenRemoved) {
  EXPECT_EQ(diffLists({"a", "b"}, {"a", "b"}), "");
  EXPECT_EQ(diffLists({"a", "c"}, {"b", "c", "d"}), "+b +d \u2212a");
  EXPECT_EQ(diffLists({}, {}), "");
}

}  // namespace
}  // namespace jux::netwatch
