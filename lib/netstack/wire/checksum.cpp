/*
 * Builds Internet checksums from running sums that start with the pseudo-header.
 */
#include "lib/netstack/wire/checksum.h"

#include "lib/netio/checksum.h"

namespace netstack::wire {

uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  return netio::ChecksumAdd(sum, data);
}

// Folding may carry again, hence the loop: 0x1ffff becomes 0x10000, then 1, and the result is
// 0xfffe.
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
