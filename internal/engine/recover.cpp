// Network changes, resume, recovery of a lost path (first in place under the
// running tunnel, then by a full rebuild) and the named repairs. All of it
// runs in the loop's task.
#include "internal/engine/engine.h"
#include "internal/path/order.h"
#include "lib/base/text.h"

namespace jux::engine {

namespace {
constexpr base::Duration kSettleQuiet = std::chrono::seconds(2);
constexpr base::Duration kSettleLimit = std::chrono::seconds(15);
// Bounds a repair in place when deps_.RecoverHold is zero; a negative RecoverHold skips that
// repair and leads straight to a rebuild.
constexpr base::Duration kRecoverHold = std::chrono::seconds(30);
constexpr base::Duration kRepairEvery = std::chrono::seconds(120);
constexpr int kRepairStop = 3;
}  // namespace

// ---- settling a burst of network events ----

base::Duration Engine::settleQuiet() const {
  // The dependency can only shorten the quiet time: zero, a negative value, or 2 s and more all
  // give kSettleQuiet.
  base::Duration d = deps_.SettleQuiet;
  return d > base::Duration(0) && d < kSettleQuiet ? d : kSettleQuiet;
}

void Engine::joinBurst(std::vector<std::string> notes) {
  for (std::string& n : notes) burst_.push_back(std::move(n));
  base::Time now = clock_.Now();
  // Set by the first note alone, so the limit counts from the start of the burst. Notes at 0, 1
  // and 2 s settle at 4 s; with a note every second, the one at 15 s settles at once.
  if (!burstStart_) burstStart_ = now;
  // Replaced, not extended: a burst settles after its latest event, or at
  // once when it has gone on for the limit.
  if (settle_) settle_->Stop();
  settle_.reset();
  std::shared_ptr<Signals> sig = sig_;
  uint64_t gen;
  {
    std::lock_guard lk(sig->mu);
    // Stop() may come too late for a callback that is already running. The new generation makes
    // such a callback return without signalling.
    gen = ++sig->settleGen;
    sig->settleFired = false;
  }
  auto fire = [sig, gen] {
    std::lock_guard lk(sig->mu);
    if (sig->settleGen != gen) return;
    sig->settleFired = true;
    sig->cv.notify_all();
  };
  if (now - *burstStart_ >= kSettleLimit) {
    // fire takes sig->mu itself, so the block above must have released it by now.
    fire();
  } else {
    settle_ = clock_.AfterFunc(settleQuiet(), fire);
  }
}

// Clears the notes too, so the loop joins them into its text before calling this.
void Engine::forgetBurst() {
  burst_.clear();
  burstStart_.reset();
  if (settle_) settle_->Stop();
  settle_.reset();
  std::lock_guard lk(sig_->mu);
  sig_->settleGen++;
  sig_->settleFired = false;
}

// True means the path answers, or that there is no Verify to ask.
bool Engine::verify(const base::Context& ctx) { return !deps_.Verify || !deps_.Verify(ctx); }

// Compares the present fingerprint with fp_, stored when the path last came up. Same network:
// verify the path. Another one: recover. None: wait with the session kept. The retry timer also
// comes here while the reason is NoNetwork.
void Engine::onSettled(const base::Context& ctx, const std::string& what) {
  std::string fp = fingerprint();
  auto [st, r] = stateReason();
  bool up = IsUp(st);
  bool rebuilding = st == Recovering;
  std::string old;
  {
    std::shared_lock lk(mu_);
    old = fp_;
  }
  if (!fp.empty()) {
    // Recovering counts as well: a session kept through a network loss needs only a check when the
    // same network returns, not a rebuild.
    if (fp == old && (up || rebuilding)) {
      logf("сеть та же после «{}», проверяю путь", what);
      if (!verify(ctx)) {
        pathDied();
        recoverWith(ctx, "сеть та же, путь не отвечает", true);
        return;
      }
      set(Connected, "", "");
    } else if (up || rebuilding) {
      recoverNet(ctx, "сеть изменилась: " + what);
    } else if (st == Offline && resumable()) {
      logf("сеть появилась ({}), возобновляю подключение", what);
      connectCmd rec = want_;
      rec.auto_ = true;
      if (base::Error err = connect(ctx, rec, false)) {
        logf("возобновление не удалось: {}", err.Message());
      }
    }
    return;
  }
  if (up) {
    // The session stays: the same network may come back under it.
    set(Recovering, NoNetwork, "нет сети, жду: " + what);
  } else if (st == Offline && resumable()) {
    set(Offline, NoNetwork, "нет сети");
  }
}

// A path that answers keeps its state unchanged. Recovering is left alone here; a settled burst or
// the timed network recheck moves it on.
void Engine::onResume(const base::Context& ctx) {
  State st = stateReason().first;
  if (IsUp(st)) {
    if (!verify(ctx)) {
      pathDied();
      recoverNet(ctx, "после пробуждения путь не отвечает");
    }
    return;
  }
  if (st == Offline && resumable()) {
    connectCmd rec = want_;
    // Lets fail() run the diagnosis if this attempt breaks. Only the copy is marked, so want_
    // stays as it was.
    rec.auto_ = true;
    (void)connect(ctx, rec, false);
  }
}

// ---- recovery ----

void Engine::recoverWith(const base::Context& ctx, const std::string& why, bool allow) {
  // Once the service stops or the user disconnects nothing is repaired or
  // rebuilt (either may have just ended the switch that failed): the loop's
  // last teardown, or the disconnect's, follows.
  if (ending()) return;
  if (allow) {
    // A repair ended by Disconnect, Detach or Stop leaves the rest to the
    // command that ended it: a rebuild here would fight the user's wish.
    InPlace r = repairInPlace(ctx, why);
    if (r == InPlace::Repaired || r == InPlace::Cancelled) return;
  }
  // Asked again because a stop or disconnect may have arrived while the repair ran.
  if (ending()) return;
  connectCmd rec = want_;
  rec.auto_ = true;
  set(Recovering, "", why);
  // Keeping the kill switch here covers the gap between closing the old path and opening the new
  // one.
  teardownWith("", "", rec.KillSwitch);
  if (base::Error err = connect(ctx, rec, true))
    logf("восстановление не удалось: {}", err.Message());
}

// Failed tells recoverWith to rebuild; Repaired and Cancelled both tell it to do nothing more.
// Once startAttempt has run, each return must call end() first.
Engine::InPlace Engine::repairInPlace(const base::Context& ctx, const std::string& why) {
  std::shared_ptr<Session> sess;
  core::Profile current;
  {
    std::shared_lock lk(mu_);
    sess = sess_;
    current = snap_.Profile;
  }
  auto* sw = sess ? dynamic_cast<Switcher*>(sess.get()) : nullptr;
  if (!sw) return InPlace::Failed;
  base::Duration hold = deps_.RecoverHold == base::Duration(0) ? kRecoverHold : deps_.RecoverHold;
  if (hold <= base::Duration(0)) return InPlace::Failed;
  // Without a network no replacement could come up. The check is skipped when there is no
  // NetFingerprint to ask.
  if (deps_.NetFingerprint && fingerprint().empty()) return InPlace::Failed;

  auto [actx, end] = startAttempt(ctx);
  if (actx.Done()) {
    end();
    return InPlace::Cancelled;
  }
  set(Recovering, "", why);
  base::Time deadline = clock_.Now() + hold;
  for (int try_ = 0;; try_++) {
    // Try 0 raises the same profile again; later tries, or a profile without a name, let hotSwitch
    // pick a replacement.
    if (try_ == 0 && !current.Name.empty()) {
      if (!sw->Switch(actx, current)) {
        {
          std::unique_lock lk(mu_);
          snap_.Since = clock_.Now();
          // The path may now stand on another network, so later comparisons in onSettled must use
          // the new fingerprint.
          fp_ = fingerprint();
        }
        set(Connected, "", "");
        logf("путь {} поднят заново под туннелем", current.Name);
        end();
        return InPlace::Repaired;
      }
    } else if (!hotSwitch(actx, "", why, std::nullopt)) {
      end();
      return InPlace::Repaired;
    }
    if (actx.Done() || clock_.Now() >= deadline) break;
    set(Recovering, "", why);
    // The wait is cut to the time left, so the last try falls on the deadline: with a 30 s hold,
    // tries come near 5, 15 and 30 s.
    base::Duration wait = std::min(deadline - clock_.Now(), path::Backoff(steps_, try_) / 2);
    if (!sleep(actx, wait)) {
      end();
      return InPlace::Cancelled;
    }
  }
  set(Recovering, "", why);
  // The loop also breaks on a cancelled context, so running out of time must be told apart from
  // being ended: only the former may lead to a rebuild.
  bool cancelled = actx.Done() || stopCtx_.Done();
  if (!cancelled) {
    logf("замена под туннелем за {} не нашлась — снимаю и подключаюсь заново",
         base::FormatDuration(hold));
  }
  end();
  return cancelled ? InPlace::Cancelled : InPlace::Failed;
}

// ---- named repairs ----

base::Error Engine::onRepair(const base::Context& ctx, const std::string& action) {
  repairStat& stat = repairs_[action];
  // Refusals here and below return before the stat changes, so they neither add a failure nor
  // restart the interval.
  if (stat.failures >= kRepairStop) {
    return base::Errorf("действие {} не помогло {} раза подряд, автопочинка остановлена", action,
                        stat.failures);
  }
  base::Time now = clock_.Now();
  if (stat.last != base::Time() && now - stat.last < kRepairEvery) {
    auto ago = std::chrono::round<std::chrono::seconds>(now - stat.last);
    return base::Errorf("действие {} уже выполнялось {} назад, не чаще раза в {}", action,
                        base::FormatDuration(ago), base::FormatDuration(kRepairEvery));
  }
  // Stamped before the work, so failed runs count too: a rebuild_path that failed at 0 s is
  // refused at 5 s and allowed again from 120 s.
  stat.last = now;
  State st = stateReason().first;
  bool up = IsUp(st);

  base::Error err;
  if (action == "rebuild_path") {
    if (up) {
      recoverWith(ctx, "починка: переподнять путь", true);
      // recoverWith returns nothing, so its result is read back from the engine's state.
      err = upOrDetail();
    } else {
      err = base::Error::New("переподнимать нечего: туннель не поднят");
    }
  } else if (action == "switch_node") {
    if (up) {
      const std::string why = "починка: сменить ноду";
      // An error here means the switch failed; recovery then decides whether the repair as a whole
      // succeeded.
      if (switchAttempt(ctx, "", why, std::nullopt)) {
        recoverWith(ctx, why, true);
        err = upOrDetail();
      }
    } else {
      err = base::Error::New("менять ноду не под чем: туннель не поднят");
    }
  } else if (action == "rollback_leftovers" && up) {
    err = base::Error::New("под поднятым туннелем это не остатки, а текущий путь");
  } else {
    err = runRepair(ctx, action);
  }

  if (err) {
    // Repairs turned down for the tunnel's state, or unknown by name, count here as well; three in
    // a row block the action.
    stat.failures++;
    logf("починка {} не удалась ({} подряд): {}", action, stat.failures, err.Message());
    return err;
  }
  stat.failures = 0;
  logf("починка {} выполнена", action);
  return {};
}

base::Error Engine::runRepair(const base::Context& ctx, const std::string& action) {
  auto it = deps_.Repairs.find(action);
  // An entry holding an empty function is treated as missing, since it cannot be called.
  if (it == deps_.Repairs.end() || !it->second) {
    return base::Errorf("действие {} недоступно", base::Quote(action));
  }
  return it->second(ctx);
}

}  // namespace jux::engine
