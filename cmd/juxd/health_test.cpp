// The health watchers' passes on the manual clock with a stand-in engine and
// tunnel, and the connection reports.
#include <gtest/gtest.h>

#include "cmd/juxd/daemon_fixture_test.h"
#include "cmd/juxd/health.h"
#include "cmd/juxd/session.h"
#include "internal/netreport/netreport.h"

namespace jux::juxd {
namespace {

using namespace std::chrono_literals;
using testing::DaemonTest;

// Both report hooks append to one list, so tests see the order of healthy, unhealthy and dead
// reports.
struct Report {
  uint64_t epoch;
  bool dead;
  bool ok;
  std::string detail;
};

// Starts each test on a path connected at age zero with epoch 7. The hooks replace the engine, the
// network and the system, so a pass depends only on the fields below and the manual clock.
class Health : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    snap.State = engine::Connected;
    snap.Since = clock.Now();
    snap.Epoch = 7;
    snap.Profile.Name = "🇩🇪 Берлин";
    HealthState& h = d->health();
    h.snapshot = [this] {
      std::lock_guard lk(mu);
      return snap;
    };
    h.reportHealth = [this](uint64_t e, bool ok, const std::string& detail) {
      reports.push_back({e, false, ok, detail});
    };
    h.reportDead = [this](uint64_t e, const std::string& detail) {
      reports.push_back({e, true, false, detail});
    };
    // Notes the path's age, then advances the clock by took, which is the duration healthPass
    // measures. With moveEpoch set, the path changes in the middle of the verification.
    h.verify = [this](const base::Context&) -> base::Error {
      verifiedAt.push_back(clock.Now() - snap.Since);
      clock.Advance(took);
      if (moveEpoch) snap.Epoch++;
      return verifyErr;
    };
    h.confirm = [this](const base::Context&) { return confirmErr; };
    h.bytesOut = [this] { return out; };
    h.ensureRoutes = [] { return guard::Restored{}; };
    h.ensureKillSwitch = [this](const std::string&, const std::vector<base::IPAddr>&) {
      ensured++;
      // Success either way; ksInstalled chooses between a filter that had to be put back and one
      // found in place.
      return guard::Ensured{ksInstalled, base::Ok()};
    };
  }
  void pass() { d->healthPass(base::Context::Background()); }

  std::mutex mu;
  engine::Snapshot snap;
  std::vector<Report> reports;
  std::vector<base::Duration> verifiedAt;
  base::Duration took = 100ms;
  base::Error verifyErr, confirmErr;
  bool moveEpoch = false;
  uint64_t out = 0;
  int ensured = 0;
  bool ksInstalled = false;
};

TEST_F(Health, VerificationCadenceFollowsTheConnectionsAge) {
  // Verification takes no time here, so passes stay on exact multiples of 5 s.
  took = {};
  // Returns early under the 4 s settling rule, so the pass at 5 s is the first one counted.
  pass();  // at 0
  for (int i = 0; i < 72; i++) {
    clock.Advance(5s);
    // From 240 s on traffic flows (more than 64 KiB a pass) until 330 s.
    base::Duration age = clock.Now() - snap.Since;
    // Six passes at 100,000 bytes add 600,000 between upkeeps, well over the 65,536 limit; six at
    // 1,000 add only 6,000.
    out += (age > 240s && age <= 330s) ? 100'000 : 1'000;
    pass();
  }
  std::vector<int64_t> got;
  for (base::Duration a : verifiedAt) got.push_back(a / 1s);
  // Each pass up to 20 s, every third up to 120 s, then every twelfth. The one due at 300 s is
  // missing because traffic flows; by 360 s the flow has stopped and verification is back.
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 15, 20, 30, 45, 60, 75, 90, 105, 120, 180, 240, 360}));
}

TEST_F(Health, SlownessNeedsTwoInARow) {
  // Degraded makes every pass verify, so each duration below gives one report.
  snap.State = engine::Degraded;
  snap.Since = clock.Now() - 1h;
  // The first 1 s sets the usual time. The lone 3.5 s is slow but still reported healthy, the next
  // 1 s clears the streak, and only the last two slow ones in a row give an unhealthy report.
  for (base::Duration t : std::vector<base::Duration>{1s, 3500ms, 1s, 3500ms, 3500ms}) {
    took = t;
    pass();
  }
  ASSERT_EQ(reports.size(), 5u);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(reports[i].ok) << i;
  EXPECT_FALSE(reports[4].ok);
  EXPECT_FALSE(reports[4].dead);
  EXPECT_EQ(reports[4].detail, "медленно: 3.5s вместо обычных 1s");
  // Slow times did not feed the average: (3 * 1 s + 1 s) / 4 is still 1 s.
  EXPECT_EQ(d->health().baseline, 1s);
}

TEST_F(Health, FailedVerification) {
  snap.State = engine::Degraded;
  snap.Since = clock.Now() - 1h;
  took = 1s;
  pass();
  // confirmErr is still empty, so the repeat succeeds and the path is reported unhealthy, not
  // dead.
  verifyErr = base::Error::New("проверочные страницы не открылись");
  pass();
  EXPECT_EQ(d->health().baseline, base::Duration{});
  // Now the repeat fails as well, which makes the third report a dead one.
  confirmErr = base::Error::New("нет ответа");
  pass();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_FALSE(reports[1].ok);
  EXPECT_FALSE(reports[1].dead);
  EXPECT_EQ(reports[1].detail, "проверочные страницы не открылись");
  EXPECT_TRUE(reports[2].dead);
  EXPECT_EQ(reports[2].epoch, 7u);
  // The report keeps the verification's error; the repeat's error appears only in the log.
  EXPECT_EQ(reports[2].detail, "проверочные страницы не открылись");
  EXPECT_NE(log().find("проверка здоровья: путь не отвечает и при повторе (нет ответа)"),
            std::string::npos);

  // A result measured on a path that has since changed is dropped.
  verifyErr = {};
  // Succeeds although confirmErr is still set, since the repeat runs only after a failed
  // verification.
  pass();
  EXPECT_GT(d->health().baseline, base::Duration{});
  moveEpoch = true;
  pass();
  // Three reports from above plus the successful pass; the pass whose epoch moved added none.
  EXPECT_EQ(reports.size(), 4u);
  EXPECT_EQ(d->health().baseline, base::Duration{});
  EXPECT_NE(log().find("проверка здоровья устарела: путь сменился, результат отброшен"),
            std::string::npos);
}

TEST_F(Health, IdleKillSwitchIsPutBack) {
  snap.State = engine::Offline;
  pass();
  EXPECT_EQ(ensured, 0);  // no kill switch held
  auto tx = d->journal->Begin("test");
  // The wfp_off entry is what healthPass looks for when no tunnel is up.
  ASSERT_TRUE(tx->Do("kill switch", [] { return base::Ok(); }, {"wfp_off", {}, "kill switch"}));
  pass();
  EXPECT_EQ(ensured, 1);
  // The filter was checked and found in place, so nothing is logged.
  EXPECT_EQ(log().find("без туннеля был снят"), std::string::npos);
  ksInstalled = true;
  pass();
  EXPECT_NE(log().find("kill switch без туннеля был снят посторонним — восстановлен (<nil>)"),
            std::string::npos);
  EXPECT_TRUE(reports.empty());
  tx->Release({"wfp_off"});
}

TEST_F(Health, PassiveAlarmIsConfirmedOnceIn10sAndNotEarly) {
  int gets = 0;
  HealthState& h = d->health();
  h.suspect = [] { return std::pair<bool, std::string>{true, "нет входящих 12s"}; };
  h.get = [&](const base::Context&) {
    gets++;
    return base::Error::New("время ожидания истекло");
  };
  // Age 15 s is inside the 20 s quiet period, so the alarm is not even checked with a request.
  clock.Advance(15s);
  d->passivePass(base::Context::Background());
  EXPECT_EQ(gets, 0);
  // Age 25 s: the quiet period is over and no earlier confirmation holds this one back.
  clock.Advance(10s);
  d->passivePass(base::Context::Background());
  ASSERT_EQ(gets, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].dead);
  EXPECT_EQ(reports[0].detail, "пассивно: нет входящих 12s");
  EXPECT_NE(log().find("пассивная тревога подтвердилась: нет входящих 12s; время ожидания истекло"),
            std::string::npos);
  // Only 5 s after the last confirmation, under the 10 s gap, though the tunnel is still suspect.
  clock.Advance(5s);
  d->passivePass(base::Context::Background());
  EXPECT_EQ(gets, 1);
}

TEST_F(Health, ReconcileCurrentReopensOnlyChangedSubscriptionPaths) {
  std::vector<std::string> switched;
  d->health().switchTo = [&](const base::Context&, const std::string& name) {
    switched.push_back(name);
    return base::Error();
  };
  core::Profile cur;
  cur.Name = "🇩🇪 Берлин";
  cur.Protocol = "vless";
  cur.Address = "de.example";
  cur.Port = 443;
  core::Profile moved = cur;
  // The port is the only difference, which shows that profiles are compared by content and not
  // just by name.
  moved.Port = 8443;
  core::Profile own = cur;
  own.Own = true;
  core::Profile chained = cur;
  chained.Via = std::make_shared<const core::Profile>(cur);

  struct Case {
    const char* name;
    core::Profile current;
    std::vector<core::Profile> fresh;
    bool switches;
  } cases[] = {
      {"same content", cur, {cur}, false},
      {"another port", cur, {moved}, true},
      {"own", own, {moved}, false},
      {"two hops", chained, {moved}, false},
  };
  for (const Case& c : cases) {
    switched.clear();
    // The state stays Connected from SetUp, so only the profile decides whether a switch happens.
    snap.Profile = c.current;
    d->reconcileCurrent(base::Context::Background(), c.fresh);
    EXPECT_EQ(switched.size(), c.switches ? 1u : 0u) << c.name;
  }
  EXPECT_NE(log().find("подписка: у 🇩🇪 Берлин новые настройки — переподнимаю путь"),
            std::string::npos);
}

TEST_F(Health, AttemptReports) {
  // The queue is shared by the whole process, so the checks count from its present size.
  size_t before = netreport::Default.Events().size();
  apiserver::ConnTiming stopped;
  stopped.Reason = "stopped";
  d->reportAttempt(stopped, false);
  EXPECT_EQ(netreport::Default.Events().size(), before);

  auto s = std::make_shared<Session>(*d);
  s->profile.Name = "a";
  s->profile.Protocol = "vless";
  s->profile.Transport = "tcp";
  s->profile.Address = "198.51.100.1";
  s->profile.Port = 443;
  {
    std::lock_guard lk(d->mu);
    d->sessions().cur = s;
  }
  apiserver::ConnTiming ok;
  ok.OK = true;
  ok.TotalMs = 1200;
  d->reportAttempt(ok, false);
  {
    std::lock_guard lk(d->mu);
    // Edits the same session in place. The first path survives because lastPath holds its own copy
    // of the profile, which the recovery below reports as FromProto.
    s->profile.Name = "b";
    s->profile.Protocol = "awg";
    s->profile.Transport = "awg";
    s->profile.AWG = std::make_shared<const core::AWGConfig>();
  }
  d->reportAttempt(ok, true);
  apiserver::ConnTiming failed;
  failed.Reason = "timeout";
  // The session is still current here, yet the failed attempt must not borrow its node.
  d->reportAttempt(failed, false);
  {
    std::lock_guard lk(d->mu);
    d->sessions().cur.reset();
  }

  std::vector<netreport::Event> ev = netreport::Default.Events();
  ASSERT_EQ(ev.size(), before + 3);
  const netreport::Event& first = ev[before];
  EXPECT_EQ(first.Class, "connect");
  EXPECT_EQ(first.Proto, "reality-tcp");
  EXPECT_EQ(first.Node, "198.51.100.1");
  EXPECT_EQ(first.Ms, 1200);
  // Empty because the first attempt was not a recovery; FromProto is filled only for those.
  EXPECT_EQ(first.FromProto, "");
  const netreport::Event& rec = ev[before + 1];
  EXPECT_EQ(rec.Class, "recover");
  EXPECT_EQ(rec.Proto, "awg");
  EXPECT_EQ(rec.FromProto, "reality-tcp");
  const netreport::Event& fail = ev[before + 2];
  EXPECT_EQ(fail.Class, "connect_fail");
  EXPECT_EQ(fail.Node, "");
  EXPECT_EQ(fail.Via, "direct");
  EXPECT_FALSE(fail.Reason.empty());
}

}  // namespace
}  // namespace jux::juxd
