// Tells the service when the machine's network changed or the machine woke
// from sleep. IP Helper's change notifications only kick a task that compares
// two snapshots of the default routes and addresses; a ticker that sees a
// long gap in the wall clock reports a resume; and whatever arrives within
// half a second is merged into one call of the callback.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/win/iphelper_routes.h"

namespace jux::netwatch {

// What changed: "route" (a default route appeared or went away), "address"
// (an address appeared or went away) or "resume" (the machine slept).
using Kind = std::string;
inline constexpr const char* kRoute = "route";
inline constexpr const char* kAddress = "address";
inline constexpr const char* kResume = "resume";

struct Event {
  std::string Kind;  // a Kind
  std::string Detail;
  base::Time At;
};

// Called from one task only, one call at a time, with the merged kind, the
// merged detail and the time of the batch's last event.
using Callback = std::function<void(const Kind& kind, const std::string& detail, base::Time at)>;

// The tunnel adapter's default name, which the service changes with -dev.
inline constexpr const char* kDefaultAdapter = "jux0";

struct Options {
  // Routes and addresses of this adapter, as of "lo", are never reported: the
  // tunnel's own come and go with every bring-up and teardown.
  std::string Adapter = kDefaultAdapter;
  win::IpHelperRoutes* IpHelper = nullptr;  // the system's when null
  base::Clock* Clock = nullptr;             // the real clock when null
  // Called by the snapshot task after each snapshot (the first included)
  // once its events are queued; for tests that wait on it.
  std::function<void()> AfterSnapshot;
};

// A running watcher; its tasks end when the context given to Start ends.
class Watcher {
 public:
  // Registers the route, interface and address notifications (a failure is
  // returned, with what was registered unregistered and no task running),
  // then starts the snapshot, sleep and merge tasks.
  static base::Result<std::unique_ptr<Watcher>> Start(const base::Context& ctx, Callback callback,
                                                      Options opts = {});
  // Waits for the tasks: cancel the context first.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  struct State;

 private:
  Watcher() = default;
  std::shared_ptr<State> s_;
  std::vector<std::jthread> tasks_;
};

// The service's form: a watcher that runs until ctx ends.
base::Status Start(const base::Context& ctx, Callback callback, Options opts = {});

// ---- the pure steps, for tests ----

// Every entry of next that prev lacks as "+entry", then every entry of prev
// that next lacks as "−entry" (U+2212), joined by one space.
std::string diffLists(const std::vector<std::string>& prev, const std::vector<std::string>& next);

// The batch's kind (the first one's, replaced only by a strictly higher rank:
// address < route < resume, unknown kinds below all), its distinct non-empty
// details (four at most, then "и ещё N") joined by "; ", and its last time.
Event combine(const std::vector<Event>& batch);

}  // namespace jux::netwatch
