#include "internal/account/account.h"
#include "internal/account/internal.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "lib/base/task.h"

namespace jux::account {

namespace {
std::atomic<base::Clock*> packageClock{nullptr};
void stopAtExit();
// At exit, before OpenSSL's own clean-up (registered first, so run last),
// the tasks still at work are cancelled and joined, their threads' exit
// included: none runs on into what the process tears down.
base::TaskGroup& background() {
  static base::TaskGroup* g = [] {
    OPENSSL_init_crypto(0, nullptr);
    auto* g = new base::TaskGroup();  // outlives the exit's stop
    std::atexit(stopAtExit);
    return g;
  }();
  return *g;
}
}  // namespace

void SetClock(base::Clock* c) { packageClock.store(c); }
base::Clock& clock() {
  base::Clock* c = packageClock.load();
  return c ? *c : base::RealClock();
}

void goBackground(std::function<void()> fn) { background().Go(std::move(fn)); }

void WaitBackground() { background().Wait(); }

namespace {
// The background tasks' stop. A stop that has run is replaced by a fresh one,
// so a later start in the same process (tests) begins afresh.
struct Stopping {
  std::mutex mu;  // guards ctx and cancel
  base::Context ctx;
  base::CancelFunc cancel;
  Stopping() { std::tie(ctx, cancel) = base::WithCancel(base::Context::Background()); }
};
Stopping& stopping() {
  static Stopping* s = new Stopping();  // tasks may end after main returns
  return *s;
}
}  // namespace

base::Context backgroundContext() {
  Stopping& s = stopping();
  std::lock_guard lk(s.mu);
  return s.ctx;
}

std::pair<base::Context, base::CancelFunc> untilStopped(const base::Context& ctx) {
  base::Context stop = backgroundContext();
  auto [c, cancel] = base::WithCancel(ctx);
  uint64_t id = stop.OnDone(cancel);
  return {c, [stop, cancel = cancel, id] {
            stop.RemoveOnDone(id);
            cancel();
          }};
}

namespace {
// Cancels what the background tasks wait on.
void cancelBackground() {
  Stopping& s = stopping();
  base::CancelFunc cancel;
  {
    std::lock_guard lk(s.mu);
    cancel = s.cancel;
  }
  cancel();
}

void stopAtExit() {
  cancelBackground();
  background().Stop();
}
}  // namespace

void StopBackground() {
  cancelBackground();
  WaitBackground();
  Stopping& s = stopping();
  std::lock_guard lk(s.mu);
  std::tie(s.ctx, s.cancel) = base::WithCancel(base::Context::Background());
}

base::Result<state::State> loadState() {
  auto st = state::Load();
  if (!st) return base::Fail(apiserver::MakeError(500, st.error()));
  return st;
}

base::Result<state::State> updateState(const std::function<base::Status(state::State&)>& change) {
  bool loaded = false;
  auto st = state::Update([&](state::State& s) {
    loaded = true;
    return change(s);
  });
  if (!st && !loaded) return base::Fail(apiserver::MakeError(500, st.error()));
  return st;
}

}  // namespace jux::account
