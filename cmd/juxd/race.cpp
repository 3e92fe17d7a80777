// Ranking candidates and racing them, the replacement of a dead path and the
// ping probe.
#include "cmd/juxd/race.h"

#include <algorithm>
#include <any>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/games.h"
#include "cmd/juxd/trial.h"
#include "internal/account/account.h"
#include "internal/games/games.h"
#include "internal/path/order.h"
#include "internal/transport/health.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::juxd {

// Only the address of this object matters: the context stores and finds the mark under that
// pointer, and the value is never read. The extern declaration in race.h gives it external
// linkage, so other translation units that include the header use the same address.
const char fastTryKey = 0;

namespace {

// These constants go into path::Options by position, so the order of its fields matters wherever a
// race below builds one. The width of four is shared by the races and the ping probe.
constexpr int kParallel = 4;
constexpr base::Duration kGoodEnough = base::milliseconds(900);
constexpr base::Duration kGrace = base::milliseconds(1500);
constexpr base::Duration kGameGrace = base::seconds(3);
constexpr base::Duration kProbeLimit = base::seconds(240);
constexpr base::Duration kProbeCheck = base::seconds(8);
constexpr base::Duration kGamesWake = base::seconds(15);

std::string profileName(const core::Profile& p) { return p.Name; }

// Whether p is on the keys of one of the sessions' devices.
bool peerOfAny(const std::vector<core::Profile>& sessions, const core::Profile& p) {
  // With no sessions the answer is false, so the filter below then drops nothing.
  return std::any_of(sessions.begin(), sessions.end(),
                     [&p](const core::Profile& s) { return transport::SamePeer(s, p); });
}

// list without those entries; an entry kept loses its entry fallbacks on
// those keys, which its race would try after it.
std::vector<core::Profile> apart(const std::vector<core::Profile>& list,
                                 const std::vector<core::Profile>& sessions) {
  std::vector<core::Profile> out;
  for (const core::Profile& p : list) {
    // With a session on the keys of A, a list of A, a twin A2 on the same keys and N comes out as
    // N alone. The comparison is by peer, not by name.
    if (peerOfAny(sessions, p)) continue;
    out.push_back(p);
    // The erase works on the copy already in out, so the caller's profile keeps its full set of
    // entries.
    std::vector<core::Profile>& entries = out.back().EntryFallbacks;
    std::erase_if(entries, [&sessions](const core::Profile& e) { return peerOfAny(sessions, e); });
  }
  return out;
}

}  // namespace

base::Context withFastTry(const base::Context& ctx) { return ctx.WithValue(&fastTryKey, true); }

// A context without the mark counts as a normal trial. The pointer form of any_cast gives null on
// another type instead of throwing.
bool fastTry(const base::Context& ctx) {
  const std::any* v = ctx.Value(&fastTryKey);
  return v && std::any_cast<bool>(v) && *std::any_cast<bool>(v);
}

// The country is compared without regard to case, so "ru" on a mobile network gives 6 s and "RU"
// on any other kind gives 8 s. Any other country, an empty one included, gives zero.
base::Duration ruEntryAfter(const netinfo::Info& n) {
  if (base::ToUpperASCII(n.Country) != "RU") return {};
  return n.Kind == "mobile" ? base::seconds(6) : base::seconds(8);
}

// Built on first use, once even with concurrent callers. The default trial is set only at that
// moment, so a trial put in place afterwards stays.
Races& Daemon::races() {
  std::call_once(racesOnce_, [this] {
    races_ = std::make_unique<Races>(clock_);
    races_->trial = [this](const base::Context& ctx, core::Profile p) {
      return try_(ctx, std::move(p));
    };
  });
  return *races_;
}

// ---- the race beside a live session ----

std::optional<core::Profile> Daemon::liveProfile() {
  // The profile is copied out under mu, so the caller can use it after the lock is gone and the
  // session has changed. A closed session counts as none.
  SessionState& ss = sessions();
  std::lock_guard lk(mu);
  if (!ss.cur || ss.cur->closed) return std::nullopt;
  return ss.cur->profile;
}

// The result may hold the same profile twice, when the given session is also the live one. That
// does no harm, as the list is only searched for a match.
std::vector<core::Profile> Daemon::sessionPeers(const core::Profile* session) {
  std::vector<core::Profile> out;
  if (session) out.push_back(*session);
  if (std::optional<core::Profile> live = liveProfile()) out.push_back(std::move(*live));
  return out;
}

// A null session leaves out just the live session's peers. The live session is read anew on each
// call, so two calls in one operation may filter differently.
std::vector<core::Profile> Daemon::apartFromSession(const std::vector<core::Profile>& list,
                                                    const core::Profile* session) {
  return apart(list, sessionPeers(session));
}

bool Daemon::sessionPeer(const core::Profile& p, const core::Profile* session) {
  return peerOfAny(sessionPeers(session), p);
}

// The filter runs here even when the caller has already applied it, because a session may have
// opened since. The list can therefore reach path::Race shorter than the caller passed it, or
// empty.
path::Outcome Daemon::race(const base::Context& ctx, const std::vector<core::Profile>& list,
                           const path::Options& opts, const core::Profile* session) {
  return path::Race(ctx, apartFromSession(list, session), races().trial, opts);
}

path::Outcome Daemon::raceLadder(const base::Context& ctx, const std::vector<core::Profile>& list,
                                 const path::Options& opts, path::Ladder ladder) {
  return path::Connect(ctx, apartFromSession(list), races().trial, opts, std::move(ladder));
}

// ---- ranking ----

std::vector<core::Profile> Daemon::reorderForNetwork(const std::vector<core::Profile>& list) {
  // The second reorder works on the result of the first, so when both apply the UDP order has the
  // last word.
  std::vector<core::Profile> out = list;
  if (history && history->StallRecently(netKey())) out = pathpolicy::XHTTPFirst(out);
  if (drWebRunning()) out = path::UDPFirst(out);
  return out;
}

std::vector<core::Profile> Daemon::rank(const base::Context& ctx,
                                        const std::vector<core::Profile>& list) {
  // Telemetry's hints set the order that the history's policy then starts from. Without telemetry
  // the network counts as not mobile, and without history the list is returned before the network
  // reorder is reached.
  std::vector<core::Profile> out = list;
  netinfo::Info n;
  if (tel) {
    out = telemetry::Order(out, tel->Hints(ctx));
    n = tel->CachedNetwork();
  }
  if (!history) return out;
  return pathpolicy::Order(*history, netKey(), n.Kind == "mobile", out,
                           [this](const pathpolicy::Profiles& l) { return reorderForNetwork(l); });
}

// ---- the automatic choice ----

core::Profile Daemon::fastest(const base::Context& parent, const std::vector<core::Profile>& in) {
  // The same ctx must serve the race and BestSoft at the end: paths that answered without passing
  // the strict checks are noted in it. The key is taken once, so the history, the probe and the
  // ladder all speak of one network.
  base::Context ctx = path::WithSoft(parent);
  std::string key = netKey();
  netinfo::Info n = tel ? tel->CachedNetwork() : netinfo::Info{};
  bool mobile = n.Kind == "mobile";
  state::Tunnel settings = tunnelSettings();

  std::vector<core::Profile> list = account::FilterByMethod(in, settings.Method);
  if (history) list = history->Usable(key, list);
  list = rank(ctx, list);
  std::string lastGood = history ? history->Known(key, mobile).first : "";
  path::Options opts{kParallel, kGoodEnough, kGrace, {}, ruEntryAfter(n), &clock_};

  if (!settings.GameMode) {
    // A null result means that no usable probe exists for this network, and the ranked order
    // stands. With A last good at 300 ms and B probed at 40 ms, ByProbe no longer returns A as the
    // last good name, and the ladder gets the new one.
    if (std::shared_ptr<const pathpolicy::RTTs> rtts = races().probes.Fresh(key)) {
      auto [byProbe, last] = path::ByProbe(list, lastGood, *rtts);
      list = std::move(byProbe);
      if (last != lastGood) {
        base::Logf("выбор: по пингу проверки {} быстрее прежнего {} — гонка по пингу",
                   list.empty() ? "" : list.front().Name, lastGood);
        lastGood = last;
      }
    }
  } else {
    list = path::UDPFirst(list);
    // One nanosecond is less than a real trial takes, so no answer is good enough by its speed
    // alone.
    opts = path::Options{kParallel, std::chrono::nanoseconds(1), kGameGrace, {}, {}, &clock_};
    base::Logf("игровой режим: выбираю ноду по пингу, разбросу и потерям");
    if (auto st = state::Load()) {
      std::vector<std::string> running;
      // Running games are looked up only while automatic detection is on; otherwise the selected
      // ones alone decide the countries.
      if (!st->Games.AutoOff) running = relevantGames(st->Games.Selected, games::RunningNow());
      std::vector<std::string> targets =
          targetCountries(games::Countries(st->Games.Selected, running), availableCountries(list));
      if (!targets.empty()) {
        // A failed race near the game servers is not final: control goes on to the ladder over the
        // whole list. A winner here returns before the ladder, so fragOverride is left as it was.
        auto [winner, res, err] = race(ctx, path::InCountries(list, targets), opts);
        if (!err) {
          base::Logf("игровой режим: нода {} рядом с серверами игр ({})", base::Quote(winner.Name),
                     base::Join(targets, ", "));
          return winner;
        }
      }
    }
    lastGood.clear();
  }

  // The setter takes mu because trials on other threads read fragOverride. The last callback
  // compares the current network with the one this choice began in, whose key it holds by value.
  path::Ladder ladder = pathpolicy::Ladder(
      history, key, lastGood, settings.DPI,
      [this](std::optional<bool> v) {
        std::lock_guard lk(mu);
        fragOverride = v;
      },
      [this, key] { return netKey() == key; });
  auto [winner, res, err] = raceLadder(ctx, list, opts, ladder);
  if (!err) return winner;
  // A soft answer is taken only while the caller still waits. Otherwise the returned profile has
  // an empty name, which stands for no choice.
  auto [soft, found] = path::BestSoft(ctx, list);
  if (found && !parent.Done()) {
    base::Logf("выбор: строгие проверки не прошёл ни один путь — беру ответивший {}", soft.Name);
    return soft;
  }
  return {};
}

// ---- a replacement for a dead path ----

base::Result<core::Profile> Daemon::alternative(const base::Context& ctx,
                                                const engine::Profiles& list,
                                                const core::Profile& dead) {
  std::string country = path::Country(dead.Name);
  // A name without a country, an own server or an automatic pick goes straight to the general
  // replacement.
  bool pickedCountry = !country.empty() && !dead.Own && pickManual();
  if (pickedCountry) {
    std::string key = netKey();
    // What the race may try: the sizes below compare candidates it would.
    std::vector<core::Profile> usable = apartFromSession(path::Without(list, dead.Name), &dead);
    if (history) usable = history->Usable(key, usable);
    if (tunnelSettings().PQ) usable = path::OnlyPQ(usable);
    std::vector<core::Profile> inCountry = path::InCountries(usable, {country});
    base::Context quick = withFastTry(ctx);
    path::Options opts{kParallel, kGoodEnough, kGrace, {}, {}, &clock_};
    std::optional<core::Profile> won;
    // If every usable path is in the picked country, this race would repeat the general one, so it
    // is skipped. With German A dead, N and B remain: one German path of two, so B is raced alone.
    if (!inCountry.empty() && inCountry.size() < usable.size()) {
      auto [w, res, err] = race(quick, rank(ctx, inCountry), opts, &dead);
      if (!err) won = w;
    }
    std::vector<core::Profile> entries = apartFromSession(dead.EntryFallbacks, &dead);
    if (!won && !entries.empty()) {
      auto [w, res, err] = race(quick, rank(ctx, entries), opts, &dead);
      if (!err) won = w;
    }
    // The death is recorded here only on success, because alternativeAny records it itself and
    // falling through would count it twice.
    if (won) {
      reportPath("fail", dead);
      diedEarlyMark(dead);
      return *won;
    }
  }
  base::Result<core::Profile> r = alternativeAny(ctx, list, dead);
  // The pick is given up only once a path in another country has been found. A failed replacement
  // leaves it in place, and the country is passed on as the one the automatic choice came from.
  if (r && pickedCountry && path::Country(r->Name) != country) {
    setPick(false, "", country);
    base::Logf("выбранная страна {} не отвечает — перешёл на автовыбор", country);
  }
  return r;
}

base::Result<core::Profile> Daemon::alternativeAny(const base::Context& ctx,
                                                   const engine::Profiles& list,
                                                   const core::Profile& dead) {
  reportPath("fail", dead);
  diedEarlyMark(dead);
  std::string key = netKey();
  // What the race may try: "nothing but the dead path" counts its twins too.
  std::vector<core::Profile> usable = apartFromSession(path::Without(list, dead.Name), &dead);
  if (history) usable = history->Usable(key, usable);
  state::Tunnel settings = tunnelSettings();
  if (settings.PQ) {
    usable = path::OnlyPQ(usable);
    if (usable.empty()) return base::Fail(transport::ErrPQ);
  }
  base::Context quick = withFastTry(ctx);
  // The empty third field leaves out the grace period, unlike opts further down.
  path::Options noGrace{kParallel, kGoodEnough, {}, {}, {}, &clock_};

  if (auto [open, program] = tradingOpen(); open) {
    std::vector<core::Profile> same = path::InCountries(usable, {path::Country(dead.Name)});
    if (!same.empty()) {
      base::Logf("замена при открытом {}: сначала ноды той же страны", program);
      auto [w, res, err] = race(quick, rank(ctx, same), noGrace, &dead);
      if (!err) return w;
      base::Logf("замена при открытом {}: страна не отвечает — беру любую рабочую", program);
    }
  }

  if (usable.empty() && account::NeedsReplace(list)) {
    path::Options whole{kParallel, {}, {}, {}, {}, &clock_};
    // The dead path once more, unless it is on the session's keys: the
    // repair in place rebuilds that one under the tunnel.
    if (auto [w, res, err] = race(quick, list, whole, &dead); !err) return w;
    // If the site gave a new list, the error of its race is returned as it is; the message below
    // is for when no list came.
    if (auto [fresh, replaced] = replaceDead(ctx, list); replaced) {
      auto [w, res, err] = race(quick, rank(ctx, fresh), noGrace, &dead);
      if (err) return base::Fail(err);
      return w;
    }
    return base::Fail(base::Errorf("сервер {} не отвечает, замены нет", dead.Name));
  }

  // The spare comes from usable, so the history and post-quantum filters hold for it as well. It
  // is looked for before any general race, which it saves.
  if (auto [spare, ok] = takeStandby(usable); ok) return spare;
  std::function<std::string(const core::Profile&)> nameOf = profileName;
  path::Options opts{kParallel, kGoodEnough, kGrace, {}, {}, &clock_};
  auto [w, res, err] =
      race(quick, path::SameCountryFirst(rank(ctx, usable), nameOf, dead.Name), opts, &dead);
  std::vector<core::Profile> entries = apartFromSession(dead.EntryFallbacks, &dead);
  if (err && !entries.empty() && !ctx.Done()) {
    // The tie writes into the names bound by the first race, so the check below sees the error of
    // whichever race ran last.
    std::tie(w, res, err) =
        race(quick, path::SameCountryFirst(rank(ctx, entries), nameOf, dead.Name), opts, &dead);
  }
  if (err) return base::Fail(err);
  if (settings.GameMode) {
    // The games watcher looks again once the new path has settled.
    clock_.AfterFunc(kGamesWake, [this] { gamesState().gamesKick.TrySend(1); });
  }
  return w;
}

// ---- the ping probe ----

void Daemon::handleProbe(netio::ResponseWriter& w, const netio::ServerRequest&) {
  // A missing engine counts as offline. An engine still connecting does not, so the probe is
  // refused then too.
  if (eng && eng->Snapshot().State != engine::Offline) {
    apiserver::WriteJSON(w, 409, apiserver::Obj{{"error", "сначала отключитесь"}});
    return;
  }
  // The probe runs to its end even when the client gives up.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProbeLimit, clock_);
  base::Result<engine::Profiles> list = loadProfiles(ctx, false);
  if (!list) {
    apiserver::WriteJSON(w, 502, apiserver::Obj{{"error", list.error().Message()}});
    return;
  }
  std::vector<pathpolicy::ProbeRow> rows = pathpolicy::Probe(
      ctx, *list, kParallel,
      [this](const base::Context& c, const core::Profile& p) { return probeOne(c, p); });
  races().probes.Remember(netKey(), rows);
  apiserver::WriteJSON(w, 200, apiserver::Obj{{"results", apiserver::jsonOf(rows)}});
}

pathpolicy::ProbeRow Daemon::probeOne(const base::Context& ctx, const core::Profile& p) {
  pathpolicy::ProbeRow row;
  row.Name = p.Name;
  Trials& t = trials();
  auto tr = t.open ? t.open("none", p) : openTransport("none", p);
  // A transport that does not open ends the row with its name and error, without a telemetry
  // record.
  if (!tr) {
    row.Error = tr.error().Message();
    return row;
  }
  transport::Result res = transport::CheckAny(ctx, **tr, kProbeCheck, t.checks);
  transport::Latency lat;
  // Latency is measured only after a passed check and under its own time limit. If it fails, lat
  // stays zero while the row keeps the status and first-byte time of the check.
  if (res.OK) {
    auto [lctx, lcancel] = base::WithTimeout(ctx, kProbeCheck, clock_);
    auto [l, udp, err] = gameLatency(lctx, p.Name, **tr, 4, t.latency);
    if (!err) lat = l;
  }
  (void)(*tr)->Close();
  // The check's result is recorded whether it passed or failed.
  if (tel) tel->RecordProbe(ctx, p, probe::Result{{}, res.TTFB, res.Status, {}, res.Err});
  row.TTFB = base::WholeMillis(res.TTFB);
  row.Status = res.Status;
  if (res.Err) row.Error = res.Err.Message();
  row.RTT = base::WholeMillis(lat.RTT);
  row.Jitter = base::WholeMillis(lat.Jitter);
  return row;
}

}  // namespace jux::juxd
