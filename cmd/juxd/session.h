// The session's record and the pure steps of opening a transport, apart from
// the daemon so that tests can drive them with their own inputs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/aiexit/aiexit.h"
#include "internal/core/profile.h"
#include "internal/engine/engine.h"
#include "internal/guard/bringup.h"
#include "internal/guard/journal.h"
#include "internal/lanproxy/lanproxy.h"
#include "internal/state/state.h"
#include "internal/transport/transport.h"
#include "internal/tun/tunnel.h"
#include "lib/base/chan.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/heap.h"
#include "lib/base/ip.h"
#include "lib/base/task.h"
#include "lib/win/fwp_nft.h"

namespace jux::juxd {

class Daemon;

// The socket mark of every transport the service opens: its own traffic is
// routed past the tunnel by it, and the machine's filter lets it through.
inline constexpr int64_t kTransportMark = win::kServiceSocketMark;
// The adapter's DNS and the virtual resolver inside the tunnel.
inline constexpr std::string_view kVirtualDNS = "198.18.0.2";
// Game traffic suffers from fragmented packets above this size.
inline constexpr int kGameMTU = 1380;
inline constexpr base::Duration kNodeCheckLimit = std::chrono::seconds(10);
// Connections on a switched-away transport get this long to finish.
inline constexpr base::Duration kOldPathGrace = std::chrono::seconds(30);

// What an open of a transport depends on besides the settings.
struct OpenInputs {
  std::string level;         // "warning" on roads that carry traffic, "none" else
  bool frag = false;         // fragMode's two answers
  bool noise = false;
  bool manualPick = false;   // the path was chosen by hand
  std::string iface;         // carries the IPv4 default route; may be empty
  std::function<bool()> hasIPv6Route;
};

// The options of one open for the settings t (defaults already filled in).
transport::OpenOptions transportOptions(const state::Tunnel& t, const OpenInputs& in);

// A dial function over a transport that it keeps alive.
netio::Dialer dialOf(std::shared_ptr<transport::Transport> t);
// The same as the tunnel's dialer.
tun::DialerPtr dialerOf(std::shared_ptr<transport::Transport> t);

// The upstream of the virtual DNS: the server with port 53.
std::string dnsUpstream(const std::string& server);

// One live tunnel. The engine's loop opens, switches and closes it; other
// tasks read tr, profile, nodeIPs, proxy and closed under the daemon's mu.
class Session final : public engine::Session,
                      public engine::Rebuilder,
                      public engine::Switcher,
                      public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Daemon& daemon) : d(daemon) {}

  base::Error Close() override { return close(false); }
  core::Profile Profile() override;
  // Keeps the kill switch in force while the engine builds the next path.
  base::Error CloseForRebuild() override { return close(true); }
  // Moves traffic to another node under the live adapter.
  base::Error Switch(const base::Context& ctx, const core::Profile& p) override;

  base::Error close(bool keep);
  // The LAN proxy of the session, when the state file enables it.
  void startProxy();
  void stopProxy();
  // Wakes the app watcher at once; does nothing without one.
  void kickApps();

  bool closed = false;
  Daemon& d;
  std::vector<std::string> sysDNS;
  core::Profile profile;
  std::shared_ptr<transport::Transport> tr;
  std::shared_ptr<tun::Tunnel> tunnel;
  std::unique_ptr<guard::Tx> tx;
  bool killSwitch = false;
  std::vector<base::IPAddr> nodeIPs;
  std::shared_ptr<lanproxy::Server> proxy;
  std::function<void()> stopFlows;
  std::function<void()> stopApps;
  std::shared_ptr<base::Chan<bool>> appsDone;  // closed when the watcher ends
  std::shared_ptr<base::Chan<bool>> appsKick;
};

// The steps of opening that touch the machine; tests replace some of them.
struct SessionSteps {
  // The daemon's openTransport.
  std::function<base::Result<transport::TransportPtr>(std::string_view level, const core::Profile&)>
      open;
  std::function<transport::Result(const base::Context&, transport::Transport&, base::Duration)>
      check;
  std::function<base::Result<std::shared_ptr<tun::Tunnel>>(const base::Context&, tun::DialerPtr,
                                                           tun::Config)>
      startTunnel;
  std::function<base::Status(guard::Tx&, guard::Setup)> bringUp;
  std::function<base::Status(guard::Tx&)> appBypass;
  // Lets a node's address past the tunnel.
  std::function<base::Status(guard::Tx&, const base::IPAddr&)> allowNode;
  std::function<base::Error(const base::Context&)> verify;
};

// The daemon's record of sessions (its member `sessions()`).
struct SessionState {
  explicit SessionState(base::Clock& clock) : clock_(clock) {}
  // Closes pending transports and waits for the tasks.
  ~SessionState() { shutdown(); }

  std::shared_ptr<Session> cur;  // under the daemon's mu
  std::shared_ptr<aiexit::Exit> ai;
  SessionSteps steps;
  lanproxy::Options lanOptions;

  // The LAN address shown to the user, for 30 s.
  std::mutex lanMu;  // guards the three below; held while the routes are read
  int lanPort = -1;
  std::string lanText;
  base::Time lanAt{};

  // Runs fn on a task that shutdown waits for; after shutdown, not at all.
  void go(std::function<void()> fn);
  // Closes t after d, or at once on shutdown.
  void closeLater(std::shared_ptr<transport::Transport> t, base::Duration d);
  // Gives the heap's free memory back kReleaseDelay after a session has
  // closed, once what it held (its tunnel and path, the tasks of its flows)
  // has gone too; a close within the wait moves the release after it.
  void releaseLater();
  // Closes what waits to be closed and waits for every task.
  void shutdown();
  // Waits until no task of go runs (tests).
  void idle();
  base::Clock& clock() { return clock_; }

  static constexpr base::Duration kReleaseDelay = base::seconds(2);
  // What releaseLater runs, on the clock's task: a pooled task of its own
  // goes through every arena of the heap.
  std::function<void()> release = [] { base::GoPooled(base::ReleaseFreeMemory); };

 private:
  base::Clock& clock_;
  base::TaskGroup tasks_;
  std::mutex mu_;  // guards everything below
  bool stopped_ = false;
  uint64_t nextLater_ = 0;
  std::map<uint64_t, std::pair<std::shared_ptr<base::Timer>, std::shared_ptr<transport::Transport>>>
      later_;
  std::shared_ptr<base::Timer> releaseTimer_;
};

// The domains of AI services: the policy's list, then the stored lists.
std::vector<std::string> aiDomainsNow();

}  // namespace jux::juxd
