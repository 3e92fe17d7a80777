// REALITY's client side: the client authenticates itself in the hello's
// legacy session id, sealed with a key agreed between its X25519 share and
// the server's static key; the server answers with a certificate whose
// signature field is an HMAC under the same key.
#pragma once

#include <array>
#include <cstdint>

#include <openssl/x509.h>

#include "lib/base/error.h"
#include "lib/tls13/crypto.h"

namespace tls13::reality {

// HKDF-SHA256(shared, salt = random[0..20), info "REALITY"), 32 bytes.
Bytes AuthKey(ByteView shared, const uint8_t random[32]);

// The 16 plaintext bytes: version x.y.z, 0, Unix time (u32), short id.
std::array<uint8_t, 16> SessionIdPlaintext(const std::array<uint8_t, 3>& version,
                                           uint32_t unix_time,
                                           const std::array<uint8_t, 8>& short_id);

// AES-256-GCM under auth_key with nonce random[20..32), associated data the
// whole hello message with a zero session id: 16 bytes sealed and the tag.
base::Result<Bytes> SealSessionId(ByteView auth_key, const uint8_t random[32], ByteView plaintext,
                                  ByteView hello);

// True when leaf is an Ed25519 certificate whose signature value is
// HMAC-SHA512(auth_key, its public key).
bool CertificateIsAuthentic(X509* leaf, ByteView auth_key);

}  // namespace tls13::reality
