/*
 * Pure checks and conversions on rows and settings, with no state kept between calls. nextHopOf
 * and maskedDestination reduce a route to one canonical form, and the two route predicates compare
 * through those forms rather than the raw fields. The remaining checks each judge a single row or
 * settings record.
 */
#include "lib/win/iphelper_rows.h"

#include "lib/base/text.h"
#include "lib/win/processes.h"

namespace win {

uint32_t familyOf(const base::IPAddr& a) { return a.Is4() ? kAfInet : kAfInet6; }

bool validFamily(uint32_t family) { return family == 0 || family == kAfInet || family == kAfInet6; }

base::IPAddr nextHopOf(const MibIpForwardRow2& row) {
  if (row.nextHop.IsValid()) return row.nextHop;
  // The fallback takes the destination's family, so a route with an unset hop still passes
  // validRoute's family comparison.
  return row.destinationPrefix.Is4() ? base::IPAddr::IPv4Unspecified()
                                     : base::IPAddr::IPv6Unspecified();
}

base::IPAddr maskedDestination(const MibIpForwardRow2& row) {
  return base::Prefix(row.destinationPrefix, row.prefixLength).Masked().Addr();
}

bool validRoute(const MibIpForwardRow2& row) {
  const base::IPAddr& dst = row.destinationPrefix;
  if (!dst.IsValid() || row.prefixLength > dst.BitLen()) return false;
  return nextHopOf(row).Is4() == dst.Is4();
}

bool sameDestinationAndHop(const MibIpForwardRow2& a, const MibIpForwardRow2& b) {
  return a.prefixLength == b.prefixLength && maskedDestination(a) == maskedDestination(b) &&
         nextHopOf(a) == nextHopOf(b);
}

bool validNewAddress(const MibUnicastIpAddressRow& row) {
  return base::Prefix(row.address, row.onLinkPrefixLength).IsValid() && row.address.Zone().empty();
}

bool validInterfaceSettings(const MibIpInterfaceRow& row) {
  if (row.family != kAfInet && row.family != kAfInet6) return false;
  // Windows refuses a site prefix on an IPv4 row.
  if (row.family == kAfInet && row.sitePrefixLength != 0) return false;
  return row.routerDiscoveryBehavior <= kRouterDiscoveryDhcp;
}

uint32_t nameServersOf(const DnsInterfaceSettings& settings, std::vector<std::string>* servers) {
  if (settings.version != kDnsInterfaceSettingsVersion1) return kErrorInvalidParameter;
  servers->clear();
  if ((settings.flags & kDnsSettingNameserver) == 0) return kNoError;
  bool v6 = (settings.flags & kDnsSettingIpv6) != 0;
  std::string text = Utf8(settings.nameServer);
  if (base::TrimSpace(text).empty()) return kNoError;
  for (const auto& part : base::Split(text, ",")) {
    auto ip = base::ParseAddr(base::TrimSpace(part));
    // One flag sets the family for the whole list. On this failure *servers still holds the
    // entries before the bad one, so use it only after kNoError.
    if (!ip || ip->Is6() != v6) return kErrorInvalidParameter;
    servers->push_back(ip->String());
  }
  return kNoError;
}

}  // namespace win
