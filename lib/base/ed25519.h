// Ed25519 signatures checked against a raw 32-byte public key: the form in
// which the site's policy, update and registry keys are built into the program.
#pragma once

#include <string_view>

namespace base {

enum class SignatureCheck {
  Valid,
  BadKey,        // not 32 bytes, or not a point OpenSSL accepts
  BadSignature,  // not 64 bytes, or not this message's signature under this key
};

SignatureCheck VerifyEd25519(std::string_view publicKey, std::string_view message,
                             std::string_view signature);

}  // namespace base
