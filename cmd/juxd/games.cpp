// Game mode: the games routes' backend, the games watcher, the move towards
// the running games' servers, the game latency of the current path and the
// status's game member.
#include "cmd/juxd/games.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/race.h"
#include "cmd/juxd/session.h"
#include "internal/apps/apps.h"
#include "internal/path/order.h"
#include "internal/path/race.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::juxd {

namespace {

// Keeps the tunnel near the servers of the running games and answers the games routes. A watcher
// runs a pass on a five-second beat or on a kick; a pass loads the stored state, reads traffic,
// measures the path and, when the set of relevant games changes, races nodes in those games'
// countries. Measurements land in GamesState under the daemon's mu, and the status reads them from
// there through a short cache with its own lock. Engine, session, scan and switching are reached
// through hooks that gamesState() fills on first use.
constexpr base::Duration kPass = base::seconds(5);
constexpr int kMeasureEvery = 6;  // passes: every 30 s
constexpr base::Duration kGamesScanFresh = base::seconds(60);
constexpr base::Duration kRetargetLimit = base::seconds(60);
constexpr base::Duration kMeasureLimit = base::seconds(12);
constexpr base::Duration kStatusFresh = base::seconds(3);
constexpr int kSamples = 5;

// An id that the catalog does not know is kept as it stands, so a log line names as many games as
// it was given.
std::string gameNames(const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  for (const std::string& id : ids) {
    std::optional<games::Game> g = games::ByID(id);
    names.push_back(g ? g->Name : id);
  }
  return base::Join(names, ", ");
}

// The profile the status shows: only while a path carries traffic.
std::string nodeName(const engine::Snapshot& snap) {
  if (engine::IsUp(snap.State)) return snap.Profile.Name;
  return "";
}

// The stored choice that forgetGameChoice found nothing to clear in.
const base::Error& errNothingChosen() {
  static const base::Error e = base::Error::New("нет выбора игр");
  return e;
}

// One object answers for three interfaces and forwards each call to the daemon. It keeps a plain
// reference, so it must not outlive the daemon, whose GamesState owns it.
class GamesBackend : public apiserver::Gamer,
                     public apiserver::GameIconer,
                     public apiserver::GamesRescanner {
 public:
  explicit GamesBackend(Daemon& d) : d_(d) {}
  base::Result<apiserver::GamesInfo> GamesInfo() override { return d_.GamesInfo(); }
  base::Result<apiserver::GamesInfo> UpdateGames(const apiserver::GamesUpdate& up) override {
    return d_.UpdateGames(up);
  }
  base::Result<std::string> GameIcon(const std::string& id) override { return d_.GameIcon(id); }
  void RescanGames() override { d_.RescanGames(); }

 private:
  Daemon& d_;
};

// The open program that must keep its server, or "".
std::string gameTradingOpen(Daemon& d) {
  auto [open, name] = d.tradingOpen();
  return open ? name : "";
}

}  // namespace

// Builds the record on the first call, whichever thread makes it, and returns the same object
// afterwards. Hooks are replaced after that first call, so a replacement is not overwritten later.
// The hooks may use gamesState() themselves because they run after call_once has finished, not
// inside it.
GamesState& Daemon::gamesState() {
  std::call_once(gamesOnce_, [this] {
    gamesState_ = std::make_unique<GamesState>();
    GamesState& g = *gamesState_;
    // Reads the current session, so the caller holds mu. The result has its own copy of the
    // profile and shared pointers to the rest, and stays usable once mu is released and the
    // session is replaced.
    g.session = [this]() -> std::optional<GameSession> {
      std::shared_ptr<Session> cur = sessions().cur;
      if (!cur) return std::nullopt;
      GameSession s;
      s.profile = cur->profile;
      s.tr = cur->tr;
      // The lambda holds the tunnel by shared_ptr, so the counters can still be read after the
      // session lets go of it. Without a tunnel the function stays empty and must be tested before
      // a call.
      if (std::shared_ptr<tun::Tunnel> t = cur->tunnel) s.bytes = [t] { return t->Bytes(); };
      s.nodeIPs = cur->nodeIPs;
      return s;
    };
    g.snapshot = [this] { return eng ? eng->Snapshot() : engine::Snapshot{}; };
    g.scan = [](const std::string& dir) { return games::Scan(dir); };
    g.running = [] { return games::RunningNow(); };
    // Narrows switchAuto's result to its error; an empty Error means the move succeeded.
    g.switchTo = [this](const base::Context& ctx, const std::string& name) -> base::Error {
      auto r = switchAuto(ctx, name);
      return r ? base::Error() : r.error();
    };
    g.trading = [this] { return gameTradingOpen(*this); };
    g.jittery = [this](const base::Context& ctx, const std::vector<base::IPAddr>& addrs, int port) {
      return directJittery(ctx, addrs, port, clock_);
    };
    g.api = std::make_unique<GamesBackend>(*this);
  });
  return *gamesState_;
}

apiserver::Gamer& Daemon::gamer() { return *gamesState().api; }

// Does not lock: the caller holds mu, as measureGame and retargetGame do for just this call.
std::optional<GameSession> Daemon::gameSession() {
  GamesState& g = gamesState();
  return g.session ? g.session() : std::nullopt;
}

engine::Snapshot Daemon::gameSnapshot() { return gamesState().snapshot(); }

// ---- the games routes ----

base::Result<apiserver::GamesInfo> Daemon::GamesInfo() {
  GamesState& g = gamesState();
  base::Result<state::State> st = state::Load();
  if (!st) return base::Fail(st.error());
  apiserver::GamesInfo info;
  info.Enabled = st->Tunnel.GameMode;
  info.Auto = !st->Games.AutoOff;
  info.Selected = st->Games.Selected;
  info.Running = g.running();
  info.Catalog = games::All();
  // With the automatic choice off, the running games are left out and the countries come from the
  // selection alone.
  info.Countries =
      games::Countries(info.Selected, info.Auto ? info.Running : std::vector<std::string>{});
  info.Available = availableCountries(cachedProfiles());
  info.Node = nodeName(gameSnapshot());
  info.NodeCountry = path::Country(info.Node);
  // Near is judged by the same two-country cut that the retarget uses. With DE, NL, GB, FR wanted
  // and DE, NL, FR available, a node in FR is not near. A node whose name gives no country is not
  // near either.
  info.Near = !info.NodeCountry.empty() &&
              base::Contains(targetCountries(info.Countries, info.Available), info.NodeCountry);
  std::map<std::string, games::Local> local = localGames();
  // Walks the catalog rather than the scan's map, so both lists come out in catalog order and hold
  // catalog games alone.
  for (const games::Game& game : info.Catalog) {
    auto it = local.find(game.ID);
    if (it == local.end()) continue;
    if (it->second.Installed) info.Installed.push_back(game.ID);
    if (!it->second.Icon.empty()) info.Icons.push_back(game.ID);
  }
  return info;
}

// Checks the ids before it touches the switch, so one unknown id refuses the whole update: the
// switch stays as it was and the watcher is not woken.
base::Result<apiserver::GamesInfo> Daemon::UpdateGames(const apiserver::GamesUpdate& up) {
  // Only the switch is kept: the choice of games lasts until the next start
  // and is the window's to send each time.
  auto saved = state::Update([&up](state::State& st) -> base::Status {
    if (up.Selected) {
      std::vector<games::Game> all = games::All();
      for (const std::string& id : *up.Selected) {
        bool known = std::any_of(all.begin(), all.end(),
                                 [&id](const games::Game& g) { return g.ID == id; });
        if (!known) return base::Fail(base::Errorf("нет такой игры: {}", id));
      }
    }
    if (up.Enabled) st.Tunnel.GameMode = *up.Enabled;
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  // Sent after the state is stored, so the pass it causes loads the new switch. The channel has
  // one slot, and a kick already waiting there serves for this one too.
  gamesState().gamesKick.TrySend(1);
  return GamesInfo();
}

// Takes mu itself, so its callers come without it. The map is returned by value and copied before
// the lock is released.
std::map<std::string, games::Local> Daemon::localGames() {
  GamesState& g = gamesState();
  // Held across the scan: whoever needs the lock meanwhile waits for it.
  std::lock_guard lk(mu);
  // A zero stamp forces a scan. A record exactly 60 s old is still served; it is rescanned once it
  // is older.
  if (g.localAt == base::Time{} || clock_.Now() - g.localAt > kGamesScanFresh) {
    g.local = g.scan((std::filesystem::path(stateDir()) / "game-icons").string());
    // Reads the clock again after the scan, so a slow scan does not use up the record's fresh
    // time.
    g.localAt = clock_.Now();
  }
  return g.local;
}

void Daemon::RescanGames() {
  GamesState& g = gamesState();
  std::lock_guard lk(mu);
  // Clears the stamp and leaves the old map in place; the scan itself happens at the next read.
  g.localAt = {};
}

// The id is just a key into the scan's record, which supplies the path that is read. An unknown
// game and a game without an icon give the same ENOENT.
base::Result<std::string> Daemon::GameIcon(const std::string& id) {
  std::map<std::string, games::Local> local = localGames();
  auto it = local.find(id);
  if (it == local.end() || it->second.Icon.empty()) {
    return base::Fail(base::FromErrno(ENOENT, "значок игры " + id));
  }
  return apps::ReadIconFile(it->second.Icon);
}

void Daemon::forgetGameChoice() {
  auto saved = state::Update([](state::State& st) -> base::Status {
    // Failing here when both fields are already at their defaults leaves saved false, so the log
    // line appears only after a real change.
    if (st.Games.Selected.empty() && !st.Games.AutoOff) return base::Fail(errNothingChosen());
    st.Games.Selected.clear();
    st.Games.AutoOff = false;
    return base::Ok();
  });
  if (saved) base::Logf("игры: ручной выбор снят — слежу за всеми играми каталога");
}

// ---- the games watcher ----

namespace {

// The watcher's ticker on the daemon's clock, whatever a pass takes: a beat
// that finds the watcher busy stays due, and beats meanwhile join it.
class GamesBeat : public std::enable_shared_from_this<GamesBeat> {
 public:
  // Must be created through make_shared, because arm() calls shared_from_this(). The timer's
  // callback holds that pointer, so a callback still running after the watcher has ended finds the
  // object alive.
  GamesBeat(base::Clock& clock, base::Duration period) : clock_(clock), period_(period) {}

  void arm() {
    // stopped_ is read under the lock, so a callback that is already running when stop() comes
    // arms no further timer. The lock is also held across AfterFunc, whose callback needs it, so
    // the callback must not run inside that call.
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // The next beat is armed before this one wakes the watcher, so that it
    // counts from this beat whenever the pass it starts ends.
    next_ = clock_.AfterFunc(period_, [self = shared_from_this()] {
      self->arm();
      self->fire();
    });
  }
  // The next wait under root: it ends at a beat, at once while one is due.
  std::pair<base::Context, base::CancelFunc> wait(const base::Context& root) {
    auto [ctx, cancel] = base::WithCancel(root);
    // Checking due_ and registering the cancel function happen under one lock. A beat therefore
    // comes either before, and ends the wait at once, or after, and finds waiting_ to cancel; it
    // cannot slip between the two.
    std::lock_guard lk(mu_);
    if (due_) {
      cancel();
    } else {
      waiting_ = cancel;
    }
    return {ctx, cancel};
  }
  // Takes a due beat.
  bool take() {
    std::lock_guard lk(mu_);
    // The wait is over by now, so its cancel function is dropped; a later beat then just sets due_
    // until the next wait registers.
    waiting_ = nullptr;
    return std::exchange(due_, false);
  }
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    waiting_ = nullptr;
    if (next_) next_->Stop();
    // Drops the timer, whose callback holds a shared pointer back to this object.
    next_.reset();
  }

 private:
  void fire() {
    base::CancelFunc wake;
    {
      std::lock_guard lk(mu_);
      due_ = true;
      // due_ is already set when the watcher is woken, so its take() finds the beat. The cancel
      // function is moved out and called after the lock is released, as the woken watcher needs
      // mu_ itself.
      wake = std::exchange(waiting_, nullptr);
    }
    if (wake) wake();
  }

  base::Clock& clock_;
  const base::Duration period_;
  std::mutex mu_;  // guards everything below
  bool stopped_ = false;
  bool due_ = false;
  base::CancelFunc waiting_;
  std::shared_ptr<base::Timer> next_;
};

}  // namespace

// Runs until root ends. The pass count and the last set of games live here and are handed to
// gamesPass by reference, so that a kick can reset both.
void Daemon::watchGames(const base::Context& root) {
  GamesState& g = gamesState();
  forgetGameChoice();
  base::Chan<int>& kick = g.gamesKick;
  int pass = 0;
  std::string lastRelevant;
  auto beat = std::make_shared<GamesBeat>(clock_, kPass);
  beat->arm();
  for (;;) {
    auto [wait, cancel] = beat->wait(root);
    // Told after the wait is registered, so whoever moves the clock on this signal cannot miss the
    // beat.
    if (g.passed) g.passed();
    std::optional<int> woken = kick.Recv(wait);
    cancel();
    if (root.Done()) break;
    if (woken) {
      // A beat due meanwhile stays for the next pass.
      pass = 0;
      // Forgetting the last set makes the pass treat even unchanged games as new and consider a
      // move again; the zero count makes it measure at once.
      lastRelevant.clear();
    } else if (!beat->take()) {
      continue;
    }
    gamesPass(root, pass, lastRelevant);
  }
  beat->stop();
}

void Daemon::gamesPass(const base::Context& ctx, int& pass, std::string& lastRelevant) {
  GamesState& g = gamesState();
  base::Result<state::State> st = state::Load();
  engine::State now = gameSnapshot().State;
  // A state that fails to load counts as game mode off, which clears the latency and the
  // remembered games.
  bool active = st && st->Tunnel.GameMode && engine::IsUp(now);
  if (!active) {
    setGameLatency(std::nullopt);
    lastRelevant.clear();
    return;
  }
  bool autoOff = st->Games.AutoOff;
  std::vector<std::string> relevant;
  if (!autoOff) {
    (void)localGames();
    relevant = relevantGames(st->Games.Selected, g.running());
  }
  if (!relevant.empty() || autoOff) {
    gameTraffic();
    // Passes 0, 6, 12 measure. The count also grows while no game runs, so a game that appears at
    // pass 7 is first measured at pass 12, 25 s later.
    if (pass % kMeasureEvery == 0) {
      // Measures before judging, because the judgement works on the stored latency.
      measureGame(ctx);
      gameQuality(ctx, *st);
    }
  } else {
    setGameLatency(std::nullopt);
    gameReset();
  }
  pass++;
  if (autoOff) {
    lastRelevant.clear();
    return;
  }
  // The comparison is by text, so the same games listed in another order count as a change.
  std::string joined = base::Join(relevant, ",");
  if (joined == lastRelevant) return;
  if (!joined.empty() && gameSnapshot().State == engine::Connected) {
    retargetGame(ctx, st->Games.Selected, relevant);
  }
  // Recorded whether or not a move was tried or succeeded, so a failed race is not repeated every
  // 5 s. The next try comes with a changed set, a kick or a return to the active state.
  lastRelevant = joined;
}

// Goes through the reasons to stay, from the cheapest to the dearest, and races nodes only when
// none applies. Each way out logs its reason.
void Daemon::retargetGame(const base::Context& ctx, const std::vector<std::string>& selected,
                          const std::vector<std::string>& relevant) {
  std::string names = gameNames(relevant);
  std::string node = nodeName(gameSnapshot());
  bool allP2P = std::all_of(relevant.begin(), relevant.end(), [](const std::string& id) {
    std::optional<games::Game> g = games::ByID(id);
    return g && g->P2P;
  });
  if (allP2P) {
    base::Logf("игра {}: матч между игроками — остаюсь на ближайшей ноде {}", names,
               base::Quote(node));
    return;
  }
  if (std::string program = gamesState().trading(); !program.empty()) {
    base::Logf("игра {}: открыт {} — сервер сам не меняю", names, program);
    return;
  }
  std::vector<core::Profile> profiles = cachedProfiles();
  std::vector<std::string> targets =
      targetCountries(games::Countries(selected, relevant), availableCountries(profiles));
  if (targets.empty()) {
    base::Logf("игра {}: нод в странах её серверов нет в подписке", names);
    return;
  }
  std::optional<GameSession> s;
  {
    std::lock_guard lk(mu);
    s = gameSession();
  }
  // Points into the local copy s, which outlives the race below.
  const core::Profile* session = s ? &s->profile : nullptr;
  std::vector<core::Profile> near = path::InCountries(profiles, targets);
  // Listed there only under other names of the session's own keys, the node
  // is that country's node already: there is nothing to move to.
  if (base::Contains(targets, path::Country(node)) ||
      (!near.empty() && apartFromSession(near, session).empty())) {
    base::Logf("игра {}: нода {} уже рядом с серверами", names, base::Quote(node));
    return;
  }
  auto [rctx, cancel] = base::WithTimeout(ctx, kRetargetLimit, clock_);
  // A good-enough time no success meets: the race waits out its grace and
  // takes the best game score.
  path::Options opts{4, base::nanoseconds(1), base::seconds(3), {}, {}, &clock_};
  auto [winner, res, err] = race(rctx, path::UDPFirst(near), opts, session);
  cancel();
  std::string where = base::Join(targets, ", ");
  if (err) {
    base::Logf("игра {}: ноды в {} не ответили: {}", names, where, err);
    return;
  }
  base::Logf("игра {}: перехожу на {} (страны {})", names, base::Quote(winner.Name), where);
  // Runs under ctx, not rctx: rctx is cancelled already, and its 60 s limit covers the race alone.
  if (base::Error e = gamesState().switchTo(ctx, winner.Name)) {
    base::Logf("игра: переключиться не вышло: {}", e);
  }
}

// ---- the game latency of the current path ----

void Daemon::measureGame(const base::Context& ctx) {
  std::optional<GameSession> s;
  {
    std::lock_guard lk(mu);
    s = gameSession();
  }
  if (!s || !s->tr || gameSnapshot().State != engine::Connected) {
    setGameLatency(std::nullopt);
    return;
  }
  auto [mctx, cancel] = base::WithTimeout(ctx, kMeasureLimit, clock_);
  auto [l, udp, err] = gameLatency(mctx, s->profile.Name, *s->tr, kSamples, trials().latency);
  cancel();
  GamesState& g = gamesState();
  std::lock_guard lk(mu);
  if (err) {
    // Counted as uneven, with every exchange lost.
    g.gameLat = transport::Latency{{}, {}, {}, kSamples, kSamples};
    // The lost exchanges alone already make the path uneven, so the missing UDP is not counted on
    // top.
    g.gameNoUDP = false;
  } else {
    g.gameLat = l;
    g.gameNoUDP = !udp;
  }
}

void Daemon::setGameLatency(std::optional<transport::Latency> l) {
  GamesState& g = gamesState();
  std::lock_guard lk(mu);
  g.gameLat = l;
  // Clearing the latency clears the flag that belongs to it; storing a value leaves the flag to
  // the caller.
  if (!l) g.gameNoUDP = false;
}

// ---- the status member ----

std::optional<apiserver::GameStatus> Daemon::gameStatusCached(const state::State& st) {
  if (!st.Tunnel.GameMode) return std::nullopt;
  GamesState& g = gamesState();
  // Held while gameStatus takes mu, so the lock order is statusMu first, then mu. Callers that
  // arrive together wait and share one computation.
  std::lock_guard lk(g.statusMu);
  base::Time now = clock_.Now();
  // At an age of exactly 3 s the status is computed anew. The cache does not look at st, so a
  // changed choice can show up to 3 s late.
  if (g.status && g.statusAt != base::Time{} && now - g.statusAt < kStatusFresh) return g.status;
  g.status = gameStatus(st);
  g.statusAt = now;
  return g.status;
}

std::optional<apiserver::GameStatus> Daemon::gameStatus(const state::State& st) {
  GamesState& g = gamesState();
  apiserver::GameStatus out;
  if (!st.Games.AutoOff) {
    for (const std::string& id : relevantGames(st.Games.Selected, g.running())) {
      if (std::optional<games::Game> game = games::ByID(id)) out.Running.push_back(game->Name);
    }
    // An empty member, unlike the none returned with game mode off: the mode is on but no game
    // counts.
    if (out.Running.empty()) return out;
  }
  std::lock_guard lk(mu);
  if (g.gameLat) {
    out.RttMs = base::WholeMillis(g.gameLat->RTT);
    out.JitterMs = base::WholeMillis(g.gameLat->Jitter);
    out.Lost = int(g.gameLat->Lost);
    out.Samples = int(g.gameLat->Samples);
  }
  out.Local = g.gw.local;
  out.Heavy = g.gw.heavy;
  return out;
}

// An error comes back only when both ways failed. After the fallback the flag is false even if the
// latency is good.
std::tuple<transport::Latency, bool, base::Error> gameLatency(const base::Context& ctx,
                                                              const std::string& name,
                                                              transport::Transport& t, int samples,
                                                              const transport::LatencyEnv& env) {
  transport::UDPResult u = transport::MeasureUDP(ctx, t, samples, env);
  if (u.Err) {
    base::Logf("игра: {} — UDP-замер не вышел ({}), меряю по TCP", name, u.Err);
    transport::LatencyResult l = transport::MeasureLatency(ctx, t, "", samples, env);
    return {l.L, false, l.Err};
  }
  bool udp = transport::GameUDP(u.Target);
  std::string first = env.udpTargets.empty() ? "" : env.udpTargets.front();
  if (udp && u.Target != first) {
    base::Logf("игра: {} — UDP до {} отрезан маршрутом подписки, мерил через {}", name, first,
               u.Target);
  } else if (!udp) {
    base::Logf("игра: {} — внешний UDP не прошёл, ответил только DNS {}: UDP false", name,
               u.Target);
  }
  return {u.L, udp, {}};
}

base::Duration gameScore(const transport::Latency& l, const core::Profile& p, bool udpOK) {
  base::Duration score = l.GameScore() + path::GameTransportPenalty(p);
  // The extra second puts a path without UDP behind most others: 40 ms, 1 ms of jitter counted
  // twice, 10 ms for XHTTP and this second make 1052 ms, which loses to 900 ms with UDP.
  if (!udpOK) score += base::seconds(1);
  return score;
}

// Keeps the order of running. An empty selection means that every running catalog game not marked
// Direct counts; an id the catalog does not know is dropped.
std::vector<std::string> relevantGames(const std::vector<std::string>& selected,
                                       const std::vector<std::string>& running) {
  std::vector<std::string> out;
  for (const std::string& id : running) {
    std::optional<games::Game> g = games::ByID(id);
    if (!g || g->Direct) continue;
    if (!selected.empty() && !base::Contains(selected, id)) continue;
    out.push_back(id);
  }
  return out;
}

std::vector<std::string> availableCountries(const std::vector<core::Profile>& list) {
  std::vector<std::string> out;
  for (const core::Profile& p : list) {
    std::string c = path::Country(p.Name);
    if (!c.empty() && !base::Contains(out, c)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> targetCountries(const std::vector<std::string>& wanted,
                                         const std::vector<std::string>& available) {
  std::vector<std::string> out;
  for (const std::string& c : wanted) {
    // Stops by the wanted order: DE, NL, GB, FR against FR, NL, DE gives DE and NL, and FR is not
    // reached though it is available.
    if (out.size() == 2) break;
    if (base::Contains(available, c) && !base::Contains(out, c)) out.push_back(c);
  }
  return out;
}

}  // namespace jux::juxd
