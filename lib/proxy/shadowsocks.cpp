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
#include "lib/proxy/ss_chunks.h"
#include "lib/proxy/ss_outbound.h"
#include "lib/proxy/stream.h"

namespace proxy {
namespace {

// Plaintext limit of one chunk, 16383 bytes. The reader and both SealSsChunks calls get the same
// value, so it holds in each direction.
constexpr size_t kMaxChunk = 0x3fff;

struct Method {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  // Also the salt length: streams and datagrams alike cut or draw a salt of this many bytes.
  size_t keyLen;
};
// Names must be lower case, because ParseShadowsocks lowers the configured name before comparing.
// Two names lead to the same ChaCha20 cipher.
const Method kMethods[] = {
    {"aes-128-gcm", &EVP_aes_128_gcm, 16},
    {"aes-256-gcm", &EVP_aes_256_gcm, 32},
    {"chacha20-ietf-poly1305", &EVP_chacha20_poly1305, 32},
    {"chacha20-poly1305", &EVP_chacha20_poly1305, 32},
};

struct SsSettings {
  ServerAddress server;
  // Points into the static kMethods table, so copies of the settings stay valid. Null means no
  // entry there matched.
  const Method* method = nullptr;
  std::vector<uint8_t> key;  // the master key
};

// EVP_BytesToKey with MD5 and no salt.
std::vector<uint8_t> masterKey(const std::string& password, size_t len) {
  // Each round hashes the previous digest followed by the password. A 16-byte key is MD5(password)
  // alone; a 32-byte key adds a second block, MD5(first block + password).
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

// HKDF in its two steps: the salt keys an HMAC over the master key, and that result keys the
// expansion. The output is as long as the master key, so both peers get the same key from the salt
// sent in clear.
std::vector<uint8_t> sessionKey(const std::vector<uint8_t>& master, std::span<const uint8_t> salt) {
  uint8_t prk[20];
  unsigned prkLen = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), master.data(), master.size(), prk,
       &prkLen);
  static constexpr std::string_view kInfo = "ss-subkey";
  std::vector<uint8_t> out, t;
  // Each round yields 20 bytes: a 16-byte key needs one, a 32-byte key needs two (40 bytes), and
  // the resize below cuts the surplus.
  for (uint8_t i = 1; out.size() < master.size(); i++) {
    // Empty in the first round, so the first block covers just the info text and the counter byte
    // 1.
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

class SsConn : public ForwardingConn, public SessionEnder {
 public:
  SsConn(netio::ConnPtr inner, const SsSettings& s, std::vector<uint8_t> address)
      : ForwardingConn(std::move(inner)),
        s_(s),
        address_(std::move(address)),
        reader_(s.method->keyLen, kMaxChunk, openerOf(s), readErrors()) {}

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // Held across sealing and sending: the nonce counts up with each seal, so the bytes must reach
    // the wire in the order they were sealed.
    std::lock_guard lk(wmu_);
    std::vector<uint8_t> out;
    std::vector<uint8_t> first;
    std::span<const uint8_t> rest = buf;
    // The first call sets up the direction, even for an empty buf; that is how Read gets the salt
    // and destination sent without payload.
    if (!writer_) {
      std::vector<uint8_t> salt(s_.method->keyLen);
      RAND_bytes(salt.data(), static_cast<int>(salt.size()));
      writer_.emplace(s_.method->cipher(), sessionKey(s_.key, salt));
      started_ = true;
      out = salt;
      // The destination and the first payload share the first chunk.
      first = address_;
      // The address counts toward the chunk limit. With a 7-byte address (type, IPv4, port), 16376
      // payload bytes still fit; what is left goes into further chunks.
      size_t take = std::min(rest.size(), kMaxChunk - first.size());
      first.insert(first.end(), rest.begin(), rest.begin() + static_cast<long>(take));
      rest = rest.subspan(take);
      SealSsChunks(*writer_, first, kMaxChunk, out);
    }
    SealSsChunks(*writer_, rest, kMaxChunk, out);
    // On the first call this one write carries the salt, the address chunk and the remaining
    // chunks together.
    if (!out.empty()) RETURN_IF_ERROR(inner_->Write(out));
    // Counts the caller's bytes only, not the salt, address, lengths or tags.
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The destination goes out before we listen.
    RETURN_IF_ERROR(SsRequestBeforeRead(started_, wmu_, [this] { return Write({}); }));
    return reader_.Read(*inner_, buf);
  }

  // Shadowsocks has no end of the upload alone: a server takes a FIN for
  // the end of the session and drops the answer still to come. It learns
  // of the end when the connection closes, as with its own clients.
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  // The lock keeps the end of the stream from falling between the sealing and sending of a
  // concurrent Write.
  base::Status EndSession() override {
    std::lock_guard lk(wmu_);
    return inner_->CloseWrite();
  }

 private:
  // The server's salt makes the chunks' key.
  static SsChunkReader::Header openerOf(const SsSettings& s) {
    // Method and key are captured by value, so the reader's callback does not depend on the
    // lifetime of the settings passed in.
    return [method = s.method, key = s.key](
               std::span<const uint8_t> salt,
               std::optional<SsAead>& aead) -> base::Result<std::optional<size_t>> {
      aead.emplace(method->cipher(), sessionKey(key, salt));
      return std::nullopt;
    };
  }

  static SsReadErrors readErrors() {
    return {base::Errorf("proxy: shadowsocks: the server closed the connection without answering "
                         "(wrong password or method, or the destination failed)"),
            false,
            base::Errorf("proxy: shadowsocks: a chunk failed authentication (wrong password?)"),
            base::Errorf("proxy: shadowsocks: a chunk failed authentication")};
  }

  SsSettings s_;
  std::vector<uint8_t> address_;
  std::mutex wmu_;  // guards writer_
  std::optional<SsAead> writer_;
  std::atomic<bool> started_{false};  // writer_ exists
  SsChunkReader reader_;
};

// Datagrams to one destination, each sealed on its own.
class SsPacketConn : public ForwardingConn {
 public:
  SsPacketConn(netio::ConnPtr udp, const SsSettings& s, Destination dest)
      : ForwardingConn(std::move(udp)), s_(s), dest_(std::move(dest)) {}

  // The datagram is the salt, then one sealed block holding the destination and the payload; there
  // are no length chunks.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> salt(s_.method->keyLen);
    RAND_bytes(salt.data(), static_cast<int>(salt.size()));
    std::vector<uint8_t> pt;
    PutSocksAddress(pt, dest_);
    pt.insert(pt.end(), buf.begin(), buf.end());
    std::vector<uint8_t> out = salt;
    // A fresh salt gives a fresh key, so a new SsAead can start its nonce over without repeating a
    // key and nonce pair.
    SsAead(s_.method->cipher(), sessionKey(s_.key, salt)).Seal(pt, out);
    RETURN_IF_ERROR(inner_->Write(out));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Larger than any UDP payload, so a datagram is never cut here before its tag is checked.
    std::vector<uint8_t> d(65536);
    while (true) {
      // An error from the socket ends the loop; unusable datagrams are skipped and the wait goes
      // on.
      ASSIGN_OR_RETURN(size_t n, inner_->Read(d));
      size_t saltLen = s_.method->keyLen;
      // Too short for a salt and a tag. The check also keeps n - saltLen below from wrapping
      // around.
      if (n < saltLen + kSsTag) continue;
      std::span<const uint8_t> salt(d.data(), saltLen);
      std::vector<uint8_t> pt;
      // Datagrams that fail authentication are not ours; they are dropped.
      if (!SsAead(s_.method->cipher(), sessionKey(s_.key, {salt.begin(), salt.end()}))
               .Open(std::span<const uint8_t>(d.data() + saltLen, n - saltLen), pt))
        continue;
      // Only the length of the address is used, to find where the payload starts.
      auto addr = ParseSocksAddress(pt, Network::kUDP);
      if (!addr) continue;
      // A payload larger than buf is cut and its tail dropped, since the next Read takes a new
      // datagram.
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

using Shadowsocks = SsOutbound<SsSettings, SsConn, SsPacketConn>;

}  // namespace

// Checks the settings once and returns a builder that makes the outbound later, when the
// environment is known.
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
  // A 2022 method passes with s.method still null; that null steers the rest of the function until
  // the hand-over below.
  if (!s.method && !IsShadowsocks2022(lower)) {
    return base::Fail(
        base::Errorf("proxy: {}.method: {} is not supported (only aes-128-gcm, aes-256-gcm, "
                     "chacha20-ietf-poly1305 and the 2022-blake3 methods)",
                     sw, Quoted(method)));
  }
  ASSIGN_OR_RETURN(std::string password, RequiredText(*srv, "password", sw));
  // The 2022 methods get the password text as it is, so no MD5 key is derived for them.
  if (s.method) s.key = masterKey(password, s.method->keyLen);
  // Only a literal true is refused; false or a value of another type passes.
  if (auto it = srv->find("uot"); it != srv->end() && it->is_boolean() && it->get<bool>())
    return base::Fail(base::Errorf("proxy: {}.uot: UDP over TCP is not supported", sw));
  if (config.stream.network != "tcp" || config.stream.security != "none")
    return base::Fail(base::Errorf("proxy: {}: Shadowsocks runs over plain TCP only", w));
  // Handed over only here, so the password, uot and transport checks above hold for both families.
  if (!s.method) return ParseShadowsocks2022(config, s.server, lower, password, sw);
  StreamConfig stream = config.stream;
  // Settings and stream are copied into the builder, so it can run after config is gone.
  return OutboundBuilder([s, stream](
                             const OutboundEnv& env) -> base::Result<std::unique_ptr<Outbound>> {
    ASSIGN_OR_RETURN(StreamOpener opener, StreamOpener::New(stream, env.dial, nullptr, &env.clock));
    return std::make_unique<Shadowsocks>(s, std::move(opener), env.dial);
  });
}

}  // namespace proxy
