// IPv4 header (RFC 791). The receiver's checks (RFC 1122 section 3.2.1):
// version, header length, total length within the buffer, header checksum.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/netstack/wire/address.h"
#include "lib/netstack/wire/checksum.h"

namespace netstack::wire {

class Ipv4View {
 public:
  static constexpr size_t kMinHeaderLen = 20;
  // Checks that the header and the total length fit the buffer.
  static base::Result<Ipv4View> Checked(std::span<const uint8_t> b);

  uint8_t Version() const { return b_[0] >> 4; }
  size_t HeaderLen() const { return (b_[0] & 0x0f) * 4u; }
  uint8_t Tos() const { return b_[1]; }
  uint16_t TotalLen() const { return Load16(&b_[2]); }
  uint16_t Ident() const { return Load16(&b_[4]); }
  bool DontFrag() const { return b_[6] & 0x40; }
  bool MoreFrags() const { return b_[6] & 0x20; }
  uint16_t FragOffset() const { return (Load16(&b_[6]) & 0x1fff) * 8; }
  uint8_t Ttl() const { return b_[8]; }
  uint8_t Protocol() const { return b_[9]; }
  uint16_t Checksum() const { return Load16(&b_[10]); }
  Address Src() const { return Address::FromV4Bytes(b_.subspan(12, 4)); }
  Address Dst() const { return Address::FromV4Bytes(b_.subspan(16, 4)); }
  bool VerifyChecksum() const;
  // The bytes after the header up to the total length (padding cut off).
  std::span<const uint8_t> Payload() const {
    return b_.subspan(HeaderLen(), TotalLen() - HeaderLen());
  }

 private:
  explicit Ipv4View(std::span<const uint8_t> b) : b_(b) {}
  std::span<const uint8_t> b_;
};

// A header without options.
struct Ipv4Repr {
  Address src, dst;
  uint8_t protocol = 0;
  uint8_t ttl = 64;
  uint8_t tos = 0;
  uint16_t ident = 0;
  bool dont_frag = true;
  size_t payload_len = 0;

  static constexpr size_t kHeaderLen = 20;
  // Accepts an unfragmented packet with a right checksum.
  static base::Result<Ipv4Repr> Parse(const Ipv4View& v);
  size_t BufferLen() const { return kHeaderLen; }
  // Writes the 20-byte header with its checksum into buf.
  void Emit(std::span<uint8_t> buf) const;
};

}  // namespace netstack::wire
