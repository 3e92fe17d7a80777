// The loop: the engine's one task. It takes commands, events and timer
// expiries one at a time and runs every attempt itself, so no two attempts,
// teardowns or switches ever overlap.
//
// Its wait covers five sources: the command queue, the settle timer, the wake
// signal, stop and the retry timer. Each source signals one condition (under
// Signals::mu) after it becomes ready, and readiness is checked under that
// same lock, so no signal is lost between the check and the wait.
#include <fmt/ranges.h>

#include "internal/engine/engine.h"
#include "internal/netreport/reason/reason.h"
#include "internal/path/order.h"

namespace jux::engine {

namespace {
constexpr int kPQLimit = 5;
constexpr base::Duration kDiagnoseLimit = std::chrono::seconds(20);
constexpr base::Duration kNoNetworkRecheck = std::chrono::seconds(60);
constexpr base::Duration kPQRetry = std::chrono::seconds(5);
}  // namespace

bool Engine::emptyProfile(const core::Profile& p) {
  return p.Name.empty() && p.Protocol.empty() && p.Address.empty() && p.Port == 0 &&
         p.Transport.empty() && p.Outbound.empty() && !p.AWG && !p.Via && p.NodeID.empty() &&
         p.EntryFallbacks.empty();
}

void Engine::loop() {
  auto [root, cancelRoot] = base::WithCancel(base::Context());
  root_ = root;
  int n = 0;
  for (;;) {
    armRetry(n);
    std::optional<command> cmd;
    Source src = waitSource(cmd);
    if (src == Source::Stop) break;
    switch (src) {
      case Source::Command:
        handle(*cmd, n);
        break;
      case Source::Settle: {
        std::string what = fmt::format("{}", fmt::join(burst_, "; "));
        forgetBurst();
        onSettled(root_, what);
        break;
      }
      case Source::Wake: {
        auto [notes, resume, report] = takeEvents();
        if (report) onHealth(root_, *report);
        if (resume) onResume(root_);
        if (!notes.empty()) joinBurst(std::move(notes));
        break;
      }
      case Source::Retry: {
        forgetRetry();
        auto [st, r] = stateReason();
        if ((st == Recovering || st == Offline) && r == NoNetwork) {
          onSettled(root_, "проверка сети");
          break;
        }
        n++;
        logf("повторяю подключение (попытка {})", n);
        connectCmd rec{"", want_.KillSwitch, nullptr, want_.wanted, true};
        if (base::Error err = connect(root_, rec, false)) {
          logf("повтор не удался: {}", err.Message());
        }
        break;
      }
      case Source::Stop:
        break;
    }
  }
  // A wanted tunnel behind the kill switch keeps the switch in place, so the
  // next start restores the tunnel without a leak in between; so does the
  // kept wish of a restore the loop had not taken yet.
  teardownWith(Stopped, "служба остановлена",
               (want_.wanted && want_.KillSwitch) || guardedRestores_.load() > 0);
  cancelRoot();
  forgetRetry();
  forgetBurst();
  std::lock_guard lk(sig_->mu);
  sig_->ended = true;
  sig_->idleCv.notify_all();
}

bool Engine::readyLocked() {
  return sig_->stop || cmds_.Len() > 0 || sig_->settleFired || wake_.Len() > 0 || sig_->retryFired;
}

Engine::Source Engine::waitSource(std::optional<command>& cmd) {
  std::unique_lock lk(sig_->mu);
  for (;;) {
    // Stop first: a busy queue must not hold the service's stop.
    Source src = Source::Stop;
    if (sig_->stop) {
      src = Source::Stop;
    } else if (auto c = cmds_.TryRecv()) {
      cmd = std::move(*c);
      src = Source::Command;
    } else if (sig_->settleFired) {
      sig_->settleFired = false;
      src = Source::Settle;
    } else if (wake_.TryRecv()) {
      src = Source::Wake;
    } else if (sig_->retryFired) {
      sig_->retryFired = false;
      src = Source::Retry;
    } else {
      sig_->idle = true;
      sig_->idleCv.notify_all();
      sig_->cv.wait(lk);
      continue;
    }
    sig_->idle = false;
    return src;
  }
}

bool Engine::sleep(const base::Context& ctx, base::Duration d) {
  std::shared_ptr<Signals> sig = sig_;
  uint64_t gen;
  {
    std::lock_guard lk(sig->mu);
    gen = ++sig->sleepGen;
    sig->sleepFired = false;
  }
  auto timer = clock_.AfterFunc(d, [sig, gen] {
    std::lock_guard lk(sig->mu);
    if (sig->sleepGen != gen) return;
    sig->sleepFired = true;
    sig->sleeping = false;
    sig->cv.notify_all();
  });
  uint64_t id = ctx.OnDone([sig] {
    std::lock_guard lk(sig->mu);
    sig->sleeping = false;
    sig->cv.notify_all();
  });
  bool full;
  {
    std::unique_lock lk(sig->mu);
    sig->sleeping = !sig->sleepFired && !ctx.Done();
    sig->idleCv.notify_all();
    sig->cv.wait(lk, [&] { return sig->sleepFired || ctx.Done(); });
    full = sig->sleepFired;
    sig->sleeping = false;
    sig->sleepGen++;
  }
  ctx.RemoveOnDone(id);
  timer->Stop();
  return full;
}

// ---- commands ----

void Engine::handle(command& cmd, int& n) {
  auto answer = [](const Reply& reply, base::Error err) {
    if (reply) reply->TrySend(std::move(err));
  };
  if (auto* c = std::get_if<connectCmd>(&cmd)) {
    connectCmd rec = *c;
    rec.wanted = true;
    rec.reply = nullptr;
    rec.outcome = nullptr;
    // The wish first: a run that ends at any moment after the request finds
    // it at the next start, which raises the kill switch and reconnects.
    setWant(rec);
    pqReset();
    base::Error err = connect(root_, rec, false, true);
    fillOutcome(c->outcome, err);
    answer(c->reply, err);
    n = 0;
  } else if (auto* c = std::get_if<disconnectCmd>(&cmd)) {
    want_ = connectCmd{};
    storeWanted(false);
    pqReset();
    teardown(Stopped, "");
    disconnecting_--;
    answer(c->reply, {});
    n = 0;
  } else if (auto* c = std::get_if<killSwitchCmd>(&cmd)) {
    want_.KillSwitch = c->On;
    answer(c->reply, c->apply ? c->apply() : base::Error());
  } else if (auto* c = std::get_if<restoreCmd>(&cmd)) {
    if (c->KillSwitch) guardedRestores_--;
    onRestore(c->Name, c->KillSwitch);
  } else if (auto* c = std::get_if<attachCmd>(&cmd)) {
    teardownWith("", "", c->killSwitch);
    std::string name;
    {
      std::unique_lock lk(mu_);
      sess_ = c->sess;
      {
        callingOut c(this);
        snap_.Profile = sess_->Profile();
      }
      snap_.Since = clock_.Now();
      fp_ = fingerprint();
      name = snap_.Profile.Name;
    }
    setWant(connectCmd{name, c->killSwitch, nullptr, true, false});
    set(Connected, "", "");
    answer(c->reply, {});
  } else if (auto* c = std::get_if<detachCmd>(&cmd)) {
    bool was = false;
    {
      std::unique_lock lk(mu_);
      if (sess_ && sess_ == c->sess) {
        sess_.reset();
        was = true;
      }
    }
    if (was) set(Offline, Stopped, "");
    answer(c->reply, {});
  } else if (auto* c = std::get_if<switchCmd>(&cmd)) {
    base::Error err = onSwitch(root_, c->Name, c->Profile);
    fillOutcome(c->outcome, err);
    answer(c->reply, err);
  } else if (auto* c = std::get_if<repairCmd>(&cmd)) {
    answer(c->reply, onRepair(root_, c->action));
  } else if (auto* c = std::get_if<healthCmd>(&cmd)) {
    onHealth(root_, *c);
  } else if (auto* c = std::get_if<netCmd>(&cmd)) {
    if (c->resume) {
      onResume(root_);
    } else {
      joinBurst({c->what});
    }
  }
}

void Engine::fillOutcome(const OutcomeSlot& slot, base::Error err) {
  if (!slot) return;
  std::shared_lock lk(mu_);
  slot->Err = std::move(err);
  slot->Reason = snap_.Reason;
  slot->Profile = snap_.Profile;
}

// ---- one attempt ----

base::Error Engine::connect(const base::Context& ctx, connectCmd rec, bool recoveryReconnect,
                            bool holdGuard) {
  auto [actx, end] = startAttempt(ctx);
  apiserver::Stage stage = meter_.Begin(recoveryReconnect || stateReason().first == Recovering);
  base::Error err = attemptSteps(actx, rec, stage, holdGuard);
  // The meter's callback sees the final reason; the caller's reply follows.
  stage.Done(!err, err ? netreport::reason::For(stateReason().second, err) : std::string());
  end();
  return err;
}

base::Error Engine::attemptSteps(const base::Context& actx, connectCmd& rec,
                                 apiserver::Stage& stage, bool holdGuard) {
  std::string other = deps_.ForeignTunnel();
  noteConflict(other);
  if (!other.empty()) {
    base::Error err = base::Errorf(
        "работает другой туннель (интерфейс {}): два туннеля одновременно ломают маршруты обоим",
        other);
    teardownWith(SystemConflict, other, false);
    set(Offline, SystemConflict, other);
    releaseIfUnwanted(rec);
    return err;
  }
  // Up before the attempt changes anything, and only once it goes on: a
  // connect refused for another tunnel never cuts that tunnel off.
  if (holdGuard && rec.KillSwitch && deps_.HoldGuard) {
    if (base::Error err = deps_.HoldGuard()) logf("защита при подключении: {}", err.Message());
  }
  teardownWith("", "", rec.KillSwitch);

  set(Preparing, "", "");
  base::Result<engine::Profiles> profiles = deps_.Profiles(actx, false);
  if (!profiles) {
    base::Error err = profiles.error();
    fail(actx, rec, std::string(base::Is(err, ErrNeedLogin) ? AuthRequired : NoSubscription),
         err.Message());
    return err;
  }
  stage.Prepared();

  set(Racing, "", fmt::format("кандидатов: {}", profiles->size()));
  base::Result<core::Profile> chosen = deps_.Choose(actx, *profiles, rec.Name);
  stage.Raced();
  auto pqOr = [&](const base::Error& err, std::string_view otherwise) {
    if (!base::Is(err, ErrPQ)) return std::string(otherwise);
    int k = pqFail();
    logf("квантовый путь: попытка {} из {} не удалась", k, kPQLimit);
    rec.auto_ = false;  // a post-quantum failure is never diagnosed
    return std::string(PQUnavailable);
  };
  if (!chosen) {
    base::Error err = chosen.error();
    fail(actx, rec, pqOr(err, NodeUnreachable), err.Message());
    return err;
  }
  // An empty profile would open nothing that could be called a path.
  if (emptyProfile(*chosen)) {
    base::Error err = base::Error::New("выбран пустой профиль");
    fail(actx, rec, std::string(NodeUnreachable), err.Message());
    return err;
  }

  set(Connecting, "", chosen->Name);
  base::Result<std::shared_ptr<Session>> sess = deps_.Open(actx, *chosen, rec.KillSwitch);
  stage.Opened();
  if (sess && !*sess) sess = base::Fail(base::Error::New("пустая сессия"));
  if (!sess) {
    base::Error err = sess.error();
    fail(actx, rec, pqOr(err, TunnelFailed), err.Message());
    return err;
  }

  {
    std::unique_lock lk(mu_);
    sess_ = *sess;
    snap_.Profile = *chosen;
    snap_.Since = clock_.Now();
    snap_.PQFails = 0;
    fp_ = fingerprint();
  }
  set(Connected, "", "");
  return {};
}

void Engine::fail(const base::Context& actx, const connectCmd& rec, Reason reason,
                  std::string detail) {
  if (actx.Done()) {
    set(Offline, Stopped, "подключение прервано");
  } else {
    if (rec.auto_ && deps_.Diagnose && reason != AuthRequired) {
      set(stateReason().first, "", "проверяю, где рвётся");
      auto [dctx, dcancel] = base::WithTimeout(actx, kDiagnoseLimit, clock_);
      uint64_t id = stopCtx_.OnDone(dcancel);
      auto [r, d] = deps_.Diagnose(dctx, reason);
      stopCtx_.RemoveOnDone(id);
      dcancel();
      if (!r.empty() && r != reason) {
        logf("диагноз уточнил причину: {} → {} ({})", reason, r, d);
        reason = r;
        detail = d;
      } else if (r == reason && !d.empty()) {
        detail = d;
      }
    }
    set(Offline, reason, detail);
  }
  releaseIfUnwanted(rec);
}

void Engine::releaseIfUnwanted(const connectCmd& rec) {
  // The service's stop is not the user's cancel: the wish and the kill switch
  // stay for the next start, whose restore needs both. The loop's last
  // teardown decides the kill switch from the wish alone.
  if (stopCtx_.Done()) return;
  Reason r;
  int pq;
  {
    std::shared_lock lk(mu_);
    r = snap_.Reason;
    pq = snap_.PQFails;
  }
  bool retryable = r == NoNetwork || r == NodeUnreachable || r == TunnelFailed ||
                   (r == PQUnavailable && pq < kPQLimit);
  if (!retryable) {
    want_.wanted = false;
    storeWanted(false);
  } else if (rec.KillSwitch && (rec.wanted || want_.wanted)) {
    return;  // the kill switch stays up while the engine retries
  }
  if (deps_.ReleaseGuard) (void)deps_.ReleaseGuard();
}

void Engine::teardownWith(std::string_view reason, std::string_view detail, bool keep) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lk(mu_);
    s = std::move(sess_);
    sess_.reset();
  }
  if (s) {
    auto* rb = keep ? dynamic_cast<Rebuilder*>(s.get()) : nullptr;
    if (base::Error err = rb ? rb->CloseForRebuild() : s->Close()) {
      logf("снятие пути: {}", err.Message());
    }
  }
  if (!keep && deps_.ReleaseGuard) {
    if (base::Error err = deps_.ReleaseGuard()) logf("снятие защиты: {}", err.Message());
  }
  if (!reason.empty() || s) set(Offline, reason, detail);
}

// ---- retry ----

void Engine::armRetry(int& n) {
  State st;
  Reason r;
  int pq;
  {
    std::shared_lock lk(mu_);
    st = snap_.State;
    r = snap_.Reason;
    pq = snap_.PQFails;
  }
  bool pqRetry = r == PQUnavailable && pq < kPQLimit;
  if ((st == Recovering || st == Offline) && r == NoNetwork && want_.wanted) {
    if (!retry_) startRetry(path::Jitter(kNoNetworkRecheck));
    return;
  }
  if (st == Offline && want_.wanted && (r == NodeUnreachable || r == TunnelFailed || pqRetry)) {
    if (!retry_) startRetry(pqRetry ? kPQRetry : path::Backoff(steps_, n));
    return;
  }
  forgetRetry();
  n = 0;
}

void Engine::startRetry(base::Duration d) {
  std::shared_ptr<Signals> sig = sig_;
  uint64_t gen;
  {
    std::lock_guard lk(sig->mu);
    gen = ++sig->retryGen;
    sig->retryFired = false;
  }
  retry_ = clock_.AfterFunc(d, [sig, gen] {
    std::lock_guard lk(sig->mu);
    if (sig->retryGen != gen) return;
    sig->retryFired = true;
    sig->cv.notify_all();
  });
}

void Engine::forgetRetry() {
  if (retry_) retry_->Stop();
  retry_.reset();
  std::lock_guard lk(sig_->mu);
  sig_->retryGen++;
  sig_->retryFired = false;
}

void Engine::onRestore(const std::string& name, bool killSwitch) {
  setWant(connectCmd{name, killSwitch, nullptr, true, true});
  base::Error err = connect(root_, want_, false);
  if (!err) return;
  if (!name.empty() && resumable()) {
    logf("«{}» после падения не поднялся ({}), выбираю автоматически", name, err.Message());
    connectCmd rec = want_;
    rec.Name.clear();
    if (base::Error err2 = connect(root_, rec, false)) {
      logf("подключение после падения не удалось: {}", err2.Message());
    }
    return;
  }
  logf("подключение после падения не удалось: {}", err.Message());
}

}  // namespace jux::engine
