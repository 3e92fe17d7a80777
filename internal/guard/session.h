// What a live session changes beyond bringing the adapter up: the local
// networks past the tunnel, new node addresses, the kill switch turned on or
// off under the tunnel, and the direct repairs of the kill switch and the
// adapter's DNS.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/guard/bringup.h"
#include "internal/guard/journal.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"

namespace jux::guard {

// The node's host route through the physical gateway and, while the full
// kill switch is in force, a permit for it. IPv6 addresses: nothing.
base::Status AllowNode(Tx& tx, const base::IPAddr& node);
// Routes the private and link-local IPv4 ranges through the physical
// gateway, each range the interface does not already route there.
base::Status AllowLAN(Tx& tx);
// Reads Name, Nodes and DNS of the setup. On: the kill switch in place of
// the DNS guard. Off: node permits and every object of ours go, then the
// DNS guard (best effort) when there are DNS servers.
base::Status SetKillSwitch(Tx& tx, bool on, Setup s);
// Puts back a kill switch whose undo is already recorded; not journaled.
// Installed is true whenever an install was tried: check the error first.
struct Ensured {
  bool installed = false;
  base::Status err;
};
Ensured EnsureKillSwitch(const std::string& adapter, const std::vector<base::IPAddr>& nodes);
// Puts up the kill switch with its undo recorded in the journal, where it
// stays, as a kill switch kept from the last run does, until released; a
// kill switch already recorded is only put back (EnsureKillSwitch).
Ensured HoldKillSwitch(Journal& journal, const std::string& adapter,
                       const std::vector<base::IPAddr>& nodes);
// Sets the adapter's DNS servers again and flushes the resolver cache.
base::Status ReapplyDNS(const std::string& adapter, const std::vector<std::string>& servers);
// "в туннель" or "IPv6 наружу нет"; an error when IPv6 leaves by the
// physical network.
base::Result<std::string> IPv6Contained(const std::string& adapter);
bool KillSwitchActive();

}  // namespace jux::guard
