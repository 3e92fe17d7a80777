/*
 * Validates, decodes and writes the fixed IPv6 header, and walks extension headers to find the
 * upper-layer protocol. The view's checks come first, then its next-header value and payload can
 * feed the walk.
 */
#include "lib/netstack/wire/ipv6.h"

#include <cstring>

namespace netstack::wire {

base::Result<Ipv6View> Ipv6View::Checked(std::span<const uint8_t> b) {
  if (b.size() < kHeaderLen) return base::Fail(base::Errorf("ipv6: truncated header"));
  Ipv6View v(b);
  if (v.Version() != 6) return base::Fail(base::Errorf("ipv6: version {}", v.Version()));
  // Bytes beyond the stated payload are allowed, and Payload() cuts them off.
  if (kHeaderLen + v.PayloadLen() > b.size())
    return base::Fail(base::Errorf("ipv6: payload length {} beyond the packet", v.PayloadLen()));
  return v;
}

Ipv6Repr Ipv6Repr::Parse(const Ipv6View& v) {
  Ipv6Repr r;
  r.src = v.Src();
  r.dst = v.Dst();
  r.next_header = v.NextHeader();
  r.hop_limit = v.HopLimit();
  r.payload_len = v.PayloadLen();
  return r;
}

void Ipv6Repr::Emit(std::span<uint8_t> buf) const {
  uint8_t* p = buf.data();
  // Sets version 6 in the top four bits and leaves traffic class and flow label zero.
  Store32(p, 6u << 28);
  Store16(p + 4, static_cast<uint16_t>(payload_len));
  p[6] = next_header;
  p[7] = hop_limit;
  std::memcpy(p + 8, src.Bytes().data(), 16);
  std::memcpy(p + 24, dst.Bytes().data(), 16);
}

base::Result<UpperLayer> SkipExtensionHeaders(uint8_t next, std::span<const uint8_t> payload) {
  constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOpts = 60, kNoNext = 59;
  // The final round is needed to return the upper layer, so at most seven extension headers can be
  // skipped.
  for (int i = 0; i < 8; i++) {
    switch (next) {
      case kHopByHop:
      case kRouting:
      case kDestOpts: {
        if (payload.size() < 8) return base::Fail(base::Errorf("ipv6: truncated extension header"));
        // The length byte leaves out the first 8 bytes: 0 means 8 bytes and 2 means 24.
        size_t len = (payload[1] + 1u) * 8;
        if (len > payload.size())
          return base::Fail(base::Errorf("ipv6: extension header beyond the packet"));
        // A routing header with segments left would have us forward: refuse.
        if (next == kRouting && payload[3] != 0)
          return base::Fail(base::Errorf("ipv6: routing header with segments left"));
        next = payload[0];
        payload = payload.subspan(len);
        break;
      }
      case kFragment:
        return base::Fail(base::Errorf("ipv6: fragments are not reassembled"));
      case kNoNext:
        return base::Fail(base::Errorf("ipv6: no next header"));
      default:
        // Any value not listed above ends the walk, so the caller must handle protocols it does
        // not know.
        return UpperLayer{next, payload};
    }
  }
  return base::Fail(base::Errorf("ipv6: too many extension headers"));
}

}  // namespace netstack::wire
