// The copy between an inbound's client and the outbound's connection, with
// the policy's time limits: connIdle ends a connection without traffic either
// way; once one direction has ended, the other goes on while it moves and
// ends after downlinkOnly (the upload ended) or uplinkOnly (the download
// ended) without traffic.
#pragma once

#include "lib/base/clock.h"
#include "lib/netio/conn.h"
#include "lib/proxy/config.h"
#include "lib/proxy/workers.h"

namespace proxy {

// Returns when both directions are done (or cut); closes neither connection
// unless a limit or a failure cuts them. Runs the upload on a task of its own
// from workers (a thread of its own when null or closed), the download on the
// caller's.
void Relay(netio::Conn& client, netio::Conn& remote, const PolicyLevel& policy, base::Clock& clock,
           Workers* workers = nullptr);

}  // namespace proxy
