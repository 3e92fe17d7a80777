// The rules by which the service program turns the subscription's profiles
// and the user's choice into one path: selection and ordering, the
// fragmentation choice, ping probes, a spare path, transports parked after a
// race, dead-server replacement and the dial behind every request to the
// site. Nothing here keeps state of its own except the records Standby, Warm
// and ProbeMemory (each with its own lock) and the process-wide reload stamp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/policy.h"
#include "internal/core/profile.h"
#include "internal/nodestate/nodestate.h"
#include "internal/path/history.h"
#include "internal/path/race.h"
#include "internal/resolve/resolve.h"
#include "internal/split/split.h"
#include "internal/transport/transport.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::pathpolicy {

using Profiles = std::vector<core::Profile>;
// One log line, already formatted.
using LogFunc = std::function<void(const std::string&)>;

// "ни один путь не ответил": a race ended without a path and without an
// error of its own.
extern const base::Error ErrNoPath;

// ---- selection ----

struct SelectOptions {
  bool Auto = false;          // choose automatically even with a selector
  bool PQOnly = false;        // only post-quantum capable paths count
  bool FallbackAuto = false;  // a name not in the list chooses automatically
  // Races the candidates; a value with an empty name means nothing answered.
  std::function<base::Result<core::Profile>(const base::Context&, const Profiles&)> Race;
  // May substitute another profile for the one matched by name.
  std::function<core::Profile(const base::Context&, const Profiles& all,
                              const core::Profile& match)>
      OnExact;
  // A replacement list and true when the site replaced dead servers.
  std::function<std::pair<Profiles, bool>(const base::Context&, const Profiles& raced)> ReplaceDead;
  // A fresh subscription (through ReloadNew).
  std::function<base::Result<Profiles>(const base::Context&)> Reload;
  std::function<void(const std::string& code)> OnCountryFallback;
  LogFunc Logf;  // the process log when empty
};

// Resolves a selector: "" (automatic), "country:XX" or a profile name.
base::Result<core::Profile> Select(const base::Context& ctx, const Profiles& list,
                                   const std::string& selector, SelectOptions opts);
// Equal ignoring case, else the first whose name contains it ignoring case;
// an empty name gives the first profile.
std::pair<core::Profile, bool> Find(const Profiles& list, std::string_view name);
// "country:XX" for a name that starts with a flag; "" for anything else.
std::string ManualFallback(std::string_view selector);
// The candidates in race order: path history, recent stalls, the caller's
// reorder (optional), dead protocol groups, silent addresses, node state.
Profiles Order(path::History& hist, const std::string& net, bool heavyDrops, const Profiles& list,
               const std::function<Profiles(const Profiles&)>& reorder,
               const nodestate::Table& nodes = nodestate::Default());
// The "xhttp" family first, each part in its order.
Profiles XHTTPFirst(const Profiles& list);

// Fragmentation and noise for one trial. override: set during the retry race.
std::pair<bool, bool> FragMode(std::optional<bool> override, bool gameMode, std::string_view dpi,
                               bool noise, const std::function<bool()>& learned);
// The ladder record of path::Connect; fragmentation is learned per network
// only with DPI mode "off" and while sameNet (when given) holds.
path::Ladder Ladder(std::shared_ptr<path::History> hist, const std::string& net,
                    const std::string& last, const std::string& dpi,
                    std::function<void(std::optional<bool>)> setOverride,
                    std::function<bool()> sameNet);
// Judges a path that died age after it connected; true when it marked it.
bool MarkDiedEarly(path::History& hist, const std::string& net, base::Duration age, bool manual,
                   const core::Profile& p, const nodestate::Table& nodes = nodestate::Default());

// ---- probes ----

struct ProbeRow {
  std::string Name;
  int64_t TTFB = 0;  // ms
  int Status = 0;
  std::string Error;
  int64_t RTT = 0;     // ms
  int64_t Jitter = 0;  // ms
  template <class F>
  void Fields(F& f) {
    f.Record("ProbeRow")
        .Put("name", Name)
        .Put("ttfb", TTFB)
        .Put("status", Status)
        .Opt("error", Error)
        .Opt("rtt", RTT)
        .Opt("jitter", Jitter);
  }
  bool Answered() const { return Error.empty() && RTT > 0; }
};

using ProbeFunc = std::function<ProbeRow(const base::Context&, const core::Profile&)>;
// One row per profile in profile order, at most parallel probes at a time.
std::vector<ProbeRow> Probe(const base::Context& ctx, const Profiles& list, int parallel,
                            const ProbeFunc& probe);

using RTTs = std::map<std::string, int64_t>;

// The round-trip times of the last probe, for one network. Any task.
class ProbeMemory {
 public:
  explicit ProbeMemory(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  void Remember(const std::string& net, const std::vector<ProbeRow>& rows);
  // The stored map when it is of net, at most 15 minutes old and not empty.
  std::shared_ptr<const RTTs> Fresh(const std::string& net);

 private:
  base::Clock& clock_;
  std::mutex mu_;  // guards everything below
  std::string net_;
  base::Time at_{};
  std::shared_ptr<const RTTs> rtt_;
};

// One spare path that a background check found working. Any task.
class Standby {
 public:
  explicit Standby(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  // Whether a background check may start now; marks it running.
  bool Begin();
  // Ends the check; an empty name drops the spare path.
  void End(const std::string& name, const std::string& net);
  void Abort();
  void Put(const std::string& name, const std::string& net, base::Time at);
  // The spare path, at most once per check. busy: whether a name is broken
  // here; country: "" or the wanted country.
  std::pair<core::Profile, bool> Take(const std::string& current, const Profiles& list,
                                      const std::string& net,
                                      const std::function<bool(const std::string&)>& busy,
                                      const std::string& country);

 private:
  base::Clock& clock_;
  std::mutex mu_;  // guards everything below
  std::string name_;
  std::string net_;
  base::Time at_{};
  base::Time tried_{};
  bool checking_ = false;
};

// Transports that won a race, parked for the session that follows. Parked
// transports belong to the park; a taken one to the taker. Any task; the
// timers run on the clock's task.
class Warm {
 public:
  explicit Warm(base::Clock& clock = base::RealClock());
  // Closes whatever is still parked.
  ~Warm();
  Warm(const Warm&) = delete;
  Warm& operator=(const Warm&) = delete;

  void Park(const std::string& name, const std::string& key, transport::TransportPtr tr,
            transport::Result res);
  void ParkFor(const std::string& name, const std::string& key, transport::TransportPtr tr,
               transport::Result res, base::Duration d);
  // The parked transport when its key is equal, left parked; valid until the
  // park lets it go.
  transport::Transport* Peek(const std::string& name, const std::string& key);
  // The transport parked under name with an equal key; empties the park.
  std::tuple<transport::TransportPtr, transport::Result, bool> Take(const std::string& name,
                                                                    const std::string& key);

  struct warmEntry {
    transport::TransportPtr tr;
    transport::Result res;
    std::string key;
    std::shared_ptr<base::Timer> timer;
  };
  struct park {
    std::mutex mu;  // guards m
    std::map<std::string, std::shared_ptr<warmEntry>> m;
  };

 private:
  base::Clock& clock_;
  std::shared_ptr<park> park_;  // shared with the timers, which may outlive a call
};

// ---- dead servers, new paths, the site dialler ----

using ReloadFunc = std::function<base::Result<Profiles>(const base::Context&)>;

// Asks the site to replace the servers of list; the fresh list and true when
// it did and the fresh list differs.
std::pair<Profiles, bool> ReplaceDead(const base::Context& ctx, const api::Client& client,
                                      const Profiles& list, const ReloadFunc& reload,
                                      api::UnreachableInfo info);
// At most one reload per 120 s for the whole process; the paths the old list
// lacked, and true when there is one.
std::pair<Profiles, bool> ReloadNew(const base::Context& ctx, const Profiles& list,
                                    const ReloadFunc& reload,
                                    base::Clock& clock = base::RealClock());
// New top-level paths first, then new entry fallbacks as paths of their own.
Profiles NewPaths(const Profiles& old, const Profiles& fresh);
// The distinct protocol words of the list, in first-seen order.
std::vector<std::string> ProtosOf(const Profiles& list);
// Forgets the last reload (tests).
void resetReloadStamp();

// The current session's transport, or none.
using TransportGetter = std::function<std::shared_ptr<transport::Transport>()>;

// What SiteDial reaches the network with; empty members are the resolver's
// own and the real clock.
struct SiteNet {
  base::Clock* clock = nullptr;
  api::DialFunc dial;  // resolve::DialContext
  std::function<base::Result<resolve::Addrs>(const base::Context&, const std::string&)>
      lookup;  // resolve::Lookup
};

// Directly first and, while a tunnel is up, through it, unless the split
// table sends the site's host outside the tunnel.
base::Result<netio::ConnPtr> SiteDial(const base::Context& ctx, std::string_view network,
                                      std::string_view address, const TransportGetter& current,
                                      split::Table* table, bool viaCDN, const SiteNet& net = {});

}  // namespace jux::pathpolicy
