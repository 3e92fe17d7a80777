// Polynomial arithmetic of ML-KEM (FIPS 203 sections 4.2 and 4.3): the field
// Z_q with q = 3329, the ring Z_q[X]/(X^256 + 1), the number-theoretic
// transform, sampling, compression and byte encoding.
//
// Constant time: everything here that can touch a secret (a key, a message,
// a noise sample) works branch-free and without secret table indices;
// reductions use Barrett's method and conditional subtraction by masks.
// Only SampleNtt branches on its input, which is public (the matrix seed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/error.h"

namespace mlkem::detail {

inline constexpr uint16_t kQ = 3329;
inline constexpr size_t kN = 256;

// Coefficients are kept fully reduced, in [0, q).
using Poly = std::array<uint16_t, kN>;

// a mod q for a < 2q.
inline uint16_t ReduceOnce(uint16_t a) {
  uint16_t x = static_cast<uint16_t>(a - kQ);
  // x wrapped around exactly when a < q; its top bit then says so.
  x = static_cast<uint16_t>(x + ((x >> 15) * kQ));
  return x;
}

// a mod q for a < 2q^2, by Barrett reduction with 5039 = floor(2^24 / q).
inline uint16_t Reduce(uint32_t a) {
  uint32_t quotient = static_cast<uint32_t>((uint64_t{a} * 5039) >> 24);
  return ReduceOnce(static_cast<uint16_t>(a - quotient * kQ));
}

inline uint16_t FieldAdd(uint16_t a, uint16_t b) {
  return ReduceOnce(static_cast<uint16_t>(a + b));
}
inline uint16_t FieldSub(uint16_t a, uint16_t b) {
  return ReduceOnce(static_cast<uint16_t>(a - b + kQ));
}
inline uint16_t FieldMul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// Compress_d and Decompress_d: x * 2^d / q and y * q / 2^d, both rounded to
// the nearest integer with halves rounded up (FIPS 203 section 4.2.1).
uint16_t Compress(uint16_t x, int d);
uint16_t Decompress(uint16_t y, int d);

void PolyAdd(Poly& a, const Poly& b);  // a += b
void PolySub(Poly& a, const Poly& b);  // a -= b

// In-place NTT and inverse NTT (Algorithms 9 and 10).
void Ntt(Poly& f);
void InverseNtt(Poly& f);
// acc += f * g in the NTT domain (Algorithms 11 and 12).
void NttMulAdd(Poly& acc, const Poly& f, const Poly& g);

// SampleNTT (Algorithm 7): a uniform NTT-domain polynomial from SHAKE128 of
// the 34-byte seed rho || j || i. Only for public seeds.
base::Status SampleNtt(std::span<const uint8_t, 34> seed, Poly& out);

// SamplePolyCBD with eta = 2 (Algorithm 8) from 128 bytes of PRF output.
void SampleCbd2(std::span<const uint8_t, 128> b, Poly& out);

// ByteEncode_d / ByteDecode_d (Algorithms 5 and 6), 32 * d bytes per
// polynomial. Encode takes values below 2^d. DecodeRaw returns each d-bit
// value as it stands (for d = 12 it may be q or more).
void Encode(const Poly& f, int d, std::span<uint8_t> out);
void DecodeRaw(std::span<const uint8_t> in, int d, Poly& out);

// ByteDecode_12 of an encapsulation key part: false when any coefficient is
// q or more (the modulus check of FIPS 203 section 7.2).
bool DecodeCheckedQ(std::span<const uint8_t, 384> in, Poly& out);
// ByteDecode_12 with every coefficient reduced mod q, branch-free.
void DecodeReducedQ(std::span<const uint8_t, 384> in, Poly& out);

// Compress_d then ByteEncode_d; ByteDecode_d then Decompress_d.
void CompressEncode(const Poly& f, int d, std::span<uint8_t> out);
void DecodeDecompress(std::span<const uint8_t> in, int d, Poly& out);

}  // namespace mlkem::detail
