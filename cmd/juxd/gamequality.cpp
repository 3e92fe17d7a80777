// The game quality of the current path: the load on the tunnel, the
// judgement of the measured latency, the direct-path test that tells the
// user's own network from the node, and the move to a better node of the
// same country.
#include <algorithm>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/games.h"
#include "cmd/juxd/race.h"
#include "internal/addrcheck/addrcheck.h"
#include "internal/netinfo/netinfo.h"
#include "internal/path/order.h"
#include "internal/path/race.h"
#include "internal/tun/tun.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::juxd {

namespace {

// Either direction alone is enough to call the tunnel loaded, and the comparison is strict:
// exactly 3 Mbit/s up or 20 Mbit/s down is not yet heavy.
constexpr double kHeavyUp = 3'000'000;     // bits per second
constexpr double kHeavyDown = 20'000'000;
constexpr base::Duration kUnevenJitter = base::milliseconds(25);
constexpr base::Duration kSwitchEvery = base::seconds(180);
// Uneven readings needed in a row before a move is considered; a single even reading sets the
// count back to zero.
constexpr int kStreak = 2;
constexpr base::Duration kQualityRaceLimit = base::seconds(40);
constexpr base::Duration kGain = base::milliseconds(15);
constexpr int kDirectConnects = 5;
constexpr base::Duration kDirectLimit = base::seconds(1);
constexpr base::Duration kDirectSpread = base::milliseconds(20);

}  // namespace

// A single lost probe or missing UDP is enough whatever the jitter; otherwise 25 ms of jitter
// already counts as uneven and 24 ms does not.
bool gameUneven(const transport::Latency& l, bool noUDP) {
  return noUDP || l.Jitter >= kUnevenJitter || l.Lost > 0;
}

// Clears the streak, the load verdict and the byte counters, but carries the time of the last
// switch over. Without it the pause between switches would be forgotten on a reset, and the next
// uneven streak could move the user again at once.
void Daemon::gameReset() {
  GamesState& g = gamesState();
  std::lock_guard lk(mu);
  base::Time kept = g.gw.lastSwitch;
  g.gw = GameWatch{};
  g.gw.lastSwitch = kept;
}

// Turns two readings of the byte counters into a rate. For example, 1,500,000 bytes sent in 3
// seconds give 4 Mbit/s, which is heavy for the upload. The first reading only sets the starting
// point.
void Daemon::gameTraffic() {
  GamesState& g = gamesState();
  std::lock_guard lk(mu);
  std::optional<GameSession> s = gameSession();
  if (!s || !s->bytes) return;
  auto [up, down] = s->bytes();
  base::Time now = clock_.Now();
  GameWatch& w = g.gw;
  // A counter that went down belongs to a new tunnel: no rate this time.
  if (w.prevAt != base::Time{} && up >= w.prevUp && down >= w.prevDown) {
    double secs = std::chrono::duration<double>(now - w.prevAt).count();
    if (secs > 0) {
      double upRate = double(up - w.prevUp) * 8 / secs;
      double downRate = double(down - w.prevDown) * 8 / secs;
      bool heavy = upRate > kHeavyUp || downRate > kHeavyDown;
      // Logged only when the load turns heavy, not on each reading while it stays so.
      if (heavy && !w.heavy) {
        base::Logf(
            "игра: тяжёлая загрузка на канале (отдача {:.1f} Мбит/с, загрузка {:.1f} Мбит/с) — "
            "может мешать",
            upRate / 1e6, downRate / 1e6);
      }
      w.heavy = heavy;
    }
  }
  // Stored even when no rate was computed, so after a counter reset the next call measures from
  // the new tunnel's values.
  w.prevUp = up;
  w.prevDown = down;
  w.prevAt = now;
}

// Works on copies taken under the lock and takes it again only for short updates, so the direct
// test, the race and the switch itself all run without holding mu.
void Daemon::gameQuality(const base::Context& ctx, const state::State&) {
  GamesState& g = gamesState();
  std::optional<GameSession> s;
  transport::Latency lat;
  bool noUDP = false;
  {
    std::lock_guard lk(mu);
    s = gameSession();
    if (!s || !g.gameLat) return;
    lat = *g.gameLat;
    noUDP = g.gameNoUDP;
  }
  if (!gameUneven(lat, noUDP)) {
    std::lock_guard lk(mu);
    g.gw.badStreak = 0;
    g.gw.local = false;
    return;
  }
  int streak = 0;
  base::Duration sinceSwitch{};
  {
    std::lock_guard lk(mu);
    // Counted before the direct test, so readings blamed on the user's network also add to the
    // streak.
    streak = ++g.gw.badStreak;
    sinceSwitch = clock_.Now() - g.gw.lastSwitch;
  }
  // Only a path that adds its own delay is worth blaming on the user's
  // network; without UDP the node is at fault whatever the network does.
  bool local = false;
  if (!noUDP && path::GameTransportPenalty(s->profile) > base::Duration(0)) {
    local = g.jittery(ctx, s->nodeIPs, s->profile.Port);
  }
  {
    std::lock_guard lk(mu);
    // Written when false too, so an earlier verdict against the user's network does not linger.
    g.gw.local = local;
  }
  if (local) {
    base::Logf(
        "игра: неровно (±{} мс, потерь {}), но и прямой путь до ноды скачет — дело в сети (Wi-Fi, "
        "провайдер), ноду не меняю",
        base::WholeMillis(lat.Jitter), lat.Lost);
    return;
  }
  if (streak < kStreak || sinceSwitch < kSwitchEvery) return;
  if (std::string program = g.trading(); !program.empty()) {
    base::Logf("игра: неровно, но открыт {} — сервер сам не меняю", program);
    return;
  }
  base::Duration current = gameScore(lat, s->profile, !noUDP);
  std::vector<core::Profile> candidates = path::Without(
      path::InCountries(cachedProfiles(), {path::Country(s->profile.Name)}), s->profile.Name);
  if (candidates.empty()) return;
  auto [rctx, cancel] = base::WithTimeout(ctx, kQualityRaceLimit, clock_);
  path::Options opts{4, base::nanoseconds(1), base::seconds(3), {}, {}, &clock_};
  auto [winner, res, err] = race(rctx, path::UDPFirst(candidates), opts, &s->profile);
  cancel();
  if (err) return;
  // The winner must beat the current score by more than 15 ms: against 80 ms, 64 ms moves and 65
  // ms stays. This keeps near-equal nodes from trading places.
  if (res.RTT + kGain < current) {
    base::Logf("игра: неровно на {} (оценка {} мс) — перехожу на {} ({} мс)",
               base::Quote(s->profile.Name), base::WholeMillis(current), base::Quote(winner.Name),
               base::WholeMillis(res.RTT));
    {
      std::lock_guard lk(mu);
      // Stamped before the attempt, so a failed switch also starts the 180-second pause instead of
      // being retried on the next reading.
      g.gw.lastSwitch = clock_.Now();
      g.gw.badStreak = 0;
    }
    if (base::Error e = g.switchTo(ctx, winner.Name)) {
      base::Logf("игра: переключиться не вышло: {}", e);
    }
    return;
  }
  base::Logf("игра: неровно на {} (оценка {} мс), лучше не нашлось ({} — {} мс)",
             base::Quote(s->profile.Name), base::WholeMillis(current), base::Quote(winner.Name),
             base::WholeMillis(res.RTT));
}

// ---- the direct path ----

bool directVerdictOf(const std::vector<std::optional<base::Duration>>& times) {
  int failures = 0;
  std::vector<base::Duration> kept;
  for (const auto& t : times) {
    if (t) {
      kept.push_back(*t);
    } else {
      failures++;
    }
  }
  if (failures >= 2) return true;
  // One time has no spread, and an empty list would leave minmax_element with nothing to
  // dereference.
  if (kept.size() < 2) return false;
  auto [lo, hi] = std::minmax_element(kept.begin(), kept.end());
  return (*hi - *lo) / 2 >= kDirectSpread;
}

bool directVerdict(const base::Context& ctx, const DirectConnect& connect,
                   const std::string& target, base::Clock& clock) {
  std::vector<std::optional<base::Duration>> times;
  // The connects run one after another, each with its own one-second limit, so a slow one does not
  // eat into the time of the next.
  for (int i = 0; i < kDirectConnects; i++) {
    auto [cctx, cancel] = base::WithTimeout(ctx, kDirectLimit, clock);
    // Monotonic time, so a correction of the wall clock cannot distort a measurement.
    base::Duration start = clock.Monotonic();
    base::Result<netio::ConnPtr> conn = connect(cctx, target);
    base::Duration took = clock.Monotonic() - start;
    cancel();
    if (conn) {
      (void)(*conn)->Close();
      times.push_back(took);
    } else if (addrcheck::refused(conn.error())) {
      // A refusal comes back from the node's host as fast as an accept.
      times.push_back(took);
    } else {
      times.push_back(std::nullopt);
    }
  }
  return directVerdictOf(times);
}

bool directJittery(const base::Context& ctx, const std::vector<base::IPAddr>& addrs, int port,
                   base::Clock& clock) {
  // With nothing to test the answer is false, so gameQuality does not blame the user's network and
  // goes on to consider a move.
  if (addrs.empty() || port == 0) return false;
  tun::DialerPtr dialer = tun::DirectDialer(netinfo::DefaultRouteDev());
  DirectConnect connect = [dialer](const base::Context& c, const std::string& target) {
    return dialer->Dial(c, "tcp", target);
  };
  // Only the first address is tested, so the spread reflects one path and not differences between
  // addresses.
  return directVerdict(ctx, connect, base::JoinHostPort(addrs.front().String(), std::to_string(port)),
                       clock);
}

}  // namespace jux::juxd
