// Connect attempts timed in stages (loading profiles, choosing a path,
// opening the session) and the running counts the status reply shows under
// "metrics". The engine embeds one Meter and times each attempt with a Stage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/json.h"

namespace jux::apiserver {

// One finished attempt. Laps the attempt never reached stay 0.
struct ConnTiming {
  base::Time At;  // when the attempt began, on the wall clock
  bool OK = false;
  int64_t PrepareMs = 0;
  int64_t RaceMs = 0;
  int64_t OpenMs = 0;
  int64_t TotalMs = 0;
  std::string Reason;  // the report code of a failure
  template <class F>
  void Fields(F& f) {
    f.Record("ConnTiming")
        .Put("at", At)
        .Put("ok", OK)
        .Put("prepareMs", PrepareMs)
        .Put("raceMs", RaceMs)
        .Put("openMs", OpenMs)
        .Put("totalMs", TotalMs)
        .Opt("reason", Reason);
  }
  bool operator==(const ConnTiming&) const = default;
};

// The counts since the process started. The last timings are published
// once and never changed, so every copy of the counts may share them.
struct ConnMetrics {
  int Connects = 0;
  int ConnectFails = 0;
  int Recoveries = 0;
  int RecoverFails = 0;
  std::shared_ptr<const ConnTiming> LastConnect;
  std::shared_ptr<const ConnTiming> LastRecover;
  template <class F>
  void Fields(F& f) {
    f.Record("ConnMetrics")
        .Put("connects", Connects)
        .Put("connectFails", ConnectFails)
        .Put("recoveries", Recoveries)
        .Put("recoverFails", RecoverFails)
        .Opt("lastConnect", LastConnect)
        .Opt("lastRecover", LastRecover);
  }
};

class Meter;

// One attempt being timed; used by one task. A default Stage has no meter
// and Done does nothing with it.
class Stage {
 public:
  Stage() = default;
  void Prepared() { t_.PrepareMs = lap(); }
  void Raced() { t_.RaceMs = lap(); }
  void Opened() { t_.OpenMs = lap(); }
  // Finishes the attempt: counts it and hands it to the meter's callback.
  void Done(bool ok, std::string reason);

 private:
  friend class Meter;
  int64_t lap();

  Meter* meter_ = nullptr;
  bool recover_ = false;
  base::Duration start_{};
  base::Duration last_{};
  ConnTiming t_;
};

class Meter {
 public:
  using DoneFunc = std::function<void(const ConnTiming&, bool recovery)>;

  // On the real clock when none is given.
  Meter() = default;
  explicit Meter(base::Clock& clock) : clock_(&clock) {}

  Stage Begin(bool recover);
  // Replaces the callback every finished attempt is handed to, outside the
  // meter's lock and in the task that finished it.
  void OnDone(DoneFunc fn);
  ConnMetrics Snapshot();

 private:
  friend class Stage;
  base::Clock& clock() { return clock_ ? *clock_ : base::RealClock(); }

  base::Clock* clock_ = nullptr;
  std::mutex mu_;  // guards m_ and onDone_
  ConnMetrics m_;
  DoneFunc onDone_;
};

}  // namespace jux::apiserver
