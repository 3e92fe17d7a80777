// The account: sign-in, settings, the site's policy, notices, devices and
// address overrides, behind the local API. The object is a record of hooks
// into the service program and keeps nothing itself: every operation reads
// "state.json" afresh, changes its copy and saves it through state::Update.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/account.h"
#include "internal/api/api.h"
#include "internal/api/policy.h"
#include "internal/apiserver/records.h"
#include "internal/core/profile.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/split/split.h"
#include "internal/state/cache_files.h"
#include "internal/state/state.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/netio/conn.h"

namespace jux::account {

// Every hook may be absent; an operation that needs one it lacks says so.
struct Account {
  // The site client for a base address; empty: the registry's current site.
  std::function<api::Client(std::string_view base)> NewClient;
  // Fills the device facts into st (it may create the hardware id and the
  // name, which the caller saves) and returns them.
  std::function<base::Result<api::DeviceInfo>(state::State& st)> Device;
  // The kill switch always reads as on and cannot be turned off.
  bool KillSwitchAlways = false;
  // The list of the user's profiles changed.
  std::function<void()> Changed;
  // Newly fetched notices.
  std::function<void(const std::vector<state::NoticeItem>&)> OnNotices;
  // The user's settings were saved, or the policy was reset.
  std::function<void(const apiserver::Settings&)> SettingsChanged;
  // The split table the policy applies to; none leaves splitting alone.
  split::Table* Split = nullptr;
  // Program ids the site policy adds to the per-program rules.
  std::function<void(const std::vector<std::string>&)> PolicyApps;
  // Empties the per-program rules.
  std::function<void()> ClearApps;

  // ---- settings ----
  apiserver::Settings settingsOf(const state::State& st) const;
  base::Result<apiserver::Settings> Settings() const;
  // Validates, stores and marks; on any failure the file is unchanged.
  base::Result<apiserver::Settings> UpdateSettings(const apiserver::SettingsUpdate& up) const;

  // ---- address overrides ----
  // Hands the stored overrides to the resolver; a failed load is ignored.
  void LoadOverrides() const;
  base::Result<std::vector<apiserver::Override>> Overrides() const;
  // Replaces the lists of the names in text; returns every stored override.
  base::Result<std::vector<apiserver::Override>> ImportOverrides(std::string_view text) const;
  base::Status ClearOverrides() const;

  // ---- sign-in and imported configurations ----
  base::Result<apiserver::LoginResult> Login(const base::Context& ctx,
                                             const apiserver::LoginRequest& req) const;
  // Seconds to wait before another code may be asked for, also beside a
  // failure (a code already sent names how long it still stands).
  api::Decoded<int64_t> RequestCode(const base::Context& ctx, std::string_view email) const;
  base::Result<apiserver::LoginResult> VerifyCode(const base::Context& ctx, std::string_view email,
                                                  std::string_view code) const;
  // The site client for st's site, sending st's hardware id with sign-ins.
  api::Client loginClient(state::State& st) const;
  // Completes a sign-in: the token and device facts saved, the notices
  // started afresh with the sign-in event, the device registered.
  apiserver::LoginResult finish(const base::Context& ctx, const api::Client& c,
                                const state::State& st, const std::string& token) const;
  base::Result<core::Profile> Import(std::string_view name, std::string_view text) const;
  // The safe name of the removed file.
  base::Result<std::string> RemoveImport(std::string_view name) const;

  // ---- notices ----
  // The stored notices that have not expired, as the local API shows them;
  // starts a forced fetch in the background at most every 2 min.
  base::Result<std::vector<apiserver::Notice>> Notices() const;
  // ids empty: every notice. undo clears Dismissed; both set Seen.
  base::Status DismissNotices(const std::vector<std::string>& ids, bool undo) const;
  base::Status ClearDismissed() const;
  base::Status MarkNoticesSeen(const std::vector<std::string>& ids) const;
  void fetchNoticesNow() const;

  // ---- sign-out, deletion, reset ----
  // Tells the site (5 s at most), then signs this device out whatever it said.
  base::Status Logout(const base::Context& ctx) const;
  base::Status DeleteAccount(const base::Context& ctx) const;
  // Back to the defaults, keeping the sign-in and the saved policy; own
  // removes the user's own configurations too.
  base::Status Reset(bool own) const;

  // ---- site policy ----
  base::Result<apiserver::PolicyInfo> PolicyInfo() const;
  // Clears every user-set mark and applies the stored policy again. It never
  // waits for a policy fetch, and a fetch in flight does not apply after it.
  base::Result<apiserver::PolicyInfo> ResetPolicy() const;
  // ResetPolicy inside a reset already under way (asReset).
  base::Result<apiserver::PolicyInfo> resetPolicyLocked() const;

  // ---- device login, referral, devices, free plan, support ----
  struct SignedIn {
    state::State State;
    api::Client Client;
    api::DeviceInfo Device;
  };
  // The signed-in device's state, site client and identity, or the site
  // client's refused-token error before any site call.
  base::Result<SignedIn> signedIn() const;
  base::Result<api::Referral> Referral(const base::Context& ctx) const;
  void WarmReferral(const base::Context& ctx) const;
  struct Cabinet {
    std::string URL;
    bool Plain = false;  // a plain page: the site gave no one-time link
  };
  base::Result<Cabinet> CabinetLink(const base::Context& ctx, std::string_view page) const;
  base::Result<api::DeviceLogin> StartDeviceLogin(const base::Context& ctx) const;
  base::Result<apiserver::LoginResult> PollDeviceLogin(const base::Context& ctx,
                                                       std::string_view code) const;
  base::Status ApproveDeviceLogin(const base::Context& ctx, std::string_view code) const;
  api::Decoded<api::DeviceLoginInfo> DeviceLoginInfo(const base::Context& ctx,
                                                     std::string_view code) const;
  base::Result<api::DeviceList> Devices(const base::Context& ctx) const;
  base::Status RemoveDevice(const base::Context& ctx, std::string_view hwid) const;
  api::Decoded<api::FreePlan> Free(const base::Context& ctx) const;
  api::Decoded<api::FreePlan> ActivateFree(const base::Context& ctx) const;
  api::Decoded<api::FreePlan> StartTrial(const base::Context& ctx) const;
  base::Status FreeNudge(const base::Context& ctx, std::string_view stage,
                         std::string_view action) const;
  // A new anonymous account's 12-word key; nothing is stored.
  base::Result<std::string> SignupAnon(const base::Context& ctx) const;
  base::Result<api::SupportCode> SupportCode(const base::Context& ctx) const;
  api::Decoded<api::SupportChat> SupportMessages(const base::Context& ctx,
                                                 std::string_view after) const;
  api::Decoded<api::SupportChat> SendSupportMessage(const base::Context& ctx, std::string_view text,
                                                    std::string_view clientMsgID) const;

  void changed() const {
    if (Changed) Changed();
  }
};

// The clock of the package's timers and stamps (the real clock when null).
void SetClock(base::Clock* clock);
// Waits for the background tasks the package started (notice fetches,
// policy refreshes, the referral).
void WaitBackground();
// Cancels what the background tasks wait on, the lists' downloads included,
// and waits for them: the service's shut-down, before what their hooks reach
// goes. Tasks started afterwards find their context done.
void StopBackground();

// ---- sign-in and imported configurations ----

// "profiles.d" beside the state file; "" when that cannot be found.
std::string ProfilesDir();
// The user's own configurations, Own set; a broken file is logged and skipped.
std::vector<core::Profile> OwnProfiles();
// The cached subscription as the status reply shows it; none without one.
std::optional<apiserver::Subscription> SubscriptionStatus();

// ---- sign-out ----

// After the site refused the token: signs out and says so.
bool SignedOutRemotely(const base::Error& err);
// Keeps a token the site renewed.
void AdoptToken(state::State st, std::string_view token);

// ---- server choice ----

// "awg", "hy2", "xhttp" or "reality".
std::string MethodOf(const core::Profile& p);
std::vector<core::Profile> FilterByMethod(const std::vector<core::Profile>& list,
                                          std::string_view method);
core::Profile WithMultihop(const std::vector<core::Profile>& list, const core::Profile& exit,
                           const state::Tunnel& t);
std::pair<core::Profile, bool> MultihopFallback(const std::vector<core::Profile>& list,
                                                const core::Profile& exit, state::Tunnel t);
bool NeedsReplace(const std::vector<core::Profile>& dead);
std::vector<std::string> Names(const std::vector<core::Profile>& list);
base::Result<bool> ReplaceDeadWith(const base::Context& ctx, const api::Client& c,
                                   const std::vector<std::string>& names, base::Time now,
                                   const api::UnreachableInfo& info);
bool SameServers(const std::vector<core::Profile>& a, const std::vector<core::Profile>& b);

// ---- in-tunnel probes ----

using DialFunc = std::function<base::Result<netio::ConnPtr>(
    const base::Context&, std::string_view network, std::string_view address)>;
// The node's filtering resolver for the categories of mask (1..63), or "".
std::string DNSFilterAddr(int mask);
bool ProbeDNSFilter(const base::Context& ctx, const DialFunc& dial, int mask);
bool ProbeExitIPv6(const base::Context& ctx, const DialFunc& dial);

// ---- updates ----

// The update view for the running version on this platform, or none.
std::optional<apiserver::Update> UpdateStatus(std::string_view running);
// The same from a state already loaded.
std::optional<apiserver::Update> UpdateStatus(std::string_view running, const state::State& st);
// The signed build for this device and whether it is complete.
std::pair<selfupdate::Build, bool> UpdateBuild(std::string_view running);
// Records one notice per new version; returns what it recorded.
std::vector<state::NoticeItem> CheckUpdate(std::string_view running);
using RefreshFunc = std::function<base::Status(const base::Context&)>;
// Refuses to connect with a version below the site's minimum (426). The
// refresh runs as a background task that WaitBackground waits for; it may
// outlive the call while the lists download (their own minute), until
// StopBackground ends it, so what it touches must outlive that.
base::Status UpdateGate(const base::Context& ctx, std::string_view running,
                        const RefreshFunc& refresh);
std::optional<apiserver::Update> WithDownload(std::optional<apiserver::Update> view);
base::Status StartUpdateDownload(const api::Client& c, std::string_view running,
                                 std::string_view folder);
// Stores the account's e-mail as the site reports it.
base::Status FetchAccount(const base::Context& ctx, const api::Client& c, std::string_view token,
                          std::string_view hwid);

// ---- site policy ----

using AppsHook = std::function<void(const std::vector<std::string>&)>;

// Fetches the site's policy, checks its signed part, applies and saves it,
// publishes its version, signals changed tunnel settings and brings the
// site's lists in line. Fetches run one at a time; a reset never waits for
// one, and a fetch whose request began before a reset fails without applying.
base::Status FetchPolicy(const base::Context& ctx, const api::Client& c, std::string_view token,
                         std::string_view hwid, split::Table* table, const AppsHook& apps);
// Applies the policy to st (in memory), the split table, the program ids
// and the resolver without overriding what the user set; whether anything
// changed.
bool ApplyPolicy(const api::Policy& p, const std::string& raw, state::State& st,
                 split::Table* table, const AppsHook& apps);
// Puts the stored policy's effects back at start.
void RestorePolicy(const state::State& st, split::Table* table);
// The split table's hook for changes by the user.
void MarkUserSplit(const split::Rules& before, const split::Rules& after);
void MarkUserApps();

// ---- policy revisions ----

int64_t PolicyRev();
void SetPolicyRev(int64_t rev);
// Fetches and applies the site policy now (set by the service program; any
// task may read it while it is swapped).
using SettingsAppliedFunc = std::function<void(bool again, const apiserver::Settings&)>;
void SetRefreshHook(RefreshFunc fn);
// A policy fetch changed the tunnel settings; the flag says the path must
// be chosen again (set by the service program, read as the refresh hook).
void SetSettingsAppliedHook(SettingsAppliedFunc fn);
// Installs the account's functions into the site client and the local API.
void InstallHooks();

// ---- site lists ----

// Brings the stored lists in line with the policy's (download, check, apply, store).
void SyncLists(const base::Context& ctx, const api::Client& c,
               const std::map<std::string, api::PolicyList>& lists, split::Table* table);
// Reapplies every stored list at start.
void RestoreLists(split::Table* table);
std::vector<std::string> ListAIDomains();
std::map<std::string, std::string> ListVersions();

// ---- notices ----

// Merges the site's list into n (marks kept, cleared ids not stored again,
// local events kept); returns the notices that were new, in the site's order.
std::vector<state::NoticeItem> MergeNotices(state::Notices& n, const std::vector<api::Notice>& site,
                                            base::Time now);
state::NoticeItem AddEvent(std::string_view kind, std::string_view title, std::string_view text,
                           std::string_view level);
state::NoticeItem AddEventURL(std::string_view kind, std::string_view title, std::string_view text,
                              std::string_view level, std::string_view link);
// Records the account's devices; a newcomer (after the first check) becomes a
// notice. Returns the "security" notices added.
std::vector<state::NoticeItem> CheckDevices(const base::Context& ctx, const api::Client& c,
                                            std::string_view token, std::string_view hwid);
// A new device is expected for 15 min (let in by QR code).
void ExpectDevice();
// Asks the site for its notices (at most hourly unless forced) and merges them.
void FetchNotices(const base::Context& ctx, const api::Client& c, std::string_view token,
                  std::string_view hwid, bool force,
                  const std::function<void(const std::vector<state::NoticeItem>&)>& onNew);

// ---- settings helpers ----

// The stored tunnel settings with the defaults filled into empty fields.
state::Tunnel TunnelDefaults(state::Tunnel t);
// A whole number 1..max, or "a-b" with 1 <= a <= b <= max; spaces allowed
// around each number.
bool ValidRange(std::string_view text, int max);
bool AWGPortAllowed(int port);
// The resolvers of the DNS choice in canonical text; never empty.
std::vector<std::string> DNSServers(const state::Tunnel& t);
// Whether the tunnel is to be IPv4-only. hasIPv6Route tells whether the
// machine has an IPv6 default route; exitProbe whether IPv6 works through
// the new tunnel's exit. Either may be absent.
bool EffectiveIPv4Only(const std::function<bool()>& hasIPv6Route, const state::Tunnel& t);
bool EffectiveIPv4OnlyExit(const std::function<bool()>& hasIPv6Route,
                           const std::function<bool()>& exitProbe, const state::Tunnel& t);

// ---- address overrides ----

using OverrideMap = std::map<std::string, std::vector<base::IPAddr>>;
// Name and address pairs from pasted text: a relay list, a JSON object of
// names, or lines in either order (hosts-file or name first).
base::Result<OverrideMap> ParseOverrides(std::string_view text);
// The resolver's overrides replaced by the stored ones.
void ApplyOverrides(const state::State& st);

}  // namespace jux::account
