/*
 * Makes a session's route and filter changes through the caller's Tx, and brings the kill switch
 * up from the journal at start. The kill switch and the smaller DNS guard stand in for each other,
 * and SetKillSwitch moves between them. EnsureKillSwitch and ReapplyDNS record no undo;
 * IPv6Contained and KillSwitchActive only read state.
 */
#include "internal/guard/session.h"

#include <algorithm>

#include "internal/guard/wfp.h"
#include "internal/guard/wfp_objects.h"
#include "lib/base/log.h"
#include "lib/win/guid.h"
#include "lib/win/iphelper_routes.h"
#include "lib/win/win_errors.h"

namespace jux::guard {

namespace {

constexpr const char* kLANRanges[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                      "169.254.0.0/16"};
// Also the text SetKillSwitch searches for in Tx::Steps(), so the step and the search must share
// this constant.
constexpr const char* kDNSGuard = "DNS только через туннель";

// Undos are the same when kind and arguments match. Both callers build the action here, so a kill
// switch held from the start is recognised and a session does not take ownership of it.
Action wfpOffAction() {
  return Action{"wfp_off", {{"provider", win::GuidString(kProviderKey)}}, ""};
}

base::Status dnsGuardStep(Tx& tx, Luid luid) {
  return tx.Do(kDNSGuard, [&] { return wfpInstallDNS(luid); }, Action{"wfp_dns_off", {}, ""});
}

}  // namespace

base::Status AllowNode(Tx& tx, const base::IPAddr& node) {
  if (!node.Is4()) return base::Ok();
  RETURN_IF_ERROR(bypass(tx, node));
  if (!sys().wfpActive()) return base::Ok();
  // The key is made before the step because the undo, recorded first, has to name the filter to
  // delete. A new key per call also gives each pass its own journal entry.
  win::Guid key{};
  if (uint32_t code = win::CoCreateGuid(&key); code != 0) return base::Fail(win::Error(code));
  return tx.Do(
      "kill switch: пропуск для " + node.String(), [&] { return wfpAllowNode(node, key); },
      Action{"wfp_del_node", {{"key", win::GuidString(key)}, {"ip", node.String()}}, ""});
}

base::Status AllowLAN(Tx& tx) {
  ASSIGN_OR_RETURN(PhysRoute phys, physRoute());
  for (const char* range : kLANRanges) {
    base::Prefix dst = base::ParsePrefix(range).value();
    // A route that is already there gets no undo, so a rollback does not delete it.
    if (routeInTable(phys.luid, dst, phys.gateway)) continue;
    RETURN_IF_ERROR(tx.Do(
        std::string("локальная сеть ") + range + " через " + phys.alias,
        [&] { return addTracked(phys.luid, dst, phys.gateway); },
        routeAction(phys.luid, dst, phys.gateway)));
  }
  return base::Ok();
}

base::Status SetKillSwitch(Tx& tx, bool on, Setup s) {
  ASSIGN_OR_RETURN(Luid luid, luidOf(s.Name));
  if (on) {
    std::vector<std::string> steps = tx.Steps();
    bool guarded = std::find(steps.begin(), steps.end(), kDNSGuard) != steps.end();
    base::Status st = tx.Do("kill switch", [&] { return wfpInstall(luid, s.Nodes); }, wfpOffAction());
    if (!st) {
      // The failed step's undo took every object of ours away, the DNS guard
      // with them; its own undo is still recorded, so it goes back.
      if (guarded) {
        if (base::Status g = wfpInstallDNS(luid); !g) {
          base::Logf("guard: защита DNS без kill switch не встала: {}", g.error().Message());
        }
      }
      return st;
    }
    // The kill switch took the DNS guard's place; its undo is now a no-op.
    (void)tx.Release({"wfp_dns_off"});
    return base::Ok();
  }

  // Node passes go first, while the filters their keys name still exist; wfp_off then takes every
  // object of ours. Release covers the whole journal, so a kill switch held since the start goes
  // too.
  std::vector<base::Error> errs = tx.Release({"wfp_del_node"});
  for (auto& e : tx.Release({"wfp_off"})) errs.push_back(std::move(e));
  if (!s.DNS.empty()) {
    if (base::Status g = dnsGuardStep(tx, luid); !g) {
      base::Logf("guard: защита DNS без kill switch не встала: {}", g.error().Message());
    }
  }
  if (errs.empty()) return base::Ok();
  return base::Fail(base::Join(errs));
}

Ensured EnsureKillSwitch(const std::string& adapter, const std::vector<base::IPAddr>& nodes) {
  if (sys().wfpActive()) return {};
  Luid luid = 0;
  // Without the adapter the LUID stays 0 and the install is still tried.
  if (auto l = luidOf(adapter)) luid = *l;
  return Ensured{true, wfpInstall(luid, nodes)};
}

Ensured HoldKillSwitch(Journal& journal, const std::string& adapter,
                       const std::vector<base::IPAddr>& nodes) {
  if (journal.Has("wfp_off")) return EnsureKillSwitch(adapter, nodes);
  Luid luid = 0;
  if (auto l = luidOf(adapter)) luid = *l;
  Ensured e;
  // The transaction is left open on purpose: its undo outlives this run.
  std::unique_ptr<Tx> tx = journal.Begin("kill switch при старте");
  e.err = tx->Do("kill switch", [&]() -> base::Status {
    // Checked inside the step so that the undo is recorded even when the filters are already
    // active; installed then stays false.
    if (sys().wfpActive()) return base::Ok();
    e.installed = true;
    return wfpInstall(luid, nodes);
  }, wfpOffAction());
  return e;
}

base::Status ReapplyDNS(const std::string& adapter, const std::vector<std::string>& servers) {
  ASSIGN_OR_RETURN(Luid luid, luidOf(adapter));
  RETURN_IF_ERROR(sys().setDNS(luid, parseServers(servers)));
  FlushDNS();
  return base::Ok();
}

base::Result<std::string> IPv6Contained(const std::string& adapter) {
  win::IpHelperRoutes& iph = win::SystemIpHelperRoutes();
  std::vector<win::IpAdapterAddresses> adapters;
  Luid luid = 0;
  if (iph.GetAdaptersAddresses(0, &adapters) == win::kNoError) {
    for (const auto& a : adapters) {
      if (win::Utf8(a.friendlyName) == adapter) luid = a.luid;
    }
  }
  if (luid == 0) return base::Fail(base::Errorf("адаптера {} нет", adapter));
  std::vector<win::MibIpForwardRow2> table;
  if (uint32_t code = iph.GetIpForwardTable2(win::kAfInet6, &table); code != win::kNoError) {
    return base::Fail(win::Error(code));
  }
  // ::/1 holds the addresses whose first bit is 0, 8000::/1 those whose first bit is 1. Together
  // they cover all of IPv6 and, being longer than ::/0, win over a default route.
  const base::IPAddr low = base::ParseAddr("::").value(), high = base::ParseAddr("8000::").value();
  int halves = 0;
  for (const auto& r : table) {
    if (r.interfaceLuid == luid && r.prefixLength == 1 &&
        (r.destinationPrefix == low || r.destinationPrefix == high)) {
      halves++;
    }
  }
  if (halves >= 2) return std::string("в туннель");
  if (!HasIPv6Default()) return std::string("IPv6 наружу нет");
  return base::Fail(base::Errorf("IPv6 наружу есть, а в {} он не завёрнут", adapter));
}

bool KillSwitchActive() { return sys().wfpActive(); }

}  // namespace jux::guard
