/*
 * Adds back tracked routes that have vanished, and sweeps filters, tunnel half-routes and DNS
 * servers off an adapter. Both compare against the live state of the system first; the sweep runs
 * its undos directly, without a journal, and returns the names of what it removed.
 */
#include "internal/guard/upkeep.h"

#include "internal/guard/undo.h"
#include "lib/base/text.h"
#include "lib/win/iphelper_routes.h"

namespace jux::guard {

namespace {

bool onLink(const base::IPAddr& via) { return via.IsUnspecified(); }

}  // namespace

Restored EnsureRoutes() {
  Restored out;
  TrackedRoutes& t = tracked();
  std::lock_guard lock(t.mu);
  // A set, so a route both tracked and borrowed is tried once.
  std::set<routeKey> all = t.routes;
  for (const auto& [r, by] : t.borrowed) all.insert(r);
  if (all.empty()) return out;
  std::optional<Gateway> gw = sys().physGateway();
  for (const routeKey& r : all) {
    if (onLink(r.via)) {
      if (!sys().ifaceExists(r.luid)) continue;
    } else if (!gw || gw->luid != r.luid || gw->ip != r.via) {
      // Routes through the last network's gateway stay out.
      continue;
    }
    if (sys().routeExists(r.luid, r.dst, r.via)) continue;
    base::Status s = sys().addRoute(r.luid, r.dst, r.via);
    // A route that appeared between the check and the add counts as restored.
    if (s || exists(s.error())) {
      out.routes.push_back(r.dst.String() + " via " + r.via.String());
    } else if (!out.err) {
      out.err = s.error();
    }
  }
  return out;
}

std::vector<base::IPAddr> dnsOf(Luid luid) {
  std::vector<win::IpAdapterAddresses> adapters;
  if (win::SystemIpHelperRoutes().GetAdaptersAddresses(0, &adapters) != win::kNoError) return {};
  std::vector<base::IPAddr> out;
  for (const auto& a : adapters) {
    if (a.luid != luid) continue;
    for (const auto& ip : a.dnsServers) {
      // Windows lists default fec0:0:0:ffff:: servers where no IPv6 DNS is set; counted, they
      // would make Sweep report a revert with nothing to revert.
      if (!siteLocal().Contains(ip)) out.push_back(ip);
    }
  }
  return out;
}

std::string Sweep(std::string_view adapter) {
  std::vector<std::string> items;
  if (auto removed = sys().wfpRemove(); removed && *removed) items.push_back("kill switch");

  auto luid = luidOf(adapter);
  if (!luid) return base::Join(items, ", ");

  struct Half {
    const char* prefix;
    const char* via;
  };
  for (const Half& h : {Half{"0.0.0.0/1", "0.0.0.0"}, Half{"128.0.0.0/1", "0.0.0.0"},
                        Half{"::/1", "::"}, Half{"8000::/1", "::"}}) {
    base::Prefix dst = base::ParsePrefix(h.prefix).value();
    base::IPAddr via = base::ParseAddr(h.via).value();
    // The undo treats a missing route as done, so without this check Sweep would name routes that
    // were not there.
    if (!routeInTable(*luid, dst, via)) continue;
    Action a = routeAction(*luid, dst, via);
    std::string desc = std::string("маршрут ") + h.prefix;
    if (execUndo(a.Kind, a.Args, desc)) items.push_back(desc);
  }

  if (!dnsOf(*luid).empty()) {
    std::string desc = "DNS " + std::string(adapter);
    if (execUndo("dns_revert", {{"luid", luidArg(*luid)}}, desc)) items.push_back(desc);
  }
  return base::Join(items, ", ");
}

}  // namespace jux::guard
