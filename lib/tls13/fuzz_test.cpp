// Hostile servers: a fake server completes the key exchange honestly, then
// sends a mutated flight (flipped bytes, cut or stretched messages, odd
// record splits), or a mutated ServerHello. The client must fail cleanly,
// never crash or hang. The unmutated flight must succeed, which shows the
// fake server is right and the mutations reach the parsers.
#include <openssl/pem.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "lib/netio/socket.h"
#include "lib/netio/testing/test_ca.h"
#include "lib/tls13/crypto.h"
#include "lib/tls13/tls13.h"

namespace tls13 {
namespace {

Bytes msg(uint8_t type, const Bytes& body) {
  Bytes m = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

class FakeServer {
 public:
  FakeServer() {
    auto ca = netio::nettest::TestCA::New();
    auto kp = (*ca)->Issue({.hosts = {"fuzz.test"}});
    BIO* b = BIO_new_mem_buf(kp->cert_pem.data(), static_cast<int>(kp->cert_pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    cert_.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    b = BIO_new_mem_buf(kp->key_pem.data(), static_cast<int>(kp->key_pem.size()));
    key_ = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ~FakeServer() { EVP_PKEY_free(key_); }

  // Serves one connection: reads the hello, answers with mutate applied to
  // the ServerHello (sh) or the encrypted flight (flight).
  void Serve(netio::Conn& c, std::mt19937& rng, int mode) {
    Bytes ch = readHello(c);
    // The hello's X25519 share and session id (the "android" shape: one share).
    Bytes client_share, sid(ch.begin() + 39, ch.begin() + 39 + ch[38]);
    for (size_t i = 0; i + 8 < ch.size(); i++)
      if (ch[i] == 0 && ch[i + 1] == 51 && ch[i + 6] == 0 && ch[i + 7] == 0x1d) {
        client_share.assign(ch.begin() + static_cast<std::ptrdiff_t>(i + 10),
                            ch.begin() + static_cast<std::ptrdiff_t>(i + 42));
        break;
      }
    auto server = KeyShare::Generate(kGroupX25519);
    Bytes body = {3, 3};
    for (int i = 0; i < 32; i++) body.push_back(static_cast<uint8_t>(rng()));
    body.push_back(static_cast<uint8_t>(sid.size()));
    body.insert(body.end(), sid.begin(), sid.end());
    body.insert(body.end(),
                {0x13, 0x01, 0, 0, 46, 0, 43, 0, 2, 3, 4, 0, 51, 0, 36, 0, 0x1d, 0, 32});
    body.insert(body.end(), server->Public().begin(), server->Public().end());
    Bytes sh = msg(2, body);
    Bytes transcript = ch;
    transcript.insert(transcript.end(), sh.begin(), sh.end());
    if (mode == 1) mutate(sh, rng);
    Bytes out = {22, 3, 3};
    put16(out, sh.size());
    out.insert(out.end(), sh.begin(), sh.end());
    (void)c.Write(out);
    if (mode == 1) return;

    auto shared = server->X25519With(client_share);
    if (!shared) return;
    const EVP_MD* md = EVP_sha256();
    Bytes zeros(32, 0);
    Bytes early = HkdfExtract(md, {}, zeros);
    Bytes hs = HkdfExtract(md, ExpandLabel(md, early, "derived", Digest(md, {}), 32), *shared);
    Bytes s_hs = ExpandLabel(md, hs, "s hs traffic", Digest(md, transcript), 32);
    auto cipher = RecordCipher::New(*FindSuite(0x1301), s_hs);

    Bytes flight;
    auto add = [&](const Bytes& m) {
      flight.insert(flight.end(), m.begin(), m.end());
      transcript.insert(transcript.end(), m.begin(), m.end());
    };
    add(msg(8, {0, 9, 0, 16, 0, 5, 0, 3, 2, 'h', '2'}));
    Bytes cb = {0, 0, 0, 0};
    cb.push_back(static_cast<uint8_t>(cert_.size() >> 16));
    put16(cb, cert_.size());
    cb.insert(cb.end(), cert_.begin(), cert_.end());
    cb.insert(cb.end(), {0, 0});
    size_t list = cb.size() - 4;
    cb[1] = static_cast<uint8_t>(list >> 16);
    cb[2] = static_cast<uint8_t>(list >> 8);
    cb[3] = static_cast<uint8_t>(list);
    add(msg(11, cb));
    std::string text = std::string(64, ' ') + "TLS 1.3, server CertificateVerify" + '\0';
    Bytes content(text.begin(), text.end());
    Bytes th = Digest(md, transcript);
    content.insert(content.end(), th.begin(), th.end());
    Bytes sig(256);
    size_t siglen = sig.size();
    EVP_MD_CTX* mc = EVP_MD_CTX_new();
    EVP_DigestSignInit(mc, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(mc, sig.data(), &siglen, content.data(), content.size());
    EVP_MD_CTX_free(mc);
    sig.resize(siglen);
    Bytes cv = {0x04, 0x03};
    put16(cv, sig.size());
    cv.insert(cv.end(), sig.begin(), sig.end());
    add(msg(15, cv));
    Bytes fk = ExpandLabel(md, s_hs, "finished", {}, 32);
    add(msg(20, Hmac(md, fk, Digest(md, transcript))));
    if (mode == 2) mutate(flight, rng);
    // Records of random sizes.
    Bytes wire;
    for (size_t at = 0; at < flight.size();) {
      size_t n = mode == 2 ? 1 + rng() % 600 : flight.size();
      n = std::min(n, flight.size() - at);
      (void)cipher->Seal(22, ByteView(flight).subspan(at, n), wire);
      at += n;
    }
    if (mode == 3) mutate(wire, rng);  // ciphertext: bad MACs and lengths
    (void)c.Write(wire);
  }

 private:
  static Bytes readHello(netio::Conn& c) {
    Bytes m;
    while (m.size() < 4 || m.size() < 4 + (size_t{m[1]} << 16 | size_t{m[2]} << 8 | m[3])) {
      uint8_t h[5];
      if (!netio::ReadFull(c, h)) return m;
      Bytes b(size_t{h[3]} << 8 | h[4]);
      if (!netio::ReadFull(c, b)) return m;
      m.insert(m.end(), b.begin(), b.end());
    }
    return m;
  }

  static void mutate(Bytes& b, std::mt19937& rng) {
    if (b.empty()) return;
    switch (rng() % 4) {
      case 0:  // flip a few bytes
        for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; i++)
          b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 1:  // cut
        b.resize(rng() % b.size());
        break;
      case 2: {  // insert junk
        size_t at = rng() % b.size();
        Bytes junk(1 + rng() % 40);
        for (auto& x : junk) x = static_cast<uint8_t>(rng());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), junk.begin(), junk.end());
        break;
      }
      case 3:  // a length field grows
        b[rng() % std::min<size_t>(b.size(), 8)] = 0xff;
        break;
    }
  }

  Bytes cert_;
  EVP_PKEY* key_ = nullptr;
};

base::Result<ClientConnPtr> run(FakeServer& fake, std::mt19937& rng, int mode) {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  std::string addr = (*l)->Addr().address;
  std::thread server([&] {
    auto c = (*l)->Accept(base::Context());
    if (!c) return;
    fake.Serve(**c, rng, mode);
    (void)(*c)->CloseWrite();
    // Drain whatever the client sends until it hangs up.
    uint8_t buf[4096];
    while (true) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
    }
  });
  auto raw = netio::Dial(base::Context(), "tcp", addr);
  Config cfg;
  cfg.server_name = "fuzz.test";
  cfg.fingerprint = "android";
  cfg.insecure_skip_verify = true;
  auto r = Client(base::Context(), std::move(*raw), cfg);
  if (r) (void)(*r)->Close();
  server.join();
  return r;
}

TEST(HostileServer, UnmutatedFlightSucceeds) {
  FakeServer fake;
  std::mt19937 rng(1);
  auto r = run(fake, rng, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->State().negotiated_protocol, "h2");
}

TEST(HostileServer, MutatedMessagesFailCleanly) {
  FakeServer fake;
  std::mt19937 rng(20261214);
  int failed = 0;
  for (int i = 0; i < 600; i++) {
    int mode = 1 + i % 3;
    auto r = run(fake, rng, mode);
    if (!r) {
      failed++;
      EXPECT_FALSE(r.error().Message().empty());
    }
  }
  // Nearly every mutation is caught; a flip inside an ignored field is not.
  EXPECT_GT(failed, 540);
}

}  // namespace
}  // namespace tls13
