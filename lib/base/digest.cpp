/*
 * Hashes with OpenSSL's EVP interface and passes the raw digest to HexEncode, either in one call
 * or through a context that is fed in pieces until Hex ends it.
 */
#include "lib/base/digest.h"

#include <openssl/evp.h>

#include "lib/base/base64.h"

namespace base {

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

void SHA256Hasher::Free::operator()(evp_md_ctx_st* md) const { EVP_MD_CTX_free(md); }

SHA256Hasher::SHA256Hasher() : md_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
}

void SHA256Hasher::Write(const void* data, size_t n) { EVP_DigestUpdate(md_.get(), data, n); }

std::string SHA256Hasher::Hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n comes back as 32, so just the filled part of the buffer is encoded, giving 64 characters.
  EVP_DigestFinal_ex(md_.get(), out, &n);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace base
