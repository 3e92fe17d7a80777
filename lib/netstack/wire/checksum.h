// The Internet checksum (RFC 1071): a ones'-complement sum of 16-bit words,
// accumulated wide and folded at the end. Pseudo-headers of RFC 793/768
// (IPv4) and RFC 8200 section 8.1 (IPv6) feed the transport checksums.
#pragma once

#include <cstdint>
#include <span>

#include "lib/netstack/wire/address.h"

namespace netstack::wire {

// Adds the bytes to a running sum (an odd trailing byte is padded with zero).
uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data);
// Folds to 16 bits and complements: the value to store in a header.
uint16_t ChecksumFinish(uint64_t sum);
// Sum of the pseudo-header for a transport segment of `length` bytes.
uint64_t PseudoHeaderSum(const Address& src, const Address& dst, uint8_t protocol, uint32_t length);

// Checksum of a transport segment including its pseudo-header; a segment
// whose checksum field is right gives 0 here.
inline uint16_t TransportChecksum(const Address& src, const Address& dst, uint8_t protocol,
                                  std::span<const uint8_t> segment) {
  return ChecksumFinish(ChecksumAdd(
      PseudoHeaderSum(src, dst, protocol, static_cast<uint32_t>(segment.size())), segment));
}

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// IP protocol numbers.
inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

}  // namespace netstack::wire
