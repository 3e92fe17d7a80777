// The Internet checksum (RFC 1071), summed a machine word at a time: the
// one the packet stack and the TUN device's offloads both use.
#pragma once

#include <cstdint>
#include <span>

namespace netio {

// Adds the ones'-complement sum of data, in network order, to sum (a
// running sum; fold it at the end). An odd trailing byte is padded with
// zero, so only the last piece of a sum may have an odd length.
uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data);
// Folded to 16 bits, not complemented.
uint16_t ChecksumFold(uint64_t sum);

}  // namespace netio
