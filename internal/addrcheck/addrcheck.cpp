/*
 * Finds out which TCP hosts answer on a given network and uses that to reorder candidate profiles.
 * Kick claims a network key, gathers the targets and hands them to a task, in which runCheck has
 * Check connect to them from several threads. The regular results then go to Record and the scout
 * ones to recordScout. Record fills the per-key memory that PushSilent reads later without
 * starting or awaiting a check. A key stays in the running set until its results are stored and
 * its report hooks have returned, which is what WaitIdle relies on.
 */
#include "internal/addrcheck/addrcheck.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "internal/netreport/reason/reason.h"
#include "internal/resolve/resolve.h"
#include "lib/base/log.h"
#include "lib/base/task.h"
#include "lib/base/text.h"

namespace jux::addrcheck {

namespace {

constexpr int kWSAECONNREFUSED = 10061;

// One network's last check that some host answered.
struct netState {
  // When the results were recorded, not when the check began.
  base::Time at;
  // Hosts without their ports. Record keeps this set disjoint from open.
  std::set<std::string> silent;
  // Hosts with at least one answering port. PushSilent lets this overrule the shut test.
  std::set<std::string> open;
};

// One scout result to report.
struct item {
  std::string host;
  int port = 0;
  bool open = false;
};

struct Package {
  std::mutex mu;  // guards everything below
  std::condition_variable idle;
  std::map<std::string, netState> memory;        // network key -> last useful check
  std::set<std::string> running;                 // network keys with a check in progress
  std::map<std::string, base::Time> lastStart;   // network key -> start of its last check
  // Record uses "key|host" here and recordScout "scout|key|host:port", so a host reported as a
  // regular target does not hold back a scout report on it.
  std::map<std::string, base::Time> reported;    // report key -> when it was reported
  Dial dial;
  ReportFunc report;
  ShutFunc shut;
  ScoutReportFunc scoutReport;
  std::function<bool()> skip;
  std::vector<std::string> scout;
  // Zero until a list is first stored, which scoutTargets reads as having none.
  base::Time scoutAt{};
  LookupFunc lookup;

  // Atomic rather than guarded by mu, because now() is called both with and without that lock
  // held.
  std::atomic<base::Clock*> clock{nullptr};
  base::Clock& now() {
    base::Clock* c = clock.load();
    return c ? *c : base::RealClock();
  }

  // The checks' tasks. At exit, before OpenSSL's own clean-up (registered
  // first, so run last), the checks under way are cancelled and joined,
  // their threads' exit included: none runs on into what the process tears
  // down.
  base::TaskGroup tasks;
  base::Context life;  // ends at exit
  base::CancelFunc endLife;
  Package() { std::tie(life, endLife) = base::WithCancel(base::Context()); }
};

Package& pkg() {
  static Package* p = [] {
    OPENSSL_init_crypto(0, nullptr);
    auto* p = new Package();  // lives for the whole process; check tasks use it
    std::atexit([] {
      // Cancelling comes first, so that dials waiting on their context return early and Stop need
      // not sit out their time limits.
      pkg().endLife();
      pkg().tasks.Stop();
    });
    return p;
  }();
  return *p;
}

// Runs a copy of the hook with the lock released, since the mutex is not recursive and the hook
// may call into the package. No hook means not skipped.
bool skipped() {
  std::function<bool()> skip;
  {
    std::lock_guard lock(pkg().mu);
    skip = pkg().skip;
  }
  return skip && skip();
}

// Host and port of a target; nullopt when it does not split or the port is
// no number.
std::optional<std::pair<std::string, int>> splitTarget(std::string_view target) {
  auto hp = base::SplitHostPort(target);
  if (!hp) return std::nullopt;
  const std::string& p = hp->second;
  int port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first character that is no digit: "443x" parses as 443 but ends one
  // short, and an empty port sets ec.
  if (ec != std::errc() || end != p.data() + p.size() || port < 0) return std::nullopt;
  return std::make_pair(hp->first, port);
}

bool timedOut(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) || netreport::reason::isTimeout(err);
}

// One target within 2.5 s; ctx is the whole check's.
Result checkOne(const base::Context& ctx, const Dial& dial, const LookupFunc& lookup,
                base::Clock& clock, const std::string& target) {
  // The limit covers the lookup and the connect together. It derives from ctx, so a target taken 9
  // s into a 10 s check has only 1 s left.
  auto [cctx, cancel] = base::WithTimeout(ctx, kConnectLimit, clock);
  base::ScopedCancel done(cancel);
  auto hp = base::SplitHostPort(target);
  if (!hp) return Result::Unknown;
  std::string address = target;
  if (!base::ParseAddr(hp->first)) {
    auto addrs = lookup ? lookup(cctx, hp->first) : resolve::Lookup(cctx, hp->first);
    // A name that does not resolve says nothing about its host, so it must not count as silent.
    // Only the first address found is dialled.
    if (!addrs || addrs->empty()) return Result::Unknown;
    address = base::JoinHostPort(addrs->front().String(), hp->second);
  }
  auto conn = dial(cctx, "tcp", address);
  if (conn) {
    // A dial that succeeds with an empty pointer still counts as open; there is just nothing to
    // close.
    if (*conn) (void)(*conn)->Close();
    return Result::Open;
  }
  if (refused(conn.error())) return Result::Open;
  // Must come before the timeout test, because the end of the whole check can also surface as a
  // deadline error. A target cut off after 1 s of its 2.5 s has not been shown to be silent. A
  // refusal is tested earlier still, as it proves an answer at whatever moment it arrives.
  if (ctx.Done()) return Result::Unknown;
  if (timedOut(conn.error())) return Result::Silent;
  return Result::Unknown;
}

// Reports the scout results worth telling: an open one always, a silent one
// only when some regular target answered (else the whole network is silent),
// each at most once a day.
void recordScout(const std::string& key, const std::map<std::string, Result>& results,
                 bool regularOpen) {
  if (results.empty()) return;
  Package& p = pkg();
  std::vector<item> out;
  ScoutReportFunc hook;
  {
    std::lock_guard lock(p.mu);
    base::Time now = p.now().Now();
    hook = p.scoutReport;
    for (const auto& [target, res] : results) {
      bool reportable = res == Result::Open || (res == Result::Silent && regularOpen);
      // Without a hook nothing is marked as reported, so a hook installed later still hears of
      // these targets.
      if (!reportable || !hook) continue;
      auto hp = splitTarget(target);
      if (!hp) continue;
      // The outcome is not part of the key: a scout reported open is not reported as silent within
      // the same 24 h.
      std::string rk = "scout|" + key + "|" + target;
      auto it = p.reported.find(rk);
      if (it != p.reported.end() && now - it->second < kReportEvery) continue;
      p.reported[rk] = now;
      out.push_back({hp->first, hp->second, res == Result::Open});
    }
  }
  for (const item& i : out) hook(key, i.host, i.port, i.open);
}

// scouts names those entries of targets whose results are kept apart from the regular ones.
void runCheck(const std::string& key, const Dial& dial, const std::vector<std::string>& targets,
              const std::set<std::string>& scouts) {
  Package& p = pkg();
  base::Clock& clock = p.now();
  // Derived from life, so the process's exit ends the check before its 10 s are over.
  auto [ctx, cancel] = base::WithTimeout(p.life, kCheckLimit, clock);
  std::map<std::string, Result> results;
  {
    base::ScopedCancel done(cancel);
    results = Check(ctx, dial, targets);
  }
  std::map<std::string, Result> scoutResults;
  for (const std::string& s : scouts) {
    auto it = results.find(s);
    scoutResults[s] = it == results.end() ? Result::Unknown : it->second;
    // Taken out so that a scout's answer neither enters the memory nor makes regularOpen true. A
    // scout that never got its turn counts as Unknown.
    if (it != results.end()) results.erase(it);
  }
  bool regularOpen = false;
  for (const auto& [t, r] : results) regularOpen = regularOpen || r == Result::Open;
  Record(key, results);
  recordScout(key, scoutResults, regularOpen);
  std::lock_guard lock(p.mu);
  // Last of all, after both report hooks have returned: once the key is gone, WaitIdle may proceed
  // and a new check of this network may start.
  p.running.erase(key);
  if (p.running.empty()) p.idle.notify_all();
}

}  // namespace

bool refused(const base::Error& err) {
  // The number may sit on a wrapped cause rather than on the outermost error, so the whole chain
  // is walked. The message text is the fallback for errors that carry no number.
  for (base::Error e = err; e; e = e.Unwrap()) {
    int n = base::ErrnoOf(e);
    if (n == ECONNREFUSED || n == kWSAECONNREFUSED) return true;
  }
  std::string text = base::ToLowerASCII(err.Message());
  return text.find("connection refused") != std::string::npos ||
         text.find("actively refused") != std::string::npos;
}

void SetDial(Dial dial) {
  // A check already started keeps the dial that Kick copied for it.
  std::lock_guard lock(pkg().mu);
  pkg().dial = std::move(dial);
}

void SetReport(ReportFunc report) {
  // Read when a check records its results, so a change also affects a check under way.
  std::lock_guard lock(pkg().mu);
  pkg().report = std::move(report);
}

void SetShut(ShutFunc shut) {
  std::lock_guard lock(pkg().mu);
  pkg().shut = std::move(shut);
}

void SetScoutReport(ScoutReportFunc report) {
  std::lock_guard lock(pkg().mu);
  pkg().scoutReport = std::move(report);
}

void SetSkip(std::function<bool()> skip) {
  std::lock_guard lock(pkg().mu);
  pkg().skip = std::move(skip);
}

void SetScout(std::optional<std::vector<std::string>> targets) {
  if (!targets) return;
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  p.scout = std::move(*targets);
  // Storing the same list again renews its lifetime.
  p.scoutAt = p.now().Now();
}

std::vector<std::string> scoutTargets() {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  // At exactly 90 minutes the list is still valid.
  if (base::IsZero(p.scoutAt) || p.now().Now() - p.scoutAt > kScoutLife) return {};
  return p.scout;
}

bool udp(const core::Profile& p) {
  std::string proto = base::ToLowerASCII(p.Protocol);
  return proto == "hysteria" || proto == "hysteria2" || proto == "wireguard" || proto == "awg" ||
         base::ToLowerASCII(p.Transport) == "hysteria";
}

std::vector<std::string> Targets(const std::vector<core::Profile>& profiles) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const core::Profile& p : profiles) {
    // The cap counts accepted targets, so skipped and repeated profiles take no place, and earlier
    // profiles win.
    if (out.size() >= kMaxTargets) break;
    if (p.Address.empty() || p.Port <= 0 || udp(p)) continue;
    std::string t = base::JoinHostPort(p.Address, std::to_string(p.Port));
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

void Kick(const std::string& key, const std::vector<core::Profile>& profiles) {
  if (skipped()) return;
  Package& p = pkg();
  Dial dial;
  {
    std::lock_guard lock(p.mu);
    // Testing and claiming the key happen under one lock, so two simultaneous calls cannot both
    // start a check.
    if (!p.dial || key.empty() || p.running.contains(key)) return;
    base::Time now = p.now().Now();
    if (auto it = p.lastStart.find(key); it != p.lastStart.end() && now - it->second < kCheckEvery)
      return;
    p.running.insert(key);
    // Stays set even if the task fails to start.
    p.lastStart[key] = now;
    dial = p.dial;
  }
  std::vector<std::string> targets = Targets(profiles);
  std::set<std::string> scouts;
  // scoutTargets takes the package lock itself, so it can only be called after the block above has
  // released it.
  for (const std::string& s : scoutTargets()) {
    // A scout that is also a candidate stays a regular target, and its result goes into the
    // memory.
    if (std::find(targets.begin(), targets.end(), s) != targets.end()) continue;
    // Scouts come after the regular targets and on top of their cap. If 32 regular targets are all
    // silent, eight at a time for 2.5 s each, they use up the 10 s and the scouts may get no turn.
    if (scouts.insert(s).second) targets.push_back(s);
  }
  bool started = p.tasks.Go([key, dial = std::move(dial), targets = std::move(targets),
                             scouts = std::move(scouts)] { runCheck(key, dial, targets, scouts); });
  if (!started) {  // the process is on its way out
    std::lock_guard lock(p.mu);
    p.running.erase(key);
    if (p.running.empty()) p.idle.notify_all();
  }
}

std::map<std::string, Result> Check(const base::Context& ctx, const Dial& dial,
                                    const std::vector<std::string>& targets) {
  Package& p = pkg();
  base::Clock& clock = p.now();
  LookupFunc lookup;
  {
    std::lock_guard lock(p.mu);
    lookup = p.lookup;
  }
  std::mutex mu;  // guards next and results
  size_t next = 0;
  std::map<std::string, Result> results;
  // Eight workers take the targets in turn: a target not taken before ctx
  // ends gets no result.
  auto work = [&] {
    for (;;) {
      std::string target;
      {
        std::lock_guard lock(mu);
        if (next >= targets.size() || ctx.Done()) return;
        target = targets[next++];
      }
      // Runs without the lock, otherwise the workers would connect one after another.
      Result r = checkOne(ctx, dial, lookup, clock, target);
      std::lock_guard lock(mu);
      results[target] = r;
    }
  };
  {
    // The inner scope matters: the jthread destructors join the workers here, before results is
    // returned and the locals they refer to go away.
    std::vector<std::jthread> workers;
    size_t n = std::min<size_t>(kParallel, targets.size());
    for (size_t i = 0; i < n; i++) workers.emplace_back(work);
  }
  return results;
}

std::vector<core::Profile> PushSilent(const std::string& key,
                                      const std::vector<core::Profile>& profiles) {
  if (skipped()) return profiles;
  Package& p = pkg();
  std::vector<bool> bad(profiles.size(), false);
  size_t nbad = 0;
  {
    std::lock_guard lock(p.mu);
    // Points into memory, so it is valid only while the lock is held.
    const netState* st = nullptr;
    if (auto it = p.memory.find(key); it != p.memory.end() &&
                                      p.now().Now() - it->second.at < kMemoryLife)
      st = &it->second;
    std::map<std::string, bool> verdict;  // the shut test once per address
    for (size_t i = 0; i < profiles.size(); i++) {
      const std::string& a = profiles[i].Address;
      auto v = verdict.find(a);
      if (v == verdict.end()) {
        bool b = false;
        if (st && st->silent.contains(a)) {
          b = true;
        } else if (!(st && st->open.contains(a)) && p.shut) {
          // Asked only when the memory has no fresh word on the address: a host that answered here
          // is kept in place even if listed as shut.
          b = p.shut(a);
        }
        v = verdict.emplace(a, b).first;
      }
      bad[i] = v->second;
      if (bad[i]) nbad++;
    }
  }
  if (nbad == 0 || nbad == profiles.size()) return profiles;
  std::vector<core::Profile> out;
  out.reserve(profiles.size());
  for (size_t i = 0; i < profiles.size(); i++)
    if (!bad[i]) out.push_back(profiles[i]);
  for (size_t i = 0; i < profiles.size(); i++)
    if (bad[i]) out.push_back(profiles[i]);
  return out;
}

void Record(const std::string& key, const std::map<std::string, Result>& results) {
  std::set<std::string> open;
  std::map<std::string, int> silentPort;  // host -> smallest silent port
  for (const auto& [target, res] : results) {
    auto hp = splitTarget(target);
    if (!hp) continue;
    if (res == Result::Open) {
      open.insert(hp->first);
    } else if (res == Result::Silent) {
      auto [it, fresh] = silentPort.emplace(hp->first, hp->second);
      // Map order is textual: "h:443" comes before "h:80", so 443 is stored first and 80 then
      // replaces it.
      if (!fresh && hp->second < it->second) it->second = hp->second;
    }
  }
  // A network in which nothing answers tells nothing about single addresses.
  if (open.empty()) return;
  std::set<std::string> silent;
  for (const auto& [host, port] : silentPort)
    if (!open.contains(host)) silent.insert(host);

  Package& p = pkg();
  std::vector<std::pair<std::string, int>> out;
  ReportFunc hook;
  {
    std::lock_guard lock(p.mu);
    base::Time now = p.now().Now();
    // Replaces the whole entry, so hosts absent from this check are forgotten.
    p.memory[key] = netState{now, silent, open};
    hook = p.report;
    if (hook) {
      for (const std::string& host : silent) {
        std::string rk = key + "|" + host;
        auto it = p.reported.find(rk);
        if (it != p.reported.end() && now - it->second < kReportEvery) continue;
        p.reported[rk] = now;
        out.emplace_back(host, silentPort[host]);
      }
    }
  }
  // Logged after each useful check with silent hosts, whether or not a hook is set or the daily
  // limit held its report back.
  if (!silent.empty()) {
    base::Logf("адреса: в этой сети молчат {} из {} ({}) — их пути в конец очереди",
               silent.size(), silent.size() + open.size(),
               base::Join(std::vector<std::string>(silent.begin(), silent.end()), ", "));
  }
  for (const auto& [host, port] : out) hook(key, host, port);
}

// The caller keeps ownership. A running check holds a reference to the clock it began with, so
// that clock must outlive the check.
void SetClock(base::Clock* clock) { pkg().clock.store(clock); }

void SetLookup(LookupFunc lookup) {
  std::lock_guard lock(pkg().mu);
  pkg().lookup = std::move(lookup);
}

void WaitIdle() {
  Package& p = pkg();
  {
    std::unique_lock lock(p.mu);
    p.idle.wait(lock, [&] { return p.running.empty(); });
  }
  // A key leaves the running set shortly before its task's thread ends, so the wait above is not
  // enough.
  p.tasks.Wait();  // their threads' exit too
}

void Reset() {
  // Waiting first keeps a check under way from refilling the maps after they are cleared. The
  // clock is left as it was.
  WaitIdle();
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  p.memory.clear();
  p.lastStart.clear();
  p.reported.clear();
  p.dial = nullptr;
  p.report = nullptr;
  p.shut = nullptr;
  p.scoutReport = nullptr;
  p.skip = nullptr;
  p.scout.clear();
  p.scoutAt = {};
  p.lookup = nullptr;
}

}  // namespace jux::addrcheck
