// UDP header (RFC 768). A zero checksum means "none" over IPv4 and is
// invalid over IPv6 (RFC 8200 section 8.1).
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/netstack/wire/address.h"
#include "lib/netstack/wire/checksum.h"

namespace netstack::wire {

class UdpView {
 public:
  static constexpr size_t kHeaderLen = 8;
  static base::Result<UdpView> Checked(std::span<const uint8_t> b);
  uint16_t SrcPort() const { return Load16(&b_[0]); }
  uint16_t DstPort() const { return Load16(&b_[2]); }
  uint16_t Length() const { return Load16(&b_[4]); }
  uint16_t Checksum() const { return Load16(&b_[6]); }
  std::span<const uint8_t> Payload() const { return b_.subspan(kHeaderLen, Length() - kHeaderLen); }
  bool VerifyChecksum(const Address& src, const Address& dst) const;

 private:
  explicit UdpView(std::span<const uint8_t> b) : b_(b) {}
  std::span<const uint8_t> b_;
};

struct UdpRepr {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::span<const uint8_t> payload;

  // Checks the checksum against the pseudo-header of src and dst.
  // verify_checksum false: the device that handed the datagram vouched for it.
  static base::Result<UdpRepr> Parse(const UdpView& v, const Address& src, const Address& dst,
                                     bool verify_checksum = true);
  size_t BufferLen() const { return UdpView::kHeaderLen + payload.size(); }
  // Header, payload and checksum into buf (BufferLen bytes).
  void Emit(std::span<uint8_t> buf, const Address& src, const Address& dst) const;
};

}  // namespace netstack::wire
