// Little helpers for the message layouts: WireGuard writes every integer
// little-endian (TAI64N excepted, see noise.cpp).
#pragma once

#include <cstdint>

namespace awg {

inline uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t ReadLE64(const uint8_t* p) {
  return uint64_t(ReadLE32(p)) | uint64_t(ReadLE32(p + 4)) << 32;
}
inline void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void WriteLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// Offsets inside the handshake messages (whitepaper section 5.4).
namespace initiation {
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116,
                        kMac2 = 132;
}
namespace response {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60,
                        kMac2 = 76;
}

}  // namespace awg
