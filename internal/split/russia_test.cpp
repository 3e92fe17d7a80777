/*
 * Exercises parsing, lookup and replacement of the Russian range and name lists through the
 * functions of russia.h. Pure parser tests compare the returned lists with expected values; the
 * others install lists with the Set functions and then query russiaAddr or russiaDomain. Since
 * those lists are process-wide, the fixture resets them around each test, and the order of calls
 * inside a test matters: a site list set before the first address query keeps the built-in one
 * from loading.
 */
#include "internal/split/russia.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "internal/split/split.h"

namespace jux::split {

// Declared outside the unnamed namespace on purpose: inside it they would get internal linkage and
// no longer refer to the embedded data defined elsewhere in jux::split.
extern const uint8_t kEmbeddedRURanges[];
extern const size_t kEmbeddedRURangesSize;

namespace {

// For valid literals only, since value() is taken without looking at the result.
base::IPAddr A(std::string_view s) { return base::ParseAddr(s).value(); }

// Compresses in one deflate call. Adding 16 to the window bits makes zlib write a gzip header and
// trailer instead of its own. The buffer starts at deflateBound plus a margin, so Z_FINISH can
// complete at once, and is then cut to the bytes really written.
std::string gzipOf(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Resets before a test as well as after it, so lists left by an earlier suite cannot change a
// result here, nor lists from here a later one.
class SplitRussia : public ::testing::Test {
 protected:
  void SetUp() override { resetRussiaForTest(); }
  void TearDown() override { resetRussiaForTest(); }
};

TEST_F(SplitRussia, BuiltinListHoldsTheKnownBoundaries) {
  struct Case {
    const char* addr;
    bool russian;
  } cases[] = {
      {"2.56.24.0", true},
      {"2.56.27.255", true},
      {"2.56.28.0", false},
      {"::ffff:2.56.24.0", true},  // IPv4-mapped counts as IPv4
      {"217.199.208.0", true},
      {"217.199.254.255", true},
      {"95.24.0.0", true},
      {"95.32.255.255", true},
      {"2a14:e900::1", true},
      {"8.8.8.8", false},
      {"2001:4860:4860::8888", false},
  };
  for (const Case& c : cases) EXPECT_EQ(russiaAddr(A(c.addr)), c.russian) << c.addr;
  // A default-constructed address must give a plain false.
  EXPECT_FALSE(russiaAddr(base::IPAddr()));
}

TEST_F(SplitRussia, BuiltinListIsWellFormed) {
  std::string_view data(reinterpret_cast<const char*>(kEmbeddedRURanges), kEmbeddedRURangesSize);
  // Stops here on short data, because the next two checks read bytes 0 and 1, the gzip signature.
  ASSERT_GT(data.size(), 2u);
  EXPECT_EQ(uint8_t(data[0]), 0x1F);
  EXPECT_EQ(uint8_t(data[1]), 0x8B);
  auto parsed = ParseRussiaRanges(data);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  ASSERT_FALSE(parsed->v4.empty());
  ASSERT_FALSE(parsed->v6.empty());
  // Already merged by the generator: every range at least 2 above the last.
  for (size_t i = 1; i < parsed->v4.size(); i++) {
    // Ranges are inclusive, so a start of hi + 1 would touch the previous range and should have
    // been merged. The sum is done in 64 bits because hi may be 4294967295, where hi + 2 would
    // wrap in 32.
    EXPECT_GE(uint64_t(parsed->v4[i].lo), uint64_t(parsed->v4[i - 1].hi) + 2);
  }
}

// Rows give text and the lists expected from it. Ranges 10-20 and 21-30 touch and become 10-30,
// while 22-30 leaves 21 uncovered and stays apart. The width limit equals a /8, or 16777216
// addresses: "4 0 16777215" just fits, "4 0 16777216" holds one more and is dropped. Trailing text
// is accepted after a prefix but spoils a "4 lo hi" row.
TEST_F(SplitRussia, ParseRowsTable) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<ruRange4> v4;
    std::vector<std::string> v6;
  } cases[] = {
      {"touching merge", "4 10 20\n4 21 30\n", {{10, 30}}, {}},
      {"gap stays", "4 10 20\n4 22 30\n", {{10, 20}, {22, 30}}, {}},
      {"overlap merge, unsorted", "4 50 60\n4 10 55\n", {{10, 60}}, {}},
      {"inner range", "4 10 60\n4 20 30\n", {{10, 60}}, {}},
      {"top of space",
       "4 4294967290 4294967295\n4 4294967295 4294967295\n",
       {{4294967290u, 4294967295u}},
       {}},
      {"bad rows skipped",
       "4 5 4\n4 1 4294967296\n6 zz\n1.2.3.4\n2001:db8::1-2001:db8::9\n4 1 2 # note\n4 7 8\n",
       {{7, 8}},
       {}},
      {"comments and blanks", "# head\n\n   \n  # indented\n4 7 8 \r\n", {{7, 8}}, {}},
      {"prefix rows",
       "10.0.0.0/8 trailing text\n192.0.2.7/32\n2001:db8::1/32\n",
       {{167772160u, 184549375u}, {3221225991u, 3221225991u}},
       {"2001:db8::/32"}},
      {"address range", "192.0.2.1-192.0.2.9\n", {{3221225985u, 3221225993u}}, {}},
      {"range of mapped is not IPv4", "::ffff:1.2.3.4-::ffff:1.2.3.9\n4 7 8\n", {{7, 8}}, {}},
      {"too wide removed",
       "10.0.0.0/7\n4 0 16777216\n4 100000000 100000001\n",
       {{100000000, 100000001}},
       {}},
      {"widest kept", "10.0.0.0/8\n4 0 16777215\n", {{0, 16777215}, {167772160u, 184549375u}}, {}},
      {"v6 widths", "6 2001::/15\n6 2001::/16\n", {}, {"2001::/16"}},
      {"v6 host bits cleared, sorted",
       "6 2001:db8:5::1/48\n6 2001:db8:1::/48\n",
       {},
       {"2001:db8:1::/48", "2001:db8:5::/48"}},
  };
  for (const Case& c : cases) {
    auto r = ParseRussiaRanges(c.text);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->v4, c.v4) << c.name;
    std::vector<std::string> v6;
    for (const auto& p : r->v6) v6.push_back(p.String());
    EXPECT_EQ(v6, c.v6) << c.name;
  }
}

TEST_F(SplitRussia, TextWithoutRowsFailsAndKeepsTheList) {
  ASSERT_EQ(SetRussiaRanges("4 10 20\n").value(), 1u);
  for (const char* text : {"", "# only\n\n", "10.0.0.0/7\n6 ::/8\n", "garbage\n"}) {
    auto r = SetRussiaRanges(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Message(), "split: в списке адресов нет ни одной строки");
  }
  EXPECT_TRUE(russiaAddr(base::IPAddr::V4(0, 0, 0, 15)));
}

TEST_F(SplitRussia, GzipReadsLikePlainText) {
  std::string text = "# c\n4 10 20\n4 21 30\n6 2001:db8::/32\n192.0.2.0/24\n";
  auto plain = ParseRussiaRanges(text);
  auto packed = ParseRussiaRanges(gzipOf(text));
  ASSERT_TRUE(plain && packed);
  EXPECT_EQ(plain->v4, packed->v4);
  // Must hold before element 0 of both lists is read.
  ASSERT_EQ(plain->v6.size(), packed->v6.size());
  EXPECT_EQ(plain->v6[0], packed->v6[0]);

  std::string gz = gzipOf(text);
  std::string truncated = gz.substr(0, gz.size() / 2);
  EXPECT_FALSE(ParseRussiaRanges(truncated).has_value());
  std::string badHeader = gz;
  // Byte 2 of a gzip header is the compression method, and 8 (deflate) is the one defined.
  badHeader[2] = 0x01;  // not deflate
  EXPECT_FALSE(ParseRussiaRanges(badHeader).has_value());
  std::string badCRC = gz;
  // A gzip stream ends with a 4-byte CRC and a 4-byte length, so the sixth byte from the end lies
  // in the CRC. The data still unpacks; only the checksum disagrees.
  badCRC[badCRC.size() - 6] ^= 0xFF;
  EXPECT_FALSE(ParseRussiaRanges(badCRC).has_value());

  ASSERT_EQ(SetRussiaRanges("4 10 20\n").value(), 1u);
  EXPECT_FALSE(SetRussiaRanges(truncated).has_value());
  EXPECT_TRUE(russiaAddr(base::IPAddr::V4(0, 0, 0, 15)));  // the last good list stays
}

// The limit is 2^20 characters in a line. One more fails the whole text, even with a good row
// before it; a line of exactly 2^20 is just another unusable row and is skipped.
TEST_F(SplitRussia, OverlongLineFails) {
  std::string text = "4 10 20\n" + std::string((1 << 20) + 1, 'x') + "\n";
  EXPECT_FALSE(ParseRussiaRanges(text).has_value());
  EXPECT_TRUE(ParseRussiaRanges("4 10 20\n" + std::string(1 << 20, 'x') + "\n").has_value());
}

TEST_F(SplitRussia, SiteListComesFirst) {
  auto n = SetRussiaRanges("4 10 20\n4 21 30\n4 40 50\n6 2001:db8::/32\n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);  // two ranges after merging, one prefix
  // The built-in list is never loaded after the site's.
  EXPECT_FALSE(russiaAddr(A("2.56.24.0")));
  EXPECT_TRUE(russiaAddr(A("0.0.0.45")));
  EXPECT_TRUE(russiaAddr(A("2001:db8::77")));
}

// Guards against a lookup that tests only the prefix starting closest below the address. For
// 2001:db8:1:3::9 that is the /64, which does not hold it, yet the enclosing /48 does; for
// 2001:db8:2::1 only the outer /32 does.
TEST_F(SplitRussia, NestedIPv6Prefixes) {
  ASSERT_TRUE(SetRussiaRanges("6 2001:db8::/32\n6 2001:db8:1::/48\n6 2001:db8:1:2::/64\n"
                              "6 2a00::/16\n6 2a00:5::/32\n")
                  .has_value());
  struct Case {
    const char* addr;
    bool russian;
  } cases[] = {
      {"2001:db8:1:2::9", true},  // innermost
      {"2001:db8:1:3::9", true},  // inside the /48, past the /64
      {"2001:db8:2::1", true},    // inside the /32 only, past the /48
      {"2001:db8:ffff::1", true}, {"2001:db9::1", false}, {"2001:db7:ffff::1", false},
      {"2a00:6::1", true},        {"2a01::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(russiaAddr(A(c.addr)), c.russian) << c.addr;
}

// Mixes the sources of names: the site's list, an extra list and the built-in suffixes and
// domains. Matches must begin at a label boundary, so "notmoex.com" fails where "www2.moex.com"
// passes, and a bare "ru" is not under its own suffix.
TEST_F(SplitRussia, NamesTable) {
  SetRussiaDomains("yandex.net\n");
  SetExtraRussia("extra", {"vk.test"}, {});
  struct Case {
    const char* name;
    bool russian;
  } cases[] = {
      {"example.ru", true},
      {"a.b.example.su", true},
      {"city.moscow", true},
      {"kazan.tatar", true},
      {"xn--e1afmkfd.xn--p1ai", true},
      {"moex.com", true},
      {"www2.moex.com", true},
      {"notmoex.com", false},
      {"yandex.net", true},
      {"mail.yandex.net", true},
      {"myandex.net", false},
      {"vk.test", true},
      {"m.vk.test", true},
      {"ru", false},
      {"cru", false},
      {"rux.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(russiaDomain(c.name), c.russian) << c.name;
  // russiaDomain expects a normalised name, so the Cyrillic upper-case form goes through normalize
  // first, which yields the ASCII form that the suffixes are compared with.
  EXPECT_TRUE(russiaDomain(normalize("ПРИМЕР.РФ")));
}

TEST_F(SplitRussia, ExtraListsComeAndGo) {
  SetExtraRussia("a", {"one.test"}, {base::ParsePrefix("198.51.100.0/24").value()});
  SetExtraRussia("b", {"two.test"}, {});
  ASSERT_TRUE(SetRussiaRanges("4 1 2\n").has_value());
  EXPECT_TRUE(russiaDomain("one.test"));
  EXPECT_TRUE(russiaDomain("two.test"));
  EXPECT_TRUE(russiaAddr(A("198.51.100.9")));
  EXPECT_TRUE(russiaAddr(A("::ffff:198.51.100.9")));

  // Removing "a" must take away both its names and its prefixes and leave "b" untouched.
  SetExtraRussia("a", {}, {});
  EXPECT_FALSE(russiaDomain("one.test"));
  EXPECT_FALSE(russiaAddr(A("198.51.100.9")));
  EXPECT_TRUE(russiaDomain("two.test"));
}

// Entries come out normalised and in text order; repeats stay, and names without a dot, such as
// "localhost", are dropped.
TEST_F(SplitRussia, DomainListParsing) {
  EXPECT_EQ(ParseDomainList("shop.test # comment\nlocalhost\n\n# x.test\n  WWW.Mail.Test.  \n"
                            "shop.test\n"),
            (std::vector<std::string>{"shop.test", "mail.test", "shop.test"}));
  EXPECT_EQ(SetRussiaDomains("a.test\nb.test\nnodot\n"), 2u);
  // Unlike the range list, an empty domain text is accepted and clears the list.
  EXPECT_EQ(SetRussiaDomains(""), 0u);
  EXPECT_FALSE(russiaDomain("a.test"));
}

TEST_F(SplitRussia, CIDRListParsing) {
  auto got = ParseCIDRList(
      "192.0.2.7\n10.1.2.3/8 # c\n10.0.0.0/7\n2001:db8::1\n2001::/15\n"
      "junk\n\n 203.0.113.0/24 \n");
  std::vector<std::string> texts;
  for (const auto& p : got) texts.push_back(p.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.7/32", "10.0.0.0/8", "2001:db8::1/128",
                                             "203.0.113.0/24"}));
}

}  // namespace
}  // namespace jux::split
