// GUIDs: 16 bytes in the platform's memory layout (the first three groups
// little-endian) and their braced upper-case text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace win {

using Guid = std::array<uint8_t, 16>;

// The GUID {d1-d2-d3-d4[0]d4[1]-d4[2..7]} in memory layout, for constants.
constexpr Guid MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  return {uint8_t(d1),
          uint8_t(d1 >> 8),
          uint8_t(d1 >> 16),
          uint8_t(d1 >> 24),
          uint8_t(d2),
          uint8_t(d2 >> 8),
          uint8_t(d3),
          uint8_t(d3 >> 8),
          d4[0],
          d4[1],
          d4[2],
          d4[3],
          d4[4],
          d4[5],
          d4[6],
          d4[7]};
}

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in either case; none when
// malformed.
std::optional<Guid> ParseGuid(std::string_view text);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GuidString(const Guid& g);

}  // namespace win

namespace win {

// COM's CoCreateGuid: a fresh version-4 GUID; kNoError (S_OK) or a failure
// code. The emulated host draws them from a seedable sequence so that tests
// can know the keys in advance, and can make the next calls fail.
uint32_t CoCreateGuid(Guid* out);
void SeedGuids(uint64_t seed);
void FailGuids(uint32_t code);  // kNoError stops it

}  // namespace win
