// Hostile servers: a fake server completes the key exchange honestly, then
// sends a mutated flight (flipped bytes, cut or stretched messages, odd
// record splits), or a mutated ServerHello. The client must fail cleanly,
// never crash or hang. The unmutated flight must succeed, which shows the
// fake server is right and the mutations reach the parsers.
#include <openssl/pem.h>
#include <zlib.h>

#include <map>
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
    Bytes sid(ch.begin() + 39, ch.begin() + 39 + ch[38]);
    auto shares = keyShares(ch);
    auto server = KeyShare::Generate(kGroupX25519);
    Bytes share = server->Public();
    uint16_t group = kGroupX25519;
    Bytes shared_secret;
    if (hybrid_) {
      // X25519MLKEM768: the ML-KEM ciphertext, then our X25519 key.
      const Bytes& cs = shares[kGroupX25519MLKEM768];
      auto enc = mlkem::Encapsulate(ByteView(cs).first(mlkem::kEncapsulationKeySize));
      auto x = server->X25519With(ByteView(cs).subspan(mlkem::kEncapsulationKeySize));
      if (!enc || !x) return;
      share.assign(enc->ciphertext.begin(), enc->ciphertext.end());
      share.insert(share.end(), server->Public().begin(), server->Public().end());
      shared_secret.assign(enc->shared_secret.begin(), enc->shared_secret.end());
      shared_secret.insert(shared_secret.end(), x->begin(), x->end());
      group = kGroupX25519MLKEM768;
    } else {
      auto x = server->X25519With(shares[kGroupX25519]);
      if (!x) return;
      shared_secret = *x;
    }
    Bytes body = {3, 3};
    for (int i = 0; i < 32; i++) body.push_back(static_cast<uint8_t>(rng()));
    body.push_back(static_cast<uint8_t>(sid.size()));
    body.insert(body.end(), sid.begin(), sid.end());
    body.insert(body.end(), {0x13, 0x01, 0});
    put16(body, 6 + 8 + share.size());
    body.insert(body.end(), {0, 43, 0, 2, 3, 4, 0, 51});
    put16(body, 4 + share.size());
    put16(body, group);
    put16(body, share.size());
    body.insert(body.end(), share.begin(), share.end());
    Bytes sh = msg(2, body);
    Bytes transcript = ch;
    transcript.insert(transcript.end(), sh.begin(), sh.end());
    if (mode == 1) mutate(sh, rng);
    Bytes out = {22, 3, 3};
    put16(out, sh.size());
    out.insert(out.end(), sh.begin(), sh.end());
    (void)c.Write(out);
    if (mode == 1) return;

    auto shared = &shared_secret;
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
    if (alps_) {
      // ALPN h2 and its application settings (empty), as Google's servers
      // answer Chrome.
      add(msg(8, {0, 13, 0, 16, 0, 5, 0, 3, 2, 'h', '2', 0x44, 0xcd, 0, 0}));
    } else {
      add(msg(8, {0, 9, 0, 16, 0, 5, 0, 3, 2, 'h', '2'}));
    }
    Bytes cb = {0, 0, 0, 0};
    cb.push_back(static_cast<uint8_t>(cert_.size() >> 16));
    put16(cb, cert_.size());
    cb.insert(cb.end(), cert_.begin(), cert_.end());
    cb.insert(cb.end(), {0, 0});
    size_t list = cb.size() - 4;
    cb[1] = static_cast<uint8_t>(list >> 16);
    cb[2] = static_cast<uint8_t>(list >> 8);
    cb[3] = static_cast<uint8_t>(list);
    if (zlib_) {
      // CompressedCertificate: algorithm, uncompressed length, data.
      uLongf n = compressBound(cb.size());
      Bytes z(n);
      compress(z.data(), &n, cb.data(), cb.size());
      z.resize(n);
      Bytes body = {0, 1, static_cast<uint8_t>(cb.size() >> 16)};
      put16(body, cb.size());
      body.push_back(static_cast<uint8_t>(z.size() >> 16));
      put16(body, z.size());
      body.insert(body.end(), z.begin(), z.end());
      add(msg(25, body));
    } else {
      add(msg(11, cb));
    }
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
    if (mode != 0) return;

    // The client's flight: change_cipher_spec, then under its handshake key
    // [ClientEncryptedExtensions] and a Finished over everything before it.
    Bytes c_hs = ExpandLabel(md, hs, "c hs traffic",
                             Digest(md, ByteView(transcript).first(ch.size() + sh.size())), 32);
    auto in = RecordCipher::New(*FindSuite(0x1301), c_hs);
    Bytes got;
    while (got.size() < 4 ||
           got.size() < 4 + (size_t{got[1]} << 16 | size_t{got[2]} << 8 | got[3]) || got[0] != 20) {
      uint8_t h[5];
      if (!netio::ReadFull(c, h)) return;
      Bytes body(size_t{h[3]} << 8 | h[4]);
      if (!netio::ReadFull(c, body)) return;
      if (h[0] == 20) continue;
      auto n = in->Open(ByteView(h, 5), body);
      if (!n) return;
      body.resize(*n);
      while (!body.empty() && body.back() == 0) body.pop_back();
      body.pop_back();  // the inner type
      if (got.size() >= 4 && got[0] == 203) {
        transcript.insert(transcript.end(), got.begin(), got.end());
        got.clear();
      }
      got.insert(got.end(), body.begin(), body.end());
      if (got.size() >= 4 && got[0] == 203) {
        size_t len = 4 + (size_t{got[1]} << 16 | size_t{got[2]} << 8 | got[3]);
        if (got.size() >= len) {
          Bytes first(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(len));
          client_alps_ = first == Bytes{203, 0, 0, 6, 0, 4, 0x44, 0xcd, 0, 0};
          transcript.insert(transcript.end(), first.begin(), first.end());
          got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(len));
        }
      }
    }
    Bytes cfk = ExpandLabel(md, c_hs, "finished", {}, 32);
    client_finished_ok_ = got == msg(20, Hmac(md, cfk, Digest(md, transcript)));
  }

  bool client_finished_ok_ = false;
  bool client_alps_ = false;

  void SetHybrid(bool on) { hybrid_ = on; }
  void SetALPS(bool on) { alps_ = on; }
  void SetZlib(bool on) { zlib_ = on; }

 private:
  // The key shares of a hello, by group.
  static std::map<uint16_t, Bytes> keyShares(const Bytes& ch) {
    std::map<uint16_t, Bytes> out;
    auto be = [&](size_t p) { return p + 1 < ch.size() ? size_t{ch[p]} << 8 | ch[p + 1] : 0; };
    size_t p = 38;
    p += 1 + ch[p];
    p += 2 + be(p);
    p += 1 + ch[p];
    size_t end = std::min(ch.size(), p + 2 + be(p));
    for (p += 2; p + 4 <= end; p += 4 + be(p + 2)) {
      if (be(p) != 51) continue;
      for (size_t q = p + 6; q + 4 <= std::min(end, p + 4 + be(p + 2)); q += 4 + be(q + 2))
        out[static_cast<uint16_t>(be(q))].assign(
            ch.begin() + static_cast<std::ptrdiff_t>(q + 4),
            ch.begin() + static_cast<std::ptrdiff_t>(std::min(ch.size(), q + 4 + be(q + 2))));
    }
    return out;
  }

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
  bool hybrid_ = false;
  bool alps_ = false;
  bool zlib_ = false;
};

base::Result<ClientConnPtr> run(FakeServer& fake, std::mt19937& rng, int mode,
                                std::string fingerprint = "android") {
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
  cfg.fingerprint = fingerprint;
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

// No peer on this machine speaks X25519MLKEM768: the fake server does, from
// lib/mlkem's encapsulation and X25519.
TEST(HostileServer, HybridPostQuantumShareCompletes) {
  FakeServer fake;
  fake.SetHybrid(true);
  std::mt19937 rng(2);
  auto r = run(fake, rng, 0, "chrome");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->State().negotiated_protocol, "h2");
}

// Application settings (Chrome's ALPS) answered with our own, and a
// zlib-compressed certificate (Safari offers zlib); the server checks the
// client's Finished over the whole transcript.
TEST(HostileServer, ALPSAndCompressedCertificate) {
  struct Case {
    std::string fingerprint;
    bool alps, zlib;
  };
  for (const Case& k :
       {Case{"android", false, false}, Case{"chrome", true, false}, Case{"safari", false, true}}) {
    SCOPED_TRACE(k.fingerprint);
    FakeServer fake;
    fake.SetALPS(k.alps);
    fake.SetZlib(k.zlib);
    std::mt19937 rng(3);
    auto r = run(fake, rng, 0, k.fingerprint);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(fake.client_finished_ok_);
    EXPECT_EQ(fake.client_alps_, k.alps);
  }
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
