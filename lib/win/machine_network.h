// The emulated IP Helper seeded from this machine's own network: its
// interfaces with their addresses, its IPv4 routes and its resolvers, so
// that a service run here sees the network it really has.
#pragma once

#include "lib/win/iphelper_routes.h"

namespace win {

// Adds every interface that is up (loopback left out), every IPv4 route of
// the kernel's main table, and the resolvers of /etc/resolv.conf on the
// interface of the default route. Nothing fails: what cannot be read is
// left out.
void SeedFromMachine(EmulatedIpHelperRoutes& iph);

}  // namespace win
