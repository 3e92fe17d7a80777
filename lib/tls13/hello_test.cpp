// Hellos as a capturing peer sees them on the wire, checked against the
// shape table.
#include "lib/tls13/hello.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/netio/socket.h"
#include "lib/tls13/tls13.h"

namespace tls13 {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One ClientHello taken apart; extensions keep their wire order, so the tests can compare order as
// well as content.
struct Parsed {
  uint16_t record_version = 0;
  Bytes random, session_id;
  std::vector<uint16_t> ciphers;
  std::vector<std::pair<uint16_t, Bytes>> extensions;
  size_t message_size = 0;

  // Gives the first extension of that type, or null when it was not sent; a null differs from an
  // extension with an empty body.
  const Bytes* Ext(uint16_t t) const {
    for (auto& [k, v] : extensions)
      if (k == t) return &v;
    return nullptr;
  }
  // skip is the width of the list's own length prefix: 2 for groups and signature algorithms, 1
  // for supported_versions. With skip 2 the body 00 04 00 1d 00 17 gives 0x001d and 0x0017. A
  // missing extension reads as an empty list.
  std::vector<uint16_t> List16(uint16_t t, size_t skip) const {
    std::vector<uint16_t> out;
    const Bytes* e = Ext(t);
    if (!e) return out;
    for (size_t i = skip; i + 1 < e->size(); i += 2) out.push_back(be16(e->data() + i));
    return out;
  }
  std::vector<std::string> Alpn() const {
    std::vector<std::string> out;
    const Bytes* e = Ext(ext::kALPN);
    if (!e) return out;
    // Starts past the two-byte list length; each step covers a length byte and its name. For h2
    // and http/1.1 the body is 14 bytes, and i goes 2, 5, 14.
    for (size_t i = 2; i < e->size(); i += 1 + (*e)[i])
      out.emplace_back(e->begin() + static_cast<std::ptrdiff_t>(i + 1),
                       e->begin() + static_cast<std::ptrdiff_t>(i + 1 + (*e)[i]));
    return out;
  }
};

// Reads one ClientHello from the wire, records merged; checks every length.
Parsed capture(netio::Conn& c) {
  Parsed p;
  Bytes msg;
  for (;;) {
    uint8_t h[5];
    EXPECT_TRUE(netio::ReadFull(c, h));
    // Zero means not set yet, so the version kept is the first record's.
    if (p.record_version == 0) p.record_version = be16(h + 1);
    Bytes body(be16(h + 3));
    EXPECT_TRUE(netio::ReadFull(c, body));
    EXPECT_EQ(h[0], 22);
    msg.insert(msg.end(), body.begin(), body.end());
    // The handshake header is a type byte and a 24-bit length, so four bytes are needed before the
    // total is known. The loop goes on until header and body are complete, however many records
    // carry them.
    if (msg.size() >= 4 && msg.size() >= 4 + (size_t{msg[1]} << 16 | size_t{msg[2]} << 8 | msg[3]))
      break;
  }
  // Counts the handshake header but not the record headers, which is the size that padding is
  // measured by.
  p.message_size = msg.size();
  EXPECT_EQ(msg[0], 1);
  EXPECT_EQ(be16(&msg[4]), 0x0303);
  size_t at = 6;
  p.random.assign(msg.begin() + 6, msg.begin() + 38);
  at = 38;
  // The session id's length byte sits at 38, after the 4-byte header, 2-byte version and 32-byte
  // random.
  p.session_id.assign(msg.begin() + 39, msg.begin() + 39 + msg[38]);
  at = 39 + msg[38];
  size_t n = be16(&msg[at]);
  for (size_t i = 0; i < n; i += 2) p.ciphers.push_back(be16(&msg[at + 2 + i]));
  at += 2 + n;
  // Compression methods: a list of one, the null method.
  EXPECT_EQ(msg[at], 1);
  EXPECT_EQ(msg[at + 1], 0);
  at += 2;
  // The extensions block must end exactly where the message does; bytes left over or missing show
  // up here.
  size_t end = at + 2 + be16(&msg[at]);
  EXPECT_EQ(end, msg.size());
  at += 2;
  while (at < end) {
    uint16_t t = be16(&msg[at]);
    size_t l = be16(&msg[at + 2]);
    p.extensions.emplace_back(t, Bytes(msg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                       msg.begin() + static_cast<std::ptrdiff_t>(at + 4 + l)));
    at += 4 + l;
  }
  EXPECT_EQ(at, end);
  return p;
}

// The hello a client with this configuration sends.
Parsed helloOf(const Config& cfg) {
  // Port 0 lets the kernel pick a free port; the address read back below carries the real one.
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  std::string addr = (*l)->Addr().address;
  // The client runs in its own thread because its handshake waits for an answer while this thread
  // reads the hello. It borrows cfg and addr, so it must be joined before this function returns.
  std::thread client([&] {
    auto raw = netio::Dial(base::Context(), "tcp", addr);
    ASSERT_TRUE(raw);
    EXPECT_FALSE(Client(base::Context(), std::move(*raw), cfg));  // the peer just hangs up
  });
  auto c = (*l)->Accept(base::Context());
  EXPECT_TRUE(c);
  // Close has to come before join: no ServerHello is ever sent, and the hang-up is what ends the
  // client's wait.
  Parsed p = capture(**c);
  (*c)->Close();
  client.join();
  return p;
}

// The shape's list with GREASE placeholders matched against the wire's: a
// GREASE value where the shape has one, the same value everywhere else.
void expectList(const std::vector<uint16_t>& shape, const std::vector<uint16_t>& wire,
                const char* what) {
  // Equal sizes are required before indexing both lists. A failure here leaves only this helper;
  // the calling test carries on.
  ASSERT_EQ(shape.size(), wire.size()) << what;
  for (size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == kGrease) {
      EXPECT_TRUE(IsGrease(wire[i])) << what << " " << i << ": " << wire[i];
    } else {
      EXPECT_EQ(shape[i], wire[i]) << what << " " << i;
    }
  }
}

TEST(HelloShapes, MatchTheTableOnTheWire) {
  for (const auto& name : FingerprintNames()) {
    if (name.starts_with("random")) continue;  // drawn anew: checked below
    SCOPED_TRACE(name);
    auto shape = ShapeFor(name);
    ASSERT_TRUE(shape);
    Config cfg;
    cfg.server_name = "example.test";
    cfg.fingerprint = name;
    Parsed p = helloOf(cfg);
    EXPECT_EQ(p.record_version, 0x0301);
    EXPECT_EQ(p.session_id.size(), 32u);
    expectList(shape->ciphers, p.ciphers, "ciphers");
    expectList(shape->groups, p.List16(ext::kSupportedGroups, 2), "groups");
    expectList(shape->signature_algorithms, p.List16(ext::kSignatureAlgorithms, 2), "sigalgs");
    expectList(shape->versions, p.List16(ext::kSupportedVersions, 1), "versions");
    EXPECT_EQ(p.Alpn(), shape->alpn);

    // Extensions: the shape's set; its order unless Chrome-shuffled, where
    // GREASE stays first and last.
    std::vector<uint16_t> order;
    // GREASE types are folded back to the placeholder, since their values are drawn per hello and
    // could not equal the table's.
    for (auto& [t, body] : p.extensions) order.push_back(IsGrease(t) ? kGrease : t);
    std::vector<uint16_t> want = shape->extensions;
    // Padding depends on the hello's length, so a shape may list it while this hello goes without.
    if (!p.Ext(ext::kPadding)) std::erase(want, ext::kPadding);
    if (shape->shuffle) {
      EXPECT_EQ(order.front(), kGrease);
      EXPECT_EQ(order.back(), kGrease);
      // Multisets ignore order but still count repeats, so both GREASE entries must be there.
      EXPECT_EQ(std::multiset<uint16_t>(order.begin(), order.end()),
                std::multiset<uint16_t>(want.begin(), want.end()));
    } else {
      EXPECT_EQ(order, want);
    }

    // GREASE: two distinct extension values, the last with a single zero
    // byte; the key share's GREASE group is the supported groups' one.
    std::vector<std::pair<uint16_t, Bytes>> grease;
    for (auto& e : p.extensions)
      if (IsGrease(e.first)) grease.push_back(e);
    if (std::ranges::count(shape->extensions, kGrease) == 2) {
      ASSERT_EQ(grease.size(), 2u);
      EXPECT_NE(grease[0].first, grease[1].first);
      EXPECT_TRUE(grease[0].second.empty());
      EXPECT_EQ(grease[1].second, Bytes{0});
    }
    const Bytes* ks = p.Ext(ext::kKeyShare);
    ASSERT_TRUE(ks);
    std::vector<std::pair<uint16_t, size_t>> shares;
    // After the two-byte list length, each share is a group, a length and the key, hence the step
    // of 4 plus the key's length.
    for (size_t i = 2; i + 4 <= ks->size(); i += 4 + be16(ks->data() + i + 2))
      shares.emplace_back(be16(ks->data() + i), be16(ks->data() + i + 2));
    ASSERT_EQ(shares.size(), shape->key_shares.size());
    for (size_t i = 0; i < shares.size(); i++) {
      uint16_t g = shape->key_shares[i];
      if (g == kGrease) {
        // Relies on GREASE standing first in the supported groups of any shape with a GREASE
        // share.
        EXPECT_EQ(shares[i].first, p.List16(ext::kSupportedGroups, 2)[0]);
        EXPECT_EQ(shares[i].second, 1u);
      } else {
        EXPECT_EQ(shares[i].first, g);
        // 65 is an uncompressed point: a 0x04 byte and two 32-byte coordinates. 1216 is a
        // 1184-byte ML-KEM-768 key plus 32 bytes of X25519. A group not listed here expects 0, so
        // a new one in the table needs its length added.
        size_t len = g == kGroupX25519           ? 32
                     : g == kGroupP256           ? 65
                     : g == kGroupX25519MLKEM768 ? 1216
                                                 : 0;
        EXPECT_EQ(shares[i].second, len);
      }
    }
    // BoringSSL's padding brings short hellos to 512 bytes.
    if (p.Ext(ext::kPadding)) {
      EXPECT_EQ(p.message_size, 512u);
    }
    const Bytes* sni = p.Ext(ext::kServerName);
    ASSERT_TRUE(sni);
    // The name follows five bytes: list length (2), name type (1) and name length (2).
    EXPECT_EQ(std::string(sni->begin() + 5, sni->end()), "example.test");
  }
}

TEST(HelloShapes, ChromeShufflesPerConnection) {
  // No fingerprint is set, so this also depends on the default being a shape that shuffles.
  Config cfg;
  cfg.server_name = "example.test";
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 3; i++) {
    Parsed p = helloOf(cfg);
    std::vector<uint16_t> order;
    for (auto& e : p.extensions)
      if (!IsGrease(e.first)) order.push_back(e.first);
    orders.insert(order);
  }
  EXPECT_EQ(orders.size(), 3u);  // 16! orders: a repeat means no shuffle
}

TEST(HelloShapes, RandomizedStaysPlausible) {
  for (std::string name : {"randomized", "randomizednoalpn"}) {
    // Each pass draws a new shape, so several are needed to see different outcomes.
    for (int i = 0; i < 5; i++) {
      Config cfg;
      cfg.server_name = "example.test";
      cfg.fingerprint = name;
      Parsed p = helloOf(cfg);
      // TLS 1.3 suites, an X25519 share, TLS 1.3 offered.
      for (uint16_t s : {0x1301, 0x1302, 0x1303})
        EXPECT_NE(std::ranges::find(p.ciphers, s), p.ciphers.end());
      auto versions = p.List16(ext::kSupportedVersions, 1);
      EXPECT_NE(std::ranges::find(versions, 0x0304), versions.end());
      EXPECT_EQ(p.Alpn().empty(), name == "randomizednoalpn");
      const Bytes* ks = p.Ext(ext::kKeyShare);
      ASSERT_TRUE(ks);
      bool x25519 = false;
      for (size_t i = 2; i + 4 <= ks->size(); i += 4 + be16(ks->data() + i + 2))
        x25519 |= be16(ks->data() + i) == kGroupX25519;
      EXPECT_TRUE(x25519);
    }
  }
}

TEST(HelloShapes, CallerALPNAndIPAddresses) {
  Config cfg;
  cfg.server_name = "127.0.0.1";  // no SNI for an address
  cfg.fingerprint = "firefox";
  // The caller's list must replace the shape's own, not add to it.
  cfg.alpn = {"http/1.1"};
  Parsed p = helloOf(cfg);
  EXPECT_EQ(p.Ext(ext::kServerName), nullptr);
  EXPECT_EQ(p.Alpn(), std::vector<std::string>{"http/1.1"});
  cfg.fingerprint = "netscape";
  auto raw = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(raw);
  auto c = netio::Dial(base::Context(), "tcp", (*raw)->Addr().address);
  ASSERT_TRUE(c);
  // Nobody accepts this connection: the listen backlog completes the dial, and the unknown name
  // must fail without an answer from the peer.
  auto r = Client(base::Context(), std::move(*c), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tls13: unknown fingerprint netscape");
}

}  // namespace
}  // namespace tls13

namespace tls13 {
namespace {

// REALITY offers only the groups it has shares for, so that the real site
// behind a REALITY server never asks for a retry the server cannot follow.
TEST(HelloShapes, RealityOffersOnlyGroupsWithShares) {
  Config cfg;
  cfg.server_name = "example.test";
  cfg.fingerprint = "chrome";
  cfg.reality = RealityConfig{};
  cfg.reality->public_key[0] = 9;  // any valid X25519 point will do
  Parsed p = helloOf(cfg);
  auto groups = p.List16(ext::kSupportedGroups, 2);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_TRUE(IsGrease(groups[0]));
  EXPECT_EQ(groups[1], kGroupX25519MLKEM768);
  EXPECT_EQ(groups[2], kGroupX25519);
  // Sealing turns 16 plaintext bytes into 16 of ciphertext and a 16-byte tag, so the length
  // matches an ordinary random session id.
  EXPECT_EQ(p.session_id.size(), 32u);
}

}  // namespace
}  // namespace tls13
