#include "internal/account/account.h"

#include <atomic>

#include "lib/base/task.h"

namespace jux::account {

namespace {
std::atomic<base::Clock*> packageClock{nullptr};
base::WaitGroup& background() {
  static base::WaitGroup* wg = new base::WaitGroup();  // tasks may end after main returns
  return *wg;
}
}  // namespace

void SetClock(base::Clock* c) { packageClock.store(c); }
base::Clock& clock() {
  base::Clock* c = packageClock.load();
  return c ? *c : base::RealClock();
}

void goBackground(std::function<void()> fn) {
  background().Add();
  base::Go([fn = std::move(fn)] {
    fn();
    background().Done();
  });
}

void WaitBackground() { background().Wait(); }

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
