// juxd, the tunnel service: its start-up and shut-down, and the one daemon
// record that owns the service's long-lived objects. Later files add the
// daemon's operations, one file per concern.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/juxd/apps.h"
#include "cmd/juxd/games.h"
#include "cmd/juxd/health.h"
#include "cmd/juxd/profiles.h"
#include "cmd/juxd/race.h"
#include "cmd/juxd/session.h"
#include "cmd/juxd/service.h"
#include "cmd/juxd/trial.h"
#include "internal/apiserver/logring.h"
#include "internal/apiserver/server.h"
#include "internal/bugreport/bugreport.h"
#include "internal/account/account.h"
#include "internal/core/profile.h"
#include "internal/doctor/doctor.h"
#include "internal/engine/engine.h"
#include "internal/guard/journal.h"
#include "internal/netcheck/netcheck.h"
#include "internal/netrepair/netrepair.h"
#include "internal/path/history.h"
#include "internal/split/split.h"
#include "internal/state/state.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/transport.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/task.h"
#include "lib/base/ip.h"
#include "lib/netio/http_server.h"

namespace jux::juxd {

class KillSwitchCache;
struct AccountRoutes;
struct DoctorHooks;

// What a run of the program is given; tests run it in process with their own.
struct Options {
  std::vector<std::string> args;  // after the program's name
  // The environment; the process's own when empty.
  std::function<std::optional<std::string>(std::string_view)> env;
  base::Clock* clock = nullptr;  // the real clock when null
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Ends the process with the code; a hook that returns (tests) makes the
  // start-up return the code instead.
  std::function<void(int)> exit;
  // Stands for the stop signal of tests: the service stops when it ends.
  base::Context stop = base::Context::Background();
  // The program's own run: JUX_WIN_NET (or the process's rights) chooses
  // the network backend, and the emulated one starts from this machine's
  // network (tests seed their own and keep to the emulation).
  bool seedNetwork = false;
  // Told once the service serves (tests wait for it instead of sleeping).
  std::function<void(const std::string& address)> serving;
  // Serves the local API until the server closes; the server's own loop
  // when empty (tests make serving fail).
  std::function<base::Status(netio::Server&, netio::Handler)> serve;
};

// The program: the exit code of a run that ends normally.
int Run(Options opts);

// The state folder (the state file's folder).
std::string stateDir();
// "netjournal.json" in the state folder.
std::string journalPath();

// ---- state folder protection and the API token ----

inline constexpr std::string_view kFolderDACL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The token file's descriptor: read access for the owner when one is
// recorded, else for every interactive user.
std::string tokenDACL(std::string_view ownerSid);

// Makes a folder of the service's own (state, updates) safe: whatever stands
// in its place that is not a folder is removed (a link itself, never its
// target), the folder is made (0700) and gets the protected descriptor and the
// Administrators as owner. Failures are ignored.
void protectFolder(const std::string& dir);
base::Status setDACL(const std::string& path, std::string_view sddl);
base::Status setOwnerAdmins(const std::string& path);
std::string tokenOwnerFile();
std::string tokenOwnerSID();
// -install -owner: records the account that may read the token.
void saveTokenOwner(std::FILE* err, std::string_view account);
base::Status writeTokenFile(const std::string& path, std::string_view bytes, mode_t mode);
base::Status protectToken(const std::string& dir, const std::string& file);

class Daemon;

// "netcheck.json" in the state folder.
std::string netcheckPath();
// Where the national root authority is installed, read at most every 10 min.
std::vector<std::string> stateCAStores(base::Clock& clock,
                                       const std::function<std::vector<std::string>()>& read = {});
// Empties that cache (tests).
void forgetStateCAStores();

// The last run's state when it ended with the kill switch held for a wanted
// tunnel (a crash, reboot or update): the case in which the kill switch stays.
std::optional<state::State> crashRestore(guard::Journal& journal, bool cleanup);

// Writes the wanted flag to the state file when it differs.
void saveWanted(bool wanted);

// Lists as the service's log lines write them: "[a b]".
std::string errorList(const std::vector<base::Error>& errs);
std::string addrList(const std::vector<base::IPAddr>& addrs);

class Daemon {
 public:
  Daemon(const Options& opts, std::string dev, int mtu, std::shared_ptr<guard::Journal> journal);
  ~Daemon();

  // ---- the token ----
  base::Status prepareToken();
  const std::string& token() const { return token_; }
  const std::string& tokenPath() const { return tokenPath_; }

  // Replays the journal, sweeps, reports and ends the process with code 1.
  // A user who wanted the tunnel with its kill switch keeps it (nothing is
  // swept then): the next start comes back behind it.
  [[noreturn]] void fatalStart(const base::Error& err);
  // Ends the daemon's own tasks and waits for them (the destructor does too).
  void stopTasks();

  // ---- small operations of other parts ----
  std::vector<core::Profile> savedProfiles(std::string_view reason);
  std::vector<base::IPAddr> allNodeIPs();
  std::string tunName();
  // The key of the current network for every per-network memory.
  std::string netKey();

  // ---- the local API's backend ----
  apiserver::Backend& backend();

  // Each part of the service below keeps its operations in its own file and
  // its own state in a record of its own header, added here under its heading.

  // ---- profiles and connect requests (profiles.cpp) ----
  // The cached list at once (a background refresh when it is 60 s old), else
  // a fetch.
  base::Result<engine::Profiles> loadProfiles(const base::Context& ctx, bool force);
  // Starts at most one background fetch, at most once per 60 s.
  void refreshProfilesAsync();
  // The site's subscription, or the cache or the saved copy when the site
  // cannot or should not be asked.
  base::Result<engine::Profiles> fetchProfiles(const base::Context& ctx, bool force);
  // The cached list or the saved subscription, never the site.
  engine::Profiles cachedProfiles();
  base::Result<core::Profile> choose(const base::Context& ctx, const engine::Profiles& list,
                                     const std::string& name);
  // The picked profile, or the fastest replacement when its quick trial fails.
  core::Profile checkPicked(const base::Context& ctx, const engine::Profiles& list,
                            const core::Profile& picked);
  // A fresh list and true when the site replaced dead servers of list.
  std::pair<engine::Profiles, bool> replaceDead(const base::Context& ctx,
                                                const engine::Profiles& list);
  base::Result<std::string> Connect(const base::Context& ctx, const apiserver::ConnectRequest& req);
  base::Result<std::string> Switch(const base::Context& ctx, const std::string& name);
  // A switch that leaves the pick state alone.
  base::Result<std::string> switchAuto(const base::Context& ctx, const std::string& name);
  base::Status Disconnect(const base::Context& ctx);
  void dropProfiles();
  void markProfilesStale();
  base::Status refreshPolicy(const base::Context& ctx);
  // Whether the current choice was named by the user.
  bool pickManual();
  // The service is shutting down: a connect that ends now answers so, not
  // with a tunnel that is about to be torn down.
  void markStopping() { stopping_ = true; }
  // Sets the pick state: the manual flag, the pick and the fallback country.
  void setPick(bool manual, const std::string& name, const std::string& country);
  // The pick, then "state.json": the last profile and whether it was chosen
  // by hand. A state that does not load or save is left as it is.
  void rememberManualSwitch(const std::string& pick, const std::string& actual);
  // The policy fetch 5 s after start; returns at once.
  void policyAtStart();
  // The program callback of every policy fetch.
  account::AppsHook policyApps();
  // The user's own servers (own.cpp): handled is false for a name that is no
  // "own:" selector.
  struct OwnChoice {
    bool handled = false;
    core::Profile profile;
    base::Error err;
  };
  OwnChoice chooseOwn(const base::Context& ctx, const engine::Profiles& list,
                      const std::string& name);
  std::vector<apiserver::OwnServer> OwnServers();
  ProfilesState prof;


  // ---- ranking and racing candidates (race.cpp) ----
  // Every race of the service runs through race or raceLadder, which try no
  // candidate on the keys of the session's device: its own profile and any
  // twin in the list (transport::SamePeer). A trial would open a second
  // device on them beside the session's, and the node answers only the
  // device that spoke last. The session is the live one, read as each race
  // starts, and the one a caller names (session): the path it replaces or
  // judges. A rebuild closes the session before its race, so the same node
  // is raced again then.
  path::Outcome race(const base::Context& ctx, const std::vector<core::Profile>& list,
                     const path::Options& opts, const core::Profile* session = nullptr);
  // The automatic choice's race: the last good path's head start, then the
  // fragmentation ladder.
  path::Outcome raceLadder(const base::Context& ctx, const std::vector<core::Profile>& list,
                           const path::Options& opts, path::Ladder ladder);
  // What those races may try of list: the entries, each with its entry
  // fallbacks, that are no peer of the session.
  std::vector<core::Profile> apartFromSession(const std::vector<core::Profile>& list,
                                              const core::Profile* session = nullptr);
  // Whether p is on the session's keys.
  bool sessionPeer(const core::Profile& p, const core::Profile* session = nullptr);
  // The live session's profile; none without one.
  std::optional<core::Profile> liveProfile();
  base::Result<core::Profile> alternative(const base::Context& ctx, const engine::Profiles& list,
                                          const core::Profile& current);
  // Another path for dead, from the whole list.
  base::Result<core::Profile> alternativeAny(const base::Context& ctx, const engine::Profiles& list,
                                             const core::Profile& dead);
  // The candidates in race order for the current network.
  std::vector<core::Profile> rank(const base::Context& ctx, const std::vector<core::Profile>& list);
  // The winner of a race among the candidates; an empty name when none works.
  core::Profile fastest(const base::Context& ctx, const std::vector<core::Profile>& list);
  // "/api/probe": measures every profile while the tunnel is down.
  void handleProbe(netio::ResponseWriter& w, const netio::ServerRequest& r);
  pathpolicy::ProbeRow probeOne(const base::Context& ctx, const core::Profile& p);
  std::vector<core::Profile> reorderForNetwork(const std::vector<core::Profile>& list);
  // The session and the one a caller names: whose peers no race tries.
  std::vector<core::Profile> sessionPeers(const core::Profile* session);
  // The fragmentation ladder's decision for the next open, under mu.
  std::optional<bool> fragOverride;
  Races& races();
  std::unique_ptr<Races> races_;
  std::once_flag racesOnce_;


  // ---- one trial of a candidate and path memory (trial.cpp) ----
  // The trial of every race.
  path::Result try_(const base::Context& ctx, core::Profile p);
  // The node's addresses, never empty on success: the cache while fresh.
  // fromCache, when given, tells whether they came from a cache (this one,
  // or the resolver's) rather than from a DNS answer now.
  base::Result<std::vector<base::IPAddr>> nodeAddrs(const base::Context& ctx,
                                                    const std::string& host,
                                                    bool* fromCache = nullptr);
  // A trial, open or switch that could not connect to host's address
  // (refused, unreachable, timed out): the name stops being fresh here and in
  // the resolver, so the next attempt asks DNS again. Returns err, saying so
  // when the addresses came from a cache.
  base::Error nodeUnreached(const base::Context& ctx, const std::string& host,
                            const std::vector<base::IPAddr>& addrs, bool fromCache,
                            const base::Error& err);
  void rememberNode(const std::string& host, const std::vector<base::IPAddr>& addrs);
  // Marks p broken in this network, with its TCP siblings.
  void markBroken(const core::Profile& p);
  base::Error secondConn(const base::Context& ctx, transport::Transport& t, const core::Profile& p);
  // A won race whose path did not open; the second in a row marks it broken.
  void noteOpenFail(const core::Profile& p);
  // Checks a spare path in the background now and then while traffic flows.
  void maybeStandby(const base::Context& ctx, bool flowing, const core::Profile& current);
  void standbyPrecheck(const base::Context& ctx, const core::Profile& current);
  std::pair<core::Profile, bool> takeStandby(const std::vector<core::Profile>& list);
  void diedEarlyMark(const core::Profile& p);
  Trials& trials();
  std::unique_ptr<Trials> trials_;
  std::once_flag trialsOnce_;


  // ---- the session (session.cpp) ----
  base::Result<std::shared_ptr<engine::Session>> openSession(const base::Context& ctx,
                                                             const core::Profile& p,
                                                             bool killSwitch);
  // The user's tunnel settings from the state file with the defaults filled
  // in (never written back); the defaults alone when the file does not load.
  static state::Tunnel tunnelSettings();
  // Fragmentation and noise for the next open under the settings t.
  std::pair<bool, bool> fragMode(const state::Tunnel& t);
  // Opens a transport for p, already rewritten to one address, with the
  // options of the user's settings; level is the engine's log level.
  base::Result<transport::TransportPtr> openTransport(std::string_view level,
                                                      const core::Profile& p);
  // Sets "last_profile" and "last_manual" of the state file.
  void rememberLast(const std::string& name);
  // The LAN proxy's address for other devices of the network; the cached
  // one is at most 30 s old.
  std::string lanAddr(int port);
  std::string lanAddrCached(int port);
  // The AI exit of the daemon, and what it is told when the main path changes.
  std::shared_ptr<aiexit::Exit> newAIExit();
  void aiSetup(const std::string& reason);
  // Closes the transports that wait to be closed and waits for the
  // sessions' tasks.
  void shutdownSessions();
  SessionState& sessions();
  std::unique_ptr<SessionState> sessions_;
  std::once_flag sessionsOnce_;


  // ---- verification through the system (verify.cpp) ----
  base::Error verifyThroughSystem(const base::Context& ctx);
  // The two plain-HTTP check pages only, a short second opinion.
  base::Error quickConfirm(const base::Context& ctx);


  // ---- doctor checks and failure diagnosis (doctor.cpp) ----
  std::string netFingerprint();
  std::pair<engine::Reason, std::string> diagnoseFailure(const base::Context& ctx,
                                                         const engine::Reason& reason);
  base::Error repairNetwork(const base::Context& ctx);
  // The checks, built anew from the current state at every call.
  std::vector<doctor::Check> checks();
  // One run of every check for the routes, stamped with the epoch.
  doctor::Report diagnose(const base::Context& ctx);
  void handleDoctor(netio::ResponseWriter& w, const netio::ServerRequest& r);
  void handleDoctorFix(netio::ResponseWriter& w, const netio::ServerRequest& r);
  // The current session's kill-switch flag; false without a session.
  bool killSwitchWanted();
  // Network hints and repair (hints.cpp): what other tunnelling programs
  // left, the repair after sleep (returns at once), the two Windows checks.
  base::Result<std::vector<netrepair::Issue>> netIssues(const base::Context& ctx);
  void afterResume();
  std::vector<doctor::Check> osChecks();
  std::shared_ptr<DoctorHooks> doctorHooks;  // null: the system's


  // ---- health watchers and path reports (health.cpp) ----
  // Queues a path report of the class (“fail”, “broken”, “stall_after_bytes”).
  void reportPathVia(std::string_view cls, std::string_view via, const core::Profile& p);
  void reportPath(std::string_view cls, const core::Profile& p);
  // Handed to the engine's meter: one report per finished attempt.
  void reportAttempt(const apiserver::ConnTiming& t, bool recovery);
  void flushReports(const base::Context& ctx, const api::Client& client, const std::string& token,
                    const std::string& hwid);
  // The watchers, on tasks of their own until root ends.
  void watchHealth(const base::Context& root);
  void watchPassive(const base::Context& root);
  void watchNotices(const base::Context& root);
  // One pass of each watcher.
  void healthPass(const base::Context& ctx);
  void passivePass(const base::Context& ctx);
  void noticesPass(const base::Context& root);
  // Re-opens the current path when the fresh list changed its settings.
  void reconcileCurrent(const base::Context& ctx, const engine::Profiles& list);
  // Puts back the tunnel's routes that the system removed.
  void ensureRoutes();
  HealthState& health();
  // The engine as the watchers see it.
  engine::Snapshot snapshot();
  void reportHealth(uint64_t epoch, bool ok, const std::string& detail);
  void reportDead(uint64_t epoch, const std::string& detail);
  std::unique_ptr<HealthState> health_;
  std::once_flag healthOnce_;

  // Per-program rules (apps.cpp); the rules are loaded on first use.
  AppsState& appsState();
  base::Result<apiserver::Apps::List> Apps(const base::Context& ctx, bool refresh);
  base::Status SetDirect(const base::Context& ctx, const std::vector<std::string>& ids);
  base::Result<std::string> AppIcon(const base::Context& ctx, const std::string& id);
  // One per session: keeps the per-program exclusions equal to the programs
  // that are direct now; a send on kick wakes it, done is closed on its way out.
  void watchApps(const base::Context& ctx, const std::string& adapter,
                 const std::function<int()>& reconsider, std::shared_ptr<base::Chan<bool>> kick,
                 std::shared_ptr<base::Chan<bool>> done);
  // Wakes the app watcher of the current session; never waits.
  void kickApps();
  // The account's reset: no program goes past the tunnel by the user's choice.
  void clearDirectApps();
  // Whether a sticky program (a trading terminal) runs, and its name.
  std::pair<bool, std::string> tradingOpen();
  std::unique_ptr<AppsState> appsState_;
  std::once_flag appsOnce_;


  // ---- the Windows service and update installation (service.cpp, update.cpp) ----
  // The update routes' backend.
  Updates updates{this};

  // ---- the local API's wiring and status (api.cpp) ----
  // The router of the local API; built once, after the token.
  std::shared_ptr<netio::ServeMux> routes(apiserver::LogRing& ring);
  // A variable of the run's environment, empty when unset.
  std::string env(std::string_view name) const;
  // Whether "/" serves the web page (JUX_WEBUI is "1").
  bool servesPage() const;
  // A fresh account record with the daemon's hooks.
  account::Account account();
  apiserver::Status Status();
  void handleTelemetry(netio::ResponseWriter& w, const netio::ServerRequest& r);
  // Applies a changed kill-switch setting to what runs now.
  void applyKillSwitch(bool on);
  void addPolicyApps(const std::vector<std::string>& ids);
  std::string crashPath();
  // The live flows of the current tunnel and the visit history.
  std::vector<apiserver::Conn> Connections();
  std::vector<apiserver::Visit> History();
  void ClearHistory();
  std::vector<std::string> bugReportDoctorLines(const base::Context& ctx);
  base::Result<std::string> bugReportSend(const base::Context& ctx, const bugreport::Report& r);
  std::unique_ptr<KillSwitchCache> ksCache;

  // ---- the periodic network check (netcheck.cpp) ----
  void watchNetcheck(const base::Context& root);
  void netcheckTick(const base::Context& root);
  netcheck::Report runNetcheck(const base::Context& ctx);
  std::optional<netcheck::Report> lastNetcheck();
  // The check itself (netcheck's own when empty), and a hook told after
  // every tick of the watcher; for tests.
  std::function<netcheck::Report(const base::Context&)> netcheckRun;
  std::function<void()> netcheckTicked;
  std::unique_ptr<AccountRoutes> accountRoutes;


  // ---- game mode and game connection quality (games.cpp, gamequality.cpp) ----
  base::Result<apiserver::GamesInfo> GamesInfo();
  base::Result<apiserver::GamesInfo> UpdateGames(const apiserver::GamesUpdate& up);
  void RescanGames();
  base::Result<std::string> GameIcon(const std::string& id);
  // The games routes' backend.
  apiserver::Gamer& gamer();
  // The games watcher, until root ends.
  void watchGames(const base::Context& root);
  // One pass of the watcher; the pass counter and the last relevant games
  // are the watcher's.
  void gamesPass(const base::Context& ctx, int& pass, std::string& lastRelevant);
  // The scan of installed games, at most once a minute.
  std::map<std::string, games::Local> localGames();
  void retargetGame(const base::Context& ctx, const std::vector<std::string>& selected,
                    const std::vector<std::string>& relevant);
  // Clears the user's game choice in the state file.
  void forgetGameChoice();
  void measureGame(const base::Context& ctx);
  void setGameLatency(std::optional<transport::Latency> l);
  std::optional<apiserver::GameStatus> gameStatusCached(const state::State& st);
  std::optional<apiserver::GameStatus> gameStatus(const state::State& st);
  void gameReset();
  void gameTraffic();
  void gameQuality(const base::Context& ctx, const state::State& st);
  // The current session as game mode sees it, under mu.
  std::optional<GameSession> gameSession();
  engine::Snapshot gameSnapshot();
  GamesState& gamesState();
  std::unique_ptr<GamesState> gamesState_;
  std::once_flag gamesOnce_;


  // ---- the engine and what it is handed ----
  // Builds the engine with the daemon's dependencies; its loop starts at once.
  void startEngine();
  engine::Deps deps();
  std::map<std::string, engine::RepairFunc> repairs();
  base::Error releaseHeldGuard();
  // Puts the kill switch up for a connect that wants it, recorded in the
  // journal so that it outlives the run, with the cached nodes let through.
  base::Error holdGuard();
  // The current session's transport, none without a session.
  std::shared_ptr<transport::Transport> currentTransport();
  // Whether the state file says the kill switch is held for a wanted tunnel.
  static bool guardHeld();

  // ---- telemetry and the site ----
  std::optional<telemetry::Site> telemetrySource();
  // The engine is offline and the firewall kill switch is not in force.
  bool disconnected();
  base::Result<netio::ConnPtr> siteDial(const base::Context& ctx, std::string_view network,
                                        std::string_view address);

  // Restarts the current session's LAN proxy (the settings changed).
  void restartLanProxy();
  // One address-check event for the report queue, when key is still the
  // current network's.
  void reportAddr(const std::string& key, const std::string& host, int port,
                  std::string_view cls);
  // A change of the network (kind, detail), or a resume from sleep.
  void onNetworkEvent(const std::string& kind, const std::string& detail, base::Time at);

  // Runs fn on a task of its own that the daemon's end joins.
  void go(std::function<void()> fn);
  // Runs tick on such a task every period of the daemon's clock, and once
  // after first when given, until root ends; a timer only queues a tick, so
  // a slow pass skips beats.
  void every(const base::Context& root, base::Duration period, std::function<void()> tick,
             std::optional<base::Duration> first = std::nullopt);
  // The automatic connection at start, 3 s later.
  void autoConnectAtStart(state::State st, const base::Context& root);

  const std::string dev;
  const int mtu;
  std::shared_ptr<guard::Journal> journal;
  std::shared_ptr<path::History> history;
  std::unique_ptr<split::Table> split;
  std::unique_ptr<telemetry::Reporter> tel;
  std::unique_ptr<engine::Engine> eng;

  std::mutex mu;  // guards profiles, fetched, nodes
  std::vector<core::Profile> profiles;
  base::Time fetched{};
  std::map<std::string, std::vector<base::IPAddr>> nodes;

 private:
  class Backend;
  // A failed connect or switch, with the status and reason its outcome gives.
  base::Error requestFailure(const engine::Outcome& out);
  Options opts_;
  base::Clock& clock_;
  base::TaskGroup tasks_;
  // Ends when the daemon's end begins: what its tasks wait for or do runs
  // under it, so that the end does not wait out their limits.
  std::atomic<bool> stopping_{false};
  base::Context ending_;
  base::CancelFunc end_;
  std::string token_;
  std::string tokenPath_;
  std::unique_ptr<Backend> backend_;
};

// Thrown by fatalStart and the exit paths when the exit hook returns, so
// that the start-up gives back the code.
struct Exited {
  int code = 0;
};

}  // namespace jux::juxd
