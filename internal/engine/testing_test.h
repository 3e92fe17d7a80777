// The engine's test fixture: Deps whose callbacks record their calls and do
// what each test scripts, a session that can switch and rebuild, and a
// manual clock. Tests wait for the loop with WaitIdle, never with sleeps.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/engine.h"

namespace jux::engine {

// Connects a real Engine to the test through callbacks that lock mu, note the call and answer with
// a default or a script. A test takes deps() or fullDeps(), adjusts it and hands it to start();
// the engine then calls back from its own loop. Sessions made by Open are shared between the
// engine and the fixture, so a test can reach the live one through lastSession(). Time moves only
// when a test moves the clock, and advance() does so in step with the loop.
inline core::Profile prof(std::string name) {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = "vless";
  p.Address = "node.example";
  p.Port = 443;
  return p;
}

// Implements Switcher, which is what hotSwitch looks for with a dynamic_cast, so an engine holding
// this session changes servers without a rebuild.
class FakeSession : public Session, public Switcher, public Rebuilder {
 public:
  explicit FakeSession(core::Profile p) : prof_(std::move(p)) {}
  base::Error Close() override {
    closes++;
    return {};
  }
  core::Profile Profile() override { return prof_; }
  base::Error Switch(const base::Context& ctx, const core::Profile& p) override {
    {
      std::lock_guard lk(mu);
      // Noted before the script runs, so Switched() also lists attempts that fail or hang.
      switched.push_back(p.Name);
    }
    std::function<base::Error(const base::Context&, const core::Profile&)> fn;
    {
      std::lock_guard lk(mu);
      // The script is copied out and called without the lock. One that blocks until its context
      // ends would otherwise make Switched() block too.
      fn = onSwitch;
    }
    // Without a script the switch succeeds, as an empty Error means no failure.
    return fn ? fn(ctx, p) : base::Error();
  }
  base::Error CloseForRebuild() override {
    rebuilds++;
    return {};
  }
  std::vector<std::string> Switched() {
    std::lock_guard lk(mu);
    return switched;
  }

  // Atomic, so tests may read the counts without taking mu.
  std::atomic<int> closes{0}, rebuilds{0};
  std::mutex mu;
  std::vector<std::string> switched;
  std::function<base::Error(const base::Context&, const core::Profile&)> onSwitch;

 private:
  // Set once by the constructor. Switch doesn't change it, so Profile() goes on naming the server
  // the session was opened with.
  core::Profile prof_;
};

// A session that can neither switch nor rebuild.
class PlainSession : public Session {
 public:
  explicit PlainSession(core::Profile p) : prof_(std::move(p)) {}
  base::Error Close() override {
    closes++;
    return {};
  }
  core::Profile Profile() override { return prof_; }
  std::atomic<int> closes{0};

 private:
  core::Profile prof_;
};

class EngineTest : public testing::Test {
 protected:
  using ChooseFn =
      std::function<base::Result<core::Profile>(const base::Context&, const std::string&)>;
  // The engine has to stop here and not in its destructor: members are destroyed in reverse order,
  // so mu and the records declared after eng would be gone while callbacks could still use them.
  // eng is null when a test has already reset it.
  void TearDown() override {
    if (eng) eng->Stop();
  }

  // The fixture's callbacks read the scripted functions under mu, so tests
  // may change them between steps.
  Deps deps() {
    Deps d;
    d.Clock = &clock;
    d.Profiles = [this](const base::Context& ctx, bool) -> base::Result<Profiles> {
      std::function<base::Result<Profiles>(const base::Context&)> fn;
      {
        std::lock_guard lk(mu);
        profilesCalls++;
        steps.push_back("profiles");
        // As with the other scripts, only the copy is made under mu. The call happens after the
        // lock is released, so a script may block or take mu itself.
        fn = profilesFn;
      }
      if (fn) return fn(ctx);
      return list;
    };
    d.Choose = [this](const base::Context& ctx, const Profiles&,
                      const std::string& name) -> base::Result<core::Profile> {
      ChooseFn fn;
      {
        std::lock_guard lk(mu);
        // Recorded before the answer, so failed choices count too, and tests can prove that no
        // retry took place.
        chooseNames.push_back(name);
        chooseTimes.push_back(clock.Now());
        fn = chooseFn;
      }
      chosenSignal.TrySend(1);
      if (fn) return fn(ctx, name);
      // Any name gets a profile, even one that isn't in list. A test of a refused name relies on
      // the engine's own checks, not on this callback.
      return prof(name.empty() ? "🇩🇪 Берлин" : name);
    };
    d.Open = [this](const base::Context&, const core::Profile& p,
                    bool) -> base::Result<std::shared_ptr<Session>> {
      std::lock_guard lk(mu);
      // opened includes the attempts that openErr turns down, while sessions holds only those that
      // succeeded.
      opened.push_back(p.Name);
      if (openErr) return base::Fail(openErr);
      auto s = std::make_shared<FakeSession>(p);
      sessions.push_back(s);
      // Points to the same object as the entry in sessions, so what the engine does to it shows in
      // the test.
      return std::shared_ptr<Session>(s);
    };
    d.ForeignTunnel = [this] {
      std::lock_guard lk(mu);
      return foreign;
    };
    d.ReleaseGuard = [this] {
      std::lock_guard lk(mu);
      releases++;
      // steps is shared by several callbacks so that a test can check their order against one
      // another, which separate counters can't show.
      steps.push_back("release");
      return base::Error();
    };
    d.HoldGuard = [this] {
      std::lock_guard lk(mu);
      steps.push_back("hold");
      return holdErr;
    };
    d.WantChanged = [this](bool v) {
      std::lock_guard lk(mu);
      wants.push_back(v);
      steps.push_back(v ? "want" : "unwant");
    };
    d.Logf = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
    };
    return d;
  }
  // deps() with the callbacks of health, switching and network changes.
  Deps fullDeps() {
    Deps d = deps();
    // Without this callback hotSwitch has nothing to pick from when no server is named, and a dead
    // path leads to recovery.
    d.Alternative = [this](const base::Context& ctx, const Profiles&,
                           const core::Profile& cur) -> base::Result<core::Profile> {
      ChooseFn fn;
      {
        std::lock_guard lk(mu);
        altTimes.push_back(clock.Now());
        fn = altFn;
      }
      if (fn) return fn(ctx, cur.Name);
      // Differs from Berlin, the default of Choose, so a switch from the first connection isn't
      // refused as unchanged.
      return prof("🇳🇱 Амстердам");
    };
    d.Verify = [this](const base::Context&) {
      std::lock_guard lk(mu);
      verifyTimes.push_back(clock.Now());
      return verifyErr;
    };
    d.PathDied = [this](const core::Profile& p) {
      std::lock_guard lk(mu);
      died.push_back(p.Name);
    };
    d.NetFingerprint = [this] {
      std::lock_guard lk(mu);
      return fp;
    };
    return d;
  }
  void start(Deps d) { eng = Engine::New(std::move(d)); }
  void start() { start(deps()); }

  // Advances the clock a second at a time, waiting for the loop before
  // each step (so its timers are armed) and after the last.
  void advance(base::Duration d) {
    eng->WaitIdle();
    // Small steps let a timer armed during the span fire within it; one big jump would arm it only
    // at the end. For 2.5 s the steps are 1, 1 and 0.5 s, and a zero duration only waits for the
    // loop.
    for (base::Duration done{}; done < d; done += std::chrono::seconds(1)) {
      clock.Advance(std::min<base::Duration>(std::chrono::seconds(1), d - done));
      eng->WaitIdle();
    }
  }

  // Returns a copy, because the loop may add lines while the test looks through them.
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu);
    return logs;
  }
  // Compares whole lines, so a part of a message doesn't match.
  bool logged(std::string_view line) {
    auto l = Logs();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::vector<std::string> ChooseNames() {
    std::lock_guard lk(mu);
    return chooseNames;
  }
  std::vector<bool> Wants() {
    std::lock_guard lk(mu);
    return wants;
  }
  std::vector<std::string> Steps() {
    std::lock_guard lk(mu);
    return steps;
  }
  // Null until Open has succeeded once. Sessions given to Attach by a test don't appear here.
  std::shared_ptr<FakeSession> lastSession() {
    std::lock_guard lk(mu);
    return sessions.empty() ? nullptr : sessions.back();
  }

  base::ManualClock clock;
  std::unique_ptr<Engine> eng;
  base::Chan<int> chosenSignal{64};

  std::mutex mu;  // guards everything below
  // Two German servers and one Dutch one, so that country choices have both a right and a wrong
  // answer, and a country such as FR has none.
  Profiles list{prof("🇩🇪 Берлин"), prof("🇩🇪 Франкфурт"), prof("🇳🇱 Амстердам")};
  std::function<base::Result<Profiles>(const base::Context&)> profilesFn;
  ChooseFn chooseFn;
  base::Error openErr;
  std::string foreign;
  int profilesCalls = 0;
  std::vector<std::string> chooseNames;
  std::vector<base::Time> chooseTimes;
  std::vector<std::string> opened;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<bool> wants;
  // The kill switch held and released, the wish changed and the profiles
  // asked for, in order.
  std::vector<std::string> steps;
  base::Error holdErr;
  std::vector<std::string> logs;
  std::atomic<int> releases{0};
  ChooseFn altFn;  // given the current profile's name
  base::Error verifyErr;
  std::string fp = "wifi-1";
  std::vector<base::Time> altTimes, verifyTimes;
  std::vector<std::string> died;
};

}  // namespace jux::engine
