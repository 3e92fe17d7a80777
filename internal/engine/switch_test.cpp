// Health reports and switching while the tunnel is up.
#include "internal/engine/engine.h"
#include "internal/engine/testing_test.h"

namespace jux::engine {
namespace {

using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;

// Runs a real Engine against scripted callbacks and checks the state, epoch, profile, log lines
// and session calls that follow from health reports and server switches. up() starts the engine
// and connects, which lands on Berlin, and a test then posts reports or asks for a switch. Reports
// are handled later by the loop, so WaitIdle has to come between a report and the look at its
// result, while Switch itself returns the outcome. Scripts that the running loop may read are
// changed under mu.
class SwitchTest : public EngineTest {
 protected:
  // Up on the first profile, the kill switch wished.
  void up(Deps d) {
    start(std::move(d));
    ASSERT_FALSE(eng->Connect(base::Context(), "", true));
    ASSERT_EQ(eng->Snapshot().Profile.Name, "🇩🇪 Берлин");
  }
  void up() { up(fullDeps()); }
};

TEST_F(SwitchTest, BadReportsDegradeThenSwitch) {
  up();
  uint64_t epoch = eng->Snapshot().Epoch;
  // onHealth calls set only for a good report that finds Degraded, so here the epoch must not
  // move.
  eng->ReportHealthFor(epoch, true, "");  // good while connected: nothing
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().Epoch, epoch);

  // An unconfirmed bad report on a Connected tunnel stops at Degraded. That is one state change,
  // hence one step of the epoch, and the path isn't yet declared dead.
  eng->ReportHealth(false, "медленно");
  eng->WaitIdle();
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.State, Degraded);
  EXPECT_EQ(s.Detail, "медленно");
  EXPECT_EQ(s.Epoch, epoch + 1);

  // Moves the clock off the time of the connect, so that Since can equal Now only if the switch
  // has renewed it.
  clock.Advance(seconds(3));
  // The state is already Degraded, so this second report passes the Connected branch and goes on
  // to PathDied and then hotSwitch, where the default Alternative answers Amsterdam.
  eng->ReportHealth(false, "тишина");
  eng->WaitIdle();
  s = eng->Snapshot();
  EXPECT_EQ(s.State, Connected);
  EXPECT_EQ(s.Profile.Name, "🇳🇱 Амстердам");
  EXPECT_EQ(s.Since, clock.Now());
  EXPECT_THAT(died, ElementsAre("🇩🇪 Берлин"));
  EXPECT_EQ(altTimes.size(), 1u);
  EXPECT_THAT(lastSession()->Switched(), ElementsAre("🇳🇱 Амстердам"));
  EXPECT_TRUE(
      logged("состояние: degraded → switching (путь не отвечает: тишина: 🇩🇪 Берлин → "
             "🇳🇱 Амстердам)"));
}

TEST_F(SwitchTest, GoodReportRestoresAndConfirmedReportActsAtOnce) {
  up();
  eng->ReportHealth(false, "медленно");
  eng->ReportHealth(true, "");  // replaces the pending bad one
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().State, Connected);

  eng->ReportHealth(false, "медленно");
  eng->WaitIdle();
  eng->ReportHealth(true, "");
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().State, Connected);

  // A confirmed report is kept against a later unconfirmed one of its epoch.
  uint64_t epoch = eng->Snapshot().Epoch;
  // Confirmed, so a single report takes the tunnel from Connected through Degraded to the switch,
  // without waiting for a second one.
  eng->ReportDead(epoch, "мёртв");
  eng->ReportHealthFor(epoch, true, "");
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().Profile.Name, "🇳🇱 Амстердам");
  EXPECT_THAT(died, ElementsAre("🇩🇪 Берлин"));
}

TEST_F(SwitchTest, StaleAndIdleReportsAreIgnored) {
  up();
  uint64_t epoch = eng->Snapshot().Epoch;
  // A nonzero epoch has to equal the current one. A report that judged an earlier state is dropped
  // before it can degrade this one.
  eng->ReportHealthFor(epoch - 1, false, "старое");
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().State, Connected);
  EXPECT_EQ(eng->Snapshot().Epoch, epoch);

  // Recovering with no network: the session is kept, reports change nothing.
  {
    std::lock_guard lk(mu);
    fp = "";
  }
  eng->NetworkChanged("адаптер пропал");
  advance(seconds(2));
  ASSERT_EQ(eng->Snapshot().State, Recovering);
  epoch = eng->Snapshot().Epoch;
  // Epoch 0 matches any epoch, so what turns this report away is the state: Recovering doesn't
  // count as up.
  eng->ReportDead(0, "мёртв");
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().Epoch, epoch);

  ASSERT_FALSE(eng->Disconnect(base::Context()));
  epoch = eng->Snapshot().Epoch;
  eng->ReportHealth(false, "мёртв");
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().Epoch, epoch);
  EXPECT_THAT(died, IsEmpty());
}

TEST_F(SwitchTest, NoReplacementFallsBackToRecovery) {
  // Two answers that hotSwitch must refuse: the current profile again, then an empty one. Both are
  // caught before set(Switching), so the session's Switch is never called and onHealth goes on to
  // recoverWith.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    {
      std::lock_guard lk(mu);
      altFn = [empty](const base::Context&, const std::string& cur) -> base::Result<core::Profile> {
        return empty ? core::Profile() : prof(cur);
      };
      logs.clear();
    }
    Deps d = fullDeps();
    d.RecoverHold = seconds(-1);  // rebuild at once
    up(std::move(d));
    // Held here because the rebuild opens another session, after which lastSession() returns that
    // one.
    auto first = lastSession();
    eng->ReportDead(0, "мёртв");
    eng->WaitIdle();
    EXPECT_THAT(first->Switched(), IsEmpty());  // nothing to switch to
    EXPECT_EQ(first->rebuilds, 1);
    EXPECT_TRUE(logged("состояние: degraded → recovering (путь не отвечает: мёртв)"));
    EXPECT_EQ(eng->Snapshot().State, Connected);
    EXPECT_NE(lastSession(), first);
    EXPECT_EQ(eng->Metrics().Recoveries, 1);
    // Ends this pass's engine before the next pass replaces the script and the log that its
    // callbacks use.
    eng->Stop();
    eng.reset();
  }
}

TEST_F(SwitchTest, UserSwitchRefusals) {
  // Answers Frankfurt for any country, so "country:NL" gets a server outside the Dutch list. The
  // other two cases are refused before Choose is asked: "Nowhere" matches no profile and FR has no
  // servers.
  chooseFn = [](const base::Context&, const std::string& name) -> base::Result<core::Profile> {
    return prof(name.starts_with("country:") ? "🇩🇪 Франкфурт" : name.empty() ? "🇩🇪 Берлин" : name);
  };
  Deps d = fullDeps();
  d.RecoverHold = seconds(-1);
  up(std::move(d));
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Nowhere", "сервера \"Nowhere\" нет в подписке"},
      {"country:NL", "в стране NL выбран чужой сервер \"🇩🇪 Франкфурт\""},
      {"country:FR", "в подписке нет серверов страны FR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t epoch = eng->Snapshot().Epoch;
    EXPECT_EQ(eng->Switch(base::Context(), c.name).Message(), c.want);
    EXPECT_EQ(eng->Snapshot().State, Connected);
    // The refusals come before set(Switching), so a wrong name doesn't disturb the running tunnel
    // even for a moment.
    EXPECT_EQ(eng->Snapshot().Epoch, epoch);
  }
  // The intent still names the first server: a rebuild chooses by it.
  {
    std::lock_guard lk(mu);
    altFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
      return base::Fail(base::Error::New("замен нет"));
    };
  }
  eng->ReportDead(0, "мёртв");
  eng->WaitIdle();
  // Alternative fails, so the last Choose is the rebuild's, made with the wanted name. Had
  // onSwitch not put the former name back after a refusal, this would be "country:FR" instead of
  // the name given to Connect.
  EXPECT_EQ(ChooseNames().back(), "");
}

TEST_F(SwitchTest, FailedSwitchRestoresTheFormerState) {
  up();
  // Degrades first, so the test can tell a return to the former state from a plain return to
  // Connected.
  eng->ReportHealth(false, "медленно");
  eng->WaitIdle();
  lastSession()->onSwitch = [](const base::Context&, const core::Profile&) {
    return base::Error::New("туннель занят");
  };
  // The short name passes because a profile's name contains it. The fixture's Choose then builds a
  // profile with just that name, which is why the log shows it without the flag.
  EXPECT_EQ(eng->Switch(base::Context(), "Франкфурт").Message(), "туннель занят");
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.State, Degraded);
  // onSwitch restores the state alone, with an empty detail, so the earlier "медленно" is gone.
  EXPECT_EQ(s.Detail, "");
  EXPECT_EQ(s.Profile.Name, "🇩🇪 Берлин");
  EXPECT_TRUE(logged("переключение на \"Франкфурт\" не удалось: туннель занят"));

  // SwitchExact with the current profile rebuilds the same path.
  lastSession()->onSwitch = nullptr;
  clock.Advance(seconds(7));
  // The refusal of an unchanged server applies only when no name was asked for, so an exact switch
  // to the current profile goes through and renews Since.
  ASSERT_FALSE(eng->SwitchExact(base::Context(), s.Profile));
  EXPECT_EQ(eng->Snapshot().State, Connected);
  EXPECT_EQ(eng->Snapshot().Since, clock.Now());
}

TEST_F(SwitchTest, SessionThatCannotSwitchIsRebuilt) {
  start(fullDeps());
  ASSERT_FALSE(
      eng->Attach(base::Context(), std::make_shared<PlainSession>(prof("🇩🇪 Берлин")), false));
  // PlainSession is no Switcher, so hotSwitch returns errNoSwitch and onSwitch recovers instead.
  // The new wanted name is kept in this branch, and the rebuild opens Amsterdam by it.
  ASSERT_FALSE(eng->Switch(base::Context(), "🇳🇱 Амстердам"));
  EXPECT_EQ(eng->Snapshot().Profile.Name, "🇳🇱 Амстердам");
  EXPECT_EQ(opened, std::vector<std::string>{"🇳🇱 Амстердам"});

  {
    std::lock_guard lk(mu);
    openErr = base::Error::New("порт закрыт");
  }
  // The rebuild above left a FakeSession, which can switch, so a plain one is attached again to
  // reach the same branch.
  ASSERT_FALSE(
      eng->Attach(base::Context(), std::make_shared<PlainSession>(prof("🇩🇪 Берлин")), false));
  // The error is the snapshot's detail, read by upOrDetail after the failed rebuild.
  EXPECT_EQ(eng->Switch(base::Context(), "🇩🇪 Франкфурт").Message(), "порт закрыт");
  EXPECT_EQ(eng->Snapshot().Reason, TunnelFailed);
}

TEST_F(SwitchTest, StopEndsAHangingSwitch) {
  up();
  base::Chan<int> entered(1);
  lastSession()->onSwitch = [&](const base::Context& ctx, const core::Profile&) {
    entered.TrySend(1);
    ctx.WaitDone();
    return ctx.Err();
  };
  base::Error err;
  // Switch blocks until the attempt ends, so it needs a thread of its own while this one calls
  // Stop.
  std::thread caller([&] { err = eng->Switch(base::Context(), "Франкфурт"); });
  // Waits until the session's Switch is running. An earlier Stop could end the attempt before it
  // began, and the hang would go untested.
  ASSERT_TRUE(entered.Recv());
  eng->Stop();
  caller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.State, Offline);
  EXPECT_EQ(s.Reason, Stopped);
}

TEST_F(SwitchTest, SwitchWhileDownIsAnAttempt) {
  chooseFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
    return base::Fail(base::Error::New("нет ответа"));
  };
  start(fullDeps());
  // With no tunnel up, onSwitch goes straight to connect and the caller gets Choose's error.
  EXPECT_EQ(eng->Switch(base::Context(), "🇳🇱 Амстердам").Message(), "нет ответа");
  EXPECT_THAT(ChooseNames(), ElementsAre("🇳🇱 Амстердам"));
  advance(seconds(400));  // not wanted: no retry
  EXPECT_EQ(ChooseNames().size(), 1u);
}

}  // namespace
}  // namespace jux::engine
