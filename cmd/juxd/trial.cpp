// One trial of a candidate and the path memory of each network.
#include "cmd/juxd/trial.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "internal/account/account.h"
#include "internal/netreport/reason/reason.h"
#include "internal/nodestate/nodestate.h"
#include "internal/path/order.h"
#include "internal/state/cache_files.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::juxd {

namespace {

// Takes one candidate path through lookup, open and checks, and keeps what was learned for each
// network. try_ resolves the node with nodeAddrs, opens a transport with openWithin, then either
// measures game latency or runs a check, secondConn and a bulk download; a transport that passes
// the second route is parked for the session. Failures feed back: nodeUnreached drops the
// address's age so that the next lookup asks DNS, and markBroken tells history. maybeStandby
// claims a slot and has one spare checked in the background for takeStandby. Here nodes, nodesAt
// and profiles are touched only under the daemon's mu.
constexpr base::Duration kResolveLimit = base::seconds(3);
constexpr base::Duration kOpenLimit = base::seconds(10);
constexpr base::Duration kGameLimit = base::seconds(10);
constexpr base::Duration kCheckLimit = base::seconds(6);
constexpr base::Duration kSecondLimit = base::seconds(4);
constexpr int64_t kBulkBytes = 65536;
constexpr base::Duration kBulkStall = base::seconds(3);
constexpr base::Duration kBulkTotal = base::seconds(8);
constexpr base::Duration kNodeFresh = base::minutes(5);
constexpr base::Duration kNodeResolve = base::seconds(5);
constexpr base::Duration kStandbyAfter = base::seconds(60);
constexpr int kOpenStrikes = 2;

}  // namespace

// ---- the records ----

int openFailCounter::add(const std::string& net, const std::string& name) {
  std::lock_guard lk(mu_);
  // A pair not seen yet starts at 0, so the first failure returns 1.
  return ++n_[net + "|" + name];
}

void openFailCounter::reset(const std::string& net, const std::string& name) {
  std::lock_guard lk(mu_);
  n_.erase(net + "|" + name);
}

void pathWatch::note(const std::string& name) {
  std::lock_guard lk(mu_);
  if (name == name_) return;
  name_ = name;
  at_ = clock_.Now();
}

base::Duration pathWatch::age(const std::string& name) {
  std::lock_guard lk(mu_);
  if (name != name_ || at_ == base::Time{}) return {};
  // 0 is the answer for a path that is not current, so one noted at this very instant reports at
  // least 1 ns.
  return std::max<base::Duration>(clock_.Since(at_), std::chrono::nanoseconds(1));
}

Trials::Trials(base::Clock& clock)
    : paths(clock),
      warm(clock),
      resolveHost(resolveHostReal),
      forgetHost(resolve::Unfresh),
      checks(transport::DefaultCheckEnv()),
      latency(transport::DefaultLatencyEnv()) {}

// Joining in the destructor's body matters: the members that running tasks may still use are
// destroyed only after it.
Trials::~Trials() { idle(); }

Trials& Daemon::trials() {
  // The first caller creates the record; call_once makes tasks that arrive together share it.
  std::call_once(trialsOnce_, [this] { trials_ = std::make_unique<Trials>(clock_); });
  return *trials_;
}

// ---- small pieces ----

std::string warmKey(std::string_view addr, bool frag, bool noise) {
  return fmt::format("{} frag={} noise={}", addr, frag, noise);
}

bool udpProfile(const core::Profile& p) {
  if (p.AWG) return true;
  std::string proto = base::ToLowerASCII(p.Protocol);
  return proto == "hy2" || proto == "tuic" || proto == "hysteria" || proto == "hysteria2" ||
         proto == "wireguard";
}

std::vector<core::Profile> brokenSiblings(const std::vector<core::Profile>& list,
                                          const core::Profile& p) {
  std::vector<core::Profile> out;
  std::string addr = base::ToLowerASCII(p.Address);
  for (const core::Profile& q : list) {
    // The name excludes p itself. The protocol of p is not looked at: markBroken returns before
    // this call for a UDP profile.
    if (q.Name != p.Name && !udpProfile(q) && base::ToLowerASCII(q.Address) == addr)
      out.push_back(q);
  }
  return out;
}

base::Result<resolve::Addrs> resolveHostReal(const base::Context& ctx, const std::string& host) {
  if (auto a = base::ParseAddr(host)) return resolve::Addrs{*a};
  auto r = resolve::Lookup(ctx, host);
  if (!r) return base::Fail(base::Errorf("не разрешить адрес ноды {}", host).Wrap(r.error()));
  return r;
}

base::Result<transport::TransportPtr> openWithin(
    const base::Context& ctx, base::Duration limit,
    std::function<base::Result<transport::TransportPtr>()> open, base::TaskGroup& tasks,
    base::Clock& clock) {
  // The open's task hands its result over, or closes it once the wait is over.
  struct handoff {
    // Either got is filled or gaveUp is set, whichever side takes the lock first. That decides who
    // owns the transport, so it is neither leaked nor closed under the caller.
    std::mutex mu;  // guards the rest
    bool gaveUp = false;
    std::optional<base::Result<transport::TransportPtr>> got;
    base::Chan<int> ready{1};
  };
  auto h = std::make_shared<handoff>();
  bool started = tasks.Go([h, open = std::move(open)] {
    auto r = open();
    {
      std::lock_guard lk(h->mu);
      if (!h->gaveUp) {
        h->got = std::move(r);
        // The channel has room for one value, so the task does not block here even if the waiter
        // has just timed out.
        h->ready.TrySend(1);
        return;
      }
    }
    if (r) (void)(*r)->Close();  // nobody waits for it
  });
  // The group took no new task, so open will not run and there is nothing to wait for.
  if (!started) return base::Fail(ctx.Err() ? ctx.Err() : netio::ErrClosed);
  auto [wait, cancel] = base::WithTimeout(ctx, limit, clock);
  // The outcome of Recv is ignored on purpose: got, read under the lock, decides. A transport that
  // lands just as the limit expires is still returned.
  h->ready.Recv(wait);
  cancel();
  {
    std::lock_guard lk(h->mu);
    if (h->got) return std::move(*h->got);
    h->gaveUp = true;
  }
  // Tells the caller's own cancellation apart from the limit, which gets the message with the
  // seconds.
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(base::Errorf("путь не открылся за {} с",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

// ---- the node address cache ----

base::Result<std::vector<base::IPAddr>> Daemon::nodeAddrs(const base::Context& ctx,
                                                          const std::string& host,
                                                          bool* fromCache) {
  if (fromCache) *fromCache = false;
  // An override answers before the cache and DNS, and is not remembered.
  if (auto o = resolve::Override(host); o && !o->empty()) return *o;
  Trials& t = trials();
  std::vector<base::IPAddr> cached;
  std::optional<base::Time> at;
  {
    std::lock_guard lk(mu);
    if (auto it = nodes.find(host); it != nodes.end()) cached = it->second;
    if (auto it = t.nodesAt.find(host); it != t.nodesAt.end()) at = it->second;
  }
  // Both the addresses and their time are needed. An entry 4 minutes old is answered from here,
  // one of 5 minutes or more goes to DNS. After nodeUnreached erased the time, the addresses
  // remain but this test fails, which is what forces a new lookup.
  if (!cached.empty() && at && clock_.Since(*at) < kNodeFresh) {
    if (fromCache) *fromCache = true;
    t.go([this, host] {
      // The refresh uses its own context, since the caller's may end with the trial. A failed or
      // empty answer is dropped and the remembered addresses stay.
      auto [c, cancel] = base::WithTimeout(base::Context::Background(), kNodeResolve, clock_);
      auto r = trials().resolveHost(c, host);
      if (r && !r->empty()) rememberNode(host, *r);
    });
    return cached;
  }
  auto [c, cancel] = base::WithTimeout(ctx, kNodeResolve, clock_);
  // A lookup that leaves the resolver's entry as it was answered from it.
  auto before = resolve::CachedAt(host);
  auto r = t.resolveHost(c, host);
  if (r && !r->empty()) {
    if (fromCache && before) *fromCache = resolve::CachedAt(host) == before && before->IPs == *r;
    rememberNode(host, *r);
    return std::move(*r);
  }
  // A lookup that succeeds with an empty list counts as a failure, so it also falls back to the
  // remembered addresses.
  base::Error err = r ? base::Errorf("нет адресов") : r.error();
  if (!cached.empty()) {
    base::Logf("адрес ноды {}: DNS не ответил ({}), беру запомненный {}", host, err,
               addrList(cached));
    if (fromCache) *fromCache = true;
    return cached;
  }
  return base::Fail(base::Errorf("адрес ноды {}", host).Wrap(err));
}

void Daemon::rememberNode(const std::string& host, const std::vector<base::IPAddr>& addrs) {
  Trials& t = trials();
  std::lock_guard lk(mu);
  // The time is renewed before the comparison: an unchanged list becomes fresh again without the
  // file being rewritten.
  t.nodesAt[host] = clock_.Now();
  std::vector<base::IPAddr>& cur = nodes[host];
  if (cur == addrs) return;
  cur = addrs;
  state::Nodes out;
  for (const auto& [h, list] : nodes) {
    auto& texts = out[h];
    for (const auto& a : list) texts.push_back(a.String());
  }
  // Written under mu so that two trials never write older lists over newer.
  if (auto s = state::SaveNodes(out); !s) base::Logf("адреса нод не сохранены: {}", s.error());
}

base::Error Daemon::nodeUnreached(const base::Context& ctx, const std::string& host,
                                  const std::vector<base::IPAddr>& addrs, bool fromCache,
                                  const base::Error& err) {
  // A cancelled trial says nothing about the address, and an IP literal has no name to ask DNS
  // about again.
  if (!err || ctx.Done() || base::ParseAddr(host)) return err;
  std::string why = netreport::reason::Classify(err);
  // Only failures to reach the address cast doubt on it; for other reasons the cache entry keeps
  // its age.
  if (why != "refused" && why != "unreachable" && why != "timeout") return err;
  {
    std::lock_guard lk(mu);
    // Only the time goes. The addresses stay in nodes, so nodeAddrs can still fall back to them
    // when DNS is down.
    trials().nodesAt.erase(host);
  }
  trials().forgetHost(host);
  if (!fromCache) return err;
  return base::Errorf("адреса {} {} взяты из кэша — в следующий раз спрошу DNS заново", host,
                      addrList(addrs))
      .Wrap(err);
}

// ---- marks ----

void Daemon::markBroken(const core::Profile& p) {
  if (nodestate::Maintenance(p)) return;
  reportPath("broken", p);
  if (!history) return;
  std::string key = netKey();
  history->MarkBroken(key, p.Name);
  // A UDP path is marked alone; a TCP one takes the other TCP profiles on its address with it.
  if (udpProfile(p)) return;
  std::vector<core::Profile> list;
  {
    std::lock_guard lk(mu);
    // Copied so that the marks below are made without holding mu.
    list = profiles;
  }
  for (const core::Profile& s : brokenSiblings(list, p)) history->MarkBroken(key, s.Name);
}

base::Error Daemon::secondConn(const base::Context& ctx, transport::Transport& t,
                               const core::Profile& p) {
  if (udpProfile(p) || ctx.Done()) return {};
  transport::Result res = transport::CheckAny(ctx, t, kSecondLimit, trials().checks);
  // A check cut short by cancellation is no evidence against the path, so it is reported as no
  // error and leaves no mark.
  if (res.OK || ctx.Done()) return {};
  markBroken(p);
  return base::Errorf(
      "первое соединение прошло, второе — нет: похоже, провайдер режет этот путь ({})", res.Err);
}

void Daemon::noteOpenFail(const core::Profile& p) {
  std::string key = netKey();
  Trials& t = trials();
  int n = t.openFails.add(key, p.Name);
  // With two strikes the first failure returns here; the second clears the count and marks the
  // path, so the next failure starts from 1 again.
  if (n < kOpenStrikes) return;
  t.openFails.reset(key, p.Name);
  base::Logf(
      "путь {}: гонку проходит, а открытие — нет ({} раза подряд) — помечаю сломанным в этой сети",
      p.Name, kOpenStrikes);
  markBroken(p);
}

void Daemon::diedEarlyMark(const core::Profile& p) {
  if (!history) return;
  pathpolicy::MarkDiedEarly(*history, netKey(), trials().paths.age(p.Name), pickManual(), p);
}

// ---- the spare path ----

void Daemon::maybeStandby(const base::Context& ctx, bool flowing, const core::Profile& current) {
  Trials& t = trials();
  bool eligible = flowing && t.paths.age(current.Name) >= kStandbyAfter;
  // Begin claims the slot, so it is called only once the path is eligible. From here on each way
  // out, here or in standbyPrecheck, has to give it back with Abort or End.
  if (!eligible || !t.paths.sb.Begin()) return;
  if (tunnelSettings().PQ) {
    t.paths.sb.Abort();
    return;
  }
  t.go([this, ctx, current] { standbyPrecheck(ctx, current); });
}

void Daemon::standbyPrecheck(const base::Context& ctx, const core::Profile& current) {
  Trials& t = trials();
  std::string key = netKey();
  auto all = loadProfiles(ctx, false);
  if (!all) {
    t.paths.sb.Abort();
    return;
  }
  // The check opens its pick beside the session, as a race would.
  std::vector<core::Profile> cands = apartFromSession(path::Without(*all, current.Name), &current);
  cands = account::FilterByMethod(cands, tunnelSettings().Method);
  if (history) cands = history->Usable(key, cands);
  if (!cands.empty()) {
    std::function<std::string(const core::Profile&)> nameOf = [](const core::Profile& p) {
      return p.Name;
    };
    // Only the first pick is tried: one of the current path's country if there is one, else the
    // best ranked. If it fails, the check ends with no spare.
    core::Profile pick = path::SameCountryFirst(rank(ctx, cands), nameOf, current.Name).front();
    auto [rctx, rcancel] = base::WithTimeout(ctx, kResolveLimit, clock_);
    auto addrs = nodeAddrs(rctx, pick.Address);
    rcancel();
    if (addrs) {
      core::Profile resolved = pick.WithResolved(addrs->front().String());
      auto tr = t.open ? t.open("warning", resolved) : openTransport("warning", resolved);
      if (tr) {
        transport::Result res = transport::CheckAny(ctx, **tr, kCheckLimit, t.checks);
        (void)(*tr)->Close();
        if (res.OK) {
          t.paths.sb.End(pick.Name, key);
          return;
        }
      }
    }
  }
  t.paths.sb.End("", key);
}

std::pair<core::Profile, bool> Daemon::takeStandby(const std::vector<core::Profile>& list) {
  std::string key = netKey();
  // The spare may have been marked broken after its check, so history is asked again when it is
  // taken.
  return trials().paths.sb.Take(
      "", list, key,
      [this, key](const std::string& name) { return history && history->IsBroken(key, name); }, "");
}

// ---- the trial ----

path::Result Daemon::try_(const base::Context& ctx, core::Profile p) {
  Trials& t = trials();
  std::string key = netKey();
  bool fromCache = false;
  // p is rewritten to a single address below, while nodeUnreached needs the original host to
  // forget it.
  const std::string host = p.Address;
  // The lambda confines the resolve limit to the lookup; the steps after it run under ctx with
  // limits of their own.
  base::Result<std::vector<base::IPAddr>> addrs = [&] {
    auto [rctx, cancel] = base::WithTimeout(ctx, kResolveLimit, clock_);
    return nodeAddrs(rctx, host, &fromCache);
  }();
  if (!addrs) return {false, {}, addrs.error()};
  std::string addr = addrs->front().String();
  p = p.WithResolved(addr);
  state::Tunnel settings = tunnelSettings();
  auto [frag, noise] = fragMode(settings);

  // A late open can outlive this call, so its task gets copies of the hook and the profile instead
  // of references.
  auto open = t.open;
  auto opened = openWithin(
      ctx, kOpenLimit,
      [this, open, p]() -> base::Result<transport::TransportPtr> {
        return open ? open("warning", p) : openTransport("warning", p);
      },
      t.tasks(), clock_);
  if (!opened) return {false, {}, nodeUnreached(ctx, host, *addrs, fromCache, opened.error())};
  transport::TransportPtr tr = std::move(*opened);

  if (settings.GameMode && !fastTry(ctx)) {
    // A measured path is never parked: the measurement used it up.
    auto [lctx, lcancel] = base::WithTimeout(ctx, kGameLimit, clock_);
    auto [lat, udpOK, err] = gameLatency(lctx, p.Name, *tr, 5, t.latency);
    lcancel();
    // History gets the measurement's result before the second connection is tried; a refusal there
    // reaches history through markBroken inside secondConn.
    if (!ctx.Done() && history) history->Record(key, p.Name, !err, lat.Setup);
    if (!err) err = secondConn(ctx, *tr, p);
    (void)tr->Close();
    if (err) return {false, {}, err};
    base::Duration score = gameScore(lat, p, udpOK);
    base::Logf("игра: {} — пинг {} мс ±{}, потерь {} из {}, UDP {}, оценка {} мс", p.Name,
               base::WholeMillis(lat.RTT), base::WholeMillis(lat.Jitter), lat.Lost, lat.Samples,
               udpOK, base::WholeMillis(score));
    return {true, score, {}};
  }

  transport::Result res = transport::CheckAny(ctx, *tr, kCheckLimit, t.checks);
  if (res.OK) {
    path::NoteSoft(ctx, p.Name, res.TTFB);
    // The first check passing is not enough: a refused second connection turns the result into a
    // failure, which also skips the download and the parking.
    if (base::Error err = secondConn(ctx, *tr, p)) {
      res.OK = false;
      res.Err = err;
    }
  }
  bool maintenance = nodestate::Maintenance(p);
  bool brokenLast = false;
  if (res.OK && !ctx.Done()) {
    transport::BulkResult bulk =
        transport::CheckBulk(ctx, *tr, kBulkBytes, kBulkStall, kBulkTotal, t.checks);
    // Only a stall fails the trial: an error page of the download server
    // says nothing about the path.
    if (bulk.Stalled && !ctx.Done()) {
      base::Logf("путь {}: поток встал после {} КБ — помечаю сломанным в этой сети", p.Name,
                 bulk.Got / 1024);
      res = transport::Result{
          false,
          {},
          0,
          base::Errorf("поток встал после {} КБ из {}", bulk.Got / 1024, bulk.Want / 1024)};
      reportPath("stall_after_bytes", p);
      // A node under maintenance may stall for its own reasons, so neither the network nor the
      // path is marked for it.
      if (!maintenance && history) {
        history->MarkStall(key);
        brokenLast = true;
      }
    }
  }
  if (!res.OK) res.Err = nodeUnreached(ctx, host, *addrs, fromCache, res.Err);
  if (!res.OK || ctx.Done()) {
    (void)tr->Close();
  } else {
    // The transport moves into the store and stays open. Every other outcome has closed it by this
    // point.
    t.warm.Park(p.Name, warmKey(addr, frag, noise), std::move(tr), res);
  }
  if (!ctx.Done()) {
    if (tel) tel->RecordProbe(ctx, p, probe::Result{{}, res.TTFB, res.Status, {}, res.Err});
    // A failure under maintenance is left out of history, while a success counts in any case.
    if (history && (res.OK || !maintenance)) history->Record(key, p.Name, res.OK, res.TTFB);
  }
  // Deferred until after Record, so that the mark is the last thing this trial tells history about
  // the path.
  if (brokenLast) history->MarkBroken(key, p.Name);
  return {res.OK, res.TTFB, res.Err};
}

}  // namespace jux::juxd
