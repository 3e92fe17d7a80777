// IPv6 header (RFC 8200) and the walk over extension headers to the upper
// layer. Fragments stop the walk (the stack reassembles them); hop-by-hop, routing (segments left 0)
// and destination options are skipped.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/netstack/wire/address.h"
#include "lib/netstack/wire/checksum.h"

namespace netstack::wire {

class Ipv6View {
 public:
  static constexpr size_t kHeaderLen = 40;
  static base::Result<Ipv6View> Checked(std::span<const uint8_t> b);

  uint8_t Version() const { return b_[0] >> 4; }
  uint8_t TrafficClass() const { return static_cast<uint8_t>((Load16(&b_[0]) >> 4) & 0xff); }
  uint32_t FlowLabel() const { return Load32(&b_[0]) & 0xfffff; }
  uint16_t PayloadLen() const { return Load16(&b_[4]); }
  uint8_t NextHeader() const { return b_[6]; }
  uint8_t HopLimit() const { return b_[7]; }
  Address Src() const { return Address::FromV6Bytes(b_.subspan(8, 16)); }
  Address Dst() const { return Address::FromV6Bytes(b_.subspan(24, 16)); }
  std::span<const uint8_t> Payload() const { return b_.subspan(kHeaderLen, PayloadLen()); }

 private:
  explicit Ipv6View(std::span<const uint8_t> b) : b_(b) {}
  std::span<const uint8_t> b_;
};

struct Ipv6Repr {
  Address src, dst;
  uint8_t next_header = 0;
  uint8_t hop_limit = 64;
  size_t payload_len = 0;

  static constexpr size_t kHeaderLen = 40;
  static Ipv6Repr Parse(const Ipv6View& v);
  size_t BufferLen() const { return kHeaderLen; }
  void Emit(std::span<uint8_t> buf) const;
};

// The upper-layer protocol and its bytes after the extension headers.
struct UpperLayer {
  uint8_t protocol;
  std::span<const uint8_t> payload;
};
base::Result<UpperLayer> SkipExtensionHeaders(uint8_t next_header,
                                              std::span<const uint8_t> payload);

}  // namespace netstack::wire
