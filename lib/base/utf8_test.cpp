/*
 * Pins down the decoding, case, class and IDNA rules of utf8.h, mostly with tables of inputs and
 * expected results. The table loops print the input on failure, so the broken row can be found.
 * The rows favour edges: cut and overlong sequences, surrogates, Russian text, and characters
 * where simple and full case folding part ways.
 */
#include "lib/base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Checks the size as well as the rune, since callers advance by it: empty input must give 0, a bad
// byte 1 and a real U+FFFD 3.
TEST(UTF8, DecodeRuneLikeGo) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\x7f", 0x7f, 1},
      {"Ж", 0x416, 2},
      {"€x", 0x20AC, 3},
      {"😀", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD
      {"\x80", kRuneError, 1},          // lone continuation
      {"\xd0", kRuneError, 1},          // truncated
      {"\xe2\x82", kRuneError, 1},
      {"\xc0\xaf", kRuneError, 1},          // overlong '/'
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
  EXPECT_EQ(DecodeLastRune("abЖ").rune, 0x416u);
  EXPECT_EQ(DecodeLastRune("abЖ").size, 2u);
  // A stray continuation byte after 'a' must not pull 'a' into the result.
  EXPECT_EQ(DecodeLastRune("a\x80").size, 1u);
  EXPECT_EQ(DecodeLastRune("a\x80").rune, kRuneError);
  EXPECT_EQ(DecodeLastRune("😀").rune, 0x1F600u);
}

// EncodeRune, RuneLen and DecodeRune must agree for lengths of one to four bytes, up to the last
// rune, 0x10FFFF.
TEST(UTF8, EncodeCountValidate) {
  for (char32_t r :
       {char32_t('a'), char32_t(0x416), char32_t(0x20AC), char32_t(0x1F600), char32_t(0x10FFFF)}) {
    std::string s = EncodeRune(r);
    EXPECT_EQ(int(s.size()), RuneLen(r));
    EXPECT_EQ(DecodeRune(s).rune, r);
  }
  EXPECT_EQ(EncodeRune(0xD800), "\uFFFD");
  EXPECT_EQ(EncodeRune(0x110000), "\uFFFD");
  EXPECT_EQ(RuneLen(0xD800), -1);

  EXPECT_TRUE(ValidUTF8("Привет, мир! 😀"));
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_FALSE(ValidUTF8("abc\xff"));
  // These bytes would be U+DFFF, the last surrogate.
  EXPECT_FALSE(ValidUTF8("\xed\xbf\xbf"));
  EXPECT_EQ(RuneCount("Привет"), 6u);
  // Two bad bytes count as two runes. The literal is split because \xfeb would otherwise be read
  // as one hex escape.
  EXPECT_EQ(RuneCount("a\xff\xfe"
                      "b"),
            4u);
  // Here the same two bad bytes form one run and give one "?", unlike in RuneCount.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\x80",
                        "?"),
            "a?b?");
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
}

// Some rows need more than a rune-by-rune mapping: ß grows to two letters, and a sigma at the end
// of a word has its own lower-case form.
TEST(Unicode, CaseMappingWithRussian) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"Hello", "hello", "HELLO"},
      {"Привет, Мир", "привет, мир", "ПРИВЕТ, МИР"},
      {"Ёлка ЁЖ", "ёлка ёж", "ЁЛКА ЁЖ"},
      {"straße", "straße", "STRASSE"},
      {"ΣΑΣ", "σας", "ΣΑΣ"},  // final sigma
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(FoldCase("Straße ПРИВЕТ"), "strasse привет");
  // The bad byte is replaced by ICU during conversion, not by ToValidUTF8.
  EXPECT_EQ(ToLower("a\xff"), "a\uFFFD");
  EXPECT_EQ(RuneToLower(U'Ж'), U'ж');
  EXPECT_EQ(RuneToUpper(U'ё'), U'Ё');
}

TEST(Unicode, EqualFoldLikeGo) {
  struct Case {
    std::string a, b;
    bool eq;
  };
  const Case cases[] =
      {
          {"abc", "ABC", true},       {"Go", "GO", true},
          {"Привет", "пРИВЕТ", true}, {"ёж", "ЁЖ", true},
          {"ёж", "еж", false},        {"k", "\u212A", true},  // Kelvin sign
          {"s", "\u017F", true},                              // long s
          {"ß", "SS", false},                                 // simple folding only
          {"abc", "abcd", false},     {"", "", true},
          {"\xff", "\xfe", true},  // both invalid: U+FFFD each, as in Go
      };
  for (const auto& c : cases) {
    // Both orders are tried, as the two strings are walked with separate offsets.
    EXPECT_EQ(EqualFold(c.a, c.b), c.eq) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.eq) << c.b << " vs " << c.a;
  }
}

TEST(Unicode, RuneClasses) {
  EXPECT_TRUE(IsLetter(U'a'));
  EXPECT_TRUE(IsLetter(U'Ж'));
  EXPECT_TRUE(IsLetter(U'中'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_FALSE(IsLetter(U'-'));
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsDigit(U'٣'));  // Arabic-Indic three
  EXPECT_FALSE(IsDigit(U'Ⅻ'));
  EXPECT_TRUE(IsNumber(U'Ⅻ'));
  EXPECT_TRUE(IsUpper(U'Ё'));
  EXPECT_TRUE(IsLower(U'ё'));
  EXPECT_FALSE(IsUpper(U'1'));
  EXPECT_TRUE(IsSpace(U' '));
  EXPECT_TRUE(IsSpace(U'\t'));
  // No-break space and em space have the White_Space property too.
  EXPECT_TRUE(IsSpace(0x00A0));
  EXPECT_TRUE(IsSpace(0x2003));
  EXPECT_FALSE(IsSpace(U'x'));
  EXPECT_TRUE(IsPunct(U'!'));
  EXPECT_TRUE(IsPunct(U'«'));
  EXPECT_FALSE(IsPunct(U'a'));
}

TEST(IDNA, ToASCIIAndBack) {
  struct Case {
    std::string unicode, ascii;
  };
  const Case cases[] = {
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"example.com", "example.com"},
      {"faß.de", "xn--fa-hia.de"},  // non-transitional: ß kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToASCII(c.unicode).value(), c.ascii) << c.unicode;
    EXPECT_EQ(ToUnicode(c.ascii).value(), c.unicode) << c.ascii;
  }
  // Case is mapped before encoding, so upper-case input gives the same ASCII name as lower-case.
  EXPECT_EQ(ToASCII("ПРИМЕР.РФ").value(), "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(ToASCII("Example.COM").value(), "example.com");

  auto bad = ToUnicode("xn--zz--.com");
  EXPECT_FALSE(bad.has_value());
  EXPECT_FALSE(ToASCII("a\u200Db.com").has_value());  // joiner outside its context
  // The explicit length keeps the bytes after the NUL; a plain literal would stop at "a".
  EXPECT_FALSE(ToASCII(std::string("a\0b", 3)).has_value());
  auto err = ToASCII("\xff.com");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Message().starts_with("idna: ")) << err.error().Message();
}

}  // namespace
}  // namespace base
