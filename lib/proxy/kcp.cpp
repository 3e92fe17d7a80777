// mKCP as v2ray 4.x speaks it (see protocols/proxy-protocols-2.md, section 2):
// segments, the two security wrappers, the six obfuscation headers and the
// connection's states, timers and windows.
#include "lib/proxy/kcp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "lib/base/task.h"
#include "lib/proxy/address.h"
#include "lib/proxy/handshake.h"
#include "lib/proxy/protocol_util.h"

namespace proxy {

using json = nlohmann::json;

namespace {

// Big-endian, keeping just the low 16 bits of v. Callers rely on that cut for counters wider than
// the field: 0x12345 is written as 23 45.
void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Neither this nor get32 checks a length; callers must have made sure that the bytes are there.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// a is before b in sequence space.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

uint32_t random32() {
  uint32_t v;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

// --- layers: wrappers and headers ----------------------------------------

// A PacketConn that rewrites every datagram on the way out and back; a
// datagram that does not decode is dropped, as the server drops ours.
class TransformConn : public netio::PacketConn {
 public:
  explicit TransformConn(netio::PacketConnPtr inner) : inner_(std::move(inner)) {}

  // One task reads.
  base::Result<std::pair<size_t, netio::Addr>> ReadFrom(std::span<uint8_t> buf) override {
    // Larger than a UDP datagram can be, so the inner read does not cut one short, which would
    // make it fail to decode. It is used without a lock, hence the single reader.
    if (scratch_.empty()) scratch_.resize(65536);
    for (;;) {
      ASSIGN_OR_RETURN(auto got, inner_->ReadFrom(scratch_));
      std::span<const uint8_t> in(scratch_.data(), got.first);
      auto out = decode(in);
      // Bad datagrams stay invisible to the caller: the loop reads on until one decodes or the
      // inner connection fails, for instance at its deadline.
      if (!out) continue;
      // As with a plain datagram socket, what does not fit in buf is lost and not kept for the
      // next call.
      size_t n = std::min(out->size(), buf.size());
      std::copy_n(out->begin(), n, buf.begin());
      return std::pair{n, got.second};
    }
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const netio::Addr& to) override {
    std::vector<uint8_t> out;
    {
      // The lock covers the encoding, which may advance counters, and is released before the send
      // so a slow socket holds up no other encoder.
      std::lock_guard lk(mu_);
      out = encode(buf);
    }
    ASSIGN_OR_RETURN(size_t n, inner_->WriteTo(out, to));
    (void)n;
    // Reports the caller's own length; the larger encoded length would look like a miscount.
    return buf.size();
  }
  base::Status Close() override { return inner_->Close(); }
  base::Status SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 protected:
  virtual std::vector<uint8_t> encode(std::span<const uint8_t> in) = 0;  // under mu_
  // Runs on the reading task without mu_, so an override must not touch what encode changes. An
  // empty optional drops the datagram, while an empty vector is a valid empty payload.
  virtual std::optional<std::vector<uint8_t>> decode(std::span<const uint8_t> in) = 0;

 private:
  netio::PacketConnPtr inner_;
  std::mutex mu_;  // the write side's counters
  std::vector<uint8_t> scratch_;
};

// XOR comes before the multiplication, which is what sets FNV-1a apart from FNV-1; the product
// wraps at 32 bits.
uint32_t fnv1a(std::span<const uint8_t> data) {
  uint32_t h = 0x811C9DC5;
  for (uint8_t b : data) h = (h ^ b) * 0x01000193;
  return h;
}

// FNV-1a of length and segments, then a forward XOR chain over all of it.
class OriginalWrapper : public TransformConn {
 public:
  using TransformConn::TransformConn;

 protected:
  // Layout: hash(4) | length(2) | payload. A 3-byte payload becomes 9 bytes with 00 03 as its
  // length, before the chain runs over them.
  std::vector<uint8_t> encode(std::span<const uint8_t> in) override {
    std::vector<uint8_t> out(6 + in.size());
    out[4] = static_cast<uint8_t>(in.size() >> 8);
    out[5] = static_cast<uint8_t>(in.size());
    std::copy(in.begin(), in.end(), out.begin() + 6);
    // Taken after the length and payload are in place but before the chain, since decode checks it
    // once the chain is undone.
    uint32_t h = fnv1a(std::span(out).subspan(4));
    out[0] = static_cast<uint8_t>(h >> 24);
    out[1] = static_cast<uint8_t>(h >> 16);
    out[2] = static_cast<uint8_t>(h >> 8);
    out[3] = static_cast<uint8_t>(h);
    // Runs upwards, so out[i - 4] has already been changed and each byte carries on the effect of
    // those before it: byte 8 is mixed with the new byte 4, which was mixed with byte 0. The first
    // four bytes stay as they are.
    for (size_t i = 4; i < out.size(); i++) out[i] ^= out[i - 4];
    return out;
  }
  std::optional<std::vector<uint8_t>> decode(std::span<const uint8_t> in) override {
    if (in.size() < 6) return std::nullopt;
    std::vector<uint8_t> b(in.begin(), in.end());
    // Runs downwards so that b[i - 4] still holds its wire value when it is used; going up would
    // undo the chain wrongly. The size check above keeps the start at 5 or more, so the unsigned
    // index cannot wrap.
    for (size_t i = b.size() - 1; i >= 4; i--) b[i] ^= b[i - 4];
    if (get32(b.data()) != fnv1a(std::span(b).subspan(4))) return std::nullopt;
    // The length must match exactly, so trailing bytes are refused as well as a short payload.
    if (get16(b.data() + 4) != b.size() - 6) return std::nullopt;
    return std::vector<uint8_t>(b.begin() + 6, b.end());
  }
};

// AES-128-GCM keyed by the seed: nonce(12) | ciphertext | tag(16).
class SeedWrapper : public TransformConn {
 public:
  SeedWrapper(netio::PacketConnPtr inner, std::array<uint8_t, 16> key)
      : TransformConn(std::move(inner)), key_(key) {}

 protected:
  std::vector<uint8_t> encode(std::span<const uint8_t> in) override {
    std::vector<uint8_t> out(12 + in.size() + 16);
    // A fresh nonce for every datagram: GCM loses its protection if one key meets the same nonce
    // twice. It travels in front because the receiver needs it to decrypt.
    RAND_bytes(out.data(), 12);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key_.data(), out.data());
    EVP_EncryptUpdate(c, out.data() + 12, &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + 12 + len, &len);
    // The tag exists only after the final call, so this order is required. GCM adds no padding,
    // which puts the tag right after in.size() bytes of ciphertext.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + in.size());
    EVP_CIPHER_CTX_free(c);
    return out;
  }
  std::optional<std::vector<uint8_t>> decode(std::span<const uint8_t> in) override {
    // 28 is the 12-byte nonce plus the 16-byte tag, so a datagram of exactly that size decodes to
    // an empty payload.
    if (in.size() < 28) return std::nullopt;
    size_t n = in.size() - 28;
    std::vector<uint8_t> out(n + 16);
    std::array<uint8_t, 16> tag;
    std::copy_n(in.end() - 16, 16, tag.begin());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key_.data(), in.data());
    EVP_DecryptUpdate(c, out.data(), &len, in.data() + 12, static_cast<int>(n));
    // The expected tag has to be set before the final call, which does the comparison. Until then
    // the bytes in out are unverified, and on a mismatch they are thrown away.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    int ok = EVP_DecryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_free(c);
    if (ok != 1) return std::nullopt;
    out.resize(n);
    return out;
  }

 private:
  std::array<uint8_t, 16> key_;
};

// The first 16 bytes of the seed's SHA-256 digest, so both ends get the same key from the same
// text without exchanging anything.
std::array<uint8_t, 16> seedKey(std::string_view seed) {
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(seed.data(), seed.size(), md, &len, EVP_sha256(), nullptr);
  std::array<uint8_t, 16> k;
  std::copy_n(md, 16, k.begin());
  return k;
}

// An obfuscation header: prepended bytes that the receiver strips unread.
class HeaderLayer : public TransformConn {
 public:
  enum class Kind { kSrtp, kUtp, kWechat, kDtls, kWireguard };
  HeaderLayer(netio::PacketConnPtr inner, Kind kind) : TransformConn(std::move(inner)), kind_(kind) {
    // A random start per connection. What it feeds depends on the kind: a running number for srtp
    // and wechat, a fixed field for utp and dtls, nothing for wireguard.
    uint32_t r = random32();
    counter_ = r;
    if (kind_ == Kind::kWechat) counter_ = r & 0xffff;
  }
  // Must agree with the bytes encode writes, since decode strips this many and the segment size
  // allows for them. Wechat is 2 + 4 + 7 and dtls 3 + 2 + 2 + 4 + 2, both 13; the others write 4.
  static size_t SizeOf(Kind k) { return k == Kind::kWechat || k == Kind::kDtls ? 13 : 4; }

 protected:
  std::vector<uint8_t> encode(std::span<const uint8_t> in) override {
    std::vector<uint8_t> out;
    out.reserve(13 + in.size());
    switch (kind_) {
      case Kind::kSrtp:
        out = {0xB5, 0xE8};
        // put16 keeps the low half, so the number on the wire goes from 65535 back to 0 while
        // counter_ runs on.
        put16(out, ++counter_);
        break;
      case Kind::kUtp:
        put16(out, counter_);  // the connection id, fixed
        out.push_back(0x01);
        out.push_back(0x00);
        break;
      case Kind::kWechat:
        out = {0xA1, 0x08};
        put32(out, ++counter_);
        out.insert(out.end(), {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30});
        break;
      case Kind::kDtls:
        out = {0x17, 0xFE, 0xFD};
        put16(out, counter_);  // the epoch, fixed
        out.push_back(0);
        out.push_back(0);
        put32(out, dtlsSeq_++);
        put16(out, dtlsLen_);
        // The length field follows its own pattern, not the payload's size: 17, 34, 51, 68, 85,
        // then 102 is over 100 and becomes 52, then 69, 86, 53.
        dtlsLen_ += 17;
        if (dtlsLen_ > 100) dtlsLen_ -= 50;
        break;
      case Kind::kWireguard:
        out = {0x04, 0x00, 0x00, 0x00};
        break;
    }
    out.insert(out.end(), in.begin(), in.end());
    return out;
  }
  std::optional<std::vector<uint8_t>> decode(std::span<const uint8_t> in) override {
    // The header's content is not compared with anything; just its size matters, and a datagram of
    // exactly that size yields an empty payload.
    size_t n = SizeOf(kind_);
    if (in.size() < n) return std::nullopt;
    return std::vector<uint8_t>(in.begin() + static_cast<ptrdiff_t>(n), in.end());
  }

 private:
  Kind kind_;
  uint32_t counter_;
  uint32_t dtlsSeq_ = 0;
  uint32_t dtlsLen_ = 17;
};

// Chooses between the two wrappers. The seeded flag decides, not the text, because the two
// configuration forms treat an empty seed differently. overhead is what the session later takes
// off its segment size.
UdpMask wrapperMask(std::string seed, bool seeded) {
  UdpMask m;
  m.type = "mkcp-legacy";
  if (!seeded) {
    m.overhead = 6;
    m.wrap = [](netio::PacketConnPtr inner, base::Clock&) -> netio::PacketConnPtr {
      return std::make_unique<OriginalWrapper>(std::move(inner));
    };
  } else {
    // The nonce is not counted: v2ray sizes segments the same way.
    m.overhead = 16;
    // Derived once and copied into the closure, so wrapping another connection with the same mask
    // costs no further hashing.
    auto key = seedKey(seed);
    m.wrap = [key](netio::PacketConnPtr inner, base::Clock&) -> netio::PacketConnPtr {
      return std::make_unique<SeedWrapper>(std::move(inner), key);
    };
  }
  return m;
}

// Accepts both spellings of the wechat header; each configuration form then refuses the one that
// belongs to the other.
std::optional<HeaderLayer::Kind> headerKind(std::string_view name) {
  if (name == "srtp") return HeaderLayer::Kind::kSrtp;
  if (name == "utp") return HeaderLayer::Kind::kUtp;
  if (name == "wechat-video" || name == "wechat") return HeaderLayer::Kind::kWechat;
  if (name == "dtls") return HeaderLayer::Kind::kDtls;
  if (name == "wireguard") return HeaderLayer::Kind::kWireguard;
  return std::nullopt;
}

UdpMask headerMask(HeaderLayer::Kind kind) {
  UdpMask m;
  m.type = "mkcp-legacy";
  m.overhead = HeaderLayer::SizeOf(kind);
  m.wrap = [kind](netio::PacketConnPtr inner, base::Clock&) -> netio::PacketConnPtr {
    return std::make_unique<HeaderLayer>(std::move(inner), kind);
  };
  return m;
}

// A missing key and a null are the same: empty text with present set to false. An empty string in
// the document sets present to true, and callers that need the difference must look there.
base::Result<std::string> optText(const json& obj, std::string_view k, std::string_view where,
                                  bool& present) {
  auto it = obj.find(k);
  present = it != obj.end() && !it->is_null();
  if (!present) return std::string();
  if (!it->is_string())
    return base::Fail(SettingError(fmt::format("{}.{}", where, k), "must be a string"));
  return it->get<std::string>();
}

}  // namespace

base::Result<UdpMask> ParseMkcpLegacyMask(const json& settings, std::string_view where) {
  bool has = false;
  ASSIGN_OR_RETURN(std::string header, optText(settings, "header", where, has));
  ASSIGN_OR_RETURN(std::string value, optText(settings, "value", where, has));
  // Without a header the mask is a wrapper, and any non-empty value selects the AES-GCM one. With
  // a header, value is still checked to be text but has no further effect.
  if (header.empty()) return wrapperMask(value, !value.empty());
  if (auto k = headerKind(header); k && header != "wechat-video") return headerMask(*k);
  if (header == "dns")
    return base::Fail(SettingError(fmt::format("{}.header", where),
                                   "\"dns\" is not supported (the DNS-query header)"));
  return base::Fail(SettingError(fmt::format("{}.header", where),
                                 fmt::format("unknown header {}", Quoted(header))));
}

// --- configuration ---------------------------------------------------------

uint32_t KcpConfig::SendingInFlight() const {
  // Segments per tti that fill the configured capacity. With capacity 5, mtu 1350 and tti 50:
  // 5242880 / 1350 = 3883, divided by 20 ticks a second gives 194. The product can reach 2^40,
  // hence 64 bits. The parser's limit of 100 on tti keeps 1000 / tti at 10 or more, so it is no
  // zero divisor. A capacity of 0 ends at the floor of 8.
  uint64_t n = uint64_t{uplinkCapacity} * 1024 * 1024 / mtu / (1000 / tti);
  return static_cast<uint32_t>(std::max<uint64_t>(n, 8));
}

uint32_t KcpConfig::ReceivingWindow() const {
  // The same sum for the other direction: capacity 20 with mtu 1350 and tti 50 gives 15534 / 20 =
  // 776 segments.
  uint64_t n = uint64_t{downlinkCapacity} * 1024 * 1024 / mtu / (1000 / tti);
  return static_cast<uint32_t>(std::max<uint64_t>(n, 8));
}

// Reads kcpSettings, leaving KcpConfig's own default wherever a key is missing or null. The
// wrapper and header come either from here or from mkcp-legacy entries among the UDP masks, not
// from both; in the second case cfg.layers stays empty.
base::Result<KcpConfig> ParseKcpSettings(const json& ss, std::string_view where,
                                         const FinalMaskConfig& masks) {
  KcpConfig cfg;
  bool inMasks = std::any_of(masks.udp.begin(), masks.udp.end(),
                             [](const UdpMask& m) { return m.type == "mkcp-legacy"; });
  json empty = json::object();
  // Pointing at an empty object when the section is missing lets every lookup below run without a
  // special case.
  const json* k = &empty;
  std::string w = fmt::format("{}.kcpSettings", where);
  if (auto it = ss.find("kcpSettings"); it != ss.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(SettingError(w, "must be an object"));
    k = &*it;
  }
  // Leaves out untouched when the key is missing. Fractions and text are refused, and comparing as
  // signed 64-bit values makes a negative number fail the lower bound instead of turning into a
  // huge one.
  auto number = [&](const char* name, uint64_t min, uint64_t max,
                    uint32_t& out) -> base::Status {
    auto it = k->find(name);
    if (it == k->end() || it->is_null()) return base::Ok();
    if (!it->is_number_integer() || it->get<int64_t>() < static_cast<int64_t>(min) ||
        it->get<int64_t>() > static_cast<int64_t>(max))
      return base::Fail(SettingError(fmt::format("{}.{}", w, name),
                                     fmt::format("must be a number {}..{}", min, max)));
    out = static_cast<uint32_t>(it->get<int64_t>());
    return base::Ok();
  };
  // The lower bounds here and on tti also protect the window calculations, which divide by both.
  RETURN_IF_ERROR(number("mtu", 576, 1460, cfg.mtu));
  RETURN_IF_ERROR(number("tti", 10, 100, cfg.tti));
  RETURN_IF_ERROR(number("uplinkCapacity", 0, 1 << 20, cfg.uplinkCapacity));
  RETURN_IF_ERROR(number("downlinkCapacity", 0, 1 << 20, cfg.downlinkCapacity));
  if (auto it = k->find("congestion"); it != k->end() && !it->is_null()) {
    if (!it->is_boolean())
      return base::Fail(SettingError(fmt::format("{}.congestion", w), "must be true or false"));
    cfg.congestion = it->get<bool>();
  }
  // Buffers are in MB; 0 asks for the smallest, 512 KiB.
  for (auto [name, out] : {std::pair{"readBufferSize", &cfg.readBuffer},
                           std::pair{"writeBufferSize", &cfg.writeBuffer}}) {
    // Marks a missing key. It lies outside the accepted 0..1024, so it cannot be mistaken for a
    // configured 0, which has a meaning of its own.
    uint32_t mb = UINT32_MAX;
    RETURN_IF_ERROR(number(name, 0, 1024, mb));
    if (mb != UINT32_MAX) *out = mb == 0 ? 512 * 1024 : mb * 1024 * 1024;
  }
  // The current form's names for the same two limits.
  uint32_t cwnd = 0, maxSend = 0;
  RETURN_IF_ERROR(number("cwndMultiplier", 1, 1000, cwnd));
  RETURN_IF_ERROR(number("maxSendingWindow", 0, 1u << 30, maxSend));
  if (cwnd != 0) cfg.cwndMultiplier = cwnd;
  // A byte count, unlike writeBufferSize in MB. Being read later it wins when both are given, and
  // 0 leaves the earlier value alone.
  if (maxSend != 0) cfg.writeBuffer = maxSend;

  bool hasSeed = false, hasHeader = false;
  ASSIGN_OR_RETURN(std::string seed, optText(*k, "seed", w, hasSeed));
  std::string headerType = "none";
  if (auto it = k->find("header"); it != k->end() && !it->is_null()) {
    hasHeader = true;
    std::string hw = fmt::format("{}.header", w);
    if (!it->is_object()) return base::Fail(SettingError(hw, "must be an object"));
    bool has = false;
    ASSIGN_OR_RETURN(headerType, optText(*it, "type", hw, has));
    if (headerType.empty()) headerType = "none";
  }
  // Presence is what counts: even a header of type "none" or an empty seed is refused next to the
  // masks.
  if (inMasks && (hasSeed || hasHeader))
    return base::Fail(
        SettingError(w, "\"header\" and \"seed\" cannot stand beside mkcp-legacy masks"));
  if (!inMasks) {
    // The v2ray form: a wrapper always, a header when named.
    cfg.layers.push_back(wrapperMask(seed, hasSeed));
    if (headerType != "none") {
      auto kind = headerKind(headerType);
      if (!kind || headerType == "wechat")
        return base::Fail(
            SettingError(fmt::format("{}.header.type", w),
                         fmt::format("unknown header {} (\"none\", \"srtp\", \"utp\", "
                                     "\"wechat-video\", \"dtls\", \"wireguard\")",
                                     Quoted(headerType))));
      cfg.layers.push_back(headerMask(*kind));
    }
  }
  return cfg;
}

// --- the session -----------------------------------------------------------

namespace {

constexpr uint8_t kCmdAck = 0, kCmdData = 1, kCmdTerminate = 2, kCmdPing = 3;
constexpr uint8_t kOptClose = 1;
// Four bytes of prefix, then time, number and una at four each, and two for the length: 4 + 12 + 2
// = 18.
constexpr size_t kDataOverhead = 18;
// An acknowledgement's count is a single byte. A full one takes 17 + 4 * 128 = 529 bytes, under
// the smallest permitted mtu of 576.
constexpr size_t kAckLimit = 128;

}  // namespace

// The protocol state without socket, clock or lock: callers pass the time in milliseconds and must
// serialize all calls. Push fills window, Flush sends from it, and Input removes what the peer
// acknowledges; on the other side Input fills received, moveReady puts it in order, and Read
// empties ready. Times and sequence numbers wrap at 32 bits, so they are mostly compared by their
// difference.
struct KcpSession::Impl {
  struct SendSeg {
    uint32_t sn = 0;
    std::vector<uint8_t> data;
    // timeout is the moment from which the segment may be sent again, ts the time of its latest
    // sending; transmit at 0 means it has not left yet. An acked segment stays in the window while
    // an older one is outstanding.
    uint32_t timeout = 0;
    uint32_t ts = 0;
    uint32_t transmit = 0;
    bool acked = false;
  };
  struct PendingAck {
    // nextFlush starts at 0, due at once, and moves on each time the number is sent. The entry is
    // repeated until the peer's una passes it.
    uint32_t sn, ts, nextFlush;
  };

  uint16_t conv;
  KcpConfig cfg;
  size_t mss;
  uint32_t sendInFlight, recvWindow, sendBufferSegs;
  Output out;

  State state = State::kActive;
  uint32_t stateBegin = 0;
  uint32_t lastIncoming = 0, lastPing = 0;

  // Round trip (RFC 6298-like; the minimum is tti).
  uint32_t srtt = 0, variation = 0, rto = 100, minRtt, rttUpdated = 0;

  // Sending.
  std::deque<SendSeg> window;
  // una is the oldest number not yet acknowledged and nextSn the next to hand out. remoteNext is
  // the first number the peer has not allowed; 32 serves until its first acknowledgement raises
  // it.
  uint32_t una = 0, nextSn = 0, remoteNext = 32, controlWindow;
  bool unaUpdated = false, writeClosed = false;

  // Receiving.
  std::map<uint32_t, std::vector<uint8_t>> received;  // sn -> payload, out of order
  uint32_t rcvNext = 0;
  std::deque<std::vector<uint8_t>> ready;  // in order, for Read
  // readyOffset is how far the front block has been read; readyBytes counts all unread bytes and
  // is held against cfg.readBuffer.
  size_t readyOffset = 0, readyBytes = 0;
  bool readClosed = false;
  std::vector<PendingAck> acks;
  bool acksDirty = false;

  Impl(uint16_t c, const KcpConfig& k, size_t overhead, Output o)
      : conv(c), cfg(k), out(std::move(o)) {
    size_t head = overhead + kDataOverhead;
    // Payload per segment: mtu 1350 with 10 bytes of layers gives 1350 - 28 = 1322. If the
    // overhead eats the whole mtu it falls back to 1, as the unsigned subtraction would wrap.
    mss = cfg.mtu > head + 1 ? cfg.mtu - head : 1;
    sendInFlight = cfg.SendingInFlight();
    recvWindow = cfg.ReceivingWindow();
    sendBufferSegs = std::max<uint32_t>(cfg.writeBuffer / cfg.mtu, 8);
    controlWindow = sendInFlight;
    minRtt = cfg.tti;
  }

  void prefix(std::vector<uint8_t>& b, uint8_t cmd, bool closing) const {
    put16(b, conv);
    b.push_back(cmd);
    b.push_back(closing ? kOptClose : 0);
  }
  // Set only while our remaining data drains, and carried by every segment sent then, so losing
  // one datagram does not hide the close from the peer.
  bool closingOpt() const { return state == State::kReadyToClose; }

  // Every state change goes through here so that the buffers match the state. kReadyToClose gives
  // up reading but keeps the send window, which still has to be delivered; the peer's closing does
  // the reverse, dropping unsent data while received data stays readable.
  void setState(State s, uint32_t now) {
    state = s;
    stateBegin = now;
    switch (s) {
      case State::kReadyToClose:
        closeRead();
        break;
      case State::kPeerClosed:
      case State::kPeerTerminating:
        closeWrite();
        break;
      case State::kTerminating:
      case State::kTerminated:
        closeRead();
        closeWrite();
        break;
      case State::kActive:
        break;
    }
  }
  void closeRead() {
    readClosed = true;
    received.clear();
    ready.clear();
    readyOffset = readyBytes = 0;
  }
  // Emptying the window makes findUna move una up to nextSn, so the next flush tells the peer to
  // stop expecting the old numbers.
  void closeWrite() {
    writeClosed = true;
    window.clear();
    findUna();
  }

  // --- round trip
  void updatePeerRto(uint32_t peer, uint32_t now) {
    // The peer's estimate is a stand-by: it is taken only when nothing has set rto for 3 seconds.
    if (now - rttUpdated < 3000) return;
    rttUpdated = now;
    rto = peer;
  }
  void updateRtt(uint32_t rtt, uint32_t now) {
    if (rtt > 0x7FFFFFFF) return;
    // The first sample seeds both values. With minRtt 50, a sample of 100 gives srtt 100,
    // variation 50 and rto (100 + 200) * 5 / 4 = 375; a following 60 gives 95, 47 and 353.
    if (srtt == 0) {
      srtt = rtt;
      variation = rtt / 2;
    } else {
      uint32_t delta = rtt > srtt ? rtt - srtt : srtt - rtt;
      variation = (3 * variation + delta) / 4;
      srtt = (7 * srtt + rtt) / 8;
      if (srtt < minRtt) srtt = minRtt;
    }
    uint32_t r = minRtt < 4 * variation ? srtt + 4 * variation : srtt + variation;
    // The cap comes before the added quarter, so rto itself can reach 12500.
    if (r > 10000) r = 10000;
    rto = r * 5 / 4;
    rttUpdated = now;
  }

  // --- sending
  void findUna() {
    while (!window.empty() && window.front().acked) window.pop_front();
    // With 5 acked, 6 open and 7 acked, 5 is dropped, una becomes 6, and 7 waits behind it. An
    // empty window means everything handed out is done, so una is nextSn.
    uint32_t first = window.empty() ? nextSn : window.front().sn;
    if (first != una) unaUpdated = true;
    una = first;
  }
  // The peer has everything before next, so those segments go whether or not they were
  // acknowledged one by one.
  void ackUpTo(uint32_t next) {
    while (!window.empty() && before(window.front().sn, next)) window.pop_front();
    findUna();
  }
  bool ackOne(uint32_t sn) {
    if (window.empty() || before(sn, window.front().sn)) return false;
    // Numbers in the window have no gaps, because acknowledged segments keep their place until the
    // front moves, so the distance from the front is the index.
    uint32_t idx = sn - window.front().sn;
    if (idx >= window.size() || window[idx].acked) return false;
    window[idx].acked = true;
    findUna();
    return true;
  }
  // A later segment got through, so earlier ones still open are probably lost. Each such sign
  // brings their resending forward by a third of rto; the loop can stop at sn because the window
  // is in order.
  void fastAck(uint32_t sn) {
    for (auto& s : window) {
      if (!before(s.sn, sn)) break;
      if (!s.acked && s.transmit > 0 && s.timeout > rto / 3) s.timeout -= rto / 3;
    }
  }
  void onLoss(uint32_t rate) {
    if (!cfg.congestion || rto == 0) return;
    // rate is the percentage of resent segments. At 15 or more the window shrinks by a quarter
    // (100 to 75), at 5 or less it grows by a quarter (100 to 125), and between them it stays,
    // which keeps it from swinging.
    if (rate >= 15) {
      controlWindow = 3 * controlWindow / 4;
    } else if (rate <= 5) {
      controlWindow += controlWindow / 4;
    }
    controlWindow = std::clamp<uint32_t>(controlWindow, 16, std::max<uint32_t>(2 * sendInFlight, 16));
  }
  void flushSend(uint32_t now) {
    if (writeClosed || window.empty()) {
      bool updated = unaUpdated;
      unaUpdated = false;
      // With no data segment to carry the new una, a ping does it; the peer needs it to stop
      // repeating acknowledgements.
      if (updated) ping(kCmdPing, now);
      return;
    }
    uint32_t cwnd = sendInFlight;
    // Stays within what the peer allows: with una 100, remoteNext 150 and 194 in flight the limit
    // is 50. A remoteNext at or behind una gives 0.
    if (before(remoteNext, una + cwnd)) cwnd = before(una, remoteNext) ? remoteNext - una : 0;
    if (cfg.congestion && cwnd > controlWindow) cwnd = controlWindow;
    cwnd *= cfg.cwndMultiplier;
    uint32_t sent = 0, lost = 0;
    for (auto& s : window) {
      if (s.acked) continue;
      // A segment already sent waits for its timeout; one not sent yet goes at once.
      if (s.transmit > 0 && before(now, s.timeout)) continue;
      if (s.transmit > 0) lost++;
      s.timeout = now + rto;
      // Stamped anew on every sending, because the peer echoes it and the round trip must be
      // measured from the latest attempt.
      s.ts = now;
      s.transmit++;
      std::vector<uint8_t> b;
      b.reserve(kDataOverhead + s.data.size());
      prefix(b, kCmdData, closingOpt());
      put32(b, s.ts);
      put32(b, s.sn);
      put32(b, una);
      put16(b, static_cast<uint32_t>(s.data.size()));
      b.insert(b.end(), s.data.begin(), s.data.end());
      out(b);
      // Counts what this flush sends, not what is outstanding. The test follows the sending, so
      // even a limit of 0 lets one segment out, which can draw a fresh window from the peer.
      if (++sent >= cwnd) break;
    }
    // For example, 3 resent among 20 sent is 15 percent, just enough to shrink the window.
    if (sent > 0) onLoss(lost * 100 / sent);
    unaUpdated = false;  // the data segments carried it
  }

  // --- receiving
  void moveReady() {
    for (;;) {
      // A full read buffer stops rcvNext, and with it the limit announced to the peer, so a slow
      // reader slows the sender. The check comes before adding, so the last segment may overshoot
      // the limit.
      if (readyBytes >= cfg.readBuffer) return;
      auto it = received.find(rcvNext);
      if (it == received.end()) return;
      readyBytes += it->second.size();
      // An empty segment uses up its number but is not queued; otherwise the session would look
      // readable with no bytes to give, and a zero-length read means the end.
      if (!it->second.empty()) ready.push_back(std::move(it->second));
      received.erase(it);
      rcvNext++;
    }
  }
  // Once the peer's una has passed a number, it has seen our acknowledgement and the entry can go.
  void clearAcks(uint32_t peerUna) {
    size_t before_ = acks.size();
    std::erase_if(acks, [&](const PendingAck& a) { return before(a.sn, peerUna); });
    if (acks.size() != before_) acksDirty = true;
  }
  void onData(uint32_t ts, uint32_t sn, uint32_t peerUna, std::span<const uint8_t> payload) {
    if (readClosed) return;
    // One unsigned comparison refuses both sides: with rcvNext 10 and a window of 776, numbers 10
    // to 785 pass, while 9 wraps to 4294967295 and is dropped.
    if (sn - rcvNext >= recvWindow) return;
    clearAcks(peerUna);
    acks.push_back({sn, ts, 0});
    acksDirty = true;
    // A repeat inside the window keeps the first payload, but it has been queued for
    // acknowledgement above, since its return suggests that the earlier one was lost.
    received.try_emplace(sn, payload.begin(), payload.end());
    moveReady();
  }
  void flushAcks(uint32_t now) {
    std::vector<uint32_t> candidates;
    std::vector<uint8_t> seg;
    std::vector<uint32_t> sns;
    uint32_t ts = 0;
    bool haveTs = false;
    auto emit = [&] {
      seg.clear();
      prefix(seg, kCmdAck, closingOpt());
      // The first number we would not accept, then the next one we need; the peer stores the
      // former as remoteNext and drops everything before the latter.
      put32(seg, rcvNext + recvWindow);
      put32(seg, rcvNext);
      put32(seg, ts);
      seg.push_back(static_cast<uint8_t>(sns.size()));
      for (uint32_t s : sns) put32(seg, s);
      out(seg);
      sns.clear();
      haveTs = false;
      ts = 0;
    };
    for (auto& a : acks) {
      if (a.nextFlush > now) {
        // Not yet due for repeating. These numbers only fill spare room in a segment that is being
        // sent anyway.
        if (candidates.size() < kAckLimit) candidates.push_back(a.sn);
        continue;
      }
      sns.push_back(a.sn);
      // Keeps the newest of the echoed times, comparing by wrapped difference, so the peer
      // measures its most recent sending.
      if (!haveTs || a.ts - ts < 0x7FFFFFFF) ts = a.ts;
      haveTs = true;
      // Repeats after half a round trip, but no sooner than 20 ms, to make up for lost
      // acknowledgements.
      a.nextFlush = now + std::max<uint32_t>(srtt / 2, 20);
      if (sns.size() == kAckLimit) {
        emit();
        acksDirty = false;
      }
    }
    // A changed list is sent even when no number is due, because window and rcvNext are news in
    // themselves.
    if (acksDirty || !sns.empty()) {
      for (uint32_t c : candidates) {
        if (sns.size() >= kAckLimit) break;
        sns.push_back(c);
      }
      emit();
      acksDirty = false;
    }
  }

  void ping(uint8_t cmd, uint32_t now) {
    std::vector<uint8_t> b;
    prefix(b, cmd, closingOpt());
    // Pings and terminates share this body; it carries una and rcvNext, so acknowledgements still
    // advance when no data flows.
    put32(b, una);
    put32(b, rcvNext);
    put32(b, rto);
    out(b);
    lastPing = now;
  }

  // Both sides closing leads to kTerminating. In the later states a repeated close option changes
  // nothing, which matters because the peer puts it on every segment.
  void onPeerClosed(uint32_t now) {
    if (state == State::kReadyToClose) {
      setState(State::kTerminating, now);
    } else if (state == State::kActive) {
      setState(State::kPeerClosed, now);
    }
  }
};

KcpSession::KcpSession(uint16_t conv, const KcpConfig& cfg, size_t overhead, Output out)
    : impl_(std::make_unique<Impl>(conv, cfg, overhead, std::move(out))) {}
KcpSession::~KcpSession() = default;

void KcpSession::Input(std::span<const uint8_t> data, uint32_t now) {
  Impl& s = *impl_;
  if (s.state == State::kTerminated) return;
  s.lastIncoming = now;
  const uint8_t* p = data.data();
  size_t left = data.size();
  // A datagram may hold several segments back to back. A cut-off one ends the loop, while the
  // segments before it keep their effect.
  while (left >= 4) {
    uint16_t conv = get16(p);
    uint8_t cmd = p[2], opt = p[3];
    if (conv != s.conv) break;
    p += 4;
    left -= 4;
    if (cmd == kCmdData) {
      if (left < 14) break;
      uint32_t ts = get32(p), sn = get32(p + 4), una = get32(p + 8);
      size_t len = get16(p + 12);
      // The whole segment must be present before any state changes, so a truncated one has no
      // partial effect.
      if (left < 14 + len) break;
      if (opt & kOptClose) s.onPeerClosed(now);
      s.onData(ts, sn, una, std::span(p + 14, len));
      p += 14 + len;
      left -= 14 + len;
    } else if (cmd == kCmdAck) {
      if (left < 13) break;
      uint32_t wnd = get32(p), next = get32(p + 4), ts = get32(p + 8);
      size_t n = p[12];
      if (left < 13 + 4 * n) break;
      if (opt & kOptClose) s.onPeerClosed(now);
      if (!s.writeClosed) {
        // The limit only moves forward, so an old acknowledgement arriving late cannot take back
        // room already granted.
        if (before(s.remoteNext, wnd)) s.remoteNext = wnd;
        s.ackUpTo(next);
        uint32_t maxAck = 0;
        bool maxRemoved = false;
        for (size_t i = 0; i < n; i++) {
          uint32_t sn = get32(p + 13 + 4 * i);
          bool removed = s.ackOne(sn);
          // Finds the newest number in the list, in whatever order they come, and whether this
          // acknowledgement was the one to settle it.
          if (i == 0 || before(maxAck, sn)) {
            maxAck = sn;
            maxRemoved = removed;
          }
        }
        // Repeats of an acknowledgement settle nothing new; using them would stretch the round
        // trip and hasten resending for no reason.
        if (maxRemoved) {
          s.fastAck(maxAck);
          // ts is our own clock echoed back. A difference of 10 seconds or more, including a
          // wrapped one from a time in the future, is not used.
          if (now - ts < 10000) s.updateRtt(now - ts, now);
        }
      }
      p += 13 + 4 * n;
      left -= 13 + 4 * n;
    } else if (cmd == kCmdPing || cmd == kCmdTerminate) {
      if (left < 12) break;
      uint32_t una = get32(p), next = get32(p + 4), rto = get32(p + 8);
      if (opt & kOptClose) s.onPeerClosed(now);
      if (cmd == kCmdTerminate) {
        // From a state where we have not terminated, the peer's terminate moves us to
        // kPeerTerminating; if we had already sent ours, both sides are done and the session ends.
        if (s.state == State::kActive || s.state == State::kReadyToClose ||
            s.state == State::kPeerClosed) {
          s.setState(State::kPeerTerminating, now);
        } else if (s.state == State::kTerminating) {
          s.setState(State::kTerminated, now);
        }
      }
      if (!s.writeClosed) s.ackUpTo(next);
      s.clearAcks(una);
      s.updatePeerRto(rto, now);
      p += 12;
      left -= 12;
    } else {
      // The length of an unknown command cannot be known, so there is no way to skip to a segment
      // behind it.
      break;
    }
  }
}

void KcpSession::Flush(uint32_t now) {
  Impl& s = *impl_;
  if (s.state == State::kTerminated) return;
  // Thirty seconds without input start a normal close. The next check runs in the same call, so
  // with nothing left to deliver the terminate goes out at once.
  if (s.state == State::kActive && now - s.lastIncoming >= 30000) Close(now);
  if (s.state == State::kReadyToClose && s.window.empty())
    s.setState(State::kTerminating, now);
  if (s.state == State::kTerminating) {
    // Repeated on every flush for about 8 seconds, as one datagram may be lost; the peer's own
    // terminate ends it sooner.
    s.ping(kCmdTerminate, now);
    if (now - s.stateBegin > 8000) s.setState(State::kTerminated, now);
    return;
  }
  // Gives the local reader 4 seconds for data already received, since entering kTerminating
  // discards it.
  if (s.state == State::kPeerTerminating && now - s.stateBegin > 4000)
    s.setState(State::kTerminating, now);
  // Undelivered data may hold up the close for 15 seconds at most.
  if (s.state == State::kReadyToClose && now - s.stateBegin > 15000)
    s.setState(State::kTerminating, now);
  s.flushAcks(now);
  s.flushSend(now);
  if (now - s.lastPing >= 3000) s.ping(kCmdPing, now);
}

size_t KcpSession::Push(std::span<const uint8_t> data) {
  Impl& s = *impl_;
  if (s.state != State::kActive || s.writeClosed) return 0;
  size_t took = 0;
  // The window holds unsent and unacknowledged segments alike, so a full one means the caller must
  // wait for the peer. Nothing is sent here: 3000 bytes with mss 1322 merely become segments of
  // 1322, 1322 and 356, and the return value says how much was taken.
  while (took < data.size() && s.window.size() < s.sendBufferSegs) {
    size_t n = std::min(s.mss, data.size() - took);
    Impl::SendSeg seg;
    seg.sn = s.nextSn++;
    seg.data.assign(data.begin() + static_cast<ptrdiff_t>(took),
                    data.begin() + static_cast<ptrdiff_t>(took + n));
    s.window.push_back(std::move(seg));
    took += n;
  }
  return took;
}

size_t KcpSession::Read(std::span<uint8_t> buf) {
  Impl& s = *impl_;
  size_t n = 0;
  // One read may span several blocks, or leave the front one half used with readyOffset marking
  // the place.
  while (n < buf.size() && !s.ready.empty()) {
    auto& front = s.ready.front();
    size_t k = std::min(buf.size() - n, front.size() - s.readyOffset);
    std::copy_n(front.begin() + static_cast<ptrdiff_t>(s.readyOffset), k, buf.begin() + static_cast<ptrdiff_t>(n));
    n += k;
    s.readyOffset += k;
    s.readyBytes -= k;
    if (s.readyOffset == front.size()) {
      s.ready.pop_front();
      s.readyOffset = 0;
    }
  }
  // Reading frees buffer space, so segments held back by the limit can now move up and reopen the
  // window.
  s.moveReady();
  return n;
}

// Sends nothing: Flush returns at once in kTerminated, so the peer finds out by silence.
void KcpSession::Abort(uint32_t now) {
  if (impl_->state != State::kTerminated) impl_->setState(State::kTerminated, now);
}

// The way out depends on who closed first. While active, our data still has to drain; after the
// peer's close there is none left, so terminating starts directly; after its terminate nothing
// needs saying. States already on the way out ignore the call.
void KcpSession::Close(uint32_t now) {
  Impl& s = *impl_;
  switch (s.state) {
    case State::kActive:
      s.setState(State::kReadyToClose, now);
      break;
    case State::kPeerClosed:
      s.setState(State::kTerminating, now);
      break;
    case State::kPeerTerminating:
      s.setState(State::kTerminated, now);
      break;
    default:
      break;
  }
}

KcpSession::State KcpSession::state() const { return impl_->state; }
bool KcpSession::Readable() const { return !impl_->ready.empty(); }
// After the peer's terminate the end is held back until ready is empty, so received data is not
// lost to the reader.
bool KcpSession::ReadEnded() const {
  State st = impl_->state;
  return st == State::kReadyToClose || st == State::kTerminating || st == State::kTerminated ||
         (st == State::kPeerTerminating && impl_->ready.empty());
}
bool KcpSession::Writable() const {
  return impl_->state == State::kActive && !impl_->writeClosed &&
         impl_->window.size() < impl_->sendBufferSegs;
}
bool KcpSession::WriteEnded() const {
  return impl_->state != State::kActive || impl_->writeClosed;
}
// Open segments or pending acknowledgements need the short tti rhythm; otherwise the slow one is
// enough.
bool KcpSession::NeedsFlush() const {
  return impl_->state != State::kTerminated &&
         (!impl_->window.empty() || !impl_->acks.empty());
}
uint32_t KcpSession::Rto() const { return impl_->rto; }

// --- the stream: a session, its socket, a reader task and a flush task ----------

namespace {

// Process-wide conversation ids: a random start, one more per stream.
uint16_t nextConv() {
  static std::atomic<uint16_t> conv{static_cast<uint16_t>(random32())};
  return conv.fetch_add(1);
}

class KcpRunner;

// Streams finish their closing on their own tasks after Close. At process
// exit they are cut short and waited for, so that none still runs while the
// process's libraries are torn down.
struct LiveRunners {
  std::mutex mu;
  std::condition_variable cv;
  int tasks = 0;
  // Weak pointers, so the registry keeps no stream alive; the raw pointer is the key by which a
  // destructor removes its entry.
  std::map<KcpRunner*, std::weak_ptr<KcpRunner>> runners;
};
LiveRunners& live();

// Ties a KcpSession to its socket with two tasks, one reading and one flushing and sending. One
// mutex guards the session and one condition variable wakes everybody, so each waiter tests its
// own condition again after waking.
class KcpRunner : public std::enable_shared_from_this<KcpRunner> {
 public:
  KcpRunner(netio::PacketConnPtr pc, netio::Addr remote, const KcpConfig& cfg, size_t overhead,
            base::Clock& clock, uint16_t conv, base::Clock& limitClock)
      : pc_(std::move(pc)),
        remote_(std::move(remote)),
        clock_(clock),
        limitClock_(limitClock),
        tti_(cfg.tti),
        start_(clock.Now()),
        session_(conv, cfg, overhead, [this](std::span<const uint8_t> seg) {
          // Called inside Flush with the lock held, so it just copies the segment, whose buffer is
          // gone afterwards, and leaves the sending to flushLoop.
          outbox_.emplace_back(seg.begin(), seg.end());
        }) {}

  // Starts the two tasks; each holds the runner until the session ends.
  void Run() {
    auto self = shared_from_this();
    // No lock is needed yet, as neither task has started and no caller has the runner.
    armLocked(tti_);
    {
      LiveRunners& l = live();
      std::lock_guard lk(l.mu);
      // Both tasks are counted before either starts; otherwise the first could finish and show a
      // count of zero too early.
      l.tasks += 2;
      l.runners[this] = self;
    }
    auto done = [] {
      LiveRunners& l = live();
      std::lock_guard lk(l.mu);
      if (--l.tasks == 0) l.cv.notify_all();
    };
    // Each task lets go of the runner and of OpenSSL's state for its thread
    // before it counts itself out: both would otherwise be freed after the
    // exit wait, as OpenSSL tears itself down.
    auto task = [done](std::shared_ptr<KcpRunner> r, void (KcpRunner::*loop)()) {
      base::Go([r = std::move(r), loop, done]() mutable {
        ((*r).*loop)();
        r.reset();
        OPENSSL_thread_stop();
        done();
      });
    };
    task(self, &KcpRunner::readLoop);
    task(std::move(self), &KcpRunner::flushLoop);
  }

  ~KcpRunner() {
    LiveRunners& l = live();
    // Takes the registry's lock, so a last reference must not be dropped by anyone already holding
    // it.
    std::lock_guard lk(l.mu);
    l.runners.erase(this);
  }

  // Ends the conversation at once, without the closing exchange.
  void Abort() {
    std::lock_guard lk(mu_);
    // The kick below lets flushLoop see the ended state and close the socket, which in turn
    // releases readLoop.
    session_.Abort(nowMs());
    kick_ = true;
    cv_.notify_all();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) {
    std::unique_lock lk(mu_);
    for (;;) {
      // Tested first because the silence limit also aborts the session, which would otherwise pass
      // for an ordinary end of stream.
      if (silent_) return base::Fail(silenceError());
      if (session_.ReadEnded() && !session_.Readable()) return size_t{0};
      // Tested ahead of the timeout, so data that has arrived is still delivered after the
      // deadline.
      if (session_.Readable()) {
        size_t n = session_.Read(buf);
        // The read may have opened the receive window, and the peer should hear of it soon.
        wakeLocked();
        return n;
      }
      if (readTimedOut_) return base::Fail(base::Errorf("proxy: mkcp: read").Wrap(netio::ErrTimeout));
      cv_.wait(lk);
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) {
    std::unique_lock lk(mu_);
    size_t done = 0;
    // Returns once everything is queued, not once it is acknowledged. When it fails midway, the
    // part already queued is not reported.
    while (done < buf.size()) {
      if (silent_) return base::Fail(silenceError());
      if (session_.WriteEnded())
        return base::Fail(base::Errorf("proxy: mkcp: write").Wrap(netio::ErrClosed));
      if (writeTimedOut_)
        return base::Fail(base::Errorf("proxy: mkcp: write").Wrap(netio::ErrTimeout));
      size_t n = session_.Push(buf.subspan(done));
      done += n;
      if (n > 0) {
        if (!heard_ && !answerTimer_) armAnswerLimitLocked();
        wakeLocked();
        continue;
      }
      // The window is full; acknowledgements handled by readLoop make room and wake this wait.
      cv_.wait(lk);
    }
    return done;
  }

  void Close() {
    std::lock_guard lk(mu_);
    // Only begins the closing exchange and returns; the tasks carry it to its end and then release
    // the runner.
    session_.Close(nowMs());
    if (readTimer_) readTimer_->Stop();
    if (writeTimer_) writeTimer_->Stop();
    if (answerTimer_) answerTimer_->Stop();
    kick_ = true;
    cv_.notify_all();
  }

  void SetDeadline(bool read, base::Time t) {
    std::lock_guard lk(mu_);
    auto& timer = read ? readTimer_ : writeTimer_;
    bool& flag = read ? readTimedOut_ : writeTimedOut_;
    if (timer) timer->Stop();
    timer.reset();
    // A new deadline also lifts a timeout that has already struck, and the zero time means no
    // deadline at all.
    flag = false;
    if (t == base::Time{}) return;
    base::Duration d = t - clock_.Now();
    if (d <= base::Duration::zero()) {
      flag = true;
      cv_.notify_all();
      return;
    }
    // A weak pointer, so a distant deadline does not keep a finished stream alive.
    timer = clock_.AfterFunc(d, [w = weak_from_this(), read] {
      if (auto r = w.lock()) {
        std::lock_guard lk(r->mu_);
        (read ? r->readTimedOut_ : r->writeTimedOut_) = true;
        r->cv_.notify_all();
      }
    });
  }

  netio::Addr LocalAddr() const { return pc_->LocalAddr(); }
  const netio::Addr& RemoteAddr() const { return remote_; }

 private:
  uint32_t nowMs() {
    // Counted from the runner's creation and cut to 32 bits, so it wraps after about 49.7 days.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start_).count());
  }

  // New data or input: flush at once unless the tti cadence runs already.
  void wakeLocked() {
    // While the cadence runs, the next tick is at most one tti away, and waiting for it lets
    // several small writes leave in one flush.
    if (!dataRunning_) {
      kick_ = true;
      cv_.notify_all();
    }
  }

  // mKCP has no handshake: a server that is not there, or drops what we send,
  // shows only as silence. Nothing heard within the handshake limit of the
  // first data ends the conversation.
  void armAnswerLimitLocked() {
    answerTimer_ = limitClock_.AfterFunc(kHandshakeLimit, [w = weak_from_this()] {
      if (auto r = w.lock()) {
        std::lock_guard lk(r->mu_);
        // An answer may have arrived while this callback waited for the lock.
        if (r->heard_) return;
        r->silent_ = true;
        r->session_.Abort(r->nowMs());
        r->kick_ = true;
        r->cv_.notify_all();
      }
    });
  }

  base::Error silenceError() const {
    return base::Errorf("proxy: mkcp handshake with {}", remote_.address)
        .Wrap(ErrHandshakeTimeout)
        .WithDetail(HandshakeStage{"mkcp handshake", remote_.address});
  }

  // A fresh timer each time: one that has fired is spent.
  void armLocked(uint32_t ms) {
    // Stopping the old timer first leaves one tick pending, even when a kick caused the flush.
    if (timer_) timer_->Stop();
    timer_ = clock_.AfterFunc(base::milliseconds(ms), [w = weak_from_this()] {
      if (auto r = w.lock()) r->tick();
    });
  }

  void tick() {
    std::lock_guard lk(mu_);
    due_ = true;
    cv_.notify_all();
  }

  void readLoop() {
    std::vector<uint8_t> buf(65536);
    int errors = 0;
    for (;;) {
      auto r = pc_->ReadFrom(buf);
      if (!r) {
        // A refused datagram (ICMP, the server not up yet) says nothing
        // final; a closed socket does. The session's own silence limit ends
        // a conversation that never hears back.
        if (base::Is(r.error(), netio::ErrClosed)) return;
        {
          std::lock_guard lk(mu_);
          if (socketClosed_) return;
        }
        // After a hundred failures in a row each further one costs 10 ms, so a socket that keeps
        // failing does not occupy a core.
        if (++errors > 100) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      errors = 0;
      std::lock_guard lk(mu_);
      if (socketClosed_) return;
      session_.Input(std::span(buf.data(), r->first), nowMs());
      if (!heard_) {
        heard_ = true;
        if (answerTimer_) answerTimer_->Stop();
      }
      // Needed besides wakeLocked, which stays quiet while the cadence runs: blocked reads and
      // writes must see the new input now.
      cv_.notify_all();
      wakeLocked();
    }
  }

  // Only this task flushes, and so only it sends: datagrams leave without the
  // lock held, since a mask may pause before the first one.
  void flushLoop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // The predicate filters out notifications meant for readers and writers. kick_ starts out
      // true, so the first pass runs without waiting for the timer.
      cv_.wait(lk, [&] { return kick_ || due_; });
      kick_ = due_ = false;
      session_.Flush(nowMs());
      cv_.notify_all();
      if (!outbox_.empty()) {
        auto out = std::move(outbox_);
        outbox_.clear();
        lk.unlock();
        // A failed send is treated like a lost datagram; the session's timeouts send the data
        // again.
        for (const auto& d : out) (void)pc_->WriteTo(d, remote_);
        lk.lock();
      }
      // Checked after sending, so a last terminate queued by this flush still leaves.
      if (session_.state() == KcpSession::State::kTerminated) break;
      dataRunning_ = session_.NeedsFlush();
      auto st = session_.state();
      // Every tti while data or acknowledgements are open, every 5 seconds when idle, and every
      // second while a close is being completed.
      uint32_t next = dataRunning_ ? tti_
                      : (st == KcpSession::State::kActive) ? 5000
                                                           : 1000;
      armLocked(next);
    }
    // Set before the socket closes, so readLoop stops whatever error its pending read returns.
    socketClosed_ = true;
    timer_->Stop();
    lk.unlock();
    (void)pc_->Close();
  }

  netio::PacketConnPtr pc_;
  const netio::Addr remote_;
  base::Clock& clock_;
  base::Clock& limitClock_;
  const uint32_t tti_;
  const base::Time start_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  KcpSession session_;
  std::vector<std::vector<uint8_t>> outbox_;  // the session's output, sent by flushLoop
  std::shared_ptr<base::Timer> timer_;
  std::shared_ptr<base::Timer> readTimer_, writeTimer_;
  bool readTimedOut_ = false, writeTimedOut_ = false;
  std::shared_ptr<base::Timer> answerTimer_;
  bool heard_ = false, silent_ = false;  // anything from the peer yet; the limit passed without
  bool kick_ = true, due_ = false, dataRunning_ = false, socketClosed_ = false;
};

void abortAllAtExit() {
  LiveRunners& l = live();
  std::vector<std::shared_ptr<KcpRunner>> all;
  {
    // The lock is held only to collect strong references. Aborting or releasing runners under it
    // could deadlock, since their destructor takes the same lock.
    std::lock_guard lk(l.mu);
    for (auto& [p, w] : l.runners)
      if (auto r = w.lock()) all.push_back(std::move(r));
  }
  for (auto& r : all) r->Abort();
  all.clear();
  std::unique_lock lk(l.mu);
  // Waits 2 seconds at most, so a stuck task cannot keep the process from exiting.
  l.cv.wait_for(lk, std::chrono::seconds(2), [&] { return l.tasks == 0; });
}

LiveRunners& live() {
  // Built on first use, which also registers the exit handler exactly once. It is not destroyed,
  // because tasks may still reach it during exit.
  static LiveRunners* l = [] {
    auto* x = new LiveRunners;  // lives for the whole process
    std::atexit(abortAllAtExit);
    return x;
  }();
  return *l;
}

// The caller's handle. Destroying it starts the close, but the runner lives on in its tasks until
// the peer has been told.
class KcpConn : public netio::Conn {
 public:
  explicit KcpConn(std::shared_ptr<KcpRunner> r) : r_(std::move(r)) {}
  ~KcpConn() override { Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return r_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return r_->Write(buf); }
  base::Status Close() override {
    // Makes a second Close harmless, including the destructor's after an explicit one.
    if (!closed_.exchange(true)) r_->Close();
    return base::Ok();
  }
  // mKCP closes both ways at once; the far end learns of the end at Close.
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  base::Status SetReadDeadline(base::Time t) override {
    r_->SetDeadline(true, t);
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::Time t) override {
    r_->SetDeadline(false, t);
    return base::Ok();
  }
  netio::Addr LocalAddr() const override { return r_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return r_->RemoteAddr(); }

 private:
  std::shared_ptr<KcpRunner> r_;
  std::atomic<bool> closed_{false};
};

}  // namespace

netio::ConnPtr NewKcpConn(netio::PacketConnPtr pc, netio::Addr remote, const KcpConfig& cfg,
                          size_t overhead, base::Clock& clock, uint16_t conv,
                          base::Clock* limitClock) {
  // The runner must be owned by a shared_ptr before Run, which calls shared_from_this. Both clocks
  // are kept by reference and must outlive the tasks, not just the returned connection.
  auto r = std::make_shared<KcpRunner>(std::move(pc), std::move(remote), cfg, overhead, clock, conv,
                                       limitClock ? *limitClock : clock);
  r->Run();
  return std::make_unique<KcpConn>(std::move(r));
}

base::Result<netio::ConnPtr> DialKcp(const base::Context& ctx, const KcpConfig& cfg,
                                     const FinalMaskConfig& masks, const netio::Dialer& dial,
                                     std::string_view address, base::Clock& clock,
                                     base::Clock* limitClock) {
  ASSIGN_OR_RETURN(netio::ConnPtr udp, dial(ctx, "udp", address));
  netio::Addr remote = udp->RemoteAddr();
  remote.network = "udp";
  netio::PacketConnPtr pc = PacketConnOver(std::move(udp));
  size_t overhead = 0;
  // The masks lie nearest the wire, the header and wrapper of the v2ray
  // form inside them.
  pc = masks.WrapUdp(std::move(pc), clock);
  for (const auto& m : masks.udp) overhead += m.overhead;
  // Backwards, so the header wraps the socket first and the wrapper goes around it. A write then
  // passes the wrapper, the header and the masks in turn. With a seeded wrapper and dtls, overhead
  // is 13 + 16 = 29, leaving 1350 - 29 - 18 = 1303 bytes of payload at mtu 1350.
  for (auto it = cfg.layers.rbegin(); it != cfg.layers.rend(); ++it) {
    pc = it->wrap(std::move(pc), clock);
    overhead += it->overhead;
  }
  return NewKcpConn(std::move(pc), remote, cfg, overhead, clock, nextConv(), limitClock);
}

}  // namespace proxy
