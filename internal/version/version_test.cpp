/*
 * Runs Parse over a table of texts and Less over pairs, several of them in both directions to show
 * that neither side is older.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace jux::version {
namespace {

TEST(Version, Parse) {
  // "1.2.-3" fails because its first dash ends the core, which leaves "1.2." with an empty third
  // part.
  struct Case {
    std::string text;
    Parsed want;
  } cases[] = {
      {"1.2.3", {1, 2, 3, 0, true}},
      {" v1.2.3 ", {1, 2, 3, 0, true}},
      {"1.2.3+", {1, 2, 3, 0, true}},
      {"1.2.3-4-abc", {1, 2, 3, 4, true}},
      {"1.2.3-4", {1, 2, 3, 0, true}},
      {"1.2.3-x-abc", {1, 2, 3, 0, true}},
      {"+1.2.+3", {1, 2, 3, 0, true}},
      {"1.2", {}},
      {"dev", {}},
      {"1.2.3.4", {}},
      {"1..3", {}},
      {"1.2.-3", {-0, 0, 0, 0, false}},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_EQ(p.ok, c.want.ok) << c.text;
    if (c.want.ok) {
      EXPECT_EQ(p.major, c.want.major) << c.text;
      EXPECT_EQ(p.minor, c.want.minor) << c.text;
      EXPECT_EQ(p.patch, c.want.patch) << c.text;
      EXPECT_EQ(p.build, c.want.build) << c.text;
    }
  }
}

TEST(Version, Order) {
  EXPECT_FALSE(Less("v1.2.3", "1.2.3"));
  EXPECT_FALSE(Less("1.2.3+", "1.2.3"));
  // Parts compare as numbers; as text, "10" would sort before "9".
  EXPECT_TRUE(Less("1.2.9", "1.2.10"));
  EXPECT_TRUE(Less("1.2.3", "1.2.3-5-g0abc"));
  // Without a second dash the 5 is ignored, so both texts parse to build 0 and are equal.
  EXPECT_FALSE(Less("1.2.3-5", "1.2.3"));
  EXPECT_FALSE(Less("1.2.3", "1.2.3-5"));
  EXPECT_TRUE(Less("dev", "0.0.1"));
  EXPECT_FALSE(Less("0.0.1", "dev"));
  EXPECT_FALSE(Less("dev", "1.2"));
}

}  // namespace
}  // namespace jux::version
