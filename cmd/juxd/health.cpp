// The watchers that keep an established tunnel honest (health, the passive
// alarm, notices and the subscription), and the connection reports queued
// for the site.
#include <cmath>
#include <thread>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/verify.h"
#include "internal/account/account.h"
#include "internal/api/api.h"
#include "internal/guard/session.h"
#include "internal/guard/upkeep.h"
#include "internal/netreport/netreport.h"
#include "internal/platform/platform.h"
#include "internal/version/version.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::juxd {

namespace {

using namespace std::chrono_literals;

// healthPass thins these 5 s passes by the age of a connected path: up to kYoung each settled pass
// verifies, up to kStable every third does. Past kStable, upkeep of routes and kill switch runs on
// every sixth pass (30 s) and verification on every twelfth (60 s), unless traffic flows.
constexpr base::Duration kHealthEvery = 5s;
constexpr base::Duration kPassiveEvery = 2s;
constexpr base::Duration kNoticesEvery = 15min;
constexpr base::Duration kSettle = 4s;
constexpr base::Duration kYoung = 20s;
constexpr base::Duration kStable = 120s;
constexpr base::Duration kLasted = 600s;
constexpr base::Duration kPassiveQuiet = 20s;
constexpr base::Duration kPassiveGap = 10s;
// Bytes sent between two stable upkeep passes, so about 30 s of traffic, not one 5 s pass.
constexpr uint64_t kFlowing = 65536;

// A duration rounded to a tenth of a second, as log texts write it.
std::string tenths(base::Duration d) {
  // Rounds to the nearest 100 ms before formatting: 3456 ms gives 34.56, rounds to 35 and prints
  // as 3500 ms.
  int64_t ms = base::WholeMillis(d);
  return base::FormatDuration(std::chrono::milliseconds(int64_t(std::llround(double(ms) / 100.0)) * 100));
}

}  // namespace

engine::Snapshot Daemon::snapshot() {
  HealthState& h = health();
  // A hook set in HealthState replaces the engine; the report functions below follow the same
  // pattern. With neither hook nor engine, callers get a default snapshot and reports are dropped.
  if (h.snapshot) return h.snapshot();
  return eng ? eng->Snapshot() : engine::Snapshot{};
}

void Daemon::reportHealth(uint64_t epoch, bool ok, const std::string& detail) {
  HealthState& h = health();
  if (h.reportHealth) return h.reportHealth(epoch, ok, detail);
  if (eng) eng->ReportHealthFor(epoch, ok, detail);
}

void Daemon::reportDead(uint64_t epoch, const std::string& detail) {
  HealthState& h = health();
  if (h.reportDead) return h.reportDead(epoch, detail);
  if (eng) eng->ReportDead(epoch, detail);
}

HealthState& Daemon::health() {
  // The watchers and reportAttempt may get here first in any order; call_once makes them share one
  // HealthState.
  std::call_once(healthOnce_, [this] { health_ = std::make_unique<HealthState>(); });
  return *health_;
}

// ---- the health watcher ----

void Daemon::healthPass(const base::Context& ctx) {
  HealthState& h = health();
  engine::Snapshot s = snapshot();
  base::Time now = clock_.Now();
  if (!engine::IsUp(s.State)) {
    // Without a tunnel the kill switch matters only if the journal records it as held. This branch
    // returns before the pass counter moves, so idle time does not shift the verification cadence.
    if (journal && journal->Has("wfp_off")) {
      guard::Ensured e = h.ensureKillSwitch ? h.ensureKillSwitch(dev, allNodeIPs())
                                            : guard::EnsureKillSwitch(dev, allNodeIPs());
      // Ensured::err is a result that is true on success, the reverse of base::Error. The line is
      // therefore logged when the filter was put back or when the attempt failed; finding it in
      // place stays silent.
      if (e.installed || !e.err) {
        base::Logf("kill switch без туннеля был снят посторонним — восстановлен ({})",
                   e.err ? std::string("<nil>") : e.err.error().Message());
      }
    }
    return;
  }
  if (s.State == engine::Connected && now - s.Since < kSettle) return;

  // Comes before the cadence returns below, so passes that skip verification still note the path
  // whose age is compared with kLasted.
  trials().paths.note(s.Profile.Name);
  std::shared_ptr<Session> cur;
  {
    std::lock_guard lk(mu);
    cur = sessions().cur;
  }
  h.n++;
  bool stable = s.State == engine::Connected && now - s.Since > kStable;
  bool degraded = s.State == engine::Degraded;
  // A degraded path skips both cadence filters and is verified on every pass, so recovery or death
  // shows within one interval.
  if (!stable && !degraded && now - s.Since > kYoung && h.n % 3 != 0) return;
  if (stable && h.n % 6 != 0) return;

  ensureRoutes();
  if (cur) {
    bool ks;
    std::vector<base::IPAddr> nodeIPs;
    {
      // Copies what is needed and lets go of mu, so the system call that checks the filters does
      // not block other users of the session.
      std::lock_guard lk(mu);
      ks = cur->killSwitch;
      nodeIPs = cur->nodeIPs;
    }
    if (ks) {
      guard::Ensured e = h.ensureKillSwitch ? h.ensureKillSwitch(dev, nodeIPs)
                                            : guard::EnsureKillSwitch(dev, nodeIPs);
      // True means success here too, so this is the failure branch.
      if (!e.err) {
        base::Logf("kill switch снят посторонним и не восстановился: {}", e.err.error());
      } else if (e.installed) {
        base::Logf("kill switch был снят посторонним — восстановлен");
      }
    }
  }

  if (stable) {
    uint64_t out = 0;
    core::Profile profile;
    std::shared_ptr<tun::Tunnel> tunnel;
    if (cur) {
      std::lock_guard lk(mu);
      profile = cur->profile;
      tunnel = cur->tunnel;
    }
    if (h.bytesOut) {
      out = h.bytesOut();
    } else if (tunnel) {
      out = tunnel->Bytes().second;
    }
    // The counter can restart lower when the tunnel is replaced, and the out > h.last test keeps
    // the unsigned subtraction from wrapping. A zero last means there is no earlier sample, so the
    // first stable pass never counts as flowing.
    bool flowing = h.last > 0 && out > h.last && out - h.last > kFlowing;
    if (cur) maybeStandby(ctx, flowing, profile);
    if (trials().paths.age(s.Profile.Name) >= kLasted && history) {
      history->Lasted(netKey(), s.Profile.Name);
    }
    // Stored before the return below, so the next comparison spans one upkeep interval even when
    // verification is skipped.
    h.last = out;
    if (h.n % 12 != 0 || flowing) return;
  }

  // The epoch comes from the snapshot taken at the start of the pass, so a switch during the
  // upkeep above also voids the result.
  uint64_t epoch = s.Epoch;
  // Measured on the monotonic clock, so an adjustment of the wall clock cannot pass for a slow
  // path.
  base::Duration started = clock_.Monotonic();
  base::Error err = h.verify ? h.verify(ctx) : verifyThroughSystem(ctx);
  base::Duration took = clock_.Monotonic() - started;
  if (snapshot().Epoch != epoch) {
    base::Logf("проверка здоровья устарела: путь сменился, результат отброшен");
    // The usual time belongs to the path that was left; keeping it would judge the new path by the
    // old one's speed.
    h.baseline = {};
    h.streak = 0;
    return;
  }
  if (!err) {
    // Both limits must be passed. With a usual time of 1 s, 3.5 s is slow; with 100 ms, 400 ms is
    // four times as long but stays under 1500 ms and is not.
    bool slow = h.baseline > base::Duration::zero() && took > 3 * h.baseline && took > 1500ms;
    if (h.baseline == base::Duration::zero()) {
      h.baseline = took;
    } else if (!slow) {
      // Moves a quarter of the way to the new time: 1 s followed by 2 s gives 1.25 s. Slow times
      // are left out, otherwise a lasting slowdown would become the norm.
      h.baseline = (3 * h.baseline + took) / 4;
    }
    h.streak = slow ? h.streak + 1 : 0;
    // One slow verification is still reported as healthy; the second in a row turns the report.
    if (h.streak < 2) {
      reportHealth(epoch, true, "");
    } else {
      reportHealth(epoch, false,
                           fmt::format("медленно: {} вместо обычных {}", tenths(took),
                                       tenths(h.baseline)));
    }
    return;
  }
  h.baseline = {};
  h.streak = 0;
  // A single failure marks the path unhealthy; it takes a second failed check on the same epoch to
  // call it dead. The report carries the first error, the log the second.
  base::Error again = h.confirm ? h.confirm(ctx) : quickConfirm(ctx);
  if (again && snapshot().Epoch == epoch) {
    base::Logf("проверка здоровья: путь не отвечает и при повторе ({})", again);
    reportDead(epoch, err.Message());
  } else {
    reportHealth(epoch, false, err.Message());
  }
}

void Daemon::watchHealth(const base::Context& root) {
  every(root, kHealthEvery, [this, root] { healthPass(root); });
}

// ---- the passive alarm ----

void Daemon::passivePass(const base::Context& ctx) {
  HealthState& h = health();
  engine::Snapshot s = snapshot();
  base::Time now = clock_.Now();
  if (!engine::IsUp(s.State)) return;
  // A new path gets 20 s before its silence counts; a zero Since skips this wait.
  if (s.Since != base::Time{} && now - s.Since < kPassiveQuiet) return;
  std::shared_ptr<tun::Tunnel> tunnel;
  {
    std::lock_guard lk(mu);
    if (sessions().cur) tunnel = sessions().cur->tunnel;
  }
  std::pair<bool, std::string> alarm;
  if (h.suspect) {
    alarm = h.suspect();
  } else if (tunnel) {
    alarm = tunnel->Suspect();
  } else {
    return;
  }
  auto [suspect, reason] = alarm;
  if (!suspect) return;
  // The gap runs from the start of the last confirmation, whatever its result, so a tunnel that
  // stays suspect costs at most one request per 10 s.
  if (h.passiveAt != base::Time{} && now - h.passiveAt < kPassiveGap) return;
  h.passiveAt = now;
  // Read again right before the request, so that only a switch during the request discards the
  // answer.
  uint64_t epoch = snapshot().Epoch;
  // Slightly longer than the 5 s given to the request itself, so that limit normally ends it
  // first.
  auto [gctx, cancel] = base::WithTimeout(ctx, 6s);
  SystemChecks checks = SystemChecks::FromEnv(opts_.env);
  base::Error err = h.get ? h.get(gctx) : systemGet(gctx, checks, checks.probe3, 5s);
  if (snapshot().Epoch != epoch) return;
  if (err) {
    base::Logf("пассивная тревога подтвердилась: {}; {}", reason, err);
    reportDead(epoch, "пассивно: " + reason);
  } else {
    base::Logf("пассивная тревога не подтвердилась ({})", reason);
  }
}

void Daemon::watchPassive(const base::Context& root) {
  every(root, kPassiveEvery, [this, root] { passivePass(root); });
}

// ---- notices and the subscription ----

void Daemon::noticesPass(const base::Context& root) {
  HealthState& h = health();
  // Counted before the sign-in check, so passes without a token also move the every-second-pass
  // rhythm of the subscription refresh.
  h.noticeTicks++;
  auto st = state::Load();
  if (!st || st->AppToken.empty() || st->Hwid.empty()) return;
  // One 30 s budget covers every call that takes ctx, including a switch started by
  // reconcileCurrent.
  auto [ctx, cancel] = base::WithTimeout(root, 30s);
  api::Client client = api::New(st->BaseURL, platform::UserAgent(version::kBuild));
  account::FetchNotices(ctx, client, st->AppToken, st->Hwid, false, {});
  account::CheckDevices(ctx, client, st->AppToken, st->Hwid);
  account::CheckUpdate(version::kBuild);
  flushReports(ctx, client, st->AppToken, st->Hwid);
  // Reports are flushed on each signed-in pass, while profiles are reloaded on every other one,
  // about every 30 min.
  if (h.noticeTicks % 2 != 0) return;
  auto list = loadProfiles(ctx, true);
  if (!list) {
    base::Logf("подписка: не обновилась: {}", list.error());
    return;
  }
  reconcileCurrent(ctx, *list);
}

void Daemon::watchNotices(const base::Context& root) {
  every(root, kNoticesEvery, [this, root] { noticesPass(root); });
}

void Daemon::reconcileCurrent(const base::Context& ctx, const engine::Profiles& list) {
  engine::Snapshot s = snapshot();
  const core::Profile& current = s.Profile;
  // The user's own profiles and two-hop paths are left alone, even if the list holds an entry of
  // the same name.
  if (!engine::IsUp(s.State) || current.Name.empty() || current.Own || current.Via) return;
  bool changed = false;
  for (const core::Profile& p : list) {
    // Matched by name and compared by content: the same name with port 8443 instead of 443 reopens
    // the path. A name gone from the list changes nothing.
    if (p.Name == current.Name && p != current) {
      changed = true;
      break;
    }
  }
  if (!changed) return;
  base::Logf("подписка: у {} новые настройки — переподнимаю путь", current.Name);
  HealthState& h = health();
  base::Error err = h.switchTo ? h.switchTo(ctx, current.Name) : eng->Switch(ctx, current.Name);
  if (err) {
    base::Logf("подписка: путь {} по новым настройкам не поднялся: {}", current.Name, err);
  }
}

void Daemon::ensureRoutes() {
  {
    // Takes mu itself, so healthPass calls it with no lock held, and releases it before touching
    // the routes.
    std::lock_guard lk(mu);
    if (!sessions().cur) return;
  }
  HealthState& h = health();
  guard::Restored r = h.ensureRoutes ? h.ensureRoutes() : guard::EnsureRoutes();
  if (!r.routes.empty()) {
    base::Logf("маршруты сняты системой — восстановлены: {}", base::Join(r.routes, ", "));
  }
  // Not an else: some routes may be restored while others fail, and both lines are then logged.
  if (r.err) base::Logf("маршруты туннеля не восстановились: {}", r.err);
}

// ---- reports ----

void Daemon::reportPathVia(std::string_view cls, std::string_view via, const core::Profile& p) {
  netreport::Event e;
  e.ASN = operatorASN();
  e.Region = operatorRegion();
  e.Node = p.Address;
  e.Proto = netreport::Proto(p);
  e.Port = p.Port;
  e.Via = std::string(via);
  e.Class = std::string(cls);
  e.App = std::string(version::kBuild);
  // Only queues the event; flushReports sends it on a later notices pass.
  netreport::Default.Add(std::move(e));
}

void Daemon::reportPath(std::string_view cls, const core::Profile& p) {
  reportPathVia(cls, "direct", p);
}

void Daemon::reportAttempt(const apiserver::ConnTiming& t, bool recovery) {
  // An attempt that was stopped says nothing about the network, so it is not counted as a failure.
  if (!t.OK && t.Reason == "stopped") return;
  netreport::Event e;
  e.ASN = operatorASN();
  e.Region = operatorRegion();
  e.App = std::string(version::kBuild);
  e.Via = "direct";
  {
    std::lock_guard lk(mu);
    std::shared_ptr<Session> cur = sessions().cur;
    // A failed attempt names no node, even if a session is present, because that session is not
    // what was tried.
    if (t.OK && cur) {
      e.Node = cur->profile.Address;
      e.Proto = netreport::Proto(cur->profile);
      e.Port = cur->profile.Port;
    }
    // Must read lastPath before it is overwritten below; otherwise a recovery would name the new
    // path as the one it came from.
    if (recovery && !health().lastPath.Name.empty()) {
      e.FromProto = netreport::Proto(health().lastPath);
    }
    if (t.OK && cur) health().lastPath = cur->profile;
  }
  auto ms = [](int64_t v) { return base::Duration(std::chrono::milliseconds(v)); };
  // Class is not set above: WithTiming derives it from the outcome and the recovery flag.
  netreport::Default.Add(netreport::WithTiming(t.OK, ms(t.PrepareMs), ms(t.RaceMs), ms(t.OpenMs),
                                               ms(t.TotalMs), t.Reason, recovery, std::move(e)));
}

void Daemon::flushReports(const base::Context& ctx, const api::Client& client,
                          const std::string& token, const std::string& hwid) {
  // With reporting switched off, queued events are not sent; with no tel object at all, they are.
  if (tel && !tel->Enabled()) return;
  netreport::Default.Flush(ctx, netreport::SendTo(client, token, hwid));
}

}  // namespace jux::juxd
