// The arithmetic under ML-KEM, checked against plain definitions: exact
// reductions, rounding of compression, the NTT against schoolbook
// multiplication in Z_q[X]/(X^256 + 1), and the byte encodings.
#include "lib/mlkem/poly.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "lib/mlkem/sha3.h"

namespace mlkem::detail {
namespace {

Poly randomPoly(std::mt19937& rng, uint32_t bound = kQ) {
  Poly p;
  for (uint16_t& c : p) c = static_cast<uint16_t>(rng() % bound);
  return p;
}

TEST(MlkemField, ReductionsAreExact) {
  for (uint32_t a = 0; a < 2 * kQ; ++a) {
    ASSERT_EQ(ReduceOnce(static_cast<uint16_t>(a)), a % kQ) << a;
  }
  for (uint32_t a = 0; a < 2 * uint32_t{kQ} * kQ; ++a) {
    if (Reduce(a) != a % kQ) FAIL() << a;
  }
}

TEST(MlkemField, CompressRoundsHalfUp) {
  for (int d : {1, 4, 10, 11}) {
    const uint64_t two_d = uint64_t{1} << d;
    for (uint64_t x = 0; x < kQ; ++x) {
      // round(x * 2^d / q) = floor((2 * x * 2^d + q) / (2q)), then mod 2^d.
      uint64_t want = (2 * x * two_d + kQ) / (2 * kQ) % two_d;
      ASSERT_EQ(Compress(static_cast<uint16_t>(x), d), want) << "d=" << d << " x=" << x;
    }
    for (uint64_t y = 0; y < two_d; ++y) {
      uint64_t want = (2 * y * kQ + two_d) / (2 * two_d);
      ASSERT_EQ(Decompress(static_cast<uint16_t>(y), d), want) << "d=" << d << " y=" << y;
    }
  }
}

TEST(MlkemPoly, NttInverts) {
  std::mt19937 rng(1);
  for (int i = 0; i < 20; ++i) {
    Poly f = randomPoly(rng), g = f;
    Ntt(g);
    InverseNtt(g);
    ASSERT_EQ(g, f);
  }
}

TEST(MlkemPoly, NttMultiplicationIsNegacyclicProduct) {
  std::mt19937 rng(2);
  for (int round = 0; round < 5; ++round) {
    Poly f = randomPoly(rng), g = randomPoly(rng);
    // Schoolbook product with X^256 = -1.
    std::vector<int64_t> want(kN, 0);
    for (size_t i = 0; i < kN; ++i) {
      for (size_t j = 0; j < kN; ++j) {
        int64_t p = int64_t{f[i]} * g[j];
        if (i + j < kN) {
          want[i + j] += p;
        } else {
          want[i + j - kN] -= p;
        }
      }
    }
    Poly fh = f, gh = g, h{};
    Ntt(fh);
    Ntt(gh);
    NttMulAdd(h, fh, gh);
    InverseNtt(h);
    for (size_t i = 0; i < kN; ++i) {
      ASSERT_EQ(h[i], ((want[i] % kQ) + kQ) % kQ) << "coefficient " << i;
    }
  }
}

TEST(MlkemPoly, EncodeDecodeRoundTrip) {
  std::mt19937 rng(3);
  for (int d : {1, 4, 10, 12}) {
    Poly f = randomPoly(rng, 1u << d), g{};
    std::vector<uint8_t> buf(32 * d);
    Encode(f, d, buf);
    DecodeRaw(buf, d, g);
    EXPECT_EQ(g, f) << "d=" << d;
  }
  // Bit order: the first value fills the low bits of the first byte.
  Poly one{};
  one[0] = 1;
  one[1] = 0xabc;
  std::vector<uint8_t> buf(384);
  Encode(one, 12, buf);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0xc0);
  EXPECT_EQ(buf[2], 0xab);
}

TEST(MlkemPoly, DecodeOfCoefficientsAboveQ) {
  std::vector<uint8_t> buf(384, 0xff);  // every coefficient 4095
  Poly p;
  EXPECT_FALSE(DecodeCheckedQ(std::span<const uint8_t, 384>(buf.data(), 384), p));
  DecodeReducedQ(std::span<const uint8_t, 384>(buf.data(), 384), p);
  for (uint16_t c : p) ASSERT_EQ(c, 4095 - kQ);
}

TEST(MlkemPoly, CenteredBinomialSample) {
  struct Case {
    uint8_t byte;
    int first, second;  // coefficients from the low and the high nibble
  };
  const Case cases[] = {
      {0x00, 0, 0}, {0x03, 2, 0},  {0x0c, -2, 0}, {0x05, 0, 0},
      {0x30, 0, 2}, {0xc0, 0, -2}, {0x9d, -1, 0},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 128> b{};
    b[0] = c.byte;
    Poly p;
    SampleCbd2(b, p);
    auto mod = [](int v) { return static_cast<uint16_t>((v + kQ) % kQ); };
    EXPECT_EQ(p[0], mod(c.first)) << int{c.byte};
    EXPECT_EQ(p[1], mod(c.second)) << int{c.byte};
    EXPECT_EQ(p[2], 0);
  }
}

TEST(MlkemSha3, Shake128ReaderStreamsAcrossRecomputation) {
  // SHAKE128 of the empty input (FIPS 202 example values).
  Shake128Reader empty({});
  std::array<uint8_t, 8> head;
  ASSERT_TRUE(empty.Read(head));
  EXPECT_EQ(head, (std::array<uint8_t, 8>{0x7f, 0x9c, 0x2b, 0xa4, 0xe8, 0x8f, 0x82, 0x7d}));

  // Tiny first reads force many recomputations; the stream must not change.
  const std::vector<uint8_t> input = {1, 2, 3, 4, 5};
  Shake128Reader whole(input, 2000), pieces(input, 1);
  std::vector<uint8_t> a(1500), b(1500);
  ASSERT_TRUE(whole.Read(a));
  for (size_t off = 0; off < b.size(); off += 3) {
    ASSERT_TRUE(pieces.Read(std::span<uint8_t>(b).subspan(off, 3)));
  }
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace mlkem::detail
