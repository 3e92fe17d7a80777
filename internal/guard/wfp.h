// The kill switch, the DNS guard and node permits: the only writers of the
// system's filtering-platform objects. Their state is the set of objects in
// the platform, all in the own sublayer under the own provider:
//
//   nothing of ours --wfpInstallDNS--> DNS guard (transient) --wfpInstall-->
//   kill switch (persistent) --wfpAllowNode--> kill switch + node permits
//   any state --wfpRemove--> nothing of ours
//
// After a restart of the machine the kill switch and node permits stay; of
// the DNS guard only the provider and sublayer do. One package lock (rank
// kWfp) serialises every change within the process; wfpActive reads without
// it. The caller records each change in the journal first.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/win/guid.h"

namespace jux::guard {

// Replaces every own filter by the complete kill switch, in one transaction:
// earlier node permits and a DNS guard go with it.
base::Status wfpInstall(uint64_t tunnelLUID, const std::vector<base::IPAddr>& nodes);
// The DNS guard; nothing changes while the kill switch is in force.
base::Status wfpInstallDNS(uint64_t tunnelLUID);
// A permit pair for an IPv4 node: key on the connect layer, key with its
// last byte XOR 1 on the receive/accept layer.
base::Status wfpAllowNode(const base::IPAddr& node, const win::Guid& key);
// Takes away the node permit pair with this key; a pair already gone is done.
base::Status wfpDeleteNode(const win::Guid& key);
// Removes every object of ours (filters, sublayer, provider); true when
// anything was there.
base::Result<bool> wfpRemove();
// Whether the full kill switch is in force: all four block-all filters
// exist. False when the engine cannot be asked.
bool wfpActive();

}  // namespace jux::guard
