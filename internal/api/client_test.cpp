#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/api/testing/site.h"
#include "lib/base/chan.h"
#include "lib/base/timefmt.h"

namespace jux::api {
namespace {

using namespace std::chrono_literals;

const base::Context clientBg = base::Context::Background();

// Holds fields of successful and failed answers alike, so one record shows what the decoder was
// given in either case.
struct Answer {
  std::string ok;
  std::string error;
  FlexID id;
  base::Status FromJSON(const base::Json& j) {
    base::JSONReader r(j, "Answer");
    r.Get("ok", ok).Get("error", error).Get("id", id);
    return r.Done();
  }
};

TEST_P(ApiSiteTest, RequestCarriesTheSiteHeadersAndBody) {
  handle([](netio::ResponseWriter& w, const netio::ServerRequest&) {
    // The id is a number here although the field holds text, and "extra" has no field: neither may
    // fail the decoding.
    reply(w, 200, R"({"ok":"да","id":12345678901234,"extra":1})");
  });
  PolicyRevHook = [] { return int64_t{7}; };
  Answer a;
  base::Json body = base::Json::object();
  body["name"] = "ноутбук";
  body["n"] = 2;
  auto st =
      client_.Do(clientBg, "POST", "/api/public/app/devices?x=1", "tok", "hw-1", body, Into(a));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(a.ok, "да");
  EXPECT_EQ(a.id.value, "12345678901234");

  // The hook changes between two calls of the same client; a revision of zero must leave the
  // header out rather than send "0".
  PolicyRevHook = [] { return int64_t{0}; };
  ASSERT_TRUE(client_.Do(clientBg, "GET", "/api/public/app/me", "", "", std::nullopt));

  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].target, "/api/public/app/devices?x=1");
  EXPECT_EQ(s[0].header.Get("user-agent"), "JuxTest/1");
  EXPECT_EQ(s[0].header.Get("accept"), "application/json");
  EXPECT_EQ(s[0].header.Get("content-type"), "application/json");
  EXPECT_EQ(s[0].header.Get("x-app-token"), "tok");
  EXPECT_EQ(s[0].header.Get("x-hwid"), "hw-1");
  EXPECT_EQ(s[0].header.Get("x-jux-policy-rev"), "7");
  // Compares the exact bytes, so the order of the keys and the unescaped Cyrillic text are part of
  // what is checked.
  EXPECT_EQ(s[0].body, R"({"name":"ноутбук","n":2})");

  EXPECT_EQ(s[1].method, "GET");
  EXPECT_TRUE(s[1].body.empty());
  EXPECT_FALSE(s[1].header.Has("content-type"));
  EXPECT_FALSE(s[1].header.Has("x-app-token"));
  EXPECT_FALSE(s[1].header.Has("x-hwid"));
  EXPECT_FALSE(s[1].header.Has("x-jux-policy-rev"));
  // The second request may reuse the first one's connection, so no exact number of dials can be
  // expected.
  EXPECT_GE(dials_.load(), 1);
}

TEST_P(ApiSiteTest, EveryConnectionGoesThroughTheDialHook) {
  // Replaces the hook after client_ was made, which works because the client looks the hook up at
  // each dial.
  SiteDialHook = [this](const base::Context&, std::string_view,
                        std::string_view address) -> base::Result<netio::ConnPtr> {
    dials_++;
    return base::Fail(base::Errorf("нет пути к {}", address));
  };
  auto st = client_.Do(clientBg, "GET", "/api/public/app/me", "t", "", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnavailable)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("api: сервис временно недоступен: "))
      << st.error().Message();
  // The dialer's own words must survive in the message, along with the host and port it was asked
  // for.
  EXPECT_NE(st.error().Message().find("нет пути к 127.0.0.1:" + port()), std::string::npos)
      << st.error().Message();
  // One dial and no request: a refused connection is not tried again within the call.
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(requests(), 0u);
}

TEST_P(ApiSiteTest, AnswersThatDoNotDecode) {
  handle([](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path == "/big") {
      // The value alone fills kJSONLimit, so the cut falls inside the string and the decoder sees
      // unfinished JSON.
      std::string big = R"({"ok":")" + std::string(kJSONLimit, 'x') + R"("})";
      reply(w, 200, big);
    } else {
      reply(w, 200, "<html>");
    }
  });
  Answer a;
  for (std::string path : {"/big", "/html"}) {
    auto st = client_.Do(clientBg, "GET", path, "", "", std::nullopt, Into(a));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("api: не разобрать ответ " + path + ": "))
        << st.error().Message();
  }
  // Without a record, the body is not looked at.
  EXPECT_TRUE(client_.Do(clientBg, "GET", "/html", "", "", std::nullopt));
}

// Each row: the site's status and body, and what the caller must see.
TEST_P(ApiSiteTest, StatusesMapToErrors) {
  struct Case {
    int status;
    std::string body;
    std::string text;  // "" for success
    // Null means the row names no sentinel, and the identity is then not checked.
    const base::Error* is = nullptr;
    // Zero means the error must carry no SiteError at all, which the loop checks too.
    int siteStatus = 0;  // a SiteError of this status
    std::string siteCode;
  };
  // Rows with the same status differ in the body, and that picks the branch. For 403, a "banned"
  // reason gives the site's text, "device_limit" and "no_subscription" give their sentinels, and
  // any other code falls to ErrRevoked with the code in brackets. An empty code still leaves the
  // brackets, as in "api: код 409 ()".
  const std::vector<Case> cases = {
      {200, R"({"ok":"1"})", ""},
      {204, "", ""},
      {401, R"({"error":"bad_token"})", "api: неверный или отозванный токен (bad_token)",
       &ErrUnauthorized},
      {403, R"({"error":"banned","reason":"banned"})", "banned", nullptr, 403, "banned"},
      {403, R"({"error":{"code":"device_limit","message":"много"}})",
       "api: в подписке уже предел устройств", &ErrDeviceLimit},
      {403, R"({"error":"no_subscription"})", "api: нет подписки", &ErrNoSubscription},
      {403, R"({"error":"other","reason":"x"})", "api: устройство отозвано (other)", &ErrRevoked},
      {404, R"({"revoked":true})", "api: устройство отозвано ()", &ErrRevoked},
      {404, R"({"error":"nope"})", "api: не найдено (nope)", &ErrNotFound},
      {405, "", "api: код 405 (метод не принят)", &ErrMethodNotAllowed},
      {409, R"({"error":"Имя уже занято","reason":"name_taken"})", "Имя уже занято", nullptr, 409,
       "name_taken"},
      {409, R"({"error":{"code":"c1","message":"Сообщение"}})", "Сообщение", nullptr, 409, "c1"},
      {409, "", "api: код 409 ()"},
      {400, R"({"error":"Плохой запрос","reason":"bad"})", "Плохой запрос", nullptr, 400, "bad"},
      {302, "", "api: код 302 ()"},
      {429, R"({"error":"slow"})", "api: превышен лимит запросов", &ErrRateLimited},
      {410, R"({"error":"account_deleted"})", "api: аккаунт удалён", &ErrAccountDeleted},
      {500, R"({"error":{"code":"account_deleted"}})", "api: аккаунт удалён", &ErrAccountDeleted},
      {502, "", "api: сервис временно недоступен: код 502 ()", &ErrUnavailable},
      {500, "not json", "api: сервис временно недоступен: код 500 ()", &ErrUnavailable},
      {503, R"({"error":"not_provisioned"})", "api: подписка ещё не выдана", &ErrNotProvisioned},
      {503, R"({"error":"maintenance"})", "api: сервис временно недоступен (maintenance)",
       &ErrUnavailable},
      {503, "", "api: сервис временно недоступен", &ErrUnavailable},
      {503, R"({"error":"Работы","reason":"maintenance"})", "Работы", nullptr, 503, "maintenance"},
      // Keys are read in any case, an exact one first.
      {401, R"({"Error":"bad_token"})", "api: неверный или отозванный токен (bad_token)",
       &ErrUnauthorized},
      {404, R"({"REVOKED":true,"Error":"x"})", "api: устройство отозвано (x)", &ErrRevoked},
      {409, R"({"ERROR":"Занято","Reason":"taken"})", "Занято", nullptr, 409, "taken"},
      {409, R"({"error":{"Code":"c2","MESSAGE":"Текст"}})", "Текст", nullptr, 409, "c2"},
      {403, R"({"Error":"device_limit","error":"no_subscription"})", "api: нет подписки",
       &ErrNoSubscription},
  };
  // The handler holds i by reference, so moving the loop on also changes the site's answer. This
  // works because Do() returns before i is advanced.
  size_t i = 0;
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest&) {
    reply(w, cases[i].status, cases[i].body);
  });
  for (; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    // A new record for each row, so nothing decoded from an earlier body is carried over.
    Answer a;
    auto st = client_.Do(clientBg, "GET", "/api/public/app/x", "t", "", std::nullopt, Into(a));
    if (c.text.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
    if (c.is) {
      EXPECT_TRUE(base::Is(st.error(), *c.is));
    }
    const SiteError* se = base::As<SiteError>(st.error());
    if (c.siteStatus) {
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Status, c.siteStatus);
      EXPECT_EQ(se->Code, c.siteCode);
      EXPECT_EQ(se->Error(), c.text);
    } else {
      EXPECT_EQ(se, nullptr);
    }
  }
}

TEST_P(ApiSiteTest, ErrorBodyStillReachesTheRecord) {
  handle([](netio::ResponseWriter& w, const netio::ServerRequest&) {
    // The site's code is "code_sent", yet statusError maps every 429 without account_deleted to
    // plain ErrRateLimited. The caller can tell the cases apart by the record, which is why it
    // must be filled on an error.
    reply(w, 429, R"({"error":"code_sent","id":"r-1"})");
  });
  Answer a;
  auto st =
      client_.Do(clientBg, "POST", "/api/public/app/code", "", "", base::Json::object(), Into(a));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRateLimited));
  EXPECT_EQ(a.error, "code_sent");
  EXPECT_EQ(a.id.value, "r-1");
}

TEST(ApiSentinels, KeepTheirTextsAndIdentity) {
  EXPECT_EQ(ErrCodeSent.Message(), "api: превышен лимит запросов: код уже отправлен");
  EXPECT_TRUE(base::Is(ErrCodeSent, ErrRateLimited));
  EXPECT_TRUE(base::Is(ErrCodeSent, ErrCodeSent));
  // Identity runs one way: the narrower error is also a rate limit, but a rate limit is not a sent
  // code.
  EXPECT_FALSE(base::Is(ErrRateLimited, ErrCodeSent));
  base::Error wrapped = base::Errorf("вход").Wrap(ErrUnauthorized);
  EXPECT_EQ(wrapped.Message(), "вход: api: неверный или отозванный токен");
  EXPECT_TRUE(base::Is(wrapped, ErrUnauthorized));
  EXPECT_FALSE(base::Is(wrapped, ErrRevoked));
  EXPECT_TRUE(IsNotFound(base::Errorf("x").Wrap(ErrNotFound)));
  // Has no sentinel in its chain, so the match rests on the text alone.
  EXPECT_TRUE(IsNotFound(base::Errorf("api: код 400 (Only HTML requests allowed)")));
  EXPECT_FALSE(IsNotFound(ErrRevoked));
  // An empty error means success and must not count as "not found".
  EXPECT_FALSE(IsNotFound(base::Error()));
}

TEST(ApiRetryAfter, SecondsAndDates) {
  // This is 2023-11-14 22:13:20 UTC, the moment the literal dates below are measured from.
  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string value;
    base::Duration want;
  };
  // Waits are capped at 300 s, and anything unreadable or in the past gives zero. The large counts
  // sit around the edges of 64-bit nanoseconds: 9223372036 s is the last whole second a signed
  // value holds, and 18446744074 s would wrap to about 0.29 s if multiplied without a check.
  const std::vector<Case> cases = {
      {"", 0s},
      {"  ", 0s},
      {"30", 30s},
      {" 30 ", 30s},
      {"900", 300s},
      {"0", 0s},
      {"-5", 0s},
      {"soon", 0s},
      {base::FormatHTTPDate(now + 90s), 90s},
      {base::FormatHTTPDate(now - 90s), 0s},
      {base::FormatHTTPDate(now + 3600s), 300s},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", 0s},  // RFC 850: now itself
      {"Tuesday, 14-Nov-23 22:13:50 GMT", 30s},
      {"Tue Nov 14 22:14:20 2023", 60s},  // asctime
      // Seconds past what a duration holds, and dates as far off as the
      // formats go: the cap, or nothing, never a wrapped figure.
      {"300", 300s},
      {"301", 300s},
      {"9223372036", 300s},
      {"18446744074", 300s},
      {"999999999999999999", 300s},
      {"99999999999999999999999", 300s},
      {"Sun, 11 Apr 2262 00:00:00 GMT", 300s},
      {"Sat, 01 Jan 1678 00:00:00 GMT", 0s},
  };
  for (const Case& c : cases) EXPECT_EQ(retryAfter(c.value, now), c.want) << c.value;
}

// A time holds instants up to 2262-04-11 23:47:16.85. A well-formed date
// past that is as far off as any other far date; a malformed one, however
// far its year, is no date at all.
TEST(ApiRetryAfter, DatesPastWhatATimeHolds) {
  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string what, value;
    base::Duration want;
  };
  // The far dates cannot be turned into a time and compared, so they have to be recognised as
  // well-formed first. The malformed rows have the same far years and must still give zero, which
  // shows that the year alone does not earn the cap.
  const std::vector<Case> cases = {
      {"far", "Fri, 31 Dec 9999 23:59:59 GMT", 300s},
      {"far, asctime", "Fri Dec 31 23:59:59 9999", 300s},
      {"the last whole second a time holds", "Fri, 11 Apr 2262 23:47:15 GMT", 300s},
      {"just past it", "Fri, 11 Apr 2262 23:47:16 GMT", 300s},
      {"malformed: an hour past the day", "Fri, 31 Dec 9999 24:00:00 GMT", 0s},
      {"malformed: a day past the month", "Fri, 32 Dec 9999 23:59:59 GMT", 0s},
      {"malformed: five digits of year", "Fri, 31 Dec 99999 23:59:59 GMT", 0s},
      {"malformed: no zone", "Fri, 31 Dec 9999 23:59:59", 0s},
      {"past, before what a time holds", "Sat, 01 Jan 1600 00:00:00 GMT", 0s},
      {"past, the zero time", "Mon, 01 Jan 0001 00:00:00 GMT", 0s},
      {"past, a second ago", "Tue, 14 Nov 2023 22:13:19 GMT", 0s},
  };
  for (const Case& c : cases) EXPECT_EQ(retryAfter(c.value, now), c.want) << c.what;
}

TEST_P(ApiSiteTest, ABusySiteIsNotCalledUntilRetryAfterPasses) {
  handle([](netio::ResponseWriter& w, const netio::ServerRequest&) {
    reply(w, 503, "", {{"Retry-After", "30"}});
  });
  auto st = client_.Do(clientBg, "GET", "/api/public/app/config", "t", "", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "api: сервис временно недоступен");
  EXPECT_EQ(SiteBusyFor(), 30s);
  EXPECT_EQ(requests(), 1u);

  // The site would now answer 200, so a request let through too early would make the failure
  // expected below not happen.
  handle([](netio::ResponseWriter& w, const netio::ServerRequest&) { reply(w, 200, "{}"); });
  // Another client, too: the busy time is the process's.
  Client other = New(server_->URL(), "", Options{&clock_, server_->CA().Pool()});
  // Each pair is a step of the clock and the seconds then left of 30. The steps add up: after 10
  // s, 20 remain; after 19.5 s, 10.5 remain and are shown rounded up as 11; after 30 s nothing
  // remains.
  const std::vector<std::pair<base::Duration, int>> steps = {
      {0s, 30}, {10s, 20}, {9500ms, 11}, {10500ms, 0}};
  for (auto [step, secs] : steps) {
    clock_.Advance(step);
    // Leaves before sending, since at zero a request would reach the site and spoil the count
    // below.
    if (secs == 0) break;
    for (const Client* c : {&client_, &other}) {
      auto busy = c->Do(clientBg, "GET", "/api/public/app/config", "t", "", std::nullopt);
      ASSERT_FALSE(busy);
      EXPECT_TRUE(base::Is(busy.error(), ErrUnavailable));
      EXPECT_TRUE(
          busy.error().Message().ends_with(fmt::format("сайт просил повторить через {} с", secs)))
          << busy.error().Message();
    }
  }
  EXPECT_EQ(requests(), 1u);  // nothing was sent while busy
  EXPECT_EQ(SiteBusyFor(), base::Duration::zero());
  // The busy time ends by itself once the clock passes it, without any call to clear it.
  EXPECT_TRUE(client_.Do(clientBg, "GET", "/api/public/app/config", "t", "", std::nullopt));
  EXPECT_EQ(requests(), 2u);
}

TEST_P(ApiSiteTest, RetryAfterIsCappedAndPastDatesBlockNothing) {
  // Captured by reference, so assigning a new value changes the header of the next answer.
  std::string value = "900";
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest&) {
    reply(w, 503, "", {{"Retry-After", value}});
  });
  ASSERT_FALSE(client_.Do(clientBg, "GET", "/a", "", "", std::nullopt));
  EXPECT_EQ(SiteBusyFor(), 300s);
  // Just past the 300 s cap, though well short of the 900 s the site asked for. If the cap were
  // not applied, the next request would be held back and the past date never seen.
  clock_.Advance(301s);
  value = base::FormatHTTPDate(clock_.Now() - 10s);
  ASSERT_FALSE(client_.Do(clientBg, "GET", "/a", "", "", std::nullopt));
  EXPECT_EQ(SiteBusyFor(), base::Duration::zero());
  // A 500 with Retry-After is not a busy signal.
  value = "60";
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest&) {
    reply(w, 500, "", {{"Retry-After", value}});
  });
  ASSERT_FALSE(client_.Do(clientBg, "GET", "/a", "", "", std::nullopt));
  EXPECT_EQ(SiteBusyFor(), base::Duration::zero());
}

TEST_P(ApiSiteTest, SilenceStartsAtTheFirstFailureAndEndsWithAnyAnswer) {
  bool fail = true;
  // A copy of the hook in place so far, so that the replacement can pass dials on once fail is
  // cleared.
  auto dial = SiteDialHook;
  SiteDialHook = [&](const base::Context& ctx, std::string_view n,
                     std::string_view a) -> base::Result<netio::ConnPtr> {
    if (fail) return base::Fail(base::Errorf("refused"));
    return dial(ctx, n, a);
  };
  EXPECT_EQ(SiteSilentFor(), base::Duration::zero());
  // Silence starts with this failure. The second one, 5 s later, must not restart the count, so
  // the total reads 10 s and not 5 s.
  ASSERT_FALSE(client_.Do(clientBg, "GET", "/a", "", "", std::nullopt));
  clock_.Advance(5s);
  EXPECT_EQ(SiteSilentFor(), 5s);
  ASSERT_FALSE(client_.Do(clientBg, "GET", "/a", "", "", std::nullopt));
  clock_.Advance(5s);
  EXPECT_EQ(SiteSilentFor(), 10s);  // the first failure of the run counts

  // A request whose context is already cancelled changes nothing.
  auto [ctx, cancel] = base::WithCancel(clientBg);
  cancel();
  // Dialling would work from here on, so the cancelled context is the one reason the next call
  // fails.
  fail = false;
  ASSERT_FALSE(client_.Do(ctx, "GET", "/a", "", "", std::nullopt));
  EXPECT_EQ(SiteSilentFor(), 10s);

  // Even a 500 proves the site can be reached: the call fails, but the silence is over.
  handle([](netio::ResponseWriter& w, const netio::ServerRequest&) { reply(w, 500, ""); });
  ASSERT_FALSE(client_.Do(clientBg, "GET", "/a", "", "", std::nullopt));
  EXPECT_EQ(SiteSilentFor(), base::Duration::zero());
}

// A site that takes a request and never answers it: the first request of
// each connection stalls until the client goes away; later ones answer.
class ApiStallTest : public ApiSiteTest {
 protected:
  // The handler goes in after the base set-up, and each test here starts with it installed.
  void SetUp() override {
    ApiSiteTest::SetUp();
    handle([this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      // Reading the flag also clears it, so one request in a test is held and those after it are
      // answered, whatever connection they use. The flag is atomic because the handler does not
      // run on the test's own thread.
      if (stall_.exchange(false)) {
        // Held until the client goes away or the test ends, however long
        // either takes.
        auto [held, cancel] = base::WithCancel(r.ctx);
        // Ties the held request to the end of the test as well as to its own context. This is
        // registered before the signal below, so by the time the test learns of the stall the
        // release is in place.
        uint64_t id = ended_.OnDone(cancel);
        stalled_.Send(true);
        held.WaitDone();
        // Taken off once the wait is over, so that ended_ does not keep a callback for a request
        // that has finished.
        ended_.RemoveOnDone(id);
        return;
      }
      reply(w, 200, R"({"ok":"после"})");
    });
  }
  void TearDown() override {
    // Must come before the base tear-down: it frees a handler that is still waiting in WaitDone().
    end_();
    ApiSiteTest::TearDown();
  }
  // Runs call on a task and moves the clock past the 8 s header limit once
  // the site holds the request.
  template <typename F>
  auto stallThrough(F call) {
    // The call blocks until the clock moves, so it needs a task of its own while this thread moves
    // the clock.
    auto fut = std::async(std::launch::async, call);
    // A bound in real time, so a request that does not arrive fails the test instead of hanging
    // it.
    EXPECT_TRUE(stalled_.RecvFor(base::seconds(60)));
    // Advancing before the client has set its timer would be lost: the 8 s would then count from
    // the later time and the call would not end.
    clock_.AwaitTimer(8s);  // the header limit
    clock_.Advance(8s);
    return fut.get();
  }
  std::atomic<bool> stall_{true};
  // Room for one signal, so the handler can report the stall without waiting for the test to read
  // it.
  base::Chan<bool> stalled_{1};
  base::Context ended_;
  base::CancelFunc end_;

 public:
  // Made in the constructor, so the context and its cancel function exist before SetUp() installs
  // the handler that uses them.
  ApiStallTest() { std::tie(ended_, end_) = base::WithCancel(base::Context::Background()); }
};

TEST_P(ApiStallTest, ASilentSiteFailsAfterTheHeaderLimit) {
  auto st = stallThrough(
      [&] { return client_.Do(clientBg, "GET", "/api/public/app/config", "", "", std::nullopt); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnavailable)) << st.error().Message();
  // Both identities hold at once: callers match ErrUnavailable, while the timeout stays in the
  // chain as the cause.
  EXPECT_TRUE(base::Is(st.error(), netio::ErrResponseHeaderTimeout)) << st.error().Message();
  EXPECT_EQ(requests(), 1u);
  clock_.Advance(2s);
  // Silence counts from the failure and not from the sending; otherwise the 8 s of waiting would
  // be included and this would read 10 s.
  EXPECT_EQ(SiteSilentFor(), 2s);
}

TEST_P(ApiStallTest, TheStallHookSendsABodylessGetOnceMore) {
  int asked = 0;
  StallHook = [&] {
    asked++;
    return true;
  };
  Answer a;
  auto st = stallThrough([&] {
    return client_.Do(clientBg, "GET", "/api/public/app/config", "", "", std::nullopt, Into(a));
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(a.ok, "после");
  // The hook is asked once for the stall, and the request that follows gets its answer without
  // another question.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(requests(), 2u);
  // The answer to the second request wipes out the silence that the first one's failure could have
  // started.
  EXPECT_EQ(SiteSilentFor(), base::Duration::zero());
}

TEST_P(ApiStallTest, APostIsNeverSentTwice) {
  // The hook agrees to a repeat, so it is the method and body that stop it. The site may already
  // have acted on a POST that it did not answer.
  StallHook = [] { return true; };
  auto st = stallThrough([&] {
    return client_.Do(clientBg, "POST", "/api/public/app/report", "", "", base::Json::object());
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(requests(), 1u);
}

TEST_P(ApiSiteTest, RedirectsStayOnTheSiteAndStopAfterFour) {
  handle([this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path.starts_with("/hop/")) {
      // The path holds the current hop and the query the last one: "/hop/1?4" redirects to
      // "/hop/2?4", and "/hop/4?4" answers.
      int n = std::stoi(r.path.substr(5));
      int last = std::stoi(r.raw_query);
      if (n < last) {
        reply(w, 302, "", {{"Location", fmt::format("/hop/{}?{}", n + 1, last)}});
      } else {
        reply(w, 200, R"({"ok":"дошёл"})");
      }
    } else if (r.path == "/elsewhere") {
      reply(w, 302, "", {{"Location", "https://localhost:" + port() + "/hop/0?0"}});
    } else if (r.path == "/plain") {
      reply(w, 307, "", {{"Location", "http://127.0.0.1:" + port() + "/hop/0?0"}});
    }
  });
  Answer a;
  auto four = client_.Do(clientBg, "GET", "/hop/0?4", "", "", std::nullopt, Into(a));
  ASSERT_TRUE(four) << four.error().Message();
  EXPECT_EQ(a.ok, "дошёл");
  // Hops 0 to 4 make five requests for four redirects, the most that is followed.
  EXPECT_EQ(requests(), 5u);

  auto five = client_.Do(clientBg, "GET", "/hop/0?5", "", "", std::nullopt);
  ASSERT_FALSE(five);
  EXPECT_TRUE(base::Is(five.error(), ErrUnavailable));
  EXPECT_TRUE(five.error().Message().ends_with("слишком много редиректов"))
      << five.error().Message();
  // Five more requests: the fifth redirect is refused before it is followed, so hop 5 is not
  // reached.
  EXPECT_EQ(requests(), 10u);

  // Another host and a step down to http: the redirect itself is the answer.
  for (std::string path : {"/elsewhere", "/plain"}) {
    size_t before = requests();
    auto st = client_.Do(clientBg, "GET", path, "tok", "", std::nullopt);
    ASSERT_FALSE(st);
    // The prefix fits both the 302 and the 307. The call carries a token, and the unchanged count
    // of further requests shows that it did not travel on.
    EXPECT_TRUE(st.error().Message().starts_with("api: код 30")) << st.error().Message();
    EXPECT_EQ(requests(), before + 1) << path;
  }
}

TEST_P(ApiSiteTest, FetchFileTakesOnlySiteFilesWithinTheLimit) {
  handle([](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path == "/lists/ru.txt") {
      reply(w, 200, "0123456789");
    } else {
      reply(w, 404, "нет");
    }
  });
  // A file of exactly the limit is accepted: up to 11 bytes are asked for, 10 arrive, and 10 is
  // not over 10.
  auto exact = client_.FetchFile(clientBg, "/lists/ru.txt", 10);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(*exact, "0123456789");
  auto full = client_.FetchFile(clientBg, server_->URL() + "/lists/ru.txt", 100);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(*full, "0123456789");
  // The largest limit is no limit, not one byte past it wrapped to zero.
  auto unlimited = client_.FetchFile(clientBg, "/lists/ru.txt", SIZE_MAX);
  ASSERT_TRUE(unlimited) << unlimited.error().Message();
  EXPECT_EQ(*unlimited, "0123456789");

  // With a limit of 9 the tenth byte is read too, and its presence is what marks the file as too
  // large.
  auto over = client_.FetchFile(clientBg, "/lists/ru.txt", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            fmt::format("api: список {}/lists/ru.txt больше 9 байт", server_->URL()));

  auto missing = client_.FetchFile(clientBg, "/lists/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            fmt::format("api: список {}/lists/none: код 404", server_->URL()));

  auto s = seen();
  // Four fetches of the list and one of the missing file; a fetch over the limit still reaches the
  // site.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].header.Get("user-agent"), "JuxTest/1");
  EXPECT_FALSE(s[0].header.Has("accept"));
  EXPECT_FALSE(s[0].header.Has("x-app-token"));
  EXPECT_FALSE(s[0].header.Has("x-hwid"));

  // Three ways to be off the site: another host name on the same port, the base address continued
  // without a slash, and a relative path without a leading one.
  for (std::string where :
       std::vector<std::string>{"https://localhost:" + port() + "/lists/ru.txt",
                                server_->URL() + "evil/lists", "lists/ru.txt"}) {
    auto off = client_.FetchFile(clientBg, where, 100);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().Message(), "api: список не с сайта JUX: " + where);
  }
  EXPECT_EQ(requests(), 5u);  // refused before any request
}

TEST(ApiPolicyRev, NoticeTakesThePositiveVersion) {
  std::vector<int64_t> got;
  PolicyRevNotifyHook = [&](int64_t v) { got.push_back(v); };
  // The name must be exactly "v", so "vv=5" is passed over, while spaces around the parts are
  // allowed. Zero, negative and unreadable values do not reach the hook, which leaves 12 and 3.
  for (std::string value : {"v=12; sig=abc", " a=1 ; v = 3 ", "v=0", "v=-2", "v=x", "vv=5", ""}) {
    netio::Response r;
    r.header.Set("x-jux-policy", value);
    noticePolicyRev(r);
  }
  // The hook refers to the local vector, so it is cleared before that goes out of scope.
  PolicyRevNotifyHook = nullptr;
  EXPECT_EQ(got, (std::vector<int64_t>{12, 3}));
}

TEST(ApiNew, FillsDefaultsAndChoosesTheFailoverLayer) {
  Client c = New("https://jux.example.test///", "");
  EXPECT_EQ(c.BaseURL, "https://jux.example.test");
  EXPECT_TRUE(c.UserAgent.starts_with("JuxClient/0.2.0-dev")) << c.UserAgent;
  EXPECT_EQ(c.OS, "windows");
  EXPECT_NE(c.HTTP, nullptr);
  Client d = New("", "UA");
  EXPECT_EQ(d.BaseURL, currentSite());
  EXPECT_TRUE(autoBase(""));
  EXPECT_TRUE(autoBase(currentSite() + "/"));
  EXPECT_FALSE(autoBase("http://" + currentSite().substr(8)));
  EXPECT_FALSE(autoBase("https://other.example"));
  EXPECT_TRUE(gatewayDown(502));
  EXPECT_TRUE(gatewayDown(522));
  // A 503 can be the site's own answer, with a code or a Retry-After, so it does not count as a
  // gateway failure.
  EXPECT_FALSE(gatewayDown(503));
  EXPECT_FALSE(gatewayDown(500));
}

}  // namespace
// The one instantiation of ApiSiteTest in the test program: each other would
// run every test of the suite, in every file, once more.
INSTANTIATE_TEST_SUITE_P(Protocols, ApiSiteTest, ::testing::Bool(), protocolName);
// The derived fixture is a suite of its own and needs its own instantiation; this runs the stall
// tests and does not repeat those of ApiSiteTest.
INSTANTIATE_TEST_SUITE_P(Protocols, ApiStallTest, ::testing::Bool(), protocolName);

}  // namespace jux::api
