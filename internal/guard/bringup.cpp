/*
 * Redirects the machine's traffic into the tunnel adapter, step by step and with an undo for each.
 * BringUp resolves the adapter's name to a LUID, then handles its address, the node routes, the
 * IPv4 halves, IPv6, DNS and the filters in that order, pairing a change with its undo Action
 * through Tx::Do. After the first step, a required step that fails ends in the fail lambda, which
 * rolls back what came before; wrapping IPv6 in advance and the DNS guard only log.
 */
#include "internal/guard/bringup.h"

#include "internal/guard/wfp.h"
#include "internal/guard/wfp_objects.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/win/win_errors.h"

namespace jux::guard {

namespace {

base::Status check(uint32_t code) {
  if (code == win::kNoError) return base::Ok();
  return base::Fail(win::Error(code));
}

// Adds the address; one already there counts as added.
base::Status addAddress(Luid luid, const base::Prefix& addr) {
  base::Status s = sys().addAddress(luid, addr);
  if (!s && exists(s.error())) return base::Ok();
  return s;
}

Action addrAction(Luid luid, const base::Prefix& addr) {
  return Action{"addr_del", {{"luid", luidArg(luid)}, {"addr", addr.String()}}, ""};
}

// An all-zero next hop makes a route on-link, so the adapter needs no gateway.
const base::IPAddr& zero4() {
  static const base::IPAddr* a = new base::IPAddr(base::ParseAddr("0.0.0.0").value());
  return *a;
}
const base::IPAddr& zero6() {
  static const base::IPAddr* a = new base::IPAddr(base::ParseAddr("::").value());
  return *a;
}
base::Prefix prefixOf(const char* text) { return base::ParsePrefix(text).value(); }

}  // namespace

std::vector<base::IPAddr> parseServers(const std::vector<std::string>& texts) {
  std::vector<base::IPAddr> out;
  for (const auto& t : texts) {
    auto ip = base::ParseAddr(base::TrimSpace(t));
    if (!ip) continue;
    out.push_back(ip->Is4In6() ? ip->Unmap() : *ip);
  }
  return out;
}

base::Status tuneInterface(Luid luid, uint32_t family, int mtu) {
  win::IpHelperRoutes& iph = win::SystemIpHelperRoutes();
  win::MibIpInterfaceRow row;
  row.family = family;
  row.interfaceLuid = luid;
  // The current row is read first, so that fields not set below are written back as they were.
  RETURN_IF_ERROR(check(iph.GetIpInterfaceEntry(&row)));
  row.routerDiscoveryBehavior = win::kRouterDiscoveryDisabled;
  row.dadTransmits = 0;
  row.managedAddressConfigurationSupported = false;
  row.otherStatefulConfigurationSupported = false;
  row.useAutomaticMetric = false;
  row.metric = 0;
  if (mtu > 0) row.nlMtu = uint32_t(mtu);
  // Windows rejects an IPv4 row whose site prefix length is not 0.
  if (family == win::kAfInet) row.sitePrefixLength = 0;
  return check(iph.SetIpInterfaceEntry(row));
}

base::Status tunRoute(Tx& tx, Luid luid, const base::Prefix& dst, const base::IPAddr& via,
                      const std::string& desc) {
  return tx.Do(desc, [&] { return addTracked(luid, dst, via); }, routeAction(luid, dst, via));
}

base::Status bypass(Tx& tx, const base::IPAddr& node) {
  ASSIGN_OR_RETURN(PhysRoute phys, physRoute());
  // A 32-bit prefix is a host route for IPv4 only; BringUp skips other nodes before calling.
  base::Prefix dst(node, 32);
  // A host route that is already there belongs to the user or another
  // program: replacing it would hand its removal to our undo. It is put
  // back like ours while the session needs it, and left alone after.
  if (sys().routeExists(phys.luid, dst, phys.gateway)) {
    borrowTracked(tx, phys.luid, dst, phys.gateway);
    return base::Ok();
  }
  return tx.Do(
      "обход для ноды " + node.String() + " через " + phys.alias,
      [&] { return addTracked(phys.luid, dst, phys.gateway); },
      routeAction(phys.luid, dst, phys.gateway));
}

base::Status BringUp(Tx& tx, Setup s) {
  if (s.Name.empty()) return base::Fail(base::Errorf("guard: не задано имя интерфейса"));
  ASSIGN_OR_RETURN(Luid luid, luidOf(s.Name));

  // Address and settings form one step with one undo. No step of BringUp precedes it, so a failure
  // returns without calling Rollback.
  RETURN_IF_ERROR(tx.Do(
      "интерфейс " + s.Name,
      [&]() -> base::Status {
        RETURN_IF_ERROR(addAddress(luid, s.Addr));
        return tuneInterface(luid, win::kAfInet, s.MTU);
      },
      addrAction(luid, s.Addr)));

  // The rollback's own result is dropped, so the caller gets the error that stopped the work.
  auto fail = [&](base::Status st) {
    (void)tx.Rollback();
    return st;
  };

  // Checked here as well as in bypass, so that a missing default route is an error even when there
  // is no IPv4 node.
  if (auto phys = physRoute(); !phys) return fail(base::Fail(phys.error()));
  // Node routes go in before the halves, or traffic to the nodes would be drawn into the tunnel
  // that depends on it.
  for (const auto& node : s.Nodes) {
    if (!node.Is4()) continue;
    if (base::Status st = bypass(tx, node); !st) return fail(st);
  }
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    base::Status st =
        tunRoute(tx, luid, prefixOf(half), zero4(), std::string("маршрут ") + half + " → " + s.Name);
    if (!st) return fail(st);
  }

  auto addV6 = [&]() -> base::Status {
    RETURN_IF_ERROR(addAddress(luid, adapterIPv6()));
    return tuneInterface(luid, win::kAfInet6, s.MTU);
  };
  if (!HasIPv6Default()) {
    // Wrapped into the adapter in advance, so that IPv6 appearing later
    // cannot pass by the tunnel; best effort.
    base::Status st = tx.Do("адрес IPv6 " + s.Name + " (заранее)", addV6,
                            addrAction(luid, adapterIPv6()));
    if (!st) {
      base::Logf("guard: IPv6 заранее не завернуть (IPv6 выключен?): {}", st.error().Message());
    } else {
      // Tried only once the address is in; one half failing does not stop the other.
      for (const char* half : {"::/1", "8000::/1"}) {
        base::Status r = tunRoute(tx, luid, prefixOf(half), zero6(),
                                  std::string("IPv6 ") + half + " → " + s.Name + " (заранее)");
        if (!r) base::Logf("guard: IPv6 {} заранее не завёрнут: {}", half, r.error().Message());
      }
    }
  } else {
    // IPv6 already has a way out here, so a failure is fatal: going on would let that traffic pass
    // by the adapter.
    base::Status st = tx.Do("адрес IPv6 " + s.Name, addV6, addrAction(luid, adapterIPv6()));
    if (!st) return fail(st);
    for (const char* half : {"::/1", "8000::/1"}) {
      // IPv4Only changes just the wording; the same routes go in either way.
      std::string desc = s.IPv4Only ? std::string("IPv6 ") + half + " погашен в " + s.Name
                                    : std::string("маршрут ") + half + " → " + s.Name;
      if (base::Status r = tunRoute(tx, luid, prefixOf(half), zero6(), desc); !r) return fail(r);
    }
  }

  if (!s.DNS.empty()) {
    std::vector<base::IPAddr> servers = parseServers(s.DNS);
    base::Status st = tx.Do(
        "DNS через " + s.Name, [&] { return sys().setDNS(luid, servers); },
        Action{"dns_revert", {{"luid", luidArg(luid)}}, ""});
    if (!st) return fail(st);
  }

  if (s.KillSwitch) {
    base::Status st = tx.Do(
        "kill switch", [&] { return wfpInstall(luid, s.Nodes); },
        Action{"wfp_off", {{"provider", win::GuidString(kProviderKey)}}, ""});
    if (!st) return fail(st);
  } else if (!s.DNS.empty()) {
    base::Status st = tx.Do(
        "DNS только через туннель", [&] { return wfpInstallDNS(luid); },
        Action{"wfp_dns_off", {}, ""});
    if (!st) base::Logf("guard: защита DNS без kill switch не встала: {}", st.error().Message());
  }

  // Answers cached before the adapter's DNS took over could otherwise still be used.
  FlushDNS();
  return base::Ok();
}

}  // namespace jux::guard
