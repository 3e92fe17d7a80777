// A PacketDevice on a real Linux TUN device, for tests that put the kernel's
// own TCP and ICMP on the inner side of our device. Created in the network
// namespace of the calling thread. It reports no events: the test brings the
// device up itself, from the namespace its sockets belong in.
#pragma once

#include <memory>
#include <string>

#include "lib/awg/awg.h"

namespace awg::testing {

base::Result<std::unique_ptr<PacketDevice>> OpenTun(const std::string& name, int mtu);

}  // namespace awg::testing
