/*
 * Decodes TCP segments into a field-by-field form and writes that form back out. TcpView::Checked
 * bounds the header, after which TcpRepr::Parse checks checksum and ports and walks the options.
 * For output, HeaderLen works out the option space and Emit fills it, so the two must agree on
 * every option's size and padding. Payloads are spans into the caller's memory and are not copied
 * until Emit.
 */
#include "lib/netstack/wire/tcp.h"

#include <cstring>

namespace netstack::wire {

namespace {
constexpr uint8_t kOptEnd = 0, kOptNop = 1, kOptMss = 2, kOptWs = 3, kOptSackPerm = 4, kOptSack = 5,
                  kOptTs = 8;
}

base::Result<TcpView> TcpView::Checked(std::span<const uint8_t> b) {
  if (b.size() < kMinHeaderLen) return base::Fail(base::Errorf("tcp: truncated header"));
  TcpView v(b);
  // The data offset counts 4-byte words and can claim up to 60 bytes, so it is checked against
  // both the minimum and the buffer before Options() or Payload() use it.
  if (v.HeaderLen() < kMinHeaderLen || v.HeaderLen() > b.size())
    return base::Fail(base::Errorf("tcp: bad data offset {}", v.HeaderLen()));
  return v;
}

base::Result<TcpRepr> TcpRepr::Parse(const TcpView& v, const Address& src, const Address& dst,
                                     bool verify_checksum) {
  if (verify_checksum && !v.VerifyChecksum(src, dst))
    return base::Fail(base::Errorf("tcp: bad checksum"));
  if (v.SrcPort() == 0 || v.DstPort() == 0) return base::Fail(base::Errorf("tcp: port 0"));
  TcpRepr r;
  r.src_port = v.SrcPort();
  r.dst_port = v.DstPort();
  r.seq = v.Seq();
  r.ack = v.Ack();
  // Keeps the six flags from FIN to URG and drops the top two bits of the byte.
  r.flags = v.Flags() & 0x3f;
  r.window = v.Window();
  r.payload = v.Payload();
  auto o = v.Options();
  while (!o.empty()) {
    uint8_t kind = o[0];
    // Whatever follows the end marker is padding and is not examined.
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      o = o.subspan(1);
      continue;
    }
    // The length includes the kind and length bytes. A value under 2 would make len - 2 wrap
    // around, and 0 would never advance the loop.
    if (o.size() < 2 || o[1] < 2 || o[1] > o.size())
      return base::Fail(base::Errorf("tcp: bad option length"));
    size_t len = o[1];
    auto body = o.subspan(2, len - 2);
    switch (kind) {
      case kOptMss:
        if (len != 4) return base::Fail(base::Errorf("tcp: bad MSS option"));
        r.mss = Load16(body.data());
        break;
      case kOptWs:
        if (len != 3) return base::Fail(base::Errorf("tcp: bad window scale option"));
        r.window_scale = std::min<uint8_t>(body[0], 14);  // RFC 7323 2.3
        break;
      case kOptSackPerm:
        if (len != 2) return base::Fail(base::Errorf("tcp: bad SACK-permitted option"));
        r.sack_permitted = true;
        break;
      case kOptSack:
        // Each block is two 32-bit sequence numbers, so one block gives length 10 and four give
        // 34, the most that fits in 40 bytes of options.
        if ((len - 2) % 8 != 0 || len == 2) return base::Fail(base::Errorf("tcp: bad SACK option"));
        for (size_t i = 0; i + 8 <= body.size(); i += 8)
          r.sack.push_back({Load32(&body[i]), Load32(&body[i + 4])});
        break;
      case kOptTs:
        if (len != 10) return base::Fail(base::Errorf("tcp: bad timestamp option"));
        r.timestamp = std::pair{Load32(&body[0]), Load32(&body[4])};
        break;
      default:
        break;
    }
    o = o.subspan(len);
  }
  return r;
}

// Every addition is a multiple of 4, as the data offset requires. A SYN with MSS, window scale,
// timestamps and SACK-permitted takes 20 + 4 + 4 + 12 = 40 bytes.
size_t TcpRepr::HeaderLen() const {
  size_t n = TcpView::kMinHeaderLen;
  if (mss) n += 4;
  if (window_scale) n += 4;  // NOP + 3
  if (timestamp)
    n += 12;  // 2 NOP + 10 (or SACK-permitted + 10)
  else if (sack_permitted)
    n += 4;
  if (!sack.empty()) n += 4 + 8 * sack.size();  // 2 NOP + 2 + blocks
  return n;
}

void TcpRepr::Emit(std::span<uint8_t> buf, const Address& src, const Address& dst,
                   bool partial_checksum) const {
  uint8_t* p = buf.data();
  size_t hl = HeaderLen();
  Store16(p, src_port);
  Store16(p + 2, dst_port);
  Store32(p + 4, seq);
  Store32(p + 8, ack);
  // The offset goes in the high nibble: 40 bytes is 10 words, stored as 0xa0. It tops out at 60
  // bytes, so with timestamps only three SACK blocks fit (20 + 12 + 4 + 24).
  p[12] = static_cast<uint8_t>((hl / 4) << 4);
  p[13] = flags;
  Store16(p + 14, window);
  // Must be zero while the full checksum is computed over the segment.
  Store16(p + 16, 0);
  Store16(p + 18, 0);
  uint8_t* o = p + TcpView::kMinHeaderLen;
  if (mss) {
    o[0] = kOptMss;
    o[1] = 4;
    Store16(o + 2, *mss);
    o += 4;
  }
  // Linux's layout: MSS, SACK-permitted in the two bytes that would
  // otherwise be NOPs before the timestamps, then the window scale.
  if (timestamp) {
    if (sack_permitted) {
      o[0] = kOptSackPerm;
      o[1] = 2;
    } else {
      o[0] = kOptNop;
      o[1] = kOptNop;
    }
    o[2] = kOptTs;
    o[3] = 10;
    Store32(o + 4, timestamp->first);
    Store32(o + 8, timestamp->second);
    o += 12;
  } else if (sack_permitted) {
    o[0] = kOptNop;
    o[1] = kOptNop;
    o[2] = kOptSackPerm;
    o[3] = 2;
    o += 4;
  }
  if (window_scale) {
    // The leading NOP pads this 3-byte option to 4.
    o[0] = kOptNop;
    o[1] = kOptWs;
    o[2] = 3;
    o[3] = *window_scale;
    o += 4;
  }
  if (!sack.empty()) {
    o[0] = kOptNop;
    o[1] = kOptNop;
    o[2] = kOptSack;
    // Counts the kind and length bytes but not the NOPs: two blocks give 18.
    o[3] = static_cast<uint8_t>(2 + 8 * sack.size());
    o += 4;
    for (const auto& b : sack) {
      Store32(o, b.start);
      Store32(o + 4, b.end);
      o += 8;
    }
  }
  if (!payload.empty()) std::memcpy(p + hl, payload.data(), payload.size());
  if (!payload_tail.empty())
    std::memcpy(p + hl + payload.size(), payload_tail.data(), payload_tail.size());
  uint32_t len = static_cast<uint32_t>(hl + PayloadLen());
  if (partial_checksum) {
    uint64_t sum = PseudoHeaderSum(src, dst, kProtoTCP, len);
    // ChecksumFinish complements its result, so the second complement restores the plain folded
    // sum for the device to add to.
    Store16(p + 16, static_cast<uint16_t>(~ChecksumFinish(sum)));
    return;
  }
  // buf may be longer than the segment, so only the len bytes just written are summed.
  Store16(p + 16, TransportChecksum(src, dst, kProtoTCP, buf.first(len)));
}

}  // namespace netstack::wire
