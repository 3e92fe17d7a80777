// The plain dialer: a direct TCP or UDP connection with a fixed connect
// time-out, for reaching an outside host without a proxy and without the
// system's own resolver (host names go to the operating system's).
#pragma once

#include <functional>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"

namespace jux::netx {

// Given each new socket before it connects, with the network and address.
using ControlFunc =
    std::function<base::Status(int fd, std::string_view network, std::string_view address)>;

// The process-wide socket-control hook; empty unless set. Every plain dialer
// of the system passes it on.
void SetControlHook(ControlFunc fn);
ControlFunc ControlHook();

// The connect time-out of DialContext.
inline constexpr base::Duration kDialTimeout = base::seconds(10);

// A dialer with this connect time-out and the control hook as it is now.
netio::Dialer Dialer(base::Duration timeout);

// Connects within 10 s (and the context), with the control hook when set.
// The dial error comes back unchanged.
base::Result<netio::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                         std::string_view address);

}  // namespace jux::netx
