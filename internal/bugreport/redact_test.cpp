/*
 * Pins the exact output of Sanitize and which lines SanitizeLines and CrashLines keep. The first
 * test feeds sample lines for the individual rules, the second builds every pairing of a secret's
 * name with a shape its value can take, and the last two check which end of the input survives a
 * limit. Whole lines are compared, so a change in a pattern, a replacement or the order of the
 * rules shows up as a failure here.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/bugreport/bugreport.h"

namespace jux::bugreport {
namespace {

// Each expected text is the result of the whole chain of rules, not of one. In "accepted
// tcp:example.com:443" the tcp rule first leaves "accepted tcp:<адрес>", then the destination rule
// takes the rest of that word and leaves "accepted: <адрес>".
TEST(Sanitize, EveryRule) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // link user part, then the parameters' values
      {"vless://0f1e2d3c@host.example:443?sid=ab12&pbk=Zx9&type=tcp#n",
       "vless://***@host.example:443?sid=***&pbk=***&type=tcp#n"},
      {"ss://YWVzLTI1Ni1nY206cGFz#name", "ss://***#name"},
      {"ss://YWVzLTI1Ni1nY20#short", "ss://YWVzLTI1Ni1nY20#short"},
      {"GET /sub/abc?x", "GET /sub/***?x"},
      {"url?id=42&uuid=abc&q=1", "url?id=***&uuid=***&q=1"},
      {"X-Jux-Token: abc def", "X-Jux-Token: *** def"},
      {R"({"app_token": "s3cr", "x": 1})", R"({"app_token": "***", "x": 1})"},
      {"user 123e4567-E89B-12d3-a456-426614174000 ok", "user <uuid> ok"},
      {"pub yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk= end", "pub <key> end"},
      {"sha 0123456789abcdef0123456789abcdef01234567 ok", "sha <hex> ok"},
      {"dial tcp:1.2.3.4:443 failed", "dial tcp:<адрес> failed"},
      // the proxy engine's destination lines
      {"proxy: inbound socks: accepted tcp:example.com:443",
       "proxy: inbound socks: accepted: <адрес>"},
      {"proxy: Accepted [::1] x", "proxy: Accepted: <адрес> x"},
      {R"(proxy: lookup "example.com": no address)", "proxy: lookup: <адрес> no address"},
      {"proxy: DNS 9.9.9.9 for example.com: timeout", "proxy: DNS 9.9.9.9 for: <адрес> timeout"},
      {"mail ivan.petrov@mail.example.ru sent", "mail ***@mail.example.ru sent"},
      {"ключ: alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima",
       "ключ: <ключ из 12 слов>"},
      {"ключ: alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo",
       "ключ: alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo"},
      {"open /Users/ivan/x and /home/olga/y", "open /Users/<имя>/x and /home/<имя>/y"},
      {R"(C:\\Users\\Иван\\x)", R"(C:\\Users\\<имя>\\x)"},
      {R"(c:\Users\Иван\x)", R"(c:\Users\<имя>\x)"},
      {"-addr 10.1.2.3", "-addr 10.1.2.x"},
      {"−x 10.1.2.3", "−x 10.1.2.x"},
      {"+ 10.1.2.3", "+ 10.1.2.3"},
      {"- 10.1.2.3", "- 10.1.2.3"},
      {"via 2a02:6b8:0:1::5 ok", "via 2a02:6b8:0:… ok"},
      {"session AbCdEfGhIjKlMnOpQrStUv end", "session <id> end"},
      {"session AbCdEfGhIjKlMnOpQrStUvW end", "session AbCdEfGhIjKlMnOpQrStUvW end"},
      {"игра Foo Bar: x", "игра <игра>: x"},
      {"12:00 игра Foo: старт", "12:00 игра <игра>: старт"},
      {"plain line", "plain line"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

// Every shape a secret's value can take in a log, for every name the rules
// know: nothing of the value survives, and what stands around it does.
TEST(Sanitize, ASecretGoesWhole) {
  // Mixed case and the two spellings of the private key exercise the case-blind match and the
  // optional underscore. These names accept ":" or "=" with blanks around it.
  const std::vector<std::string> headerNames = {
      "X-App-Token", "x-jux-token", "Authorization", "app_token",  "token",
      "Secret",      "password",    "private_key",   "privatekey", "preshared_key"};
  // These names need "=" directly after them. Three of them, password, token and secret, are known
  // to the header rule too, which is why some expectations are adjusted below.
  const std::vector<std::string> paramNames = {
      "pbk",   "sid",    "obfs-password", "password", "pinsha256", "pcs", "auth",
      "token", "secret", "key",           "code",     "c",         "otp"};
  // Each value holds the marker "zq", which nothing else in the lines does.
  const std::vector<std::pair<std::string, std::string>> headerShapes = {
      {"NAME: zqA1", "NAME: ***"},
      {"NAME: Bearer zqB2.zqB3", "NAME: ***"},
      {"NAME: basic zqC4==", "NAME: ***"},
      {"NAME=zqD5,zqD6 rest", "NAME=*** rest"},
      {R"({"NAME": "zq two words", "x": 1})", R"({"NAME": "***", "x": 1})"},
      {R"({"NAME":"zq \"quoted\" inside"})", R"({"NAME":"***"})"},
      {R"(NAME = "Bearer zqE7")", R"(NAME = "***")"},
      {"NAME: zqF8,zqF9}", "NAME: ***"},
      {"NAME: 'zq two words' end", "NAME: '***' end"},
      {"NAME=`zq two words` end", "NAME=`***` end"},
      {R"(NAME: 'zq \'two\' words' end)", "NAME: '***' end"},
      {"NAME: 'zq unclosed", "NAME: '***"},
      {"NAME: Bearer\tzqI1 end", "NAME: *** end"},
      {"NAME:\tBasic \t zqI2 end", "NAME:\t*** end"},
      {R"(NAME: ab"zqJ1 end)", "NAME: *** end"},
      {R"(NAME: ab""zqJ2"zqJ3 end)", "NAME: *** end"},
      // A quote after the value closes the string it stood in.
      {R"(msg "NAME: Bearer zqK1", next)", R"(msg "NAME: ***", next)"},
  };
  // Here "&" ends an unquoted value, so the next parameter of a link stays readable:
  // "u?NAME=zqG1&q=1" keeps its "&q=1".
  const std::vector<std::pair<std::string, std::string>> paramShapes = {
      {"u?NAME=zqG1&q=1", "u?NAME=***&q=1"},
      {"u?NAME=zqH2,zqH3 end", "u?NAME=*** end"},
      {R"(NAME="zq two words" end)", R"(NAME="***" end)"},
      {"NAME='zq two words' end", "NAME='***' end"},
      {"NAME=`zq two words` end", "NAME=`***` end"},
      {R"(u?NAME=ab"zqL1&q=1)", "u?NAME=***&q=1"},
      {"NAME=Bearer\tzqM1 end", "NAME=*** end"},
      {R"(get "u?NAME=zqN1", next)", R"(get "u?NAME=***", next)"},
  };
  // Parallel lists: want[i] is the expected form of log[i], so both must grow together.
  std::vector<std::string> log;
  std::vector<std::string> want;
  // Pairs every name with every shape: 10 names by 17 header shapes and 13 names by 8 parameter
  // shapes, 274 lines in all.
  auto fill = [&](const auto& names, const auto& shapes) {
    for (const auto& n : names) {
      for (const auto& [in, out] : shapes) {
        auto put = [&](std::string t) {
          // The search restarts at the beginning after each replacement. It ends only because no
          // name in the lists contains "NAME" in capitals.
          for (size_t at; (at = t.find("NAME")) != std::string::npos;) t.replace(at, 4, n);
          return t;
        };
        // The same prefix goes on both sides, so the rules have to find a name in the middle of a
        // line and leave the time and the text before it alone.
        log.push_back("12:00:01.000 сайт: " + put(in));
        want.push_back("12:00:01.000 сайт: " + put(out));
      }
    }
  };
  fill(headerNames, headerShapes);
  fill(paramNames, paramShapes);
  // A name both rules know: the second takes what follows the first's "***"
  // up to white space, as it always did.
  for (size_t i = 0; i < want.size(); i++) {
    // The match is on the ending, so "obfs-password" is covered by "password" as well. Cutting 4
    // characters removes "&q=1": "token=***&q=1" becomes "token=***".
    for (const char* both : {"password=***&q=1", "token=***&q=1", "secret=***&q=1"}) {
      if (want[i].ends_with(both)) want[i].resize(want[i].size() - 4);
    }
  }
  // A limit of 0 means no limit, so every line comes back and the indexes still match those of
  // want.
  std::vector<std::string> got = SanitizeLines(log, 0);
  ASSERT_EQ(got.size(), log.size());
  for (size_t i = 0; i < got.size(); i++) {
    // This check does not depend on want: a surviving piece of a value fails it even where the
    // expected text itself is wrong.
    EXPECT_EQ(got[i].find("zq"), std::string::npos) << log[i] << "\n -> " << got[i];
    EXPECT_EQ(got[i], want[i]) << log[i];
  }
}

// A limit of 2 on four lines starts at index 4 - 2 = 2 and keeps the last two. A limit of 0, or
// one larger than the input, keeps them all.
TEST(Sanitize, LinesTakesTheTailAndLeavesTheInput) {
  const std::vector<std::string> in = {"a", "token=x", "b", "id=7"};
  auto copy = in;
  EXPECT_EQ(SanitizeLines(in, 2), (std::vector<std::string>{"b", "id=***"}));
  EXPECT_EQ(SanitizeLines(in, 0), (std::vector<std::string>{"a", "token=***", "b", "id=***"}));
  EXPECT_EQ(SanitizeLines(in, 9).size(), 4u);
  EXPECT_EQ(in, copy);
  EXPECT_TRUE(SanitizeLines({}, 5).empty());
}

// Unlike SanitizeLines, the limit here keeps the first lines. A text ending in a newline yields
// one more, empty, line, while an empty text yields none at all.
TEST(Sanitize, CrashLinesTakesTheHead) {
  EXPECT_TRUE(CrashLines("", 200).empty());
  EXPECT_EQ(CrashLines("a\nkey=1\nc\n", 0), (std::vector<std::string>{"a", "key=***", "c", ""}));
  EXPECT_EQ(CrashLines("a\nb\nc", 2), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace jux::bugreport
