// Per-program rules: the user's choice in "apps.json", the program list and
// icons of the local API, the app watcher of a session and the sticky
// programs that hold the automatic choice in one country.
#include "cmd/juxd/apps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <semaphore>
#include <thread>

#include "cmd/juxd/daemon.h"
#include "internal/account/account.h"
#include "internal/games/games.h"
#include "internal/guard/appscope.h"
#include "internal/procsplit/procsplit.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"
#include "lib/win/environment.h"
#include "lib/win/filesystem.h"

namespace jux::juxd {

namespace fs = std::filesystem;

namespace {

// How long a program scan is reused. The watcher's passes every 2 s mostly share one scan, so a
// newly installed program may go unnoticed for about half a minute.
constexpr base::Duration kScanFresh = std::chrono::seconds(30);
constexpr base::Duration kStickyFresh = std::chrono::seconds(5);
// The pause between watcher passes while some program goes past the tunnel; with an empty list the
// longer one below is used. A new choice doesn't wait for either, because kickApps wakes the
// watcher.
constexpr base::Duration kWatchBusy = std::chrono::seconds(2);
constexpr base::Duration kWatchIdle = std::chrono::seconds(60);
// The age after which has() searches the processes again if the last search found a direct program
// running. If it found none, the limit is kFlowsIdle.
constexpr base::Duration kFlowsRunning = std::chrono::milliseconds(150);
constexpr base::Duration kPortsFresh = std::chrono::milliseconds(20);
constexpr base::Duration kFlowsIdle = std::chrono::seconds(2);

// Icon extractions of the whole process, three at a time.
std::counting_semaphore<3>& extractSlots() {
  // Created on first use and never deleted, so an extraction still running while the process exits
  // doesn't find it destroyed.
  static auto* s = new std::counting_semaphore<3>(3);
  return *s;
}

std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

// A list of texts, or nothing when the value is anything else.
std::optional<std::set<std::string>> textSet(const base::Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const base::Json& e : v) {
    // One element of another type voids the whole list instead of being skipped. An empty array is
    // a valid list and gives an empty set, which differs from nothing.
    if (!e.is_string()) return std::nullopt;
    out.insert(e.get<std::string>());
  }
  return out;
}

// The catalog entry a found program stands for; a catalog program is its own.
const std::string& catalogID(const apps::App& a) {
  return a.CatalogID.empty() ? a.ID : a.CatalogID;
}

}  // namespace

// ---- the rules ----

std::string encodeAppRules(const std::set<std::string>& direct,
                           const std::set<std::string>& tunnel) {
  // The ids come from ordered sets, so the same choice gives the same lists in the file whatever
  // order the user ticked them in.
  base::Json j = base::Json::object();
  j["direct"] = sorted(direct);
  j["tunnel"] = sorted(tunnel);
  return j.dump(2);
}

// Reads the saved choice. A missing file, broken JSON or a list of the wrong type gives empty
// rules and no error, which leaves the catalog's defaults in force. The clock is not set here:
// appsState assigns it before the rules are used.
std::unique_ptr<appRules> loadAppRules(const std::string& path) {
  auto r = std::make_unique<appRules>();
  r->path = path;
  r->iconsDir = appIconsDir();
  std::ifstream f(path, std::ios::binary);
  if (!f) return r;
  std::stringstream data;
  data << f.rdbuf();
  base::Json j = base::Json::parse(data.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return r;
  // The lists are collected aside and moved in only when both are good. With a valid "direct" and
  // a "tunnel" that is a number, neither is taken.
  std::set<std::string> direct, tunnel;
  for (const auto& [key, v] : j.items()) {
    // Keys match in any letter case, so "Direct" is read as "direct"; other keys are ignored.
    std::string k = base::ToLower(key);
    if (k != "direct" && k != "tunnel") continue;
    auto list = textSet(v);
    if (!list) return r;
    (k == "direct" ? direct : tunnel) = std::move(*list);
  }
  r->direct = std::move(direct);
  r->tunnel = std::move(tunnel);
  return r;
}

// The ids that go past the tunnel: the user's own choice, plus installed default programs the user
// has not put into the tunnel. The tunnel list holds catalog ids, so a found program is looked up
// by the catalog entry it was matched with, while its own id goes into the result.
std::set<std::string> appRules::effective(const std::vector<apps::App>& installed) {
  std::lock_guard lk(mu);
  std::set<std::string> out = direct;
  for (const apps::App& a : installed) {
    if (!a.Default) continue;
    // A torrent client goes past the tunnel whatever the user chose.
    if (a.Kind == apps::kTorrent || !tunnel.contains(catalogID(a))) out.insert(a.ID);
  }
  return out;
}

// The sorted order matters to watchApps, which compares this list with the last applied one: an
// equal set must give an equal vector, or the scopes would be set again.
std::vector<std::string> appRules::effectiveIDs(const std::vector<apps::App>& installed) {
  return sorted(effective(installed));
}

// Only what the user chose; programs that are direct by default are not in it. SetDirect relies on
// this to carry over real choices.
std::vector<std::string> appRules::ids() {
  std::lock_guard lk(mu);
  return sorted(direct);
}

// Takes the complete list of direct programs. A default catalog program missing from it is
// recorded as tunnelled, because leaving it out is the user's way of saying no to the default;
// torrent clients are never recorded, since effective() would ignore it.
base::Status appRules::set(const std::vector<std::string>& list) {
  std::set<std::string> d, t;
  for (const std::string& id : list) {
    if (!id.empty()) d.insert(id);
  }
  std::unique_lock lk(mu);
  // A catalog program is chosen by its own id or by a found program matched with it.
  std::set<std::string> chosen = d;
  // Example: a found program "x" matched with catalog entry "c". Choosing "x" adds "c" to the
  // chosen ids, so "c" stays out of the tunnel list and the default is not taken for refused.
  for (const apps::App& a : scanned) {
    if (d.contains(a.ID) && !a.CatalogID.empty()) chosen.insert(a.CatalogID);
  }
  for (const apps::App& c : apps::Catalog()) {
    if (c.Default && c.Kind != apps::kTorrent && !chosen.contains(c.ID)) t.insert(c.ID);
  }
  {
    direct = d;
    tunnel = t;
  }
  // The file is written from the local copies, so readers of the rules don't wait for the disk.
  lk.unlock();
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(base::FromErrno(ec.value(), "mkdir " + dir.string()));
    fs::permissions(dir, fs::perms(0750), ec);
  }
  return state::WriteThroughTmp(path, encodeAppRules(d, t), 0640);
}

std::vector<apps::App> appRules::installed(bool force) {
  {
    std::lock_guard lk(mu);
    // A zero scanAt means no scan has been made yet. A scan exactly 30 s old is no longer reused.
    if (!force && scanAt != base::Time{} && clock->Now() - scanAt < kScanFresh) return scanned;
  }
  // The scan runs without the lock, so others can read the rules meanwhile. Two callers may scan
  // at once; the one that finishes last leaves its result.
  std::vector<apps::App> found = scan ? scan() : apps::Scan(userHomes());
  std::lock_guard lk(mu);
  scanned = found;
  scanAt = clock->Now();
  return found;
}

// Extracts a program's icon and returns the file's path. For one id only the first caller does the
// work under a slot; those who come meanwhile wait for it and then ask again for the file it
// cached. If the first one failed, each of them makes its own attempt.
base::Result<std::string> appRules::iconPNG(const apps::App& app) {
  std::unique_lock lk(mu);
  auto extractOne = [this](const std::string& dir, const apps::App& a) {
    return extract ? extract(dir, a) : apps::IconPNG(dir, a);
  };
  if (auto it = inflight.find(app.ID); it != inflight.end()) {
    std::shared_ptr<base::Chan<int>> done = it->second;
    std::string dir = iconsDir;
    lk.unlock();
    done->Recv();
    // The first caller left the file in the cache.
    return extractOne(dir, app);
  }
  auto done = std::make_shared<base::Chan<int>>(1);
  inflight[app.ID] = done;
  std::string dir = iconsDir;
  // The lock must be free before waiting for a slot: with three extractions under way that wait
  // can be long, and it would block all other use of the rules.
  lk.unlock();

  extractSlots().acquire();
  base::Result<std::string> res = extractOne(dir, app);
  extractSlots().release();

  lk.lock();
  // The entry goes before the channel is closed, so a caller that comes after this point starts
  // anew instead of finding a finished wait. Nothing is ever sent on the channel; closing it is
  // what releases the waiters.
  inflight.erase(app.ID);
  lk.unlock();
  done->Close();
  return res;
}

std::string appIconsDir() { return (fs::path(stateDir()) / "icons").string(); }

std::vector<std::string> userHomes() {
  // Without the variable the drive is taken to be C:, which gives homes such as C:\Users\guest. A
  // users directory that can't be read gives an empty list, and the shared profiles below are left
  // out.
  std::string drive = win::SystemEnvironment().Lookup("SystemDrive").value_or("");
  if (drive.empty()) drive = "C:";
  std::string users = drive + "\\Users";
  auto entries = win::SystemFileSystem().ReadDir(users);
  if (!entries) return {};
  static const std::set<std::string> skip = {"Public", "Default", "All Users", "Default User"};
  std::vector<std::string> out;
  for (const win::FileInfo& e : *entries) {
    if (!e.dir || skip.contains(e.name)) continue;
    out.push_back(users + "\\" + e.name);
  }
  return out;
}

std::map<std::string, bool> appsRunning(const std::vector<std::string>& ids,
                                        const std::set<std::string>& exes) {
  std::map<std::string, bool> out;
  // Every given id gets an entry, false when its program isn't running. The names in exes must
  // already have the form Norm returns, or nothing would match.
  for (const std::string& id : ids) out[id] = exes.contains(procsplit::Norm(id));
  return out;
}

std::map<std::string, bool> appsRunning(const std::vector<std::string>& ids) {
  return appsRunning(ids, apps::RunningExes());
}

// ---- the daemon's side ----

AppsState& Daemon::appsState() {
  // Built on first use, and callers that come at the same time wait for it. Both clocks are set
  // before the state is published, so no one can reach the rules or the flow table without one.
  std::call_once(appsOnce_, [this] {
    auto s = std::make_unique<AppsState>(*this);
    s->apps = loadAppRules((fs::path(stateDir()) / "apps.json").string());
    s->apps->clock = &clock_;
    s->flows.clock = &clock_;
    appsState_ = std::move(s);
  });
  return *appsState_;
}

base::Result<apiserver::Apps::List> Daemon::Apps(const base::Context&, bool refresh) {
  AppsState& s = appsState();
  std::vector<apps::App> found = s.apps->installed(refresh);
  // Worked out from the same scan the list is built from, so a program's Direct mark can't refer
  // to another set of programs.
  std::set<std::string> eff = s.apps->effective(found);
  std::vector<std::string> ids;
  for (const apps::App& a : found) ids.push_back(a.ID);
  std::map<std::string, bool> running =
      appsRunning(ids, s.runningExes ? s.runningExes() : apps::RunningExes());

  apiserver::Apps::List out;
  for (const apps::App& a : found) {
    bool torrent = a.Kind == apps::kTorrent;
    // Torrent entries with this id prefix are not shown at all. Other torrent clients are listed
    // as ordinary programs, without the automatic mark or the note, though they stay direct
    // whatever is chosen.
    if (torrent && a.ID.starts_with("jux.torrent.")) continue;
    apiserver::App r;
    r.ID = a.ID;
    r.Name = a.Name;
    r.Kind = torrent ? std::string(apps::kOther) : a.Kind;
    r.Icon = !a.Icon.empty() || !a.IconSVG.empty() || !a.IconExe.empty() || !a.ICNS.empty();
    r.Running = running[a.ID];
    r.Direct = eff.contains(a.ID);
    r.Auto = a.Default && !torrent;
    if (!torrent) r.Note = a.Note;
    out.Apps.push_back(std::move(r));
  }
  out.Active = s.bypassActive ? s.bypassActive() : guard::AppBypassActive();
  return out;
}

// Saves a new choice and puts it to work. The order matters: the rules change first, then the flow
// table is marked outdated and the watcher woken, so that both work from the new rules.
base::Status Daemon::SetDirect(const base::Context&, const std::vector<std::string>& given) {
  AppsState& s = appsState();
  std::vector<std::string> list = given;
  std::vector<apps::App> found = s.apps->installed(false);
  if (!found.empty()) {
    std::set<std::string> present;
    for (const apps::App& a : found) present.insert(a.ID);
    // A choice made for a program that is not installed now survives.
    for (const std::string& id : s.apps->ids()) {
      if (!present.contains(id)) list.push_back(id);
    }
  }
  RETURN_IF_ERROR(s.apps->set(list));
  account::MarkUserApps();
  base::Logf("мимо туннеля отмечено приложений: {}", s.apps->ids().size());
  s.flows.reset();
  kickApps();
  return base::Ok();
}

void Daemon::kickApps() {
  AppsState& s = appsState();
  std::lock_guard lk(mu);
  // TrySend doesn't wait. A wake-up already queued is enough for several changes, because the
  // watcher works the list out afresh on each pass. Without a running watcher there is no channel
  // and nothing to do.
  if (s.kick) s.kick->TrySend(true);
}

base::Result<std::string> Daemon::AppIcon(const base::Context&, const std::string& id) {
  AppsState& s = appsState();
  // The id is looked up among the found programs first, so an unknown one ends in ENOENT and no
  // extraction is started for it.
  for (const apps::App& a : s.apps->installed(false)) {
    if (a.ID != id) continue;
    ASSIGN_OR_RETURN(std::string path, s.apps->iconPNG(a));
    return apps::ReadIconFile(path);
  }
  return base::Fail(base::FromErrno(ENOENT, "icon " + base::Quote(id)));
}

// Runs for the length of a session and keeps the guard's app scopes equal to the effective list.
// Each pass works out the list, applies it if it changed, then sleeps until the timer, a new
// choice or the end of ctx.
void Daemon::watchApps(const base::Context& ctx, const std::string& adapter,
                       const std::function<int()>& reconsider,
                       std::shared_ptr<base::Chan<bool>> kick,
                       std::shared_ptr<base::Chan<bool>> done) {
  AppsState& s = appsState();
  {
    std::lock_guard lk(mu);
    s.kick = kick;
  }
  std::shared_ptr<base::Timer> timer;
  struct Exit {
    std::function<void()> fn;
    ~Exit() { fn(); }
  } onExit{[&] {
    if (timer) timer->Stop();
    {
      std::lock_guard lk(mu);
      // Only its own channel is taken back: a newer watcher may have put its own in place, and
      // clearing that would cut it off from new choices. Closing done comes last, so whoever waits
      // on it finds the timer stopped and the channel released.
      if (s.kick == kick) s.kick.reset();
    }
    if (done) done->Close();
  }};

  // None until a list was set: a first pass that failed, even for an empty
  // list, is tried again.
  std::optional<std::vector<std::string>> applied;
  bool first = true;
  for (;;) {
    if (ctx.Err()) return;
    std::vector<std::string> now = s.apps->effectiveIDs(s.apps->installed(false));
    if (!applied || now != *applied) {
      // The scan above can take a while; if the session ended meanwhile, its scopes must not be
      // set any more.
      if (ctx.Err()) return;
      base::Status st = s.setScopes ? s.setScopes(adapter, now) : guard::SetAppScopes(adapter, now);
      if (!st) {
        base::Logf("исключения для приложений: {}", st.error());
      } else {
        // Flows opened under the old rule are reconsidered after each change except on the first
        // pass. If the first pass failed and the second succeeds, this runs too, since flows may
        // have been opened in between.
        if (!first && reconsider) {
          if (int closed = reconsider(); closed > 0) {
            base::Logf("мимо туннеля: закрыто потоков {} — программы откроют их по новому правилу",
                       closed);
          }
        }
        if (!now.empty() || !first) {
          base::Logf("мимо туннеля: приложений {} (по процессам)", now.size());
        }
        // Recorded only on success. After a failure the old value stays, so the next pass sees a
        // difference and tries again.
        applied = now;
      }
    }
    first = false;
    // The timer wakes the watcher through the same channel as a new choice.
    if (timer) timer->Stop();
    timer = clock_.AfterFunc(now.empty() ? kWatchIdle : kWatchBusy, [kick] { kick->TrySend(true); });
    if (s.appsPassed) s.appsPassed();
    if (!kick->Recv(ctx)) return;
  }
}

// Tells whether a sticky program is running, and its name. The first match in catalog order wins;
// with none the name is empty. The process search runs without the lock, and its answer, found or
// not, is kept for 5 s.
std::pair<bool, std::string> Daemon::tradingOpen() {
  AppsState& s = appsState();
  {
    std::lock_guard lk(mu);
    if (s.stickyAt != base::Time{} && clock_.Now() - s.stickyAt < kStickyFresh) {
      return {s.stickyOpen, s.stickyName};
    }
  }
  bool open = false;
  std::string name;
  for (const apps::App& c : apps::Catalog()) {
    if (!c.Sticky) continue;
    std::set<std::string> procs(c.Procs.begin(), c.Procs.end());
    if (!(s.findPIDs ? s.findPIDs(procs) : games::FindPIDs(procs)).empty()) {
      open = true;
      name = c.Name;
      break;
    }
  }
  std::lock_guard lk(mu);
  s.stickyOpen = open;
  s.stickyName = name;
  s.stickyAt = clock_.Now();
  return {open, name};
}

void Daemon::clearDirectApps() {
  // An empty list is a choice as well: set() records the default catalog programs other than
  // torrent clients as tunnelled, so this doesn't bring the defaults back.
  if (auto st = appsState().apps->set({}); !st) base::Logf("приложения не очищены: {}", st.error());
}

// ---- the flow table ----

void appFlows::reset() {
  std::lock_guard lk(mu);
  names.clear();
  // A zero time makes the table look older than either limit in has(), so the next flow triggers a
  // full search under the new rules.
  at = {};
}

void appFlows::refresh() {
  AppsState& s = d->appsState();
  std::vector<apps::App> found = s.apps->installed(false);
  std::set<std::string> eff = s.apps->effective(found);
  // Names are compared in lower case. Besides the listed process names, the file name of the
  // executable counts: "C:\Apps\Foo.exe" adds "foo.exe", and a path without a separator is taken
  // whole.
  std::set<std::string> procNames;
  for (const apps::App& a : found) {
    if (!eff.contains(a.ID)) continue;
    for (const std::string& p : a.Procs) procNames.insert(base::ToLower(p));
    if (!a.Exec.empty()) {
      std::string e = a.Exec;
      size_t i = e.find_last_of("\\/");
      procNames.insert(base::ToLower(i == std::string::npos ? e : e.substr(i + 1)));
    }
  }
  std::vector<uint32_t> found_pids =
      procNames.empty() ? std::vector<uint32_t>{}
                        : (s.findPIDs ? s.findPIDs(procNames) : games::FindPIDs(procNames));
  base::Time now = clock->Now();
  std::lock_guard lk(mu);
  names = std::move(procNames);
  pids = std::move(found_pids);
  ports.clear();
  // Sets the pace for has(): 150 ms until the next search when something was found, 2 s when not.
  running = !pids.empty();
  at = now;
  portsAt = now;
}

void appFlows::refreshPorts() {
  base::Time now = clock->Now();
  std::lock_guard lk(mu);
  ports.clear();
  portsAt = now;
}

bool appFlows::has(uint16_t port) {
  base::Time now = clock->Now();
  bool full = false, rebuild = false;
  {
    std::lock_guard lk(mu);
    if (running) {
      full = now - at > kFlowsRunning;
      rebuild = !full && now - portsAt > kPortsFresh;
    } else {
      full = now - at > kFlowsIdle;
    }
  }
  // Both functions take mu themselves, so it has to be free here; the block above only decides
  // which one is due.
  if (full) refresh();
  else if (rebuild) refreshPorts();
  std::lock_guard lk(mu);
  return ports.contains(port);
}

bool appFlows::DirectFlow(std::string_view, std::string_view src, std::string_view) {
  // The last colon is used, so an IPv6 source such as "[::1]:5000" gives 5000 too. A source
  // without a colon is not direct.
  size_t colon = src.rfind(':');
  if (colon == std::string_view::npos) return false;
  int port = 0;
  for (char c : src.substr(colon + 1)) {
    // The range is tested before the next digit is added, so port never goes above 655359 and
    // can't overflow however long the text is. "99999" passes the loop and is refused by the check
    // after it.
    if (c < '0' || c > '9' || port > 65535) return false;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return false;
  return has(uint16_t(port));
}

// ---- the local API ----

base::Result<std::string> appsBackend::AppIcon(const base::Context& ctx, const std::string& id) {
  return d_.AppIcon(ctx, id);
}

base::Result<apiserver::Apps::List> appsBackend::ListApps(const base::Context& ctx, bool refresh) {
  return d_.Apps(ctx, refresh);
}

// The list stands for the whole choice among the installed programs, not for a change to it: an
// installed program left out loses its mark.
base::Status appsBackend::SetDirect(const base::Context& ctx, const std::vector<std::string>& ids) {
  return d_.SetDirect(ctx, ids);
}

}  // namespace jux::juxd
