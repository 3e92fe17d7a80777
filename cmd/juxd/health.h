// The state the health watchers keep for the life of the service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/profile.h"
#include "internal/engine/engine.h"
#include "internal/guard/session.h"
#include "internal/guard/upkeep.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"

namespace jux::juxd {

// The daemon's record of the health watchers (its member `health()`).
struct HealthState {
  // The health watcher's own: one pass counter for its whole life, the
  // usual time of a verification and the slow ones in a row, and the
  // tunnel's last outgoing count.
  uint64_t n = 0;
  base::Duration baseline{};
  int streak = 0;
  uint64_t last = 0;
  // The passive watcher's last confirmation.
  base::Time passiveAt{};
  uint64_t noticeTicks = 0;
  // The profile of the last successful attempt; under the daemon's mu.
  core::Profile lastPath;

  // The engine and the machine, replaceable by tests.
  std::function<engine::Snapshot()> snapshot;
  std::function<void(uint64_t epoch, bool ok, const std::string& detail)> reportHealth;
  std::function<void(uint64_t epoch, const std::string& detail)> reportDead;
  std::function<base::Error(const base::Context&, const std::string& name)> switchTo;
  std::function<base::Error(const base::Context&)> verify;
  std::function<base::Error(const base::Context&)> confirm;
  std::function<base::Error(const base::Context&)> get;  // the passive watcher's request
  std::function<std::pair<bool, std::string>()> suspect;
  std::function<uint64_t()> bytesOut;
  std::function<guard::Ensured(const std::string&, const std::vector<base::IPAddr>&)>
      ensureKillSwitch;
  std::function<guard::Restored()> ensureRoutes;
};

}  // namespace jux::juxd
