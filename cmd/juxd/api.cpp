// The daemon as the local API sees it.
#include "cmd/juxd/api.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/profiles.h"
#include "cmd/juxd/hints.h"
#include "cmd/juxd/session.h"
#include "internal/tun/visits.h"
#include "cmd/juxd/ui/webui.h"
#include "internal/api/api.h"
#include "internal/api/policy.h"
#include "internal/apiserver/bugreport.h"
#include "internal/guard/guard.h"
#include "internal/platform/platform.h"
#include "internal/version/version.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"

namespace jux::juxd {

namespace {

// Age under which Get still hands out a stored answer for the same key; at exactly ten seconds the
// answer is already too old.
constexpr base::Duration kKillSwitchFresh = std::chrono::seconds(10);
constexpr base::Duration kStuck = std::chrono::seconds(12);

// Headers go in before WriteHeader, which sends them along with the status. A failed write of the
// body is dropped, as the status has already been given.
void writeJSON(netio::ResponseWriter& w, int status, const base::Json& j) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(base::EncodeJSON(j) + "\n");
}

// A body without "enabled" turns telemetry off.
struct TelemetryRequest {
  bool Enabled = false;
  template <class F>
  void Fields(F& f) {
    f.Record("telemetryRequest").Opt("enabled", Enabled);
  }
};

}  // namespace

// Without a reader passed in, the cache asks guard::wfpActive; a passed one replaces it entirely.
KillSwitchCache::KillSwitchCache(base::Clock& clock, std::function<bool()> read)
    : clock_(clock), read_(read ? std::move(read) : [] { return guard::wfpActive(); }) {}

// One caller at a time runs the read, outside the lock, and the rest either take the stored value
// or wait for it. The key stands for the circumstances of the answer: a different key makes the
// stored value unusable however young it is.
bool KillSwitchCache::Get(const std::string& key) {
  std::unique_lock lk(mu_);
  // A zero at_ marks the stored value as unusable. That holds before the first read and again
  // after Forget.
  bool known = key == key_ && at_ != base::Time{};
  // While a read is running, callers with the same key get the previous value even if it is past
  // its age, so a slow read does not hold them up. With no read running, a value 9 seconds old is
  // returned and one 10 seconds old is read again.
  if (known && (reading_ || clock_.Now() - at_ < kKillSwitchFresh)) return value_;
  // Only a read that begins after this call answers it.
  const uint64_t need = begun_ + 1;
  while (reading_) readDone_.wait(lk);
  // Another waiter may have done the work meanwhile. Say read 5 is running when two callers
  // arrive: both need 6. Its end stores 5, which is too early for them, so one starts read 6 and
  // the other, waking with stored_ at 6, takes that value if its key matches.
  if (stored_ >= need && key == key_ && at_ != base::Time{}) return value_;
  reading_ = true;
  // Reads are numbered under the lock, in the order they begin; need, stored_ and usable_ are all
  // compared on this count.
  const uint64_t mine = ++begun_;
  // The lock is released for the read, so that Forget and callers content with the old value can
  // get in. reading_ keeps a second read from starting.
  lk.unlock();
  bool v = read_();
  lk.lock();
  reading_ = false;
  value_ = v;
  key_ = key;
  stored_ = mine;
  // A read that began before Forget may have seen the old protection. If read 3 is running, Forget
  // sets usable_ to 4, and the result of read 3 is kept without a time: its own caller gets it,
  // the next Get reads afresh.
  at_ = mine >= usable_ ? clock_.Now() : base::Time{};
  // All waiters are woken, since they may hold different keys and each has to check for itself
  // whether this result answers it.
  readDone_.notify_all();
  return v;
}

// Does not interrupt a read in progress or wait for it; it clears the time and disqualifies the
// reads begun so far.
void KillSwitchCache::Forget() {
  std::lock_guard lk(mu_);
  at_ = {};
  usable_ = begun_ + 1;
}

// Keeps what follows the first word, so an address followed by "(Южная Корея)" becomes "<адрес>
// (Южная Корея)". The search starts at the second character, so a leading blank is not taken for
// the end of the address. With no blank found, the whole text is replaced.
std::string redactExitIP(std::string_view detail) {
  // The address is the first word; the country after it may be several
  // ("(Южная Корея)").
  size_t blank = detail.size() <= 1 ? std::string_view::npos : detail.find(' ', 1);
  if (blank == std::string_view::npos) return "<адрес>";
  return "<адрес>" + std::string(detail.substr(blank));
}

// Either sign is enough: the site silent for more than 12 seconds, or the engine in Racing or
// Preparing without a change for more than 12 seconds. Exactly 12 is not yet stuck.
bool stuckOnline(base::Duration siteSilent, base::Time now, const engine::Snapshot& snap) {
  if (siteSilent > kStuck) return true;
  // An unset Changed is left out, because its distance from now would be huge and would count as
  // stuck at once.
  return (snap.State == engine::Racing || snap.State == engine::Preparing) &&
         snap.Changed != base::Time{} && now - snap.Changed > kStuck;
}

namespace {

// The crash file stays empty until a crash writes to it: an empty one is
// not read.
bool crashPending(const std::string& path) {
  // A missing file fails stat and counts as no crash. This also spares Status from reading the
  // file on each call while it is empty.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return false;
  return !bugreport::PendingCrash(path).empty();
}

}  // namespace

// Status and the bug report routes both take the path from here, so the crash flag and the report
// speak of the same file, next to the journal.
std::string Daemon::crashPath() {
  return (std::filesystem::path(journalPath()).parent_path() / "crash.txt").string();
}

// The callbacks hold this, and Split is a plain pointer into the daemon's own object, so the
// daemon and its split must outlive the returned account.
account::Account Daemon::account() {
  account::Account a;
  a.NewClient = [](std::string_view base) {
    return api::New(base, platform::UserAgent(version::kBuild));
  };
  a.Device = [](state::State& st) -> base::Result<api::DeviceInfo> {
    // If EnsureHwid fails, whatever id the state already holds is used, even an empty one.
    std::string hwid = st.EnsureHwid().value_or(st.Hwid);
    // The model name only fills a gap; a name already in the state stays.
    if (st.DeviceName.empty()) st.DeviceName = platform::Info().model;
    st.DeviceType = "windows";
    return api::DeviceInfo{hwid, st.DeviceName, "windows"};
  };
  a.Changed = [this] { markProfilesStale(); };
  a.SettingsChanged = [this](const apiserver::Settings& s) {
    // A changed port, login or switch of the LAN proxy takes effect at once.
    restartLanProxy();
    // The flag is copied out because the work handed to go may run after s is gone. It goes there
    // since applying may take up to its 30-second limit.
    bool on = s.KillSwitch;
    go([this, on] { applyKillSwitch(on); });
  };
  a.Split = split.get();
  a.PolicyApps = [this](const std::vector<std::string>& ids) { addPolicyApps(ids); };
  a.ClearApps = [this] { clearDirectApps(); };
  return a;
}

// Adds to the user's list and removes nothing. Existing ids keep their order and new ones follow:
// "a", "b" given "b", "", "c", "c" becomes "a", "b", "c". If the list cannot be set, the apps are
// not kicked.
void Daemon::addPolicyApps(const std::vector<std::string>& given) {
  appRules& rules = *appsState().apps;
  std::vector<std::string> list = rules.ids();
  std::set<std::string> have(list.begin(), list.end());
  for (const std::string& id : given) {
    if (!id.empty() && have.insert(id).second) list.push_back(id);
  }
  if (auto st = rules.set(list); !st) {
    base::Logf("политика: приложения: {}", st.error());
    return;
  }
  kickApps();
}

// The change runs as a callback of the engine's SetKillSwitch. With a session it alters the guard
// under the tunnel; without one, switching off releases protection still being held, and switching
// on changes nothing here.
void Daemon::applyKillSwitch(bool on) {
  if (!eng) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Error err = eng->SetKillSwitch(ctx, on, [this, on]() -> base::Error {
    std::shared_ptr<Session> cur;
    {
      std::lock_guard lk(mu);
      cur = sessions().cur;
    }
    if (cur) {
      // A session already in the wanted mode, or one without a transaction, counts as success.
      if (on == cur->killSwitch || !cur->tx) return base::Error();
      guard::Setup setup;
      setup.Name = tunName();
      {
        // Nodes and DNS are copied under the lock, so that the guard call below runs without
        // holding mu.
        std::lock_guard lk(mu);
        setup.Nodes = cur->nodeIPs;
        setup.DNS = cur->sysDNS;
      }
      if (auto s = guard::SetKillSwitch(*cur->tx, on, setup); !s) return s.error();
      {
        std::lock_guard lk(mu);
        // Set after the guard has accepted the change. Were it set earlier, a failed attempt would
        // look done, and the next call with the same value would stop at the comparison above.
        cur->killSwitch = on;
      }
      base::LogLine(on ? "защита при обрыве включена под туннелем"
                       : "защита при обрыве снята под туннелем");
      return base::Error();
    }
    if (!on && guard::wfpActive()) {
      std::vector<base::Error> errs = journal->Release("wfp_off");
      if (!errs.empty()) {
        // Release can fail in several places; the messages are joined into one error, one per
        // line.
        std::vector<std::string> texts;
        for (const base::Error& e : errs) texts.push_back(e.Message());
        return base::Error::New(base::Join(texts, "\n"));
      }
      base::Logf("защита при обрыве выключена — удержанная защита снята");
    }
    return base::Error();
  });
  if (err) base::Logf("защита при обрыве на ходу не применилась (будет со следующего подключения): {}", err);
  // Done after a failure too, so the next Status asks for the real state instead of repeating an
  // answer from before the attempt.
  if (ksCache) ksCache->Forget();
}

// The engine's state is taken as one snapshot, so state, reason, detail and profile belong to the
// same moment. A missing saved state, engine or telemetry leaves its fields at their defaults, but
// ksCache must exist.
apiserver::Status Daemon::Status() {
  apiserver::Status s;
  auto st = state::Load();
  engine::Snapshot snap = eng ? eng->Snapshot() : engine::Snapshot{};
  // State and reason form the key, so a change in either forces a new read even within the ten
  // seconds.
  s.KillSwitch = ksCache->Get(std::string(snap.State) + "|" + std::string(snap.Reason));
  s.LoggedIn = st && !st->AppToken.empty();
  s.Version = std::string(version::kBuild);
  s.State = snap.State;
  s.Reason = snap.Reason;
  s.Detail = snap.Detail;
  s.Conflict = snap.Conflict;
  s.Resuming = snap.Resuming;
  // When the state cannot be loaded, protection is reported as wanted, the same as when it was not
  // switched off.
  s.KillSwitchWanted = !st || !st->KillSwitchOff;
  if (st) {
    s.Device = st->DeviceName;
    s.Email = st->Email;
    s.EmailKnown = st->AccountFetched;
    s.Hwid = st->Hwid;
    s.Game = gameStatusCached(*st);
  }
  s.Subscription = account::SubscriptionStatus();
  if (eng) s.Metrics = eng->Metrics();
  s.Update = account::WithDownload(st ? account::UpdateStatus(version::kBuild, *st) : std::nullopt);
  s.StateCA = stateCAStores(clock_);
  s.Crashed = crashPending(crashPath());
  if (tel) {
    s.Telemetry = tel->Enabled();
    netinfo::Info n = tel->CachedNetwork();
    s.Network = n.Kind;
  }
  // Being offline is an error only with a reason other than "stopped"; a plain stop or an empty
  // reason leaves Error empty.
  if (snap.State == engine::Offline && !snap.Reason.empty() && snap.Reason != "stopped") {
    s.Error = snap.Detail;
  }
  if (st && st->Tunnel.PQ) {
    s.PQMode = true;
    s.PQFails = snap.PQFails;
    s.PQTries = 5;
  }
  {
    std::lock_guard lk(mu);
    auto cur = sessions().cur;
    if (cur && cur->tunnel) {
      auto [in, out] = cur->tunnel->Bytes();
      s.Up = in;
      s.Down = out;
      s.PostQuantum = transport::IsPostQuantum(cur->tr.get()) || cur->profile.PQ;
      if (cur->proxy) {
        auto port = base::ParseAddrPort(cur->proxy->Addr());
        if (port) s.LanAddr = lanAddrCached(port->Port());
      }
    }
  }
  // The firewall is asked only when the engine is not up and looks stuck, as the conditions before
  // it cut the call short.
  if (!engine::IsUp(snap.State) && stuckOnline(api::SiteSilentFor(), clock_.Now(), snap)) {
    s.FirewallAsk = osFirewallAsk();
  }
  s.AutoFrom = autoFromNow();
  s.Pick = pickNow();
  // The profile is reported once the engine is up; one still being tried does not appear as
  // connected.
  if (engine::IsUp(snap.State)) {
    s.Connected = true;
    s.Profile = snap.Profile.Name;
    s.Protocol = snap.Profile.Protocol;
    s.Transport = snap.Profile.Transport;
    s.Since = base::FormatRFC3339(snap.Since);
  }
  return s;
}

// A POST stores the choice and then falls through to the same reply as other methods, so the
// caller sees the resulting state.
void Daemon::handleTelemetry(netio::ResponseWriter& w, const netio::ServerRequest& r) {
  if (r.method == "POST") {
    TelemetryRequest b;
    if (!apiserver::decodeBody(r, b)) {
      writeJSON(w, 400, {{"error", "некорректный запрос"}});
      return;
    }
    // Through the process's lock, so that another save at the same time is not lost.
    auto saved = state::Update([&b](state::State& st) -> base::Status {
      // Both flags are written together, so a new choice does not leave the opposite one standing.
      st.TelemetryOn = b.Enabled;
      st.TelemetryOff = !b.Enabled;
      return base::Ok();
    });
    if (!saved) {
      writeJSON(w, 500, {{"error", saved.error().Message()}});
      return;
    }
    // Switched after the save has succeeded: on a failed save the running telemetry stays as it
    // was.
    tel->SetEnabled(b.Enabled);
  }
  netinfo::Info n = tel->CachedNetwork();
  base::Json j{{"enabled", tel->Enabled()},
               {"pending", tel->Pending()},
               {"network", n.Kind},
               {"asn", n.ASN},
               {"country", n.Country}};
  if (auto h = tel->CachedHints()) {
    j["hints"] = {{"order", h->Order}, {"avoid", h->Avoid}, {"basedOn", h->BasedOn}};
  }
  writeJSON(w, 200, j);
}

// The tunnel pointer is copied under the lock and the list is built outside it; the shared
// ownership keeps the tunnel alive if the session ends meanwhile.
std::vector<apiserver::Conn> Daemon::Connections() {
  std::shared_ptr<tun::Tunnel> t;
  {
    std::lock_guard lk(mu);
    if (auto cur = sessions().cur) t = cur->tunnel;
  }
  std::vector<apiserver::Conn> out;
  if (!t) return out;
  for (const tun::Conn& c : t->Connections()) {
    // Values are matched to fields by position, so reordering fields of one type would still
    // compile and mix them up.
    out.push_back({c.Network, c.Host, c.Addr, c.Port, c.Route, c.Since, c.Up, c.Down});
  }
  return out;
}

std::vector<apiserver::Visit> Daemon::History() {
  std::shared_ptr<tun::Tunnel> t;
  {
    std::lock_guard lk(mu);
    if (auto cur = sessions().cur) t = cur->tunnel;
  }
  std::vector<apiserver::Visit> out;
  // Without a tunnel an empty list is passed, so past visits are still returned, unlike
  // Connections, which then has nothing to give.
  for (const tun::Visit& v : tun::HistoryWith(t ? t->Connections() : std::vector<tun::Conn>{})) {
    out.push_back({v.Host, v.Addr, v.Port, v.Network, v.Route, v.First, v.Last, v.Count, v.Up,
                   v.Down});
  }
  return out;
}

void Daemon::ClearHistory() { tun::ClearHistory(); }

std::vector<std::string> Daemon::bugReportDoctorLines(const base::Context& ctx) {
  std::vector<std::string> lines;
  for (const doctor::Finding& f : diagnose(ctx).Findings) {
    // Works on a copy, leaving the finding itself intact. An empty detail stays empty instead of
    // turning into the placeholder.
    std::string detail = f.Detail;
    // The public address stays out of a report that leaves the machine.
    if (f.ID == "exit_ip" && !detail.empty()) detail = redactExitIP(detail);
    lines.push_back(f.Name + ": " + (f.OK ? "ок" : "ошибка") + " — " + detail);
  }
  return lines;
}

// Needs the telemetry source for its client, token and id; without one it fails before anything is
// sent, with a text telling the user to copy the report.
base::Result<std::string> Daemon::bugReportSend(const base::Context& ctx, const bugreport::Report& r) {
  auto src = telemetrySource();
  if (!src) return base::Fail(base::Error::New("нет входа — отчёт не отправить, скопируйте его"));
  base::Json j;
  RETURN_IF_ERROR(base::ToJSONValue(r, j));
  return api::SendBugReport(src->Client, ctx, src->Token, src->Hwid, j);
}

bool Daemon::servesPage() const { return env("JUX_WEBUI") == "1"; }

// The handlers hold this, so the daemon must outlive the mux. The token is read from token_ at
// each call of the function, not fixed at registration.
std::shared_ptr<netio::ServeMux> Daemon::routes(apiserver::LogRing& ring) {
  auto mux = std::make_shared<netio::ServeMux>();
  apiserver::TokenFunc token = [this] { return token_; };
  // Everything no route takes: the page when asked for, else nothing.
  if (servesPage()) {
    mux->HandleFallback(::juxd::ui::Handler());
  } else {
    // An unknown path gets an empty 401, so a caller does not learn from a 404 that no such route
    // exists.
    mux->HandleFallback([](netio::ResponseWriter& w, const netio::ServerRequest&) {
      w.WriteHeader(401);
    });
  }
  // The core routes.
  apiserver::Register(*mux, token, backend());
  // The account's families.
  accountRoutes = std::make_unique<AccountRoutes>();
  // The account is filled and its overrides loaded before the families that work through
  // accountRoutes are registered.
  accountRoutes->acct = account();
  accountRoutes->acct.LoadOverrides();
  apiserver::RegisterAccount(*mux, token, accountRoutes->routes);
  apiserver::RegisterPolicy(*mux, token, accountRoutes->services);
  apiserver::RegisterReset(*mux, token, accountRoutes->services);
  apiserver::RegisterNotices(*mux, token, accountRoutes->services);
  apiserver::RegisterInvite(*mux, token, accountRoutes->invite);
  apiserver::RegisterSupport(*mux, token, accountRoutes->support);
  apiserver::RegisterOverrides(*mux, token, accountRoutes->services);
  // Logout and account deletion share these two: one ends the connection, the other drops the
  // loaded profiles.
  auto disconnect = [this](const base::Context& ctx) { return Disconnect(ctx); };
  auto drop = [this] { dropProfiles(); };
  apiserver::RegisterLogout(*mux, token, disconnect, accountRoutes->routes, drop);
  apiserver::RegisterDeleteAccount(*mux, token, disconnect, accountRoutes->routes, drop);
  // Split tunnelling, apps, logs, games and updates.
  apiserver::RegisterSplit(*mux, token, *split);
  apiserver::RegisterApps(*mux, token, appsState().backend, clock_);
  apiserver::RegisterLogs(*mux, token, ring);
  apiserver::RegisterGames(*mux, token, gamer());
  apiserver::RegisterUpdate(*mux, token, updates);
  // The bug report.
  apiserver::RegisterBugReport(
      *mux, token, std::string(version::kBuild), "windows", &ring, [this] { return Status(); },
      [this](const base::Context& ctx) { return bugReportDoctorLines(ctx); },
      [this](const base::Context& ctx, const bugreport::Report& r) { return bugReportSend(ctx, r); },
      crashPath());
  // The service's own: doctor, its fixes, probe and telemetry.
  mux->Handle("/api/doctor",
              apiserver::Guard(token, [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                handleDoctor(w, r);
              }));
  mux->Handle("/api/doctor/fix",
              apiserver::Guard(token, [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                handleDoctorFix(w, r);
              }));
  mux->Handle("/api/probe",
              apiserver::Guard(token, [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                handleProbe(w, r);
              }));
  mux->Handle("/api/telemetry",
              apiserver::Guard(token, [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                handleTelemetry(w, r);
              }));
  return mux;
}

}  // namespace jux::juxd
