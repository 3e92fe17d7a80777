// awgStack: the packet device of an AmneziaWG device, backed by a user-space
// TCP/IP stack in the same process, so that TCP streams and UDP associations
// can be opened from inside the tunnel without any adapter or route on the
// machine. One belongs to one transport and lives as long as its device.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/awg/awg.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/netio/conn.h"
#include "lib/netstack/netstack.h"

namespace jux::transport {

// Read after Close; the text of a closed file.
extern const base::Error ErrStackFileClosed;  // "file already closed"

class AWGStack {
 public:
  ~AWGStack();
  AWGStack(const AWGStack&) = delete;
  AWGStack& operator=(const AWGStack&) = delete;

  // Packet-device side, called by the AmneziaWG device.
  std::string Name() const { return "juxawg"; }
  int File() const { return -1; }  // no operating-system file
  int MTU() const { return static_cast<int>(mtu_); }
  size_t BatchSize() const { return kBatch; }
  base::Chan<awg::Event>& Events() { return events_; }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset);
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset);
  void Close();

  // Dialling side: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" to an IP
  // literal with a port.
  base::Result<netio::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                           std::string_view address);

  // The stack itself (tests listen on it to play the far side).
  netstack::Stack& Stack() { return *stack_; }
  bool HasV4() const { return hasV4_; }
  bool HasV6() const { return hasV6_; }

  // A packet device for awg::NewDevice that shares this stack; closing it
  // closes the stack.
  std::unique_ptr<awg::PacketDevice> Device(std::shared_ptr<AWGStack> self);

 private:
  static constexpr size_t kBatch = 64;
  friend base::Result<std::shared_ptr<AWGStack>> newAWGStack(const std::vector<base::IPAddr>& addrs,
                                                             int mtu, bool lowMem);
  AWGStack(int mtu, size_t queue);

  std::shared_ptr<netstack::LinkEndpoint> ep_;
  std::unique_ptr<netstack::Stack> stack_;
  base::Chan<awg::Event> events_{10};
  uint32_t mtu_;
  bool hasV4_ = false;
  bool hasV6_ = false;
  std::pair<base::Context, base::CancelFunc> life_;
  std::once_flag once_;
  // The error of a packet dropped behind others in one Read, for the next
  // call; only the device's reading task touches it.
  std::optional<base::Error> oversize_;
};

inline constexpr size_t kAWGQueue = 1024;
inline constexpr size_t kAWGQueueLowMem = 512;

// One interface (number 1) with the given host addresses, SACK on, a default
// route per family present, and one "up" event queued.
base::Result<std::shared_ptr<AWGStack>> newAWGStack(const std::vector<base::IPAddr>& addrs, int mtu,
                                                    bool lowMem);

}  // namespace jux::transport
