// The telemetry reporter: outcomes of path checks go to the site in batches;
// the current network (kind, interface, autonomous system, country) is
// detected in the background and cached, and the site's hints for that
// network (which transports to try first, which to avoid) are fetched and
// cached. The service program owns one Reporter for the life of the process;
// the control tool makes its own.
//
// One lock guards every field; it is never held during a site request or a
// detection, but the detection gate is asked under it, so the gate must not
// call back into the reporter. Lock order: reporter, then the gate's own
// (the engine's snapshot). The detection and Run's task are owned and joined
// by Close.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/policy.h"
#include "internal/core/profile.h"
#include "internal/netinfo/netinfo.h"
#include "internal/probe/probe.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace jux::telemetry {

// Where events and hint requests go.
struct Site {
  api::Client Client;
  std::string Token;
  std::string Hwid;
};
// nullopt when nothing can be sent now (not signed in).
using Source = std::function<std::optional<Site>()>;

using Event = api::TelemetryEvent;

inline constexpr size_t kMaxQueue = 300;
inline constexpr size_t kBatch = api::kMaxTelemetryEvents;
inline constexpr int kBatchesPerWindow = 10;
inline constexpr base::Duration kWindow = base::seconds(60);
inline constexpr base::Duration kNetworkFresh = base::minutes(15);
inline constexpr base::Duration kDetectRetry = base::minutes(2);
inline constexpr base::Duration kDetectLimit = base::seconds(12);
inline constexpr base::Duration kHintsAtLeast = base::seconds(300);
inline constexpr base::Duration kHintsLimit = base::seconds(3);
inline constexpr base::Duration kRunEvery = base::minutes(2);
inline constexpr base::Duration kLastFlushLimit = base::seconds(10);
// A probe answered within this is "ok", later "throttled".
inline constexpr base::Duration kSlow = base::seconds(3);

struct Options {
  base::Clock* clock = nullptr;                                // the real clock when null
  std::function<netinfo::Info(const base::Context&)> detect;  // netinfo::Detect when null
  std::function<std::string()> routeDev;  // netinfo::DefaultRouteDev when null
};

class Reporter {
 public:
  // version and platform go with every event ("windows" in the service).
  Reporter(Source source, std::string version, std::string platform, bool enabled,
           Options opts = {});
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Cancels a running detection and Run's last flush, and joins both. A
  // second call does nothing.
  void Close();

  bool Enabled();
  // Switching off forgets the queue, the network and the hints; the sending
  // window stays.
  void SetEnabled(bool on);
  // The gate of every detection (the service's says yes only while the
  // engine is offline and no kill switch is on). Asked under the lock.
  void SetDetectGate(std::function<bool()> gate);

  // The cached network; starts a background detection when it is stale (15
  // minutes, or the IPv4 default route's interface changed) and none runs.
  // Never waits for the detection. Empty (no kind) while off.
  netinfo::Info Network(const base::Context& ctx);
  netinfo::Info CachedNetwork();
  // The site's hints for the current network (cached for max(300 s, ttlSec)),
  // or none: off, not signed in, no network yet, or the site failed.
  std::optional<api::Hints> Hints(const base::Context& ctx);
  std::optional<api::Hints> CachedHints();

  // Queues an event (stamped now when it has no time) with the network's kind,
  // number and country; the oldest go beyond 300.
  void Record(const base::Context& ctx, Event e);
  // Queues one probe's outcome; the user's own profiles are left out.
  void RecordProbe(const base::Context& ctx, const core::Profile& p, const probe::Result& r);

  // Sends the queue in batches of 60, at most ten batches a minute. A batch
  // refused for the rate limit or unavailability goes back in front; one
  // refused otherwise is dropped. Either way the error is returned at once.
  // Off or not signed in: nothing, no error.
  base::Status Flush(const base::Context& ctx);
  size_t Pending();

  // Starts the owned sending task: Flush every 2 minutes until ctx ends, then
  // once more within 10 s (unless Close came first). Returns at once.
  void Run(const base::Context& ctx);
  // Once Run's ctx has ended: waits for its task to end, the last flush
  // included, so that the process does not exit under it.
  void Wait();
  // As Wait, but a last flush still running after limit is cancelled (and
  // then waited for).
  void Wait(base::Duration limit);

  // Waits for a running detection to end: the control tool's reporter lives
  // for one command and wants this network's facts before it asks or
  // records; tests.
  void waitDetect();

 private:
  base::Clock& clock() { return *clock_; }
  void detect(base::Context ctx);
  std::optional<std::vector<Event>> takeBatch();
  void putBack(std::vector<Event> batch);
  void runLoop(base::Context ctx);

  const Source source_;
  const std::string version_;
  const std::string platform_;
  base::Clock* const clock_;
  const std::function<netinfo::Info(const base::Context&)> detect_;
  const std::function<std::string()> routeDev_;
  // Cancelled by Close: ends the detection and Run's task.
  base::Context life_;
  base::CancelFunc endLife_;

  std::mutex mu_;  // guards everything below
  bool enabled_ = false;
  std::deque<Event> queue_;
  netinfo::Info net_;
  base::Time netAt_{};
  std::optional<api::Hints> hints_;
  base::Time hintsAt_{};
  base::Time windowStart_{};
  int windowSent_ = 0;
  bool detecting_ = false;
  std::function<bool()> canDetect_;
  std::jthread detection_;
  std::jthread run_;
  bool closed_ = false;
};

// The outcome word of a probe: "ok", "throttled", "blocked", "timeout" or
// "handshake_failed".
std::string Outcome(const probe::Result& r);

// The profiles sorted stably by the hints: ordered transports by their
// position, then the ones the hints do not name, then the avoided ones.
// Transport names compare in lower case.
std::vector<core::Profile> Order(const std::vector<core::Profile>& profiles,
                                 const std::optional<api::Hints>& hints);

}  // namespace jux::telemetry
