/*
 * Checks an Ed25519 signature with OpenSSL's one-shot verification, judging the key before the
 * signature, so a call with both of the wrong size reports BadKey.
 */
#include "lib/base/ed25519.h"

#include <memory>

#include <openssl/evp.h>

namespace base {

SignatureCheck VerifyEd25519(std::string_view publicKey, std::string_view message,
                             std::string_view signature) {
  if (publicKey.size() != 32) return SignatureCheck::BadKey;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument must be null. A failed allocation or
  // setup is reported as BadKey too.
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return SignatureCheck::BadKey;
  }
  if (signature.size() != 64) return SignatureCheck::BadSignature;
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // The call returns 1 for a match, 0 for a mismatch and may return a negative value on other
  // errors, which a plain truth test would take for success.
  return ok == 1 ? SignatureCheck::Valid : SignatureCheck::BadSignature;
}

}  // namespace base
