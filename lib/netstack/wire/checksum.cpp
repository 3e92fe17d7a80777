#include "lib/netstack/wire/checksum.h"

#include <cstring>

namespace netstack::wire {

uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // 32-bit big-endian chunks into a 64-bit accumulator: no carry is lost
  // before the fold for any packet size we handle.
  while (n >= 4) {
    sum += Load32(p);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += Load16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += uint32_t(p[0]) << 8;
  return sum;
}

uint16_t ChecksumFinish(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint64_t PseudoHeaderSum(const Address& src, const Address& dst, uint8_t protocol,
                         uint32_t length) {
  uint64_t sum = ChecksumAdd(0, src.Bytes());
  sum = ChecksumAdd(sum, dst.Bytes());
  return sum + protocol + (length >> 16) + (length & 0xffff);
}

}  // namespace netstack::wire
