// The signed registry of the site's addresses. The first byte picks what the
// rest is: an envelope checked against a fixed key (a forged or broken one is
// refused), or a payload that the harness signs itself, so that the
// payload's reader is reached too; the TXT record reader takes the text
// either way. Sites that come back are in clean form.
#include <openssl/evp.h>

#include <string>

#include "fuzz/fuzz.h"
#include "internal/domains/domains.h"
#include "lib/base/base64.h"
#include "lib/base/json.h"

namespace {

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string pub;
  Signer() {
    unsigned char seed[32];
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(i * 7 + 1);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char raw[32];
    size_t n = sizeof raw;
    if (!key || EVP_PKEY_get_raw_public_key(key, raw, &n) != 1) std::abort();
    pub = base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string envelope(std::string_view payload) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(payload.data()),
                   payload.size());
    EVP_MD_CTX_free(md);
    base::Json j = {{"payload", base::Base64Encode(payload)},
                    {"sig", base::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), n))}};
    return base::EncodeJSON(j);
  }
};

}  // namespace

FUZZ_ENTRY {
  if (size == 0) return 0;
  static const Signer signer;
  auto text = fuzz::Text(data + 1, size - 1);
  std::string doc = data[0] & 1 ? signer.envelope(text) : std::string(text);
  auto r = jux::domains::Verify(doc, signer.pub);
  if (r) {
    for (const auto& s : r->Site)
      FUZZ_CHECK(jux::domains::clean(s) == s, "a site not in clean form");
    r->expired(base::Time{});
  } else {
    FUZZ_CHECK(!r.error().Message().empty(), "a registry refused without a reason");
  }
  jux::domains::fromTXT({std::string(text)});
  jux::domains::clean(text);
  return 0;
}
