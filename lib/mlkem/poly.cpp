#include "lib/mlkem/poly.h"

#include "lib/mlkem/sha3.h"

namespace mlkem::detail {
namespace {

constexpr uint32_t bitRev7(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

constexpr uint16_t powMod(uint32_t base, uint32_t exp) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < exp; ++i) r = (r * base) % kQ;
  return static_cast<uint16_t>(r);
}

// zeta = 17 is a primitive 256th root of unity mod q.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = powMod(17, bitRev7(i));
  return z;
}();

constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = powMod(17, 2 * bitRev7(i) + 1);
  return g;
}();

constexpr uint16_t kInv128 = 3303;  // 128^-1 mod q
static_assert(uint32_t{kInv128} * 128 % kQ == 1);

// a * b + c * d mod q; every input below q, so the sum stays below 2q^2.
inline uint16_t fieldAddMul(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return Reduce(uint32_t{a} * b + uint32_t{c} * d);
}

}  // namespace

uint16_t Compress(uint16_t x, int d) {
  // Barrett division of x * 2^d by q leaves a remainder in [0, 2q); rounding
  // adds one for a remainder above q/2 and one more above q + q/2, both
  // tested through the sign bit of a subtraction rather than a branch.
  uint32_t dividend = uint32_t{x} << d;
  uint32_t quotient = static_cast<uint32_t>((uint64_t{dividend} * 5039) >> 24);
  uint32_t remainder = dividend - quotient * kQ;
  quotient += ((kQ / 2 - remainder) >> 31) & 1;
  quotient += ((kQ + kQ / 2 - remainder) >> 31) & 1;
  return static_cast<uint16_t>(quotient & ((uint32_t{1} << d) - 1));
}

uint16_t Decompress(uint16_t y, int d) {
  uint32_t dividend = uint32_t{y} * kQ;
  uint32_t quotient = dividend >> d;
  // The top bit of the remainder is the "half or more" of the rounding.
  quotient += (dividend >> (d - 1)) & 1;
  return static_cast<uint16_t>(quotient);
}

void PolyAdd(Poly& a, const Poly& b) {
  for (size_t i = 0; i < kN; ++i) a[i] = FieldAdd(a[i], b[i]);
}

void PolySub(Poly& a, const Poly& b) {
  for (size_t i = 0; i < kN; ++i) a[i] = FieldSub(a[i], b[i]);
}

void Ntt(Poly& f) {
  size_t k = 1;
  for (size_t len = 128; len >= 2; len /= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k++];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = FieldMul(zeta, f[j + len]);
        f[j + len] = FieldSub(f[j], t);
        f[j] = FieldAdd(f[j], t);
      }
    }
  }
}

void InverseNtt(Poly& f) {
  size_t k = 127;
  for (size_t len = 2; len <= 128; len *= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k--];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = FieldAdd(t, f[j + len]);
        f[j + len] = FieldMul(zeta, FieldSub(f[j + len], t));
      }
    }
  }
  for (uint16_t& c : f) c = FieldMul(c, kInv128);
}

void NttMulAdd(Poly& acc, const Poly& f, const Poly& g) {
  for (size_t i = 0; i < kN; i += 2) {
    uint16_t a0 = f[i], a1 = f[i + 1], b0 = g[i], b1 = g[i + 1];
    uint16_t c0 = fieldAddMul(a0, b0, FieldMul(a1, b1), kGammas[i / 2]);
    uint16_t c1 = fieldAddMul(a0, b1, a1, b0);
    acc[i] = FieldAdd(acc[i], c0);
    acc[i + 1] = FieldAdd(acc[i + 1], c1);
  }
}

base::Status SampleNtt(std::span<const uint8_t, 34> seed, Poly& out) {
  Shake128Reader xof(seed);
  size_t j = 0;
  while (j < kN) {
    uint8_t c[3];
    RETURN_IF_ERROR(xof.Read(c));
    uint16_t d1 = static_cast<uint16_t>(c[0] | ((c[1] & 0x0f) << 8));
    uint16_t d2 = static_cast<uint16_t>((c[1] >> 4) | (c[2] << 4));
    if (d1 < kQ) out[j++] = d1;
    if (d2 < kQ && j < kN) out[j++] = d2;
  }
  return base::Ok();
}

void SampleCbd2(std::span<const uint8_t, 128> b, Poly& out) {
  // Each byte gives two coefficients: (b0 + b1) - (b2 + b3) from its low
  // nibble and the same from its high nibble.
  for (size_t i = 0; i < kN; i += 2) {
    uint8_t x = b[i / 2];
    uint16_t s0 = static_cast<uint16_t>((x & 1) + ((x >> 1) & 1));
    uint16_t t0 = static_cast<uint16_t>(((x >> 2) & 1) + ((x >> 3) & 1));
    uint16_t s1 = static_cast<uint16_t>(((x >> 4) & 1) + ((x >> 5) & 1));
    uint16_t t1 = static_cast<uint16_t>(((x >> 6) & 1) + ((x >> 7) & 1));
    out[i] = FieldSub(s0, t0);
    out[i + 1] = FieldSub(s1, t1);
  }
}

void Encode(const Poly& f, int d, std::span<uint8_t> out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void DecodeRaw(std::span<const uint8_t> in, int d, Poly& out) {
  const uint32_t mask = (uint32_t{1} << d) - 1;
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{in[o++]} << bits;
      bits += 8;
    }
    out[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

bool DecodeCheckedQ(std::span<const uint8_t, 384> in, Poly& out) {
  DecodeRaw(in, 12, out);
  uint16_t bad = 0;
  for (uint16_t c : out) bad |= static_cast<uint16_t>((uint32_t{kQ - 1} - c) >> 31);
  return bad == 0;
}

void DecodeReducedQ(std::span<const uint8_t, 384> in, Poly& out) {
  DecodeRaw(in, 12, out);
  for (uint16_t& c : out) c = ReduceOnce(c);
}

void CompressEncode(const Poly& f, int d, std::span<uint8_t> out) {
  Poly c;
  for (size_t i = 0; i < kN; ++i) c[i] = Compress(f[i], d);
  Encode(c, d, out);
}

void DecodeDecompress(std::span<const uint8_t> in, int d, Poly& out) {
  DecodeRaw(in, d, out);
  for (uint16_t& c : out) c = Decompress(c, d);
}

}  // namespace mlkem::detail
