// What the last run left: the restore case, the fatal start, and the saved
// subscription that stands in for the site's.
#include <filesystem>

#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/session.h"
#include "internal/core/subscription.h"
#include "internal/account/account.h"
#include "internal/guard/guard.h"
#include "internal/state/cache_files.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::juxd {

std::optional<state::State> crashRestore(guard::Journal&, bool cleanup) {
  // The state alone decides: a run that ended between the wish being saved
  // and the kill switch being journaled must come back behind it as well.
  if (cleanup) return std::nullopt;
  auto st = state::Load();
  if (!st || !st->Wanted || st->AppToken.empty() || st->KillSwitchOff) return std::nullopt;
  return std::move(*st);
}

void Daemon::fatalStart(const base::Error& err) {
  // Whatever ends the run, a machine whose user wanted the tunnel with the
  // kill switch is not let out unguarded: the next start restores behind it.
  bool keepKillSwitch = crashRestore(*journal, false).has_value();
  std::fprintf(opts_.err, "juxd: %s\n", err.Message().c_str());
  std::fflush(opts_.err);
  base::Logf("служба не запустилась — снимаю сетевые изменения: {}", err);
  guard::Replayed r = keepKillSwitch ? journal->ReplayKeeping({"wfp_off"}) : journal->Replay();
  if (!r.done.empty() || !r.errs.empty()) {
    base::Logf("откачено: {}; ошибки: {}", base::Join(r.done, ", "), errorList(r.errs));
  }
  if (!keepKillSwitch) (void)guard::Sweep(dev);
  if (opts_.exit) opts_.exit(1);
  throw Exited{1};
}

std::vector<core::Profile> Daemon::savedProfiles(std::string_view reason) {
  auto saved = state::LoadSubscription();
  if (!saved) return {};
  auto parsed = core::ParseSubscription(saved->Body, saved->ContentType);
  if (!parsed) return {};
  std::vector<core::Profile> list = std::move(*parsed);
  for (core::Profile& p : account::OwnProfiles()) list.push_back(std::move(p));
  if (list.empty()) return {};
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(saved->At.time));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  base::Logf("подписка: {}, беру сохранённую от {:02}.{:02} {:02}:{:02}", reason, tm.tm_mday,
             tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
  std::lock_guard lk(mu);
  profiles = list;
  fetched = saved->At.time;
  return list;
}

}  // namespace jux::juxd
