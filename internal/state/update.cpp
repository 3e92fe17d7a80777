/*
 * Runs a change between loading and saving the state under one non-recursive mutex, so change must
 * not call Update itself.
 */
#include <mutex>

#include "internal/state/state.h"

namespace jux::state {

namespace {
std::mutex& updateLock() {
  static std::mutex m;
  return m;
}
}  // namespace

base::Result<State> Update(const std::function<base::Status(State&)>& change) {
  std::lock_guard lock(updateLock());
  ASSIGN_OR_RETURN(State st, Load());
  RETURN_IF_ERROR(change(st));
  RETURN_IF_ERROR(st.Save());
  return st;
}

}  // namespace jux::state
