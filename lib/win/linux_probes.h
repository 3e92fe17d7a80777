// ping's and arp's answers from the network of the namespace the calling
// task runs in: ICMP echo (a ping socket, or a raw one where only that is
// allowed) and the kernel's IPv4 neighbour table.
#pragma once

#include "lib/win/child_programs.h"

namespace win {

class LinuxMachineProbes : public MachineProbes {
 public:
  std::optional<std::chrono::milliseconds> Echo(const base::Context& ctx,
                                                const base::IPAddr& address,
                                                std::chrono::milliseconds timeout) override;
  std::optional<std::string> Neighbor(const base::IPAddr& address) override;
};

}  // namespace win
