/*
 * Keeps the applied policy revision and the hooks through which the service program refreshes the
 * policy and applies changed settings. An announced revision above the applied one makes
 * onPolicyRev start a background refresh, one at a time and with a minimum gap between starts.
 * settingsApplied compares the settings before and after a change and tells its hook whether the
 * path must be set up again. InstallHooks connects the revision functions to the API client and
 * the local API server.
 */
#include <atomic>
#include <mutex>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "internal/apiserver/hooks.h"
#include "lib/base/log.h"

namespace jux::account {

namespace {

// The service program's hooks; copied out under the lock, never called under it.
struct Hooks {
  std::mutex mu;  // guards refresh and applied
  RefreshFunc refresh;
  SettingsAppliedFunc applied;
};
Hooks& hooks() {
  static Hooks* h = new Hooks();  // site requests may read them after main returns
  return *h;
}

std::atomic<int64_t> appliedRev{0};

// Counted from the start of the last refresh, whether it succeeded or not; an announcement inside
// the gap is dropped, not queued.
constexpr base::Duration kRefreshGap = std::chrono::seconds(60);
constexpr base::Duration kRefreshLimit = std::chrono::seconds(30);

struct Refresh {
  std::mutex mu;  // guards busy and lastStart; never held across a refresh
  bool busy = false;
  base::Time lastStart{};
};
Refresh& refresh() {
  static Refresh* r = new Refresh();  // a refresh task may end after main returns
  return *r;
}

}  // namespace

void SetRefreshHook(RefreshFunc fn) {
  std::lock_guard lk(hooks().mu);
  hooks().refresh = std::move(fn);
}

RefreshFunc refreshHook() {
  std::lock_guard lk(hooks().mu);
  return hooks().refresh;
}

void SetSettingsAppliedHook(SettingsAppliedFunc fn) {
  std::lock_guard lk(hooks().mu);
  hooks().applied = std::move(fn);
}

SettingsAppliedFunc settingsAppliedHook() {
  std::lock_guard lk(hooks().mu);
  return hooks().applied;
}

int64_t PolicyRev() { return appliedRev.load(); }
void SetPolicyRev(int64_t rev) { appliedRev.store(rev); }

void onPolicyRev(int64_t announced) {
  if (announced <= PolicyRev()) return;
  RefreshFunc hook = refreshHook();
  if (!hook) return;
  Refresh& r = refresh();
  {
    std::lock_guard lock(r.mu);
    base::Time now = clock().Now();
    // A zero lastStart means no refresh has started yet, so the first one skips the gap check.
    // Testing and setting busy under one lock keeps two simultaneous announcements from both
    // starting a refresh.
    if (r.busy || (!base::IsZero(r.lastStart) && now - r.lastStart < kRefreshGap)) return;
    r.busy = true;
    r.lastStart = now;
  }
  goBackground([announced, hook] {
    base::Logf("политика: на сайте версия {}, у нас {} — забираю", announced, PolicyRev());
    auto [ctx, cancel] = base::WithTimeout(backgroundContext(), kRefreshLimit, clock());
    base::ScopedCancel guard(cancel);
    if (auto s = hook(ctx); !s) base::Logf("политика по сигналу сайта: {}", s.error());
    // Reached after success and failure alike, so a failed refresh can be tried again once the gap
    // has passed.
    Refresh& r = refresh();
    std::lock_guard lock(r.mu);
    r.busy = false;
  });
}

std::string settingsRev() {
  std::string out = "политика " + std::to_string(PolicyRev());
  for (const auto& [name, version] : ListVersions())
    out += "; " + name + " " + version;  // std::map: name order
  return out;
}

settingsKey keyOf(const state::State& st) {
  state::Tunnel d = TunnelDefaults(st.Tunnel);
  return {st.Tunnel, st.AutoConnect, st.LanAllowed, d.IPMode, st.Tunnel.Mux ? "1" : "0", d.DPI};
}

void settingsApplied(const state::State& st, const settingsKey& before) {
  SettingsAppliedFunc hook = settingsAppliedHook();
  if (!hook) return;
  settingsKey now = keyOf(st);
  if (now == before) return;
  // Only these three ask for a new path; a change of AutoConnect or LanAllowed alone still calls
  // the hook, with false.
  bool again = now.ipMode != before.ipMode || now.mux != before.mux || now.dpi != before.dpi;
  base::Logf("политика: настройки туннеля поменялись — применяю на ходу (путь заново: {})", again);
  hook(again, Account{}.settingsOf(st));
}

void InstallHooks() {
  api::PolicyRevHook = PolicyRev;
  api::PolicyRevNotifyHook = onPolicyRev;
  api::ListVersionsHook = ListVersions;
  apiserver::SettingsRevHook.store(&settingsRev);
}

}  // namespace jux::account
