// The second exit for AI services: one open transport to a node that the
// subscription marks for AI, a matcher of the AI domains, a health watch, and
// a dialer for the tunnel's "ai" flows. Whenever the exit is closed or marked
// down, its dialer passes the dial to the main path, so AI services keep
// working through the main node.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/profile.h"
#include "internal/split/split.h"
#include "internal/transport/transport.h"
#include "internal/tun/tun.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"

namespace jux::tun {
class Tunnel;
}  // namespace jux::tun

namespace jux::aiexit {

// "aiexit: туннель не поднят": no exit and no main path.
extern const base::Error ErrNoTunnel;

struct Config {
  // Opens a transport to the node of the profile. Required.
  std::function<base::Result<transport::TransportPtr>(const core::Profile&)> Open;
  // Checks a transport opened for the profile end to end; only OK and Err
  // are used. Required.
  std::function<transport::Result(const base::Context&, const core::Profile&,
                                  transport::Transport&)>
      Check;
  // The main path's dialer of the moment; null without a session. Required.
  std::function<tun::DialerPtr()> Main;
  // Whether the periodic check may run now; absent: always.
  std::function<bool()> Awake;
  // Reports a profile that failed; absent: nothing reported.
  std::function<void(const core::Profile&, const base::Error&)> Report;
  // Asks the owner to run the setup again; absent: no retries.
  std::function<void()> Retry;
  // Log output, one formatted line; absent: nothing logged.
  std::function<void(const std::string&)> Logf;
  base::Duration RetryAfter{};   // how long a failing exit counts as down; 2 min
  base::Duration DialTimeout{};  // limit of one dial through the exit; 3 s
  base::Duration CheckEvery{};   // period of the health watch; 2 min
  // Time and tasks; the real clock and detached tasks when absent.
  base::Clock* Clock = nullptr;
  std::function<void(std::function<void()>)> Go;
};

// What the exit hands its matcher and dialer to: the tunnel. A null matcher
// and a null dialer turn the route "ai" off.
class AISetter {
 public:
  virtual ~AISetter() = default;
  virtual void SetAI(tun::SplitterPtr match, tun::DialerPtr d) = 0;
};

// The exit is the tunnel's dialer of the route "ai".
class Exit : public tun::Dialer, public std::enable_shared_from_this<Exit> {
 public:
  // Opens, keeps or closes the exit; true when it is open afterwards.
  bool Setup(const std::vector<core::Profile>& profiles, const std::vector<std::string>& domains,
             bool force, const std::string& why);
  // Hands the matcher and the exit to t, or turns the route "ai" off while
  // the exit is closed. A null t does nothing.
  void Apply(AISetter* t);
  void Apply(const std::shared_ptr<tun::Tunnel>& t);
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override;
  void Close(const std::string& why);
  // The open exit's profile name; empty while closed or down.
  std::string Status();
  bool Down();

  // For tests.
  std::shared_ptr<split::Table> matcher();

 private:
  friend std::shared_ptr<Exit> New(Config cfg);
  explicit Exit(Config cfg) : cfg_(std::move(cfg)) {}
  struct Watch;
  void close(const std::string& why);
  void report(const core::Profile& p, const base::Error& err);
  void scheduleRetry();
  void markDown(const base::Error& err, const core::Profile& p);
  void armWatch(std::shared_ptr<Watch> w);
  void tick(std::shared_ptr<Watch> w);
  void log(const std::string& line);

  Config cfg_;
  base::Clock* clock_ = nullptr;
  std::mutex mu_;
  std::shared_ptr<transport::Transport> tr_;
  core::Profile p_;
  std::shared_ptr<split::Table> match_;
  std::string domains_;
  base::Time down_{};
  base::Time lastUse_{};
  std::shared_ptr<Watch> stop_;
  std::shared_ptr<base::Timer> retry_;
  std::mutex setupMu_;
};

// An exit with the defaults filled in; it starts closed, with no matcher.
std::shared_ptr<Exit> New(Config cfg);

// The profiles, in order, that can serve as the exit.
std::vector<core::Profile> Quiet(const std::vector<core::Profile>& profiles);
// Same name, same non-empty node id, or same address.
bool SameNode(const core::Profile& a, const core::Profile& b);
// The AI-domain matcher as the tunnel's splitter: an address "goes direct"
// when it belongs to an AI domain, that is, takes the route "ai".
tun::SplitterPtr MatcherSplitter(std::shared_ptr<split::Table> match);
// A short Russian word for why a path failed, for the log.
std::string errKind(const base::Error& err);

}  // namespace jux::aiexit
