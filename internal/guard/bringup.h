// Bringing the tunnel adapter up: its address and interface settings, host
// routes for the nodes through the real gateway, the half-default routes
// into the adapter, IPv6 containment, the adapter's DNS and the kill switch
// or DNS guard, each a step of the session's transaction.
#pragma once

#include <string>
#include <vector>

#include "internal/guard/calls.h"
#include "internal/guard/journal.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"

namespace jux::guard {

// The adapter as the tunnel made it.
struct Setup {
  std::string Name;            // the adapter's name; must not be empty
  base::Prefix Addr;           // its own address with the prefix length, unmasked
  int MTU = 0;                 // 0 or less: leave the MTU as it is
  std::vector<base::IPAddr> Nodes;  // must keep reaching the physical network
  std::vector<std::string> DNS;     // servers for the adapter
  bool KillSwitch = false;
  bool IPv4Only = false;  // the exit carries no IPv6
};

// Configures the machine around the adapter. On any failure after the first
// step the transaction has been rolled back (and closed).
base::Status BringUp(Tx& tx, Setup s);

// One step adding (and tracking) a route on the adapter.
base::Status tunRoute(Tx& tx, Luid luid, const base::Prefix& dst, const base::IPAddr& via,
                      const std::string& desc);
// The node's host route through the physical gateway. A route that is
// already there is someone else's: it is left alone and nothing is recorded.
base::Status bypass(Tx& tx, const base::IPAddr& node);
// Turns off router discovery, DAD and stateful configuration on one family
// of the interface, pins its metric to 0 and sets the MTU when it is > 0.
base::Status tuneInterface(Luid luid, uint32_t family, int mtu);
// Trimmed, parsed addresses (IPv4-mapped ones unmapped); the rest dropped.
std::vector<base::IPAddr> parseServers(const std::vector<std::string>& texts);

}  // namespace jux::guard
