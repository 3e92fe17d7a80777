// Commands, state, attempts, failure handling and retries of the engine.
#include "internal/engine/engine.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/engine/testing_test.h"
#include "internal/netreport/reason/reason.h"
#include "internal/transport/transport.h"

namespace jux::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;

TEST_F(EngineTest, FreshEngineAndStateWrites) {
  foreign = "wg-other";
  start();
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.State, Offline);
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.Profile.Name, "");
  EXPECT_EQ(s.Epoch, 0u);
  EXPECT_FALSE(s.Resuming);
  EXPECT_EQ(s.Conflict, "wg-other");
  {
    std::lock_guard lk(mu);
    foreign = "";
  }
  // The system is asked again only once the last answer is a second old.
  EXPECT_EQ(eng->Snapshot().Conflict, "wg-other");
  clock.Advance(seconds(1));
  EXPECT_EQ(eng->Snapshot().Conflict, "");

  base::Error err = eng->Attach(base::Context(), nullptr, false);
  EXPECT_EQ(err.Message(), "пустая сессия");
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().Epoch, 0u);

  // Without apply only the wish is recorded: no state write, no guard call.
  EXPECT_FALSE(eng->SetKillSwitch(base::Context(), true, nullptr));
  EXPECT_EQ(eng->Snapshot().Epoch, 0u);
  EXPECT_EQ(releases, 0);
  bool applied = false;
  EXPECT_EQ(eng->SetKillSwitch(base::Context(), false,
                               [&] {
                                 applied = true;
                                 return base::Error::New("нет прав");
                               })
                .Message(),
            "нет прав");
  EXPECT_TRUE(applied);

  // A write that repeats state, reason and detail still raises Epoch but
  // logs nothing.
  ASSERT_FALSE(eng->Disconnect(base::Context()));
  ASSERT_FALSE(eng->Disconnect(base::Context()));
  s = eng->Snapshot();
  EXPECT_EQ(s.Epoch, 2u);
  EXPECT_EQ(s.Reason, Stopped);
  int lines = 0;
  for (const auto& l : Logs()) lines += l.starts_with("состояние:");
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(logged("состояние: offline → offline (stopped)"));
}

// A connect keeps the wish first, so that a run that ends at any moment
// after the request finds it; then, when it wants the kill switch, puts that
// up before any step of the attempt. One without the kill switch never asks
// (and releases whatever the last path left). A kill switch that cannot be
// put up is said, and the attempt goes on (the session's own bring-up will
// refuse a path without it).
TEST_F(EngineTest, AConnectKeepsTheWishThenHoldsTheKillSwitch) {
  struct Case {
    const char* what;
    bool killSwitch;
    base::Error holdErr;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"with the kill switch", true, {}, {"want", "hold", "profiles"}},
      {"without it", false, {}, {"want", "release", "profiles"}},
      {"with a kill switch that fails",
       true,
       base::Error::New("nft отказал"),
       {"want", "hold", "profiles"}},
  };
  start(deps());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(mu);
      steps.clear();
      holdErr = c.holdErr;
    }
    ASSERT_FALSE(eng->Connect(base::Context(), "", c.killSwitch));
    EXPECT_EQ(Steps(), c.steps);
    EXPECT_EQ(logged("защита при подключении: nft отказал"), bool(c.holdErr));
    ASSERT_FALSE(eng->Disconnect(base::Context()));
  }
}

TEST_F(EngineTest, ConnectOutlivesItsCaller) {
  base::Chan<int> gate(1);  // Choose takes a second, on the test's word
  chooseFn = [&](const base::Context& ctx, const std::string&) -> base::Result<core::Profile> {
    gate.Recv(ctx);
    return prof("🇩🇪 Берлин");
  };
  start();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(100), clock);
  base::Error err;
  std::thread caller([&, ctx = ctx] { err = eng->Connect(ctx, "", false); });
  ASSERT_TRUE(chosenSignal.Recv());
  clock.Advance(milliseconds(100));
  caller.join();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(eng->Snapshot().State, Racing);
  clock.Advance(milliseconds(900));
  gate.Send(1);
  eng->WaitIdle();
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.State, Connected);
  EXPECT_EQ(s.Profile.Name, "🇩🇪 Берлин");
  EXPECT_EQ(s.Since, clock.Now());
  cancel();
}

TEST_F(EngineTest, DisconnectEndsTheAttemptFirst) {
  chooseFn = [](const base::Context& ctx, const std::string&) -> base::Result<core::Profile> {
    ctx.WaitDone();
    return base::Fail(ctx.Err());
  };
  start();
  base::Error err;
  std::thread caller([&] { err = eng->Connect(base::Context(), "", true); });
  ASSERT_TRUE(chosenSignal.Recv());
  EXPECT_FALSE(eng->Disconnect(base::Context()));
  caller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  auto l = Logs();
  auto cancelled =
      std::find(l.begin(), l.end(), "состояние: racing → offline (stopped: подключение прервано)");
  ASSERT_NE(cancelled, l.end());
  EXPECT_NE(std::find(cancelled, l.end(), "состояние: offline → offline (stopped)"), l.end());
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.State, Offline);
  EXPECT_EQ(s.Reason, Stopped);
  EXPECT_EQ(s.Detail, "");
  EXPECT_THAT(Wants(), ElementsAre(true, false));
}

// Until the loop takes a disconnect, every attempt it begins ends at once; a
// disconnect whose caller gave up before the queue took it must not leave
// that in force, or no connect would ever get through again.
TEST_F(EngineTest, ADisconnectThatNeverReachedTheLoopEndsNothingLater) {
  chooseFn = [](const base::Context& ctx, const std::string&) -> base::Result<core::Profile> {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return prof("🇩🇪 Берлин");
  };
  start();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  base::Error err = eng->Disconnect(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  ASSERT_FALSE(eng->Connect(base::Context(), "", false));
  EXPECT_EQ(eng->Snapshot().State, Connected);
  EXPECT_FALSE(eng->Disconnect(base::Context()));
  ASSERT_FALSE(eng->Connect(base::Context(), "", false));
  EXPECT_EQ(eng->Snapshot().State, Connected);
}

TEST_F(EngineTest, AfterStopNothingIsTaken) {
  start();
  eng->Stop();
  eng->Restore("🇩🇪 Берлин", true);  // returns at once
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(1), clock);
  base::Error err;
  std::thread caller([&, ctx = ctx] { err = eng->Connect(ctx, "", false); });
  clock.Advance(seconds(1));
  caller.join();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(profilesCalls, 0);
  cancel();
}

// The start raises the kill switch for the wish it restores before it
// queues the restore: a stop that comes before the loop takes it (a failed
// start, a SIGTERM at once) leaves the switch up for the next start.
TEST_F(EngineTest, AStopBeforeTheRestoreIsTakenKeepsItsKillSwitch) {
  // The loop is held in a connect until the stop ends its attempt, which
  // the stop does only once the loop is told to end.
  chooseFn = [](const base::Context& ctx, const std::string&) -> base::Result<core::Profile> {
    ctx.WaitDone();
    return base::Fail(ctx.Err());
  };
  start();
  std::thread caller([&] { (void)eng->Connect(base::Context(), "", false); });
  ASSERT_TRUE(chosenSignal.Recv());
  const int released = releases;  // the connect's own, without a kill switch
  eng->Restore("🇩🇪 Берлин", true);
  eng->Stop();
  caller.join();
  EXPECT_EQ(releases, released) << fmt::format("{}", fmt::join(Steps(), ", "));
  EXPECT_THAT(Wants(), ElementsAre(true)) << "the stop took the wish back";
}

TEST_F(EngineTest, EmptyChoiceIsNeverOpened) {
  chooseFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
    return core::Profile();
  };
  start();
  base::Error err = eng->Connect(base::Context(), "", false);
  EXPECT_EQ(err.Message(), "выбран пустой профиль");
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.Reason, NodeUnreachable);
  EXPECT_EQ(s.Detail, "выбран пустой профиль");
  EXPECT_TRUE(opened.empty());
}

TEST_F(EngineTest, FailedChoiceRetriesWithBackoff) {
  chooseFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
    return base::Fail(base::Error::New("ни один путь не ответил"));
  };
  start();
  EXPECT_EQ(eng->Connect(base::Context(), "🇩🇪 Берлин", true).Message(), "ни один путь не ответил");
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.Reason, NodeUnreachable);
  EXPECT_TRUE(s.Resuming);
  EXPECT_EQ(releases, 0);  // the kill switch stays while the engine retries

  std::vector<base::Time> times;
  for (base::Time start = clock.Now(); times.size() < 8 && clock.Now() - start < seconds(1100);) {
    advance(seconds(1));
    std::lock_guard lk(mu);
    times = chooseTimes;
  }
  ASSERT_EQ(times.size(), 8u);
  const int want[] = {10, 20, 40, 60, 120, 300, 300};
  for (size_t i = 0; i < 7; i++) {
    double gap = std::chrono::duration<double>(times[i + 1] - times[i]).count();
    EXPECT_GE(gap, want[i] * 0.8 - 1) << i;
    EXPECT_LE(gap, want[i] * 1.2 + 1) << i;
  }
  auto names = ChooseNames();
  EXPECT_EQ(names[0], "🇩🇪 Берлин");
  for (size_t i = 1; i < names.size(); i++) EXPECT_EQ(names[i], "") << i;
  for (int i = 1; i <= 7; i++)
    EXPECT_TRUE(logged(fmt::format("повторяю подключение (попытка {})", i)));

  // A success ends the retries and resets the count: the next failure is
  // retried after about 10 s again.
  {
    std::lock_guard lk(mu);
    chooseFn = nullptr;
  }
  advance(seconds(360));
  ASSERT_EQ(eng->Snapshot().State, Connected);
}

TEST_F(EngineTest, PostQuantumFailures) {
  EXPECT_TRUE(ErrPQ.SameAs(transport::ErrPQ));
  int diagnoses = 0;
  chooseFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
    return base::Fail(base::Error::New("гонка").Wrap(ErrPQ));
  };
  Deps d = deps();
  d.Diagnose = [&](const base::Context&, const Reason& r) {
    diagnoses++;
    return std::pair<Reason, std::string>(r, "");
  };
  start(std::move(d));
  EXPECT_TRUE(base::Is(eng->Connect(base::Context(), "", true), ErrPQ));
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.Reason, PQUnavailable);
  EXPECT_EQ(s.PQFails, 1);
  EXPECT_FALSE(s.Resuming);
  EXPECT_TRUE(logged("квантовый путь: попытка 1 из 5 не удалась"));

  eng->WaitIdle();
  clock.Advance(milliseconds(4999));
  eng->WaitIdle();
  EXPECT_EQ(ChooseNames().size(), 1u);
  clock.Advance(milliseconds(1));
  eng->WaitIdle();
  EXPECT_EQ(ChooseNames().size(), 2u);  // exactly 5 s later

  advance(seconds(15));
  EXPECT_EQ(ChooseNames().size(), 5u);
  EXPECT_TRUE(logged("квантовый путь: попытка 5 из 5 не удалась"));
  EXPECT_EQ(diagnoses, 0);
  EXPECT_THAT(Wants(), ElementsAre(true, false));
  EXPECT_EQ(releases, 1);
  advance(seconds(600));
  EXPECT_EQ(ChooseNames().size(), 5u);
}

TEST_F(EngineTest, SignInNeededIsFinal) {
  int diagnoses = 0;
  profilesFn = [](const base::Context&) -> base::Result<Profiles> {
    return base::Fail(base::Error::New("профили").Wrap(ErrNeedLogin));
  };
  Deps d = deps();
  d.Diagnose = [&](const base::Context&, const Reason& r) {
    diagnoses++;
    return std::pair<Reason, std::string>(r, "");
  };
  start(std::move(d));
  eng->Restore("", true);
  eng->WaitIdle();
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.Reason, AuthRequired);
  EXPECT_EQ(s.Detail, "профили: нужен вход");
  EXPECT_EQ(diagnoses, 0);
  EXPECT_THAT(Wants(), ElementsAre(true, false));
  EXPECT_EQ(releases, 1);
  advance(seconds(400));
  EXPECT_EQ(profilesCalls, 1);
}

TEST_F(EngineTest, AutomaticFailuresAreDiagnosed) {
  struct Case {
    Reason diagnosed;
    std::string detail;
    Reason wantReason;
    std::string wantDetail;
    std::vector<std::string> wantNames;  // a resumable reason tries automatic choice once more
  } cases[] = {
      {"dns_broken",
       "DNS провайдера не отвечает",
       "dns_broken",
       "DNS провайдера не отвечает",
       {"X"}},
      {"node_unreachable", "узел молчит", "node_unreachable", "узел молчит", {"X", ""}},
      {"", "", "node_unreachable", "нет ответа", {"X", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnosed);
    {
      std::lock_guard lk(mu);
      chooseNames.clear();
      logs.clear();
      chooseFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
        return base::Fail(base::Error::New("нет ответа"));
      };
    }
    std::vector<std::string> seen;
    Deps d = deps();
    d.Diagnose = [&](const base::Context&, const Reason&) {
      seen.push_back(eng->Snapshot().Detail);
      return std::pair<Reason, std::string>(c.diagnosed, c.detail);
    };
    start(std::move(d));
    eng->Restore("X", false);
    eng->WaitIdle();
    Snapshot s = eng->Snapshot();
    EXPECT_EQ(s.Reason, c.wantReason);
    EXPECT_EQ(s.Detail, c.wantDetail);
    EXPECT_EQ(ChooseNames(), c.wantNames);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "проверяю, где рвётся");
    EXPECT_EQ(logged("диагноз уточнил причину: node_unreachable → dns_broken "
                     "(DNS провайдера не отвечает)"),
              c.diagnosed == "dns_broken");
    eng->Stop();
    eng.reset();
  }
}

TEST_F(EngineTest, NoNetworkIsRecheckedNotReconnected) {
  std::string fp;
  int fpCalls = 0;
  chooseFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
    return base::Fail(base::Error::New("нет ответа"));
  };
  Deps d = deps();
  d.NetFingerprint = [&] {
    std::lock_guard lk(mu);
    fpCalls++;
    return fp;
  };
  d.Diagnose = [](const base::Context&, const Reason&) {
    return std::pair<Reason, std::string>(std::string(NoNetwork), "нет сети");
  };
  start(std::move(d));
  eng->Restore("", false);
  eng->WaitIdle();
  ASSERT_EQ(eng->Snapshot().Reason, NoNetwork);
  EXPECT_TRUE(eng->Snapshot().Resuming);

  base::Time failed = clock.Now();
  int calls = profilesCalls;
  while (fpCalls == 0 && clock.Now() - failed < seconds(100)) advance(seconds(1));
  double after = std::chrono::duration<double>(clock.Now() - failed).count();
  EXPECT_GE(after, 48 - 1);
  EXPECT_LE(after, 72 + 1);
  EXPECT_EQ(profilesCalls, calls);  // a re-check, not a connect
  EXPECT_EQ(eng->Snapshot().Reason, NoNetwork);

  {
    std::lock_guard lk(mu);
    fp = "wifi-1";
    chooseFn = nullptr;
  }
  advance(seconds(73));
  EXPECT_EQ(eng->Snapshot().State, Connected);
  EXPECT_TRUE(logged("сеть появилась (проверка сети), возобновляю подключение"));
}

TEST_F(EngineTest, AnotherTunnelRefusesTheAttempt) {
  int diagnoses = 0;
  Deps d = deps();
  d.Diagnose = [&](const base::Context&, const Reason& r) {
    diagnoses++;
    return std::pair<Reason, std::string>(r, "");
  };
  start(std::move(d));
  EXPECT_EQ(eng->Snapshot().Conflict, "");
  {
    std::lock_guard lk(mu);
    foreign = "wg-corp";
  }
  eng->Restore("", true);
  eng->WaitIdle();
  // The attempt's own finding reaches the copies at once.
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.Conflict, "wg-corp");
  EXPECT_EQ(s.Reason, SystemConflict);
  EXPECT_EQ(s.Detail, "wg-corp");
  EXPECT_EQ(diagnoses, 0);
  EXPECT_EQ(releases, 2);  // at teardown and again after
  EXPECT_THAT(Wants(), ElementsAre(true, false));

  // A user's connect with the kill switch is refused before it changes
  // anything: the kill switch never goes up to cut the other tunnel off.
  {
    std::lock_guard lk(mu);
    steps.clear();
  }
  EXPECT_EQ(eng->Connect(base::Context(), "", true).Message(),
            "работает другой туннель (интерфейс wg-corp): два туннеля одновременно ломают "
            "маршруты обоим");
  EXPECT_THAT(Steps(), ElementsAre("want", "release", "unwant", "release"));
  EXPECT_EQ(eng->Snapshot().Reason, SystemConflict);
}

TEST_F(EngineTest, StopKeepsTheKillSwitchOnlyForAWantedTunnel) {
  for (bool killSwitch : {true, false}) {
    SCOPED_TRACE(killSwitch);
    releases = 0;
    start();
    ASSERT_FALSE(eng->Connect(base::Context(), "", killSwitch));
    auto sess = lastSession();
    int before = releases;
    eng->Stop();
    EXPECT_EQ(sess->rebuilds, killSwitch ? 1 : 0);
    EXPECT_EQ(sess->closes, killSwitch ? 0 : 1);
    EXPECT_EQ(releases - before, killSwitch ? 0 : 1);
    Snapshot s = eng->Snapshot();
    EXPECT_EQ(s.State, Offline);
    EXPECT_EQ(s.Reason, Stopped);
    EXPECT_EQ(s.Detail, "служба остановлена");
    eng.reset();
  }
}

// A stop of the service, whether it lands between two retries or inside a
// retry's or a restore's choice, keeps the user's wish and the kill switch,
// so the next start restores the tunnel behind it.
TEST_F(EngineTest, StopKeepsTheWishWhenItLandsDuringAnAttempt) {
  enum Moment { Between, InRetry, InRestore };
  for (Moment m : {Between, InRetry, InRestore}) {
    SCOPED_TRACE(m);
    releases = 0;
    {
      std::lock_guard lk(mu);
      wants.clear();
      chooseFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
        return base::Fail(base::Error::New("ни один путь не ответил"));
      };
    }
    while (chosenSignal.TryRecv()) {
    }
    start();
    if (m == InRestore) {
      {
        std::lock_guard lk(mu);
        chooseFn = [](const base::Context& ctx, const std::string&) -> base::Result<core::Profile> {
          ctx.WaitDone();
          return base::Fail(ctx.Err());
        };
      }
      eng->Restore("🇩🇪 Берлин", true);
      ASSERT_TRUE(chosenSignal.Recv());
    } else {
      ASSERT_EQ(eng->Connect(base::Context(), "🇩🇪 Берлин", true).Message(),
                "ни один путь не ответил");
      ASSERT_TRUE(chosenSignal.Recv());
      eng->WaitIdle();
      if (m == InRetry) {
        {
          std::lock_guard lk(mu);
          chooseFn = [](const base::Context& ctx,
                        const std::string&) -> base::Result<core::Profile> {
            ctx.WaitDone();
            return base::Fail(ctx.Err());
          };
        }
        clock.Advance(seconds(13));  // past the first retry's delay with its jitter
        ASSERT_TRUE(chosenSignal.Recv());
      }
    }
    eng->Stop();
    EXPECT_EQ(releases, 0);
    EXPECT_THAT(Wants(), ElementsAre(true));
    EXPECT_EQ(eng->Snapshot().Reason, Stopped);
    eng.reset();
  }
}

TEST_F(EngineTest, AttemptEndsBeforeTheReply) {
  chooseFn = [](const base::Context&, const std::string&) -> base::Result<core::Profile> {
    return base::Fail(base::Error::New("нет ответа"));
  };
  start();
  std::atomic<bool> ran{false};
  Reason seen;
  apiserver::ConnTiming timing;
  eng->OnAttempt([&](const apiserver::ConnTiming& t, bool recovery) {
    seen = eng->Snapshot().Reason;
    timing = t;
    EXPECT_FALSE(recovery);
    ran = true;
  });
  EXPECT_TRUE(eng->Connect(base::Context(), "", false));
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen, NodeUnreachable);
  EXPECT_FALSE(timing.OK);
  EXPECT_EQ(timing.Reason, netreport::reason::For(NodeUnreachable, base::Error()));
  EXPECT_EQ(eng->Metrics().ConnectFails, 1);
}

TEST_F(EngineTest, EachRequestGetsItsOwnOutcome) {
  // The first connect meets another tunnel; a restore queued behind it is
  // held in its own attempt while the first is answered.
  // The engine calls these until it stops, after the test body: they hold
  // what they share with it.
  struct Held {
    base::Chan<int> gate{1};
    std::atomic<bool> queued{false}, hold{false};
  };
  auto held = std::make_shared<Held>();
  foreign = "wg0";
  Deps d = deps();
  d.ReleaseGuard = [this, held] {
    if (!held->queued.exchange(true)) {
      {
        std::lock_guard lk(mu);
        foreign.clear();
      }
      held->hold = true;
      eng->Restore("🇳🇱 Амстердам", false);
    }
    return base::Error();
  };
  profilesFn = [this, held](const base::Context& ctx) -> base::Result<Profiles> {
    if (held->hold.exchange(false)) held->gate.Recv(ctx);
    std::lock_guard lk(mu);
    return list;
  };
  start(std::move(d));
  Outcome first = eng->ConnectOutcome(base::Context(), "🇩🇪 Берлин", false);
  EXPECT_TRUE(first.Err);
  EXPECT_EQ(first.Reason, SystemConflict);
  EXPECT_TRUE(first.Profile.Name.empty());
  held->gate.Send(1);
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().Profile.Name, "🇳🇱 Амстердам");

  Outcome sw = eng->SwitchOutcome(base::Context(), "🇩🇪 Франкфурт");
  EXPECT_FALSE(sw.Err) << sw.Err.Message();
  EXPECT_EQ(sw.Profile.Name, "🇩🇪 Франкфурт");
  Outcome up = eng->ConnectOutcome(base::Context(), "🇩🇪 Берлин", false);
  EXPECT_FALSE(up.Err);
  EXPECT_TRUE(up.Reason.empty());
  EXPECT_EQ(up.Profile.Name, "🇩🇪 Берлин");

  // A caller that gave up has its context's error and no reason.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Outcome gone = eng->ConnectOutcome(ctx, "🇩🇪 Берлин", false);
  EXPECT_TRUE(gone.Err);
  EXPECT_TRUE(gone.Reason.empty());
}

TEST_F(EngineTest, DetachForgetsOnlyTheCurrentSession) {
  start();
  ASSERT_FALSE(eng->Connect(base::Context(), "", false));
  auto sess = lastSession();
  uint64_t epoch = eng->Snapshot().Epoch;
  ASSERT_FALSE(eng->Detach(base::Context(), std::make_shared<PlainSession>(prof("чужая"))));
  eng->WaitIdle();
  EXPECT_EQ(eng->Snapshot().State, Connected);
  EXPECT_EQ(eng->Snapshot().Epoch, epoch);

  ASSERT_FALSE(eng->Detach(base::Context(), sess));
  eng->WaitIdle();
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.State, Offline);
  EXPECT_EQ(s.Reason, Stopped);
  EXPECT_EQ(sess->closes, 0);
  EXPECT_EQ(sess->rebuilds, 0);
}

TEST_F(EngineTest, AttachAdoptsTheSession) {
  start();
  auto sess = std::make_shared<FakeSession>(prof("🇳🇱 Амстердам"));
  ASSERT_FALSE(eng->Attach(base::Context(), sess, true));
  Snapshot s = eng->Snapshot();
  EXPECT_EQ(s.State, Connected);
  EXPECT_EQ(s.Profile.Name, "🇳🇱 Амстердам");
  EXPECT_EQ(s.Since, clock.Now());
  EXPECT_THAT(Wants(), ElementsAre(true));
  eng->Stop();
  EXPECT_EQ(sess->rebuilds, 1);  // wanted behind the kill switch
}

// Asking the system is slow: one copy asks, the others meanwhile take the
// last answer rather than wait or ask too.
TEST_F(EngineTest, OneCopyAsksForAConflictWhileTheOthersTakeTheLastAnswer) {
  std::mutex gm;
  std::condition_variable gcv;
  int asks = 0;
  bool release = false;
  Deps d = deps();
  d.ForeignTunnel = [&] {
    std::unique_lock lk(gm);
    if (++asks != 2) return std::string(asks == 1 ? "wg-old" : "wg-new");
    gcv.notify_all();
    gcv.wait(lk, [&] { return release; });
    return std::string("wg-new");
  };
  start(std::move(d));
  EXPECT_EQ(eng->Snapshot().Conflict, "wg-old");
  clock.Advance(seconds(1));
  std::thread asking([&] { EXPECT_EQ(eng->Snapshot().Conflict, "wg-new"); });
  {
    std::unique_lock lk(gm);
    gcv.wait(lk, [&] { return asks == 2; });
  }
  EXPECT_EQ(eng->Snapshot().Conflict, "wg-old");
  {
    std::lock_guard lk(gm);
    release = true;
  }
  gcv.notify_all();
  asking.join();
  EXPECT_EQ(eng->Snapshot().Conflict, "wg-new");
  std::lock_guard lk(gm);
  EXPECT_EQ(asks, 2);
}

#ifndef NDEBUG
TEST_F(EngineTest, CallbacksUnderTheLockMustNotCallTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Deps d = deps();
        d.NetFingerprint = [this] {
          eng->ReportHealth(true, "");
          return std::string("fp");
        };
        start(std::move(d));
        (void)eng->Attach(base::Context(), std::make_shared<PlainSession>(prof("🇩🇪 Берлин")),
                          false);
      },
      "lockedBy");
}
#endif

}  // namespace
}  // namespace jux::engine
