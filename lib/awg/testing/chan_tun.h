// A PacketDevice over channels, for tests: the test pushes IP packets into
// `to_device` (the device reads them as if from an adapter) and takes what the
// device decrypted from `from_device`.
#pragma once

#include <memory>
#include <vector>

#include "lib/awg/awg.h"
#include "lib/base/chan.h"

namespace awg::testing {

struct ChanTunQueues {
  base::Chan<std::vector<uint8_t>> to_device{1024};
  base::Chan<std::vector<uint8_t>> from_device{1024};
  base::Chan<Event> events{10};
};

struct ChanTun {
  std::unique_ptr<PacketDevice> device;  // hand to NewDevice
  std::shared_ptr<ChanTunQueues> queues;
};

ChanTun NewChanTun(int mtu = 1420);

}  // namespace awg::testing
