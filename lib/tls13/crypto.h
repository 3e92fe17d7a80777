// The cryptography of a TLS 1.3 client on OpenSSL's libcrypto (RFC 8446,
// section 7 for the key schedule, 5.2 for record protection, 4.2.3 for
// signature schemes; draft-ietf-tls-ecdhe-mlkem for X25519MLKEM768).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/mlkem/mlkem.h"

namespace tls13 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Named groups and cipher suites this client can complete a handshake with.
inline constexpr uint16_t kGroupP256 = 0x0017;
inline constexpr uint16_t kGroupP384 = 0x0018;
inline constexpr uint16_t kGroupP521 = 0x0019;
inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;

struct CipherSuite {
  uint16_t id;
  const char* name;  // the IANA name, as OpenSSL reports it
  size_t key_len;
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*cipher)();
  size_t HashLen() const { return static_cast<size_t>(EVP_MD_get_size(md())); }
};
// The TLS 1.3 suite with this id, or null.
const CipherSuite* FindSuite(uint16_t id);
bool SupportedGroup(uint16_t group);

Bytes Digest(const EVP_MD* md, ByteView data);
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len);
// HKDF-Expand-Label with the "tls13 " prefix.
Bytes ExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                  size_t len);
// Wipes and frees on destruction.
void Wipe(Bytes& b);

// Record protection of one direction: the key and IV of a traffic secret
// and the sequence number. Not safe for concurrent use.
class RecordCipher {
 public:
  static base::Result<RecordCipher> New(const CipherSuite& suite, ByteView traffic_secret);
  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;
  ~RecordCipher();

  // Appends a whole record (header, ciphertext, tag) carrying plaintext of
  // the given content type to out.
  base::Status Seal(uint8_t type, ByteView plaintext, Bytes& out);
  // Opens the record whose 5-byte header and body are given; the body is
  // decrypted in place. The inner plaintext (content, type, zero padding)
  // occupies the first returned bytes.
  base::Result<size_t> Open(ByteView header, std::span<uint8_t> body);

 private:
  RecordCipher() = default;
  void nonce(uint8_t out[12]) const;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint8_t iv_[12] = {};
  uint64_t seq_ = 0;
};

// The client's private key for one offered group.
class KeyShare {
 public:
  // A fresh key; for X25519MLKEM768 the X25519 half reuses x25519 when given.
  static base::Result<KeyShare> Generate(uint16_t group, const KeyShare* x25519 = nullptr);
  KeyShare(KeyShare&&) noexcept = default;
  KeyShare& operator=(KeyShare&&) noexcept = default;
  ~KeyShare();

  uint16_t group() const { return group_; }
  const Bytes& Public() const { return public_; }
  // The shared secret with the server's share.
  base::Result<Bytes> Agree(ByteView server_share) const;
  // X25519 with an arbitrary peer key (REALITY's authentication key); only
  // for X25519 and the hybrid's X25519 half.
  base::Result<Bytes> X25519With(ByteView peer_public) const;

 private:
  KeyShare() = default;
  uint16_t group_ = 0;
  struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> ec_;  // X25519 or ECDH key
  std::optional<mlkem::DecapsulationKey> kem_;
  Bytes public_;
};

// ECDH (X25519, P-256, P-384) between our key and a peer's encoded public key.
base::Result<Bytes> Derive(EVP_PKEY* ours, int type_or_nid, ByteView peer);

// Checks a TLS 1.3 signature with scheme over content by the key.
base::Status VerifySignature(uint16_t scheme, EVP_PKEY* key, ByteView content, ByteView sig);

}  // namespace tls13
