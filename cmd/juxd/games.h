// Game mode: the games record of the local API, the games watcher that moves
// the tunnel towards the running games' servers, the judgement of the
// current path's game quality, and the measurement the races score by.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/apiserver/service.h"
#include "internal/apiserver/status.h"
#include "internal/core/profile.h"
#include "internal/engine/engine.h"
#include "internal/games/games.h"
#include "internal/transport/latency.h"
#include "internal/transport/transport.h"
#include "lib/base/chan.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/ip.h"
#include "lib/netio/conn.h"

namespace jux::juxd {

class Daemon;

// How game mode judges the path, under the daemon's mu.
struct GameWatch {
  int badStreak = 0;       // uneven judgements in a row
  base::Time lastSwitch{}; // the last move game mode made; survives resets
  bool local = false;      // the direct path to the node is uneven too
  bool heavy = false;      // the tunnel carries heavy traffic
  uint64_t prevUp = 0, prevDown = 0;
  base::Time prevAt{};     // zero: no previous traffic reading
};

// What game mode needs of the current session.
struct GameSession {
  core::Profile profile;
  std::shared_ptr<transport::Transport> tr;
  // The tunnel's byte counters (sent into it, received from it); empty
  // without a tunnel.
  std::function<std::pair<uint64_t, uint64_t>()> bytes;
  std::vector<base::IPAddr> nodeIPs;
};

// The daemon's record of game mode (its member `gamesState()`).
struct GamesState {
  // Under the daemon's mu.
  std::map<std::string, games::Local> local;  // the last scan of installed games
  base::Time localAt{};                       // zero: the next read scans
  std::optional<transport::Latency> gameLat;
  bool gameNoUDP = false;
  GameWatch gw;

  // The current session, none without one; the session's own unless
  // replaced (tests). Called with the daemon's mu held.
  std::function<std::optional<GameSession>()> session;
  // The engine's snapshot; the engine's own unless replaced (tests).
  std::function<engine::Snapshot()> snapshot;
  // The scan of installed games and the running ones; the catalog's own
  // unless replaced (tests).
  std::function<std::map<std::string, games::Local>(const std::string& iconDir)> scan;
  std::function<std::vector<std::string>()> running;
  // The move to another node; switchAuto unless replaced (tests).
  std::function<base::Error(const base::Context&, const std::string& name)> switchTo;
  // The name of an open program that must keep its server, or ""; the
  // per-program rules' answer unless replaced (tests).
  std::function<std::string()> trading;
  // The direct-path test; directJittery unless replaced (tests).
  std::function<bool(const base::Context&, const std::vector<base::IPAddr>&, int port)> jittery;
  // Told each time the watcher starts to wait, its timer armed (tests).
  std::function<void()> passed;

  // The status member's cache, under its own lock.
  std::mutex statusMu;
  std::optional<apiserver::GameStatus> status;
  base::Time statusAt{};

  std::unique_ptr<apiserver::Gamer> api;  // the daemon as the games routes see it

  // Wakes the games watcher; senders never wait.
  base::Chan<int> gamesKick{1};
};

// One TCP connect: its duration, or none for a failure that was no answer.
using DirectConnect = std::function<base::Result<netio::ConnPtr>(const base::Context&,
                                                                 const std::string& target)>;

// Five connects to target, one after the other, each limited to 1 s: whether
// their times show an uneven path. A refused connect is an answer.
bool directVerdict(const base::Context& ctx, const DirectConnect& connect,
                   const std::string& target, base::Clock& clock);
// The verdict over the connects' times (none for a failure).
bool directVerdictOf(const std::vector<std::optional<base::Duration>>& times);
// The direct path to the node, past the tunnel: whether it is uneven.
bool directJittery(const base::Context& ctx, const std::vector<base::IPAddr>& addrs, int port,
                   base::Clock& clock = base::RealClock());

// One game latency measurement through t: UDP first, HTTPS when UDP fails.
// The flag tells whether UDP reached more than a DNS server.
std::tuple<transport::Latency, bool, base::Error> gameLatency(
    const base::Context& ctx, const std::string& name, transport::Transport& t, int samples,
    const transport::LatencyEnv& env = transport::DefaultLatencyEnv());
// The score a game-mode trial races with: lower is better.
base::Duration gameScore(const transport::Latency& l, const core::Profile& p, bool udpOK);
// The running games that count: catalog games not meant to go direct, and
// only the selected ones when there is a selection.
std::vector<std::string> relevantGames(const std::vector<std::string>& selected,
                                       const std::vector<std::string>& running);
// The distinct countries of the profiles, in first-seen order.
std::vector<std::string> availableCountries(const std::vector<core::Profile>& list);
// The wanted countries that are available, in wanted order, at most two.
std::vector<std::string> targetCountries(const std::vector<std::string>& wanted,
                                         const std::vector<std::string>& available);

// A path's latency is uneven for games: no UDP, jitter of 25 ms or more, or
// any loss.
bool gameUneven(const transport::Latency& l, bool noUDP);

}  // namespace jux::juxd
