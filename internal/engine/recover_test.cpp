// Network changes, resume, recovery and named repairs.
#include <fmt/ranges.h>

#include "internal/engine/engine.h"
#include "internal/engine/testing_test.h"
#include "lib/base/text.h"

namespace jux::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;

class RecoverTest : public EngineTest {
 protected:
  void up(Deps d) {
    start(std::move(d));
    ASSERT_FALSE(eng->Connect(base::Context(), "", true));
  }
  void up() { up(fullDeps()); }
  size_t verifies() {
    std::lock_guard lk(mu);
    return verifyTimes.size();
  }
  // Every hot switch and every rebuild under the tunnel fails.
  void nothingWorks() {
    std::lock_guard lk(mu);
    altFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
      return base::Fail(base::Error::New("замен нет"));
    };
    sessions.back()->onSwitch = [](const base::Context&, const core::Profile&) {
      return base::Error::New("не поднялся");
    };
  }
};

TEST_F(RecoverTest, TwentyNotesBeforeTheLoopWakesLeaveSixteen) {
  base::Chan<int> gate(1);
  up();
  while (chosenSignal.TryRecv()) {
  }
  // Keep the loop busy in a user switch while the notes arrive.
  chooseFn = [&](const base::Context& ctx, const std::string& name) -> base::Result<core::Profile> {
    gate.Recv(ctx);
    return prof(name);
  };
  std::thread sw([&] { EXPECT_FALSE(eng->Switch(base::Context(), "Франкфурт")); });
  ASSERT_TRUE(chosenSignal.Recv());
  std::vector<std::string> notes;
  for (int i = 1; i <= 20; i++) eng->NetworkChanged(fmt::format("n{}", i));
  for (int i = 1; i <= 16; i++) notes.push_back(fmt::format("n{}", i));
  gate.Send(1);
  sw.join();
  advance(seconds(2));
  EXPECT_TRUE(logged(fmt::format("сеть та же после «{}», проверяю путь", fmt::join(notes, "; "))));
}

TEST_F(RecoverTest, BurstSettlesAfterItsLatestNoteOrAtTheLimit) {
  up();
  base::Time t0 = clock.Now();
  for (int i = 0; i < 3; i++) {
    eng->NetworkChanged(fmt::format("e{}", i));
    advance(seconds(1));
  }
  advance(milliseconds(999));  // 3.999 s
  EXPECT_EQ(verifies(), 0u);
  advance(milliseconds(1));
  ASSERT_EQ(verifies(), 1u);
  EXPECT_EQ(verifyTimes[0] - t0, seconds(4));

  // A note every second: the one 15 s after the first settles at once.
  t0 = clock.Now();
  for (int i = 0; i < 15; i++) {
    eng->NetworkChanged("шум");
    advance(seconds(1));
  }
  EXPECT_EQ(verifies(), 1u);
  eng->NetworkChanged("шум");
  eng->WaitIdle();
  ASSERT_EQ(verifies(), 2u);
  EXPECT_EQ(verifyTimes[1] - t0, seconds(15));
}

TEST_F(RecoverTest, SettleOnTheSameNetworkVerifies) {
  up();
  eng->ReportHealth(false, "медленно");
  eng->NetworkChanged("маршрут");
  advance(seconds(2));
  EXPECT_EQ(eng->Snapshot().State, Connected);  // from degraded

  {
    std::lock_guard lk(mu);
    verifyErr = base::Error::New("тишина");
  }
  eng->NetworkChanged("маршрут");
  advance(seconds(2));
  EXPECT_THAT(died, ElementsAre("🇩🇪 Берлин"));
  EXPECT_TRUE(logged("состояние: connected → recovering (сеть та же, путь не отвечает)"));
  EXPECT_TRUE(logged("путь 🇩🇪 Берлин поднят заново под туннелем"));
  EXPECT_EQ(eng->Snapshot().State, Connected);
}

TEST_F(RecoverTest, SettleOnAnotherNetworkRecovers) {
  for (bool noHold : {false, true}) {
    SCOPED_TRACE(noHold);
    Deps d = fullDeps();
    d.NoHoldAfterNet = noHold;
    {
      std::lock_guard lk(mu);
      fp = "wifi-1";
      logs.clear();
    }
    up(std::move(d));
    auto first = lastSession();
    {
      std::lock_guard lk(mu);
      fp = "wifi-2";
    }
    eng->NetworkChanged("wifi: кафе");
    advance(seconds(2));
    EXPECT_TRUE(logged("состояние: connected → recovering (сеть изменилась: wifi: кафе)"));
    // Repaired in place under the tunnel, or rebuilt at once without it.
    EXPECT_EQ(first->Switched().size(), noHold ? 0u : 1u);
    EXPECT_EQ(first->rebuilds, noHold ? 1 : 0);
    EXPECT_EQ(eng->Snapshot().State, Connected);
    eng->Stop();
    eng.reset();
  }
}

TEST_F(RecoverTest, NoNetworkKeepsTheSessionUntilItReturns) {
  up();
  auto sess = lastSession();
  {
    std::lock_guard lk(mu);
    fp = "";
  }
  eng->NetworkChanged("адаптер пропал");
  advance(seconds(2));
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.State, Recovering);
  EXPECT_EQ(s.Reason, NoNetwork);
  EXPECT_EQ(s.Detail, "нет сети, жду: адаптер пропал");
  EXPECT_EQ(sess->closes + sess->rebuilds, 0);

  {
    std::lock_guard lk(mu);
    fp = "wifi-1";
  }
  base::Time back = clock.Now();
  while (eng->Snapshot().State != Connected && clock.Now() - back < seconds(100)) {
    advance(seconds(1));
  }
  double after = std::chrono::duration<double>(clock.Now() - back).count();
  EXPECT_GE(after, 48 - 1);
  EXPECT_LE(after, 72 + 1);
  EXPECT_EQ(eng->Snapshot().State, Connected);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(logged("сеть та же после «проверка сети», проверяю путь"));
}

TEST_F(RecoverTest, ResumeVerifiesThePath) {
  up();
  uint64_t epoch = eng->Snapshot().Epoch;
  eng->Resumed();
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().Epoch, epoch);
  EXPECT_EQ(verifies(), 1u);

  {
    std::lock_guard lk(mu);
    verifyErr = base::Error::New("тишина");
  }
  eng->Resumed();
  eng->WaitIdle();
  EXPECT_THAT(died, ElementsAre("🇩🇪 Берлин"));
  EXPECT_TRUE(logged("состояние: connected → recovering (после пробуждения путь не отвечает)"));
}

TEST_F(RecoverTest, RepairInPlaceGivesUpThenRebuilds) {
  up();
  auto first = lastSession();
  nothingWorks();
  base::Time t0 = clock.Now();
  eng->ReportDead(0, "мёртв");
  advance(seconds(40));
  std::vector<double> at;
  {
    std::lock_guard lk(mu);
    for (base::Time t : altTimes) at.push_back(std::chrono::duration<double>(t - t0).count());
  }
  // The dead path's own switch, then the repair's tries 1 to 3.
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], 0);
  EXPECT_NEAR(at[1], 5, 1 + 1);
  EXPECT_NEAR(at[2], 15, 3 + 1);
  EXPECT_NEAR(at[3], 30, 1);
  EXPECT_THAT(first->Switched(), ElementsAre("🇩🇪 Берлин"));  // try 0: the same path
  EXPECT_TRUE(logged("замена под туннелем за 30s не нашлась — снимаю и подключаюсь заново"));
  EXPECT_EQ(first->rebuilds, 1);
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(eng->Snapshot().State, Connected);
  EXPECT_NE(lastSession(), first);
  EXPECT_EQ(eng->Metrics().Recoveries, 1);
}

TEST_F(RecoverTest, DisconnectOrStopDuringARepairEndsIt) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    up();
    nothingWorks();
    eng->ReportDead(0, "мёртв");
    eng->WaitIdle();  // waiting between tries
    size_t chose = ChooseNames().size(), opens = opened.size();
    if (stop) {
      eng->Stop();
    } else {
      ASSERT_FALSE(eng->Disconnect(base::Context()));
    }
    eng->WaitIdle();
    EXPECT_EQ(ChooseNames().size(), chose);
    EXPECT_EQ(opened.size(), opens);
    Snapshot s = eng->Snapshot();
    EXPECT_EQ(s.State, Offline);
    EXPECT_EQ(s.Reason, Stopped);
    EXPECT_FALSE(logged("замена под туннелем за 30s не нашлась — снимаю и подключаюсь заново"));
    eng->Stop();
    eng.reset();
    std::lock_guard lk(mu);
    logs.clear();
  }
}

// The stop cancels a hot switch that hangs on an unreachable node; the
// recovery that a failed switch falls back to must not begin a new attempt
// (a repair in place would hold the stop for its whole 30 s, a rebuild for
// a race and an open).
TEST_F(RecoverTest, StopDuringASwitchBeginsNoRecovery) {
  struct Case {
    std::string what;
    base::Duration hold;
    bool doctor;  // the doctor's switch_node rather than a dead path
  } cases[] = {
      {"dead path, repair in place", {}, false},
      {"dead path, rebuild at once", seconds(-1), false},
      {"the doctor's switch_node", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(mu);
      logs.clear();
      opened.clear();
    }
    Deps d = fullDeps();
    d.RecoverHold = c.hold;
    up(std::move(d));
    auto sess = lastSession();
    base::Chan<int> entered(1);
    {
      std::lock_guard lk(sess->mu);
      // The replacement hangs until its context ends; the same path fails
      // at once, as a node whose port is cut refuses a rebuild.
      sess->onSwitch = [&entered](const base::Context& ctx, const core::Profile& p) {
        if (p.Name == "🇩🇪 Берлин") return base::Error::New("не поднялся");
        entered.TrySend(1);
        ctx.WaitDone();
        return ctx.Err();
      };
    }
    std::thread doctor;
    if (c.doctor) {
      doctor = std::thread([this] { (void)eng->Repair(base::Context(), "switch_node"); });
    } else {
      eng->ReportDead(0, "мёртв");
    }
    ASSERT_TRUE(entered.Recv());
    EXPECT_EQ(eng->Snapshot().State, Switching);

    std::thread stopper([this] { eng->Stop(); });
    eng->WaitIdle();  // the loop has ended, or waits between repair tries
    EXPECT_THAT(sess->Switched(), ElementsAre("🇳🇱 Амстердам"));
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(opened.size(), 1u);
    }
    for (const std::string& line : Logs()) EXPECT_EQ(line.find("→ recovering"), line.npos) << line;
    advance(seconds(31));  // lets a repair that did begin run out
    stopper.join();
    if (doctor.joinable()) doctor.join();
    Snapshot s = eng->Snapshot();
    EXPECT_EQ(s.State, Offline);
    EXPECT_EQ(s.Reason, Stopped);
    EXPECT_TRUE(logged("состояние: switching → offline (stopped: служба остановлена)"));
    eng.reset();
  }
}

// The user disconnects while a hot switch hangs on an unreachable node: the
// disconnect ends the switch, and nothing begins after it (a repair in place
// would hold the disconnect for its 30 s, a rebuild for a race and an open,
// each keeping the tunnel up). The service ends offline with the session
// closed and the kill switch released, as after any disconnect.
TEST_F(RecoverTest, DisconnectDuringASwitchEndsItAndBeginsNoRecovery) {
  enum By { DeadPath, Doctor, User };
  struct Case {
    std::string what;
    base::Duration hold;
    By by;
  } cases[] = {
      {"dead path, repair in place", {}, DeadPath},
      {"dead path, rebuild at once", seconds(-1), DeadPath},
      {"the doctor's switch_node", {}, Doctor},
      {"the user's switch", {}, User},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(mu);
      logs.clear();
      opened.clear();
      wants.clear();
    }
    releases = 0;
    Deps d = fullDeps();
    d.RecoverHold = c.hold;
    up(std::move(d));
    auto sess = lastSession();
    base::Chan<int> entered(1), ended(1);
    {
      std::lock_guard lk(sess->mu);
      // The replacement hangs until its context ends; the same path fails
      // at once, as a node whose port is cut refuses a rebuild.
      sess->onSwitch = [&entered, &ended](const base::Context& ctx, const core::Profile& p) {
        if (p.Name == "🇩🇪 Берлин") return base::Error::New("не поднялся");
        entered.TrySend(1);
        ctx.WaitDone();
        ended.TrySend(1);
        return ctx.Err();
      };
    }
    base::Error asked;  // what the doctor's or the user's switch answered
    std::thread caller;
    switch (c.by) {
      case DeadPath:
        eng->ReportDead(0, "мёртв");
        break;
      case Doctor:
        caller = std::thread([&] { asked = eng->Repair(base::Context(), "switch_node"); });
        break;
      case User:
        caller = std::thread([&] { asked = eng->Switch(base::Context(), "🇳🇱 Амстердам"); });
        break;
    }
    ASSERT_TRUE(entered.Recv());
    EXPECT_EQ(eng->Snapshot().State, Switching);

    auto [dctx, dcancel] = base::WithCancel(base::Context());
    base::Error disconnected = base::Error::New("не ответил");
    std::thread disconnect([&, dctx = dctx] { disconnected = eng->Disconnect(dctx); });
    // Only a guard against a hang: the switch ends as the disconnect begins.
    bool endedByIt = ended.RecvFor(seconds(30)).has_value();
    EXPECT_TRUE(endedByIt) << "the disconnect left the switch running";
    if (!endedByIt) {
      eng->Stop();
      dcancel();
    }
    disconnect.join();
    if (caller.joinable()) caller.join();
    EXPECT_FALSE(disconnected) << disconnected.Message();
    if (c.by != DeadPath) {
      EXPECT_TRUE(asked) << "the switch was ended";
    }

    eng->WaitIdle();
    Snapshot s = eng->Snapshot();
    EXPECT_EQ(s.State, Offline);
    EXPECT_EQ(s.Reason, Stopped);
    EXPECT_EQ(s.Detail, "");
    EXPECT_THAT(sess->Switched(), ElementsAre("🇳🇱 Амстердам"));
    EXPECT_EQ(sess->closes, 1);
    EXPECT_EQ(sess->rebuilds, 0);
    EXPECT_GE(releases, 1);
    EXPECT_THAT(Wants(), ElementsAre(true, false));
    EXPECT_TRUE(logged(fmt::format("переключение на {} не удалось: context canceled",
                                   base::Quote("🇳🇱 Амстердам"))));
    for (const std::string& line : Logs()) EXPECT_EQ(line.find("→ recovering"), line.npos) << line;
    advance(seconds(31));  // lets a repair that did begin run out
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(opened.size(), 1u);
    }
    EXPECT_EQ(eng->Snapshot().State, Offline);
    eng->Stop();
    eng.reset();
    dcancel();
  }
}

TEST_F(RecoverTest, RepairsAreLimited) {
  int flushes = 0, rollbacks = 0;
  Deps d = fullDeps();
  d.Repairs["flush_dns"] = [&](const base::Context&) {
    flushes++;
    return base::Error::New("кэш занят");
  };
  d.Repairs["rollback_leftovers"] = [&](const base::Context&) {
    rollbacks++;
    return base::Error();
  };
  start(std::move(d));
  base::Context bg;

  EXPECT_EQ(eng->Repair(bg, "rebuild_path").Message(), "переподнимать нечего: туннель не поднят");
  clock.Advance(seconds(5));
  EXPECT_EQ(eng->Repair(bg, "rebuild_path").Message(),
            "действие rebuild_path уже выполнялось 5s назад, не чаще раза в 2m0s");
  EXPECT_EQ(eng->Repair(bg, "switch_node").Message(), "менять ноду не под чем: туннель не поднят");
  EXPECT_EQ(eng->Repair(bg, "foo").Message(), "действие \"foo\" недоступно");
  EXPECT_FALSE(eng->Repair(bg, "rollback_leftovers"));
  EXPECT_EQ(rollbacks, 1);

  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(eng->Repair(bg, "flush_dns").Message(), "кэш занят");
    EXPECT_TRUE(logged(fmt::format("починка flush_dns не удалась ({} подряд): кэш занят", i)));
    clock.Advance(seconds(121));
  }
  EXPECT_EQ(eng->Repair(bg, "flush_dns").Message(),
            "действие flush_dns не помогло 3 раза подряд, автопочинка остановлена");
  EXPECT_EQ(flushes, 3);

  ASSERT_FALSE(eng->Connect(bg, "", false));
  EXPECT_EQ(eng->Repair(bg, "rollback_leftovers").Message(),
            "под поднятым туннелем это не остатки, а текущий путь");
  EXPECT_EQ(rollbacks, 1);
  EXPECT_TRUE(
      logged("починка rollback_leftovers не удалась (1 подряд): под поднятым туннелем это "
             "не остатки, а текущий путь"));

  // Up, both engine repairs work.
  EXPECT_FALSE(eng->Repair(bg, "switch_node"));
  EXPECT_EQ(eng->Snapshot().Profile.Name, "🇳🇱 Амстердам");
  EXPECT_FALSE(eng->Repair(bg, "rebuild_path"));
  EXPECT_TRUE(logged("путь 🇳🇱 Амстердам поднят заново под туннелем"));
  EXPECT_TRUE(logged("починка rebuild_path выполнена"));
}

}  // namespace
}  // namespace jux::engine
