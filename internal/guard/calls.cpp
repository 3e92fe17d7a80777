/*
 * Turns the guard's network changes and lookups into IP Helper requests and their answers into
 * Status values. Changes pass through the table from sys(), while luidOf, routeInTable and
 * physRoute ask the platform or netinfo directly. winCheck wraps a Windows code in an error, and
 * gone and exists later find that code again to tell a harmless failure from a real one. Routes
 * that may have to be put back go through addTracked and delTracked, which hold one lock over both
 * the system call and the change to the shared set. LUIDs travel to the journal as decimal text,
 * written by luidArg and read back by parseLUID.
 */
#include "internal/guard/calls.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "internal/guard/wfp.h"
#include "internal/netinfo/netinfo.h"
#include "lib/base/text.h"
#include "lib/win/dns_client.h"
#include "lib/win/processes.h"
#include "lib/win/win_errors.h"

namespace jux::guard {

namespace {

base::Status winCheck(uint32_t code) {
  if (code == win::kNoError) return base::Ok();
  return base::Fail(win::Error(code));
}

// Adding, deleting and looking up a route all build their row here, so a route is found again by
// the same LUID, destination and next hop it was added with. Metric 0 adds nothing to the
// interface's own metric.
win::MibIpForwardRow2 routeRow(Luid luid, const base::Prefix& dst, const base::IPAddr& via) {
  win::MibIpForwardRow2 row;
  row.interfaceLuid = luid;
  row.destinationPrefix = dst.Addr();
  row.prefixLength = uint8_t(dst.Bits());
  row.nextHop = via;
  row.metric = 0;
  return row;
}

win::MibUnicastIpAddressRow addressRow(Luid luid, const base::Prefix& addr) {
  win::MibUnicastIpAddressRow row;
  row.interfaceLuid = luid;
  row.address = addr.Addr();
  row.onLinkPrefixLength = uint8_t(addr.Bits());
  return row;
}

// The name servers of one family: a comma-separated list, no search list.
base::Status setServers(Luid luid, bool v6, const std::vector<base::IPAddr>& servers) {
  std::vector<std::string> texts;
  for (const auto& ip : servers) texts.push_back(ip.String());
  win::DnsInterfaceSettings s;
  s.flags = win::kDnsSettingNameserver | (v6 ? win::kDnsSettingIpv6 : 0);
  s.nameServer = win::Utf16(base::Join(texts, ","));
  return winCheck(win::SystemIpHelperRoutes().SetInterfaceDnsSettings(luid, s));
}

// IPv4 is written even when the list has no IPv4 server, which empties that family. An IPv6 part
// with nothing in it is skipped, so the adapter's IPv6 servers stay as they were.
base::Status setDNSDefault(Luid luid, const std::vector<base::IPAddr>& servers) {
  std::vector<base::IPAddr> v4, v6;
  for (const auto& ip : servers) (ip.Is4() ? v4 : v6).push_back(ip);
  RETURN_IF_ERROR(setServers(luid, false, v4));
  if (v6.empty()) return base::Ok();
  return setServers(luid, true, v6);
}

// Both families are tried before either result is looked at, so a failure on IPv4 does not leave
// the IPv6 servers in place. If both fail, the IPv4 error is the one returned.
base::Status clearDNSDefault(Luid luid) {
  base::Status v4 = setServers(luid, false, {});
  base::Status v6 = setServers(luid, true, {});
  if (!v4) return v4;
  // An adapter without IPv6 has no IPv6 servers to clear.
  if (!v6 && gone(v6.error())) return base::Ok();
  return v6;
}

}  // namespace

bool routeInTable(Luid luid, const base::Prefix& dst, const base::IPAddr& via) {
  win::MibIpForwardRow2 row = routeRow(luid, dst, via);
  return win::SystemIpHelperRoutes().GetIpForwardEntry2(&row) == win::kNoError;
}

Calls defaultCalls() {
  Calls c;
  c.routeExists = routeInTable;
  c.ifaceExists = [](Luid luid) {
    win::MibIfRow2 row;
    row.interfaceLuid = luid;
    // LUID 0 names no interface and is answered without asking the platform.
    return luid != 0 && win::SystemIpHelperRoutes().GetIfEntry2(&row) == win::kNoError;
  };
  // The reason for a failed lookup is dropped here: callers only learn that there is no gateway at
  // the moment.
  c.physGateway = []() -> std::optional<Gateway> {
    auto r = physRoute();
    if (!r) return std::nullopt;
    return Gateway{r->luid, r->gateway};
  };
  c.addRoute = [](Luid luid, const base::Prefix& dst, const base::IPAddr& via) {
    return winCheck(win::SystemIpHelperRoutes().CreateIpForwardEntry2(routeRow(luid, dst, via)));
  };
  c.deleteRoute = [](Luid luid, const base::Prefix& dst, const base::IPAddr& via) {
    return winCheck(win::SystemIpHelperRoutes().DeleteIpForwardEntry2(routeRow(luid, dst, via)));
  };
  c.addAddress = [](Luid luid, const base::Prefix& addr) {
    return winCheck(
        win::SystemIpHelperRoutes().CreateUnicastIpAddressEntry(addressRow(luid, addr)));
  };
  c.deleteAddress = [](Luid luid, const base::Prefix& addr) {
    return winCheck(
        win::SystemIpHelperRoutes().DeleteUnicastIpAddressEntry(addressRow(luid, addr)));
  };
  c.setDNS = setDNSDefault;
  c.clearDNS = clearDNSDefault;
  c.wfpRemove = wfpRemove;
  c.wfpActive = wfpActive;
  c.wfpDeleteNode = wfpDeleteNode;
  return c;
}

// The table is handed out by reference and without a lock, so an assignment to one of its members
// takes effect for the whole process at once.
Calls& sys() {
  static Calls* calls = new Calls(defaultCalls());  // lives for the process
  return *calls;
}

bool gone(const base::Error& err) {
  switch (win::CodeOf(err)) {
    case win::kErrorNotFound:
    case win::kErrorFileNotFound:
    case win::kErrorInvalidParameter:
      return true;
    default:
      return false;
  }
}

bool exists(const base::Error& err) {
  uint32_t code = win::CodeOf(err);
  return code == win::kErrorObjectAlreadyExists || code == win::kErrorAlreadyExists;
}

// The whole text must be digits: "12a" stops at the "a" and is refused, as are an empty text, a
// number past 64 bits such as 18446744073709551616, and "0".
base::Result<Luid> parseLUID(std::string_view text) {
  Luid v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0) {
    return base::Fail(base::Errorf("guard: плохой LUID {}", base::Quote(text)));
  }
  return v;
}

std::string luidArg(Luid luid) { return std::to_string(luid); }

base::Result<Luid> luidOf(std::string_view adapter) {
  win::IpHelperRoutes& iph = win::SystemIpHelperRoutes();
  std::vector<win::IpAdapterAddresses> adapters;
  uint32_t code = iph.GetAdaptersAddresses(0, &adapters);
  uint32_t index = 0;
  if (code == win::kNoError) {
    // The list was read, so from here on the code means "no such name" until a match resets it to
    // success.
    code = win::kErrorNotFound;
    for (const auto& a : adapters) {
      if (win::Utf8(a.friendlyName) == adapter) {
        // An adapter without IPv4 reports 0 as its IPv4 index; its IPv6 index leads to the same
        // LUID.
        index = a.ifIndex != 0 ? a.ifIndex : a.ipv6IfIndex;
        code = win::kNoError;
        break;
      }
    }
  }
  if (code != win::kNoError) {
    return base::Fail(base::Errorf("guard: адаптера {} нет", adapter).Wrap(win::Error(code)));
  }
  Luid luid = 0;
  RETURN_IF_ERROR(winCheck(iph.ConvertInterfaceIndexToLuid(index, &luid)));
  return luid;
}

// The three values are kept as text because the journal stores them as JSON and the undo may run
// in a later process.
Action routeAction(Luid luid, const base::Prefix& dst, const base::IPAddr& via) {
  return Action{
      "route_del", {{"luid", luidArg(luid)}, {"dst", dst.String()}, {"via", via.String()}}, ""};
}

TrackedRoutes& tracked() {
  static TrackedRoutes* t = new TrackedRoutes();  // lives for the process
  return *t;
}

base::Status addTracked(Luid luid, const base::Prefix& dst, const base::IPAddr& via) {
  TrackedRoutes& t = tracked();
  // Held over the system call as well, so a concurrent delTracked cannot slip between the add and
  // the insert and leave a deleted route in the set.
  std::lock_guard lock(t.mu);
  base::Status s = sys().addRoute(luid, dst, via);
  if (!s && !exists(s.error())) return s;
  t.routes.insert({luid, dst, via});
  return base::Ok();
}

// One route can be borrowed by several transactions, so each is noted by its address. The pointer
// serves only as an identity and is not followed here.
void borrowTracked(const Tx& tx, Luid luid, const base::Prefix& dst, const base::IPAddr& via) {
  TrackedRoutes& t = tracked();
  std::lock_guard lock(t.mu);
  t.borrowed[{luid, dst, via}].insert(&tx);
}

// A route stays borrowed until its last borrower returns it: with two transactions on one route,
// the first call only shrinks the set and the second drops the entry. Calling it again for the
// same transaction changes nothing, which lets both the rollback and the destructor of Tx do so.
void returnBorrowed(const Tx& tx) {
  TrackedRoutes& t = tracked();
  std::lock_guard lock(t.mu);
  for (auto it = t.borrowed.begin(); it != t.borrowed.end();) {
    it->second.erase(&tx);
    it = it->second.empty() ? t.borrowed.erase(it) : std::next(it);
  }
}

base::Status delTracked(Luid luid, const base::Prefix& dst, const base::IPAddr& via) {
  TrackedRoutes& t = tracked();
  std::lock_guard lock(t.mu);
  // Forgotten before the delete and whatever its result, so a route on its way out is no longer
  // listed as one to add again.
  t.routes.erase({luid, dst, via});
  return sys().deleteRoute(luid, dst, via);
}

base::Result<PhysRoute> physRoute() {
  netinfo::Route r = netinfo::DefaultRoute4();
  if (!r.Found) {
    return base::Fail(base::Errorf("guard: маршрут по умолчанию не найден — сеть не подключена"));
  }
  return PhysRoute{r.NextHop, r.LUID, r.Index, r.Alias};
}

bool HasIPv6Default() { return netinfo::HasIPv6(); }

void FlushDNS() { (void)win::SystemDnsClient().DnsFlushResolverCache(); }

procsplit::Splitter& AppSplitter() {
  static procsplit::Splitter* s = new procsplit::Splitter();  // lives for the process
  return *s;
}

namespace {

// For prefixes written into the program: one that does not parse stops the process at first use.
// Each call allocates, so callers keep the result in a static.
const base::Prefix& fixedPrefix(const char* text) {
  auto p = base::ParsePrefix(text);
  if (!p) {
    std::fprintf(stderr, "guard: built-in prefix %s: %s\n", text, p.error().Message().c_str());
    std::abort();
  }
  return *new base::Prefix(*p);  // lives for the process
}

}  // namespace

const base::Prefix& adapterIPv6() {
  static const base::Prefix& p = fixedPrefix("fdc5:ec5e::1/64");
  return p;
}

// Ten fixed bits cover every address from fec0:: up to those starting with feff.
const base::Prefix& siteLocal() {
  static const base::Prefix& p = fixedPrefix("fec0::/10");
  return p;
}

}  // namespace jux::guard
