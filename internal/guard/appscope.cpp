/*
 * Compares each new program list with the stored one and cuts the TCP connections of the programs
 * that differ. SetAppScopes normalizes both lists, stores the new one, hands it to the
 * process-wide splitter and, if that is enabled, passes the difference to resetChanged on a
 * background task counted in appResetTasks.
 */
#include "internal/guard/appscope.h"

#include <mutex>
#include <set>

#include "internal/guard/calls.h"
#include "internal/procsplit/procsplit.h"
#include "lib/base/log.h"

namespace jux::guard {

namespace {

struct Scopes {
  std::mutex mu;  // guards list; held only for the comparison and the copy
  std::vector<std::string> list;
};

Scopes& scopes() {
  static Scopes* s = new Scopes();  // lives for the process
  return *s;
}

std::set<std::string> normed(const std::vector<std::string>& programs) {
  std::set<std::string> out;
  for (const auto& p : programs) {
    std::string n = procsplit::Norm(p);
    if (!n.empty()) out.insert(n);
  }
  return out;
}

// The private splitter holds just the changed programs, so a removed one still matches here and a
// kept one does not.
void resetChanged(std::vector<std::string> changed) {
  procsplit::Splitter fresh(procsplit::NewWinSystem());
  fresh.SetPaths(changed);
  int n = fresh.ResetTCP([&](const std::string& path) { return fresh.Match(path); });
  if (n > 0) {
    base::Logf(
        "мимо туннеля: порвано старых соединений {} — программы откроют их заново по новому "
        "правилу",
        n);
  }
}

}  // namespace

base::WaitGroup& appResetTasks() {
  static base::WaitGroup* wg = new base::WaitGroup();  // lives for the process
  return *wg;
}

base::Status EnableAppBypass(Tx& tx) {
  return tx.Do(
      "исключения для приложений: по процессам",
      [] {
        AppSplitter().Enable(true);
        return base::Ok();
      },
      Action{"app_split_off", {}, ""});
}

bool AppBypassActive() { return AppSplitter().Enabled(); }

base::Status SetAppScopes(const std::string& adapter, const std::vector<std::string>& programs) {
  std::vector<std::string> changed;
  {
    Scopes& s = scopes();
    std::lock_guard lock(s.mu);
    std::set<std::string> before = normed(s.list), after = normed(programs);
    for (const auto& p : before) {
      if (!after.count(p)) changed.push_back(p);
    }
    // Replacing {a, b} with {b, c} gives changed = {a, c}.
    for (const auto& p : after) {
      if (!before.count(p)) changed.push_back(p);
    }
    s.list = programs;
  }
  // The new list goes in before the reset, so that reconnecting programs meet the new rule.
  AppSplitter().SetPaths(programs);
  if (!changed.empty() && AppSplitter().Enabled()) {
    // Counted before the task starts, or a Wait in between could return too early.
    appResetTasks().Add();
    base::Go([changed = std::move(changed)] {
      resetChanged(changed);
      appResetTasks().Done();
    });
  }
  return base::Ok();
}

}  // namespace jux::guard
