/*
 * Supplies the cryptography of a TLS 1.3 client on top of libcrypto: HKDF key derivation, record
 * protection, key agreement and the check of the server's signature. Traffic secrets pass through
 * ExpandLabel into a RecordCipher, which seals or opens records under a nonce made from its own
 * counter, so records must go through it in wire order. A KeyShare keeps the private half of an
 * offered share until the server's share arrives, and Agree then turns the two into the shared
 * secret. Failures come back as base errors, and temporary key material is wiped once it has been
 * used.
 */
#include "lib/tls13/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstring>

namespace tls13 {

namespace {

// The hash and cipher columns hold libcrypto's getter functions, called only when a suite is used.
// The number is the AEAD key length in bytes.
const CipherSuite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", 16, EVP_sha256, EVP_aes_128_gcm},
    {0x1302, "TLS_AES_256_GCM_SHA384", 32, EVP_sha384, EVP_aes_256_gcm},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", 32, EVP_sha256, EVP_chacha20_poly1305},
};

constexpr size_t kTagLen = 16;

base::Error cryptoError(std::string_view what) {
  return base::Errorf("tls13: {} failed in libcrypto", what);
}

}  // namespace

// The pointer leads into the static table, so it stays valid and nobody frees it. An id outside
// the table gives null.
const CipherSuite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

bool SupportedGroup(uint16_t g) {
  return g == kGroupX25519 || g == kGroupP256 || g == kGroupP384 || g == kGroupP521 ||
         g == kGroupX25519MLKEM768;
}

Bytes Digest(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// An empty view may carry a null pointer, so libcrypto gets the address of a dummy byte with
// length 0 instead. The buffer starts at the largest digest size and is cut to what the hash
// produced.
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  static const uint8_t kEmpty = 0;
  HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

// An empty salt stands for a run of zeros as long as the hash, for example 32 bytes with SHA-256.
Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  if (salt.empty()) {
    Bytes zero(static_cast<size_t>(EVP_MD_get_size(md)));
    return Hmac(md, zero, ikm);
  }
  return Hmac(md, salt, ikm);
}

// Each block is the HMAC of the previous block, info and a one-byte counter that starts at 1. With
// SHA-256, a len of 48 takes two rounds, giving 64 bytes that are cut to 48.
Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; i++) {
    Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac(md, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// Packs length, label and context into the info for HkdfExpand. Label "key" with len 16 and no
// context becomes 0, 16, 9, the nine characters of "tls13 key", then 0: 13 bytes in all. The label
// with its prefix and the context must each fit a one-byte length.
Bytes ExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                  size_t len) {
  Bytes info;
  info.push_back(static_cast<uint8_t>(len >> 8));
  info.push_back(static_cast<uint8_t>(len));
  std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(md, secret, info, len);
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about to
// be released.
void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// RecordCipher

base::Result<RecordCipher> RecordCipher::New(const CipherSuite& suite, ByteView secret) {
  RecordCipher rc;
  Bytes key = ExpandLabel(suite.md(), secret, "key", {}, suite.key_len);
  Bytes iv = ExpandLabel(suite.md(), secret, "iv", {}, 12);
  std::memcpy(rc.iv_, iv.data(), 12);
  rc.ctx_ = EVP_CIPHER_CTX_new();
  // The direction is chosen per call (EVP_CipherInit_ex with enc = -1 keeps it).
  bool ok = rc.ctx_ && EVP_CipherInit_ex(rc.ctx_, suite.cipher(), nullptr, nullptr, nullptr, 1) &&
            EVP_CIPHER_CTX_ctrl(rc.ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) &&
            EVP_CipherInit_ex(rc.ctx_, nullptr, nullptr, key.data(), nullptr, -1);
  // The context has its own copy of the key by now, and wiping before the check covers the failure
  // path too.
  Wipe(key);
  if (!ok) return base::Fail(cryptoError("cipher set-up"));
  return rc;
}

RecordCipher::RecordCipher(RecordCipher&& o) noexcept { *this = std::move(o); }
RecordCipher& RecordCipher::operator=(RecordCipher&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    // The source is left with null, so only one object frees the context. The counter moves along
    // with it, since starting again under the same key would repeat nonces.
    ctx_ = std::exchange(o.ctx_, nullptr);
    std::memcpy(iv_, o.iv_, 12);
    seq_ = o.seq_;
  }
  return *this;
}
RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

// XORs the counter, big-endian, into the last eight bytes of the IV. A seq_ of 258 (0x0102)
// changes out[10] by 1 and out[11] by 2. The nonce is unique as long as the counter never repeats
// under one key.
void RecordCipher::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; i++) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

// Appends one record to out and leaves earlier bytes in place, so several records can gather in
// one buffer. The plaintext must not lie inside out, because the resize may move it.
base::Status RecordCipher::Seal(uint8_t type, ByteView plaintext, Bytes& out) {
  // The extra byte is the real content type, hidden inside the encryption. For 100 bytes of
  // plaintext len is 117, and the whole record takes 122 bytes.
  size_t len = plaintext.size() + 1 + kTagLen;
  size_t at = out.size();
  out.resize(at + 5 + len);
  uint8_t* h = out.data() + at;
  // TLS 1.3 shows each encrypted record as application data (23) of version 3.3, whatever it
  // carries.
  h[0] = 23;
  h[1] = 3;
  h[2] = 3;
  h[3] = static_cast<uint8_t>(len >> 8);
  h[4] = static_cast<uint8_t>(len);
  uint8_t* body = h + 5;
  std::memcpy(body, plaintext.data(), plaintext.size());
  body[plaintext.size()] = type;
  uint8_t n[12];
  nonce(n);
  int outl = 0, fin = 0;
  // The call with a null output feeds the five header bytes in as authenticated data, so they must
  // be final by now. The body is encrypted in place and the tag goes right behind it.
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 1) &&
            EVP_CipherUpdate(ctx_, nullptr, &outl, h, 5) &&
            EVP_CipherUpdate(ctx_, body, &outl, body, static_cast<int>(plaintext.size() + 1)) &&
            EVP_CipherFinal_ex(ctx_, body + outl, &fin) &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, body + plaintext.size() + 1);
  if (!ok) return base::Fail(cryptoError("record encryption"));
  seq_++;
  return base::Ok();
}

// Decrypts in place and returns the length without the tag. That still includes the content type
// byte and any zero padding, which the caller has to strip from the end. The body is overwritten
// even when the tag is wrong, so its content counts only on success.
base::Result<size_t> RecordCipher::Open(ByteView header, std::span<uint8_t> body) {
  if (body.size() < kTagLen + 1) return base::Fail(base::Errorf("tls13: record too short"));
  size_t clen = body.size() - kTagLen;
  uint8_t n[12];
  nonce(n);
  int outl = 0, fin = 0;
  // The tag has to be set before the final call, which is where it is compared.
  bool ok =
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 0) &&
      EVP_CipherUpdate(ctx_, nullptr, &outl, header.data(), static_cast<int>(header.size())) &&
      EVP_CipherUpdate(ctx_, body.data(), &outl, body.data(), static_cast<int>(clen)) &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, body.data() + clen) &&
      EVP_CipherFinal_ex(ctx_, body.data() + outl, &fin) > 0;
  if (!ok) return base::Fail(base::Errorf("tls13: bad record MAC"));
  // The counter moves only after a record opens, to stay in step with the sender's.
  seq_++;
  return clen;
}

// KeyShare

namespace {

std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> wrap(EVP_PKEY* p) { return {p, EVP_PKEY_free}; }

// Whatever is not P-256 or P-384 maps to P-521, so callers pass only these three groups.
const char* curveName(uint16_t g) {
  return g == kGroupP256 ? "P-256" : g == kGroupP384 ? "P-384" : "P-521";
}

}  // namespace

KeyShare::~KeyShare() {
  if (!public_.empty()) public_.clear();
}

// The optional x25519 share matters only to the hybrid group, which then reuses its key so that
// both shares in a hello carry the same X25519 half.
base::Result<KeyShare> KeyShare::Generate(uint16_t group, const KeyShare* x25519) {
  KeyShare ks;
  ks.group_ = group;
  switch (group) {
    case kGroupX25519: {
      ks.ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
      if (!ks.ec_) return base::Fail(cryptoError("X25519 key generation"));
      ks.public_.resize(32);
      size_t n = 32;
      EVP_PKEY_get_raw_public_key(ks.ec_.get(), ks.public_.data(), &n);
      return ks;
    }
    case kGroupP256:
    case kGroupP384:
    case kGroupP521: {
      ks.ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName(group)));
      if (!ks.ec_) return base::Fail(cryptoError("ECDH key generation"));
      unsigned char* pub = nullptr;
      size_t n = EVP_PKEY_get1_encoded_public_key(ks.ec_.get(), &pub);
      if (n == 0) return base::Fail(cryptoError("ECDH key encoding"));
      // libcrypto allocated pub, so it is copied and then released with OPENSSL_free.
      ks.public_.assign(pub, pub + n);
      OPENSSL_free(pub);
      return ks;
    }
    case kGroupX25519MLKEM768: {
      ASSIGN_OR_RETURN(auto dk, mlkem::GenerateKey());
      if (x25519 && x25519->group_ == kGroupX25519) {
        // Both shares now hold a reference to the one key, and they can be destroyed in either
        // order.
        EVP_PKEY_up_ref(x25519->ec_.get());
        ks.ec_.reset(x25519->ec_.get());
      } else {
        ks.ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        if (!ks.ec_) return base::Fail(cryptoError("X25519 key generation"));
      }
      auto ek = dk.EncapsulationKey();
      // The ML-KEM key comes first and the 32 X25519 bytes last, the order the hybrid group
      // prescribes.
      ks.public_.assign(ek.begin(), ek.end());
      uint8_t x[32];
      size_t n = 32;
      EVP_PKEY_get_raw_public_key(ks.ec_.get(), x, &n);
      ks.public_.insert(ks.public_.end(), x, x + 32);
      ks.kem_.emplace(std::move(dk));
      return ks;
    }
  }
  return base::Fail(base::Errorf("tls13: group {:#06x} is not supported", group));
}

base::Result<Bytes> Derive(EVP_PKEY* ours, int type_or_nid, ByteView peer) {
  EVP_PKEY* theirs = nullptr;
  if (type_or_nid == EVP_PKEY_X25519) {
    if (peer.size() != 32) return base::Fail(base::Errorf("tls13: bad X25519 share"));
    theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
  } else {
    // An uncompressed point of the same curve as ours.
    if (peer.empty() || peer[0] != 4) return base::Fail(base::Errorf("tls13: bad ECDH share"));
    // The peer key takes its curve from ours, so a point that does not decode on that curve is
    // refused.
    theirs = EVP_PKEY_new();
    if (theirs && (EVP_PKEY_copy_parameters(theirs, ours) != 1 ||
                   EVP_PKEY_set1_encoded_public_key(theirs, peer.data(), peer.size()) != 1)) {
      EVP_PKEY_free(theirs);
      theirs = nullptr;
    }
  }
  if (!theirs) return base::Fail(base::Errorf("tls13: the server's key share is invalid"));
  auto theirsPtr = wrap(theirs);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr);
  Bytes out;
  size_t n = 0;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, theirs) == 1 &&
            EVP_PKEY_derive(c, nullptr, &n) == 1;
  if (ok) {
    // The first derive call only reported the size needed. The second fills the buffer and sets
    // the true length.
    out.resize(n);
    ok = EVP_PKEY_derive(c, out.data(), &n) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(c);
  // X25519 with a low-order point gives all zeros (RFC 7748 section 6.1).
  if (ok && type_or_nid == EVP_PKEY_X25519) {
    // OR-ing the bytes together leaves zero only if every one of them is zero, without stopping
    // early on secret data.
    uint8_t acc = 0;
    for (uint8_t b : out) acc |= b;
    ok = acc != 0;
  }
  if (!ok) return base::Fail(base::Errorf("tls13: the server's key share is invalid"));
  return out;
}

base::Result<Bytes> KeyShare::Agree(ByteView share) const {
  switch (group_) {
    case kGroupX25519:
      return Derive(ec_.get(), EVP_PKEY_X25519, share);
    case kGroupP256:
    case kGroupP384:
    case kGroupP521:
      return Derive(ec_.get(), EVP_PKEY_EC, share);
    case kGroupX25519MLKEM768: {
      // The exact length is checked first because the split into ciphertext and X25519 share below
      // relies on it.
      if (share.size() != mlkem::kCiphertextSize + 32)
        return base::Fail(base::Errorf("tls13: bad X25519MLKEM768 share"));
      ASSIGN_OR_RETURN(auto ss, mlkem::Decapsulate(*kem_, share.first(mlkem::kCiphertextSize)));
      ASSIGN_OR_RETURN(Bytes x,
                       Derive(ec_.get(), EVP_PKEY_X25519, share.subspan(mlkem::kCiphertextSize)));
      // The secrets are joined in the same order as the shares, ML-KEM before X25519.
      Bytes out(ss.begin(), ss.end());
      out.insert(out.end(), x.begin(), x.end());
      Wipe(x);
      return out;
    }
  }
  return base::Fail(base::Errorf("tls13: group {:#06x} is not supported", group_));
}

// In both accepted groups ec_ is an X25519 key, so a hybrid share can also agree on its X25519
// half alone.
base::Result<Bytes> KeyShare::X25519With(ByteView peer) const {
  if (group_ != kGroupX25519 && group_ != kGroupX25519MLKEM768)
    return base::Fail(base::Errorf("tls13: no X25519 key"));
  return Derive(ec_.get(), EVP_PKEY_X25519, peer);
}

// Signatures

base::Status VerifySignature(uint16_t scheme, EVP_PKEY* key, ByteView content, ByteView sig) {
  // The scheme alone fixes the hash, key type and padding, and the key must then match. For
  // Ed25519 and Ed448 md stays null, as they do their own hashing and libcrypto rejects a separate
  // digest.
  const EVP_MD* md = nullptr;
  int want = 0;
  bool pss = false;
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256();
      want = EVP_PKEY_EC;
      break;
    case 0x0503:
      md = EVP_sha384();
      want = EVP_PKEY_EC;
      break;
    case 0x0603:
      md = EVP_sha512();
      want = EVP_PKEY_EC;
      break;
    case 0x0804:
      md = EVP_sha256();
      want = EVP_PKEY_RSA;
      pss = true;
      break;
    case 0x0805:
      md = EVP_sha384();
      want = EVP_PKEY_RSA;
      pss = true;
      break;
    case 0x0806:
      md = EVP_sha512();
      want = EVP_PKEY_RSA;
      pss = true;
      break;
    // Same hashes as 0x0804 to 0x0806, but for keys whose certificate marks them as RSA-PSS only,
    // which libcrypto reports as another key type.
    case 0x0809:
      md = EVP_sha256();
      want = EVP_PKEY_RSA_PSS;
      pss = true;
      break;
    case 0x080a:
      md = EVP_sha384();
      want = EVP_PKEY_RSA_PSS;
      pss = true;
      break;
    case 0x080b:
      md = EVP_sha512();
      want = EVP_PKEY_RSA_PSS;
      pss = true;
      break;
    case 0x0807:
      want = EVP_PKEY_ED25519;
      break;
    case 0x0808:
      want = EVP_PKEY_ED448;
      break;
    default:
      return base::Fail(
          base::Errorf("tls13: the server signed with unsupported scheme {:#06x}", scheme));
  }
  if (!key || EVP_PKEY_get_base_id(key) != want)
    return base::Fail(base::Errorf(
        "tls13: the server's signature scheme {:#06x} does not fit its certificate's key", scheme));
  if (want == EVP_PKEY_EC) {
    // ECDSA schemes name the curve too.
    char group[32] = {};
    size_t gl = 0;
    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &gl);
    std::string_view g(group);
    // These are libcrypto's curve names. Scheme 0x0403 with a secp384r1 key stops here, although
    // the key type is EC.
    std::string_view need = scheme == 0x0403   ? "prime256v1"
                            : scheme == 0x0503 ? "secp384r1"
                                               : "secp521r1";
    if (g != need)
      return base::Fail(base::Errorf(
          "tls13: the server's signature scheme {:#06x} does not fit its certificate's key",
          scheme));
  }
  EVP_MD_CTX* mc = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  // pc belongs to mc, so freeing mc releases both.
  bool ok = mc && EVP_DigestVerifyInit(mc, &pc, md, nullptr, key) == 1;
  if (ok && pss) {
    // The salt must be as long as the digest, 32 bytes for SHA-256.
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // Only 1 means a match; a wrong signature gives 0 and other errors may be negative, so a plain
  // truth test would not do.
  ok = ok && EVP_DigestVerify(mc, sig.data(), sig.size(), content.data(), content.size()) == 1;
  EVP_MD_CTX_free(mc);
  if (!ok)
    return base::Fail(base::Errorf("tls13: the server's CertificateVerify signature is bad"));
  return base::Ok();
}

}  // namespace tls13
