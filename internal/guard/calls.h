// The IP Helper operations through which every step and undo changes the
// machine's routes, addresses and DNS; the two classes of Windows failures
// that count as done; interface names and LUIDs; the set of routes the
// package added and may add again; and the physical default route.
//
// The operations sit in a table of replaceable functions (sys()), so that
// tests can stand in for single calls; their defaults go to the platform's
// IP Helper. Lookups that are not changes (luidOf, physRoute) go there
// directly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/guard/journal.h"
#include "internal/guard/lock_order.h"
#include "internal/procsplit/procsplit.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/win/guid.h"
#include "lib/win/iphelper_routes.h"

namespace jux::guard {

using Luid = win::Luid;

// The gateway of the physical default route.
struct Gateway {
  Luid luid = 0;
  base::IPAddr ip;
};

// The operating-system calls, each replaceable. The filtering-platform ones
// remove every object of ours (whether anything was there), tell whether the
// full kill switch is in force, and take one node permit pair away.
struct Calls {
  std::function<bool(Luid, const base::Prefix& dst, const base::IPAddr& via)> routeExists;
  std::function<bool(Luid)> ifaceExists;
  std::function<std::optional<Gateway>()> physGateway;
  std::function<base::Status(Luid, const base::Prefix& dst, const base::IPAddr& via)> addRoute;
  std::function<base::Status(Luid, const base::Prefix& dst, const base::IPAddr& via)> deleteRoute;
  std::function<base::Status(Luid, const base::Prefix& addr)> addAddress;
  std::function<base::Status(Luid, const base::Prefix& addr)> deleteAddress;
  // IPv4 servers first; the IPv6 ones only when the list holds any.
  std::function<base::Status(Luid, const std::vector<base::IPAddr>& servers)> setDNS;
  std::function<base::Status(Luid)> clearDNS;

  std::function<base::Result<bool>()> wfpRemove;
  std::function<bool()> wfpActive;
  std::function<base::Status(const win::Guid& key)> wfpDeleteNode;
};

// The process's table, holding the defaults from the start. Replaced only
// while no other task uses it (tests, before they start any).
Calls& sys();
Calls defaultCalls();

// A Windows code anywhere in err's chain says that the object to remove is
// no longer there (element not found, file not found, invalid parameter).
bool gone(const base::Error& err);
// ... or that the object to add is already there.
bool exists(const base::Error& err);

// Decimal, unsigned 64-bit, not zero: "guard: плохой LUID %q".
base::Result<Luid> parseLUID(std::string_view text);
std::string luidArg(Luid luid);
// The LUID of the adapter with this friendly name.
base::Result<Luid> luidOf(std::string_view adapter);

// Whether the platform's table holds the route: what routeExists asks by
// default, for the lookups that go to the platform directly.
bool routeInTable(Luid luid, const base::Prefix& dst, const base::IPAddr& via);

// The undo of a route: route_del with the LUID, the destination and the
// next hop ("0.0.0.0" or "::" on-link).
Action routeAction(Luid luid, const base::Prefix& dst, const base::IPAddr& via);

// The routes the package added and may add again.
struct routeKey {
  Luid luid = 0;
  base::Prefix dst;
  base::IPAddr via;
  auto operator<=>(const routeKey&) const = default;
};
struct TrackedRoutes {
  RankedMutex mu{LockRank::kTracked};  // held across each add and delete of a tracked route
  std::set<routeKey> routes;
  // Routes someone else made that an open transaction needs (a node's host
  // route that was already there): put back like ours while it is open, and
  // never removed by us.
  std::map<routeKey, std::set<const Tx*>> borrowed;
};
TrackedRoutes& tracked();
// Tracks a route that is already there for tx, until tx is rolled back or
// dropped.
void borrowTracked(const Tx& tx, Luid luid, const base::Prefix& dst, const base::IPAddr& via);
// Forgets what tx borrowed; the routes stay as they are.
void returnBorrowed(const Tx& tx);
// Adds the route and tracks it; a route that is already there counts as
// added. Any other failure is returned and nothing is tracked.
base::Status addTracked(Luid luid, const base::Prefix& dst, const base::IPAddr& via);
// Forgets the route, then deletes it; the delete's result is returned as it is.
base::Status delTracked(Luid luid, const base::Prefix& dst, const base::IPAddr& via);

// The physical IPv4 default route. The tunnel adds only half routes, never a
// default route, so this is the real network's even while the tunnel is up.
struct PhysRoute {
  base::IPAddr gateway;
  Luid luid = 0;
  uint32_t index = 0;
  std::string alias;
};
base::Result<PhysRoute> physRoute();
bool HasIPv6Default();
// Empties the system resolver's cache, ignoring its answer.
void FlushDNS();

// The one per-program splitter of the process: the tunnel's flow split, and
// what app_split_off turns off.
procsplit::Splitter& AppSplitter();

// The adapter's IPv6 address, and the site-local prefix whose DNS servers
// are not the machine's own.
const base::Prefix& adapterIPv6();
const base::Prefix& siteLocal();

}  // namespace jux::guard
