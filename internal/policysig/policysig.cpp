#include "internal/policysig/policysig.h"

#include <memory>

#include <openssl/evp.h>

#include "lib/base/base64.h"
#include "lib/base/text.h"

namespace jux::policysig {

base::Json Signed::ToJSON() const {
  base::Json j = base::Json::object();
  j["payload"] = Payload;
  j["sig"] = Sig;
  return j;
}

base::Status Signed::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "Signed");
  r.Get("payload", Payload).Get("sig", Sig);
  return r.Done();
}

std::string BuiltinKey() {
  std::string_view text = JUX_POLICY_PUBLIC_KEY;
  if (text.empty()) return {};
  auto key = base::StdEncoding.Decode(base::TrimSpace(text));
  if (!key || key->size() != kPublicKeySize) return {};
  return *key;
}

base::Result<std::string> Verify(const Signed& s, std::string_view key) {
  if (key.size() != kPublicKeySize) {
    return base::Fail(base::Errorf("политика: ключ подписи не задан"));
  }
  auto payload = base::StdEncoding.Decode(base::TrimSpace(s.Payload));
  if (!payload) {
    return base::Fail(base::Errorf("политика: подписанная часть не в base64: {}", payload.error()));
  }
  auto sig = base::StdEncoding.Decode(base::TrimSpace(s.Sig));
  if (!sig || sig->size() != 64) {
    return base::Fail(base::Errorf("политика: подпись не из 64 байт"));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return base::Fail(base::Errorf("политика: ключ подписи не принят"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::Fail(base::Errorf("политика: проверка подписи не запустилась"));
  }
  int ok =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(payload->data()), payload->size());
  if (ok != 1) return base::Fail(base::Errorf("политика: подпись не сходится"));
  return std::move(*payload);
}

}  // namespace jux::policysig
