#include "internal/account/account.h"

namespace jux::account {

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
