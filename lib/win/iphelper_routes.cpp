#include "lib/win/iphelper_routes.h"

#include "lib/win/processes.h"

namespace win {

namespace {

uint32_t familyOf(const base::IPAddr& a) { return a.Is4() ? kAfInet : kAfInet6; }

}  // namespace

Luid EmulatedIpHelperRoutes::MakeLuid(uint32_t type, uint32_t index) {
  return (Luid(type & 0xffff) << 48) | (Luid(index & 0xffffff) << 24);
}

uint32_t EmulatedIpHelperRoutes::faultLocked(const std::string& call) const {
  auto it = faults_.find(call);
  return it == faults_.end() ? kNoError : it->second;
}

const EmulatedIpHelperRoutes::Interface* EmulatedIpHelperRoutes::byLuidOrIndexLocked(
    Luid luid, uint32_t index) const {
  for (const auto& [i, iface] : ifaces_) {
    if (luid != 0 ? iface.luid == luid : iface.index == index) return &iface;
  }
  return nullptr;
}

uint32_t EmulatedIpHelperRoutes::GetIpForwardTable2(uint32_t family,
                                                    std::vector<MibIpForwardRow2>* table) {
  std::lock_guard lock(mu_);
  if (table == nullptr || (family != 0 && family != kAfInet && family != kAfInet6)) {
    return kErrorInvalidParameter;
  }
  if (uint32_t f = faultLocked("forward"); f != kNoError) return f;
  table->clear();
  for (const auto& r : routes_) {
    if (family == 0 || familyOf(r.destinationPrefix) == family) table->push_back(r);
  }
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::GetIpInterfaceEntry(MibIpInterfaceRow* row) {
  std::lock_guard lock(mu_);
  if (row == nullptr || (row->family != kAfInet && row->family != kAfInet6)) {
    return kErrorInvalidParameter;
  }
  if (uint32_t f = faultLocked("ipinterface"); f != kNoError) return f;
  const Interface* iface = byLuidOrIndexLocked(row->interfaceLuid, row->interfaceIndex);
  if (iface == nullptr) return kErrorNotFound;
  const IpInterface& side = row->family == kAfInet ? iface->v4 : iface->v6;
  if (!side.present) return kErrorNotFound;
  row->interfaceLuid = iface->luid;
  row->interfaceIndex = iface->index;
  row->metric = side.metric;
  row->connected = side.connected;
  row->nlMtu = side.mtu;
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::GetIfEntry2(MibIfRow2* row) {
  std::lock_guard lock(mu_);
  if (row == nullptr) return kErrorInvalidParameter;
  if (uint32_t f = faultLocked("ifentry"); f != kNoError) return f;
  const Interface* iface = byLuidOrIndexLocked(row->interfaceLuid, row->interfaceIndex);
  if (iface == nullptr) return kErrorFileNotFound;
  row->interfaceLuid = iface->luid;
  row->interfaceIndex = iface->index;
  row->alias = Utf16(iface->alias);
  row->description = Utf16(iface->description);
  row->type = iface->type;
  row->mtu = iface->v4.present ? iface->v4.mtu : iface->v6.mtu;
  row->operStatus = iface->operStatus;
  row->mediaConnected = iface->mediaConnected;
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::ConvertInterfaceIndexToLuid(uint32_t index, Luid* luid) {
  std::lock_guard lock(mu_);
  if (luid == nullptr) return kErrorInvalidParameter;
  auto it = ifaces_.find(index);
  if (it == ifaces_.end()) return kErrorFileNotFound;
  *luid = it->second.luid;
  return kNoError;
}

uint32_t EmulatedIpHelperRoutes::GetAdaptersAddresses(uint32_t family,
                                                      std::vector<IpAdapterAddresses>* out) {
  std::lock_guard lock(mu_);
  if (out == nullptr || (family != 0 && family != kAfInet && family != kAfInet6)) {
    return kErrorInvalidParameter;
  }
  if (uint32_t f = faultLocked("adapters"); f != kNoError) return f;
  out->clear();
  for (const auto& [index, iface] : ifaces_) {
    IpAdapterAddresses a;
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
    for (const auto& text : iface.dnsServers) {
      auto ip = base::ParseAddr(text);
      if (ip && (family == 0 || familyOf(*ip) == family)) a.dnsServers.push_back(*ip);
    }
    out->push_back(std::move(a));
  }
  return kNoError;
}

void EmulatedIpHelperRoutes::AddInterface(Interface iface) {
  std::lock_guard lock(mu_);
  if (iface.luid == 0) iface.luid = MakeLuid(iface.type, iface.index);
  ifaces_[iface.index] = std::move(iface);
}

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
  return true;
}

void EmulatedIpHelperRoutes::RemoveInterface(uint32_t index) {
  std::lock_guard lock(mu_);
  ifaces_.erase(index);
}

void EmulatedIpHelperRoutes::Clear() {
  std::lock_guard lock(mu_);
  ifaces_.clear();
  routes_.clear();
  faults_.clear();
}

void EmulatedIpHelperRoutes::Fail(const std::string& call, uint32_t code) {
  std::lock_guard lock(mu_);
  if (code == kNoError) {
    faults_.erase(call);
  } else {
    faults_[call] = code;
  }
}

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

IpHelperRoutes& SystemIpHelperRoutes() { return EmulatedHostIpHelperRoutes(); }

}  // namespace win
