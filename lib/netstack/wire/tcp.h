// TCP header (RFC 9293) with the options the stack speaks: MSS, window scale
// (RFC 7323), timestamps (RFC 7323), SACK-permitted and SACK blocks (RFC 2018).
// Unknown options are skipped by their length; an option whose length is
// impossible makes the whole segment invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/netstack/wire/address.h"
#include "lib/netstack/wire/checksum.h"

namespace netstack::wire {

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpUrg = 0x20;

class TcpView {
 public:
  static constexpr size_t kMinHeaderLen = 20;
  static base::Result<TcpView> Checked(std::span<const uint8_t> b);
  uint16_t SrcPort() const { return Load16(&b_[0]); }
  uint16_t DstPort() const { return Load16(&b_[2]); }
  uint32_t Seq() const { return Load32(&b_[4]); }
  uint32_t Ack() const { return Load32(&b_[8]); }
  size_t HeaderLen() const { return (b_[12] >> 4) * 4u; }
  uint8_t Flags() const { return b_[13]; }
  uint16_t Window() const { return Load16(&b_[14]); }
  uint16_t Checksum() const { return Load16(&b_[16]); }
  uint16_t Urgent() const { return Load16(&b_[18]); }
  std::span<const uint8_t> Options() const {
    return b_.subspan(kMinHeaderLen, HeaderLen() - kMinHeaderLen);
  }
  std::span<const uint8_t> Payload() const { return b_.subspan(HeaderLen()); }
  bool VerifyChecksum(const Address& src, const Address& dst) const {
    return TransportChecksum(src, dst, kProtoTCP, b_) == 0;
  }

 private:
  explicit TcpView(std::span<const uint8_t> b) : b_(b) {}
  std::span<const uint8_t> b_;
};

struct SackBlock {
  uint32_t start = 0;  // first sequence number of the block
  uint32_t end = 0;    // one past the last
  bool operator==(const SackBlock&) const = default;
};

struct TcpRepr {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as on the wire, not scaled
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  bool sack_permitted = false;
  std::optional<std::pair<uint32_t, uint32_t>> timestamp;  // (TSval, TSecr)
  std::vector<SackBlock> sack;                             // at most 4
  std::span<const uint8_t> payload;
  // Emitted after payload, as one with it: what a sender's ring holds past
  // the end of its storage. Parse leaves it empty.
  std::span<const uint8_t> payload_tail;

  bool Has(uint8_t f) const { return flags & f; }
  size_t PayloadLen() const { return payload.size() + payload_tail.size(); }
  // Sequence space taken: payload plus one for each of SYN and FIN.
  uint32_t SegLen() const {
    return static_cast<uint32_t>(PayloadLen()) + (Has(kTcpSyn) ? 1 : 0) + (Has(kTcpFin) ? 1 : 0);
  }

  // verify_checksum false: the device that handed the segment vouched for it.
  static base::Result<TcpRepr> Parse(const TcpView& v, const Address& src, const Address& dst,
                                     bool verify_checksum = true);
  size_t HeaderLen() const;
  size_t BufferLen() const { return HeaderLen() + PayloadLen(); }
  // Header, options, payload and checksum into buf (BufferLen bytes). With
  // partial_checksum the checksum field holds only the pseudo-header's sum,
  // for a device that completes it (a segment it cuts with its offload).
  void Emit(std::span<uint8_t> buf, const Address& src, const Address& dst,
            bool partial_checksum = false) const;
};

}  // namespace netstack::wire
