/*
 * Drives the support routes through the server fixture and checks both ends of each request: the
 * reply the client gets and the call that reaches the account. SupportStand plays the account: it
 * records each call with the time left on its context and answers from chat or err, which a test
 * sets beforehand. SupportRoutesTest registers the routes over that stand on a manual clock, so
 * deadlines and generated ids come out as exact values. Tests empty the record with taken()
 * between steps, because a leftover call would upset the next count.
 */
#include "internal/apiserver/support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/api/api.h"
#include "internal/apiserver/server_fixture_test.h"
#include "internal/domains/domains.h"
#include "internal/domains/testing.h"

namespace jux::apiserver {
namespace {

// n Cyrillic letters: two bytes each.
std::string letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += "ж";
  return s;
}

// The spaces around the client id let the send test see trimming: the account must receive "m-1".
std::string textBody(const std::string& text) {
  return base::EncodeJSON(base::Json{{"text", text}, {"clientId", " m-1 "}});
}

struct Call {
  std::string what;  // "send", "code" or "read"
  std::string text;  // the message, or the "after" of a read
  std::string clientID;
  // The time left on the context when the call arrived; the manual clock stands still during a
  // request, so this equals the route's whole limit.
  base::Duration left{};
};

// The account as far as support goes; err fails every call.
class SupportStand : public Supporter {
 public:
  base::Result<api::SupportChat> SendSupportMessage(const base::Context& ctx, std::string_view text,
                                                    std::string_view clientID) override {
    std::lock_guard lk(mu);
    // Recorded before err is looked at, so a failing account leaves a record too. The views are
    // copied because the record outlives the call.
    calls.push_back({"send", std::string(text), std::string(clientID), *ctx.Remaining()});
    if (err) return base::Fail(err);
    return chat;
  }
  base::Result<api::SupportCode> SupportCode(const base::Context& ctx) override {
    std::lock_guard lk(mu);
    calls.push_back({"code", "", "", *ctx.Remaining()});
    if (err) return base::Fail(err);
    // These two values come back as "code" and "expiresIn" in the Code test.
    return api::SupportCode{"K7-42", 600};
  }
  base::Result<api::SupportChat> SupportMessages(const base::Context& ctx,
                                                 std::string_view after) override {
    std::lock_guard lk(mu);
    calls.push_back({"read", std::string(after), "", *ctx.Remaining()});
    if (err) return base::Fail(err);
    return chat;
  }
  std::vector<Call> taken() {
    std::lock_guard lk(mu);
    // Hands the record over and leaves it empty, so each check sees just the calls made since the
    // previous one.
    return std::exchange(calls, {});
  }

  std::mutex mu;  // guards calls
  std::vector<Call> calls;
  base::Error err;
  api::SupportChat chat;
};

class SupportRoutesTest : public ServerFixture {
 protected:
  void SetUp() override {
    RegisterSupport(mux_, tokenFunc(), s_, clock_);
    start();
  }
  base::ManualClock clock_;
  SupportStand s_;
  LogCapture log_;
};

TEST_F(SupportRoutesTest, SendCountsCodePointsOfTheTrimmedText) {
  s_.chat.Messages = {{{"1"}, "user", "привет", "2026-12-14T10:00:00Z"}};
  s_.chat.AgentTyping = true;
  // Exactly at the limit: 4000 letters pass although they take 8000 bytes, so the route cannot be
  // counting bytes.
  auto r = call("POST", "/api/support/messages", textBody(letters(4000)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      body(
          R"({"agentTyping":true,"messages":[{"id":"1","from":"user","text":"привет","at":"2026-12-14T10:00:00Z"}]})"));
  auto calls = s_.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, letters(4000));
  EXPECT_EQ(calls[0].clientID, "m-1");
  EXPECT_EQ(calls[0].left, std::chrono::seconds(90));

  // The four whitespace characters bring the text to 4004 code points, yet it passes: the limit
  // applies after trimming, and the account gets the 4000 letters alone.
  EXPECT_EQ(call("POST", "/api/support/messages", textBody(" \n" + letters(4000) + "\t ")).status,
            200);
  calls = s_.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, letters(4000));

  r = call("POST", "/api/support/messages", textBody(letters(4001)));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("Слишком длинное сообщение. Разбейте его на несколько"));
  // An empty body, a blank text and a text of the wrong type all get the same reply as a missing
  // text.
  for (std::string bad : {std::string(), textBody("   "), std::string(R"({"text":5})")}) {
    r = call("POST", "/api/support/messages", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, errorBody("нет текста")) << bad;
  }
  // Covers all four refusals above: the text is checked before the account is called.
  EXPECT_TRUE(s_.taken().empty());
}

TEST_F(SupportRoutesTest, EveryOtherMethodReads) {
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    // PUT and DELETE read just as GET does. When "after" is given twice the first value counts, 41
    // and not 9.
    auto r = call(method, "/api/support/messages?after=41&after=9");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, body(R"({"agentTyping":false,"messages":[]})"));
    auto calls = s_.taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "read");
    EXPECT_EQ(calls[0].text, "41");
    EXPECT_EQ(calls[0].left, std::chrono::seconds(30));
  }
}

TEST_F(SupportRoutesTest, SiteFailuresAndTheirLogLines) {
  // Nobody signed in: the account's own words, 401.
  s_.err = base::Errorf("аккаунт").Wrap(api::ErrUnauthorized);
  // Taken from the wrapped error itself, so the test shows that the client sees the account's
  // words unchanged, whatever way Wrap joins them.
  const std::string text = s_.err.Message();
  struct {
    const char* method;
    const char* path;
    const char* log;  // nullptr: no line
  } cases[] = {
      {"GET", "/api/support/code", "код поддержки: "},
      {"POST", "/api/support/messages", "чат поддержки: отправка: "},
      {"GET", "/api/support/messages", nullptr},
      {"GET", "/api/support/chat", nullptr},
      {"POST", "/api/support/chat", nullptr},
      {"POST", "/api/support/human", nullptr},
  };
  for (const auto& c : cases) {
    // Every case carries a valid text, which the two message-sending cases need: without it they
    // would end in 400 before the account was asked.
    auto r = call(c.method, c.path, R"({"text":"помогите"})");
    EXPECT_EQ(r.status, 401) << c.method << " " << c.path;
    EXPECT_EQ(r.body, errorBody(text)) << c.path;
    // Must run in every round: a line left over from one case would fail the silent cases after
    // it.
    std::string log = log_.Take();
    if (c.log) {
      EXPECT_NE(log.find(c.log + text), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "") << c.path;
    }
  }
}

TEST_F(SupportRoutesTest, Code) {
  auto r = call("GET", "/api/support/code");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body(R"({"code":"K7-42","expiresIn":600})"));
  // Asking for the code runs under the same 30 seconds as reading the chat.
  EXPECT_EQ(s_.taken()[0].left, std::chrono::seconds(30));
}

TEST_F(SupportRoutesTest, OlderChatReadsInItsOwnShape) {
  // One message for each sender: the older shape turns "agent" into "assistant" and leaves "user"
  // and "bot" as they are. It also renames "from" to "role", "text" to "body" and "agentTyping" to
  // "typing".
  s_.chat.Messages = {{{"7"}, "user", "где мой ключ?", "t1"},
                      {{"8"}, "agent", "в письме", "t2"},
                      {{"9"}, "bot", "оцените ответ", "t3"}};
  s_.chat.AgentTyping = true;
  auto r = call("GET", "/api/support/chat");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            body(R"({"enabled":true,"human":{"requested":false},"messages":[)"
                 R"({"id":"7","role":"user","body":"где мой ключ?","at":"t1"},)"
                 R"({"id":"8","role":"assistant","body":"в письме","at":"t2"},)"
                 R"({"id":"9","role":"bot","body":"оцените ответ","at":"t3"}],"typing":true})"));
  auto calls = s_.taken();
  ASSERT_EQ(calls.size(), 1u);
  // The older chat is read whole, which an empty "after" asks for.
  EXPECT_EQ(calls[0].text, "");
  EXPECT_EQ(calls[0].left, std::chrono::seconds(30));

  // Unlike the newer route, this one does not treat PUT and DELETE as reads. They and HEAD get a
  // 405 with an empty body, while the button's path answers a GET with a message.
  for (const char* method : {"PUT", "DELETE"}) {
    r = call(method, "/api/support/chat");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "") << method;
  }
  r = head("/api/support/chat");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  r = call("GET", "/api/support/human");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, errorBody("нужен POST"));
  EXPECT_TRUE(s_.taken().empty());
}

TEST_F(SupportRoutesTest, OlderSendCountsTheTextAsReceived) {
  s_.chat.Messages = {{{"8"}, "agent", "слушаю", "t2"}};
  // Two spaces and 3999 letters make 4001 code points. The older route counts before trimming and
  // refuses; the newer one would count 3999 and accept.
  auto r = call("POST", "/api/support/chat", textBody("  " + letters(3999)));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("сообщение пустое или слишком длинное"));
  // An empty body, a blank text and broken JSON share one reply with the text that is too long.
  for (std::string bad : {std::string(), textBody(" \t "), std::string("[")}) {
    r = call("POST", "/api/support/chat", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, errorBody("сообщение пустое или слишком длинное"));
  }
  EXPECT_TRUE(s_.taken().empty());

  // One space less makes exactly 4000, so the text passes; the account still receives it trimmed.
  r = call("POST", "/api/support/chat", textBody(" " + letters(3999)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      body(R"({"messages":[{"id":"8","role":"assistant","body":"слушаю","at":"t2"}],"ok":true})"));
  auto calls = s_.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, letters(3999));
  EXPECT_EQ(calls[0].left, std::chrono::seconds(90));
}

TEST_F(SupportRoutesTest, OlderSendsTakeAFreshIdFromTheClock) {
  EXPECT_EQ(call("POST", "/api/support/chat", textBody("первое")).status, 200);
  // The smallest step there is: the ids differ only if they keep the full nanosecond resolution.
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(call("POST", "/api/support/human").status, 200);
  auto calls = s_.taken();
  ASSERT_EQ(calls.size(), 2u);
  // Read after the clock moved, so this is the time of the second message and the first was sent
  // at ns - 1.
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(calls[0].clientID, "c" + std::to_string(ns - 1));
  EXPECT_EQ(calls[1].clientID, "c" + std::to_string(ns));
  for (const auto& c : calls) {
    // Unix times in nanoseconds have 19 digits from 10^18, in the year 2001, up to the int64_t
    // limit. With the "c" that makes 20 characters, as long as the manual clock starts within that
    // span.
    EXPECT_TRUE(c.clientID.size() == 20 && c.clientID[0] == 'c' &&
                c.clientID.find_first_not_of("0123456789", 1) == std::string::npos)
        << c.clientID;
  }
  EXPECT_EQ(calls[1].text, kHumanRequestText);
}

TEST_F(SupportRoutesTest, SiteWithoutTheChat) {
  // On the older read this failure is no error to the client: it gets 200 with "enabled" false and
  // an empty list.
  s_.err = base::Errorf("api: код 400 (Only HTML requests allowed)");
  auto r = call("GET", "/api/support/chat");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body(R"({"enabled":false,"messages":[]})"));
  s_.err = api::ErrNotFound;
  // Sending cannot be answered with an empty chat, so both older sends reply 501 with a "reason"
  // beside the text.
  for (const char* path : {"/api/support/chat", "/api/support/human"}) {
    r = call("POST", path, R"({"text":"алло"})");
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(r.body, body(R"({"error":"Чат с поддержкой скоро появится. Пока напишите через )"
                           R"(«Сообщить о проблеме».","reason":"support_unavailable"})"));
  }
  // The newer routes say the feature is not on yet.
  r = call("GET", "/api/support/messages");
  // err is still ErrNotFound here; the same failure gets another status and another text on the
  // newer route.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, errorBody("На сайте это ещё не включено — попробуйте позже"));
}

TEST_F(SupportRoutesTest, SiteHostsListsEachHostOnce) {
  domains::testing::Key key;
  domains::Options o;
  o.noDir = true;
  o.key = key.Public();
  o.builtin = {"https://jux.example", "https://alt.jux.example"};
  // domains::Default() is shared by the whole process, so the test installs its own hosts here and
  // resets them at the end; otherwise later tests could see them.
  domains::Default().Reset(o);
  ASSERT_TRUE(domains::Default().adopt(key.Registry(
      9, {"https://new.jux.example", "https://JUX.example", "https://new.jux.example"})));
  // With an account that fails every call, the 200 below shows that listing the hosts needs no
  // signed-in user.
  s_.err = base::Errorf("аккаунт").Wrap(api::ErrUnauthorized);
  auto r = call("GET", "/api/site-hosts");
  EXPECT_EQ(r.status, 200);
  // The adopted hosts come first in their order, then the built-in ones not yet listed. Five
  // addresses give three hosts: new.jux.example is repeated, and JUX.example differs from the
  // built-in jux.example only in case.
  EXPECT_EQ(r.body,
            body(R"({"hosts":["new.jux.example","jux.example","alt.jux.example"],"version":9})"));
  EXPECT_TRUE(s_.taken().empty());
  domains::Default().Reset({});
}

}  // namespace
}  // namespace jux::apiserver
