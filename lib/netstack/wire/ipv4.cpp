/*
 * Validates, decodes and writes IPv4 headers. Ipv4View::Checked is the way to get a view, and its
 * length checks are what let the accessors index without tests. Ipv4Repr::Parse then verifies the
 * checksum and copies the fields out.
 */
#include "lib/netstack/wire/ipv4.h"

#include <cstring>

namespace netstack::wire {

base::Result<Ipv4View> Ipv4View::Checked(std::span<const uint8_t> b) {
  if (b.size() < kMinHeaderLen) return base::Fail(base::Errorf("ipv4: truncated header"));
  Ipv4View v(b);
  if (v.Version() != 4) return base::Fail(base::Errorf("ipv4: version {}", v.Version()));
  // The length nibble counts 4-byte words, so 5 means 20 bytes and 15 means 60.
  if (v.HeaderLen() < kMinHeaderLen || v.HeaderLen() > b.size())
    return base::Fail(base::Errorf("ipv4: bad header length {}", v.HeaderLen()));
  if (v.TotalLen() < v.HeaderLen() || v.TotalLen() > b.size())
    return base::Fail(base::Errorf("ipv4: bad total length {}", v.TotalLen()));
  return v;
}

bool Ipv4View::VerifyChecksum() const {
  return ChecksumFinish(ChecksumAdd(0, b_.first(HeaderLen()))) == 0;
}

base::Result<Ipv4Repr> Ipv4Repr::Parse(const Ipv4View& v) {
  if (!v.VerifyChecksum()) return base::Fail(base::Errorf("ipv4: bad checksum"));
  // A first fragment has offset 0 but more to follow, and a last one the reverse, so both tests
  // are needed.
  if (v.MoreFrags() || v.FragOffset() != 0)
    return base::Fail(base::Errorf("ipv4: fragments are not reassembled"));
  Ipv4Repr r;
  r.src = v.Src();
  r.dst = v.Dst();
  r.protocol = v.Protocol();
  r.ttl = v.Ttl();
  r.tos = v.Tos();
  r.ident = v.Ident();
  r.dont_frag = v.DontFrag();
  r.payload_len = v.TotalLen() - v.HeaderLen();
  return r;
}

void Ipv4Repr::Emit(std::span<uint8_t> buf) const {
  uint8_t* p = buf.data();
  // Version 4 and a header of five words, 20 bytes.
  p[0] = 0x45;
  p[1] = tos;
  Store16(p + 2, static_cast<uint16_t>(kHeaderLen + payload_len));
  Store16(p + 4, ident);
  Store16(p + 6, dont_frag ? 0x4000 : 0);
  p[8] = ttl;
  p[9] = protocol;
  Store16(p + 10, 0);
  // Both addresses must be IPv4, as exactly 4 bytes of each are copied.
  std::memcpy(p + 12, src.Bytes().data(), 4);
  std::memcpy(p + 16, dst.Bytes().data(), 4);
  Store16(p + 10, ChecksumFinish(ChecksumAdd(0, buf.first(kHeaderLen))));
}

}  // namespace netstack::wire
