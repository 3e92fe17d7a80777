/*
 * Implements ML-KEM key generation, encapsulation and decapsulation with vectors of three
 * polynomials. GenerateKeyInternal and EncapsulateInternal are deterministic in their seeds;
 * GenerateKey and Encapsulate only draw those seeds at random. Encapsulation derives both the
 * shared secret and the encryption randomness from one message, which lets Decapsulate decrypt,
 * encrypt again and compare. The decapsulation key carries the encapsulation key, its hash and a
 * rejection seed, so decapsulation needs no other input than the ciphertext.
 */
#include "lib/mlkem/mlkem.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "lib/mlkem/poly.h"
#include "lib/mlkem/sha3.h"

namespace mlkem {

const base::Error ErrEncapsulationKey = base::Error::New("mlkem: invalid encapsulation key");
const base::Error ErrDecapsulationKey = base::Error::New("mlkem: invalid decapsulation key");
// Reports a wrong length only. A ciphertext of the right length that doesn't match yields a
// secret, never an error.
const base::Error ErrCiphertext = base::Error::New("mlkem: invalid ciphertext length");

namespace {

using detail::Poly;

constexpr size_t kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                // ByteEncode_12 of one polynomial
constexpr size_t kPkeKeySize = kK * kPolyBytes;   // t_hat in ek, s_hat in dk
// With 256 coefficients this is 320 bytes and kVBytes is 128, so a ciphertext takes 3 * 320 + 128
// = 1088.
constexpr size_t kUBytes = detail::kN * kDu / 8;  // one compressed u polynomial
constexpr size_t kVBytes = detail::kN * kDv / 8;  // the compressed v polynomial
// 1152 + 1184 = 2336; z then starts at 2368 and the whole key takes 2400 bytes.
constexpr size_t kHashOffset = kPkeKeySize + kEncapsulationKeySize;  // H(ek) in dk
constexpr size_t kZOffset = kHashOffset + 32;
static_assert(kEncapsulationKeySize == kPkeKeySize + 32);
static_assert(kCiphertextSize == kK * kUBytes + kVBytes);
static_assert(kDecapsulationKeySize == kZOffset + 32);

using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;  // a[i][j] is A_hat[i, j]

// Wipes a secret when it goes out of scope.
template <typename T>
class Scrub {
 public:
  explicit Scrub(T& v) : v_(v) {}
  Scrub(const Scrub&) = delete;
  Scrub& operator=(const Scrub&) = delete;
  // Clears only the object's own bytes, so T must hold its data inline, as std::array does.
  // Declare the Scrub after the value it guards: locals are destroyed in reverse order, so the
  // value is still alive here.
  ~Scrub() { OPENSSL_cleanse(&v_, sizeof(T)); }

 private:
  T& v_;
};

// Hides a value from the optimiser so that mask arithmetic is not turned
// back into a branch.
inline uint8_t valueBarrier(uint8_t x) {
  // The empty assembly claims to read and change x, so the compiler can assume nothing about the
  // value that comes out.
  __asm__("" : "+r"(x));
  return x;
}

// 0xff when a and b are equal, 0 otherwise, in time independent of both.
uint8_t equalMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Collects the differences of all bytes with no early exit. The loop runs over a, so b must be
  // at least as long.
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // Zero minus one wraps to 0xFFFFFFFF, whose top bit gives 1; a diff of 1 to 255 becomes 0 to 254
  // and gives 0. Negating then turns 1 into 0xff and leaves 0 alone.
  uint32_t is_zero = (uint32_t{valueBarrier(diff)} - 1) >> 31;
  return valueBarrier(static_cast<uint8_t>(0u - is_zero));
}

base::Status randomSeed(Seed& out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256] = "unknown error";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
    // Empties OpenSSL's per-thread error queue, so that a later failure elsewhere is not reported
    // with an entry left from this one.
    ERR_clear_error();
    return base::Fail(base::Errorf("mlkem: random source failed: {}", buf));
  }
  return base::Ok();
}

// Works on either key, since both begin with three encoded polynomials. The key must reach at
// least (i + 1) * 384 bytes.
std::span<const uint8_t, kPolyBytes> polyBytes(std::span<const uint8_t> key, size_t i) {
  return key.subspan(i * kPolyBytes).first<kPolyBytes>();
}

// A_hat from the public seed rho (the same loop in key generation and
// encryption; encryption then uses the transpose).
base::Status expandMatrix(std::span<const uint8_t, 32> rho, Matrix& a) {
  std::array<uint8_t, 34> seed{};
  std::copy(rho.begin(), rho.end(), seed.begin());
  for (size_t i = 0; i < kK; ++i) {
    for (size_t j = 0; j < kK; ++j) {
      // The column index goes before the row index. Swapping them would produce the transposed
      // matrix, and keys would no longer agree with other implementations.
      seed[32] = static_cast<uint8_t>(j);
      seed[33] = static_cast<uint8_t>(i);
      RETURN_IF_ERROR(detail::SampleNtt(seed, a[i][j]));
    }
  }
  return base::Ok();
}

// Fills each polynomial with SamplePolyCBD_2(PRF_2(sigma, n)), n counting up
// from its current value.
base::Status sampleNoise(std::span<const uint8_t, 32> sigma, uint8_t& n, std::span<Poly> out) {
  std::array<uint8_t, 128> buf;
  Scrub scrub(buf);
  for (Poly& p : out) {
    // The counter belongs to the caller and carries over between calls, so no two polynomials
    // under one sigma share a nonce: key generation uses 0 to 5, encryption 0 to 6.
    const uint8_t nonce = n++;
    RETURN_IF_ERROR(detail::Shake256({sigma, {&nonce, 1}}, buf));
    detail::SampleCbd2(buf, p);
  }
  return base::Ok();
}

// K-PKE.Encrypt (Algorithm 14) with the key already decoded and expanded.
base::Status pkeEncrypt(const Vec& t_hat, const Matrix& a, std::span<const uint8_t, 32> m,
                        std::span<const uint8_t, 32> r, std::span<uint8_t, kCiphertextSize> ct) {
  Vec y, e1;
  Poly e2, u, v, mu;
  Scrub s1(y), s2(e1);
  Scrub s3(e2), s4(u), s5(v), s6(mu);
  uint8_t n = 0;
  RETURN_IF_ERROR(sampleNoise(r, n, y));
  RETURN_IF_ERROR(sampleNoise(r, n, e1));
  RETURN_IF_ERROR(sampleNoise(r, n, {&e2, 1}));
  // Only y is transformed, as it is what gets multiplied. The noise e1 and e2 stays in the
  // ordinary domain and is added after the inverse transform.
  for (Poly& p : y) detail::Ntt(p);

  for (size_t i = 0; i < kK; ++i) {
    u.fill(0);
    // The indices are swapped against key generation: this is the transpose of A_hat.
    for (size_t j = 0; j < kK; ++j) detail::NttMulAdd(u, a[j][i], y[j]);
    detail::InverseNtt(u);
    detail::PolyAdd(u, e1[i]);
    detail::CompressEncode(u, kDu, ct.subspan(i * kUBytes, kUBytes));
  }

  v.fill(0);
  for (size_t j = 0; j < kK; ++j) detail::NttMulAdd(v, t_hat[j], y[j]);
  detail::InverseNtt(v);
  detail::PolyAdd(v, e2);
  // Each message bit becomes a coefficient, 0 for a zero bit and 1665, about half of 3329, for a
  // one. That distance is what lets decryption round the noise away.
  detail::DecodeDecompress(m, 1, mu);
  detail::PolyAdd(v, mu);
  detail::CompressEncode(v, kDv, ct.subspan(kK * kUBytes, kVBytes));
  return base::Ok();
}

// K-PKE.Decrypt (Algorithm 15).
void pkeDecrypt(const Vec& s_hat, std::span<const uint8_t, kCiphertextSize> ct,
                std::span<uint8_t, 32> m) {
  // w starts at zero because NttMulAdd adds to it; u and v are filled by decoding before they are
  // read.
  Poly w{}, u, v;
  Scrub s1(w), s2(u), s3(v);
  for (size_t i = 0; i < kK; ++i) {
    detail::DecodeDecompress(ct.subspan(i * kUBytes, kUBytes), kDu, u);
    detail::Ntt(u);
    detail::NttMulAdd(w, s_hat[i], u);
  }
  detail::InverseNtt(w);
  detail::DecodeDecompress(ct.subspan(kK * kUBytes, kVBytes), kDv, v);
  detail::PolySub(v, w);
  // After the subtraction each coefficient is the message's 0 or 1665 plus small noise;
  // compressing to one bit rounds it to the nearer of the two.
  detail::CompressEncode(v, 1, m);
}

}  // namespace

DecapsulationKey::~DecapsulationKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Returns a view into this object, valid only as long as the key lives.
std::span<const uint8_t, kEncapsulationKeySize> DecapsulationKey::EncapsulationKey() const {
  return std::span<const uint8_t, kDecapsulationKeySize>(bytes_)
      .subspan<kPkeKeySize, kEncapsulationKeySize>();
}

base::Result<DecapsulationKey> DecapsulationKey::Parse(std::span<const uint8_t> encoded) {
  if (encoded.size() != kDecapsulationKeySize) return base::Fail(ErrDecapsulationKey);
  std::array<uint8_t, 32> h;
  // Hashes the embedded encapsulation key again and compares the result with the stored hash, so a
  // key whose two parts disagree is refused. The length check above has to come first, as these
  // offsets rely on it.
  RETURN_IF_ERROR(detail::Sha3_256({encoded.subspan(kPkeKeySize, kEncapsulationKeySize)}, h));
  if (CRYPTO_memcmp(h.data(), encoded.data() + kHashOffset, h.size()) != 0) {
    return base::Fail(ErrDecapsulationKey);
  }
  DecapsulationKey key;
  std::copy(encoded.begin(), encoded.end(), key.bytes_.begin());
  return key;
}

base::Result<DecapsulationKey> GenerateKeyInternal(const Seed& d, const Seed& z) {
  // (rho, sigma) = G(d || k); rho seeds the public matrix, sigma the noise.
  std::array<uint8_t, 64> g;
  Scrub sg(g);
  // The vector length goes into the hash as one byte, so the same d under another parameter set
  // gives unrelated seeds.
  const uint8_t k = kK;
  RETURN_IF_ERROR(detail::Sha3_512({d, {&k, 1}}, g));
  // rho and sigma are views into g, which must stay unchanged until rho is copied into the key.
  std::span<const uint8_t, 32> rho = std::span<const uint8_t, 64>(g).first<32>();
  std::span<const uint8_t, 32> sigma = std::span<const uint8_t, 64>(g).last<32>();

  Matrix a;
  RETURN_IF_ERROR(expandMatrix(rho, a));
  Vec s, e;
  Scrub ss(s), se(e);
  uint8_t n = 0;
  RETURN_IF_ERROR(sampleNoise(sigma, n, s));
  RETURN_IF_ERROR(sampleNoise(sigma, n, e));
  for (size_t i = 0; i < kK; ++i) {
    detail::Ntt(s[i]);
    detail::Ntt(e[i]);
  }

  // dk = ByteEncode_12(s_hat) || ek || H(ek) || z, ek = ByteEncode_12(t_hat) || rho.
  DecapsulationKey key;
  std::span<uint8_t> out = key.bytes_;
  // ek is a window into the output key, so writing it also fills the decapsulation key. The hash
  // below must therefore wait until both t_hat and rho are in place.
  std::span<uint8_t> ek = out.subspan(kPkeKeySize, kEncapsulationKeySize);
  for (size_t i = 0; i < kK; ++i) {
    Poly t = e[i];  // t_hat = A_hat * s_hat + e_hat
    // Everything here is already transformed, and the key stores the transformed values, so no
    // inverse transform follows.
    for (size_t j = 0; j < kK; ++j) detail::NttMulAdd(t, a[i][j], s[j]);
    detail::Encode(t, 12, ek.subspan(i * kPolyBytes, kPolyBytes));
    detail::Encode(s[i], 12, out.subspan(i * kPolyBytes, kPolyBytes));
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + kPkeKeySize);
  RETURN_IF_ERROR(detail::Sha3_256({ek}, out.subspan(kHashOffset).first<32>()));
  std::copy(z.begin(), z.end(), out.begin() + kZOffset);
  return key;
}

base::Result<DecapsulationKey> GenerateKey() {
  Seed d, z;
  Scrub sd(d), sz(z);
  // d determines the key pair; z affects only the secret returned for a ciphertext that fails the
  // comparison.
  RETURN_IF_ERROR(randomSeed(d));
  RETURN_IF_ERROR(randomSeed(z));
  return GenerateKeyInternal(d, z);
}

base::Result<Encapsulation> EncapsulateInternal(std::span<const uint8_t> encapsulation_key,
                                                const Seed& m) {
  if (encapsulation_key.size() != kEncapsulationKeySize) return base::Fail(ErrEncapsulationKey);
  Vec t_hat;
  for (size_t i = 0; i < kK; ++i) {
    // Twelve bits can hold up to 4095 but a valid coefficient stops at 3328, so a key of the right
    // length can still be refused.
    if (!detail::DecodeCheckedQ(polyBytes(encapsulation_key, i), t_hat[i])) {
      return base::Fail(ErrEncapsulationKey);
    }
  }
  Matrix a;
  RETURN_IF_ERROR(expandMatrix(encapsulation_key.subspan(kPkeKeySize).first<32>(), a));

  // (K, r) = G(m || H(ek)).
  std::array<uint8_t, 32> h;
  // Hashing the key in ties the shared secret to this recipient: the same m under another key
  // gives another secret.
  RETURN_IF_ERROR(detail::Sha3_256({encapsulation_key}, h));
  std::array<uint8_t, 64> kr;
  Scrub skr(kr);
  RETURN_IF_ERROR(detail::Sha3_512({m, h}, kr));

  Encapsulation out;
  // The first half of kr is the shared secret, the second half the randomness for encryption.
  std::copy_n(kr.begin(), out.shared_secret.size(), out.shared_secret.begin());
  RETURN_IF_ERROR(
      pkeEncrypt(t_hat, a, m, std::span<const uint8_t, 64>(kr).last<32>(), out.ciphertext));
  return out;
}

base::Result<Encapsulation> Encapsulate(std::span<const uint8_t> encapsulation_key) {
  Seed m;
  Scrub sm(m);
  // m must be fresh for each call, since m and the key together fix both the secret and the
  // ciphertext.
  RETURN_IF_ERROR(randomSeed(m));
  return EncapsulateInternal(encapsulation_key, m);
}

base::Result<SharedSecret> Decapsulate(const DecapsulationKey& key,
                                       std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() != kCiphertextSize) return base::Fail(ErrCiphertext);
  std::span<const uint8_t, kCiphertextSize> ct = ciphertext.first<kCiphertextSize>();
  std::span<const uint8_t, kDecapsulationKeySize> dk = key.Bytes();
  std::span<const uint8_t> ek = dk.subspan(kPkeKeySize, kEncapsulationKeySize);

  Vec s_hat, t_hat;
  Scrub ss(s_hat);
  for (size_t i = 0; i < kK; ++i) {
    // No coefficient is refused here, unlike in EncapsulateInternal.
    detail::DecodeReducedQ(polyBytes(dk, i), s_hat[i]);
    detail::DecodeReducedQ(polyBytes(ek, i), t_hat[i]);
  }
  Matrix a;
  RETURN_IF_ERROR(expandMatrix(ek.subspan(kPkeKeySize).first<32>(), a));

  // m' = Decrypt(c); (K', r') = G(m' || h); K_bar = J(z || c); c' = Encrypt(m', r').
  std::array<uint8_t, 32> m;
  std::array<uint8_t, 64> kr;
  SharedSecret rejected;
  Ciphertext reencrypted;
  Scrub sm(m), sr(rejected);
  Scrub skr(kr);
  Scrub sre(reencrypted);
  pkeDecrypt(s_hat, ct, m);
  RETURN_IF_ERROR(detail::Sha3_512({m, dk.subspan<kHashOffset, 32>()}, kr));
  // Computed on every call, before the comparison, so the work does not depend on its outcome.
  // Because z and the ciphertext are its only inputs, the same bad ciphertext gives the same
  // secret each time.
  RETURN_IF_ERROR(detail::Shake256({dk.subspan<kZOffset, 32>(), ct}, rejected));
  RETURN_IF_ERROR(
      pkeEncrypt(t_hat, a, m, std::span<const uint8_t, 64>(kr).last<32>(), reencrypted));

  // K' when c' == c, else K_bar; chosen by mask, whatever the comparison says.
  const uint8_t keep = equalMask(ct, reencrypted);
  SharedSecret out;
  for (size_t i = 0; i < out.size(); ++i) {
    // With keep at 0xff the second term is zero and the byte comes from kr; with 0 the first term
    // is zero and it comes from rejected. Both are read either way, with no branch on the result.
    out[i] = static_cast<uint8_t>((kr[i] & keep) | (rejected[i] & ~keep));
  }
  return out;
}

}  // namespace mlkem
