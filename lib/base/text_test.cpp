/*
 * Pins the exact output of the text helpers, case by case: quoting, duration text in both
 * directions, the small string operations, and the cutting of long text for messages. Most tests
 * run a table of inputs against literal expected text, so a change of one character in a message
 * or format shows up here. Formatting and parsing of durations are also checked against each
 * other, by reading back what was written.
 */
#include "lib/base/text.h"

#include <gtest/gtest.h>

#include "lib/base/excerpt.h"

namespace base {
namespace {

// The limit counts bytes of the text that is kept, 40 when none is given, and text of exactly that
// length passes unchanged.
TEST(Excerpt, CutsLongTextAtAWholeCharacter) {
  EXPECT_EQ(Excerpt("short"), "short");
  EXPECT_EQ(Excerpt(std::string(40, 'x')), std::string(40, 'x'));
  EXPECT_EQ(Excerpt(std::string(41, 'x')), std::string(40, 'x') + "…");
  // "я" is two bytes: a cut inside it goes back to before it.
  EXPECT_EQ(Excerpt("abcя", 4), "abc…");
  // Six bytes with a limit of five: the cut falls right after the two bytes of "я", so the whole
  // character stays.
  EXPECT_EQ(Excerpt("abcяz", 5), "abcя…");
  // The ellipsis comes on top of the limit: 40 bytes of text and its own 3 make 43.
  EXPECT_EQ(Excerpt(std::string(1 << 20, 'q')).size(), 40u + std::string("…").size());
}

// The expected side uses raw strings, so each backslash there is a real character of the output.
// The case with the NUL byte gives its length of 4, since a string made from the bare literal
// would end at the first \x00.
TEST(Quote, MatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"привет, мир", "\"привет, мир\""},
      {"🇷🇺 Москва", "\"🇷🇺 Москва\""},
      {"\xff\xfe", R"("\xff\xfe")"},          // invalid bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"a\xe2\x80", R"("a\xe2\x80")"},        // truncated sequence
      {"\u00a0", R"("\u00a0")"},              // non-ASCII space is not printable
      {"\u200b", R"("\u200b")"},              // format character
      {"\u2028", R"("\u2028")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\u0085", R"("\u0085")"},
      {"\ufffd", "\"\ufffd\""},    // a real U+FFFD is kept
      {"e\u0301", "\"e\u0301\""},  // combining mark kept
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The last two cases are the ends of the 64-bit range. The lowest value has a magnitude one
// greater than the highest (…808 against …807), so it cannot be negated in the same type.
TEST(Duration, FormatsLikeGo) {
  using namespace std::chrono_literals;
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {800ms, "800ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {65s, "1m5s"},
      {120s, "2m0s"},
      {3600s, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-3s, "-3s"},
      {-1ns, "-1ns"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Only zero may go without a unit, digits on one side of the point are enough, and both code
// points for the micro sign are read. The 21 fraction digits of the last case are more than 64
// bits can hold as an integer, yet must still give 0.1h, which is 6 minutes.
TEST(Duration, ParsesLikeGo) {
  using namespace std::chrono_literals;
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h1m1s1ms1us1ns", 3661s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"0.100000000000000000000h", 6min},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Every formatted value reads back.
  for (Duration d : {Duration(0), Duration(1), Duration(1500), Duration(65'000'000'000),
                     Duration(-7'200'000'000'123)}) {
    // The fallback of 42ns is not among the values tried, so a text that fails to parse shows as a
    // mismatch.
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value_or(Duration(42)), d) << FormatDuration(d);
  }
}

// The message quotes the whole input even when the fault is near its end. A unit runs on past
// blanks, which is why "1 s" reports " s". 3000000h is about 1.08e19 ns, above the 64-bit limit of
// about 9.22e18.
TEST(Duration, RejectsBadText) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops the test here on an unexpected success, since the next line needs an error to read.
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(Strings, Helpers) {
  EXPECT_EQ(TrimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Split yields one empty field for empty text, while Fields yields none for text that is all
  // blanks.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Split("aя", ""), (std::vector<std::string>{"a", "я"}));
  EXPECT_EQ(Fields("  a \t b\nc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(ToLowerASCII("AbC-Я"), "abc-Я");
  EXPECT_EQ(ToUpperASCII("abc"), "ABC");
  EXPECT_TRUE(EqualFoldASCII("App_Token", "app_token"));
  EXPECT_FALSE(EqualFoldASCII("app", "apps"));
}

TEST(Strings, PadRightCountsCharactersAndNeverCuts) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("Версия", 8), "Версия  ");  // 12 bytes, 6 characters
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(PadRight("", 2), "  ");
  // A stray byte that is not valid UTF-8 counts as one character, so one blank fills the width of
  // two.
  EXPECT_EQ(PadRight("\xff", 2), "\xff ");
}

}  // namespace
}  // namespace base
