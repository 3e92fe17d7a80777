/*
 * Wraps OpenSSL and libsodium primitives so that callers deal in fixed-size arrays and byte spans
 * instead of library contexts. Failures go two ways: a primitive that breaks on the program's own
 * input ends the process through cryptoFailure, while a message that does not open, a useless
 * shared secret or a failed key generation is reported to the caller. Kdf is built from chained
 * Hmac calls, and AeadSeal and AeadOpen reuse one cipher context per thread. Algorithm handles are
 * fetched on first use and kept for the life of the process.
 */
#include "lib/awg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace awg {
namespace {

// Our own inputs are always well-formed, so a failing primitive means a
// broken library: nothing sensible can continue.
[[noreturn]] void cryptoFailure(const char* what) {
  fprintf(stderr, "awg: crypto failure: %s\n", what);
  abort();
}

const EVP_MD* blake2s() {
  // The static is initialised once even when threads race here, so the lookup by name is not
  // repeated for each hash.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) cryptoFailure("BLAKE2S-256 missing");
  return md;
}

// Fetches anew on each call; callers keep the result in a static.
EVP_MAC* macAlgo(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (m == nullptr) cryptoFailure(name);
  return m;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

const EVP_CIPHER* chacha() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) cryptoFailure("ChaCha20-Poly1305 missing");
  return c;
}

// One cipher context per thread: the data path seals and opens on the device's
// reading tasks without sharing.
EVP_CIPHER_CTX* threadCipherCtx() {
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Runs at thread exit. Reuse until then is sound because each seal or open sets cipher, key
    // and nonce again.
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Holder h;
  if (h.ctx == nullptr) cryptoFailure("cipher context");
  return h.ctx;
}

// Four zero bytes, then the counter with its lowest byte first: 0x0102 gives 00 00 00 00 02 01 00
// 00 00 00 00 00. Nothing here detects a repeated counter, and repeating one under the same key
// breaks the cipher, so callers must keep counters unique.
void nonceOf(uint64_t counter, uint8_t nonce[12]) {
  memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

bool sodiumReady() {
  // sodium_init returns 0 the first time, 1 if already initialised and -1 on failure.
  static bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

// Parts are joined without separators or lengths, so {"ab", "c"} and {"a", "bc"} hash alike.
Key Hash(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, blake2s(), nullptr) != 1) cryptoFailure("hash");
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  Key out;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) cryptoFailure("hash");
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac16 Mac(Bytes key, std::initializer_list<Bytes> parts) {
  static EVP_MAC* algo = macAlgo("BLAKE2SMAC");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algo));
  // The output length is an input to BLAKE2s itself, so this MAC is not the first half of a
  // 32-byte one. The parameter array points at this variable, which must live until the init call.
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) cryptoFailure("mac");
  for (Bytes p : parts) EVP_MAC_update(ctx.get(), p.data(), p.size());
  Mac16 out;
  size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != 16) cryptoFailure("mac");
  return out;
}

Key Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  static EVP_MAC* algo = macAlgo("HMAC");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algo));
  char digest[] = "BLAKE2S-256";
  // A length of 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC refuses an empty key pointer; point at a dummy byte instead.
  static const uint8_t empty = 0;
  const uint8_t* kp = key.empty() ? &empty : key.data();
  if (!ctx || EVP_MAC_init(ctx.get(), kp, key.size(), params) != 1) cryptoFailure("hmac");
  for (Bytes p : parts) EVP_MAC_update(ctx.get(), p.data(), p.size());
  Key out;
  size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != 32) cryptoFailure("hmac");
  return out;
}

// Extracts prk = Hmac(chain, input), then expands: t1 = Hmac(prk, 01), t2 = Hmac(prk, t1 01-style
// counter 02), t3 = Hmac(prk, t2 then 03). out1 is required, and out3 is filled only when out2 is
// given too. chain is not read after the first step, so out1 may point at it.
void Kdf(const Key& chain, Bytes input, Key* out1, Key* out2, Key* out3) {
  Key prk = Hmac(chain, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Key t1 = Hmac(prk, {Bytes(&one, 1)});
  *out1 = t1;
  if (out2 != nullptr) {
    Key t2 = Hmac(prk, {t1, Bytes(&two, 1)});
    *out2 = t2;
    if (out3 != nullptr) *out3 = Hmac(prk, {t2, Bytes(&three, 1)});
  }
  // Unlike a plain memset of a dying variable, this is not optimised away.
  OPENSSL_cleanse(prk.data(), prk.size());
}

void AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  uint8_t nonce[12];
  nonceOf(counter, nonce);
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, chacha(), nullptr, key.data(), nonce) != 1) cryptoFailure("seal");
  // A null output pointer marks the bytes as associated data: authenticated but not encrypted.
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())) != 1)
    cryptoFailure("seal");
  // An empty plaintext skips this step, and the output is then just the 16-byte tag.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out, &n, plaintext.data(), int(plaintext.size())) != 1)
    cryptoFailure("seal");
  // Writes no bytes for this cipher but completes the tag, so it must come before the tag is read.
  if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &n) != 1) cryptoFailure("seal");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size()) != 1)
    cryptoFailure("seal");
}

bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out) {
  // Too short to hold a tag; this also keeps the unsigned subtraction below from wrapping.
  if (ciphertext.size() < 16) return false;
  size_t len = ciphertext.size() - 16;
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  uint8_t nonce[12];
  nonceOf(counter, nonce);
  uint8_t tag[16];
  memcpy(tag, ciphertext.data() + len, 16);
  int n = 0;
  if (EVP_DecryptInit_ex(ctx, chacha(), nullptr, key.data(), nonce) != 1) cryptoFailure("open");
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())) != 1)
    return false;
  // Plaintext lands in out before the tag is checked, so its contents must not be used unless the
  // function returns true.
  if (len > 0 && EVP_DecryptUpdate(ctx, out, &n, ciphertext.data(), int(len)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
  // The tag comparison happens here, which is why the expected tag is set first.
  return EVP_DecryptFinal_ex(ctx, out + len, &n) == 1;
}

void XAeadSeal(const Key& key, const uint8_t nonce[24], Bytes plaintext, Bytes ad, uint8_t* out) {
  if (!sodiumReady()) cryptoFailure("sodium_init");
  unsigned long long n = 0;
  // The null argument is a secret-nonce slot this construction does not use. As with AeadSeal, out
  // needs room for 16 bytes more than the plaintext.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plaintext.data(), plaintext.size(), ad.data(),
                                             ad.size(), nullptr, nonce, key.data());
}

bool XAeadOpen(const Key& key, const uint8_t nonce[24], Bytes ciphertext, Bytes ad, uint8_t* out) {
  if (!sodiumReady()) cryptoFailure("sodium_init");
  unsigned long long n = 0;
  // libsodium itself rejects input shorter than a tag, so no length check is needed first.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, ciphertext.data(),
                                                    ciphertext.size(), ad.data(), ad.size(), nonce,
                                                    key.data()) == 0;
}

Key NewPrivateKey() {
  auto k = GeneratePrivateKey();
  if (!k) cryptoFailure("random");
  return *k;
}

base::Result<Key> GeneratePrivateKey() {
  Key k;
  if (RAND_bytes(k.data(), int(k.size())) != 1) {
    // Keeps stale entries out of this thread's OpenSSL error queue, where a later call could
    // mistake them for its own.
    ERR_clear_error();
    return base::Fail(base::Errorf("awg: random source failed"));
  }
  // Clamping: the low three bits are cleared, making the scalar a multiple of 8; then the top bit
  // is cleared and the next one set, so a last byte of 0xff becomes 0x7f and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKeyOf(const Key& private_key) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  if (pk == nullptr) cryptoFailure("x25519 key");
  Key pub;
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk, pub.data(), &n) != 1 || n != 32) cryptoFailure("x25519");
  EVP_PKEY_free(pk);
  return pub;
}

bool SharedSecret(const Key& private_key, const Key& public_key, Key* out) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), 32);
  bool ok = false;
  if (priv != nullptr && peer != nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
    // Buffer capacity going in, bytes written coming out. The contents of out count only when the
    // result is true.
    size_t n = out->size();
    // OpenSSL refuses an all-zero result itself; either way it is no secret.
    ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
         EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, out->data(), &n) == 1 &&
         n == 32 && !IsZero(*out);
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(priv);
  EVP_PKEY_free(peer);
  return ok;
}

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), int(out.size())) != 1) cryptoFailure("random");
}

uint32_t RandomUint32() {
  uint8_t b[4];
  RandomBytes(b);
  // Widening before the shift matters: a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Reads all bytes with no early exit, so timing does not show where a non-zero byte sits. An empty
// span counts as zero.
bool IsZero(Bytes b) {
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

bool Equal(Bytes a, Bytes b) {
  // The size check comes first so that the comparison cannot read past the shorter span; only the
  // contents, not the lengths, are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace awg
