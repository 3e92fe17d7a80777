// The primitives of Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as WireGuard uses
// them (whitepaper section 5.4): BLAKE2s hashing, keyed BLAKE2s, HMAC-BLAKE2s,
// the HKDF-style KDF, ChaCha20-Poly1305 with a 64-bit counter nonce, X25519,
// and XChaCha20-Poly1305 for cookies. OpenSSL 3 does the first five,
// libsodium the last. All functions are safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "lib/base/error.h"

namespace awg {

inline constexpr size_t kKeySize = 32;
using Key = std::array<uint8_t, kKeySize>;
using Mac16 = std::array<uint8_t, 16>;
using Bytes = std::span<const uint8_t>;

// HASH(a ‖ b ‖ ...): BLAKE2s-256.
Key Hash(std::initializer_list<Bytes> parts);
// MAC(key, a ‖ ...): keyed BLAKE2s with a 16-byte output; the key is 16 or 32 bytes.
Mac16 Mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC-BLAKE2s-256.
Key Hmac(Bytes key, std::initializer_list<Bytes> parts);
// KDF1..3 of the whitepaper: out2 and out3 may be null.
void Kdf(const Key& chain, Bytes input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// ChaCha20-Poly1305 with the nonce 0^32 ‖ counter (little-endian). Seal writes
// plaintext.size()+16 bytes to out; out may alias plaintext exactly.
void AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out);
// Opens ciphertext (with its tag) into out (ciphertext.size()-16 bytes; may
// alias). False when it does not authenticate.
bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out);

// XChaCha20-Poly1305 for the cookie reply.
void XAeadSeal(const Key& key, const uint8_t nonce[24], Bytes plaintext, Bytes ad, uint8_t* out);
bool XAeadOpen(const Key& key, const uint8_t nonce[24], Bytes ciphertext, Bytes ad, uint8_t* out);

// A fresh clamped X25519 private key; the device's own keys, where a failing
// random source leaves nothing to do.
Key NewPrivateKey();
// The same for callers that can report a failing random source.
base::Result<Key> GeneratePrivateKey();
Key PublicKeyOf(const Key& private_key);
// The shared secret; false when it is all zeros (a low-order point).
bool SharedSecret(const Key& private_key, const Key& public_key, Key* out);

void RandomBytes(std::span<uint8_t> out);
uint32_t RandomUint32();
bool IsZero(Bytes b);
// Constant-time equality.
bool Equal(Bytes a, Bytes b);

}  // namespace awg
