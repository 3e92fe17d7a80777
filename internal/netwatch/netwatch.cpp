/*
 * Watches the default routes, the addresses and the sleep of a Windows machine and reports changes
 * through one callback. System notifications only leave a token in kick; snapshotTask takes it,
 * reads the tables again and compares them with its previous snapshot. sleepTask looks for long
 * gaps between timer ticks. Both put events in one queue, from which mergeTask gathers what comes
 * close together and makes a single call. The tasks share a State and run until the context ends,
 * so that has to happen before a Watcher is destroyed.
 */
#include "internal/netwatch/netwatch.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/base/text.h"
#include "lib/win/processes.h"
#include "lib/win/win_errors.h"

namespace jux::netwatch {

namespace {

using namespace std::chrono_literals;

constexpr size_t kEventQueue = 64;
// Go's ticker keeps one tick and drops the rest; a few more are kept here so
// that a test that moves the clock twice in a row loses neither tick.
constexpr size_t kTickQueue = 16;
// The pause between a notification and the snapshot: a change of network brings a burst of them,
// and one comparison then covers the lot.
constexpr base::Duration kSettle = 100ms;
constexpr base::Duration kTick = 5s;
// Twelve times kTick, so a tick that is merely late does not pass for a sleep.
constexpr base::Duration kGap = 60s;
constexpr base::Duration kWindow = 500ms;
constexpr size_t kMaxDetails = 4;

// When events are merged the highest rank names the result: a resume outweighs a route change, and
// that an address change.
int rank(const std::string& kind) {
  if (kind == kAddress) return 1;
  if (kind == kRoute) return 2;
  if (kind == kResume) return 3;
  return 0;
}

struct Snapshot {
  std::vector<std::string> routes;
  std::vector<std::string> addresses;
};

// The zone is taken from the table row and not from the address: scope 7 adds "%7", scope 0 and
// IPv4 add nothing.
std::string addrText(const base::IPAddr& a, uint32_t scopeId) {
  std::string s = a.WithZone("").String();
  if (a.Is6() && scopeId != 0) s += "%" + std::to_string(scopeId);
  return s;
}

// A temporary (privacy) IPv6 address: its suffix is random.
bool isTemporary6(const win::MibUnicastIpAddressRow& row) {
  return row.address.Is6() && row.suffixOrigin == win::kSuffixOriginRandom;
}

}  // namespace

// Start fills in the plain fields before any task runs; after that the tasks pass each other data
// through the channels alone. Each task holds a shared_ptr to this, so it lasts until the last one
// ends.
struct Watcher::State {
  base::Context ctx;
  Callback callback;
  std::string adapter;
  win::IpHelperRoutes* iph = nullptr;
  base::Clock* clock = nullptr;
  std::function<void()> afterSnapshot;
  base::Chan<Event> events{kEventQueue};
  base::Chan<bool> kick{1};
  base::Chan<base::Time> ticks{kTickQueue};
  std::vector<win::NotifyHandle> handles;  // in the order of registration
  std::shared_ptr<base::Timer> ticker;
  base::Time lastTick;

  // An empty name stands for loopback or an interface that could not be looked up, as nameOf gives
  // it. Changes on the adapter named in the options are not reported.
  bool ignored(const std::string& name) const {
    return name.empty() || name == "lo" || name == adapter;
  }
  Snapshot takeSnapshot();
  void unregister();
  base::Status watchSystem();
  void snapshotTask();
  void sleepTask();
  void mergeTask();
};

std::string diffLists(const std::vector<std::string>& prev, const std::vector<std::string>& next) {
  std::set<std::string> had(prev.begin(), prev.end()), has(next.begin(), next.end());
  std::vector<std::string> parts;
  for (const auto& e : next) {
    if (!had.contains(e)) parts.push_back("+" + e);
  }
  for (const auto& e : prev) {
    if (!has.contains(e)) parts.push_back("\u2212" + e);
  }
  return base::Join(parts, " ");
}

// Keeps the kind of highest rank, the time of the last event and each distinct detail in order of
// arrival. Six distinct details become the first four and "и ещё 2".
Event combine(const std::vector<Event>& batch) {
  Event out;
  if (batch.empty()) return out;
  out.Kind = batch.front().Kind;
  std::vector<std::string> details;
  std::set<std::string> seen;
  for (const auto& ev : batch) {
    if (rank(ev.Kind) > rank(out.Kind)) out.Kind = ev.Kind;
    if (!ev.Detail.empty() && seen.insert(ev.Detail).second) details.push_back(ev.Detail);
  }
  out.At = batch.back().At;
  if (details.size() > kMaxDetails) {
    size_t more = details.size() - kMaxDetails;
    details.resize(kMaxDetails);
    details.push_back(fmt::format("и ещё {}", more));
  }
  out.Detail = base::Join(details, "; ");
  return out;
}

Snapshot Watcher::State::takeSnapshot() {
  std::map<win::Luid, std::string> names;  // for this snapshot only
  // Failed lookups are stored too, as an empty name, so an interface is asked for once per
  // snapshot. The returned reference stays valid because std::map does not move its entries on
  // insertion.
  auto nameOf = [&](win::Luid luid) -> const std::string& {
    auto it = names.find(luid);
    if (it != names.end()) return it->second;
    win::MibIfRow2 row;
    row.interfaceLuid = luid;
    std::string name;
    if (iph->GetIfEntry2(&row) == win::kNoError && row.type != win::kIfTypeSoftwareLoopback) {
      name = win::Utf8(row.alias);
    }
    return names.emplace(luid, std::move(name)).first->second;
  };

  Snapshot s;
  for (uint32_t family : {win::kAfInet, win::kAfInet6}) {
    std::vector<win::MibIpForwardRow2> table;
    if (iph->GetIpForwardTable2(family, &table) != win::kNoError) continue;
    for (const auto& r : table) {
      // A prefix of length zero matches every destination, which makes it a default route.
      if (r.prefixLength != 0) continue;
      const std::string& name = nameOf(r.interfaceLuid);
      if (ignored(name)) continue;
      base::IPAddr hop = r.nextHop;
      // A route without a gateway is written with the unspecified address of its family, so that
      // its text still has a next hop.
      if (!hop.IsValid()) {
        hop = r.destinationPrefix.Is4() ? base::IPAddr::IPv4Unspecified()
                                        : base::IPAddr::IPv6Unspecified();
      }
      s.routes.push_back(name + " via " + hop.String());
    }
  }
  std::vector<win::MibUnicastIpAddressRow> addrs;
  if (iph->GetUnicastIpAddressTable(0, &addrs) == win::kNoError) {
    for (const auto& a : addrs) {
      const base::IPAddr& ip = a.address;
      // Temporary addresses are replaced by the system from time to time on an unchanged network,
      // so counting them would report changes that mean nothing.
      if (!ip.IsValid() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || isTemporary6(a)) {
        continue;
      }
      const std::string& name = nameOf(a.interfaceLuid);
      if (ignored(name)) continue;
      s.addresses.push_back(name + " " + addrText(ip, a.scopeId));
    }
  }
  // The system's table order is not relied on: sorting gives the same network the same text order
  // in the details.
  std::sort(s.routes.begin(), s.routes.end());
  std::sort(s.addresses.begin(), s.addresses.end());
  return s;
}

// Clearing the list makes a second call harmless, as no handle is cancelled twice.
void Watcher::State::unregister() {
  for (auto h : handles) iph->CancelMibChangeNotify2(h);
  handles.clear();
}

base::Status Watcher::State::watchSystem() {
  // The callbacks run on the system's threads and must never wait: one
  // waiting token covers any number of notifications.
  auto kickFn = [this] { kick.TrySend(true); };
  win::NotifyHandle h = 0;
  // The callbacks hold a bare pointer to this State, so the handles must be cancelled before it
  // goes. The guard in snapshotTask does that while its task still owns the State.
  uint32_t code = iph->NotifyRouteChange2(
      0, [kickFn](const win::MibIpForwardRow2*, uint32_t) { kickFn(); }, false, &h);
  if (code != win::kNoError) {
    return base::Fail(base::Errorf("NotifyRouteChange2").Wrap(win::Error(code)));
  }
  handles.push_back(h);
  code = iph->NotifyIpInterfaceChange(
      0, [kickFn](const win::MibIpInterfaceRow*, uint32_t) { kickFn(); }, false, &h);
  if (code != win::kNoError) {
    // No task has started yet, so nobody else would cancel what was registered up to here.
    unregister();
    return base::Fail(base::Errorf("NotifyIpInterfaceChange").Wrap(win::Error(code)));
  }
  handles.push_back(h);
  code = iph->NotifyUnicastIpAddressChange(
      0, [kickFn](const win::MibUnicastIpAddressRow*, uint32_t) { kickFn(); }, false, &h);
  if (code != win::kNoError) {
    unregister();
    return base::Fail(base::Errorf("NotifyUnicastIpAddressChange").Wrap(win::Error(code)));
  }
  handles.push_back(h);
  return base::Ok();
}

void Watcher::State::snapshotTask() {
  // A guard, so that every return from the loop cancels the notifications.
  struct Unregister {
    State* s;
    ~Unregister() { s->unregister(); }
  } guard{this};
  // Taken after watchSystem has registered: a change that falls between the two leaves a token in
  // kick and is found on the first pass.
  Snapshot prev = takeSnapshot();
  if (afterSnapshot) afterSnapshot();
  for (;;) {
    if (!kick.Recv(ctx) || ctx.Done()) return;
    if (!base::SleepFor(ctx, kSettle, *clock)) return;
    // Must come before the snapshot. A notification that arrives later puts in a new token and
    // causes another pass, so no change is missed.
    kick.TryRecv();  // what came during the wait is covered by this pass
    Snapshot next = takeSnapshot();
    base::Time now = clock->Now();
    std::string routes = diffLists(prev.routes, next.routes);
    std::string addresses = diffLists(prev.addresses, next.addresses);
    if (!routes.empty()) events.Send(Event{kRoute, "default " + routes, now}, ctx);
    if (!addresses.empty()) events.Send(Event{kAddress, addresses, now}, ctx);
    prev = std::move(next);
    if (afterSnapshot) afterSnapshot();
  }
}

void Watcher::State::sleepTask() {
  // Starts from the time set in Start, so a sleep before the first tick is noticed too.
  base::Time last = lastTick;
  for (;;) {
    auto tick = ticks.Recv(ctx);
    if (!tick || ctx.Done()) break;
    base::Duration elapsed = *tick - last;
    // Moved on even when nothing is reported, so each gap runs from the tick before. Ticks 90.4 s
    // apart pass kGap and are reported as 90 s; the usual 5 s are not.
    last = *tick;
    if (elapsed < kGap) continue;  // a clock set back gives a negative gap
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(elapsed).count();
    base::Duration rounded = std::chrono::seconds(int64_t(std::round(secs)));
    events.Send(Event{kResume, "сон " + base::FormatDuration(rounded), *tick}, ctx);
  }
  ticker->Stop();
}

void Watcher::State::mergeTask() {
  for (;;) {
    auto first = events.Recv(ctx);
    if (!first || ctx.Done()) return;
    std::vector<Event> batch{std::move(*first)};
    // The window is not extended by later events; what is queued when it
    // closes came within it.
    auto [window, cancel] = base::WithTimeout(ctx, kWindow, *clock);
    base::ScopedCancel done(cancel);
    while (auto ev = events.Recv(window)) batch.push_back(std::move(*ev));
    // The window is derived from ctx, so the loop above also ends when ctx does; this tells the
    // two apart.
    if (ctx.Done()) return;  // the batch is dropped
    Event merged = combine(batch);
    // Runs on this task's thread, so calls do not overlap. While one lasts, new events wait in the
    // queue.
    callback(merged.Kind, merged.Detail, merged.At);
  }
}

base::Result<std::unique_ptr<Watcher>> Watcher::Start(const base::Context& ctx, Callback callback,
                                                      Options opts) {
  auto s = std::make_shared<State>();
  s->ctx = ctx;
  s->callback = std::move(callback);
  s->adapter = std::move(opts.Adapter);
  s->iph = opts.IpHelper ? opts.IpHelper : &win::SystemIpHelperRoutes();
  s->clock = opts.Clock ? opts.Clock : &base::RealClock();
  s->afterSnapshot = std::move(opts.AfterSnapshot);
  // Registered before anything else is started, so a failure returns with no timer or thread left
  // behind.
  if (auto st = s->watchSystem(); !st) return base::Fail(st.error());

  std::unique_ptr<Watcher> w(new Watcher());
  w->s_ = s;
  // Wall time only, so that a sleep shows as a gap between two ticks.
  s->lastTick = s->clock->Now();
  // The timer's function has to re-arm the timer, which exists only once AfterFunc has returned,
  // so it is handed over through this holder. Both pointers are weak: State owns the timer, and a
  // strong one back would keep the two alive for ever.
  auto holder = std::make_shared<std::weak_ptr<base::Timer>>();
  base::Clock* clock = s->clock;
  std::weak_ptr<State> weak = s;
  s->ticker = clock->AfterFunc(kTick, [weak, holder, clock] {
    auto st = weak.lock();
    if (!st) return;
    // Does not wait when the queue is full; the tick is dropped and the timer goes on.
    st->ticks.TrySend(clock->Now());
    if (auto t = holder->lock()) t->Reset(kTick);
  });
  *holder = s->ticker;
  w->tasks_.emplace_back([s] { s->snapshotTask(); });
  w->tasks_.emplace_back([s] { s->sleepTask(); });
  w->tasks_.emplace_back([s] { s->mergeTask(); });
  return w;
}

// Waits for the tasks but does not stop them: if the context has not ended, this blocks until it
// does.
Watcher::~Watcher() {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

// For callers that want no Watcher to hold: the watch then lasts as long as the context.
base::Status Start(const base::Context& ctx, Callback callback, Options opts) {
  auto w = Watcher::Start(ctx, std::move(callback), std::move(opts));
  if (!w) return base::Fail(w.error());
  std::shared_ptr<Watcher> keep = std::move(*w);
  // Holds the Watcher until the context has ended, so that its destructor runs when the tasks are
  // already on their way out.
  std::thread([keep, ctx] { ctx.WaitDone(); }).detach();
  return base::Ok();
}

}  // namespace jux::netwatch
