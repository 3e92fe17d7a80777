/*
 * Reads and writes ICMP messages for both IP versions, with the v6 flag deciding whether the
 * checksum takes in the pseudo-header. Parsing checks length and checksum before it returns
 * fields.
 */
#include "lib/netstack/wire/icmp.h"

#include <cstring>

namespace netstack::wire {

base::Result<IcmpRepr> IcmpRepr::Parse(std::span<const uint8_t> b, bool v6, const Address& src,
                                       const Address& dst) {
  if (b.size() < kHeaderLen) return base::Fail(base::Errorf("icmp: truncated header"));
  uint16_t sum =
      v6 ? TransportChecksum(src, dst, kProtoICMPv6, b) : ChecksumFinish(ChecksumAdd(0, b));
  if (sum != 0) return base::Fail(base::Errorf("icmp: bad checksum"));
  // The body points into b, so that buffer must outlive the result.
  return IcmpRepr{b[0], b[1], Load32(&b[4]), b.subspan(kHeaderLen)};
}

void IcmpRepr::Emit(std::span<uint8_t> buf, bool v6, const Address& src, const Address& dst) const {
  uint8_t* p = buf.data();
  p[0] = type;
  p[1] = code;
  // The sum below covers this field, so it must be zero first.
  Store16(p + 2, 0);
  Store32(p + 4, rest);
  if (!body.empty()) std::memcpy(p + kHeaderLen, body.data(), body.size());
  auto all = buf.first(BufferLen());
  Store16(p + 2, v6 ? TransportChecksum(src, dst, kProtoICMPv6, all)
                    : ChecksumFinish(ChecksumAdd(0, all)));
}

}  // namespace netstack::wire
