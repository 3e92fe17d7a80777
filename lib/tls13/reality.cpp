/*
 * Derives the REALITY key, seals the client's identity into a session id and checks the server's
 * certificate under the same key. AuthKey comes first, as its result keys both other steps. The
 * hello's random is split between them: 20 bytes salt the derivation, the last 12 are the GCM
 * nonce.
 */
#include "lib/tls13/reality.h"

#include <openssl/crypto.h>

namespace tls13::reality {

Bytes AuthKey(ByteView shared, const uint8_t random[32]) {
  Bytes prk = HkdfExtract(EVP_sha256(), ByteView(random, 20), shared);
  static const uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  Bytes key = HkdfExpand(EVP_sha256(), prk, kInfo, 32);
  Wipe(prk);
  return key;
}

std::array<uint8_t, 16> SessionIdPlaintext(const std::array<uint8_t, 3>& version, uint32_t t,
                                           const std::array<uint8_t, 8>& short_id) {
  // Zero-filled, which leaves p[3] at 0. The time is big-endian: 0x01020304 becomes 1, 2, 3, 4 at
  // p[4] to p[7].
  std::array<uint8_t, 16> p{};
  p[0] = version[0];
  p[1] = version[1];
  p[2] = version[2];
  p[4] = static_cast<uint8_t>(t >> 24);
  p[5] = static_cast<uint8_t>(t >> 16);
  p[6] = static_cast<uint8_t>(t >> 8);
  p[7] = static_cast<uint8_t>(t);
  std::copy(short_id.begin(), short_id.end(), p.begin() + 8);
  return p;
}

base::Result<Bytes> SealSessionId(ByteView key, const uint8_t random[32], ByteView plaintext,
                                  ByteView hello) {
  Bytes out(plaintext.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The order matters: nonce length before key and nonce, associated data (null output) before
  // plaintext, tag only after the final call. The first failure stops the chain.
  bool ok =
      c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) &&
      EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), random + 20) &&
      EVP_EncryptUpdate(c, nullptr, &n, hello.data(), static_cast<int>(hello.size())) &&
      EVP_EncryptUpdate(c, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) &&
      EVP_EncryptFinal_ex(c, out.data() + n, &n) &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(c);
  if (!ok) return base::Fail(base::Errorf("reality: sealing the session id failed"));
  return out;
}

bool CertificateIsAuthentic(X509* leaf, ByteView auth_key) {
  EVP_PKEY* pk = X509_get0_pubkey(leaf);
  if (!pk || EVP_PKEY_get_base_id(pk) != EVP_PKEY_ED25519) return false;
  uint8_t pub[32];
  size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pk, pub, &n) != 1 || n != 32) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, leaf);
  // An Ed25519 signature is 64 bytes, just as long as an HMAC-SHA512, so the MAC fits in its
  // place.
  if (!sig || ASN1_STRING_length(sig) != 64) return false;
  Bytes mac = Hmac(EVP_sha512(), auth_key, ByteView(pub, 32));
  // Compared in constant time, so timing does not tell how many bytes matched.
  return mac.size() == 64 && CRYPTO_memcmp(mac.data(), ASN1_STRING_get0_data(sig), 64) == 0;
}

}  // namespace tls13::reality
