/*
 * Converts GUIDs between braced text and memory bytes, and draws version-4 GUIDs from one
 * process-wide generator. Both text directions use the same byte order, so parsing what GuidString
 * wrote gives back the same bytes. Drawing, seeding and failing take the source's mutex, so
 * threads share one sequence and see a fault set by another.
 */
#include "lib/win/guid.h"

#include <cstdio>
#include <mutex>
#include <random>

namespace win {

std::optional<Guid> ParseGuid(std::string_view t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return std::nullopt;
  t = t.substr(1, 36);
  // Byte order as text: the first three groups are little-endian in memory.
  static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid g{};
  int byte = 0;
  for (size_t i = 0; i < t.size();) {
    // The groups have even lengths, so a pair read at i never straddles a dash and i + 1 stays
    // within the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      i++;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "{00112233-...", the pairs 00, 11, 22, 33 land in g[3], g[2], g[1], g[0].
    g[order[byte++]] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return g;
}

std::string GuidString(const Guid& g) {
  char buf[40];
  snprintf(buf, sizeof buf,
           "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2],
           g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
           g[15]);
  return buf;
}

}  // namespace win

namespace win {

namespace {

struct GuidSource {
  std::mutex mu;
  uint64_t state = 0;
  bool seeded = false;
  uint32_t fault = 0;
};

GuidSource& guidSource() {
  static GuidSource* s = new GuidSource();  // lives for the process
  return *s;
}

// splitmix64: a full-period sequence from any seed.
uint64_t nextLocked(GuidSource& s) {
  uint64_t z = (s.state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

uint32_t CoCreateGuid(Guid* out) {
  if (out == nullptr) return 0x80070057;  // E_INVALIDARG
  GuidSource& s = guidSource();
  std::lock_guard lock(s.mu);
  // A fault returns before the sequence moves, so failed calls use up no GUIDs.
  if (s.fault != 0) return s.fault;
  // Random seeding happens at most once, on the first draw, and not at all after SeedGuids.
  if (!s.seeded) {
    std::random_device rd;
    s.state = (uint64_t(rd()) << 32) ^ rd();
    s.seeded = true;
  }
  // Each half takes one 64-bit value, low byte first; the masks below then fix six of the 128
  // bits.
  for (int half = 0; half < 2; half++) {
    uint64_t v = nextLocked(s);
    for (int i = 0; i < 8; i++) (*out)[half * 8 + i] = uint8_t(v >> (8 * i));
  }
  (*out)[7] = uint8_t(((*out)[7] & 0x0F) | 0x40);  // version 4 (d3's high nibble)
  (*out)[8] = uint8_t(((*out)[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return 0;
}

void SeedGuids(uint64_t seed) {
  GuidSource& s = guidSource();
  std::lock_guard lock(s.mu);
  s.state = seed;
  s.seeded = true;
}

void FailGuids(uint32_t code) {
  GuidSource& s = guidSource();
  std::lock_guard lock(s.mu);
  s.fault = code;
}

}  // namespace win
