/*
 * Walks a list of checks in order, folds each outcome into a Report, and answers an HTTP request
 * to repair one action. The fix handler turns bad requests away before it fetches a check, runs
 * the checks tied to the action, and calls the repair only when one of them fails. It then fetches
 * the checks again, so the reply shows the state after the attempt. The file keeps no state
 * between calls; the caller's callbacks hold it.
 */
#include "internal/doctor/doctor.h"

#include <chrono>

namespace jux::doctor {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultLimit = 6s;
constexpr base::Duration kDiagnoseLimit = 8s;

struct FixRequest {
  std::string Action;
  uint64_t Epoch = 0;

  // An absent epoch stays 0, which HandleFix takes as "do not compare".
  template <class F>
  void Fields(F& f) {
    f.Record("FixRequest").Opt("action", Action).Opt("epoch", Epoch);
  }
};

base::Json errorBody(std::string_view text) {
  base::Json j = base::Json::object();
  j["error"] = text;
  return j;
}

base::Json reportJSON(const Report& rep) {
  auto j = base::ToJSON(rep);
  return j ? std::move(*j) : base::Json();
}

}  // namespace

std::vector<Finding> Report::Broken() const {
  std::vector<Finding> out;
  for (const auto& f : Findings) {
    if (!f.OK) out.push_back(f);
  }
  return out;
}

std::optional<Finding> Report::Find(std::string_view name) const {
  for (const auto& f : Findings) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

Report Run(const base::Context& ctx, const std::vector<Check>& checks, base::Duration limit) {
  if (limit <= base::Duration::zero()) limit = kDefaultLimit;
  base::Clock& clock = base::RealClock();
  Report rep;
  rep.At = clock.Now();
  for (const auto& c : checks) {
    if (c.Skip) continue;
    // Timed from before the limit is armed, so an overrun never reads shorter.
    base::Duration start = clock.Monotonic();
    auto [cctx, cancel] = base::WithTimeout(ctx, limit);
    // A check without a Run counts as passed with no detail, since calling an empty std::function
    // would throw.
    Outcome out = c.Run ? c.Run(cctx) : Outcome{};
    cancel();
    Finding f;
    f.ID = c.ID;
    f.Name = c.Name;
    f.Took = clock.Monotonic() - start;
    f.TookMs = base::WholeMillis(f.Took);
    if (!out.Err) {
      f.OK = true;
      f.Detail = std::move(out.Detail);
      rep.Findings.push_back(std::move(f));
      continue;
    }
    f.Detail = out.Detail.empty() ? out.Err.Message() : out.Detail + ": " + out.Err.Message();
    f.Fix = c.Fix;
    f.Action = c.Action;
    f.Reason = c.Reason;
    rep.Findings.push_back(std::move(f));
    // Only the first failure is named. Callers read an empty Problem as "nothing failed", so a
    // check needs a non-empty Name.
    if (rep.Problem.empty()) {
      rep.Problem = c.Name;
      // Reads the stored finding, because f has been moved from.
      rep.Summary = c.Name + ": " + rep.Findings.back().Detail;
    }
    if (c.StopOnFail) break;
  }
  if (rep.Problem.empty()) rep.Summary = kAllWell;
  return rep;
}

Report Diagnose(const base::Context& ctx, const std::vector<Check>& checks, uint64_t epoch) {
  Report rep = Run(ctx, checks, kDiagnoseLimit);
  rep.Epoch = epoch;
  return rep;
}

void writeJSON(netio::ResponseWriter& w, int status, const base::Json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::EncodeJSON(value) + "\n");
}

void HandleFix(netio::ResponseWriter& w, const netio::ServerRequest& r, const EpochSource& epoch,
               const CheckSource& checks, const ActionFilter& allowed, const ActionRunner& repair,
               base::Duration limit) {
  if (r.method != "POST") {
    writeJSON(w, 405, errorBody("нужен POST"));
    return;
  }
  FixRequest req;
  auto parsed = base::ParseFirstJSON(r.body);
  if (!parsed || !parsed->is_object() || !base::FromJSON(*parsed, req) || req.Action.empty()) {
    writeJSON(w, 400, errorBody("нужно действие"));
    return;
  }
  // "user" is refused ahead of the filter, so no filter can admit it; an unset filter refuses
  // every action.
  if (req.Action == "user" || !allowed || !allowed(req.Action)) {
    writeJSON(w, 400, errorBody("это может сделать только человек"));
    return;
  }
  uint64_t current = epoch();
  if (req.Epoch != 0 && req.Epoch != current) {
    base::Json j = base::Json::object();
    j["epoch"] = current;
    j["error"] = "состояние изменилось, проверьте заново";
    writeJSON(w, 409, j);
    return;
  }

  // The repair must run to its end even when the client goes away.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::ScopedCancel done(cancel);
  std::vector<Check> related;
  for (auto& c : checks(ctx)) {
    // When no check names the action the list stays empty, Run reports no problem, and the repair
    // is skipped.
    if (c.Action == req.Action && !c.Skip) related.push_back(std::move(c));
  }
  bool broken = !Run(ctx, related, kDiagnoseLimit).Problem.empty();
  base::Error fixErr;
  if (broken) {
    if (auto st = repair(ctx, req.Action); !st) fixErr = st.error();
  }
  auto after = checks(ctx);
  // The epoch is read anew, as the repair may have moved it.
  Report rep = Diagnose(ctx, after, epoch());

  base::Json j = base::Json::object();
  if (!broken) {
    j["fixed"] = false;
    j["report"] = reportJSON(rep);
    j["skipped"] = true;
  } else {
    if (fixErr) j["error"] = fixErr.Message();
    // Needs a repair without error and a full report without failures, so a broken check tied to
    // another action also gives false.
    j["fixed"] = !fixErr && rep.Problem.empty();
    j["report"] = reportJSON(rep);
  }
  writeJSON(w, 200, j);
}

}  // namespace jux::doctor
