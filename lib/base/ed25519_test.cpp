/*
 * Runs VerifyEd25519 over a table of known signatures and altered copies of them. It compares the
 * exact SignatureCheck, so a refusal for the wrong reason fails as well.
 */
#include "lib/base/ed25519.h"

#include <gtest/gtest.h>

#include "lib/base/base64.h"

namespace base {
namespace {

// value() throws when HexDecode refuses the text, so a mistyped constant ends the program during
// static initialization instead of giving a misleading test result.
std::string hex(std::string_view text) { return HexDecode(text).value(); }

// RFC 8032, section 7.1, tests 1 and 2.
const std::string kKey1 = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kSig1 =
    hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
        "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
const std::string kKey2 = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string kMsg2 = hex("72");
const std::string kSig2 =
    hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

// The wrong sizes are one off the accepted ones: 63 and 65 bytes for the signature, 31 for the
// key. The other message, "s", is 0x73 against the signed 0x72, a single bit apart.
TEST(Ed25519, VerifiesKnownSignaturesAndRefusesEveryAlteration) {
  std::string flipped = kSig2;
  // The length stays 64, so this case gets past the size check and must be refused by the
  // verification itself.
  flipped[10] ^= 0x01;
  struct Case {
    const char* name;
    std::string key, msg, sig;
    SignatureCheck want;
  } cases[] = {
      {"empty message", kKey1, "", kSig1, SignatureCheck::Valid},
      {"one byte", kKey2, kMsg2, kSig2, SignatureCheck::Valid},
      {"other message", kKey2, "s", kSig2, SignatureCheck::BadSignature},
      {"other key", kKey1, kMsg2, kSig2, SignatureCheck::BadSignature},
      {"flipped bit", kKey2, kMsg2, flipped, SignatureCheck::BadSignature},
      {"short signature", kKey2, kMsg2, kSig2.substr(0, 63), SignatureCheck::BadSignature},
      {"long signature", kKey2, kMsg2, kSig2 + "x", SignatureCheck::BadSignature},
      {"short key", kKey2.substr(0, 31), kMsg2, kSig2, SignatureCheck::BadKey},
      {"empty key", "", kMsg2, kSig2, SignatureCheck::BadKey},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyEd25519(c.key, c.msg, c.sig), c.want) << c.name;
  }
}

}  // namespace
}  // namespace base
