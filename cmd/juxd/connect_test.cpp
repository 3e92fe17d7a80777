// Connect and switch requests through a real engine with stand-in sessions,
// and the engine's choice: the picked profile's quick trial and its
// replacement, and the site's replacement of dead servers.
#include <atomic>
#include <thread>

#include "cmd/juxd/profiles_fixture_test.h"

namespace jux::juxd {
namespace {

// These tests call the daemon's connect, switch and choice operations and check what comes back,
// what the pick state holds and what the state file keeps. Each test first sets which nodes win a
// race (answering) and which pass a direct trial (trialOK), then makes its request. The engine
// runs beside the test, so the fixture fields both sides touch are used under mu_. Two profiles
// share a country and the third stands apart, which lets a test tell a fallback inside the country
// from one that leaves it.
const core::Profile kDE1 = line("🇩🇪 Берлин 1", "de1.example.com", "de1");
const core::Profile kDE2 = line("🇩🇪 Берлин 2", "de2.example.com", "de2");
const core::Profile kNL = line("🇳🇱 Амстердам", "nl.example.com", "nl");

class Connect : public ProfilesFixture {
 protected:
  // The saved account and the cached list are in place before the engine starts, so a test begins
  // signed in with three profiles unless it changes that itself.
  void SetUp() override {
    ProfilesFixture::SetUp();
    writeState(R"({"app_token":"tok","hwid":"h1"})");
    cache({kDE1, kDE2, kNL});
    startEngine();
  }
  base::Result<std::string> connect(apiserver::ConnectRequest req) {
    auto r = d_->Connect(bg_, req);
    // A request can leave a profile refresh running in the background; waiting for it keeps that
    // work out of the checks that follow and out of the next request.
    d_->prof.wait();
    return r;
  }
};

TEST_F(Connect, FailuresCarryTheEnginesReason) {
  struct Case {
    const char* name;
    const char* state;
    bool emptyCache;
    std::string foreign;
    int code;
    const char* reason;
  } cases[] = {
      {"signed out", "{}", true, "", 401, "auth_required"},
      {"no subscription", R"({"app_token":"tok","hwid":"h1"})", true, "", 502, "no_subscription"},
      {"another tunnel", R"({"app_token":"tok","hwid":"h1"})", false, "wg0", 409,
       "system_conflict"},
      {"nothing answers", R"({"app_token":"tok","hwid":"h1"})", false, "", 500,
       "node_unreachable"},
  };
  // With the cache dropped, the list has to come from the site; its 503 is what turns the second
  // case into no_subscription.
  script({{"GET /api/public/app/config", {503, R"({"error":"busy"})"}}});
  for (const Case& c : cases) {
    // Written anew for each case, because the state and the cache would otherwise carry over from
    // the case before.
    writeState(c.state);
    if (c.emptyCache) {
      d_->dropProfiles();
    } else {
      cache({kDE1, kDE2, kNL});
    }
    {
      std::lock_guard lk(mu_);
      // Set in every case, also to the empty string: the "wg0" of the third case would otherwise
      // make the fourth one end in 409 too.
      foreign_ = c.foreign;
    }
    // A switch while offline connects, and fails as a connect does.
    for (auto [what, r] : {std::pair{"connect", connect({"", true, false})},
                           std::pair{"switch", d_->Switch(bg_, "")}}) {
      // Both requests have run by now, connect first: the braced list is built in full before the
      // loop takes its first element.
      ASSERT_FALSE(r) << c.name << ", " << what;
      const apiserver::Error* e = apiserver::ErrorOf(r.error());
      ASSERT_NE(e, nullptr) << c.name << ", " << what << ": " << r.error().Message();
      EXPECT_EQ(e->Code, c.code) << c.name << ", " << what << ": " << r.error().Message();
      EXPECT_EQ(e->Reason, c.reason) << c.name << ", " << what;
    }
  }
}

TEST_F(Connect, EachRequestIsAnsweredWithItsOwnOutcome) {
  // The first request meets another tunnel; the one queued behind it starts
  // at once and is held while the first is answered.
  d_->eng->Stop();
  // The engine calls these until it stops, after the test body: they hold
  // what they share with it.
  struct Held {
    // Both flags are consumed by exchange, so the second request is queued once and one single
    // Profiles call is held, however often the engine calls the hooks.
    std::atomic<bool> queued = false, holdNext = false;
    base::Chan<int> gate{1};
  };
  auto held = std::make_shared<Held>();
  startEngine([this, held](engine::Deps& deps) {
    // Runs while the first request is still being handled. It takes the other tunnel away and
    // queues a request for kNL, so the two outcomes differ: a conflict for the first, a tunnel for
    // the second.
    deps.ReleaseGuard = [this, held] {
      if (!held->queued.exchange(true)) {
        {
          std::lock_guard lk(mu_);
          foreign_.clear();
        }
        // Raised before Restore, so that the queued request cannot get past Profiles before the
        // gate is in force.
        held->holdNext = true;
        d_->eng->Restore(kNL.Name, false);
      }
      return base::Error();
    };
    deps.WantChanged = nullptr;  // the queued request is quick to start
    // The capture copies the original function before the assignment replaces it; calling
    // deps.Profiles from inside would call this wrapper again.
    deps.Profiles = [held, inner = deps.Profiles](const base::Context& ctx, bool force) {
      if (held->holdNext.exchange(false)) held->gate.Recv(ctx);
      return inner(ctx, force);
    };
  });
  {
    std::lock_guard lk(mu_);
    foreign_ = "wg0";
  }
  answering({kNL.Name, kDE2.Name});
  trialOK({kNL.Name, kDE2.Name});
  auto r = d_->Connect(bg_, {kDE2.Name, false, false});
  ASSERT_FALSE(r);
  const apiserver::Error* e = apiserver::ErrorOf(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 409) << r.error().Message();
  EXPECT_EQ(e->Reason, "system_conflict");
  EXPECT_NE(r.error().Message().find("wg0"), std::string::npos) << r.error().Message();
  // Opened only after the first answer has been checked, which proves that the answer did not wait
  // for the queued request or take over its result.
  held->gate.Send(1);
  d_->eng->WaitIdle();
  EXPECT_EQ(d_->eng->Snapshot().Profile.Name, kNL.Name);

  // Two requests at once: each answer names the profile of its own attempt.
  std::vector<std::thread> callers;
  // Sized up front and filled with a failure: each thread writes its own element without a lock,
  // and a slot that was never written fails the check below.
  std::vector<base::Result<std::string>> got(4, base::Fail(base::Error::New("нет ответа")));
  const std::string names[] = {kNL.Name, kDE2.Name, kNL.Name, kDE2.Name};
  for (int i = 0; i < 4; i++) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is captured by reference and outlives them thanks to the join.
    callers.emplace_back([&, i] { got[i] = d_->Connect(bg_, {names[i], false, false}); });
  }
  for (auto& t : callers) t.join();
  d_->prof.wait();
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().Message();
    EXPECT_EQ(*got[i], names[i]) << i;
  }
}

TEST_F(Connect, UpdateGateComesFirst) {
  state::State st;
  st.AppToken = "tok";
  st.Hwid = "h1";
  // Stamped with the test clock's present time, so the policy counts as just fetched.
  st.Policy.At.time = clock_.Now();
  st.Policy.Versions["windows"].Min = "9.0.0";
  st.Policy.Versions["windows"].Latest = "9.1.0";
  ASSERT_TRUE(st.Save());
  answering({kNL.Name});
  auto r = connect({"", true, std::nullopt});
  ASSERT_FALSE(r);
  const apiserver::Error* e = apiserver::ErrorOf(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 426);
  EXPECT_EQ(e->Reason, "update_required");
  std::lock_guard lk(mu_);
  EXPECT_TRUE(killSwitchOffSeen_.empty()) << "the engine was never asked";
}

TEST_F(Connect, KillSwitchWishIsSavedBeforeTheEngineIsAsked) {
  answering({kNL.Name});
  // The last field is the kill-switch wish, and the state file stores its opposite: false here
  // becomes KillSwitchOff true, and true further down becomes false.
  auto r = connect({"", true, false});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, kNL.Name);
  EXPECT_TRUE(state::Load()->KillSwitchOff);
  {
    std::lock_guard lk(mu_);
    ASSERT_FALSE(killSwitchOffSeen_.empty());
    EXPECT_TRUE(killSwitchOffSeen_.front());
  }
  ASSERT_TRUE(d_->Disconnect(bg_));
  r = connect({"", true, true});
  ASSERT_TRUE(r);
  EXPECT_FALSE(state::Load()->KillSwitchOff);
}

// A run that ends before the session is up restores to what the request
// chose: the choice is in the state file before the engine is asked.
TEST_F(Connect, TheRequestsChoiceIsSavedWithTheWish) {
  answering({kNL.Name, kDE2.Name});
  trialOK({kDE2.Name});
  ASSERT_TRUE(connect({kDE2.Name, false, true}));
  ASSERT_TRUE(d_->Disconnect(bg_));
  ASSERT_TRUE(connect({"", true, true}));
  std::lock_guard lk(mu_);
  // One entry per connect: the named request gives Берлин 2 with the manual flag, the automatic
  // one clears the flag.
  ASSERT_EQ(choiceSeen_.size(), 2u);
  EXPECT_EQ(choiceSeen_[0], std::make_pair(kDE2.Name, true));
  EXPECT_FALSE(choiceSeen_[1].second) << "an automatic choice is no longer the named one";
}

// A stop of the service that lands while a connect runs: the connect answers
// that the service is stopping, not with a tunnel about to be torn down.
TEST_F(Connect, AConnectDuringTheStopSaysTheServiceIsStopping) {
  answering({kNL.Name});
  // Sets the stopping flag in the middle of the connect. The node answers, so the 503 can come
  // only from that flag.
  duringConnect_ = [this] { d_->markStopping(); };
  auto r = connect({kNL.Name, false, true});
  ASSERT_FALSE(r);
  const apiserver::Error* e = apiserver::ErrorOf(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 503);
  EXPECT_EQ(e->Reason, "stopped");
  EXPECT_EQ(r.error().Message(), "служба останавливается");
}

TEST_F(Connect, LastManualProfileUnlessAutomatic) {
  writeState(R"({"app_token":"tok","hwid":"h1","last_profile":"🇩🇪 Берлин 2","last_manual":true})");
  answering({kNL.Name, kDE2.Name});
  trialOK({kDE2.Name});
  auto r = connect({"", false, std::nullopt});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, kDE2.Name);
  EXPECT_EQ(pickNow(), kDE2.Name);
  ASSERT_TRUE(d_->Disconnect(bg_));
  r = connect({"", true, std::nullopt});
  ASSERT_TRUE(r);
  // Both connects end on Берлин 2, so the name alone cannot tell a remembered pick from a race
  // win; the empty pick and the cleared manual flag below do.
  EXPECT_EQ(*r, kDE2.Name) << "the fastest of the list, automatically";
  EXPECT_TRUE(pickNow().empty());
  EXPECT_FALSE(d_->pickManual());

  // Post-quantum mode chooses automatically among its own paths.
  writeState(
      R"({"app_token":"tok","hwid":"h1","last_profile":"🇩🇪 Берлин 2","last_manual":true,"tunnel":{"pq":true}})");
  ASSERT_TRUE(d_->Disconnect(bg_));
  r = connect({"", false, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(pickNow().empty());
}

// The picked Берлин 1 fails its trial in every case. A replacement from the same country keeps the
// choice manual; one from another country makes it automatic and records DE as the country left;
// with no replacement the picked profile comes back unchanged.
TEST_F(Connect, PickedProfileFailingItsTrial) {
  struct Case {
    const char* name;
    std::set<std::string> answering;
    std::string want;
    std::string autoFrom;
  } cases[] = {
      {"same country answers", {kDE2.Name, kNL.Name}, kDE2.Name, ""},
      {"only another country", {kNL.Name}, kNL.Name, "DE"},
      {"nothing answers", {}, kDE1.Name, ""},
  };
  const std::vector<core::Profile> list = {kDE1, kDE2, kNL};
  for (const Case& c : cases) {
    // The second case leaves the choice automatic, so the manual pick is set again each time.
    d_->setPick(true, kDE1.Name, "");
    answering(c.answering);
    trialOK({});
    // The log grows across the cases; only the text added after this point is searched.
    size_t logBefore = logText().size();
    core::Profile got = d_->checkPicked(bg_, list, kDE1);
    EXPECT_EQ(got.Name, c.want) << c.name;
    EXPECT_EQ(autoFromNow(), c.autoFrom) << c.name;
    EXPECT_EQ(d_->pickManual(), c.autoFrom.empty()) << c.name;
    std::string log = logText().substr(logBefore);
    bool replaced = c.want != kDE1.Name;
    // Compares two booleans, so the line must be present when the profile was replaced and absent
    // when it was not.
    EXPECT_EQ(log.find("выбран 🇩🇪 Берлин 1, он не отвечает (нет ответа) — подключаюсь к " +
                       c.want) != std::string::npos,
              replaced)
        << c.name << log;
    EXPECT_EQ(log.find("выбранная страна DE не отвечает — перешёл на автовыбор") !=
                  std::string::npos,
              !c.autoFrom.empty())
        << c.name << log;
  }
  std::lock_guard lk(mu_);
  EXPECT_TRUE(quickMarked_) << "the trial carries the quick mark";
}

TEST_F(Connect, NoTrialForALoneOrOwnProfile) {
  // The copy keeps kNL's name, so the checks below compare against that name; only the Own flag
  // differs.
  core::Profile own = kNL;
  own.Own = true;
  core::Profile withFallback = kDE1;
  withFallback.EntryFallbacks = {kDE2};
  answering({kDE2.Name});
  EXPECT_EQ(d_->checkPicked(bg_, {kNL}, kNL).Name, kNL.Name);
  EXPECT_EQ(d_->checkPicked(bg_, {kDE1, own}, own).Name, kNL.Name);
  EXPECT_TRUE(trials().empty());
  // A lone profile with entry fallbacks is tried, and falls back to them.
  EXPECT_EQ(d_->checkPicked(bg_, {withFallback}, withFallback).Name, kDE2.Name);
  EXPECT_EQ(trials(), std::vector<std::string>{kDE1.Name});
}

TEST_F(Connect, SwitchFallsBackWithinTheCountry) {
  answering({kNL.Name, kDE2.Name});
  // Берлин 1 passes its quick trial, so the request gets as far as the engine's switch, and it is
  // that switch which fails and falls back.
  trialOK({kDE1.Name});
  auto r = connect({kNL.Name, false, false});
  ASSERT_TRUE(r) << r.error().Message();
  {
    std::lock_guard lk(mu_);
    switchFails_ = {kDE1.Name};
  }
  auto sw = d_->Switch(bg_, kDE1.Name);
  ASSERT_TRUE(sw) << sw.error().Message();
  EXPECT_EQ(*sw, kDE2.Name);
  EXPECT_EQ(countLogged("ручной профиль \"🇩🇪 Берлин 1\" не отвечает ("), 1) << logText();
  EXPECT_EQ(pickNow(), kDE2.Name);
  auto st = state::Load();
  // The server actually in use is saved, not the one asked for, and it still counts as chosen by
  // hand.
  EXPECT_EQ(st->LastProfile, kDE2.Name);
  EXPECT_TRUE(st->LastManual);

  // Both German servers fail: two attempts, then the first failure.
  {
    std::lock_guard lk(mu_);
    switchFails_ = {kDE1.Name, kDE2.Name};
    switchedTo_.clear();
  }
  // Moves the session off Берлин 2, since races leave out the session's own profile and it could
  // not serve as the fallback.
  ASSERT_TRUE(d_->Switch(bg_, kNL.Name));
  sw = d_->Switch(bg_, kDE1.Name);
  ASSERT_FALSE(sw);
  EXPECT_EQ(sw.error().Message(), "сессия не переключилась");
  EXPECT_EQ(countLogged("запасной сервер той же страны тоже не отвечает: "), 2) << logText();
  std::lock_guard lk(mu_);
  EXPECT_EQ(switchedTo_, (std::vector<std::string>{kNL.Name, kDE1.Name, kDE2.Name, kDE2.Name}));
}

TEST_F(Connect, SwitchAutoLeavesThePickAlone) {
  answering({kNL.Name});
  ASSERT_TRUE(connect({kNL.Name, false, false}));
  d_->setPick(true, "mine", "");
  trialOK({kDE2.Name});
  auto r = d_->switchAuto(bg_, kDE2.Name);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kDE2.Name);
  // The engine's choice sets the pick; a switch by game mode keeps it, and
  // the saved choice stays the one the connect named.
  EXPECT_EQ(state::Load()->LastProfile, kNL.Name);
}

TEST_F(Connect, SiteReplacesDeadServersOfOneOrTwoNodes) {
  script({{"POST /api/public/app/servers/unreachable", {200, R"({"replaced":false})"}},
          {"GET /api/public/app/config", {503, R"({"error":"busy"})"}}});
  answering({});
  auto r = d_->choose(bg_, {kDE1, kDE2, kNL}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), pathpolicy::ErrNoPath)) << r.error().Message();
  // Three dead nodes are not reported to the site; the list of two below is, exactly once. The
  // site answers that it replaced nothing, so the choice fails either way.
  EXPECT_EQ(sawPath("/api/public/app/servers/unreachable"), 0);

  r = d_->choose(bg_, {kDE1, kNL}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(sawPath("/api/public/app/servers/unreachable"), 1);
}

TEST_F(Connect, NamelessWinnerIsNoPath) {
  // Replaces the race with one that returns the first entry. An empty name is how a race says that
  // nothing works, so a nameless winner has to end as ErrNoPath.
  d_->prof.fastest = [](const base::Context&, const std::vector<core::Profile>& list) {
    return list.front();
  };
  auto r = d_->choose(bg_, {line("", "x.example.com")}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), pathpolicy::ErrNoPath)) << r.error().Message();
}

}  // namespace
}  // namespace jux::juxd
