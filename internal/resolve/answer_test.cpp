// The resolver's answers decoded from replies captured from a real server.
#include <gtest/gtest.h>

#include "internal/resolve/dns_wire.h"
#include "lib/dns/testing/captures.h"

namespace jux::resolve {
namespace {

using dns::testdata::Bytes;
using dns::testdata::Hex;

std::vector<std::string> texts(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

TEST(ResolveAnswer, DamageAfterTheAnswersDoesNotHideThem) {
  Bytes msg = Hex(dns::testdata::kAuthMultiA);
  // Five bytes is less than that last record, so the answer section stays whole and decoding
  // succeeds.
  msg.resize(msg.size() - 5);  // the authority's NS record cut short
  auto ans = parseAnswer(msg);
  ASSERT_TRUE(ans) << ans.error().Message();
  EXPECT_TRUE(ans->authoritative);
  EXPECT_EQ(texts(ans->a), (std::vector<std::string>{"192.0.2.12", "192.0.2.11", "192.0.2.13"}));
  // The case differs and the final dot is absent on purpose: queryName adds the dot, and the
  // comparison must ignore case.
  EXPECT_TRUE(matchAnswer(*ans, "MULTI.example.test", 0x4a5b));
}

TEST(ResolveAnswer, OnlyARecordsAnswerAndOnlyTheAQuestionMatches) {
  auto chain = parseAnswer(Hex(dns::testdata::kAliasA));
  ASSERT_TRUE(chain);
  EXPECT_EQ(texts(chain->a), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(chain->questions, std::vector<std::string>{"alias.example.test."});

  auto v6 = parseAnswer(Hex(dns::testdata::kMultiAAAA));
  ASSERT_TRUE(v6);
  // An AAAA reply decodes without error and just leaves the A list empty, so it is matchAnswer
  // that has to turn it down.
  EXPECT_TRUE(v6->a.empty());
  auto m = matchAnswer(*v6, "multi.example.test", 0x4a5b);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("не на тот вопрос"), std::string::npos) << m.error().Message();

  Bytes cut = Hex(dns::testdata::kMultiA);
  // This cut reaches into what parseAnswer must read, so the whole decode fails instead of
  // returning the records before the damage.
  cut.resize(cut.size() - 2);
  auto bad = parseAnswer(cut);
  ASSERT_FALSE(bad);
  // rfind from position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(bad.error().Message().rfind("resolve: ответ DNS не разобран: dns: ", 0), 0u)
      << bad.error().Message();
}

}  // namespace
}  // namespace jux::resolve
