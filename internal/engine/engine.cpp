// The engine's public side: posting commands and waiting for answers, the
// event slot, snapshots and stop. Everything here may run in any task.
#include "internal/engine/engine.h"

#include <cassert>

#include "internal/path/order.h"
#include "internal/transport/transport.h"

namespace jux::engine {

const base::Error ErrNeedLogin = base::Error::New("нужен вход");
const base::Error& ErrPQ = transport::ErrPQ;

namespace {

bool isResumableReason(std::string_view r) {
  return r == NoNetwork || r == NodeUnreachable || r == TunnelFailed;
}

// The engine whose lock this task holds while it runs a callback.
thread_local const Engine* lockedBy = nullptr;

}  // namespace

Engine::callingOut::callingOut(const Engine* e) { lockedBy = e; }
Engine::callingOut::~callingOut() { lockedBy = nullptr; }

std::unique_ptr<Engine> Engine::New(Deps deps) {
  return std::unique_ptr<Engine>(new Engine(std::move(deps)));
}

Engine::Engine(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.Clock ? *deps_.Clock : base::RealClock()),
      steps_(path::BackoffSteps()),
      meter_(clock_) {
  if (!deps_.ForeignTunnel) deps_.ForeignTunnel = [] { return std::string(); };
  if (!deps_.Logf) deps_.Logf = [](const std::string&) {};
  snap_.Changed = clock_.Now();
  std::tie(stopCtx_, stopCancel_) = base::WithCancel(base::Context());
  loop_ = std::thread([this] { loop(); });
}

Engine::~Engine() { Stop(); }

void Engine::checkNotLocked() const {
  // A callback run under the engine's lock called the engine: it would
  // deadlock on the lock or on the loop.
  assert(lockedBy != this);
}

// ---- commands ----

void Engine::notifyLoop() {
  std::lock_guard lk(sig_->mu);
  sig_->cv.notify_all();
}

base::Error Engine::post(command cmd, const base::Context& ctx) {
  checkNotLocked();
  if (ctx.Done()) return ctx.Err();
  if (!cmds_.Send(std::move(cmd), ctx)) return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  notifyLoop();
  return {};
}

base::Error Engine::await(const Reply& reply, const base::Context& ctx) {
  std::optional<base::Error> r = reply->Recv(ctx);
  if (!r) return ctx.Err();
  return *r;
}

base::Error Engine::call(command cmd, const Reply& reply, const base::Context& ctx) {
  if (base::Error err = post(std::move(cmd), ctx)) return err;
  return await(reply, ctx);
}

base::Error Engine::Connect(const base::Context& ctx, std::string name, bool killSwitch) {
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  return call(connectCmd{std::move(name), killSwitch, reply, false, false}, reply, ctx);
}

Outcome Engine::callFor(command cmd, const Reply& reply, const OutcomeSlot& slot,
                        const base::Context& ctx) {
  if (base::Error err = post(std::move(cmd), ctx)) return Outcome{err, {}, {}};
  std::optional<base::Error> r = reply->Recv(ctx);
  if (!r) return Outcome{ctx.Err(), {}, {}};
  // The loop wrote the slot before it replied.
  return *slot;
}

Outcome Engine::ConnectOutcome(const base::Context& ctx, std::string name, bool killSwitch) {
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  auto slot = std::make_shared<Outcome>();
  return callFor(connectCmd{std::move(name), killSwitch, reply, false, false, slot}, reply, slot,
                 ctx);
}

void Engine::Restore(std::string name, bool killSwitch) {
  if (killSwitch) guardedRestores_++;
  if (post(restoreCmd{std::move(name), killSwitch}, stopCtx_) && killSwitch) guardedRestores_--;
}

base::Error Engine::Disconnect(const base::Context& ctx) {
  // Counted before the cancel, so that what the loop begins after it (the
  // recovery that a cancelled switch falls back to, a retry) ends at once
  // too, rather than holding the disconnect behind it.
  disconnecting_++;
  cancelAttempt();
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  if (base::Error err = post(disconnectCmd{reply}, ctx)) {
    disconnecting_--;
    return err;
  }
  return await(reply, ctx);
}

base::Error Engine::SetKillSwitch(const base::Context& ctx, bool on,
                                  std::function<base::Error()> apply) {
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  return call(killSwitchCmd{on, std::move(apply), reply}, reply, ctx);
}

base::Error Engine::Attach(const base::Context& ctx, std::shared_ptr<Session> sess,
                           bool killSwitch) {
  if (!sess) return base::Error::New("пустая сессия");
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  return call(attachCmd{std::move(sess), killSwitch, reply}, reply, ctx);
}

base::Error Engine::Detach(const base::Context& ctx, std::shared_ptr<Session> sess) {
  cancelAttempt();
  return post(detachCmd{std::move(sess), nullptr}, ctx);
}

base::Error Engine::Switch(const base::Context& ctx, std::string name) {
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  return call(switchCmd{std::move(name), std::nullopt, reply}, reply, ctx);
}

Outcome Engine::SwitchOutcome(const base::Context& ctx, std::string name) {
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  auto slot = std::make_shared<Outcome>();
  return callFor(switchCmd{std::move(name), std::nullopt, reply, slot}, reply, slot, ctx);
}

base::Error Engine::SwitchExact(const base::Context& ctx, const core::Profile& p) {
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  return call(switchCmd{p.Name, p, reply}, reply, ctx);
}

base::Error Engine::Repair(const base::Context& ctx, std::string action) {
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  return call(repairCmd{std::move(action), reply}, reply, ctx);
}

void Engine::cancelAttempt() {
  // Called outside attemptMu_: cancelling runs the context's callbacks, and
  // no two of the engine's locks are held together. A cancel that has just
  // been cleared is harmless to call.
  std::function<void()> cancel;
  {
    std::lock_guard lk(attemptMu_);
    cancel = attempt_;
  }
  if (cancel) cancel();
}

// ---- the event slot ----

void Engine::kick() {
  // A signal already pending absorbs this one; the loop takes the whole slot.
  if (wake_.TrySend(1)) notifyLoop();
}

void Engine::postHealth(bool ok, std::string detail, uint64_t epoch, bool confirmed) {
  checkNotLocked();
  {
    std::lock_guard lk(evMu_);
    bool keep = evHealth_ && evHealth_->confirmed && !confirmed && evHealth_->epoch == epoch;
    if (!keep) evHealth_ = healthCmd{ok, std::move(detail), epoch, confirmed};
  }
  kick();
}

void Engine::ReportHealth(bool ok, std::string detail) {
  postHealth(ok, std::move(detail), 0, false);
}

void Engine::ReportHealthFor(uint64_t epoch, bool ok, std::string detail) {
  postHealth(ok, std::move(detail), epoch, false);
}

void Engine::ReportDead(uint64_t epoch, std::string detail) {
  postHealth(false, std::move(detail), epoch, true);
}

void Engine::NetworkChanged(std::string what) {
  checkNotLocked();
  {
    std::lock_guard lk(evMu_);
    if (evNet_.size() < 16) evNet_.push_back(std::move(what));
  }
  kick();
}

void Engine::Resumed() {
  checkNotLocked();
  {
    std::lock_guard lk(evMu_);
    evResume_ = true;
  }
  kick();
}

std::tuple<std::vector<std::string>, bool, std::optional<Engine::healthCmd>> Engine::takeEvents() {
  std::lock_guard lk(evMu_);
  std::tuple<std::vector<std::string>, bool, std::optional<healthCmd>> out{
      std::move(evNet_), evResume_, std::move(evHealth_)};
  evNet_.clear();
  evResume_ = false;
  evHealth_.reset();
  return out;
}

// ---- reading ----

engine::Snapshot Engine::Snapshot() {
  checkNotLocked();
  engine::Snapshot s;
  {
    std::shared_lock lk(mu_);
    s = snap_;
  }
  s.Conflict = conflict();
  s.Resuming = s.State == Offline && wanted_.load() && isResumableReason(s.Reason);
  return s;
}

// Asking the system walks every interface: a status poll asks at most once
// a kConflictFresh, and while one caller asks the others take the last
// answer rather than queue behind it.
std::string Engine::conflict() {
  std::unique_lock ask(askMu_, std::try_to_lock);
  {
    std::lock_guard lk(conflictMu_);
    bool fresh = conflictAt_ && clock_.Now() - *conflictAt_ < kConflictFresh;
    if (fresh || (conflictAt_ && !ask.owns_lock())) return conflict_;
  }
  if (!ask.owns_lock()) {
    ask.lock();
    std::lock_guard lk(conflictMu_);
    if (conflictAt_ && clock_.Now() - *conflictAt_ < kConflictFresh) return conflict_;
  }
  base::Time at = clock_.Now();
  std::string other = deps_.ForeignTunnel();
  std::lock_guard lk(conflictMu_);
  if (!conflictAt_ || *conflictAt_ <= at) {
    conflict_ = other;
    conflictAt_ = at;
  }
  return other;
}

// The loop's own check is fresh: copies report it at once.
void Engine::noteConflict(const std::string& other) {
  std::lock_guard lk(conflictMu_);
  conflict_ = other;
  conflictAt_ = clock_.Now();
}

apiserver::ConnMetrics Engine::Metrics() { return meter_.Snapshot(); }

void Engine::OnAttempt(std::function<void(const apiserver::ConnTiming&, bool)> fn) {
  meter_.OnDone(std::move(fn));
}

void Engine::Stop() {
  checkNotLocked();
  std::call_once(stopOnce_, [this] {
    stopCancel_();
    {
      std::lock_guard lk(sig_->mu);
      sig_->stop = true;
      sig_->cv.notify_all();
    }
    cancelAttempt();
  });
  std::lock_guard lk(joinMu_);
  if (loop_.joinable()) loop_.join();
}

void Engine::WaitIdle() {
  std::unique_lock lk(sig_->mu);
  sig_->idleCv.wait(
      lk, [&] { return (sig_->idle && !readyLocked()) || sig_->sleeping || sig_->ended; });
}

// ---- helpers of the loop that touch the lock ----

void Engine::logf(const std::string& line) { deps_.Logf(line); }

void Engine::set(std::string_view state, std::string_view reason, std::string_view detail) {
  std::unique_lock lk(mu_);
  if (snap_.State != state || snap_.Reason != reason || snap_.Detail != detail) {
    std::string desc;
    if (!reason.empty() && !detail.empty()) {
      desc = fmt::format(" ({}: {})", reason, detail);
    } else if (!reason.empty() || !detail.empty()) {
      desc = fmt::format(" ({})", reason.empty() ? detail : reason);
    }
    callingOut c(this);
    deps_.Logf(fmt::format("состояние: {} → {}{}", snap_.State, state, desc));
  }
  snap_.State = std::string(state);
  snap_.Reason = std::string(reason);
  snap_.Detail = std::string(detail);
  snap_.Changed = clock_.Now();
  snap_.Epoch++;
  if (state == Offline) {
    snap_.Profile = core::Profile();
    snap_.Since = base::Time();
  }
}

bool Engine::ending() const { return stopCtx_.Done() || disconnecting_.load() > 0; }

std::string Engine::fingerprint() {
  if (!deps_.NetFingerprint) return "?";
  callingOut c(this);
  return deps_.NetFingerprint();
}

void Engine::storeWanted(bool v) {
  bool old = wanted_.exchange(v);
  if (old != v && deps_.WantChanged) deps_.WantChanged(v);
}

void Engine::setWant(const connectCmd& rec) {
  want_ = rec;
  want_.reply = nullptr;
  storeWanted(rec.wanted);
}

std::pair<State, Reason> Engine::stateReason() {
  std::shared_lock lk(mu_);
  return {snap_.State, snap_.Reason};
}

int Engine::pqFail() {
  std::unique_lock lk(mu_);
  return ++snap_.PQFails;
}

void Engine::pqReset() {
  std::unique_lock lk(mu_);
  snap_.PQFails = 0;
}

bool Engine::resumable() {
  auto [st, r] = stateReason();
  return st == Offline && want_.wanted && isResumableReason(r);
}

std::pair<base::Context, std::function<void()>> Engine::startAttempt(const base::Context& ctx) {
  auto [actx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lk(attemptMu_);
    attempt_ = cancel;
  }
  // Stop and Disconnect cancel the attempt they find; one that a handler
  // begins after that ends here, at once. Disconnect counts itself before
  // it looks for the attempt, and this looks at the count after storing
  // the attempt, so one of the two always sees the other.
  if (ending()) cancel();
  return {actx, [this, cancel] {
            {
              std::lock_guard lk(attemptMu_);
              attempt_ = nullptr;
            }
            cancel();
          }};
}

}  // namespace jux::engine
