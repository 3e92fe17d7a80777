// Ranking candidates and racing them: the marks a race's context carries
// and the daemon's record of the last ping probe.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/core/profile.h"
#include "internal/netinfo/netinfo.h"
#include "internal/path/race.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "internal/transport/latency.h"
#include "internal/transport/transport.h"
#include "lib/base/chan.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace jux::juxd {

// The quick-trial mark: the trials of a race whose context carries it skip
// the game-mode measurement.
extern const char fastTryKey;
base::Context withFastTry(const base::Context& ctx);
bool fastTry(const base::Context& ctx);

// How long a normal race waits before it races the entry fallbacks beside
// the candidates: longer where blocking is known to be heavy.
base::Duration ruEntryAfter(const netinfo::Info& n);

// Dr.Web's network services run (network hints and repair).
bool drWebRunning();

// The daemon's record of ranking and racing (its member `races`).
struct Races {
  explicit Races(base::Clock& clock) : probes(clock) {}
  pathpolicy::ProbeMemory probes;
  // The trial of every race; the daemon's try_ unless replaced (tests).
  path::Try trial;
};

}  // namespace jux::juxd
