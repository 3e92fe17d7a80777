// The signed part of the site's policy: a payload (the signed policy
// document) and its Ed25519 signature, both in standard base64. The site
// client decodes it and passes it on untouched; the account checks it here.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::policysig {

struct Signed {
  std::string Payload;  // "payload": the document, standard base64
  std::string Sig;      // "sig": 64 bytes of Ed25519 signature, standard base64

  template <class F>
  void Fields(F& f) {
    f.Record("Signed").Put("payload", Payload).Put("sig", Sig);
  }
  bool operator==(const Signed&) const = default;
};

// Ed25519 public keys are 32 bytes.
inline constexpr size_t kPublicKeySize = 32;

// What a checked signed part says of itself.
struct Header {
  std::string Kind;  // must be "jux-policy"
  int64_t Rev = 0;   // above 0; a lower one than accepted before is a rollback
};

struct Opened {
  std::string Payload;  // the decoded document's bytes
  int64_t Rev = 0;
};

// Checks the signature of the payload under the policy signing key and reads
// its header. White space around either text is ignored. Each failure has
// its own fixed text.
base::Result<Opened> Open(std::string_view payload, std::string_view sig);

// The policy signing key in standard base64: the build's, unless replaced
// (tests sign with their own).
std::string KeyText();
void SetKeyText(std::string base64);

}  // namespace jux::policysig
