#include "internal/policysig/policysig.h"

#include <memory>
#include <mutex>
#include <optional>

#include <openssl/evp.h>

#include "lib/base/base64.h"
#include "lib/base/text.h"

namespace jux::policysig {

namespace {
std::mutex keyMu;
std::optional<std::string> keyOverride;  // guarded by keyMu

base::Error fail(const char* text) { return base::Error::New(text); }
}  // namespace

std::string KeyText() {
  std::lock_guard lock(keyMu);
  return keyOverride ? *keyOverride : std::string(JUX_POLICY_PUBLIC_KEY);
}

void SetKeyText(std::string base64) {
  std::lock_guard lock(keyMu);
  keyOverride = std::move(base64);
}

base::Result<Opened> Open(std::string_view payloadText, std::string_view sigText) {
  auto key = base::StdEncoding.Decode(base::TrimSpace(KeyText()));
  if (!key || key->size() != kPublicKeySize)
    return base::Fail(fail("политика: ключ подписи повреждён"));
  auto payload = base::StdEncoding.Decode(base::TrimSpace(payloadText));
  if (!payload) return base::Fail(fail("политика: подписанный кусок не в том виде"));
  auto sig = base::StdEncoding.Decode(base::TrimSpace(sigText));
  if (!sig || sig->size() != 64) return base::Fail(fail("политика: подпись не в том виде"));

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::Fail(fail("политика: ключ подписи повреждён"));
  }
  if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(payload->data()),
                       payload->size()) != 1) {
    return base::Fail(fail("политика: подпись не сходится — это не политика JUX"));
  }

  Header h;
  auto doc = base::ParseJSON(*payload);
  bool ok = doc && doc->is_object();
  if (ok) {
    base::JSONReader r(*doc, "Header");
    r.Get("kind", h.Kind).Get("rev", h.Rev);
    ok = r.Done() && h.Kind == "jux-policy" && h.Rev > 0;
  }
  if (!ok)
    return base::Fail(fail("политика: в подписанном куске нет kind=jux-policy и номера rev"));
  return Opened{std::move(*payload), h.Rev};
}

}  // namespace jux::policysig
