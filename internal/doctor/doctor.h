// Runs an ordered list of diagnostic checks that the caller supplies, turns
// each outcome into a finding and sums the run up in a report; and carries
// the fix request, in which a client asks for one repair and then sees the
// whole picture again. The package knows no check of its own. The control
// tool reads the same Report and Finding records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/netio/http_server.h"

namespace jux::doctor {

// What a check's Run returns: a detail text, and an error when it failed.
struct Outcome {
  std::string Detail;
  base::Error Err;
};

// One check as the caller supplies it (never serialised).
struct Check {
  std::string ID;    // "network", "kill_switch"
  std::string Name;  // the Russian label shown to the user
  // Gets a context that ends at the check's limit, and must give up then:
  // the runner waits for it.
  std::function<Outcome(const base::Context&)> Run;
  std::string Fix;     // what the fix does, shown beside a failure
  std::string Action;  // the repair that fixes it; "user": only a person can
  std::string Reason;  // the engine failure reason a failure explains
  bool Skip = false;
  bool StopOnFail = false;
};

struct Finding {
  std::string ID;
  std::string Name;
  bool OK = false;
  std::string Detail;
  std::string Fix;     // failed only
  std::string Action;  // failed only
  std::string Reason;  // failed only
  int64_t TookMs = 0;
  base::Duration Took{};  // not serialised

  template <class F>
  void Fields(F& f) {
    f.Record("Finding")
        .Opt("id", ID)
        .Put("name", Name)
        .Put("ok", OK)
        .Opt("detail", Detail)
        .Opt("fix", Fix)
        .Opt("action", Action)
        .Opt("reason", Reason)
        .Put("tookMs", TookMs);
  }
};

struct Report {
  base::Time At;
  std::vector<Finding> Findings;  // null in JSON when no check ran
  std::string Problem;            // the Name of the first failed check
  std::string Summary;
  uint64_t Epoch = 0;  // the engine's state epoch the caller stamped

  template <class F>
  void Fields(F& f) {
    f.Record("Report")
        .Put("at", At, base::kTimeLocal)
        .Put("findings", Findings, base::kNullWhenEmpty)
        .Opt("problem", Problem)
        .Put("summary", Summary)
        .Put("epoch", Epoch);
  }

  // The failed findings in report order.
  std::vector<Finding> Broken() const;
  // The first finding whose Name (not ID) is name.
  std::optional<Finding> Find(std::string_view name) const;
};

inline constexpr const char* kAllWell = "Всё в порядке";

// Runs the checks in order, each under its own limit (6 s when limit is zero
// or less); Epoch stays 0.
Report Run(const base::Context& ctx, const std::vector<Check>& checks, base::Duration limit);
// Run with 8 s per check, stamped with epoch.
Report Diagnose(const base::Context& ctx, const std::vector<Check>& checks, uint64_t epoch);

using EpochSource = std::function<uint64_t()>;
using CheckSource = std::function<std::vector<Check>(const base::Context&)>;
using ActionFilter = std::function<bool(const std::string& action)>;
using ActionRunner = std::function<base::Status(const base::Context&, const std::string& action)>;

// The fix request's handler: POST {"action", "epoch"}. The repair runs under
// a context of its own (limit from now), not the request's, so it ends its
// work even when the client goes away; the answer carries a fresh report.
void HandleFix(netio::ResponseWriter& w, const netio::ServerRequest& r, const EpochSource& epoch,
               const CheckSource& checks, const ActionFilter& allowed, const ActionRunner& repair,
               base::Duration limit);

// "Content-Type: application/json", the status, the value and a newline.
void writeJSON(netio::ResponseWriter& w, int status, const base::Json& value);

}  // namespace jux::doctor
