/*
 * Checks received UDP datagrams and writes outgoing ones. A span passes Checked first, which
 * bounds the length field so that the checksum and payload slices stay inside it; Parse then
 * judges checksum and port, and Emit is the reverse path.
 */
#include "lib/netstack/wire/udp.h"

#include <cstring>

namespace netstack::wire {

base::Result<UdpView> UdpView::Checked(std::span<const uint8_t> b) {
  if (b.size() < kHeaderLen) return base::Fail(base::Errorf("udp: truncated header"));
  UdpView v(b);
  // Bytes past Length() are allowed and ignored: a 20-byte span with length 13 yields 5 payload
  // bytes.
  if (v.Length() < kHeaderLen || v.Length() > b.size())
    return base::Fail(base::Errorf("udp: bad length {}", v.Length()));
  return v;
}

bool UdpView::VerifyChecksum(const Address& src, const Address& dst) const {
  if (Checksum() == 0) return src.IsV4();
  return TransportChecksum(src, dst, kProtoUDP, b_.first(Length())) == 0;
}

base::Result<UdpRepr> UdpRepr::Parse(const UdpView& v, const Address& src, const Address& dst,
                                     bool verify_checksum) {
  if (verify_checksum && !v.VerifyChecksum(src, dst))
    return base::Fail(base::Errorf("udp: bad checksum"));
  if (v.DstPort() == 0) return base::Fail(base::Errorf("udp: destination port 0"));
  return UdpRepr{v.SrcPort(), v.DstPort(), v.Payload()};
}

void UdpRepr::Emit(std::span<uint8_t> buf, const Address& src, const Address& dst) const {
  uint8_t* p = buf.data();
  Store16(p, src_port);
  Store16(p + 2, dst_port);
  Store16(p + 4, static_cast<uint16_t>(BufferLen()));
  Store16(p + 6, 0);
  if (!payload.empty()) std::memcpy(p + UdpView::kHeaderLen, payload.data(), payload.size());
  uint16_t sum = TransportChecksum(src, dst, kProtoUDP, buf.first(BufferLen()));
  // A computed sum of 0 goes out as 0xffff, its ones' complement equal, because 0 on the wire
  // means no checksum.
  Store16(p + 6, sum == 0 ? 0xffff : sum);
}

}  // namespace netstack::wire
