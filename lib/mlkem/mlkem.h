// ML-KEM-768, the module-lattice key encapsulation of FIPS 203 (read it
// first: algorithms 13 to 21), with k = 3, eta1 = eta2 = 2, du = 10, dv = 4.
//
// One side makes a decapsulation key and sends its encapsulation key; the
// other encapsulates against it and returns the ciphertext; both end with the
// same 32-byte shared secret. Decapsulation never reports a bad ciphertext:
// a ciphertext that does not re-encrypt to itself yields a pseudorandom
// secret derived from the key's z (implicit rejection), so the two sides
// simply disagree.
//
// Secret-dependent work is constant time. Functions are safe to call from any
// task; a DecapsulationKey is an immutable value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/error.h"

namespace mlkem {

inline constexpr size_t kSeedSize = 32;  // each of d, z and m
inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;

using Seed = std::array<uint8_t, kSeedSize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedSecret = std::array<uint8_t, kSharedSecretSize>;

// Sentinels, compared with base::Is.
// "mlkem: invalid encapsulation key": wrong length, or a coefficient not
// below q (the modulus check).
extern const base::Error ErrEncapsulationKey;
// "mlkem: invalid decapsulation key": wrong length, or the stored hash of
// the embedded encapsulation key does not match it (the hash check).
extern const base::Error ErrDecapsulationKey;
// "mlkem: invalid ciphertext length".
extern const base::Error ErrCiphertext;

// A decapsulation key in its standard 2400-byte encoding, which embeds the
// encapsulation key. Its bytes are wiped when it is destroyed.
class DecapsulationKey {
 public:
  // Takes an encoded key after the length and hash checks.
  static base::Result<DecapsulationKey> Parse(std::span<const uint8_t> encoded);

  DecapsulationKey(const DecapsulationKey&) = default;
  DecapsulationKey& operator=(const DecapsulationKey&) = default;
  ~DecapsulationKey();

  // The whole encoding; a secret.
  std::span<const uint8_t, kDecapsulationKeySize> Bytes() const { return bytes_; }
  // The 1184-byte encapsulation key to hand to the other side.
  std::span<const uint8_t, kEncapsulationKeySize> EncapsulationKey() const;

 private:
  DecapsulationKey() = default;
  friend base::Result<DecapsulationKey> GenerateKeyInternal(const Seed& d, const Seed& z);

  std::array<uint8_t, kDecapsulationKeySize> bytes_{};
};

struct Encapsulation {
  SharedSecret shared_secret;
  Ciphertext ciphertext;
};

// A fresh key from the system's cryptographic random source.
base::Result<DecapsulationKey> GenerateKey();

// Encapsulates a fresh shared secret against an encoded encapsulation key,
// after the length and modulus checks.
base::Result<Encapsulation> Encapsulate(std::span<const uint8_t> encapsulation_key);

// The shared secret of a ciphertext. Fails only on a wrong length; any
// ciphertext of the right length gives a secret (implicit rejection).
base::Result<SharedSecret> Decapsulate(const DecapsulationKey& key,
                                       std::span<const uint8_t> ciphertext);

// The deterministic cores (ML-KEM.KeyGen_internal and ML-KEM.Encaps_internal)
// for known-answer tests. Outside tests d, z and m must be fresh random bytes:
// use GenerateKey and Encapsulate.
base::Result<DecapsulationKey> GenerateKeyInternal(const Seed& d, const Seed& z);
base::Result<Encapsulation> EncapsulateInternal(std::span<const uint8_t> encapsulation_key,
                                                const Seed& m);

}  // namespace mlkem
