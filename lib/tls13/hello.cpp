#include "lib/tls13/hello.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

namespace tls13 {

bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

namespace {

uint32_t randomBelow(uint32_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  return n == 0 ? 0 : r % n;
}

template <typename T>
void shuffle(std::vector<T>& v, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, v.size());
  for (size_t i = to; i > from + 1; i--)
    std::swap(v[i - 1], v[from + randomBelow(static_cast<uint32_t>(i - from))]);
}

const std::vector<uint16_t> kChromeCiphers = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                              0xc02c,  0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                              0x009c,  0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigalgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                              0x0805, 0x0501, 0x0806, 0x0601};

Shape chrome() {
  using namespace ext;
  Shape s;
  s.name = "chrome";
  s.ciphers = kChromeCiphers;
  s.extensions = {kGrease,
                  kSessionTicket,
                  kSignatureAlgorithms,
                  kALPS,
                  kKeyShare,
                  kSCT,
                  kECPointFormats,
                  kSupportedVersions,
                  kStatusRequest,
                  kALPN,
                  kServerName,
                  kECH,
                  kCompressCertificate,
                  kSupportedGroups,
                  kPSKModes,
                  kEMS,
                  kRenegotiationInfo,
                  kGrease};
  s.shuffle = true;
  s.groups = {kGrease, kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384};
  s.key_shares = {kGrease, kGroupX25519MLKEM768, kGroupX25519};
  s.versions = {kGrease, 0x0304, 0x0303};
  s.signature_algorithms = kChromeSigalgs;
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {2};
  s.alps = {"h2"};
  return s;
}

// Chromium-based browsers of older builds (360, QQ): fixed order, one X25519
// share, BoringSSL's padding.
Shape chromiumLegacy(std::string name, uint16_t alps) {
  using namespace ext;
  Shape s;
  s.name = std::move(name);
  s.ciphers = kChromeCiphers;
  s.extensions = {kGrease,
                  kServerName,
                  kEMS,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kECPointFormats,
                  kSessionTicket,
                  kALPN,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kSCT,
                  kKeyShare,
                  kPSKModes,
                  kSupportedVersions,
                  kCompressCertificate};
  if (alps) s.extensions.push_back(alps);
  s.extensions.push_back(kGrease);
  s.extensions.push_back(kPadding);
  s.groups = {kGrease, kGroupX25519, kGroupP256, kGroupP384};
  s.key_shares = {kGrease, kGroupX25519};
  s.versions = {kGrease, 0x0304, 0x0303};
  s.signature_algorithms = kChromeSigalgs;
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {2};
  if (alps) s.alps = {"h2"};
  return s;
}

Shape firefox() {
  using namespace ext;
  Shape s;
  s.name = "firefox";
  s.ciphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
               0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kServerName,
                  kEMS,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kECPointFormats,
                  kSessionTicket,
                  kALPN,
                  kStatusRequest,
                  kDelegatedCredentials,
                  kKeyShare,
                  kSupportedVersions,
                  kSignatureAlgorithms,
                  kPSKModes,
                  kRecordSizeLimit,
                  kECH};
  s.groups = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521, 0x0100, 0x0101};
  s.key_shares = {kGroupX25519, kGroupP256};
  s.versions = {0x0304, 0x0303};
  s.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                            0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.delegated_credentials = {0x0403, 0x0503, 0x0603, 0x0203};
  s.alpn = {"h2", "http/1.1"};
  return s;
}

Shape safari(std::string name) {
  using namespace ext;
  Shape s;
  s.name = std::move(name);
  s.ciphers = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
               0xc030,  0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
               0x009d,  0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = {kGrease,
                  kServerName,
                  kEMS,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kECPointFormats,
                  kALPN,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kSCT,
                  kKeyShare,
                  kPSKModes,
                  kSupportedVersions,
                  kCompressCertificate,
                  kGrease,
                  kPadding};
  s.groups = {kGrease, kGroupX25519, kGroupP256, kGroupP384, kGroupP521};
  s.key_shares = {kGrease, kGroupX25519};
  s.versions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301};
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                            0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {1};
  return s;
}

// OkHttp on Android's BoringSSL.
Shape android() {
  using namespace ext;
  Shape s;
  s.name = "android";
  s.ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
               0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kServerName,
                  kEMS,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kECPointFormats,
                  kSessionTicket,
                  kALPN,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kKeyShare,
                  kPSKModes,
                  kSupportedVersions,
                  kPadding};
  s.groups = {kGroupX25519, kGroupP256, kGroupP384};
  s.key_shares = {kGroupX25519};
  s.versions = {0x0304, 0x0303};
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.alpn = {"h2", "http/1.1"};
  return s;
}

// Random but plausible: TLS 1.3 suites in random order before a random part
// of the TLS 1.2 list, optional GREASE, optional post-quantum share.
Shape randomized(bool alpn) {
  using namespace ext;
  Shape s;
  s.name = alpn ? "randomized" : "randomizednoalpn";
  bool grease = randomBelow(2);
  std::vector<uint16_t> v13 = {0x1301, 0x1302, 0x1303};
  shuffle(v13);
  std::vector<uint16_t> v12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                               0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::erase_if(v12, [](uint16_t) { return randomBelow(4) == 0; });
  if (grease) s.ciphers.push_back(kGrease);
  s.ciphers.insert(s.ciphers.end(), v13.begin(), v13.end());
  s.ciphers.insert(s.ciphers.end(), v12.begin(), v12.end());
  bool pq = randomBelow(2);
  if (grease) s.groups.push_back(kGrease);
  if (pq) s.groups.push_back(kGroupX25519MLKEM768);
  s.groups.push_back(kGroupX25519);
  s.groups.push_back(kGroupP256);
  if (randomBelow(2)) s.groups.push_back(kGroupP384);
  if (grease) s.key_shares.push_back(kGrease);
  if (pq) s.key_shares.push_back(kGroupX25519MLKEM768);
  s.key_shares.push_back(kGroupX25519);
  if (grease) s.versions.push_back(kGrease);
  s.versions.push_back(0x0304);
  s.versions.push_back(0x0303);
  s.signature_algorithms = kChromeSigalgs;
  if (randomBelow(2)) s.signature_algorithms.push_back(0x0807);
  std::vector<uint16_t> exts = {kServerName, kSupportedGroups, kSignatureAlgorithms,
                                kKeyShare,   kPSKModes,        kSupportedVersions};
  for (uint16_t e :
       {kEMS, kRenegotiationInfo, kECPointFormats, kSessionTicket, kStatusRequest, kSCT})
    if (randomBelow(2)) exts.push_back(e);
  if (alpn) {
    exts.push_back(kALPN);
    s.alpn = randomBelow(2) ? std::vector<std::string>{"h2", "http/1.1"}
                            : std::vector<std::string>{"http/1.1"};
  }
  shuffle(exts);
  if (grease) {
    exts.insert(exts.begin(), kGrease);
    exts.push_back(kGrease);
  }
  if (randomBelow(2)) exts.push_back(kPadding);
  s.extensions = std::move(exts);
  return s;
}

void put8(Bytes& b, size_t v) { b.push_back(static_cast<uint8_t>(v)); }
void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  put16(b, v);
}
// Writes a u16 length prefix at `at` for everything after it.
void patch16(Bytes& b, size_t at) {
  size_t n = b.size() - at - 2;
  b[at] = static_cast<uint8_t>(n >> 8);
  b[at + 1] = static_cast<uint8_t>(n);
}

bool isIPLiteral(const std::string& s) {
  uint8_t buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

const std::vector<std::string>& FingerprintNames() {
  static const std::vector<std::string> kNames = {
      "chrome", "firefox", "safari", "ios",        "android",         "edge",
      "360",    "qq",      "random", "randomized", "randomizednoalpn"};
  return kNames;
}

base::Result<Shape> ShapeFor(std::string_view fp) {
  if (fp == "chrome") return chrome();
  if (fp == "edge") {
    Shape s = chrome();
    s.name = "edge";
    return s;
  }
  if (fp == "firefox") return firefox();
  if (fp == "safari") return safari("safari");
  if (fp == "ios") return safari("ios");
  if (fp == "android") return android();
  if (fp == "360") return chromiumLegacy("360", 0);
  if (fp == "qq") return chromiumLegacy("qq", ext::kALPSOld);
  if (fp == "randomized") return randomized(true);
  if (fp == "randomizednoalpn") return randomized(false);
  if (fp == "random") {
    // One modern browser, chosen once per process.
    static const char* const kModern[] = {"chrome", "firefox", "safari", "ios", "edge"};
    static const std::string chosen = kModern[randomBelow(5)];
    return ShapeFor(chosen);
  }
  return base::Fail(base::Errorf("tls13: unknown fingerprint {}", fp));
}

// Hello

base::Result<Hello> Hello::New(Shape shape, HelloOptions opts) {
  Hello h;
  h.shape_ = std::move(shape);
  h.opts_ = std::move(opts);
  h.alpn_ = h.opts_.override_alpn ? h.opts_.alpn : h.shape_.alpn;
  RAND_bytes(h.random_, sizeof h.random_);
  h.session_id_.resize(32);
  RAND_bytes(h.session_id_.data(), 32);
  // BoringSSL's GREASE: each value 0x?A?A from one random byte; the two
  // extensions never share a value.
  uint8_t seed[5];
  RAND_bytes(seed, sizeof seed);
  for (int i = 0; i < 5; i++) {
    uint16_t b = (seed[i] & 0xf0) | 0x0a;
    h.grease_[i] = static_cast<uint16_t>(b << 8 | b);
  }
  if (h.grease_[2] == h.grease_[3]) h.grease_[3] ^= 0x1010;
  h.order_ = h.shape_.extensions;
  if (h.shape_.shuffle) {
    // GREASE stays first and last.
    size_t from = !h.order_.empty() && h.order_.front() == kGrease ? 1 : 0;
    size_t to = h.order_.size() - (!h.order_.empty() && h.order_.back() == kGrease ? 1 : 0);
    shuffle(h.order_, from, to);
  }
  for (uint16_t g : h.shape_.key_shares) {
    if (g == kGrease) continue;
    ASSIGN_OR_RETURN(KeyShare k, KeyShare::Generate(g));
    h.keys_.push_back(std::make_unique<KeyShare>(std::move(k)));
  }
  // A GREASE ECH extension as BoringSSL sends it: outer type, HKDF-SHA256 and
  // AES-128-GCM, a random config id, a 32-byte enc and a random payload.
  static const uint16_t kPayloads[] = {144, 176, 208, 240};
  size_t payload = kPayloads[randomBelow(4)];
  h.ech_ = {0, 0, 1, 0, 1, 0, 0, 32};
  RAND_bytes(&h.ech_[5], 1);
  size_t at = h.ech_.size();
  h.ech_.resize(at + 32);
  RAND_bytes(&h.ech_[at], 32);
  put16(h.ech_, payload);
  at = h.ech_.size();
  h.ech_.resize(at + payload);
  RAND_bytes(&h.ech_[at], static_cast<int>(payload));
  return h;
}

const KeyShare* Hello::KeyFor(uint16_t group) const {
  for (const auto& k : keys_)
    if (k->group() == group) return k.get();
  return nullptr;
}

bool Hello::OffersCipher(uint16_t id) const {
  return !IsGrease(id) && std::ranges::find(shape_.ciphers, id) != shape_.ciphers.end();
}
bool Hello::OffersGroup(uint16_t g) const {
  return !IsGrease(g) && std::ranges::find(shape_.groups, g) != shape_.groups.end();
}
bool Hello::OffersScheme(uint16_t s) const {
  return std::ranges::find(shape_.signature_algorithms, s) != shape_.signature_algorithms.end();
}
bool Hello::OffersExtension(uint16_t e) const {
  return std::ranges::find(order_, e) != order_.end();
}

base::Status Hello::Retry(uint16_t group, ByteView cookie) {
  keys_.clear();
  ASSIGN_OR_RETURN(KeyShare k, KeyShare::Generate(group));
  keys_.push_back(std::make_unique<KeyShare>(std::move(k)));
  retry_group_ = group;
  cookie_.assign(cookie.begin(), cookie.end());
  return base::Ok();
}

void Hello::writeExtension(Bytes& b, uint16_t type, bool second_grease, size_t padding) const {
  using namespace ext;
  auto begin = [&](uint16_t t) {
    put16(b, t);
    size_t at = b.size();
    put16(b, 0);
    return at;
  };
  auto protoList = [&](const std::vector<std::string>& protos) {
    size_t l = b.size();
    put16(b, 0);
    for (const auto& p : protos) {
      put8(b, p.size());
      b.insert(b.end(), p.begin(), p.end());
    }
    patch16(b, l);
  };
  switch (type) {
    case kGrease: {
      size_t at = begin(second_grease ? grease_[3] : grease_[2]);
      if (second_grease) put8(b, 0);
      patch16(b, at);
      return;
    }
    case kServerName: {
      if (opts_.server_name.empty() || isIPLiteral(opts_.server_name)) return;
      size_t at = begin(type);
      put16(b, opts_.server_name.size() + 3);
      put8(b, 0);
      put16(b, opts_.server_name.size());
      b.insert(b.end(), opts_.server_name.begin(), opts_.server_name.end());
      patch16(b, at);
      return;
    }
    case kStatusRequest: {
      size_t at = begin(type);
      b.insert(b.end(), {1, 0, 0, 0, 0});
      patch16(b, at);
      return;
    }
    case kSupportedGroups: {
      size_t at = begin(type);
      put16(b, shape_.groups.size() * 2);
      for (uint16_t g : shape_.groups) put16(b, resolve(g, 1));
      patch16(b, at);
      return;
    }
    case kECPointFormats: {
      size_t at = begin(type);
      b.insert(b.end(), {1, 0});
      patch16(b, at);
      return;
    }
    case kSignatureAlgorithms: {
      size_t at = begin(type);
      put16(b, shape_.signature_algorithms.size() * 2);
      for (uint16_t s : shape_.signature_algorithms) put16(b, s);
      patch16(b, at);
      return;
    }
    case kALPN: {
      if (alpn_.empty()) return;
      size_t at = begin(type);
      protoList(alpn_);
      patch16(b, at);
      return;
    }
    case kALPS:
    case kALPSOld: {
      std::vector<std::string> protos;
      for (const auto& p : shape_.alps)
        if (std::ranges::find(alpn_, p) != alpn_.end()) protos.push_back(p);
      if (protos.empty()) return;
      size_t at = begin(type);
      protoList(protos);
      patch16(b, at);
      return;
    }
    case kSCT:
    case kEMS:
    case kSessionTicket:
    case kEncryptThenMAC: {
      size_t at = begin(type);
      patch16(b, at);
      return;
    }
    case kPadding: {
      if (padding == 0) return;
      size_t at = begin(type);
      b.insert(b.end(), padding, 0);
      patch16(b, at);
      return;
    }
    case kCompressCertificate: {
      if (shape_.cert_compression.empty()) return;
      size_t at = begin(type);
      put8(b, shape_.cert_compression.size() * 2);
      for (uint16_t c : shape_.cert_compression) put16(b, c);
      patch16(b, at);
      return;
    }
    case kRecordSizeLimit: {
      size_t at = begin(type);
      put16(b, 0x4001);
      patch16(b, at);
      return;
    }
    case kDelegatedCredentials: {
      size_t at = begin(type);
      put16(b, shape_.delegated_credentials.size() * 2);
      for (uint16_t s : shape_.delegated_credentials) put16(b, s);
      patch16(b, at);
      return;
    }
    case kSupportedVersions: {
      size_t at = begin(type);
      put8(b, shape_.versions.size() * 2);
      for (uint16_t v : shape_.versions) put16(b, resolve(v, 4));
      patch16(b, at);
      return;
    }
    case kPSKModes: {
      size_t at = begin(type);
      b.insert(b.end(), {1, 1});
      patch16(b, at);
      return;
    }
    case kKeyShare: {
      size_t at = begin(type);
      size_t l = b.size();
      put16(b, 0);
      if (retry_group_ == 0) {
        size_t k = 0;
        for (uint16_t g : shape_.key_shares) {
          if (g == kGrease) {
            put16(b, grease_[1]);
            put16(b, 1);
            put8(b, 0);
            continue;
          }
          const Bytes& pub = keys_[k++]->Public();
          put16(b, g);
          put16(b, pub.size());
          b.insert(b.end(), pub.begin(), pub.end());
        }
      } else {
        const Bytes& pub = keys_[0]->Public();
        put16(b, retry_group_);
        put16(b, pub.size());
        b.insert(b.end(), pub.begin(), pub.end());
      }
      patch16(b, l);
      patch16(b, at);
      if (!cookie_.empty()) {
        size_t c = begin(kCookie);
        put16(b, cookie_.size());
        b.insert(b.end(), cookie_.begin(), cookie_.end());
        patch16(b, c);
      }
      return;
    }
    case kECH: {
      size_t at = begin(type);
      b.insert(b.end(), ech_.begin(), ech_.end());
      patch16(b, at);
      return;
    }
    case kRenegotiationInfo: {
      size_t at = begin(type);
      put8(b, 0);
      patch16(b, at);
      return;
    }
    default:
      return;
  }
}

Bytes Hello::marshal(size_t padding, bool with_padding) const {
  Bytes b;
  b.reserve(2048);
  put8(b, 1);
  put24(b, 0);
  put16(b, 0x0303);
  b.insert(b.end(), random_, random_ + 32);
  put8(b, session_id_.size());
  b.insert(b.end(), session_id_.begin(), session_id_.end());
  put16(b, shape_.ciphers.size() * 2);
  for (uint16_t c : shape_.ciphers) put16(b, resolve(c, 0));
  b.insert(b.end(), {1, 0});
  size_t extAt = b.size();
  put16(b, 0);
  bool seenGrease = false;
  for (uint16_t e : order_) {
    if (e == ext::kPadding && !with_padding) continue;
    writeExtension(b, e, e == kGrease && seenGrease, padding);
    if (e == kGrease) seenGrease = true;
  }
  patch16(b, extAt);
  size_t n = b.size() - 4;
  b[1] = static_cast<uint8_t>(n >> 16);
  b[2] = static_cast<uint8_t>(n >> 8);
  b[3] = static_cast<uint8_t>(n);
  return b;
}

Bytes Hello::Marshal() const {
  if (!OffersExtension(ext::kPadding)) return marshal(0, false);
  // BoringSSL pads hellos of 256 to 511 bytes up to 512, which some
  // middleboxes need.
  Bytes b = marshal(0, false);
  size_t unpadded = b.size();
  if (unpadded <= 0xff || unpadded >= 0x200) return b;
  size_t pad = 0x200 - unpadded;
  pad = pad >= 5 ? pad - 4 : 1;
  return marshal(pad, true);
}

}  // namespace tls13
