// The state of profile loading and connect requests: the fetch lock and the
// background refresh, the process-wide pick state and current operator, and
// the stand-ins tests put in place of the site client and the races.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/profile.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/task.h"

namespace jux::juxd {

// Owned by the daemon. fetchMu is taken by every fetch and held across the
// site request; bgTried is guarded by the daemon's mu; the rest is atomic or
// set before any task starts.
struct ProfilesState {
  std::mutex fetchMu;
  std::atomic<bool> bgFetch{false};
  base::Time bgTried{};  // under Daemon::mu

  // Stand-ins; empty means the daemon's own.
  std::function<api::Client(std::string_view base)> newClient;
  std::function<core::Profile(const base::Context&, const std::vector<core::Profile>&)> fastest;

  // Runs fn on a task of its own that wait() joins.
  void go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }
  // Until every task started by go has ended, its thread's exit included.
  void wait() { tasks_.Wait(); }

 private:
  base::TaskGroup tasks_;
};

// The pick state: what the user chose, and the country from which the choice
// fell back to automatic. Daemon::setPick writes the three in a fixed order;
// each is read on its own (the manual flag through Daemon::pickManual).
// The pick name while the manual flag is set, else "".
std::string pickNow();
std::string autoFromNow();

// ---- the user's own servers ----

// The list as "subscription.json" keeps it; "" for an empty list.
std::string ownJSON(const std::vector<api::OwnServer>& list);
// The saved list; empty when there is none or it does not decode.
std::vector<api::OwnServer> ownServersSaved();
// The server's connection lines within list, in list order.
std::vector<core::Profile> ownLinesOf(const std::vector<core::Profile>& list,
                                      const api::OwnServer& server);
// "awg", "hy2", "xhttp" or "reality".
std::string ownLabel(const core::Profile& line);

// The operator the site saw at the last fetch made while offline.
void setOperator(int64_t asn, std::string region);
int64_t operatorASN();
std::string operatorRegion();

}  // namespace jux::juxd
