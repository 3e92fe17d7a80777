// What the account package's files share among themselves and its tests
// reach into, beside the public operations of account.h.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/account/account.h"

namespace jux::account {

// The state file, or its load error as a local API error with status 500.
base::Result<state::State> loadState();

// load-change-save under the state's lock; a load failure comes back as a
// local API error with status 500, a failed change or save as it is.
base::Result<state::State> updateState(const std::function<base::Status(state::State&)>& change);

// The clock of the package's timers and stamps.
base::Clock& clock();

// The context the background tasks' own limits derive from: done once
// StopBackground has run.
base::Context backgroundContext();
// ctx, cut short by StopBackground as well; call the function when done.
std::pair<base::Context, base::CancelFunc> untilStopped(const base::Context& ctx);
// Runs fn as a background task that WaitBackground waits for.
void goBackground(std::function<void()> fn);

// Spaces trimmed; NUL, "/" and "\" replaced by "_".
std::string safeName(std::string_view name);

// Signs this device out: token and account facts cleared, a new hardware id,
// the subscription removed and the notices started afresh.
base::Status forget(state::State st);

void removeOwnProfiles();

// The two regional-indicator code points that start the name, or "".
std::string flagOf(std::string_view name);
std::optional<core::Profile> pickEntry(const std::vector<core::Profile>& list,
                                       std::string_view preferred, const core::Profile& exit);

extern const base::Error errReplacedRecently;

std::optional<apiserver::Update> updateFor(
    std::string_view running, std::string_view platform, std::string_view hwid,
    const std::map<std::string, state::VersionInfo>& versions);
// Whether the device is in the staged rollout of v's newest version.
bool inRollout(std::string_view hwid, const state::VersionInfo& v);

struct Effective {
  api::Policy policy;
  std::string raw;
  int64_t rev = 0;  // the accepted signed revision, 0 for an unsigned policy
};
base::Result<Effective> effectivePolicy(const api::Policy& fetched, const std::string& raw,
                                        const state::State& st);

bool policyLayerDiffers(split::Table& table, const std::vector<std::string>& domains,
                        const std::vector<std::string>& cidrs);
// Equal as multisets.
bool sameList(std::vector<std::string> a, std::vector<std::string> b);
void applyDoH(const std::vector<state::DoHPoint>& points);
// Runs fn as a reset: no policy fetch applies meanwhile, and one whose
// request began before it fails without applying. Never waits for the site.
base::Status asReset(const std::function<base::Status()>& fn);

apiserver::PolicyInfo policyInfo(const state::State& st);

RefreshFunc refreshHook();

SettingsAppliedFunc settingsAppliedHook();
// The site announced a policy version.
void onPolicyRev(int64_t announced);
// "политика <version>; <list> <version>...", for bug reports.
std::string settingsRev();
struct settingsKey {
  state::Tunnel tunnel;
  bool autoConnect = false;
  bool lanAllowed = false;
  std::string ipMode;
  std::string mux;
  std::string dpi;
  bool operator==(const settingsKey&) const = default;
};
settingsKey keyOf(const state::State& st);
void settingsApplied(const state::State& st, const settingsKey& before);

std::string listsDir();

// Forgets the cached referral (tests).
void resetReferralCache();

// Held by every read-modify-write of "notices.json"; never across a site call.
std::mutex& noticesLock();

// Newest first (stable), none older than 30 days (a zero time stays), at most 100.
std::vector<state::NoticeItem> trimNotices(std::vector<state::NoticeItem> items, base::Time now);

std::string deviceWords(std::string_view name, std::string_view type);

// The valid addresses of a comma-separated resolver list, in canonical text.
std::vector<std::string> customDNS(std::string_view list);

// A site base address the user may give: https, or http to this machine.
base::Status checkSite(std::string_view site);

std::vector<apiserver::Override> overridesOf(const state::State& st);

}  // namespace jux::account
