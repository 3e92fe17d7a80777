// What the daemon hands the engine, the telemetry reporter and the site
// client.
#include <thread>

#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/session.h"
#include "internal/account/account.h"
#include "internal/guard/guard.h"
#include "internal/netwatch/netwatch.h"
#include "internal/netreport/netreport.h"
#include "cmd/juxd/profiles.h"
#include "internal/path/history.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "internal/platform/platform.h"
#include "internal/tun/tun.h"
#include "internal/version/version.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::juxd {

namespace {

base::Error errTunnelOff() { return base::Error::New("туннель выключен"); }

}  // namespace

// Tells from the saved state, not from the firewall, whether a kill switch should be standing: a
// connection is wanted and the protection is not turned off. A state that fails to load counts as
// no.
bool Daemon::guardHeld() {
  auto st = state::Load();
  return st && st->Wanted && !st->KillSwitchOff;
}

// Puts up the kill switch through the journal, so that releaseHeldGuard can later undo it, and
// lets through the addresses of all nodes. One that already stands is not logged again.
base::Error Daemon::holdGuard() {
  std::vector<base::IPAddr> nodes = allNodeIPs();
  guard::Ensured e = guard::HoldKillSwitch(*journal, dev, nodes);
  if (!e.err) return e.err.error();
  if (e.installed)
    base::Logf("kill switch поставлен при подключении (нод разрешено: {})", nodes.size());
  return {};
}

// Undoes only the journal's "wfp_off" entries. Of several errors the caller gets the first.
base::Error Daemon::releaseHeldGuard() {
  std::vector<base::Error> errs = journal->Release("wfp_off");
  return errs.empty() ? base::Error() : errs.front();
}

// The returned pointer keeps the transport alive after mu is released, even if the session ends
// meanwhile. It is null without a session.
std::shared_ptr<transport::Transport> Daemon::currentTransport() {
  std::lock_guard lk(mu);
  auto cur = sessions().cur;
  return cur ? cur->tr : nullptr;
}

// Builds the repairs the engine can run by name. Most of the functions capture this, so the daemon
// must outlive whoever holds the map.
std::map<std::string, engine::RepairFunc> Daemon::repairs() {
  std::map<std::string, engine::RepairFunc> m;
  m["repair_network"] = [this](const base::Context& ctx) { return repairNetwork(ctx); };
  // Without a session there is nothing of ours to put back. The session's
  // fields are copied under mu and guard is called without it.
  m["restore_killswitch"] = [this](const base::Context&) -> base::Error {
    std::vector<base::IPAddr> nodes;
    {
      std::lock_guard lk(mu);
      std::shared_ptr<Session> cur = sessions().cur;
      if (!cur) return errTunnelOff();
      nodes = cur->nodeIPs;
    }
    guard::Ensured e = guard::EnsureKillSwitch(dev, nodes);
    // A Status is true on success while an Error is true on failure, hence the turned-round
    // branches here and in reapply_dns.
    return e.err ? base::Error() : e.err.error();
  };
  m["reapply_dns"] = [this](const base::Context&) -> base::Error {
    std::vector<std::string> servers;
    {
      std::lock_guard lk(mu);
      std::shared_ptr<Session> cur = sessions().cur;
      if (!cur) return errTunnelOff();
      servers = cur->sysDNS;
    }
    // A session without DNS servers of its own gets two public resolvers, so an empty list is
    // never applied.
    if (servers.empty()) servers = {"1.1.1.1", "8.8.8.8"};
    base::Status st = guard::ReapplyDNS(dev, servers);
    return st ? base::Error() : st.error();
  };
  m["flush_dns"] = [](const base::Context&) {
    guard::FlushDNS();
    return base::Error();
  };
  m["rollback_leftovers"] = [this](const base::Context&) {
    guard::Replayed r;
    // While the kill switch should stand, a repair must not open the network: every journal entry
    // but "wfp_off" is undone and the sweep is skipped. Otherwise the whole journal is replayed
    // and the sweep follows, its result joining the log line if it removed something.
    if (guardHeld()) {
      r = journal->ReplayKeeping({"wfp_off"});
      base::Logf("починка: убрано [{}], kill switch оставлен, ошибки {}", base::Join(r.done, " "),
                 errorList(r.errs));
    } else {
      r = journal->Replay();
      if (std::string swept = guard::Sweep(dev); !swept.empty()) r.done.push_back(swept);
      base::Logf("починка: убрано [{}], ошибки {}", base::Join(r.done, " "), errorList(r.errs));
    }
    // The log has all the errors; the engine gets only the first.
    return r.errs.empty() ? base::Error() : r.errs.front();
  };
  return m;
}

// Ties the engine to the daemon's methods. The functions hold this and are called later, so the
// daemon must outlive the engine.
engine::Deps Daemon::deps() {
  engine::Deps d;
  d.Profiles = [this](const base::Context& ctx, bool force) { return loadProfiles(ctx, force); };
  d.Choose = [this](const base::Context& ctx, const engine::Profiles& list,
                    const std::string& name) { return choose(ctx, list, name); };
  d.Open = [this](const base::Context& ctx, const core::Profile& p, bool killSwitch) {
    return openSession(ctx, p, killSwitch);
  };
  d.Alternative = [this](const base::Context& ctx, const engine::Profiles& list,
                         const core::Profile& current) { return alternative(ctx, list, current); };
  d.ForeignTunnel = [this] { return tun::ForeignTunnel(dev); };
  d.NetFingerprint = [this] { return netFingerprint(); };
  d.Verify = [this](const base::Context& ctx) { return verifyThroughSystem(ctx); };
  d.PathDied = [this](const core::Profile& p) {
    // Drops what is remembered of this profile for the network in use when the path dies; other
    // networks keep their entries.
    if (history) history->Drop(netKey(), p.Name);
  };
  d.Diagnose = [this](const base::Context& ctx, const engine::Reason& r) {
    return diagnoseFailure(ctx, r);
  };
  d.ReleaseGuard = [this] { return releaseHeldGuard(); };
  d.HoldGuard = [this] { return holdGuard(); };
  d.WantChanged = saveWanted;
  d.Repairs = repairs();
  d.Logf = [](const std::string& line) { base::LogLine(line); };
  d.Clock = opts_.clock;
  return d;
}

void Daemon::startEngine() { eng = engine::Engine::New(deps()); }

// Loads the state on each call, so a later sign-in or sign-out is noticed. Without a state, a
// token or a hardware id there is no source.
std::optional<telemetry::Site> Daemon::telemetrySource() {
  auto st = state::Load();
  if (!st || st->AppToken.empty()) return std::nullopt;
  auto hwid = st->EnsureHwid();
  if (!hwid) return std::nullopt;
  return telemetry::Site{api::New(st->BaseURL, platform::UserAgent(version::kBuild)), st->AppToken,
                         *hwid};
}

// A kill switch held after the session still counts as not disconnected, because its filters are
// active although the engine is offline.
bool Daemon::disconnected() {
  return (!eng || eng->Snapshot().State == engine::Offline) && !guard::wfpActive();
}

base::Result<netio::ConnPtr> Daemon::siteDial(const base::Context& ctx, std::string_view network,
                                              std::string_view address) {
  // Passes a function instead of a transport, so the current session is looked up when SiteDial
  // asks and not before.
  return pathpolicy::SiteDial(ctx, network, address, [this] { return currentTransport(); },
                              split.get(), false);
}

}  // namespace jux::juxd
