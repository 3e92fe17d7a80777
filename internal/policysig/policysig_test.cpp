#include "internal/policysig/policysig.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/base/base64.h"

namespace jux::policysig {
namespace {

// A fresh Ed25519 key pair: the raw public key and a signer.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string pub;

  static KeyPair Make() {
    KeyPair kp;
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    kp.key.reset(raw);
    size_t n = kPublicKeySize;
    kp.pub.resize(n);
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(kp.pub.data()), &n),
              1);
    return kp;
  }

  std::string Sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()), 1);
    std::string sig(64, '\0');
    size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
    sig.resize(n);
    return sig;
  }
};

TEST(Signed, DecodesAndEncodesUntouched) {
  Signed s;
  ASSERT_TRUE(base::DecodeJSON(R"({"payload":"  eyJ9\n","sig":"c2ln","extra":1})", s));
  EXPECT_EQ(s.Payload, "  eyJ9\n");  // kept as sent
  EXPECT_EQ(s.Sig, "c2ln");
  auto text = base::MarshalJSON(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"payload":"  eyJ9\n","sig":"c2ln"})");
}

TEST(Signed, WrongTypesFail) {
  for (const char* body : {R"({"payload":5})", R"({"sig":["x"]})", R"("text")", "[1,2]"}) {
    Signed s;
    EXPECT_FALSE(base::DecodeJSON(body, s)) << body;
  }
}

TEST(Verify, AcceptsOnlyTheSignedBytesUnderTheRightKey) {
  KeyPair kp = KeyPair::Make();
  KeyPair other = KeyPair::Make();
  const std::string doc = R"({"kind":"jux-policy","rev":7})";
  const std::string sig = kp.Sign(doc);

  Signed good{" \n" + base::Base64Encode(doc) + "\t ", base::Base64Encode(sig)};
  auto got = Verify(good, kp.pub);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, doc);

  std::string flipped = sig;
  flipped[10] ^= 1;
  struct Case {
    const char* name;
    Signed s;
    std::string key;
  } cases[] = {
      {"other key", good, other.pub},
      {"no key", good, ""},
      {"short key", good, kp.pub.substr(0, 31)},
      {"changed payload", {base::Base64Encode(doc + " "), base::Base64Encode(sig)}, kp.pub},
      {"changed signature", {base::Base64Encode(doc), base::Base64Encode(flipped)}, kp.pub},
      {"short signature", {base::Base64Encode(doc), base::Base64Encode(sig.substr(0, 63))}, kp.pub},
      {"payload not base64", {"%%%", base::Base64Encode(sig)}, kp.pub},
      {"signature not base64", {base::Base64Encode(doc), "%%%"}, kp.pub},
      {"empty", {}, kp.pub},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Verify(c.s, c.key)) << c.name;
  }
}

}  // namespace
}  // namespace jux::policysig
