// The account: sign-in, settings, the site's policy, notices, devices and
// address overrides, behind the local API. The object is a record of hooks
// into the service program and keeps nothing itself: every operation reads
// "state.json" afresh, changes its copy and saves it through state::Update.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/account.h"
#include "internal/api/api.h"
#include "internal/apiserver/records.h"
#include "internal/state/cache_files.h"
#include "internal/state/state.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"

namespace jux::split {
class Table;
}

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

  void changed() const {
    if (Changed) Changed();
  }
};

// The state file, or its load error as a local API error with status 500.
base::Result<state::State> loadState();

// load-change-save under the state's lock; a load failure comes back as a
// local API error with status 500, a failed change or save as it is.
base::Result<state::State> updateState(const std::function<base::Status(state::State&)>& change);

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
// A site base address the user may give: https, or http to this machine.
base::Status checkSite(std::string_view site);

// ---- address overrides ----

using OverrideMap = std::map<std::string, std::vector<base::IPAddr>>;
// Name and address pairs from pasted text: a relay list, a JSON object of
// names, or lines in either order (hosts-file or name first).
base::Result<OverrideMap> ParseOverrides(std::string_view text);
// The resolver's overrides replaced by the stored ones.
void ApplyOverrides(const state::State& st);
std::vector<apiserver::Override> overridesOf(const state::State& st);

}  // namespace jux::account
