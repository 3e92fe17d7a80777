// One Wintun adapter with an open packet session: the packet stack's only
// way to the machine. Read runs on the inbound pump, Write on the outbound
// pump; Stop on any task, Close once both pumps have stopped.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/win/wintun.h"

namespace jux::tun {

// "tun: адаптер Wintun закрыт": final; the pumps stop on it.
extern const base::Error ErrAdapterClosed;

class device {
 public:
  ~device();
  // One packet per call; 0 with no error when nothing came within 500 ms.
  // A longer packet is cut to the buffer.
  // checksummed, when given, is set to whether the system vouched for the
  // packet's transport checksum: the stack then need not check it, and its
  // field may hold only the pseudo-header's sum.
  base::Result<size_t> Read(std::span<uint8_t> buf, bool* checksummed = nullptr) {
    return read(buf, true, checksummed);
  }
  // The next packet where the adapter holds it, valid until Release; empty
  // with no error when nothing came (within 500 ms with wait). Several may
  // be held at once.
  base::Result<std::span<const uint8_t>> Receive(bool wait, bool* checksummed = nullptr);
  void Release(std::span<const uint8_t> packet) { session_->ReleaseReceivePacket(packet); }
  // As Read, without waiting: 0 when nothing is queued.
  base::Result<size_t> TryRead(std::span<uint8_t> buf, bool* checksummed = nullptr) {
    return read(buf, false, checksummed);
  }
  // 0 with no error when the send ring was full and the packet dropped.
  // gso_size: a TCP segment longer than the MTU, for the adapter to cut into
  // pieces of that much payload (only where MaxSegment() is not 0).
  base::Result<size_t> Write(std::span<const uint8_t> packet, uint16_t gso_size = 0);
  // The largest packet the adapter hands and takes with its segmentation
  // offload; 0 where every packet fits the MTU.
  uint32_t MaxSegment() const { return session_->MaxSegmentSize(); }
  // Ends the session: a waiting Read returns, and Read and Write fail with
  // ErrAdapterClosed from now on. Frees nothing, so it may race them.
  void Stop();
  // Closes the adapter; no Read or Write may be running.
  base::Status Close();
  const std::string& Name() const { return name_; }
  uint64_t LUID() const { return luid_; }

 private:
  base::Result<size_t> read(std::span<uint8_t> buf, bool wait, bool* checksummed);
  friend base::Result<std::unique_ptr<device>> openDevice(win::Wintun& w, const std::string& name);
  std::unique_ptr<win::WintunAdapter> adapter_;
  std::unique_ptr<win::WintunSession> session_;
  std::string name_;
  uint64_t luid_ = 0;
  std::atomic<bool> closed_{false};
};

// Creates (with the fixed GUID unless the after-crash flag was set) or opens
// the adapter and starts its session.
base::Result<std::unique_ptr<device>> openDevice(win::Wintun& w, const std::string& name);

}  // namespace jux::tun
