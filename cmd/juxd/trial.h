// One trial of a candidate path and the memory that trials and sessions leave
// behind in each network: the node address cache's ages, the open failures
// of won races, the current path with its spare, and the transports parked
// for the session that follows a race.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/profile.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "internal/resolve/resolve.h"
#include "internal/transport/health.h"
#include "internal/transport/latency.h"
#include "internal/transport/transport.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/task.h"

namespace jux::juxd {

// Consecutive failures of paths that won a race but did not open in the
// session, per network and path. Any task.
class openFailCounter {
 public:
  // The new count.
  int add(const std::string& net, const std::string& name);
  void reset(const std::string& net, const std::string& name);

 private:
  std::mutex mu_;  // guards n_
  std::map<std::string, int> n_;
};

// Which path is current and since when, and the spare path checked beside
// it. Any task.
class pathWatch {
 public:
  explicit pathWatch(base::Clock& clock) : sb(clock), clock_(clock) {}
  // Starts the clock of name unless it is current already.
  void note(const std::string& name);
  // How long name has been current; 0 for another path or none.
  base::Duration age(const std::string& name);

  pathpolicy::Standby sb;

 private:
  base::Clock& clock_;
  std::mutex mu_;  // guards name_, at_
  std::string name_;
  base::Time at_{};
};

// The daemon's record of trials and path memory (its member `trials`).
struct Trials {
  explicit Trials(base::Clock& clock);
  // Waits for the background tasks, which use the daemon.
  ~Trials();

  // When each node host was last resolved; under the daemon's mu.
  std::map<std::string, base::Time> nodesAt;
  openFailCounter openFails;
  pathWatch paths;
  pathpolicy::Warm warm;

  // How node names are resolved; resolveHostReal unless replaced.
  std::function<base::Result<resolve::Addrs>(const base::Context&, const std::string&)> resolveHost;
  // Tells the resolver that every address of a node name failed to connect;
  // resolve::Unfresh unless replaced.
  std::function<void(const std::string&)> forgetHost;
  // How a trial, a pre-check or a probe opens a transport for a profile
  // already rewritten to one address; the daemon's openTransport unless
  // replaced. level: the engine's log level.
  std::function<base::Result<transport::TransportPtr>(std::string_view level, const core::Profile&)>
      open;
  // Where the checks and the latency measurements go.
  transport::CheckEnv checks;
  transport::LatencyEnv latency;

  // Runs fn on a task of its own that the record's end joins.
  void go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }
  // Until every task started by go has ended, its thread's exit included (tests).
  void idle() { tasks_.Wait(); }
  // The tasks themselves, for work that outlives the task that started it.
  base::TaskGroup& tasks() { return tasks_; }

 private:
  base::TaskGroup tasks_;
};

// The key under which a trial parks its transport and a session looks for it.
std::string warmKey(std::string_view addr, bool frag, bool noise);
// AmneziaWG, or a UDP-based protocol; every other profile runs over TCP.
bool udpProfile(const core::Profile& p);
// The other TCP profiles of list on the same address text.
std::vector<core::Profile> brokenSiblings(const std::vector<core::Profile>& list,
                                          const core::Profile& p);
// An IP literal as itself, anything else through the resolver.
base::Result<resolve::Addrs> resolveHostReal(const base::Context& ctx, const std::string& host);
// The transport that open, on a task of tasks, gives within limit. One that
// comes later is closed by that task.
base::Result<transport::TransportPtr> openWithin(
    const base::Context& ctx, base::Duration limit,
    std::function<base::Result<transport::TransportPtr>()> open, base::TaskGroup& tasks,
    base::Clock& clock = base::RealClock());

}  // namespace jux::juxd
