// mKCP: v2ray's reliable stream over UDP (not ikcp's wire format). One UDP
// socket and one conversation per stream; no handshake: the stream's first
// bytes ride in the first Data segment. Every datagram is
//   [obfuscation header] [security wrapper(segment)]
// and the header and wrapper are UDP mask layers ("mkcp-legacy"), taken from
// "kcpSettings" "header" and "seed" in the v2ray form, or from
// "finalmask" "udp" in the current form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/proxy/finalmask.h"

namespace proxy {

struct KcpConfig {
  uint32_t mtu = 1350;             // bytes per datagram the sender aims for
  uint32_t tti = 50;               // flush interval, ms
  uint32_t uplinkCapacity = 5;     // MB/s: the sending in-flight limit
  uint32_t downlinkCapacity = 20;  // MB/s: the advertised receive window
  bool congestion = false;
  uint32_t readBuffer = 2 << 20;   // bytes held for a slow reader
  uint32_t writeBuffer = 2 << 20;  // bytes queued before Write blocks
  uint32_t cwndMultiplier = 20;    // segments sent per flush, times the window
  // The header and wrapper of the v2ray form, innermost first; empty when the
  // masks carry them.
  std::vector<UdpMask> layers;

  // Segments in flight and the receive window, in segments.
  uint32_t SendingInFlight() const;
  uint32_t ReceivingWindow() const;
};

// Reads "kcpSettings" of a stream settings object (ss) for the network "kcp"
// or "mkcp", given its already parsed masks.
base::Result<KcpConfig> ParseKcpSettings(const nlohmann::json& ss, std::string_view where,
                                         const FinalMaskConfig& masks);

// Opens an mKCP stream to address ("host:port") over a UDP socket from dial,
// with the config's layers and then the masks' UDP layers beneath it. A
// stream that hears nothing back within the handshake limit (handshake.h,
// on limitClock, else clock) of its first data fails.
base::Result<netio::ConnPtr> DialKcp(const base::Context& ctx, const KcpConfig& cfg,
                                     const FinalMaskConfig& masks, const netio::Dialer& dial,
                                     std::string_view address, base::Clock& clock,
                                     base::Clock* limitClock = nullptr);

// The stream over a datagram socket the caller opened (tests, other
// carriers); overhead is what the socket's layers add to each datagram.
netio::ConnPtr NewKcpConn(netio::PacketConnPtr pc, netio::Addr remote, const KcpConfig& cfg,
                          size_t overhead, base::Clock& clock, uint16_t conv,
                          base::Clock* limitClock = nullptr);

// The protocol state of one conversation, without tasks or locks: segments
// in through Input, out through the output function, time given in ms since
// the conversation began. Exposed for tests that drive two ends over a lossy
// link in simulated time.
class KcpSession {
 public:
  enum class State { kActive, kReadyToClose, kPeerClosed, kTerminating, kPeerTerminating, kTerminated };
  using Output = std::function<void(std::span<const uint8_t> segment)>;

  KcpSession(uint16_t conv, const KcpConfig& cfg, size_t overhead, Output out);
  ~KcpSession();

  // One received datagram's segments (after the layers).
  void Input(std::span<const uint8_t> data, uint32_t now);
  // The periodic work: acknowledgements, (re)transmission, pings, closing.
  void Flush(uint32_t now);
  // Queues up to data.size() bytes; how many it took (0: the queue is full).
  size_t Push(std::span<const uint8_t> data);
  // Takes received bytes in order; 0 when none are ready.
  size_t Read(std::span<uint8_t> buf);
  // Starts the closing handshake (Close of the stream).
  void Close(uint32_t now);
  // Ends at once, without the closing handshake.
  void Abort(uint32_t now);

  State state() const;
  bool Readable() const;         // Read would return bytes
  bool ReadEnded() const;        // no more bytes will come
  bool Writable() const;         // Push may take bytes
  bool WriteEnded() const;       // Push will never take bytes again
  bool NeedsFlush() const;       // data or acknowledgements pending: flush every tti
  uint32_t Rto() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace proxy
