// What the IP Helper hosts (the emulated one and the one over Linux's
// network) share of the rows they take: which rows a call refuses, a route's
// next hop and destination as Windows keeps them, which two rows name the
// same route, the settings Windows keeps per interface and family, and the
// name servers a DNS settings record lists. For lib/win's own hosts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/ip.h"
#include "lib/win/iphelper_routes.h"

namespace win {

uint32_t familyOf(const base::IPAddr& a);
// A family that a table read or a notification takes: kAfInet, kAfInet6,
// or 0 for both.
bool validFamily(uint32_t family);

// A zeroed next hop is on-link, as an unspecified one.
base::IPAddr nextHopOf(const MibIpForwardRow2& row);
// The destination as Windows keeps it: host bits cleared.
base::IPAddr maskedDestination(const MibIpForwardRow2& row);
// A destination with a prefix length that fits it and a next hop of its
// family.
bool validRoute(const MibIpForwardRow2& row);
// Same destination and next hop; the interface is the caller's to compare,
// by whatever names it.
bool sameDestinationAndHop(const MibIpForwardRow2& a, const MibIpForwardRow2& b);

// A unicast address to add: a valid address and prefix length, no zone.
bool validNewAddress(const MibUnicastIpAddressRow& row);

// What SetIpInterfaceEntry refuses outright: another family, a site prefix
// on an IPv4 row, an unknown router discovery behaviour.
bool validInterfaceSettings(const MibIpInterfaceRow& row);

// The settings an interface keeps per family and hands back unchanged;
// Side is a host's record of them, with these fields' names.
template <class Side>
void fillInterfaceSettings(const Side& side, MibIpInterfaceRow* row) {
  row->metric = side.metric;
  row->useAutomaticMetric = side.automaticMetric;
  row->routerDiscoveryBehavior = side.routerDiscovery;
  row->dadTransmits = side.dadTransmits;
  row->managedAddressConfigurationSupported = side.managedConfig;
  row->otherStatefulConfigurationSupported = side.otherStatefulConfig;
  row->sitePrefixLength = side.sitePrefixLength;
}
template <class Side>
void keepInterfaceSettings(const MibIpInterfaceRow& row, Side* side) {
  side->metric = row.metric;
  side->automaticMetric = row.useAutomaticMetric;
  side->routerDiscovery = row.routerDiscoveryBehavior;
  side->dadTransmits = row.dadTransmits;
  side->managedConfig = row.managedAddressConfigurationSupported;
  side->otherStatefulConfig = row.otherStatefulConfigurationSupported;
  side->sitePrefixLength = row.sitePrefixLength;
}

// The settings' name servers (when it sets them) in order, as text;
// kErrorInvalidParameter for another version, an address that does not
// parse or one of the other family.
uint32_t nameServersOf(const DnsInterfaceSettings& settings, std::vector<std::string>* servers);

}  // namespace win
