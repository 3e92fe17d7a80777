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

  base::Json ToJSON() const;
  base::Status FromJSON(const base::Json& j);
  bool operator==(const Signed&) const = default;
};

// Ed25519 public keys are 32 bytes.
inline constexpr size_t kPublicKeySize = 32;

// The policy signing key this build trusts, as raw bytes; empty when the
// build names none.
std::string BuiltinKey();

// The payload's bytes once the signature over them checks out against key
// (32 raw bytes). White space around the payload's text is ignored. What the
// payload says (its kind and revision) is the caller's to check.
base::Result<std::string> Verify(const Signed& s, std::string_view key);

}  // namespace jux::policysig
