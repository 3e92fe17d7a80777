/*
 * Tests the step that moves an AmneziaWG path onto post-quantum keys, from the reply parser and
 * key generation up to whole paths opened against a test node. The exchange runs inside openAWG,
 * so a node's key service and echo have to be serving before that call. Its outcome is then read
 * from outside: IsPostQuantum on the transport, the local address of a dialled connection and the
 * number of requests the key service saw. With PQStrict a failed exchange is an error of openAWG;
 * without it the path opens on the classic keys.
 */
#include "internal/transport/pq.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "internal/transport/awg_testing.h"
#include "lib/mlkem/mlkem.h"

namespace jux::transport {
namespace {

using testutil::HTTPReply;
using testutil::HTTPRequest;

constexpr std::string_view kUpgradedIP = "10.9.0.3";

// The key service of these tests assigns every new key kUpgradedIP.
testutil::KeyService keyService(testutil::Node& node) {
  return testutil::KeyService(node, [](int) { return std::string(kUpgradedIP); });
}

TEST(PQReply, Parsing) {
  // The unknown field "x" is ignored, and ct stays as base64 text here; decoding it is a later
  // step.
  auto ok = parsePQReply(R"({"ct":"AAAA","address":"10.9.0.3","x":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->CT, "AAAA");
  EXPECT_EQ(ok->Address, "10.9.0.3");
  // Valid JSON is not enough: a missing, empty or non-string address and a value that is not an
  // object give the same error as text that does not parse.
  for (std::string_view bad : {"", "null", "{}", R"({"ct":"AAAA"})", R"({"address":""})",
                               R"({"address":5})", "[1,2]", "<html>"}) {
    auto got = parsePQReply(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "не разобрать ответ ноды") << bad;
  }
  // Items are trimmed and empty ones dropped, so the doubled and the trailing comma add no
  // entries.
  EXPECT_EQ(pqAddresses(" 10.9.0.3 ,, fd00::3 ,"),
            (std::vector<std::string>{"10.9.0.3", "fd00::3"}));
  // Both keys travel as base64 of their raw bytes: the two bytes "ab" become "YWI=".
  auto body = nlohmann::json::parse(pqRequestBody("ab", "cd"));
  EXPECT_EQ(body["pub"], "YWI=");
  EXPECT_EQ(body["ek"], "Y2Q=");
}

// OpenSSL keeps its random method swappable for tests like this one,
// though it calls the interface deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// A random source that fails from its n-th call on.
class FailingRandom {
 public:
  // The initializer reads the current method before the body replaces it, so the destructor can
  // put it back. The counter is static because OpenSSL calls plain functions without an object;
  // two live instances would share it.
  explicit FailingRandom(int goodCalls) : saved_(RAND_get_rand_method()) {
    left_ = goodCalls;
    // Static because OpenSSL keeps the pointer, not a copy of the table.
    static RAND_METHOD m = {nullptr, &FailingRandom::bytes, nullptr,
                            nullptr, &FailingRandom::bytes, &FailingRandom::status};
    RAND_set_rand_method(&m);
  }
  ~FailingRandom() { RAND_set_rand_method(saved_); }

 private:
  static int bytes(unsigned char* buf, int num) {
    // With left_ at 1 the first call sees 1 and succeeds, the second sees 0 and fails; the count
    // then goes negative, so later calls fail too. Zero is how a random method reports failure.
    if (left_-- <= 0) return 0;
    std::fill(buf, buf + num, 0x5a);
    return 1;
  }
  // Reports a seeded generator, so the failure shows up in bytes() and not in an earlier readiness
  // check.
  static int status() { return 1; }
  static inline std::atomic<int> left_{0};
  const RAND_METHOD* saved_;
};

#pragma GCC diagnostic pop

// Each key of the exchange comes from the random source; its failure is an
// error of the upgrade, whichever key it hits.
TEST(PQUpgrade, FailingRandomSourceIsAnError) {
  // Two good calls are too few and three are enough, so this pins the number of draws in
  // newPQKeys. A further draw there needs both the loop bound and the count below raised.
  for (int good = 0; good < 3; good++) {
    SCOPED_TRACE(good);
    FailingRandom r(good);
    auto keys = newPQKeys();
    EXPECT_FALSE(keys);
  }
  FailingRandom enough(3);
  EXPECT_TRUE(newPQKeys());
}

TEST(PQUpgrade, RunsOnTheNewKey) {
  testutil::Node node;
  auto keys = keyService(node);
  // The lambda refers to keys instead of passing the object itself, so the requests counter read
  // below is the one that was incremented.
  node.ServeHTTP(kPQAddress, kPQPort, [&](const HTTPRequest& r) { return keys(r); });
  node.ServeEcho();
  auto p = node.ClientProfile();
  OpenOptions o;
  o.PQ = true;
  o.PQStrict = true;
  auto t = openAWG(p, o);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE(IsPostQuantum(t->get()));
  EXPECT_EQ(keys.requests, 1);

  // Traffic flows from the assigned address, on the new key only.
  netio::ConnPtr c;
  {
    auto d = (*t)->Dial(base::Context(), "tcp", "10.9.0.1:7");
    ASSERT_TRUE(d) << d.error().Message();
    c = std::move(*d);
  }
  // Compares a prefix because the address text goes on with the port.
  EXPECT_EQ(c->LocalAddr().String().substr(0, kUpgradedIP.size()), kUpgradedIP);
  ASSERT_TRUE(c->Write("pq"));
  uint8_t buf[2];
  ASSERT_TRUE(netio::ReadFull(*c, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "pq");
  EXPECT_TRUE((*t)->Close());
}

TEST(PQUpgrade, OwnProfilesStayClassic) {
  testutil::Node node;
  auto keys = keyService(node);
  node.ServeHTTP(kPQAddress, kPQPort, [&](const HTTPRequest& r) { return keys(r); });
  auto p = node.ClientProfile();
  // Own alone switches the exchange off: even with PQStrict set the path opens without error, and
  // the running key service is not asked.
  p.Own = true;
  OpenOptions o;
  o.PQ = true;
  o.PQStrict = true;
  auto t = openAWG(p, o);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(IsPostQuantum(t->get()));
  EXPECT_EQ(keys.requests, 0);
}

// Node behaviours that fail the exchange, each in both modes.
TEST(PQUpgrade, FailuresFallBackOrFailStrictly) {
  struct Case {
    std::string name;
    std::function<void(testutil::Node&)> serve;  // nothing: no key service
    // The text expected right after the fixed ErrPQ message and ": ". An empty one checks that
    // common beginning alone.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no key service", nullptr, "нода без обмена: "},
      {"refusal",
       [](testutil::Node& n) {
         n.ServeHTTP(kPQAddress, kPQPort, [](const HTTPRequest&) { return HTTPReply{503, ""}; });
       },
       "нода ответила 503"},
      {"garbage",
       [](testutil::Node& n) {
         n.ServeHTTP(kPQAddress, kPQPort, [](const HTTPRequest&) {
           return HTTPReply{200, "\x01\x02not json"};
         });
       },
       "не разобрать ответ ноды"},
      {"empty body",
       [](testutil::Node& n) {
         n.ServeHTTP(kPQAddress, kPQPort, [](const HTTPRequest&) { return HTTPReply{200, ""}; });
       },
       "не разобрать ответ ноды"},
      {"ciphertext of the wrong length",
       [](testutil::Node& n) {
         n.ServeHTTP(kPQAddress, kPQPort, [](const HTTPRequest&) {
           // "AAAA" is valid base64 for three bytes, so this reply passes the parser and fails
           // later, at the ML-KEM step.
           return HTTPReply{200, R"({"ct":"AAAA","address":"10.9.0.3"})"};
         });
       },
       "ML-KEM: "},
      {"ciphertext not base64",
       [](testutil::Node& n) {
         n.ServeHTTP(kPQAddress, kPQPort, [](const HTTPRequest&) {
           return HTTPReply{200, R"({"ct":"***","address":"10.9.0.3"})"};
         });
       },
       ""},
      {"an answer larger than any real one",
       [](testutil::Node& n) {
         n.ServeHTTP(kPQAddress, kPQPort, [](const HTTPRequest&) {
           // The ct value alone fills kPQReplyLimit, so the whole body exceeds it. The JSON is
           // well formed, which leaves its size as the reason for the parse error.
           return HTTPReply{
               200, R"({"address":"10.9.0.3","ct":")" + std::string(kPQReplyLimit, 'A') + "\"}"};
         });
       },
       "не разобрать ответ ноды"},
  };
  for (const auto& tc : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(tc.name + (strict ? " (strict)" : ""));
      testutil::Node node;
      if (tc.serve) tc.serve(node);
      node.ServeEcho();
      auto p = node.ClientProfile();
      OpenOptions o;
      o.PQ = true;
      o.PQStrict = strict;
      // Counted once the node is up, so that its own descriptors belong to the baseline.
      size_t before = testutil::openFDs();
      auto t = openAWG(p, o);
      if (strict) {
        ASSERT_FALSE(t);
        EXPECT_TRUE(base::Is(t.error(), ErrPQ));
        EXPECT_TRUE(
            t.error().Message().starts_with("квантово-устойчивый путь не построился: " + tc.want))
            << t.error().Message();
        EXPECT_EQ(testutil::openFDs(), before);  // no device left open
        continue;
      }
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_FALSE(IsPostQuantum(t->get()));
      auto c = (*t)->Dial(base::Context(), "tcp", "10.9.0.1:7");
      ASSERT_TRUE(c) << c.error().Message();
      // The path keeps the address it had, even where the failed reply carried another one.
      EXPECT_EQ((*c)->LocalAddr().String().substr(0, testutil::kClientIP.size()),
                testutil::kClientIP);
    }
  }
}

}  // namespace
}  // namespace jux::transport
