/*
 * Keeps network interfaces and a route table in memory and answers IP helper calls from them. A
 * typical call checks its arguments, asks faults_ for an injected error, finds the interface by
 * LUID or index, then reads or changes the entry. mu_ is held throughout, and the helpers ending
 * in Locked rely on that. Changes to interfaces, addresses and routes are queued under the same
 * lock and reach callbacks later on another thread; changes to DNS servers are not announced. The
 * seeding methods skip fault injection.
 */
#include "lib/win/iphelper_routes.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "lib/base/text.h"
#include "lib/win/iphelper_rows.h"
#include "lib/win/processes.h"

namespace win {

// The type goes in the top 16 bits, the index in the next 24, and the low 24 stay zero. Type 6
// with index 5 gives 0x0006000005000000.
Luid EmulatedIpHelperRoutes::MakeLuid(uint32_t type, uint32_t index) {
  return (Luid(type & 0xffff) << 48) | (Luid(index & 0xffffff) << 24);
}

EmulatedIpHelperRoutes::Interface* EmulatedIpHelperRoutes::byLuidOrIndexLocked(Luid luid,
                                                                               uint32_t index) {
  // as_const selects the const overload; without it this would call itself forever. Casting const
  // away is valid because this object is not const here. The pointer leads into ifaces_, so use it
  // only while mu_ is held and the entry exists.
  return const_cast<Interface*>(std::as_const(*this).byLuidOrIndexLocked(luid, index));
}

std::vector<MibIpForwardRow2>::iterator EmulatedIpHelperRoutes::findRouteLocked(
    const MibIpForwardRow2& row) {
  // Matches on the stored LUID, so a caller's row that names its interface by index alone needs
  // its LUID filled in first. The iterator is good only until routes_ changes.
  return std::find_if(routes_.begin(), routes_.end(), [&](const MibIpForwardRow2& r) {
    return r.interfaceLuid == row.interfaceLuid && sameDestinationAndHop(r, row);
  });
}

const EmulatedIpHelperRoutes::Interface* EmulatedIpHelperRoutes::byLuidOrIndexLocked(
    Luid luid, uint32_t index) const {
  for (const auto& [i, iface] : ifaces_) {
    // A non-zero LUID decides alone and the index is then ignored, even if it belongs to another
    // interface. The index counts only when the LUID is 0.
    if (luid != 0 ? iface.luid == luid : iface.index == index) return &iface;
  }
  return nullptr;
}

uint32_t EmulatedIpHelperRoutes::GetIpForwardTable2(uint32_t family,
                                                    std::vector<MibIpForwardRow2>* table) {
  std::lock_guard lock(mu_);
  if (table == nullptr || !validFamily(family)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("forward"); f != kNoError) return f;
  // The caller's table is emptied only after the checks and the injected fault, so a failed call
  // leaves it as it was.
  table->clear();
  for (const auto& r : routes_) {
    if (family == 0 || familyOf(r.destinationPrefix) == family) table->push_back(r);
  }
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::GetIpInterfaceEntry(MibIpInterfaceRow* row) {
  std::lock_guard lock(mu_);
  // One family must be named here, since each interface keeps separate IPv4 and IPv6 settings; 0
  // for both is refused, unlike in the table calls.
  if (row == nullptr || (row->family != kAfInet && row->family != kAfInet6)) {
    return kErrorInvalidParameter;
  }
  if (uint32_t f = faults_.Hit("ipinterface"); f != kNoError) return f;
  const Interface* iface = byLuidOrIndexLocked(row->interfaceLuid, row->interfaceIndex);
  if (iface == nullptr) return kErrorNotFound;
  const IpInterface& side = row->family == kAfInet ? iface->v4 : iface->v6;
  if (!side.present) return kErrorNotFound;
  // Both identifiers are written back, so a caller that knew only the index learns the LUID, and
  // the other way round.
  row->interfaceLuid = iface->luid;
  row->interfaceIndex = iface->index;
  row->connected = side.connected;
  row->nlMtu = side.mtu;
  fillInterfaceSettings(side, row);
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::SetIpInterfaceEntry(const MibIpInterfaceRow& row) {
  std::lock_guard lock(mu_);
  if (!validInterfaceSettings(row)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("setipinterface"); f != kNoError) return f;
  Interface* iface = byLuidOrIndexLocked(row.interfaceLuid, row.interfaceIndex);
  if (iface == nullptr) return kErrorNotFound;
  IpInterface& side = row.family == kAfInet ? iface->v4 : iface->v6;
  if (!side.present) return kErrorNotFound;
  keepInterfaceSettings(row, &side);
  // An MTU of 0 in the row means no change, so a caller can set other fields without knowing the
  // current MTU.
  if (row.nlMtu != 0) side.mtu = row.nlMtu;
  interfaceChangedLocked(*iface, row.family, kMibParameterNotification);
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::GetIfEntry2(MibIfRow2* row) {
  std::lock_guard lock(mu_);
  if (row == nullptr) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("ifentry"); f != kNoError) return f;
  const Interface* iface = byLuidOrIndexLocked(row->interfaceLuid, row->interfaceIndex);
  // A missing interface is kErrorFileNotFound here, but kErrorNotFound in GetIpInterfaceEntry. The
  // codes differ from call to call, so keep each one when moving the lookup.
  if (iface == nullptr) return kErrorFileNotFound;
  row->interfaceLuid = iface->luid;
  row->interfaceIndex = iface->index;
  row->alias = Utf16(iface->alias);
  row->description = Utf16(iface->description);
  row->type = iface->type;
  // There is one MTU field for two families: IPv4's is reported when that side is present, else
  // IPv6's.
  row->mtu = iface->v4.present ? iface->v4.mtu : iface->v6.mtu;
  row->operStatus = iface->operStatus;
  row->mediaConnected = iface->mediaConnected;
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::ConvertInterfaceIndexToLuid(uint32_t index, Luid* luid) {
  std::lock_guard lock(mu_);
  if (luid == nullptr) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("luid"); f != kNoError) return f;
  auto it = ifaces_.find(index);
  if (it == ifaces_.end()) return kErrorFileNotFound;
  *luid = it->second.luid;
  return kNoError;
}

// The family filters addresses and DNS servers, not adapters: an interface with none of that
// family is still listed, with empty lists. Stored text that does not parse is left out.
uint32_t EmulatedIpHelperRoutes::GetAdaptersAddresses(uint32_t family, uint32_t flags,
                                                      std::vector<IpAdapterAddresses>* out) {
  std::lock_guard lock(mu_);
  if (out == nullptr || !validFamily(family)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("adapters"); f != kNoError) return f;
  out->clear();
  for (const auto& [index, iface] : ifaces_) {
    IpAdapterAddresses a;
    // An index of 0 tells the caller that this family is absent. An IPv6-only interface 7 gives
    // ifIndex 0 and ipv6IfIndex 7.
    a.ifIndex = iface.v4.present ? index : 0;
    a.ipv6IfIndex = iface.v6.present ? index : 0;
    a.adapterName = iface.guid;
    a.friendlyName = Utf16(iface.alias);
    a.description = Utf16(iface.description);
    a.ifType = iface.type;
    a.operStatus = iface.operStatus;
    a.mtu = iface.v4.present ? iface.v4.mtu : iface.v6.mtu;
    a.luid = iface.luid;
    for (const auto& text : iface.addresses) {
      auto p = base::ParsePrefix(text);
      if (p && (family == 0 || familyOf(p->Addr()) == family)) a.unicastAddresses.push_back(*p);
    }
    if (flags & kGaaFlagSkipDnsServer) {
      out->push_back(std::move(a));
      continue;
    }
    for (const auto& text : iface.dnsServers) {
      auto ip = base::ParseAddr(text);
      if (ip && (family == 0 || familyOf(*ip) == family)) a.dnsServers.push_back(*ip);
    }
    out->push_back(std::move(a));
  }
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::GetIpForwardEntry2(MibIpForwardRow2* row) {
  std::lock_guard lock(mu_);
  if (row == nullptr || !validRoute(*row)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("getroute"); f != kNoError) return f;
  const Interface* iface = byLuidOrIndexLocked(row->interfaceLuid, row->interfaceIndex);
  if (iface == nullptr) return kErrorFileNotFound;
  // The search uses a copy with the resolved LUID, so *row changes only when a route is found and
  // is then replaced whole by the stored one.
  MibIpForwardRow2 key = *row;
  key.interfaceLuid = iface->luid;
  auto it = findRouteLocked(key);
  if (it == routes_.end()) return kErrorNotFound;
  *row = *it;
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::CreateIpForwardEntry2(const MibIpForwardRow2& row) {
  std::lock_guard lock(mu_);
  if (!validRoute(row)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("addroute"); f != kNoError) return f;
  const Interface* iface = byLuidOrIndexLocked(row.interfaceLuid, row.interfaceIndex);
  if (iface == nullptr) return kErrorNotFound;
  // The destination picks the side: an IPv6 route on an interface with only IPv4 present is
  // refused as not found.
  const IpInterface& side = row.destinationPrefix.Is4() ? iface->v4 : iface->v6;
  if (!side.present) return kErrorNotFound;
  // The row is completed before the duplicate search, so it is compared in the form it will be
  // stored in. Naming the same interface once by index and once by LUID thus cannot get a route in
  // twice.
  MibIpForwardRow2 added = row;
  added.interfaceLuid = iface->luid;
  added.interfaceIndex = iface->index;
  added.destinationPrefix = maskedDestination(row);
  added.nextHop = nextHopOf(row);
  if (findRouteLocked(added) != routes_.end()) return kErrorObjectAlreadyExists;
  routes_.push_back(added);
  routeChangedLocked(added, kMibAddInstance);
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::DeleteIpForwardEntry2(const MibIpForwardRow2& row) {
  std::lock_guard lock(mu_);
  if (!validRoute(row)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("delroute"); f != kNoError) return f;
  const Interface* iface = byLuidOrIndexLocked(row.interfaceLuid, row.interfaceIndex);
  if (iface == nullptr) return kErrorFileNotFound;
  MibIpForwardRow2 key = row;
  key.interfaceLuid = iface->luid;
  auto it = findRouteLocked(key);
  if (it == routes_.end()) return kErrorNotFound;
  // Copied before the erase invalidates it. The notification carries the stored route, not the
  // caller's row, which may lack the LUID or index.
  MibIpForwardRow2 gone = *it;
  routes_.erase(it);
  routeChangedLocked(gone, kMibDeleteInstance);
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  std::lock_guard lock(mu_);
  if (!validNewAddress(row)) return kErrorInvalidParameter;
  base::Prefix p(row.address, row.onLinkPrefixLength);
  if (uint32_t f = faults_.Hit("addaddress"); f != kNoError) return f;
  Interface* iface = byLuidOrIndexLocked(row.interfaceLuid, row.interfaceIndex);
  if (iface == nullptr) return kErrorNotFound;
  const IpInterface& side = row.address.Is4() ? iface->v4 : iface->v6;
  if (!side.present) return kErrorNotFound;
  for (const auto& text : iface->addresses) {
    auto have = base::ParsePrefix(text);
    if (have && have->Addr() == row.address) return kErrorObjectAlreadyExists;
  }
  iface->addresses.push_back(p.String());
  addressChangedLocked(*iface, p.String(), kMibAddInstance);
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  std::lock_guard lock(mu_);
  if (!row.address.IsValid()) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("deladdress"); f != kNoError) return f;
  Interface* iface = byLuidOrIndexLocked(row.interfaceLuid, row.interfaceIndex);
  if (iface == nullptr) return kErrorFileNotFound;
  // The prefix length in the row is ignored; the address alone picks the entry.
  auto it = std::find_if(iface->addresses.begin(), iface->addresses.end(), [&](const auto& text) {
    auto have = base::ParsePrefix(text);
    return have && have->Addr() == row.address;
  });
  if (it == iface->addresses.end()) return kErrorNotFound;
  // Announced before the erase, because *it is the text the notification is built from.
  addressChangedLocked(*iface, *it, kMibDeleteInstance);
  iface->addresses.erase(it);
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::SetInterfaceDnsSettings(Luid luid,
                                                         const DnsInterfaceSettings& settings) {
  std::lock_guard lock(mu_);
  std::vector<std::string> servers;
  // The server list is checked first, so bad settings are reported before an injected fault or a
  // missing interface.
  if (uint32_t code = nameServersOf(settings, &servers); code != kNoError) return code;
  bool v6 = (settings.flags & kDnsSettingIpv6) != 0;
  if (uint32_t f = faults_.Hit("dns"); f != kNoError) return f;
  Interface* iface = byLuidOrIndexLocked(luid, 0);
  // LUID 0 is refused explicitly because the lookup would fall back to index 0 for it.
  if (luid == 0 || iface == nullptr) return kErrorFileNotFound;
  if (!(v6 ? iface->v6 : iface->v4).present) return kErrorInvalidParameter;
  // Settings without the name server flag are checked like the rest but change nothing.
  if ((settings.flags & kDnsSettingNameserver) == 0) return kNoError;
  // The other family's servers stay; this family's are replaced in order.
  std::vector<std::string> kept;
  for (const auto& text : iface->dnsServers) {
    auto ip = base::ParseAddr(text);
    if (ip && ip->Is6() != v6) kept.push_back(text);
  }
  kept.insert(v6 ? kept.end() : kept.begin(), servers.begin(), servers.end());
  iface->dnsServers = std::move(kept);
  return kNoError;
}

void EmulatedIpHelperRoutes::AddInterface(Interface iface) {
  std::lock_guard lock(mu_);
  if (iface.luid == 0) iface.luid = MakeLuid(iface.type, iface.index);
  auto old = ifaces_.find(iface.index);
  bool replaced = old != ifaces_.end();
  if (replaced) {
    for (const auto& text : old->second.addresses) {
      if (std::find(iface.addresses.begin(), iface.addresses.end(), text) ==
          iface.addresses.end()) {
        addressChangedLocked(old->second, text, kMibDeleteInstance);
      }
    }
  }
  for (uint32_t family : {kAfInet, kAfInet6}) {
    if ((family == kAfInet ? iface.v4 : iface.v6).present) {
      interfaceChangedLocked(iface, family, replaced ? kMibParameterNotification : kMibAddInstance);
    }
  }
  for (const auto& text : iface.addresses) {
    if (!replaced || std::find(old->second.addresses.begin(), old->second.addresses.end(), text) ==
                         old->second.addresses.end()) {
      addressChangedLocked(iface, text, kMibAddInstance);
    }
  }
  // Stored last, because the loops above still read the old entry through old, and the move
  // empties iface.
  ifaces_[iface.index] = std::move(iface);
}

// Seeds a route directly: the interface need not exist, in which case the LUID stays 0, and
// duplicates are not looked for. False means the prefix or the next hop did not parse, and nothing
// was added.
bool EmulatedIpHelperRoutes::AddRoute(const Route& route) {
  auto prefix = base::ParsePrefix(route.prefix);
  if (!prefix) return false;
  base::IPAddr hop =
      prefix->Addr().Is4() ? base::IPAddr::IPv4Unspecified() : base::IPAddr::IPv6Unspecified();
  if (!route.nextHop.empty()) {
    auto h = base::ParseAddr(route.nextHop);
    if (!h) return false;
    hop = *h;
  }
  std::lock_guard lock(mu_);
  MibIpForwardRow2 row;
  row.interfaceIndex = route.interfaceIndex;
  auto it = ifaces_.find(route.interfaceIndex);
  row.interfaceLuid = it != ifaces_.end() ? it->second.luid : 0;
  row.destinationPrefix = prefix->Addr();
  row.prefixLength = uint8_t(prefix->Bits());
  row.nextHop = hop;
  row.metric = route.metric;
  row.protocol = route.protocol;
  row.loopback = route.loopback;
  routes_.push_back(row);
  routeChangedLocked(row, kMibAddInstance);
  return true;
}

// Queues the deletions, addresses before the interface itself, and erases nothing. Callers must
// run it while the entry still exists.
void EmulatedIpHelperRoutes::interfaceGoneLocked(const Interface& iface) {
  for (const auto& text : iface.addresses) addressChangedLocked(iface, text, kMibDeleteInstance);
  for (uint32_t family : {kAfInet, kAfInet6}) {
    if ((family == kAfInet ? iface.v4 : iface.v6).present) {
      interfaceChangedLocked(iface, family, kMibDeleteInstance);
    }
  }
}

void EmulatedIpHelperRoutes::RemoveInterface(uint32_t index) {
  std::lock_guard lock(mu_);
  auto it = ifaces_.find(index);
  if (it == ifaces_.end()) return;
  interfaceGoneLocked(it->second);
  ifaces_.erase(it);
}

void EmulatedIpHelperRoutes::Clear() {
  std::lock_guard lock(mu_);
  // Everything is announced before the maps are emptied. Registered callbacks stay registered, so
  // they hear of these deletions and of whatever is added next.
  for (const auto& [index, iface] : ifaces_) interfaceGoneLocked(iface);
  for (const auto& row : routes_) routeChangedLocked(row, kMibDeleteInstance);
  ifaces_.clear();
  routes_.clear();
  faults_.Clear();
}

// The name is the short one passed to faults_.Hit, such as "addroute" for CreateIpForwardEntry2,
// not the name of the method.
void EmulatedIpHelperRoutes::Fail(const std::string& call, uint32_t code) {
  std::lock_guard lock(mu_);
  faults_.Fail(call, code);
}

void EmulatedIpHelperRoutes::FailNth(const std::string& call, int n, uint32_t code) {
  std::lock_guard lock(mu_);
  faults_.FailNth(call, n, code);
}

int EmulatedIpHelperRoutes::Calls(const std::string& call) {
  std::lock_guard lock(mu_);
  return faults_.Calls(call);
}

// Returns copies, so a caller can go through them without the lock while the tables change.
std::vector<EmulatedIpHelperRoutes::Interface> EmulatedIpHelperRoutes::Interfaces() {
  std::lock_guard lock(mu_);
  std::vector<Interface> out;
  for (const auto& [i, iface] : ifaces_) out.push_back(iface);
  return out;
}

std::vector<MibIpForwardRow2> EmulatedIpHelperRoutes::Routes() {
  std::lock_guard lock(mu_);
  return routes_;
}

EmulatedIpHelperRoutes& EmulatedHostIpHelperRoutes() {
  static EmulatedIpHelperRoutes* host = new EmulatedIpHelperRoutes();  // lives for the process
  return *host;
}

namespace {
// Null selects the emulated host. The pointer is not owned, so whatever is set must outlive its
// use.
std::atomic<IpHelperRoutes*> systemIpHelper{nullptr};
}  // namespace

IpHelperRoutes& SystemIpHelperRoutes() {
  // Loaded once, so a concurrent reset to null cannot come between the test and the use.
  IpHelperRoutes* set = systemIpHelper.load();
  return set ? *set : EmulatedHostIpHelperRoutes();
}

// Affects later SystemIpHelperRoutes calls; references already handed out keep pointing at the
// earlier object.
void SetSystemIpHelperRoutes(IpHelperRoutes* iph) { systemIpHelper.store(iph); }

}  // namespace win
