/*
 * Opens a signed policy: it decodes the Base64 key, payload and signature, checks the Ed25519
 * signature, and reads the header from the very bytes that were signed. The first failure ends the
 * work with its own message. JSON is parsed only after the signature holds, so the content of an
 * unsigned payload is never interpreted. The key is the built-in one unless SetKeyText has set
 * another.
 */
#include "internal/policysig/policysig.h"

#include <mutex>
#include <optional>

#include "lib/base/base64.h"
#include "lib/base/ed25519.h"
#include "lib/base/text.h"

namespace jux::policysig {

namespace {
std::mutex keyMu;
std::optional<std::string> keyOverride;  // guarded by keyMu

base::Error fail(const char* text) { return base::Error::New(text); }
}  // namespace

// Returns a copy made under the lock, so a SetKeyText on another thread cannot change the text
// while Open decodes it.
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
  // An Ed25519 signature is always 64 bytes long.
  if (!sig || sig->size() != 64) return base::Fail(fail("политика: подпись не в том виде"));

  switch (base::VerifyEd25519(*key, *payload, *sig)) {
    case base::SignatureCheck::Valid:
      break;
    case base::SignatureCheck::BadKey:
      return base::Fail(fail("политика: ключ подписи повреждён"));
    case base::SignatureCheck::BadSignature:
      return base::Fail(fail("политика: подпись не сходится — это не политика JUX"));
  }

  Header h;
  auto doc = base::ParseJSON(*payload);
  bool ok = doc && doc->is_object();
  if (ok) {
    base::JSONReader r(*doc, "Header");
    r.Get("kind", h.Kind).Get("rev", h.Rev);
    // A valid signature is not enough: a document of another kind signed with the same key is
    // refused, and so is a revision of zero or less.
    ok = r.Done() && h.Kind == "jux-policy" && h.Rev > 0;
  }
  if (!ok)
    return base::Fail(fail("политика: в подписанном куске нет kind=jux-policy и номера rev"));
  // The caller gets the verified bytes themselves, not a text written anew from the parsed JSON.
  return Opened{std::move(*payload), h.Rev};
}

}  // namespace jux::policysig
