// What a Shadowsocks 2022 server sends back: on TCP its salt, the sealed
// response header that echoes the request's salt and the chunks after it;
// on UDP its sealed datagrams. Bytes that are not sealed with the key stop
// at the first check, so the harness plays the server: it reads the
// client's request and seals what the input describes, faults included.
//
// Byte 0: bits 0-1 the method (aes-128, aes-256, chacha20), bit 2 UDP,
// bit 3 raw (the rest goes to the client as it is: TCP bytes, or UDP
// datagrams each behind a two-byte length). Byte 1: the size of the pieces
// TCP bytes come in (0: all at once); byte 2: the reader's buffer. Then, on
// TCP: a header control byte and its values, and chunks; on UDP: datagrams.
// What the client reads must be what the server sealed, up to the first
// fault; a fault ends the stream with an error that has words, never with
// a clean end.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "lib/base/base64.h"
#include "lib/proxy/address.h"
#include "lib/proxy/blake3.h"
#include "lib/proxy/config.h"
#include "lib/proxy/dns.h"
#include "lib/proxy/logger.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/ss_chunks.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Method {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  size_t keyLen;
  bool chacha;
};
const Method kMethods[] = {
    {"2022-blake3-aes-128-gcm", &EVP_aes_128_gcm, 16, false},
    {"2022-blake3-aes-256-gcm", &EVP_aes_256_gcm, 32, false},
    {"2022-blake3-chacha20-poly1305", &EVP_chacha20_poly1305, 32, true},
};

// The harness's clock: the server's timestamps are set against it.
base::ManualClock& fuzzClock() {
  static base::ManualClock c;
  return c;
}
uint64_t unixNow() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(fuzzClock().Now().time_since_epoch())
          .count());
}

// Whether a timestamp is within the 30 s either way that the client takes.
bool fresh(uint64_t stamp) {
  uint64_t now = unixNow();
  return (stamp >= now ? stamp - now : now - stamp) <= 30;
}

Bytes key(const Method& m) {
  Bytes k(m.keyLen);
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(i + 1);
  return k;
}

Bytes subkey(const Method& m, std::span<const uint8_t> salt) {
  Bytes material = key(m);
  material.insert(material.end(), salt.begin(), salt.end());
  auto k = proxy::blake3::DeriveKey("shadowsocks 2022 session subkey", material);
  return Bytes(k.begin(), k.begin() + long(m.keyLen));
}

void aesBlock(const Method& m, const uint8_t in[16], uint8_t out[16], bool encrypt) {
  Bytes k = key(m);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, m.keyLen == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, k.data(),
                    nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  int n = 0;
  EVP_CipherUpdate(c, out, &n, in, 16);
  EVP_CIPHER_CTX_free(c);
}

void putU64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}
void putU16(Bytes& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// The plan: the input's bytes, read front to back; zeros once it is spent.
struct Plan {
  std::span<const uint8_t> in;
  bool empty() const { return in.empty(); }
  uint8_t byte() {
    if (in.empty()) return 0;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  // Eight bytes, big-endian; zeros for those past the input's end.
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | byte();
    return v;
  }
  // Up to n bytes, fewer when the input ends.
  Bytes take(size_t n) {
    n = std::min(n, in.size());
    Bytes out(in.begin(), in.begin() + long(n));
    in = in.subspan(n);
    return out;
  }
};

// The server's side of the carrier: on the first read it makes what it
// sends from what the client wrote by then. A stream hands its bytes out in
// pieces; datagrams go one a read, and then the read fails.
class ServerConn final : public netio::Conn {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& written)>;
  ServerConn(Answer answer, bool datagrams, size_t piece)
      : answer_(std::move(answer)), datagrams_(datagrams), piece_(piece) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (answer_) {
      out_ = answer_(written_);
      answer_ = nullptr;
    }
    if (at_ == out_.size()) {
      if (datagrams_) return base::Fail(netio::ErrClosed);
      return size_t{0};
    }
    std::string& d = out_[at_];
    size_t n = std::min({buf.size(), d.size() - off_, datagrams_ ? d.size() : piece_});
    std::memcpy(buf.data(), d.data() + off_, n);
    off_ += n;
    if (datagrams_ || off_ == d.size()) at_++, off_ = 0;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  base::Status Close() override { return {}; }
  base::Status CloseWrite() override { return {}; }
  base::Status SetReadDeadline(base::Time) override { return {}; }
  base::Status SetWriteDeadline(base::Time) override { return {}; }
  netio::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  netio::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }

 private:
  Answer answer_;
  bool datagrams_;
  size_t piece_;
  std::string written_;
  std::vector<std::string> out_;
  size_t at_ = 0, off_ = 0;
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The TCP answer the plan describes, and what the client must read of it.
struct StreamAnswer {
  Bytes bytes;
  std::string payload;  // the chunks' bytes before the first fault
  bool fault = false;
};

// The header's control byte: bit 0, a type of the next byte's; bit 1, a
// timestamp off by the next byte (signed seconds); bit 2, another
// request's salt; bit 3, a spoilt seal; bit 4, the answer cut inside its
// header, at the next byte (modulo the header's size); bit 5, a timestamp
// of the next eight bytes, whole (in place of bit 1's). Then a byte that
// fills the server's salt, and the chunks: a control byte (bit 0 spoils
// the length's seal, bit 1 the payload's), a two-byte length and as many
// bytes, fewer when the input ends. The header carries the first chunk's
// length, so that chunk has no length of its own.
StreamAnswer sealStream(const Method& m, Plan plan, std::span<const uint8_t> requestSalt) {
  StreamAnswer a;
  uint8_t h = plan.byte();
  uint8_t type = h & 1 ? plan.byte() : 1;
  int offset = h & 2 ? int8_t(plan.byte()) : 0;
  uint8_t cut = h & 16 ? plan.byte() : 0;
  uint64_t stamp = h & 32 ? plan.u64() : unixNow() + uint64_t(int64_t(offset));
  Bytes salt(m.keyLen, plan.byte());
  a.fault = type != 1 || !fresh(stamp) || (h & 4) || (h & 8) || (h & 16);

  struct Chunk {
    uint8_t ctl;
    size_t len;
    Bytes payload;
  };
  std::vector<Chunk> chunks;
  do {
    Chunk c;
    c.ctl = plan.byte();
    c.len = size_t{plan.byte()} << 8;
    c.len |= plan.byte();
    c.payload = plan.take(c.len);
    chunks.push_back(std::move(c));
  } while (!plan.empty());

  proxy::SsAead aead(m.cipher(), subkey(m, salt));
  Bytes header = {type};
  putU64(header, stamp);
  header.insert(header.end(), requestSalt.begin(), requestSalt.end());
  if (h & 4) header[9] ^= 1;
  putU16(header, chunks[0].len);
  a.bytes = salt;
  aead.Seal(header, a.bytes);
  if (h & 8) a.bytes.back() ^= 1;
  if (h & 16) {
    a.bytes.resize(cut % a.bytes.size());
    return a;
  }
  for (size_t i = 0; i < chunks.size(); i++) {
    const Chunk& c = chunks[i];
    if (i > 0) {
      Bytes len;
      putU16(len, c.len);
      aead.Seal(len, a.bytes);
      if (c.ctl & 1) a.bytes.back() ^= 1;
    }
    aead.Seal(c.payload, a.bytes);  // shorter than its length when cut: the stream ends in it
    if (c.ctl & 2) a.bytes.back() ^= 1;
    if ((i > 0 && (c.ctl & 1)) || (c.ctl & 2) || c.payload.size() < c.len) {
      a.fault = true;
      break;
    }
    if (!a.fault) a.payload += text(c.payload);
  }
  return a;
}

// The client's session id, from the first datagram it sent.
Bytes clientSession(const Method& m, const std::string& written) {
  const auto* w = reinterpret_cast<const uint8_t*>(written.data());
  if (!m.chacha) {
    FUZZ_CHECK(written.size() >= 16, "the client sent no datagram");
    uint8_t head[16];
    aesBlock(m, w, head, false);
    return Bytes(head, head + 8);
  }
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  FUZZ_CHECK(written.size() >= kNonce + 16 + proxy::kSsTag, "the client sent no datagram");
  Bytes pt(written.size() - kNonce - proxy::kSsTag);
  unsigned long long n = 0;
  FUZZ_CHECK(crypto_aead_xchacha20poly1305_ietf_decrypt(pt.data(), &n, nullptr, w + kNonce,
                                                        written.size() - kNonce, nullptr, 0, w,
                                                        key(m).data()) == 0,
             "the client's datagram does not open");
  return Bytes(pt.begin(), pt.begin() + 8);
}

// The datagrams the plan describes, and the payloads of those that are
// sound. Each is a control byte (bit 0 spoils the seal; bit 1, type 0;
// bit 2, a timestamp 100 s off; bit 3, another client session; bit 4, a
// broken address; bit 5, padding longer than the datagram; bit 6, raw: a
// length byte and that many bytes, not sealed; bit 7, a timestamp of the
// next eight bytes, whole, in place of bit 2's), then bytes for the server
// session, the packet id, the padding's length and the payload's length,
// and the payload.
std::vector<std::string> sealDatagrams(const Method& m, Plan plan, const Bytes& client,
                                       std::vector<std::string>& sound) {
  std::vector<std::string> out;
  while (!plan.empty()) {
    uint8_t ctl = plan.byte();
    if (ctl & 64) {
      out.push_back(text(plan.take(plan.byte())));
      continue;
    }
    uint64_t stamp = ctl & 128 ? plan.u64() : unixNow() + (ctl & 4 ? 100 : 0);
    Bytes session(8, plan.byte());
    uint64_t id = plan.byte();
    size_t pad = plan.byte();
    Bytes payload = plan.take(plan.byte());

    Bytes body = {uint8_t(ctl & 2 ? 0 : 1)};
    putU64(body, stamp);
    body.insert(body.end(), client.begin(), client.end());
    if (ctl & 8) body.back() ^= 1;
    putU16(body, ctl & 32 ? 0xffff : pad);
    body.resize(body.size() + pad);
    Bytes addr = {1, 192, 0, 2, 1, 0, 53};
    if (ctl & 16) addr[0] = 9;
    body.insert(body.end(), addr.begin(), addr.end());
    body.insert(body.end(), payload.begin(), payload.end());

    Bytes head = session;
    putU64(head, id);
    Bytes d;
    if (m.chacha) {
      constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
      d.assign(kNonce, uint8_t(id));
      head.insert(head.end(), body.begin(), body.end());
      d.resize(kNonce + head.size() + proxy::kSsTag);
      unsigned long long n = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(d.data() + kNonce, &n, head.data(), head.size(),
                                                 nullptr, 0, nullptr, d.data(), key(m).data());
    } else {
      d.resize(16);
      aesBlock(m, head.data(), d.data(), true);
      proxy::SsAead aead(m.cipher(), subkey(m, session));
      aead.SealWith(head.data() + 4, body, d);
    }
    if (ctl & 1) d.back() ^= 1;
    out.push_back(text(d));
    if ((ctl & 127 & ~4) == 0 && fresh(stamp)) sound.push_back(text(payload));
  }
  return out;
}

// One outbound of a method, made anew for each input: its replay filter
// would remember the salts and packets of the inputs before.
struct Client {
  const Method& m;
  proxy::Config cfg;
  proxy::Logger log{proxy::LogLevel::kNone};
  std::unique_ptr<proxy::Resolver> resolver;
  proxy::OutboundBuilder build;
  // The next carrier's server.
  ServerConn::Answer answer;
  size_t piece = 1;

  explicit Client(const Method& method) : m(method) {
    auto c = proxy::LoadConfig(fmt::format(
        R"({{"outbounds":[{{"protocol":"shadowsocks","settings":{{"servers":[
           {{"address":"127.0.0.1","port":1,"method":"{}","password":"{}"}}]}}}}]}})",
        m.name, base::StdEncoding.Encode(key(m))));
    FUZZ_CHECK(c, "the harness's document did not load");
    cfg = std::move(*c);
    auto b = proxy::ParseShadowsocks(cfg.outbounds[0], "o");
    FUZZ_CHECK(b, "the harness's outbound did not parse");
    build = std::move(*b);
    resolver = std::make_unique<proxy::Resolver>(cfg.dns, dial(), fuzzClock(), log);
  }
  netio::Dialer dial() {
    return [this](const base::Context&, std::string_view network,
                  std::string_view) -> base::Result<netio::ConnPtr> {
      return netio::ConnPtr(std::make_unique<ServerConn>(answer, network == "udp", piece));
    };
  }
};

}  // namespace

FUZZ_ENTRY {
  if (size < 3) return 0;
  static Client clients[3] = {Client(kMethods[0]), Client(kMethods[1]), Client(kMethods[2])};
  Client& cl = clients[(data[0] & 3) % 3];
  const Method& m = cl.m;
  bool udp = data[0] & 4, raw = data[0] & 8;
  cl.piece = data[1] ? data[1] : SIZE_MAX;
  std::vector<uint8_t> buf(data[2] ? data[2] : 65536);
  Plan plan{std::span<const uint8_t>(data + 3, size - 3)};
  auto ob = cl.build(
      proxy::OutboundEnv{cl.cfg.outbounds[0], cl.dial(), *cl.resolver, fuzzClock(), cl.log});
  FUZZ_CHECK(ob, "the harness's outbound did not build");

  if (!udp) {
    StreamAnswer want;
    cl.answer = [&](const std::string& written) -> std::vector<std::string> {
      if (raw) return {text(plan.take(plan.in.size()))};
      FUZZ_CHECK(written.size() >= m.keyLen, "the client read before its request went out");
      want = sealStream(m, plan,
                        std::span(reinterpret_cast<const uint8_t*>(written.data()), m.keyLen));
      return {text(want.bytes)};
    };
    auto c = (*ob)->Dial(base::Context::Background(), {proxy::Network::kTCP, "example.com", 443});
    FUZZ_CHECK(c, "the dial failed");
    std::string got;
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) {
        FUZZ_CHECK(!n.error().Message().empty(), "an error without words");
        FUZZ_CHECK(raw || want.fault, "an error on a sound stream");
        break;
      }
      if (*n == 0) {
        FUZZ_CHECK(!raw && !want.fault && got == want.payload,
                   "a clean end that is not the server's");
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
      FUZZ_CHECK(!raw && want.payload.starts_with(got), "bytes the server did not seal");
    }
    (void)(*c)->Close();
    return 0;
  }

  std::vector<std::string> sound;
  cl.answer = [&](const std::string& written) {
    if (!raw) return sealDatagrams(m, plan, clientSession(m, written), sound);
    std::vector<std::string> out;
    while (!plan.empty()) {
      size_t n = size_t{plan.byte()} << 8;
      n |= plan.byte();
      out.push_back(text(plan.take(n)));
    }
    return out;
  };
  auto c = (*ob)->Dial(base::Context::Background(), {proxy::Network::kUDP, "192.0.2.1", 53});
  FUZZ_CHECK(c, "the dial failed");
  FUZZ_CHECK((*c)->Write(std::string("?")), "the first datagram did not go");
  size_t next = 0;  // the sound datagrams before it were dropped or read
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n) break;  // the server's datagrams are all in
    std::string d(reinterpret_cast<const char*>(buf.data()), *n);
    while (next < sound.size() && sound[next].substr(0, buf.size()) != d) next++;
    FUZZ_CHECK(next < sound.size(), "a datagram the server did not seal");
    next++;
  }
  (void)(*c)->Close();
  return 0;
}
