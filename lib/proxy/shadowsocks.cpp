// Shadowsocks AEAD (see protocols/proxy-protocols.md, section 3): a salt
// per direction, a session key from HKDF-SHA1, then chunks of a sealed
// length and a sealed payload with a little-endian counter nonce. UDP seals
// each datagram with its own salt.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/proxy/outbound.h"
#include "lib/proxy/protocol_util.h"
#include "lib/proxy/stream.h"

namespace proxy {
namespace {

constexpr size_t kTag = 16;
constexpr size_t kMaxChunk = 0x3fff;

struct Method {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  size_t keyLen;
};
const Method kMethods[] = {
    {"aes-128-gcm", &EVP_aes_128_gcm, 16},
    {"aes-256-gcm", &EVP_aes_256_gcm, 32},
    {"chacha20-ietf-poly1305", &EVP_chacha20_poly1305, 32},
    {"chacha20-poly1305", &EVP_chacha20_poly1305, 32},
};

struct SsSettings {
  ServerAddress server;
  const Method* method = nullptr;
  std::vector<uint8_t> key;  // the master key
};

// EVP_BytesToKey with MD5 and no salt.
std::vector<uint8_t> masterKey(const std::string& password, size_t len) {
  std::vector<uint8_t> out, prev;
  while (out.size() < len) {
    std::vector<uint8_t> in = prev;
    in.insert(in.end(), password.begin(), password.end());
    uint8_t md[16];
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
    prev.assign(md, md + n);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(len);
  return out;
}

std::vector<uint8_t> sessionKey(const std::vector<uint8_t>& master, std::span<const uint8_t> salt) {
  uint8_t prk[20];
  unsigned prkLen = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), master.data(), master.size(), prk,
       &prkLen);
  static constexpr std::string_view kInfo = "ss-subkey";
  std::vector<uint8_t> out, t;
  for (uint8_t i = 1; out.size() < master.size(); i++) {
    std::vector<uint8_t> in = t;
    in.insert(in.end(), kInfo.begin(), kInfo.end());
    in.push_back(i);
    uint8_t md[20];
    unsigned n = 0;
    HMAC(EVP_sha1(), prk, static_cast<int>(prkLen), in.data(), in.size(), md, &n);
    t.assign(md, md + n);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(master.size());
  return out;
}

// One direction's AEAD state. The cipher context is keyed once; each
// operation only sets the nonce.
class Aead {
 public:
  Aead(const Method* m, const std::vector<uint8_t>& key)
      : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(enc_, m->cipher(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec_, m->cipher(), nullptr, key.data(), nullptr);
  }
  ~Aead() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  void Seal(std::span<const uint8_t> pt, std::vector<uint8_t>& out) {
    size_t at = out.size();
    out.resize(at + pt.size() + kTag);
    int n = 0;
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce_);
    EVP_EncryptUpdate(enc_, out.data() + at, &n, pt.data(), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(enc_, out.data() + at + n, &n);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + at + pt.size());
    next();
  }

  bool Open(std::span<const uint8_t> ct, std::vector<uint8_t>& out) {
    if (ct.size() < kTag) return false;
    out.resize(ct.size() - kTag);
    return Open(ct, out.data());
  }

  // Opens ct into out, which has room for ct.size() - kTag bytes.
  bool Open(std::span<const uint8_t> ct, uint8_t* out) {
    if (ct.size() < kTag) return false;
    size_t len = ct.size() - kTag;
    int n = 0;
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce_);
    EVP_DecryptUpdate(dec_, out, &n, ct.data(), static_cast<int>(len));
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<uint8_t*>(ct.data() + len));
    int ok = EVP_DecryptFinal_ex(dec_, out + n, &n);
    next();
    return ok > 0;
  }

 private:
  void next() {
    for (uint8_t& b : nonce_)
      if (++b != 0) break;
  }
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
  uint8_t nonce_[12] = {};
};

class SsConn : public ForwardingConn {
 public:
  SsConn(netio::ConnPtr inner, const SsSettings& s, std::vector<uint8_t> address)
      : ForwardingConn(std::move(inner)), s_(s), address_(std::move(address)) {}

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(wmu_);
    std::vector<uint8_t> out;
    std::vector<uint8_t> first;
    std::span<const uint8_t> rest = buf;
    if (!writer_) {
      std::vector<uint8_t> salt(s_.method->keyLen);
      RAND_bytes(salt.data(), static_cast<int>(salt.size()));
      writer_.emplace(s_.method, sessionKey(s_.key, salt));
      started_ = true;
      out = salt;
      // The destination and the first payload share the first chunk.
      first = address_;
      size_t take = std::min(rest.size(), kMaxChunk - first.size());
      first.insert(first.end(), rest.begin(), rest.begin() + static_cast<long>(take));
      rest = rest.subspan(take);
      sealChunk(first, out);
    }
    while (!rest.empty()) {
      size_t take = std::min(rest.size(), kMaxChunk);
      sealChunk(rest.first(take), out);
      rest = rest.subspan(take);
    }
    if (!out.empty()) RETURN_IF_ERROR(inner_->Write(out));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The destination goes out before we listen; once a writer exists an
    // empty write sends nothing. A write under way sends it: waiting for that
    // write could wait for this very read on a carrier with bounded buffers.
    if (!started_) {
      std::unique_lock lk(wmu_, std::try_to_lock);
      if (lk.owns_lock() && !writer_) {
        lk.unlock();
        RETURN_IF_ERROR(Write({}));
      }
    }
    if (pos_ < plain_.size()) return takePlain(buf);
    // What the socket has is read at once, and every complete chunk in it is
    // opened into buf: a server that sends small chunks costs no read each.
    for (;;) {
      if (!reader_) {
        size_t saltLen = s_.method->keyLen;
        if (inLen_ - inPos_ >= saltLen) {
          std::span<const uint8_t> salt(in_.get() + inPos_, saltLen);
          reader_.emplace(s_.method, sessionKey(s_.key, salt));
          inPos_ += saltLen;
        }
      }
      if (reader_) {
        ASSIGN_OR_RETURN(size_t n, openChunks(buf));
        if (n > 0) return n;
        if (pos_ < plain_.size()) return takePlain(buf);
      }
      ASSIGN_OR_RETURN(size_t got, fill());
      if (got == 0) {
        if (!reader_ && inLen_ == 0)
          return base::Fail(
              base::Errorf("proxy: shadowsocks: the server closed the connection without answering "
                           "(wrong password "
                           "or method, or the destination failed)"));
        if (inLen_ == inPos_ && !chunkLen_) return size_t{0};
        return base::Fail(netio::ErrUnexpectedEOF);
      }
    }
  }

 private:
  // What is left of a chunk is less than the largest one, so each read has
  // 32 KiB of room at least.
  static constexpr size_t kInSize = 32 * 1024 + 2 + kTag + kMaxChunk + kTag;

  size_t takePlain(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), plain_.size() - pos_);
    std::copy_n(plain_.begin() + static_cast<long>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

  // Opens the complete chunks in in_ while they fit in buf, one at least
  // (into plain_ when it does not fit); the bytes put in buf.
  base::Result<size_t> openChunks(std::span<uint8_t> buf) {
    size_t out = 0;
    for (;;) {
      size_t avail = inLen_ - inPos_;
      if (!chunkLen_) {
        if (avail < 2 + kTag) return out;
        uint8_t len[2];
        if (!reader_->Open(std::span<const uint8_t>(in_.get() + inPos_, 2 + kTag), len))
          return base::Fail(
              base::Errorf("proxy: shadowsocks: a chunk failed authentication (wrong password?)"));
        chunkLen_ = (static_cast<size_t>(len[0]) << 8 | len[1]) & kMaxChunk;
        inPos_ += 2 + kTag;
        avail -= 2 + kTag;
      }
      size_t n = *chunkLen_;
      if (avail < n + kTag) return out;
      if (out > 0 && n > buf.size() - out) return out;
      std::span<const uint8_t> ct(in_.get() + inPos_, n + kTag);
      bool ok;
      if (n <= buf.size() - out) {
        ok = reader_->Open(ct, buf.data() + out);
        out += n;
      } else {
        ok = reader_->Open(ct, plain_);
        pos_ = 0;
      }
      if (!ok) return base::Fail(base::Errorf("proxy: shadowsocks: a chunk failed authentication"));
      inPos_ += n + kTag;
      chunkLen_.reset();
      if (pos_ < plain_.size()) return out;
    }
  }

  // One read from the server after what in_ still holds; its size.
  base::Result<size_t> fill() {
    if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(kInSize);
    if (inPos_ > 0) {
      std::memmove(in_.get(), in_.get() + inPos_, inLen_ - inPos_);
      inLen_ -= inPos_;
      inPos_ = 0;
    }
    ASSIGN_OR_RETURN(size_t n, inner_->Read(std::span(in_.get() + inLen_, kInSize - inLen_)));
    inLen_ += n;
    return n;
  }

  void sealChunk(std::span<const uint8_t> pt, std::vector<uint8_t>& out) {
    uint8_t len[2] = {static_cast<uint8_t>(pt.size() >> 8), static_cast<uint8_t>(pt.size())};
    writer_->Seal(len, out);
    writer_->Seal(pt, out);
  }

  SsSettings s_;
  std::vector<uint8_t> address_;
  std::mutex wmu_;  // guards writer_
  std::optional<Aead> writer_;
  std::atomic<bool> started_{false};  // writer_ exists
  // Read side: raw bytes in in_[inPos_:], a chunk's opened length once its
  // payload is awaited, and what a chunk too large for the caller left over.
  std::optional<Aead> reader_;
  std::unique_ptr<uint8_t[]> in_;
  size_t inLen_ = 0, inPos_ = 0;
  std::optional<size_t> chunkLen_;
  std::vector<uint8_t> plain_;
  size_t pos_ = 0;
};

// Datagrams to one destination, each sealed on its own.
class SsPacketConn : public ForwardingConn {
 public:
  SsPacketConn(netio::ConnPtr udp, const SsSettings& s, Destination dest)
      : ForwardingConn(std::move(udp)), s_(s), dest_(std::move(dest)) {}

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> salt(s_.method->keyLen);
    RAND_bytes(salt.data(), static_cast<int>(salt.size()));
    std::vector<uint8_t> pt;
    PutSocksAddress(pt, dest_);
    pt.insert(pt.end(), buf.begin(), buf.end());
    std::vector<uint8_t> out = salt;
    Aead(s_.method, sessionKey(s_.key, salt)).Seal(pt, out);
    RETURN_IF_ERROR(inner_->Write(out));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::vector<uint8_t> d(65536);
    while (true) {
      ASSIGN_OR_RETURN(size_t n, inner_->Read(d));
      size_t saltLen = s_.method->keyLen;
      if (n < saltLen + kTag) continue;
      std::span<const uint8_t> salt(d.data(), saltLen);
      std::vector<uint8_t> pt;
      // Datagrams that fail authentication are not ours; they are dropped.
      if (!Aead(s_.method, sessionKey(s_.key, {salt.begin(), salt.end()}))
               .Open(std::span<const uint8_t>(d.data() + saltLen, n - saltLen), pt))
        continue;
      auto addr = ParseSocksAddress(pt, Network::kUDP);
      if (!addr) continue;
      size_t len = std::min(buf.size(), pt.size() - addr->second);
      std::copy_n(pt.begin() + static_cast<long>(addr->second), len, buf.begin());
      return len;
    }
  }

  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }

 private:
  SsSettings s_;
  Destination dest_;
};

class Shadowsocks : public Outbound {
 public:
  Shadowsocks(SsSettings s, StreamOpener opener, netio::Dialer dial)
      : s_(std::move(s)), opener_(std::move(opener)), dial_(std::move(dial)) {}

  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) override {
    if (dest.network == Network::kUDP) {
      ASSIGN_OR_RETURN(netio::ConnPtr udp,
                       dial_(ctx, "udp", JoinHostPort(s_.server.host, s_.server.port)));
      return netio::ConnPtr(std::make_unique<SsPacketConn>(std::move(udp), s_, dest));
    }
    ASSIGN_OR_RETURN(netio::ConnPtr c, opener_.Open(ctx, s_.server.host, s_.server.port));
    std::vector<uint8_t> addr;
    PutSocksAddress(addr, dest);
    return netio::ConnPtr(std::make_unique<SsConn>(std::move(c), s_, std::move(addr)));
  }

 private:
  SsSettings s_;
  StreamOpener opener_;
  netio::Dialer dial_;
};

}  // namespace

base::Result<OutboundBuilder> ParseShadowsocks(const OutboundConfig& config,
                                               std::string_view where) {
  std::string w(where);
  ASSIGN_OR_RETURN(const nlohmann::json* srv, OneServer(config.settings, "servers", w));
  std::string sw = w + ".servers[0]";
  SsSettings s;
  ASSIGN_OR_RETURN(s.server, ParseServer(*srv, sw));
  ASSIGN_OR_RETURN(std::string method, RequiredText(*srv, "method", sw));
  std::string lower = method;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (const auto& m : kMethods)
    if (lower == m.name) s.method = &m;
  if (!s.method && !IsShadowsocks2022(lower)) {
    return base::Fail(
        base::Errorf("proxy: {}.method: {} is not supported (only aes-128-gcm, aes-256-gcm, "
                     "chacha20-ietf-poly1305 and the 2022-blake3 methods)",
                     sw, Quoted(method)));
  }
  ASSIGN_OR_RETURN(std::string password, RequiredText(*srv, "password", sw));
  if (s.method) s.key = masterKey(password, s.method->keyLen);
  if (auto it = srv->find("uot"); it != srv->end() && it->is_boolean() && it->get<bool>())
    return base::Fail(base::Errorf("proxy: {}.uot: UDP over TCP is not supported", sw));
  if (config.stream.network != "tcp" || config.stream.security != "none")
    return base::Fail(base::Errorf("proxy: {}: Shadowsocks runs over plain TCP only", w));
  if (!s.method) return ParseShadowsocks2022(config, s.server, lower, password, sw);
  StreamConfig stream = config.stream;
  return OutboundBuilder([s, stream](
                             const OutboundEnv& env) -> base::Result<std::unique_ptr<Outbound>> {
    ASSIGN_OR_RETURN(StreamOpener opener, StreamOpener::New(stream, env.dial, nullptr, &env.clock));
    return std::make_unique<Shadowsocks>(s, std::move(opener), env.dial);
  });
}

}  // namespace proxy
