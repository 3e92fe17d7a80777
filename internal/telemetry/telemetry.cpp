/*
 * Collects connection events, tags them with the current network and sends them in batches; it
 * also caches the site's hints, by which Order sorts profiles. Record fills a bounded queue, and
 * Flush, called directly or from the loop that Run starts, empties it batch by batch. One mutex
 * guards the queue, the caches and the flags, and is not held during site requests or the
 * detection itself. Network answers from its cache at once and refreshes it on a background
 * thread. Close cancels the context behind the background work and then joins its threads.
 */
#include "internal/telemetry/telemetry.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/netreport/reason/reason.h"
#include "lib/base/text.h"

namespace jux::telemetry {

namespace {

// The network before any useful detection: no kind, so its key is "unknown".
netinfo::Info noNetwork() {
  netinfo::Info n;
  n.Kind.clear();
  return n;
}

// A hundred years is 3,153,600,000 seconds, which even in nanoseconds (about 3.15e18) stays below
// the signed 64-bit limit of about 9.22e18.
constexpr int64_t kMaxTTLSec = int64_t(100) * 365 * 24 * 3600;

bool contains(const std::string& text, std::initializer_list<std::string_view> pieces) {
  for (auto p : pieces)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

Reporter::Reporter(Source source, std::string version, std::string platform, bool enabled,
                   Options opts)
    : source_(std::move(source)),
      version_(std::move(version)),
      platform_(std::move(platform)),
      clock_(opts.clock ? opts.clock : &base::RealClock()),
      detect_(opts.detect ? std::move(opts.detect) : netinfo::Detect),
      routeDev_(opts.routeDev ? std::move(opts.routeDev) : netinfo::DefaultRouteDev),
      enabled_(enabled),
      net_(noNetwork()) {
  std::tie(life_, endLife_) = base::WithCancel(base::Context::Background());
}

Reporter::~Reporter() { Close(); }

void Reporter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The joins below happen outside the lock, because detection and the loop need mu_ to finish and
  // joining under it would deadlock.
  endLife_();
  // No new task starts once closed_ is set, so these are the last ones.
  if (detection_.joinable()) detection_.join();
  if (run_.joinable()) run_.join();
}

bool Reporter::Enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

void Reporter::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
  if (on) return;
  queue_.clear();
  net_ = noNetwork();
  netAt_ = {};
  hints_.reset();
  hintsAt_ = {};
}

// Network calls the gate with mu_ held, so the gate must not call back into the Reporter.
void Reporter::SetDetectGate(std::function<bool()> gate) {
  std::lock_guard lock(mu_);
  canDetect_ = std::move(gate);
}

netinfo::Info Reporter::Network(const base::Context& ctx) {
  netinfo::Info net;
  base::Time at;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return noNetwork();
    net = net_;
    at = netAt_;
  }
  // The route table is read outside the lock; a detection that starts late
  // because of it costs nothing.
  bool fresh = !base::IsZero(at) && clock().Now() - at < kNetworkFresh && routeDev_() == net.Iface;
  if (fresh) return net;
  std::lock_guard lock(mu_);
  if (closed_ || detecting_ || !enabled_) return net;
  if (canDetect_ && !canDetect_()) return net;
  detecting_ = true;
  // The previous detection has cleared detecting_ and touches nothing more.
  if (detection_.joinable()) detection_.join();
  // The context comes from life_ and not from the caller's ctx, so the detection can outlast this
  // call and Close can still cancel it.
  auto [dctx, cancel] = base::WithTimeout(life_, kDetectLimit, clock());
  detection_ = std::jthread([this, dctx = dctx, cancel = cancel] {
    detect(dctx);
    cancel();
  });
  return net;
}

void Reporter::detect(base::Context ctx) {
  netinfo::Info got = detect_(ctx);
  std::lock_guard lock(mu_);
  detecting_ = false;
  base::Time now = clock().Now();
  if (!got.Iface.empty() || got.ASN != 0) {
    net_ = got;
    netAt_ = now;
    // Hints were fetched for one ASN, country and kind, so they go whenever a detection stores a
    // network, even the same one.
    hints_.reset();
    hintsAt_ = {};
    return;
  }
  // Useless: keep what we had and let the next detection start 2 minutes on.
  netAt_ = now - (kNetworkFresh - kDetectRetry);
}

void Reporter::waitDetect() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(detection_);
  }
  if (t.joinable()) t.join();
}

netinfo::Info Reporter::CachedNetwork() {
  std::lock_guard lock(mu_);
  return net_;
}

std::optional<api::Hints> Reporter::Hints(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return std::nullopt;
    if (hints_) {
      // Bounded so that a wild ttlSec cannot overflow the time arithmetic.
      int64_t ttl = std::clamp<int64_t>(hints_->TTLSec, 0, kMaxTTLSec);
      base::Duration life = std::max(kHintsAtLeast, base::Duration(base::seconds(ttl)));
      if (clock().Now() - hintsAt_ < life) return hints_;
    }
  }
  std::optional<Site> site = source_ ? source_() : std::nullopt;
  if (!site) return std::nullopt;
  netinfo::Info net = Network(ctx);
  // The first call that gets this far ends here, since Network still returns the empty network
  // while its detection runs.
  if (net.Kind.empty() && net.ASN == 0) return std::nullopt;
  auto [hctx, cancel] = base::WithTimeout(ctx, kHintsLimit, clock());
  base::ScopedCancel done(cancel);
  auto got = api::FetchHints(site->Client, hctx, site->Token,
                             api::HintQuery{net.ASN, net.Country, net.Kind});
  // A failed fetch returns nothing, but leaves the expired hints in place for CachedHints.
  if (!got) return std::nullopt;
  std::lock_guard lock(mu_);
  hints_ = *got;
  hintsAt_ = clock().Now();
  return hints_;
}

std::optional<api::Hints> Reporter::CachedHints() {
  std::lock_guard lock(mu_);
  return hints_;
}

void Reporter::Record(const base::Context& ctx, Event e) {
  if (!Enabled()) return;
  if (base::IsZero(e.At)) e.At = clock().Now();
  netinfo::Info net = Network(ctx);
  e.Network = net.Kind;
  e.ASN = net.ASN;
  e.Country = net.Country;
  e.ClientVersion = version_;
  e.Platform = platform_;
  std::lock_guard lock(mu_);
  // Checked again, because telemetry may have been turned off while the lock was free, and the
  // queue must then stay empty.
  if (!enabled_) return;
  queue_.push_back(std::move(e));
  while (queue_.size() > kMaxQueue) queue_.pop_front();
}

void Reporter::RecordProbe(const base::Context& ctx, const core::Profile& p,
                           const probe::Result& r) {
  if (p.Own) return;
  Event e;
  e.Host = p.Name;
  e.Protocol = p.Protocol;
  e.Transport = p.Transport;
  e.Masked = p.Masked();
  e.Outcome = Outcome(r);
  e.RttMs = base::WholeMillis(r.TTFB);
  Record(ctx, std::move(e));
}

std::optional<std::vector<Event>> Reporter::takeBatch() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  base::Time now = clock().Now();
  if (now - windowStart_ >= kWindow) {
    windowStart_ = now;
    windowSent_ = 0;
  }
  // A used-up window looks like an empty queue to Flush, which ends with success; the events wait
  // for a later window.
  if (windowSent_ >= kBatchesPerWindow) return std::nullopt;
  size_t n = std::min(kBatch, queue_.size());
  std::vector<Event> batch(std::make_move_iterator(queue_.begin()),
                           std::make_move_iterator(queue_.begin() + n));
  queue_.erase(queue_.begin(), queue_.begin() + n);
  // Counted when taken and not when delivered, so a batch that is put back has still used its
  // share of the window.
  windowSent_++;
  return batch;
}

void Reporter::putBack(std::vector<Event> batch) {
  std::lock_guard lock(mu_);
  // Goes back to the front to keep the order. If new events have filled the queue meanwhile, the
  // oldest of the returned ones are dropped first.
  queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
  while (queue_.size() > kMaxQueue) queue_.pop_front();
}

base::Status Reporter::Flush(const base::Context& ctx) {
  if (!Enabled()) return base::Ok();
  std::optional<Site> site = source_ ? source_() : std::nullopt;
  if (!site) return base::Ok();
  for (;;) {
    std::optional<std::vector<Event>> batch = takeBatch();
    if (!batch) return base::Ok();
    auto sent = api::SendTelemetry(site->Client, ctx, site->Token, site->Hwid, *batch);
    if (sent) continue;
    const base::Error& err = sent.error();
    // These two errors keep the batch for a later try. After another error it is dropped, so a
    // batch the site refuses cannot block the queue.
    if (base::Is(err, api::ErrRateLimited) || base::Is(err, api::ErrUnavailable))
      putBack(std::move(*batch));
    return base::Fail(err);
  }
}

size_t Reporter::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Reporter::Run(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_ || run_.joinable()) return;
  run_ = std::jthread([this, ctx] { runLoop(ctx); });
}

void Reporter::Wait() {
  std::jthread run;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
  }
  if (run.joinable()) run.join();
}

void Reporter::Wait(base::Duration limit) {
  auto [budget, cancel] = base::WithTimeout(base::Context::Background(), limit, clock());
  uint64_t id = budget.OnDone(endLife_);
  Wait();
  // The hook must go before cancel(), which would otherwise run endLife_ and end life_ although
  // the loop finished in time.
  budget.RemoveOnDone(id);
  cancel();
}

void Reporter::runLoop(base::Context ctx) {
  // The ticker ends with ctx or with Close.
  auto [tick, stop] = base::WithCancel(ctx);
  uint64_t hook = life_.OnDone(stop);
  while (base::SleepFor(tick, kRunEvery, clock())) (void)Flush(tick);
  life_.RemoveOnDone(hook);
  stop();
  // After Close there is no last flush. When just ctx has ended, the flush runs under life_,
  // because a context made from ctx would already be done.
  if (life_.Done()) return;
  auto [last, cancel] = base::WithTimeout(life_, kLastFlushLimit, clock());
  (void)Flush(last);
  cancel();
}

std::string Outcome(const probe::Result& r) {
  if (!r.Err && r.Status > 0) {
    // Statuses below 500 are judged by the time to the first byte alone, so a 404 within kSlow
    // counts as "ok".
    if (r.Status >= 500) return "blocked";
    return r.TTFB <= kSlow ? "ok" : "throttled";
  }
  if (!r.Err) return "handshake_failed";
  if (base::Is(r.Err, base::ErrDeadlineExceeded) || netreport::reason::isTimeout(r.Err))
    return "timeout";
  std::string text = base::ToLowerASCII(r.Err.Message());
  // The order matters: without a recognized timeout error, a text with both "reset" and "timeout"
  // gives "blocked".
  if (contains(text, {"refused", "reset", "unreachable", "no route"})) return "blocked";
  if (contains(text, {"timeout", "deadline"})) return "timeout";
  return "handshake_failed";
}

std::vector<core::Profile> Order(const std::vector<core::Profile>& profiles,
                                 const std::optional<api::Hints>& hints) {
  if (!hints || (hints->Order.empty() && hints->Avoid.empty())) return profiles;
  std::map<std::string, int> pos;
  for (size_t i = 0; i < hints->Order.size(); i++)
    pos[base::ToLowerASCII(hints->Order[i])] = int(i);  // a repeated name keeps its later place
  std::set<std::string> avoid;
  for (const std::string& a : hints->Avoid) avoid.insert(base::ToLowerASCII(a));
  auto rank = [&](const core::Profile& p) {
    std::string t = base::ToLowerASCII(p.Transport);
    // Avoid is checked first and wins. With Order {"a", "b"} and Avoid {"b"}, "a" ranks 0, "b"
    // 1000 and an unnamed transport 100, so avoided ones come after unnamed ones.
    if (avoid.contains(t)) return 1000;
    if (auto it = pos.find(t); it != pos.end()) return it->second;
    return 100;
  };
  std::vector<std::pair<int, size_t>> keyed;
  keyed.reserve(profiles.size());
  for (size_t i = 0; i < profiles.size(); i++) keyed.emplace_back(rank(profiles[i]), i);
  // The sort is stable, so profiles of equal rank keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<core::Profile> out;
  out.reserve(profiles.size());
  for (const auto& [r, i] : keyed) out.push_back(profiles[i]);
  return out;
}

}  // namespace jux::telemetry
