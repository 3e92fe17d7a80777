/*
 * Checks how free-form text or JSON turns into a map from host name to IP addresses, and how an
 * account stores that map and feeds it to the resolver. The parser tests call ParseOverrides
 * directly and compare printed addresses. The account tests import, clear or load overrides, then
 * look at both the state file and what the resolver answers. The resolver keeps its overrides
 * outside the account, so the fixture empties them after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/account/account.h"
#include "internal/account/fixture_test.h"
#include "internal/account/internal.h"
#include "internal/resolve/resolve.h"

namespace jux::account {
namespace {

using ::testing::ElementsAre;

// name -> address texts, for comparing.
std::map<std::string, std::vector<std::string>> texts(const OverrideMap& m) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : m)
    for (const auto& a : v) out[k].push_back(a.String());
  return out;
}

TEST(ParseOverrides, Forms) {
  using M = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string text;
    M want;
  } cases[] = {
      {"192.0.2.1 alpha beta", {{"alpha", {"192.0.2.1"}}, {"beta", {"192.0.2.1"}}}},
      {"alpha = 192.0.2.1, 198.51.100.7 # 203.0.113.9", {{"alpha", {"192.0.2.1", "198.51.100.7"}}}},
      {"Alpha. 192.0.2.1\r\nalpha\t192.0.2.1;;2001:DB8::1\n\nlonely\n# comment 192.0.2.2 x",
       {{"alpha", {"192.0.2.1", "2001:db8::1"}}}},
      {"x ::FFFF:192.0.2.1", {{"x", {"::ffff:192.0.2.1"}}}},
      {"  {\"relay_overrides\": [{\"hostname\": \"r1\", \"ipv4_addr_in\": \"192.0.2.1\"},"
       " {\"HOSTNAME\": \"r2\", \"ipv4_addr_in\": \"\", \"ipv6_addr_in\": \"2001:db8::2\", \"x\": "
       "1}]}",
       {{"r1", {"192.0.2.1"}}, {"r2", {"2001:db8::2"}}}},
      {R"({"alpha": ["192.0.2.1", "192.0.2.2"], "beta": 5, "gamma": "198.51.100.1", "d": ["1.1.1.1", 2]})",
       {{"alpha", {"192.0.2.1", "192.0.2.2"}}, {"gamma", {"198.51.100.1"}}}},
      {"Имя.РФ 192.0.2.3", {{"имя.рф", {"192.0.2.3"}}}},
  };
  for (const auto& c : cases) {
    auto m = ParseOverrides(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().Message();
    EXPECT_EQ(texts(*m), c.want) << c.text;
  }
}

TEST(ParseOverrides, Failures) {
  // Text that opens like JSON must be one whole JSON value, so trailing words fail it. Input that
  // reads well but gives no pair, blank text included, gets the other message.
  struct Case {
    std::string text, err;
  } cases[] = {
      {"{not json", "не разобрать JSON"},
      {"{\"a\": 1} trailing", "не разобрать JSON"},
      {R"({"relay_overrides": []})", "не нашлось ни одной пары «имя — IP-адрес»"},
      {"alpha not-an-ip\nsolo", "не нашлось ни одной пары «имя — IP-адрес»"},
      {"   ", "не нашлось ни одной пары «имя — IP-адрес»"},
  };
  for (const auto& c : cases) {
    auto m = ParseOverrides(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Message(), c.err);
  }
}

TEST(ParseOverrides, ALineLongerThan64KiBEndsTheReading) {
  // A line of exactly 64 KiB (its line end and a carriage return aside) is
  // still read; one byte more ends the reading.
  std::string pair = "gamma 192.0.2.3";
  // The pair has 15 characters, so 65521 spaces bring the line to 65536.
  std::string exact = pair + std::string(64 * 1024 - pair.size(), ' ');
  ASSERT_EQ(exact.size(), 64u * 1024);
  auto m = ParseOverrides("alpha 192.0.2.1\n" + exact + "\r\nbeta 192.0.2.2\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(texts(*m),
            (std::map<std::string, std::vector<std::string>>{
                {"alpha", {"192.0.2.1"}}, {"beta", {"192.0.2.2"}}, {"gamma", {"192.0.2.3"}}}));

  // At 65537 bytes the gamma line is lost together with beta after it, yet the call succeeds with
  // what came before.
  m = ParseOverrides("alpha 192.0.2.1\n" + exact + "x\nbeta 192.0.2.2\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(texts(*m), (std::map<std::string, std::vector<std::string>>{{"alpha", {"192.0.2.1"}}}));
}

class OverridesTest : public StateDirTest {
 protected:
  void TearDown() override {
    resolve::SetOverrides({});
    StateDirTest::TearDown();
  }
  Account acct_;
};

TEST_F(OverridesTest, ImportReplacesOnlyTheNamedHostsAndFeedsTheResolver) {
  ASSERT_TRUE(acct_.ImportOverrides("alpha 192.0.2.1\nbeta 192.0.2.2"));
  // The name differs in case and still replaces alpha's whole address list; beta, not named here,
  // keeps its own.
  auto list = acct_.ImportOverrides("ALPHA 198.51.100.1 2001:db8::1");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(*list, ElementsAre(apiserver::Override{"alpha", {"198.51.100.1", "2001:db8::1"}},
                                 apiserver::Override{"beta", {"192.0.2.2"}}));
  auto r = resolve::Override("alpha");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].String(), "198.51.100.1");
  EXPECT_EQ(*acct_.Overrides(), *list);

  // A text without pairs is the caller's mistake: code 400, with the parser's message passed on
  // unchanged.
  auto bad = acct_.ImportOverrides("nothing");
  ASSERT_FALSE(bad);
  ASSERT_NE(apiserver::ErrorOf(bad.error()), nullptr);
  EXPECT_EQ(apiserver::ErrorOf(bad.error())->Code, 400);
  EXPECT_EQ(bad.error().Message(), "не нашлось ни одной пары «имя — IP-адрес»");
}

TEST_F(OverridesTest, ClearRemovesTheKeyAndTheResolversOverrides) {
  ASSERT_TRUE(acct_.ImportOverrides("alpha 192.0.2.1"));
  ASSERT_TRUE(acct_.ClearOverrides());
  EXPECT_EQ(fileText().find("ip_overrides"), std::string::npos);
  EXPECT_FALSE(resolve::Override("alpha"));
}

TEST_F(OverridesTest, LoadSkipsBadStoredTextsAndEmptyNames) {
  state::State st;
  // One bad text costs alpha only that address, while beta, left with no address, gets no override
  // instead of an empty one.
  st.IPOverrides = {{"alpha", {"bogus", "192.0.2.9"}}, {"beta", {"bogus"}}};
  save(st);
  acct_.LoadOverrides();
  auto a = resolve::Override("alpha");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].String(), "192.0.2.9");
  EXPECT_FALSE(resolve::Override("beta"));
}

TEST_F(OverridesTest, BrokenStateAnswers500AndKeepsTheFile) {
  // The state file cannot be parsed, so reading and importing both fail, and the import must not
  // replace the file with a fresh state.
  writeFile("[]x");
  for (auto r : {acct_.Overrides(), acct_.ImportOverrides("a 192.0.2.1")}) {
    ASSERT_FALSE(r);
    ASSERT_NE(apiserver::ErrorOf(r.error()), nullptr);
    EXPECT_EQ(apiserver::ErrorOf(r.error())->Code, 500);
  }
  EXPECT_EQ(fileText(), "[]x");
}

}  // namespace
}  // namespace jux::account
