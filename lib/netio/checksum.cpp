#include "lib/netio/checksum.h"

#include <bit>
#include <cstring>

namespace netio {

uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  // Native-order 64-bit words into a 128-bit accumulator, folded at the end
  // and turned to network order: the ones'-complement sum does not depend
  // on the order of the bytes within the words (RFC 1071 2.(B)).
  const uint8_t* p = data.data();
  size_t n = data.size();
  unsigned __int128 acc = 0;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    acc += w[0];
    acc += w[1];
    acc += w[2];
    acc += w[3];
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += w;
    p += 8;
    n -= 8;
  }
  uint8_t tail[8] = {};
  std::memcpy(tail, p, n);
  uint64_t w;
  std::memcpy(&w, tail, 8);
  acc += w;
  uint64_t s = static_cast<uint64_t>(acc) + static_cast<uint64_t>(acc >> 64);
  if (s < static_cast<uint64_t>(acc)) s++;  // the carry out of that add comes around
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  auto v = static_cast<uint16_t>(s);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return sum + v;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace netio
