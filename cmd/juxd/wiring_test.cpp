// The automatic connection at start and a kill-switch setting applied to
// what runs now, on the manual clock with a real engine.
#include <gtest/gtest.h>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/daemon_fixture_test.h"
#include "cmd/juxd/session_fixture_test.h"
#include "internal/guard/guard.h"
#include "lib/win/fwp.h"
#include "lib/win/iphelper_tables.h"

namespace jux::juxd::testing {
namespace {

using namespace std::chrono_literals;

// A session with no device or network behind it: it gives back the profile it was opened with and
// closes without error.
class WiringStandIn final : public engine::Session {
 public:
  explicit WiringStandIn(core::Profile p) : p_(std::move(p)) {}
  base::Error Close() override { return {}; }
  core::Profile Profile() override { return p_; }

 private:
  core::Profile p_;
};

// Serves both as the saved last server and as the name the engine is expected to ask for, so the
// two must match to the byte.
const char kBerlin[] = "🇩🇪 Берлин";

// A daemon whose engine chooses what the test says and opens stand-ins.
class AutoConnect : public DaemonTest {
 protected:
  // Gives the current daemon a real engine with replaced dependencies. It must be called again
  // after renew, since the engine belongs to the daemon.
  void start() {
    engine::Deps deps;
    deps.Profiles = [](const base::Context&, bool) -> base::Result<engine::Profiles> {
      return engine::Profiles{node(kBerlin, "192.0.2.1"), node("🇳🇱 Амстердам", "192.0.2.2")};
    };
    deps.Choose = [this](const base::Context&, const engine::Profiles& list,
                         const std::string& name) -> base::Result<core::Profile> {
      // The name is sent before the failure is decided, so a test sees the attempt even when the
      // choice fails.
      chosen.Send(name);
      if (chooseFails) return base::Fail(base::Error::New("ни один путь не ответил"));
      // The first node is returned whatever the name, because the tests look at the name asked for
      // and not at the node chosen.
      return list.front();
    };
    deps.Open = [this](const base::Context&, const core::Profile& p,
                       bool ks) -> base::Result<std::shared_ptr<engine::Session>> {
      killSwitch = ks;
      return std::shared_ptr<engine::Session>(std::make_shared<WiringStandIn>(p));
    };
    deps.Clock = &clock;
    d->eng = engine::Engine::New(deps);
  }

  // Holds four names, so the engine does not block in Choose while the test is busy elsewhere.
  base::Chan<std::string> chosen{4};
  std::atomic<bool> chooseFails = false;
  std::atomic<bool> killSwitch = false;
};

TEST_F(AutoConnect, ThreeSecondsAfterStartWithTheLastManualServer) {
  // The settings all cases start from: signed in, automatic connection on, a last server known but
  // not marked as chosen by hand. Each case edits a copy.
  state::State signedIn;
  signedIn.AppToken = "t";
  signedIn.AutoConnect = true;
  signedIn.LastProfile = kBerlin;
  struct Case {
    const char* name;
    std::function<void(state::State&)> edit;
    // An empty string means the engine is asked to choose by itself.
    const char* wantName;  // nullptr: no connection
    bool wantKillSwitch;
    const char* logged;
  } cases[] = {
      {"manual", [](state::State& s) { s.LastManual = true; }, kBerlin, true,
       "подключение при запуске: 🇩🇪 Берлин"},
      {"chosen automatically", [](state::State&) {}, "", true,
       "подключение при запуске: автовыбор"},
      {"post-quantum",
       [](state::State& s) {
         // Post-quantum mode wins over the server chosen by hand: LastManual is set, yet the
         // expected name is empty.
         s.LastManual = true;
         s.Tunnel.PQ = true;
       },
       "", true, "подключение при запуске: автовыбор"},
      {"kill switch off",
       [](state::State& s) {
         s.LastManual = true;
         s.KillSwitchOff = true;
       },
       kBerlin, false, "подключение при запуске: 🇩🇪 Берлин"},
      {"too old a version",
       [](state::State& s) {
         s.Policy.At.time = std::chrono::time_point_cast<base::Duration>(
             std::chrono::system_clock::now());
         // A minimum above the running version: the connection is refused before a server is
         // chosen, and the log says why.
         s.Policy.Versions["windows"].Min = "9.0.0";
       },
       nullptr, false,
       "подключение при запуске: Эта версия JUX больше не поддерживается — обновите до 9.0.0"},
  };
  for (const Case& c : cases) {
    renew();
    start();
    state::State st = signedIn;
    c.edit(st);
    // Saved as well as passed in, because settings are read again when the wait ends.
    ASSERT_TRUE(st.Save());
    d->autoConnectAtStart(st, base::Context::Background());
    // Checks the limit to the millisecond: nothing at 2999 ms, and the attempt starts with the one
    // that makes 3000.
    clock.Advance(2999ms);
    EXPECT_FALSE(chosen.TryRecv()) << c.name << ": before 3 s";
    clock.Advance(1ms);
    if (c.wantName) {
      // The clock is manual but the engine works on real threads; the 30 s only bound how long a
      // failing test hangs.
      std::optional<std::string> got = chosen.RecvFor(30s);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.wantName) << c.name;
    }
    drop();  // waits for the task
    if (c.wantName) {
      // Read only after drop, since the name arrives from Choose, before Open has stored the flag.
      EXPECT_EQ(killSwitch.load(), c.wantKillSwitch) << c.name;
    }
    // No second attempt followed, and in the refused case there was none at all.
    EXPECT_FALSE(chosen.TryRecv()) << c.name;
    EXPECT_NE(log().find(c.logged), std::string::npos) << c.name << ": " << log();
  }
  EXPECT_EQ(log().find("подключение при запуске не удалось"), std::string::npos);
}

// The user may turn post-quantum mode on or off during the wait: the choice
// follows the settings as they stand when the wait ends.
TEST_F(AutoConnect, PostQuantumModeIsReadAfterTheWait) {
  // The first value is what the daemon is started with, the second what is saved during the wait.
  // With {true, false} the mode is off by the end, so the manual server is asked for by name.
  struct Case {
    bool loaded, changedTo;
    const char* wantName;
  } cases[] = {
      {false, true, ""},
      {true, false, kBerlin},
  };
  for (const Case& c : cases) {
    renew();
    start();
    state::State st;
    st.AppToken = "t";
    st.AutoConnect = true;
    st.LastProfile = kBerlin;
    st.LastManual = true;
    st.Tunnel.PQ = c.loaded;
    ASSERT_TRUE(st.Save());
    d->autoConnectAtStart(st, base::Context::Background());
    // The change falls one second into the wait, and the two seconds after it complete the three.
    clock.Advance(1s);
    state::State changed = st;
    changed.Tunnel.PQ = c.changedTo;
    ASSERT_TRUE(changed.Save());
    clock.Advance(2s);
    std::optional<std::string> got = chosen.RecvFor(30s);
    ASSERT_TRUE(got) << "loaded " << c.loaded;
    EXPECT_EQ(*got, c.wantName) << "loaded " << c.loaded;
    drop();
  }
}

TEST_F(AutoConnect, AFailureIsLoggedAndAStopBeforeTheWaitConnectsNothing) {
  state::State st;
  st.AppToken = "t";
  st.AutoConnect = true;
  ASSERT_TRUE(st.Save());
  start();
  chooseFails = true;
  d->autoConnectAtStart(st, base::Context::Background());
  clock.Advance(3s);
  // Waits until the choice has been tried; drop then lets the task finish, so its log line is
  // there to be read.
  ASSERT_TRUE(chosen.RecvFor(30s));
  drop();
  EXPECT_NE(log().find("подключение при запуске не удалось: ни один путь не ответил"),
            std::string::npos)
      << log();

  renew();
  start();
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  d->autoConnectAtStart(st, root);
  // Cancelled before the clock moves, so the three seconds pass with the task already stopped and
  // no name may arrive.
  cancel();
  clock.Advance(3s);
  drop();
  EXPECT_FALSE(chosen.TryRecv());
}

// A kill-switch setting changed while the engine runs: under a session it is
// applied to the session's own changes, without one only a held kill switch
// is lifted.
class ApplyKillSwitch : public SessionTest {
 protected:
  // The filtering platform's emulation lives as long as the process.
  void SetUp() override {
    SessionTest::SetUp();
    win::EmulatedHostFilteringPlatform().Clear();
  }
  void TearDown() override {
    // The engine stops first, while the daemon and the fixture its session uses still exist.
    if (d->eng) d->eng->Stop();
    SessionTest::TearDown();
    // The emulation is shared by the whole process, so a refusal set by one test would break the
    // next if it were not taken back.
    win::EmulatedHostFilteringPlatform().Fail("filteradd", win::kNoError);
    win::EmulatedHostFilteringPlatform().Clear();
  }
  void startEngine() {
    engine::Deps deps;
    deps.Profiles = [](const base::Context&, bool) -> base::Result<engine::Profiles> {
      return engine::Profiles{node("main", "192.0.2.10")};
    };
    deps.Choose = [](const base::Context&, const engine::Profiles& list,
                     const std::string&) -> base::Result<core::Profile> { return list.front(); };
    deps.Open = [this](const base::Context& ctx, const core::Profile& p, bool ks) {
      return d->openSession(ctx, p, ks);
    };
    deps.Clock = &clock;
    d->eng = engine::Engine::New(deps);
  }
  // Reads the flag under mu, as the daemon's other threads may change the session. False also when
  // there is no session.
  bool sessionKillSwitch() {
    std::lock_guard lk(d->mu);
    return d->sessions().cur && d->sessions().cur->killSwitch;
  }
  int count(std::string_view text) {
    std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }
};

TEST_F(ApplyKillSwitch, UnderTheSessionOnAndOff) {
  startEngine();
  // The last argument connects with the kill switch off, so what appears later comes from
  // applyKillSwitch. The returned Error is false on success.
  ASSERT_FALSE(d->eng->Connect(base::Context::Background(), "", false));
  ASSERT_FALSE(sessionKillSwitch());
  EXPECT_FALSE(guard::KillSwitchActive());

  d->applyKillSwitch(true);
  EXPECT_TRUE(sessionKillSwitch());
  EXPECT_TRUE(guard::KillSwitchActive());
  EXPECT_TRUE(d->journal->Has("wfp_off"));
  EXPECT_EQ(count("защита при обрыве включена под туннелем"), 1) << log();
  // Repeating a wish that already holds must do nothing; a second log line would mean it was
  // applied twice.
  d->applyKillSwitch(true);
  EXPECT_EQ(count("защита при обрыве включена под туннелем"), 1) << "the same wish again";

  d->applyKillSwitch(false);
  EXPECT_FALSE(sessionKillSwitch());
  EXPECT_FALSE(d->journal->Has("wfp_off"));
  // The undo really ran; the journal did not just forget its entry.
  EXPECT_NE(std::find(undone.begin(), undone.end(), "wfp_off"), undone.end());
  EXPECT_EQ(count("защита при обрыве снята под туннелем"), 1) << log();

  // The firewall refuses: the session keeps its flag and the failure is told.
  win::EmulatedHostFilteringPlatform().Fail("filteradd", win::kErrorAccessDenied);
  d->applyKillSwitch(true);
  // The flag stays off, as it was before the refused attempt, so it does not claim a protection
  // that is not there.
  EXPECT_FALSE(sessionKillSwitch());
  EXPECT_EQ(count("защита при обрыве на ходу не применилась (будет со следующего подключения): "),
            1)
      << log();
}

TEST_F(ApplyKillSwitch, WithoutASessionOnlyAHeldKillSwitchIsLifted) {
  // A kill switch held after the last session, as a restore leaves it.
  auto hold = [this] {
    auto tx = d->journal->Begin("connect");
    // Recorded under the same "wfp_off" kind the daemon releases, which is how applyKillSwitch
    // finds it.
    ASSERT_TRUE(tx->Do("kill switch", [] { return guard::EnsureKillSwitch("juxt0", {}).err; },
                       {"wfp_off", {}, "kill switch"}));
  };
  hold();
  ASSERT_TRUE(guard::KillSwitchActive());

  d->applyKillSwitch(false);  // no engine: nothing happens
  EXPECT_TRUE(d->journal->Has("wfp_off"));

  // An engine that never connects: it exists, but there is no session.
  startEngine();
  d->applyKillSwitch(true);
  EXPECT_TRUE(d->journal->Has("wfp_off")) << "turning on without a session does nothing here";
  d->applyKillSwitch(false);
  EXPECT_FALSE(d->journal->Has("wfp_off"));
  EXPECT_EQ(count("защита при обрыве выключена — удержанная защита снята"), 1) << log();

  // An undo that fails is told and the kill switch stays recorded.
  hold();
  // Makes every undo fail, so the release below returns an error and the entry has to stay for a
  // later try.
  guard::undo() = [](const std::string&, const std::map<std::string, std::string>&,
                     const std::string&) -> base::Status {
    return base::Fail(base::Error::New("нет доступа"));
  };
  d->applyKillSwitch(false);
  EXPECT_TRUE(d->journal->Has("wfp_off"));
  // Still the one line from the earlier success, so the failed release was not reported as done.
  EXPECT_EQ(count("защита при обрыве выключена — удержанная защита снята"), 1);
  EXPECT_NE(log().find("защита при обрыве на ходу не применилась (будет со следующего "
                       "подключения): kill switch: нет доступа"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace jux::juxd::testing
