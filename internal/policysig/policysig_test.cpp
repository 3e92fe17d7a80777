/*
 * Checks that the signed part survives JSON decoding and encoding character for character, and
 * that Open accepts a good document and answers each kind of damage with a fixed message. The Open
 * test makes its keys at run time with TestSigner, installs one through SetKeyText and signs what
 * the rows need. The installed key outlasts a single Open call, so it is set anew before each row.
 */
#include "internal/policysig/policysig.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/policysig/testing/signer.h"
#include "lib/base/base64.h"

namespace jux::policysig {
namespace {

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

TEST(Open, EachFailureHasItsOwnText) {
  TestSigner kp;
  TestSigner other;
  kp.Install();
  const std::string doc = R"({"kind":"jux-policy","rev":7,"version":3})";
  const std::string sig = kp.Sign(doc);
  auto got = Open(" \n" + base::Base64Encode(doc) + "\t ", " " + base::Base64Encode(sig) + "\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Payload, doc);
  EXPECT_EQ(got->Rev, 7);

  // Signs any text with kp, so the last rows carry a valid signature and fail at the header check
  // instead.
  auto signedDoc = [&](std::string d) {
    return std::pair{base::Base64Encode(d), base::Base64Encode(kp.Sign(d))};
  };
  // The low bit of one byte changes while the length stays 64, so this row gets past the length
  // check and fails in the verification itself.
  std::string flipped = sig;
  flipped[10] ^= 1;
  // An empty key column stands for kp's own key. The tampered payload adds one space, so it is
  // still valid JSON and the signature alone gives it away.
  struct Case {
    const char* name;
    std::string key, payload, sig, err;
  } cases[] = {
      {"damaged key", "%%%", base::Base64Encode(doc), base::Base64Encode(sig),
       "политика: ключ подписи повреждён"},
      {"short key", base::Base64Encode(kp.Public().substr(0, 31)), base::Base64Encode(doc),
       base::Base64Encode(sig), "политика: ключ подписи повреждён"},
      {"no key", "", base::Base64Encode(doc), base::Base64Encode(sig),
       "политика: ключ подписи повреждён"},
      {"payload not base64", "", "%%%", base::Base64Encode(sig),
       "политика: подписанный кусок не в том виде"},
      {"63-byte signature", "", base::Base64Encode(doc), base::Base64Encode(sig.substr(0, 63)),
       "политика: подпись не в том виде"},
      {"signature not base64", "", base::Base64Encode(doc), "%%%",
       "политика: подпись не в том виде"},
      {"tampered payload", "", base::Base64Encode(doc + " "), base::Base64Encode(sig),
       "политика: подпись не сходится — это не политика JUX"},
      {"changed signature", "", base::Base64Encode(doc), base::Base64Encode(flipped),
       "политика: подпись не сходится — это не политика JUX"},
      {"other key", base::Base64Encode(other.Public()), base::Base64Encode(doc),
       base::Base64Encode(sig), "политика: подпись не сходится — это не политика JUX"},
      {"no kind", "", signedDoc(R"({"rev":3})").first, signedDoc(R"({"rev":3})").second,
       "политика: в подписанном куске нет kind=jux-policy и номера rev"},
      {"rev 0", "", signedDoc(R"({"kind":"jux-policy","rev":0})").first,
       signedDoc(R"({"kind":"jux-policy","rev":0})").second,
       "политика: в подписанном куске нет kind=jux-policy и номера rev"},
      {"not JSON", "", signedDoc("rev=3").first, signedDoc("rev=3").second,
       "политика: в подписанном куске нет kind=jux-policy и номера rev"},
  };
  for (const auto& c : cases) {
    // The "no key" row is the exception to the empty column: there the empty text itself goes to
    // SetKeyText. Installing kp for the other empty rows undoes the key an earlier row left
    // behind.
    if (c.key.empty() && std::string_view(c.name) != "no key") {
      kp.Install();
    } else {
      SetKeyText(c.key);
    }
    auto r = Open(c.payload, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace jux::policysig
