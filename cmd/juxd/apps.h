// Per-program rules: which programs the user sends past the tunnel, kept in
// "apps.json", and what the daemon's program list, icons and app watcher
// need around them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/apiserver/service.h"
#include "internal/apps/apps.h"
#include "lib/base/chan.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace jux::juxd {

class Daemon;

// The user's choice of programs that go past the tunnel.
struct appRules {
  std::string path;  // "apps.json"

  std::mutex mu;  // guards every field below; never held across a scan, an extraction or a write
  std::set<std::string> direct;
  // Default-direct catalog programs the user kept in the tunnel when saving.
  std::set<std::string> tunnel;
  std::vector<apps::App> scanned;
  base::Time scanAt{};
  std::string iconsDir;
  std::map<std::string, std::shared_ptr<base::Chan<int>>> inflight;  // closed when done

  // The machine, replaceable by tests: the scan of installed programs and
  // the extraction of one icon.
  base::Clock* clock = &base::RealClock();
  std::function<std::vector<apps::App>()> scan;
  std::function<base::Result<std::string>(const std::string& dir, const apps::App&)> extract;

  std::set<std::string> effective(const std::vector<apps::App>& installed);
  std::vector<std::string> effectiveIDs(const std::vector<apps::App>& installed);
  std::vector<std::string> ids();
  base::Status set(const std::vector<std::string>& ids);
  std::vector<apps::App> installed(bool force);
  base::Result<std::string> iconPNG(const apps::App& app);
};

// Never fails: a missing or bad file gives empty rules.
std::unique_ptr<appRules> loadAppRules(const std::string& path);
// "apps.json" as written for these lists.
std::string encodeAppRules(const std::set<std::string>& direct, const std::set<std::string>& tunnel);
std::string appIconsDir();
std::vector<std::string> userHomes();
std::map<std::string, bool> appsRunning(const std::vector<std::string>& ids);
std::map<std::string, bool> appsRunning(const std::vector<std::string>& ids,
                                        const std::set<std::string>& exes);

// Local ports of the direct programs' flows. No tunnel asks it yet and
// nothing adds a port, so every flow is "not direct".
struct appFlows {
  explicit appFlows(Daemon* d) : d(d) {}
  void reset();
  void refresh();
  void refreshPorts();
  bool has(uint16_t port);
  bool DirectFlow(std::string_view network, std::string_view src, std::string_view dst);

  Daemon* d;
  base::Clock* clock = &base::RealClock();
  std::mutex mu;  // guards the fields below
  std::set<std::string> names;
  std::vector<uint32_t> pids;
  std::set<uint16_t> ports;
  base::Time portsAt{};
  base::Time eager{};
  bool running = false;
  base::Time at{};
  std::set<std::string> logged;
};

// The daemon as the local API's program list.
class appsBackend : public apiserver::Apps {
 public:
  explicit appsBackend(Daemon& d) : d_(d) {}
  base::Result<std::string> AppIcon(const base::Context& ctx, const std::string& id) override;
  base::Result<List> ListApps(const base::Context& ctx, bool refresh) override;
  base::Status SetDirect(const base::Context& ctx, const std::vector<std::string>& ids) override;

 private:
  Daemon& d_;
};

// The daemon's record of the per-program rules (its member `appsState`).
struct AppsState {
  explicit AppsState(Daemon& d) : flows(&d), backend(d) {}
  std::unique_ptr<appRules> apps;
  appFlows flows;
  appsBackend backend;

  // Under the daemon's mu: the sticky answer, and the wake channel of the
  // app watcher of the current session.
  bool stickyOpen = false;
  std::string stickyName;
  base::Time stickyAt{};
  std::shared_ptr<base::Chan<bool>> kick;

  // The machine, replaceable by tests.
  std::function<std::set<std::string>()> runningExes;
  std::function<std::vector<uint32_t>(const std::set<std::string>&)> findPIDs;
  std::function<base::Status(const std::string&, const std::vector<std::string>&)> setScopes;
  std::function<bool()> bypassActive;
  std::function<void()> appsPassed;  // told after every pass of the app watcher
};

}  // namespace jux::juxd
