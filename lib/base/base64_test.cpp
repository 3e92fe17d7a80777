/*
 * Checks the encoders and decoders against fixed texts, exact error messages and round trips. The
 * tables run one input through several encodings, so a change to the shared workers shows up in
 * each form it affects. The error cases pin the reported byte offset as well as the failure
 * itself.
 */
#include "lib/base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, EncodesInAllFourForms) {
  struct Case {
    std::string in, std, url, rawStd, rawURL;
  };
  // Lengths 0 to 4 and 6 cover each remainder modulo 3. The bytes fb ff bf split into 62, 63, 62,
  // 63, the values where the two alphabets differ.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "+/+/", "-_-_"},
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+", "FPucA9l-", "FPucA9l+", "FPucA9l-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncoding.Encode(c.in), c.std);
    EXPECT_EQ(URLEncoding.Encode(c.in), c.url);
    EXPECT_EQ(RawStdEncoding.Encode(c.in), c.rawStd);
    EXPECT_EQ(RawURLEncoding.Encode(c.in), c.rawURL);
    EXPECT_EQ(StdEncoding.EncodedLen(c.in.size()), c.std.size());
    EXPECT_EQ(RawURLEncoding.EncodedLen(c.in.size()), c.rawURL.size());
    EXPECT_EQ(StdEncoding.Decode(c.std).value(), c.in);
    EXPECT_EQ(URLEncoding.Decode(c.url).value(), c.in);
    EXPECT_EQ(RawStdEncoding.Decode(c.rawStd).value(), c.in);
    EXPECT_EQ(RawURLEncoding.Decode(c.rawURL).value(), c.in);
  }
}

TEST(Base64, DecodeSkipsNewlinesAndRejectsBadInputAtTheRightByte) {
  // Newlines are tried between quanta, at the end and, in the next check, between the two padding
  // signs.
  EXPECT_EQ(StdEncoding.Decode("Zm9v\r\nYg==\n").value(), "foob");
  EXPECT_EQ(StdEncoding.Decode("Zm9vYg=\n=").value(), "foob");

  struct Case {
    const Base64Encoding* enc;
    std::string in;
    std::string err;
  };
  // When text stops inside a quantum, the offset is where that quantum began: "Zm9vYg" ends at 6
  // with two symbols read, so 4. When a second '=' is lacking, it is the text's length, 7 for
  // "Zm9vYg=".
  const Case cases[] = {
      {&StdEncoding, "Zm9vYg", "illegal base64 data at input byte 4"},  // missing padding
      {&StdEncoding, "Z", "illegal base64 data at input byte 0"},
      {&StdEncoding, "Zm9v!", "illegal base64 data at input byte 4"},
      {&StdEncoding, "Zm9vYg=", "illegal base64 data at input byte 7"},
      {&StdEncoding, "Zm9vYg==Zg==", "illegal base64 data at input byte 8"},  // data after padding
      {&StdEncoding, "Z===", "illegal base64 data at input byte 1"},
      {&StdEncoding, "-_-_", "illegal base64 data at input byte 0"},  // URL alphabet
      {&URLEncoding, "+/+/", "illegal base64 data at input byte 0"},
      {&RawStdEncoding, "Zg==", "illegal base64 data at input byte 2"},  // padding in raw
      {&RawURLEncoding, "Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = c.enc->Decode(c.in);
    // Must stop the test here, since the next line reads an error that a successful result does
    // not have.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
}

TEST(Base64, BinaryRoundTrip) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  for (const auto* enc : {&StdEncoding, &URLEncoding, &RawStdEncoding, &RawURLEncoding}) {
    // 37 leaves remainder 1 modulo 3, so successive lengths 0, 37, 74 and so on go through all
    // three tail shapes, up to 222.
    for (size_t n = 0; n <= all.size(); n += 37) {
      std::span<const uint8_t> part(all.data(), n);
      auto back = enc->DecodeBytes(enc->Encode(part));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, std::vector<uint8_t>(part.begin(), part.end()));
    }
  }
}

TEST(Hex, EncodeDecodeAndGoErrors) {
  // The explicit length is needed because the data starts with a zero byte, which would otherwise
  // end the string at once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(HexDecode("007FabFF").value(), std::string("\x00\x7f\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  // The pair "ab" decodes and 'c' is a valid digit, so only the length is left to complain about.
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "encoding/hex: invalid byte: U+007A 'z'");
  // The first digit is good, so this reaches the check of the second one.
  EXPECT_EQ(HexDecode("0g").error().Message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecodeBytes("0102").value(), (std::vector<uint8_t>{1, 2}));
}

}  // namespace
}  // namespace base
