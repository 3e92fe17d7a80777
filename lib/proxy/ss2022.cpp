// Shadowsocks 2022 (see protocols/proxy-protocols.md, section 3.5): raw
// base64 keys, BLAKE3-derived session keys, a fixed and a variable request
// header with a timestamp, a response header that echoes the request's salt,
// a replay filter on the server's salts, and identity headers for servers
// that tell users (or relays) apart by them. UDP runs sessions: an
// AES-encrypted separate header with session and packet ids (AES methods),
// or XChaCha20-Poly1305 with a random nonce (chacha20).
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/proxy/blake3.h"
#include "lib/proxy/logger.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/protocol_util.h"
#include "lib/proxy/ss_chunks.h"
#include "lib/proxy/ss_outbound.h"
#include "lib/proxy/stream.h"

namespace proxy {
namespace {

constexpr size_t kMaxPayload = 0xffff;
constexpr size_t kMaxPadding = 900;
// Timestamps further off than this, in seconds, are replays (or a clock
// that is wrong).
constexpr uint64_t kTimeWindow = 30;
constexpr base::Duration kSaltMemory = std::chrono::seconds(60);
constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

struct Method2022 {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  size_t keyLen;
  bool chacha;
};
const Method2022 kMethods2022[] = {
    {"2022-blake3-aes-128-gcm", &EVP_aes_128_gcm, 16, false},
    {"2022-blake3-aes-256-gcm", &EVP_aes_256_gcm, 32, false},
    {"2022-blake3-chacha20-poly1305", &EVP_chacha20_poly1305, 32, true},
};

// The server's salts of the last minute: a salt seen again is a replay.
class SaltPool {
 public:
  bool Add(std::span<const uint8_t> salt, base::Time now) {
    std::lock_guard lk(mu_);
    for (auto it = seen_.begin(); it != seen_.end();)
      it = now - it->second > kSaltMemory ? seen_.erase(it) : std::next(it);
    return seen_.emplace(std::vector<uint8_t>(salt.begin(), salt.end()), now).second;
  }

 private:
  std::mutex mu_;
  std::map<std::vector<uint8_t>, base::Time> seen_;
};

// How far a timestamp is from our time, in whole seconds. Unsigned, so
// that any 64-bit stamp has its distance: a server holding the key may send
// one as far off as it likes.
struct Offset {
  uint64_t by = 0;
  bool behind = false;  // the stamp is before our time
};

// A distance in whole seconds as a duration reads ("1h2m3s"), for any
// count: more than 292 years do not fit a duration's nanoseconds.
std::string wholeSeconds(uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

// UDP replies dropped for their time, told in the log once, and again at
// most once a minute while more come: a wrong clock drops every reply, and
// a server (or whoever replays its datagrams) can send any number.
class StaleReplies {
 public:
  static constexpr base::Duration kEvery = base::minutes(1);

  StaleReplies(Logger log, std::string server) : log_(log), server_(std::move(server)) {}
  void Dropped(Offset off, base::Clock& clock) {
    uint64_t n;
    bool first;
    {
      std::lock_guard lk(mu_);
      count_++;
      base::Time now = clock.Now();
      first = !told_;
      if (!first && now - last_ < kEvery) return;
      told_ = true;
      last_ = now;
      n = std::exchange(count_, 0);
    }
    std::string what =
        first ? "a reply" : fmt::format("{} more {}", n, n == 1 ? "reply" : "replies");
    log_.Logf(LogLevel::kWarning,
              "shadowsocks 2022 UDP from {}: {} dropped: {} time is {} {} this machine's clock (a "
              "replay, or a wrong clock)",
              server_, what, first ? "its" : "the last one's", wholeSeconds(off.by),
              off.behind ? "behind" : "ahead of");
  }

 private:
  const Logger log_;  // a copy: a reply may still be read as the instance goes
  const std::string server_;
  std::mutex mu_;  // guards everything below
  bool told_ = false;
  base::Time last_;
  uint64_t count_ = 0;  // dropped since the last line
};

struct Ss2022Settings {
  ServerAddress server;
  const Method2022* method = nullptr;
  // The identity keys in order, then the user's key last.
  std::vector<std::vector<uint8_t>> keys;
  std::shared_ptr<SaltPool> salts = std::make_shared<SaltPool>();
  base::Clock* clock = &base::RealClock();
  std::shared_ptr<StaleReplies> stale;

  const std::vector<uint8_t>& userKey() const { return keys.back(); }
};

std::vector<uint8_t> derive(std::string_view context, std::span<const uint8_t> key,
                            std::span<const uint8_t> salt, size_t len) {
  std::vector<uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  auto out = blake3::DeriveKey(context, material);
  return {out.begin(), out.begin() + static_cast<long>(len)};
}

// One AES block with key (16 or 32 bytes), either way.
void aesBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16], bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                    key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  int n = 0;
  EVP_CipherUpdate(c, out, &n, in, 16);
  EVP_CIPHER_CTX_free(c);
}

int64_t unixNow(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void putU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Offset offBy(uint64_t ts, base::Clock& clock) {
  uint64_t now = static_cast<uint64_t>(std::max<int64_t>(unixNow(clock), 0));
  return ts >= now ? Offset{ts - now, false} : Offset{now - ts, true};
}
bool fresh(Offset off) { return off.by <= kTimeWindow; }

base::Error ssError(std::string_view what) {
  return base::Errorf("proxy: shadowsocks 2022: {}", what);
}

class Ss2022Conn : public ForwardingConn, public SessionEnder {
 public:
  Ss2022Conn(netio::ConnPtr inner, const Ss2022Settings& s, std::vector<uint8_t> address)
      : ForwardingConn(std::move(inner)),
        s_(s),
        address_(std::move(address)),
        // The salt, then the fixed response header, sealed.
        reader_(s.method->keyLen + 1 + 8 + s.method->keyLen + 2 + kSsTag, kMaxPayload,
                [this](std::span<const uint8_t> header, std::optional<SsAead>& aead) {
                  return responseHeader(header, aead);
                },
                {ssError("the server closed the connection without answering (wrong key or "
                         "method, or the destination failed)"),
                 true, ssError("a chunk failed authentication"),
                 ssError("a chunk failed authentication")}) {}

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(wmu_);
    std::vector<uint8_t> out;
    std::span<const uint8_t> rest = buf;
    if (!writer_) {
      size_t keyLen = s_.method->keyLen;
      salt_.resize(keyLen);
      RAND_bytes(salt_.data(), static_cast<int>(keyLen));
      out = salt_;
      // One identity header per identity key: the next key's hash, sealed
      // with a key of this one and the salt.
      for (size_t i = 0; i + 1 < s_.keys.size(); i++) {
        auto next = blake3::Hash(s_.keys[i + 1]);
        auto sub = derive(kIdentityContext, s_.keys[i], salt_, keyLen);
        uint8_t eih[16];
        aesBlock(sub, next.data(), eih, true);
        out.insert(out.end(), eih, eih + 16);
      }
      writer_.emplace(s_.method->cipher(), derive(kSessionContext, s_.userKey(), salt_, keyLen));
      started_ = true;
      // The variable header carries the destination and as much payload as
      // fits; without payload, padding keeps its size unknown.
      std::vector<uint8_t> var = address_;
      size_t padding = 0;
      if (rest.empty()) {
        uint16_t r = 0;
        RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
        padding = 1 + r % kMaxPadding;
      }
      putU16(var, padding);
      var.resize(var.size() + padding);
      if (padding) RAND_bytes(var.data() + var.size() - padding, static_cast<int>(padding));
      size_t take = std::min(rest.size(), kMaxPayload - var.size());
      var.insert(var.end(), rest.begin(), rest.begin() + static_cast<long>(take));
      rest = rest.subspan(take);
      std::vector<uint8_t> fixed = {0};
      putU64(fixed, static_cast<uint64_t>(unixNow(*s_.clock)));
      putU16(fixed, var.size());
      writer_->Seal(fixed, out);
      writer_->Seal(var, out);
    }
    SealSsChunks(*writer_, rest, kMaxPayload, out);
    if (!out.empty()) RETURN_IF_ERROR(inner_->Write(out));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    RETURN_IF_ERROR(SsRequestBeforeRead(started_, wmu_, [this] { return Write({}); }));
    return reader_.Read(*inner_, buf);
  }

  // As in Shadowsocks: a FIN would end the session before its answer.
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  base::Status EndSession() override {
    std::lock_guard lk(wmu_);
    return inner_->CloseWrite();
  }

 private:
  // The chunks' AEAD from the server's salt, and the length of the first
  // chunk from the fixed response header, once that header is checked.
  base::Result<std::optional<size_t>> responseHeader(std::span<const uint8_t> in,
                                                     std::optional<SsAead>& aead) {
    size_t keyLen = s_.method->keyLen;
    std::span<const uint8_t> salt = in.first(keyLen);
    aead.emplace(s_.method->cipher(), derive(kSessionContext, s_.userKey(), salt, keyLen));
    std::vector<uint8_t> h;
    if (!aead->Open(in.subspan(keyLen), h))
      return base::Fail(ssError("the server's answer failed authentication (wrong key?)"));
    if (h[0] != 1) return base::Fail(ssError("the server's answer is not a response header"));
    if (!fresh(offBy(getU64(&h[1]), *s_.clock)))
      return base::Fail(
          ssError("the server's answer is more than 30 s off this machine's clock (a replay, or a "
                  "wrong clock)"));
    // The request went out before any answer came, so its salt is set; the
    // writer's lock is not taken: a long write may be waiting for this read.
    if (!started_ || !std::equal(salt_.begin(), salt_.end(), h.begin() + 9))
      return base::Fail(ssError("the server's answer is for another request (a replay)"));
    if (!s_.salts->Add(salt, s_.clock->Now()))
      return base::Fail(ssError("the server's answer repeats a salt (a replay)"));
    return size_t{h[9 + keyLen]} << 8 | h[10 + keyLen];
  }

  Ss2022Settings s_;
  std::vector<uint8_t> address_;
  std::mutex wmu_;  // guards writer_
  std::optional<SsAead> writer_;
  std::vector<uint8_t> salt_;         // set once, before started_
  std::atomic<bool> started_{false};  // writer_ and salt_ exist
  SsChunkReader reader_;
};

// Packet ids seen of one server session: the newest and a window below it.
class ReplayWindow {
 public:
  bool Accept(uint64_t id) {
    constexpr uint64_t kSize = 64;
    if (!any_ || id > top_) {
      uint64_t shift = any_ ? id - top_ : kSize;
      bits_ = shift >= kSize ? 0 : bits_ << shift;
      bits_ |= 1;
      top_ = id;
      any_ = true;
      return true;
    }
    uint64_t back = top_ - id;
    if (back >= kSize || (bits_ >> back & 1)) return false;
    bits_ |= uint64_t{1} << back;
    return true;
  }

 private:
  bool any_ = false;
  uint64_t top_ = 0, bits_ = 0;
};

// Datagrams to one destination in one client session.
class Ss2022PacketConn : public ForwardingConn {
 public:
  Ss2022PacketConn(netio::ConnPtr udp, const Ss2022Settings& s, Destination dest)
      : ForwardingConn(std::move(udp)), s_(s), dest_(std::move(dest)) {
    RAND_bytes(session_, sizeof session_);
    if (!s_.method->chacha)
      sealer_.emplace(s_.method->cipher(),
                      derive(kSessionContext, s_.userKey(), session_, s_.method->keyLen));
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> head(session_, session_ + 8);
    uint64_t id;
    {
      std::lock_guard lk(wmu_);
      id = packetId_++;
    }
    putU64(head, id);
    std::vector<uint8_t> body = {0};
    putU64(body, static_cast<uint64_t>(unixNow(*s_.clock)));
    putU16(body, 0);  // no padding
    PutSocksAddress(body, dest_);
    body.insert(body.end(), buf.begin(), buf.end());
    std::vector<uint8_t> out;
    if (s_.method->chacha) {
      uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
      randombytes_buf(nonce, sizeof nonce);
      head.insert(head.end(), body.begin(), body.end());
      out.assign(nonce, nonce + sizeof nonce);
      size_t at = out.size();
      out.resize(at + head.size() + kSsTag);
      unsigned long long n = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + at, &n, head.data(), head.size(),
                                                 nullptr, 0, nullptr, nonce, s_.userKey().data());
    } else {
      out.resize(16);
      aesBlock(s_.keys.front(), head.data(), out.data(), true);
      for (size_t i = 0; i + 1 < s_.keys.size(); i++) {
        auto next = blake3::Hash(s_.keys[i + 1]);
        uint8_t x[16], eih[16];
        for (int j = 0; j < 16; j++) x[j] = next[j] ^ head[j];
        aesBlock(s_.keys[i], x, eih, true);
        out.insert(out.end(), eih, eih + 16);
      }
      std::lock_guard lk(wmu_);
      sealer_->SealWith(head.data() + 4, body, out);
    }
    RETURN_IF_ERROR(inner_->Write(out));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::vector<uint8_t> d(65536);
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, inner_->Read(d));
      // Datagrams that fail any check are not ours, or replays: dropped.
      auto body = open(std::span<const uint8_t>(d.data(), n));
      if (!body) continue;
      size_t m = std::min(buf.size(), body->size());
      std::copy_n(body->begin(), m, buf.begin());
      return m;
    }
  }

  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }

 private:
  // The payload of a server's datagram, after every check.
  std::optional<std::vector<uint8_t>> open(std::span<const uint8_t> pkt) {
    std::vector<uint8_t> pt;
    const uint8_t* serverSession;
    uint64_t id;
    size_t at;
    uint8_t head[16];
    if (s_.method->chacha) {
      constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
      if (pkt.size() < kNonce + kSsTag + 16) return std::nullopt;
      pt.resize(pkt.size() - kNonce - kSsTag);
      unsigned long long n = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(pt.data(), &n, nullptr, pkt.data() + kNonce,
                                                     pkt.size() - kNonce, nullptr, 0, pkt.data(),
                                                     s_.userKey().data()) != 0)
        return std::nullopt;
      std::copy_n(pt.begin(), 16, head);
      at = 16;
    } else {
      if (pkt.size() < 16 + kSsTag) return std::nullopt;
      aesBlock(s_.userKey(), pkt.data(), head, false);
      std::lock_guard lk(rmu_);
      auto& opener = openerFor(head);
      if (!opener.OpenWith(head + 4, pkt.subspan(16), pt)) return std::nullopt;
      at = 0;
    }
    serverSession = head;
    id = getU64(head + 8);
    // type, timestamp, client session, padding length
    if (pt.size() < at + 1 + 8 + 8 + 2 || pt[at] != 1) return std::nullopt;
    if (Offset off = offBy(getU64(&pt[at + 1]), *s_.clock); !fresh(off)) {
      if (s_.stale) s_.stale->Dropped(off, *s_.clock);
      return std::nullopt;
    }
    if (!std::equal(session_, session_ + 8, pt.begin() + static_cast<long>(at + 9)))
      return std::nullopt;
    size_t pad = size_t{pt[at + 17]} << 8 | pt[at + 18];
    at += 19 + pad;
    if (at > pt.size()) return std::nullopt;
    auto addr = ParseSocksAddress(std::span<const uint8_t>(pt).subspan(at), Network::kUDP);
    if (!addr) return std::nullopt;
    at += addr->second;
    {
      std::lock_guard lk(rmu_);
      std::vector<uint8_t> key(serverSession, serverSession + 8);
      auto& w = windows_[key];
      if (!w.Accept(id)) return std::nullopt;
      // A server keeps one session; a few old ones are remembered.
      if (windows_.size() > 4)
        windows_.erase(windows_.begin()->first == key ? std::next(windows_.begin())
                                                      : windows_.begin());
    }
    return std::vector<uint8_t>(pt.begin() + static_cast<long>(at), pt.end());
  }

  // The AEAD of a server session, kept for the latest one.
  SsAead& openerFor(const uint8_t head[16]) {
    std::vector<uint8_t> sid(head, head + 8);
    if (!opener_ || openerSession_ != sid) {
      opener_.emplace(s_.method->cipher(),
                      derive(kSessionContext, s_.userKey(), sid, s_.method->keyLen));
      openerSession_ = sid;
    }
    return *opener_;
  }

  Ss2022Settings s_;
  Destination dest_;
  uint8_t session_[8];
  std::mutex wmu_;  // guards packetId_ and sealer_
  uint64_t packetId_ = 0;
  std::optional<SsAead> sealer_;
  std::mutex rmu_;  // guards the read side
  std::optional<SsAead> opener_;
  std::vector<uint8_t> openerSession_;
  std::map<std::vector<uint8_t>, ReplayWindow> windows_;
};

using Shadowsocks2022 = SsOutbound<Ss2022Settings, Ss2022Conn, Ss2022PacketConn>;

}  // namespace

bool IsShadowsocks2022(std::string_view lowerMethod) {
  for (const auto& m : kMethods2022)
    if (lowerMethod == m.name) return true;
  return false;
}

base::Result<OutboundBuilder> ParseShadowsocks2022(const OutboundConfig& config,
                                                   const ServerAddress& server,
                                                   std::string_view lowerMethod,
                                                   const std::string& password,
                                                   std::string_view sw) {
  Ss2022Settings s;
  s.server = server;
  for (const auto& m : kMethods2022)
    if (lowerMethod == m.name) s.method = &m;
  size_t start = 0;
  for (;;) {
    size_t colon = password.find(':', start);
    std::string part = password.substr(start, colon == std::string::npos ? colon : colon - start);
    auto key = base::StdEncoding.DecodeBytes(part);
    if (!key) key = base::RawStdEncoding.DecodeBytes(part);
    if (!key || key->size() != s.method->keyLen)
      return base::Fail(base::Errorf(
          "proxy: {}.password: {} takes keys of {} bytes in base64 (\"openssl rand -base64 {}\"), "
          "the identity keys first, separated by \":\"",
          sw, s.method->name, s.method->keyLen, s.method->keyLen));
    s.keys.push_back(std::move(*key));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (s.method->chacha && s.keys.size() > 1)
    return base::Fail(base::Errorf("proxy: {}.password: identity keys need an AES method, not {}",
                                   sw, s.method->name));
  StreamConfig stream = config.stream;
  return OutboundBuilder(
      [s, stream](const OutboundEnv& env) mutable -> base::Result<std::unique_ptr<Outbound>> {
        ASSIGN_OR_RETURN(StreamOpener opener,
                         StreamOpener::New(stream, env.dial, nullptr, &env.clock));
        s.clock = &env.clock;
        s.salts = std::make_shared<SaltPool>();
        s.stale =
            std::make_shared<StaleReplies>(env.log, JoinHostPort(s.server.host, s.server.port));
        return std::make_unique<Shadowsocks2022>(s, std::move(opener), env.dial);
      });
}

}  // namespace proxy
