// REALITY against testdata/reality_server.py (our own test server, written
// from our protocol notes), with openssl s_server as the real site behind it.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/base/base64.h"
#include "lib/tls13/hello.h"
#include "lib/tls13/reality.h"
#include "lib/tls13/test_peers.h"

namespace tls13 {
namespace {

using namespace testpeers;

constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

class RealityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = netio::nettest::TestCA::New();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    auto kp = ca_->Issue({.hosts = {"real.test"}});
    ASSERT_TRUE(kp);
    auto site = StartSServer(dir_.Write("cert.pem", kp->cert_pem),
                             dir_.Write("key.pem", kp->key_pem), {"-www"});
    ASSERT_TRUE(site) << site.error().Message();
    site_.emplace(std::move(*site));
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    uint8_t priv[32];
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, priv, &n);
    n = 32;
    EVP_PKEY_get_raw_public_key(k, public_.data(), &n);
    EVP_PKEY_free(k);
    private_ = base::RawURLEncoding.Encode(std::span<const uint8_t>(priv, 32));
  }

  // "--private-key=" keeps a key that begins with "-" from reading as an option.
  base::Result<Peer> startServer(std::string fault = "none") {
    return StartAnnouncing({"/usr/bin/python3", TestData("reality_server.py"),
                            "--private-key=" + private_, "--short-ids", "ab12,", "--server-names",
                            "real.test", "--target", site_->Address(), "--uuid", kUUID,
                            "--max-time-diff", "60", "--fault", fault});
  }

  Config config(std::string fp = "chrome") {
    Config c;
    c.server_name = "real.test";
    c.fingerprint = std::move(fp);
    c.roots = ca_->Pool();  // the real site's roots
    RealityConfig r;
    r.public_key = public_;
    r.short_id = {0xab, 0x12};
    c.reality = r;
    return c;
  }

  TempDir dir_;
  std::unique_ptr<netio::nettest::TestCA> ca_;
  std::optional<Peer> site_;
  std::string private_;
  std::array<uint8_t, 32> public_{};
};

// A VLESS request for 127.0.0.1:80 and data after it; the server answers
// the response header and echoes.
void expectVLESSEcho(ClientConn& c, size_t size) {
  std::vector<uint8_t> req = {0};
  auto id = base::HexDecodeBytes("b831381d63244d53ad4f8cda48b30811");
  req.insert(req.end(), id->begin(), id->end());
  req.insert(req.end(), {0, 1, 0, 80, 1, 127, 0, 0, 1});
  std::vector<uint8_t> data(size);
  RAND_bytes(data.data(), static_cast<int>(size));
  req.insert(req.end(), data.begin(), data.end());
  std::thread writer([&] { ASSERT_TRUE(c.Write(req)); });
  std::vector<uint8_t> got(2 + size);
  auto st = netio::ReadFull(c, got);
  writer.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 2));
}

TEST_F(RealityTest, AuthenticatesEveryShapeAndRelaysVLESS) {
  auto server = startServer();
  ASSERT_TRUE(server) << server.error().Message();
  for (const auto& fp : FingerprintNames()) {
    SCOPED_TRACE(fp);
    auto c = Connect(server->port, config(fp));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE((*c)->RealityAuthenticated());
    EXPECT_EQ((*c)->State().negotiated_protocol, "");
    expectVLESSEcho(**c, fp == "chrome" ? 200000 : 1000);
  }
}

// Keys the server does not know: it splices the connection to the real
// site, whose valid certificate the client recognises and refuses to use.
TEST_F(RealityTest, WrongKeysReachTheRealSite) {
  auto server = startServer();
  ASSERT_TRUE(server) << server.error().Message();
  struct Case {
    std::string what;
    std::function<void(Config&)> change;
  };
  std::vector<Case> cases = {
      {"short id", [](Config& c) { c.reality->short_id = {0xcd}; }},
      {"public key", [](Config& c) { c.reality->public_key[5] ^= 1; }},
      {"server name", [](Config& c) { c.server_name = "other.test"; }},
      {"clock",
       [](Config& c) {
         static base::ManualClock clock;  // the epoch: far outside the server's limit
         c.reality->clock = &clock;
       }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    Config cfg = config();
    k.change(cfg);
    auto c = Connect(server->port, cfg);
    ASSERT_FALSE(c);
    if (k.what == "server name") {
      // The real site's certificate is not for that name either.
      EXPECT_TRUE(base::Is(c.error(), netio::ErrCertificate)) << c.error().Message();
    } else {
      EXPECT_TRUE(base::Is(c.error(), ErrRealityNotAuthentic)) << c.error().Message();
    }
  }
  // A real site whose certificate does not verify: neither one nor the other.
  Config cfg = config();
  cfg.reality->short_id = {0xcd};
  cfg.roots = nullptr;
  auto c = Connect(server->port, cfg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), netio::ErrCertificate)) << c.error().Message();
  EXPECT_NE(c.error().Message().find("neither a REALITY server nor the real site"),
            std::string::npos);
}

// A server that misbehaves after authenticating the client.
TEST_F(RealityTest, RefusesBrokenHandshakes) {
  struct Case {
    std::string fault;
    std::string want;
  };
  std::vector<Case> cases = {
      {"bad-cv", "CertificateVerify signature is bad"},
      {"bad-finished", "Finished does not verify"},
      {"downgrade", "signals a downgrade"},
      {"tls12", "chose TLS 1.2"},
      {"order", "expected EncryptedExtensions"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.fault);
    auto server = startServer(k.fault);
    ASSERT_TRUE(server) << server.error().Message();
    auto c = Connect(server->port, config());
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find(k.want), std::string::npos) << c.error().Message();
  }
}

// The session id's derivation, byte for byte: zero session id in the
// associated data, key from the share and the first 20 random bytes.
TEST(RealitySessionId, OpensWithTheServersDerivation) {
  auto shape = ShapeFor("chrome");
  ASSERT_TRUE(shape);
  auto hello = Hello::New(*shape, {.server_name = "real.test"});
  ASSERT_TRUE(hello);
  std::fill(hello->session_id().begin(), hello->session_id().end(), 0);
  Bytes msg = hello->Marshal();
  auto server = KeyShare::Generate(kGroupX25519);
  ASSERT_TRUE(server);
  auto shared = hello->KeyFor(kGroupX25519)->X25519With(server->Public());
  ASSERT_TRUE(shared);
  Bytes key = reality::AuthKey(*shared, hello->random());
  auto plain = reality::SessionIdPlaintext({1, 2, 3}, 0x01020304, {0xab, 0x12});
  auto sid = reality::SealSessionId(key, hello->random(), plain, msg);
  ASSERT_TRUE(sid);
  ASSERT_EQ(sid->size(), 32u);
  // The server side: its private key with the client's share.
  auto back = server->X25519With(hello->KeyFor(kGroupX25519)->Public());
  ASSERT_TRUE(back);
  EXPECT_EQ(reality::AuthKey(*back, hello->random()), key);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  uint8_t out[16];
  int n = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), hello->random() + 20), 1);
  EVP_DecryptUpdate(c, nullptr, &n, msg.data(), static_cast<int>(msg.size()));
  EVP_DecryptUpdate(c, out, &n, sid->data(), 16);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, sid->data() + 16);
  EXPECT_EQ(EVP_DecryptFinal_ex(c, out + n, &n), 1);
  EVP_CIPHER_CTX_free(c);
  const uint8_t want[16] = {1, 2, 3, 0, 1, 2, 3, 4, 0xab, 0x12, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, want, 16), 0);
}

}  // namespace
}  // namespace tls13
