// The Shadowsocks client's read side against a server's stream cut at every
// place a socket can cut it: chunks split across reads, many chunks in one
// read, chunks larger than the caller's buffer, a forged chunk and a stream
// that ends inside a chunk.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "lib/netio/conn.h"
#include "lib/proxy/dns.h"
#include "lib/proxy/outbound.h"

namespace proxy {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kPw = "ss-test-pw";

// The server's side of one stream: reads hand out the scripted pieces in
// order, then the end; writes are taken and dropped.
class ScriptedConn : public netio::Conn {
 public:
  explicit ScriptedConn(std::deque<Bytes> pieces) : pieces_(std::move(pieces)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pieces_.empty()) return size_t{0};
    Bytes& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    p.erase(p.begin(), p.begin() + static_cast<long>(n));
    if (p.empty()) pieces_.pop_front();
    reads++;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  base::Status SetReadDeadline(base::Time) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::Time) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
  int reads = 0;

 private:
  std::deque<Bytes> pieces_;
};

// The server's sealing for aes-128-gcm, written from the protocol's
// description: EVP_BytesToKey(MD5), HKDF-SHA1 "ss-subkey", a counter nonce.
class Sealer {
 public:
  explicit Sealer(const Bytes& salt) {
    Bytes master;
    Bytes prev;
    while (master.size() < 16) {
      Bytes in = prev;
      in.insert(in.end(), kPw, kPw + strlen(kPw));
      uint8_t md[16];
      unsigned n = 0;
      EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
      prev.assign(md, md + n);
      master.insert(master.end(), prev.begin(), prev.end());
    }
    master.resize(16);
    uint8_t prk[20], okm[20];
    unsigned len = 0;
    HMAC(EVP_sha1(), salt.data(), int(salt.size()), master.data(), master.size(), prk, &len);
    const uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y', 1};
    HMAC(EVP_sha1(), prk, int(len), info, sizeof info, okm, &len);
    key_.assign(okm, okm + 16);
  }
  void Seal(std::span<const uint8_t> pt, Bytes& out) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key_.data(), nonce_);
    size_t at = out.size();
    out.resize(at + pt.size() + 16);
    int n = 0;
    EVP_EncryptUpdate(c, out.data() + at, &n, pt.data(), int(pt.size()));
    EVP_EncryptFinal_ex(c, out.data() + at + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + at + pt.size());
    EVP_CIPHER_CTX_free(c);
    for (uint8_t& b : nonce_)
      if (++b != 0) break;
  }
  void Chunk(std::span<const uint8_t> pt, Bytes& out) {
    uint8_t len[2] = {uint8_t(pt.size() >> 8), uint8_t(pt.size())};
    Seal(len, out);
    Seal(pt, out);
  }

 private:
  Bytes key_;
  uint8_t nonce_[12] = {};
};

// The server's whole answer: a salt, then the payload in chunks of the sizes given.
Bytes serverStream(const Bytes& payload, const std::vector<size_t>& chunkSizes) {
  Bytes salt(16);
  for (size_t i = 0; i < salt.size(); i++) salt[i] = uint8_t(i * 7 + 1);
  Sealer s(salt);
  Bytes out = salt;
  size_t at = 0;
  for (size_t i = 0; at < payload.size(); i++) {
    size_t n = std::min(chunkSizes[i % chunkSizes.size()], payload.size() - at);
    s.Chunk(std::span(payload).subspan(at, n), out);
    at += n;
  }
  return out;
}

// Cuts a stream into pieces of the sizes given, in turn.
std::deque<Bytes> cut(const Bytes& stream, const std::vector<size_t>& sizes) {
  std::deque<Bytes> pieces;
  for (size_t at = 0, i = 0; at < stream.size(); i++) {
    size_t n = std::min(sizes[i % sizes.size()], stream.size() - at);
    pieces.emplace_back(stream.begin() + long(at), stream.begin() + long(at + n));
    at += n;
  }
  return pieces;
}

// A client connection of the Shadowsocks outbound over conn.
struct Client {
  Config cfg;
  Logger log;
  std::unique_ptr<Resolver> resolver;
  std::unique_ptr<Outbound> outbound;
  netio::ConnPtr conn;

  explicit Client(std::unique_ptr<ScriptedConn> server) {
    auto c = LoadConfig(R"({"outbounds":[{"protocol":"shadowsocks","settings":{"servers":[
        {"address":"127.0.0.1","port":1,"method":"aes-128-gcm","password":"ss-test-pw"}]}}]})");
    EXPECT_TRUE(c) << c.error().Message();
    cfg = std::move(*c);
    auto builder = ParseShadowsocks(cfg.outbounds[0], "outbounds[0]");
    EXPECT_TRUE(builder);
    auto holder = std::make_shared<std::unique_ptr<ScriptedConn>>(std::move(server));
    netio::Dialer dial = [holder](const base::Context&, std::string_view,
                                  std::string_view) -> base::Result<netio::ConnPtr> {
      if (!*holder) return base::Fail(base::Errorf("dialled twice"));
      return netio::ConnPtr(std::move(*holder));
    };
    resolver = std::make_unique<Resolver>(cfg.dns, dial, base::RealClock(), log);
    auto ob = (*builder)(OutboundEnv{cfg.outbounds[0], dial, *resolver, base::RealClock(), log});
    EXPECT_TRUE(ob);
    outbound = std::move(*ob);
    auto d = outbound->Dial(base::Context(), *Destination::Parse(Network::kTCP, "10.0.0.1:80"));
    EXPECT_TRUE(d);
    conn = std::move(*d);
  }

  // Everything to the end with reads of size n; the error if one came.
  base::Result<Bytes> ReadAll(size_t n) {
    Bytes all, buf(n);
    for (;;) {
      ASSIGN_OR_RETURN(size_t got, conn->Read(buf));
      if (got == 0) return all;
      all.insert(all.end(), buf.begin(), buf.begin() + long(got));
    }
  }
};

Bytes payload(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 31 + i / 251);
  return p;
}

TEST(ShadowsocksRead, EveryCutOfTheStreamGivesThePayload) {
  struct Case {
    const char* name;
    std::vector<size_t> chunks;  // the server's chunk sizes, in turn
    std::vector<size_t> pieces;  // what each socket read hands over, in turn
    size_t readSize;             // the caller's buffer
  } cases[] = {
      {"small chunks, all in one read", {2048}, {1 << 20}, 32 << 10},
      {"small chunks, byte by byte", {100}, {1}, 32 << 10},
      {"chunks split across reads", {2048}, {1000, 3001, 17}, 32 << 10},
      {"largest chunks, odd reads", {0x3fff}, {4093, 40000}, 32 << 10},
      {"chunks larger than the caller's buffer", {0x3fff, 5}, {1 << 20}, 1000},
      {"mixed sizes, a one-byte buffer", {1, 0x3fff, 700}, {333}, 1},
  };
  Bytes want = payload(100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(std::make_unique<ScriptedConn>(cut(serverStream(want, c.chunks), c.pieces)));
    auto got = client.ReadAll(c.readSize);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(ShadowsocksRead, OneReadOpensEveryChunkThatArrivedTogether) {
  Bytes want = payload(16 * 2048);
  auto server = std::make_unique<ScriptedConn>(cut(serverStream(want, {2048}), {1 << 20}));
  ScriptedConn* raw = server.get();
  Client client(std::move(server));
  Bytes buf(64 << 10);
  auto n = client.conn->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(raw->reads, 1);
}

TEST(ShadowsocksRead, ForgedOrCutStreamsFail) {
  Bytes want = payload(10000);
  Bytes stream = serverStream(want, {2048});
  Bytes forged = stream;
  forged[16 + (18 + 2048 + 16) + 18 + 5] ^= 1;  // inside the second chunk's payload
  Bytes cutShort(stream.begin(), stream.end() - 7);
  Bytes saltOnly(stream.begin(), stream.begin() + 9);
  struct Case {
    const char* name;
    Bytes stream;
    size_t goodBytes;  // what may be read before the failure
  } cases[] = {
      {"a forged chunk", forged, 2048},
      {"the end inside a chunk", cutShort, 8192},
      {"the end inside the salt", saltOnly, 0},
      {"nothing at all", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Bytes> pieces;
    if (!c.stream.empty()) pieces = cut(c.stream, {1500});
    Client client(std::make_unique<ScriptedConn>(std::move(pieces)));
    Bytes all, buf(4096);
    base::Result<size_t> r;
    while ((r = client.conn->Read(buf)) && *r > 0) all.insert(all.end(), buf.begin(), buf.begin() + long(*r));
    EXPECT_FALSE(r) << "the stream ended cleanly after " << all.size() << " bytes";
    EXPECT_LE(all.size(), c.goodBytes);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), want.begin()));
  }
}

}  // namespace
}  // namespace proxy
