// The standard Bind: one IPv4 and one IPv6 UDP socket on the same port (the
// IPv6 one with IPV6_V6ONLY), either of which may be missing on a host
// without that family. Each socket's ReceiveFunc blocks in poll together with
// an eventfd that Close signals.
#pragma once

#include <memory>

#include "lib/awg/awg.h"

namespace awg {

std::unique_ptr<Bind> NewUDPBind();

}  // namespace awg
