// Wintun: a layer-3 virtual adapter with a packet session whose rings the
// caller reads and writes one IP packet at a time. Two implementations: an
// in-memory one whose far side (the "system" end of the adapter) tests drive
// directly, and the Linux TUN device (IFF_TUN | IFF_NO_PI), so that real
// kernel traffic flows through the adapter.
//
// Errors are the platform's codes: kErrorNoMoreItems for an empty receive
// ring, kErrorHandleEof once the session has ended, kErrorBufferOverflow for
// a full send ring. One task may receive while another sends; End or Close
// may come from any task.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/win/guid.h"
#include "lib/win/iphelper_tables.h"
#include "lib/win/win_errors.h"

namespace win {

constexpr uint32_t kErrorHandleEof = 38;
constexpr uint32_t kErrorBufferOverflow = 111;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorInvalidData = 13;

template <typename T>
using WinResult = std::expected<T, uint32_t>;

// A started packet session. Received packets stay valid until released;
// allocated packets until sent.
class WintunSession {
 public:
  virtual ~WintunSession() = default;
  // The next received packet, or kErrorNoMoreItems / kErrorHandleEof.
  virtual WinResult<std::span<const uint8_t>> ReceivePacket() = 0;
  virtual void ReleaseReceivePacket(std::span<const uint8_t> packet) = 0;
  // A send slot of size bytes, or kErrorBufferOverflow / kErrorHandleEof.
  virtual WinResult<std::span<uint8_t>> AllocateSendPacket(uint32_t size) = 0;
  virtual void SendPacket(std::span<uint8_t> packet) = 0;
  // Segmentation offload, which the Linux TUN device has and the Windows
  // driver has not: the largest packet ReceivePacket may hand (a TCP segment
  // of many MTU-sized ones) and SendSegment may take; 0 where every packet
  // fits the MTU.
  virtual uint32_t MaxSegmentSize() { return 0; }
  // Sends an allocated TCP segment longer than the MTU, which the device
  // cuts into pieces of mss payload bytes, computing their checksums (the
  // segment's own need not be complete); where MaxSegmentSize() is 0, the
  // packet goes out as SendPacket would send it.
  virtual void SendSegment(std::span<uint8_t> packet, uint16_t mss) { SendPacket(packet); }
  // Whether the system computed or checked the transport checksum of the
  // packet ReceivePacket handed last (the Linux TUN device says so with its
  // offloads), so the reader need not check it again. Such a packet's
  // checksum field may hold only the pseudo-header's sum, as the kernel
  // leaves it for a device that offloads checksums.
  virtual bool ReceivedChecksumVouched() { return false; }
  // The read-wait event: kWaitObject0 when packets may be waiting,
  // kWaitTimeout after ms milliseconds, another code when the wait failed.
  virtual uint32_t WaitReadEvent(uint32_t ms) = 0;
  // Ends the session; a waiting WaitReadEvent returns. Idempotent.
  virtual void End() = 0;
};

class WintunAdapter {
 public:
  virtual ~WintunAdapter() = default;
  virtual uint64_t GetLUID() = 0;
  virtual WinResult<std::unique_ptr<WintunSession>> StartSession(uint32_t capacity) = 0;
  // Closes the adapter (a created one disappears). Idempotent.
  virtual uint32_t Close() = 0;
};

class Wintun {
 public:
  virtual ~Wintun() = default;
  // requested: the adapter's GUID, or none for one the system picks.
  virtual WinResult<std::unique_ptr<WintunAdapter>> CreateAdapter(const std::string& name,
                                                                  const std::string& tunnelType,
                                                                  const Guid* requested) = 0;
  virtual WinResult<std::unique_ptr<WintunAdapter>> OpenAdapter(const std::string& name) = 0;
};

// In-memory adapters. The far side: Deliver puts a packet into an adapter's
// receive ring (as the system sending into the adapter), Sent takes what the
// session sent. Faults make the next calls of a kind fail with a code.
class MemoryWintun : public Wintun {
 public:
  struct Created {
    std::string name, tunnelType;
    std::optional<Guid> guid;  // none: the system picked one
  };
  MemoryWintun();

  WinResult<std::unique_ptr<WintunAdapter>> CreateAdapter(const std::string& name,
                                                          const std::string& tunnelType,
                                                          const Guid* requested) override;
  WinResult<std::unique_ptr<WintunAdapter>> OpenAdapter(const std::string& name) override;

  // An adapter that already exists (left by another run); OpenAdapter finds it.
  void AddExisting(const std::string& name);
  // Every CreateAdapter call, in order (failed ones included).
  std::vector<Created> Creations();
  // kind: "create-guid" (creation with a GUID), "create" (without), "open",
  // "session", "receive", "send"; kNoError clears it.
  void Fail(const std::string& kind, uint32_t code);

  bool Deliver(const std::string& name, std::vector<uint8_t> packet);
  std::vector<std::vector<uint8_t>> Sent(const std::string& name);
  // Adapters that exist now (created and not closed, or existing).
  std::vector<std::string> Adapters();

  struct State;

 private:
  uint32_t faultLocked(const std::string& kind) const;
  std::shared_ptr<State> s_;
  friend class MemoryAdapter;
};

// The Linux TUN device. Adapters are created in network namespace netns
// ("" for the process's own); the GUID and tunnel type are recorded only.
// The device is opened with its TCP offloads where the kernel grants them
// (lib/netio/tun_offload.h): sessions then hand and take segments of up to
// 64 KiB, and say which packets' checksums the kernel vouched for.
// Needs /dev/net/tun and CAP_NET_ADMIN.
class LinuxTunWintun : public Wintun {
 public:
  explicit LinuxTunWintun(std::string netns = "") : netns_(std::move(netns)) {}
  WinResult<std::unique_ptr<WintunAdapter>> CreateAdapter(const std::string& name,
                                                          const std::string& tunnelType,
                                                          const Guid* requested) override;
  // Attaches to an existing persistent TUN device of that name.
  WinResult<std::unique_ptr<WintunAdapter>> OpenAdapter(const std::string& name) override;

 private:
  WinResult<std::unique_ptr<WintunAdapter>> open(const std::string& name, bool create);
  std::string netns_;
};

// The process-wide Wintun: the TUN device. Where it cannot be made (no
// /dev/net/tun, no CAP_NET_ADMIN) adapters fail to be created and opened, as
// the real driver's do without rights; there is no silent in-memory stand-in.
Wintun& SystemWintun();

}  // namespace win
