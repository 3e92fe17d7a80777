// A policy signing key of a test's own: installs its public half as the
// key the checks use, and signs documents with the private half.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "internal/policysig/policysig.h"
#include "lib/base/base64.h"

namespace jux::policysig {

class TestSigner {
 public:
  TestSigner() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    key_.reset(raw);
    size_t n = kPublicKeySize;
    pub_.resize(n);
    EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(pub_.data()), &n);
  }
  // Makes this key the one Open checks against.
  void Install() const { SetKeyText(base::Base64Encode(pub_)); }
  const std::string& Public() const { return pub_; }

  std::string Sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    sig.resize(n);
    return sig;
  }
  // {"payload": base64 of doc, "sig": base64 of its signature}.
  Signed SignedPart(std::string_view doc) const {
    return {base::Base64Encode(doc), base::Base64Encode(Sign(doc))};
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string pub_;
};

}  // namespace jux::policysig
