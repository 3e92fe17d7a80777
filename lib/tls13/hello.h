// Browser-shaped ClientHello messages (RFC 8446 section 4.1.2; GREASE,
// RFC 8701). A Shape is a table row: cipher, group, key-share, version and
// signature lists, ALPN and the extension order, with kGrease where a browser
// puts a GREASE value. A Hello is one drawing of a shape (random, session id,
// GREASE values, order, keys) that can be written again with another key
// share after a HelloRetryRequest, unchanged otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/tls13/crypto.h"

namespace tls13 {

// Stands for a GREASE value in a shape's lists.
inline constexpr uint16_t kGrease = 0x0a0a;
bool IsGrease(uint16_t v);

// Extension code points.
namespace ext {
inline constexpr uint16_t kServerName = 0, kStatusRequest = 5, kSupportedGroups = 10,
                          kECPointFormats = 11, kSignatureAlgorithms = 13, kALPN = 16, kSCT = 18,
                          kPadding = 21, kEncryptThenMAC = 22, kEMS = 23, kCompressCertificate = 27,
                          kRecordSizeLimit = 28, kDelegatedCredentials = 34, kSessionTicket = 35,
                          kPreSharedKey = 41, kEarlyData = 42, kSupportedVersions = 43,
                          kCookie = 44, kPSKModes = 45, kKeyShare = 51, kALPSOld = 17513,
                          kALPS = 17613, kECH = 0xfe0d, kRenegotiationInfo = 0xff01;
}  // namespace ext

struct Shape {
  std::string name;
  std::vector<uint16_t> ciphers;
  // Extension order; kGrease marks GREASE extensions (the second one carries
  // one zero byte, as Chrome sends it).
  std::vector<uint16_t> extensions;
  // Chrome since 106: everything but the GREASE extensions is shuffled per
  // connection.
  bool shuffle = false;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_shares;  // kGrease: a one-byte share
  std::vector<uint16_t> versions;
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> delegated_credentials;
  std::vector<std::string> alpn;
  std::vector<uint16_t> cert_compression;  // 1 zlib, 2 brotli
  std::vector<std::string> alps;           // protocols with application settings
};

// The shape for a fingerprint name ("chrome", "firefox", ..., "random",
// "randomized", "randomizednoalpn"); randomized shapes are drawn anew per call.
base::Result<Shape> ShapeFor(std::string_view fingerprint);
// The fixed browser shapes' names.
const std::vector<std::string>& FingerprintNames();

struct HelloOptions {
  std::string server_name;  // empty or an IP address: no server_name extension
  // Replaces the shape's ALPN list when set; an ALPN extension is then sent
  // even when the shape has none.
  std::vector<std::string> alpn;
  bool override_alpn = false;
};

class Hello {
 public:
  // Draws random, session id, GREASE values and order, and makes the keys.
  static base::Result<Hello> New(Shape shape, HelloOptions opts);

  // The handshake message (type, length, body). With a retry group set, the
  // key_share carries that group's share alone and the cookie is echoed.
  Bytes Marshal() const;
  // After a HelloRetryRequest: a new key for group; cookie may be empty.
  base::Status Retry(uint16_t group, ByteView cookie);

  const Shape& shape() const { return shape_; }
  const uint8_t* random() const { return random_; }
  Bytes& session_id() { return session_id_; }
  const std::vector<std::unique_ptr<KeyShare>>& keys() const { return keys_; }
  const KeyShare* KeyFor(uint16_t group) const;
  bool OffersCipher(uint16_t id) const;
  bool OffersGroup(uint16_t group) const;
  bool OffersScheme(uint16_t scheme) const;
  const std::vector<std::string>& Alpn() const { return alpn_; }
  bool OffersExtension(uint16_t e) const;

  // Offset of the session id in Marshal()'s bytes.
  static constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;

 private:
  Hello() = default;
  uint16_t resolve(uint16_t v, int grease_index) const {
    return v == kGrease ? grease_[grease_index] : v;
  }
  void writeExtension(Bytes& out, uint16_t type, bool second_grease, size_t padding) const;
  Bytes marshal(size_t padding, bool with_padding) const;

  Shape shape_;
  HelloOptions opts_;
  std::vector<std::string> alpn_;
  uint8_t random_[32] = {};
  Bytes session_id_;
  uint16_t grease_[5] = {};  // cipher, group, extension 1, extension 2, version
  std::vector<uint16_t> order_;
  std::vector<std::unique_ptr<KeyShare>> keys_;
  uint16_t retry_group_ = 0;
  Bytes cookie_;
  Bytes ech_;  // the GREASE ECH body, drawn once
};

}  // namespace tls13
