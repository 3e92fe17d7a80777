/*
 * Exercises the public ML-KEM calls end to end: keys from GenerateKey feed Encapsulate, and the
 * resulting ciphertexts go back through Decapsulate, intact or altered. Bad input falls into two
 * groups. Wrong lengths, oversized coefficients and hash mismatches must come back as the matching
 * sentinel error, while a full-length ciphertext that does not fit the key must still succeed and
 * give the rejection secret, which a helper recomputes through OpenSSL. Keys are random on each
 * run, so the tests check relations between values rather than known answers.
 */
#include "lib/mlkem/mlkem.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace mlkem {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies a span or array into a vector, so that tests can compare contents with == (std::span has
// none) and alter the copy without touching the key.
template <typename C>
Bytes toBytes(const C& c) {
  return Bytes(c.begin(), c.end());
}

DecapsulationKey newKey() {
  auto key = GenerateKey();
  EXPECT_TRUE(key) << key.error().Message();
  return *key;
}

// Sets the 12-bit coefficient idx of an encoded encapsulation key to v.
Bytes withCoefficient(Bytes ek, size_t idx, uint16_t v) {
  // Two 12-bit coefficients share three bytes. The even one owns the first byte and the low nibble
  // of the second, the odd one the high nibble and the third byte, and the masks keep the
  // neighbour's nibble. With idx 1 and v 3329 (0xd01), the high nibble of byte 1 becomes 1 and
  // byte 2 becomes 0xd0. v must fit in 12 bits.
  size_t off = idx / 2 * 3;
  if (idx % 2 == 0) {
    ek[off] = static_cast<uint8_t>(v);
    ek[off + 1] = static_cast<uint8_t>((ek[off + 1] & 0xf0) | (v >> 8));
  } else {
    ek[off + 1] = static_cast<uint8_t>((ek[off + 1] & 0x0f) | ((v & 0x0f) << 4));
    ek[off + 2] = static_cast<uint8_t>(v >> 4);
  }
  return ek;
}

// J(z || c) = SHAKE256(z || c, 32), computed here straight from OpenSSL.
SharedSecret rejectionSecret(const DecapsulationKey& key, const Bytes& ct) {
  SharedSecret out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex2(ctx, EVP_shake256(), nullptr), 1);
  // z is the last 32 bytes of the key encoding, after s_hat, ek and H(ek): 1152 + 1184 + 32 =
  // 2368.
  EXPECT_EQ(EVP_DigestUpdate(ctx, key.Bytes().data() + 2368, 32), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, ct.data(), ct.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Mlkem, RoundTripsWithFreshKeys) {
  Bytes previous_ek;
  for (int i = 0; i < 16; ++i) {
    DecapsulationKey key = newKey();
    Bytes ek = toBytes(key.EncapsulationKey());
    // The first pass compares against an empty vector; from the second on, this shows that
    // consecutive keys differ.
    EXPECT_NE(ek, previous_ek);
    previous_ek = ek;

    auto enc = Encapsulate(ek);
    ASSERT_TRUE(enc) << enc.error().Message();
    auto ss = Decapsulate(key, enc->ciphertext);
    ASSERT_TRUE(ss) << ss.error().Message();
    EXPECT_EQ(*ss, enc->shared_secret);

    // The encoding survives a parse, and the parsed key decapsulates alike.
    auto parsed = DecapsulationKey::Parse(key.Bytes());
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(toBytes(parsed->Bytes()), toBytes(key.Bytes()));
    auto again = Decapsulate(*parsed, enc->ciphertext);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, enc->shared_secret);
  }
}

// The key is the same for both calls, so any difference must come from the fresh randomness drawn
// inside Encapsulate.
TEST(Mlkem, EncapsulationsDiffer) {
  DecapsulationKey key = newKey();
  auto a = Encapsulate(key.EncapsulationKey());
  auto b = Encapsulate(key.EncapsulationKey());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->shared_secret, b->shared_secret);
  EXPECT_NE(a->ciphertext, b->ciphertext);
}

TEST(Mlkem, ModifiedCiphertextGivesRejectionSecret) {
  DecapsulationKey key = newKey();
  auto enc = Encapsulate(key.EncapsulationKey());
  ASSERT_TRUE(enc);
  // First and last byte of the u part, first and last byte of the v part.
  for (size_t pos : {size_t{0}, size_t{959}, size_t{960}, size_t{1087}}) {
    // u takes 3 * 320 = 960 bytes (768 coefficients of 10 bits) and v the last 128, so the two
    // parts meet between bytes 959 and 960.
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE(testing::Message() << "byte " << pos << " bit " << int{bit});
      Bytes ct = toBytes(enc->ciphertext);
      ct[pos] ^= bit;
      auto ss = Decapsulate(key, ct);
      ASSERT_TRUE(ss) << ss.error().Message();
      EXPECT_NE(*ss, enc->shared_secret);
      // Differing from the sender's secret is not enough: the result must be exactly J over the
      // altered ciphertext, not the one that was sent.
      EXPECT_EQ(*ss, rejectionSecret(key, ct));
    }
  }
}

// An honest ciphertext under the wrong key is rejected like a corrupted one: the call succeeds,
// and the secret comes from the z of the key that was used.
TEST(Mlkem, OtherKeyCannotDecapsulate) {
  DecapsulationKey alice = newKey(), mallory = newKey();
  auto enc = Encapsulate(alice.EncapsulationKey());
  ASSERT_TRUE(enc);
  auto ss = Decapsulate(mallory, enc->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_NE(*ss, enc->shared_secret);
  EXPECT_EQ(*ss, rejectionSecret(mallory, toBytes(enc->ciphertext)));
}

TEST(Mlkem, EncapsulationKeyModulusCheck) {
  Bytes ek = toBytes(newKey().EncapsulationKey());
  struct Case {
    size_t index;  // of the 768 coefficients of t_hat
    uint16_t value;
    bool accepted;
  };
  // 3328 is q - 1, the largest value allowed, and 4095 the largest that 12 bits hold. The indices
  // cover both nibble layouts, the border between the first two polynomials (255 and 256) and the
  // very last coefficient.
  const Case cases[] = {
      {0, 3328, true},    {0, 3329, false},   {1, 3329, false},  {1, 4095, false},
      {255, 4000, false}, {256, 3329, false}, {767, 3328, true}, {767, 4095, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "coefficient " << c.index << " = " << c.value);
    auto enc = Encapsulate(withCoefficient(ek, c.index, c.value));
    EXPECT_EQ(enc.has_value(), c.accepted);
    if (!enc) {
      EXPECT_TRUE(base::Is(enc.error(), ErrEncapsulationKey)) << enc.error().Message();
    }
  }
  // The seed rho after t_hat is free-form: any byte values are valid.
  Bytes rho_ff = ek;
  // t_hat fills 3 * 384 = 1152 bytes, so this overwrites just the 32 bytes of rho.
  std::fill(rho_ff.begin() + 1152, rho_ff.end(), 0xff);
  EXPECT_TRUE(Encapsulate(rho_ff));
}

TEST(Mlkem, DecapsulationKeyHashCheck) {
  DecapsulationKey key = newKey();
  Bytes dk = toBytes(key.Bytes());
  // Offsets: s_hat 0..1151, ek 1152..2335 (rho from 2304), H(ek) 2336..2367, z 2368..2399.
  for (size_t pos : {size_t{1152}, size_t{2000}, size_t{2335}, size_t{2336}, size_t{2367}}) {
    SCOPED_TRACE(testing::Message() << "byte " << pos);
    Bytes bad = dk;
    // Up to 2335 the flip changes the embedded key under an intact hash; from 2336 it changes the
    // stored hash over an intact key. Either way the two no longer match.
    bad[pos] ^= 0x10;
    auto parsed = DecapsulationKey::Parse(bad);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(base::Is(parsed.error(), ErrDecapsulationKey)) << parsed.error().Message();
  }
  // The secret parts are not covered by the hash, so such keys parse. A
  // different s_hat no longer agrees with the sender; z is only used to
  // reject, so it changes the rejection secret and nothing else.
  auto enc = Encapsulate(key.EncapsulationKey());
  ASSERT_TRUE(enc);
  Bytes other_s = dk;
  other_s[1] ^= 0x08;  // coefficient 0 of s_hat moves by 2048
  auto parsed = DecapsulationKey::Parse(other_s);
  ASSERT_TRUE(parsed);
  auto ss = Decapsulate(*parsed, enc->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_NE(*ss, enc->shared_secret);

  Bytes other_z = dk;
  other_z[2399] ^= 0x01;
  parsed = DecapsulationKey::Parse(other_z);
  ASSERT_TRUE(parsed);
  ss = Decapsulate(*parsed, enc->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_EQ(*ss, enc->shared_secret);
  Bytes ct = toBytes(enc->ciphertext);
  // Altering the ciphertext forces the rejection path, the one place where the changed z can show.
  ct[0] ^= 1;
  auto rejected = Decapsulate(*parsed, ct);
  auto rejected_orig = Decapsulate(key, ct);
  ASSERT_TRUE(rejected && rejected_orig);
  EXPECT_NE(*rejected, *rejected_orig);
}

TEST(Mlkem, WrongLengthsAreRefused) {
  DecapsulationKey key = newKey();
  Bytes ek = toBytes(key.EncapsulationKey());
  Bytes dk = toBytes(key.Bytes());
  auto enc = Encapsulate(ek);
  ASSERT_TRUE(enc);
  Bytes ct = toBytes(enc->ciphertext);

  auto resized = [](Bytes b, size_t n) {
    // Shrinking keeps a valid prefix and growing appends zeros, so the length is what is wrong
    // with each input.
    b.resize(n, 0);
    return b;
  };
  // Besides empty and one byte off, each of the three lists tries a size that belongs to another
  // object, here the 2400 of a decapsulation key.
  for (size_t n : {size_t{0}, size_t{1183}, size_t{1185}, size_t{2400}}) {
    auto r = Encapsulate(resized(ek, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(base::Is(r.error(), ErrEncapsulationKey)) << n;
  }
  for (size_t n : {size_t{0}, size_t{1184}, size_t{2399}, size_t{2401}}) {
    auto r = DecapsulationKey::Parse(resized(dk, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(base::Is(r.error(), ErrDecapsulationKey)) << n;
  }
  for (size_t n : {size_t{0}, size_t{1087}, size_t{1089}, size_t{1184}}) {
    auto r = Decapsulate(key, resized(ct, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(base::Is(r.error(), ErrCiphertext)) << n;
    EXPECT_EQ(r.error().Message(), "mlkem: invalid ciphertext length");
  }
}

}  // namespace
}  // namespace mlkem
