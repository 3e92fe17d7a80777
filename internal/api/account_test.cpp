/*
 * Checks the account calls against a scripted site, and the local text and link helpers on plain
 * tables. A case scripts the site's answers, runs one call and compares both its result, rendered
 * as text, and the requests the site saw. The client and the log of requests belong to the fixture
 * and last through a whole test, so each loop counts from where the previous case stopped. The
 * fixture's tests run once for each value of its Bool parameter, the helper tests once.
 */
#include "internal/api/account.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/api/testing/endpoints.h"
#include "lib/base/text.h"

namespace jux::api {
namespace {

const base::Context bg = base::Context::Background();
// A std::string rather than a literal, so that "POST " + kApp builds the keys of the scripted
// answers.
const std::string kApp = "/api/public/app";

// One call against the scripted site: what it sends and what it gives.
struct Case {
  std::string name;
  // Keyed by method and path without the query: the answer for the sign-in info is found under its
  // bare path although the request carries "?code=".
  std::map<std::string, Scripted> site;
  // Returns text so that values, errors and flags of calls with different result types fit one
  // table.
  std::function<std::string(Client&)> call;
  // The exact requests in order. One too many fails the case just as a missing one does, which is
  // how a needless repeat is caught.
  std::vector<Sent> sent;
  // For calls that return Decoded and fail, this holds the value, " | " and the error, as partial
  // writes them.
  std::string want;
};

// Renders any call whose result is a string, not tokens alone: the sign-up key, cabinet link and
// e-mail cases use it too.
std::string token(const base::Result<std::string>& r) { return r ? *r : show(r.error()); }

// Shows the value even when there is an error, since keeping both is the point of Decoded. Callers
// name T outright because it cannot be deduced from a lambda passed as std::function.
template <typename T>
std::string partial(const Decoded<T>& d, std::function<std::string(const T&)> f) {
  std::string v = f(d.value);
  return d.err ? v + " | " + show(d.err) : v;
}

// Prints six of the ten fields; a case about one of the others needs a formatter of its own.
std::string plan(const FreePlan& p) {
  return fmt::format("avail={} active={} limit={} used={} trial={}/{}", p.Available, p.Active,
                     p.LimitBytes, p.UsedBytes, p.TrialAvailable, p.TrialDays);
}

// The sign-in calls: LoginHwid in "x-hwid" and the body, never a token.
const auto kLoginHeaders = [] {
  // std::nullopt marks a header that must be absent. This is a function, so noDevice runs when a
  // table is built and not during static initialization, and each use gets a fresh map.
  return noDevice({{"x-hwid", "HW-LOGIN"}, {"x-app-token", std::nullopt}});
};
// The hwid here differs from LoginHwid, so an account call that sent the sign-in id by mistake
// would not match.
const auto kAccountHeaders = [] { return noDevice({{"x-hwid", "hw-1"}, {"x-app-token", "tok"}}); };

// Covers the calls made before there is a token. Refusals come in two forms here: a 200 without a
// token, which tokenOf turns into an error, and an error status, which the client maps to a
// message with the site's reason in brackets.
TEST_P(EndpointTest, SignInCalls) {
  // The expected key has single spaces, while the scripted answer has doubled spaces, line breaks
  // and a trailing space, so the case proves that the words are split and joined again.
  const std::string twelve = "one two three four five six seven eight nine ten eleven twelve";
  // The first case also exercises key cleaning on the way out: the comma, tab, hyphen and digit
  // all separate words, so "e2f" is sent as "e f". The bodies are compared with their "hwid",
  // which shows that the id travels twice, in the header and in the body.
  std::vector<Case> cases = {
      {"key",
       {{"POST " + kApp + "/token", {200, R"({"token":"T-KEY"})"}}},
       [](Client& c) { return token(LoginKey(c, bg, " Alpha, BETA\tgamma-delta  e2f ")); },
       {{"POST", kApp + "/token", kLoginHeaders(),
         R"({"method":"key","words":"alpha beta gamma delta e f","hwid":"HW-LOGIN"})"}},
       "T-KEY"},
      {"email",
       {{"POST " + kApp + "/token", {200, R"({"token":"T-MAIL"})"}}},
       [](Client& c) { return token(LoginEmail(c, bg, "a@b.c", "пароль")); },
       {{"POST", kApp + "/token", kLoginHeaders(),
         R"({"method":"email","email":"a@b.c","password":"пароль","hwid":"HW-LOGIN"})"}},
       "T-MAIL"},
      {"email without a sign-in hwid",
       {{"POST " + kApp + "/token", {200, R"({"token":"T"})"}}},
       [](Client& c) {
         // Clears the id for this case alone, as the loop sets it again before every call. Both
         // the header and the body key must then be missing.
         c.LoginHwid.clear();
         return token(LoginEmail(c, bg, "a@b.c", "p"));
       },
       {{"POST",
         kApp + "/token",
         {{"x-hwid", std::nullopt}},
         R"({"method":"email","email":"a@b.c","password":"p"})"}},
       "T"},
      {"no token, with the site's reason",
       {{"POST " + kApp + "/token", {200, R"({"error":"bad_key"})"}}},
       [](Client& c) { return token(LoginKey(c, bg, "a b")); },
       {{"POST", kApp + "/token", kLoginHeaders(),
         R"({"method":"key","words":"a b","hwid":"HW-LOGIN"})"}},
       "error: api: сайт не вернул токен (bad_key)"},
      {"refused key",
       {{"POST " + kApp + "/token", {401, R"({"error":"invalid_key"})"}}},
       [](Client& c) { return token(LoginKey(c, bg, "a")); },
       {{"POST", kApp + "/token", kLoginHeaders(),
         R"({"method":"key","words":"a","hwid":"HW-LOGIN"})"}},
       "error: api: неверный или отозванный токен (invalid_key)"},
      {"e-mail code sent",
       {{"POST " + kApp + "/otp/request", {200, R"({"retryAfter":60})"}}},
       [](Client& c) {
         // On success partial adds nothing after the value, so the wait of 60 seconds stands
         // alone.
         return partial<int64_t>(RequestEmailCode(c, bg, "a@b.c"),
                                 [](const int64_t& s) { return std::to_string(s); });
       },
       {{"POST", kApp + "/otp/request",
         noDevice({{"x-hwid", std::nullopt}, {"x-app-token", std::nullopt}}),
         R"({"email":"a@b.c"})"}},
       "60"},
      {"e-mail code in cooldown",
       {{"POST " + kApp + "/otp/request", {429, R"({"error":"COOLDOWN","retryAfter":42})"}}},
       [](Client& c) {
         // The answer is a 429 with "COOLDOWN" in capitals and a wait of 42. The wait must survive
         // the error, and the reason must match without regard to case.
         auto d = RequestEmailCode(c, bg, "a@b.c");
         // Both checks must hold: ErrCodeSent also counts as ErrRateLimited, so a caller that
         // knows just the general error still recognizes it.
         return fmt::format("{} sent={} limited={}", d.value, base::Is(d.err, ErrCodeSent),
                            base::Is(d.err, ErrRateLimited));
       },
       {{"POST", kApp + "/otp/request", {}, R"({"email":"a@b.c"})"}},
       "42 sent=true limited=true"},
      {"e-mail not sent",
       {{"POST " + kApp + "/otp/request", {400, R"({"error":"Send_Failed","retryAfter":5})"}}},
       [](Client& c) {
         // Here the status is 400 and not 429, which shows that "send_failed" is recognized by its
         // reason. The wait of 5 is kept as well.
         auto d = RequestEmailCode(c, bg, "a@b.c");
         return fmt::format("{} send_failed={}", d.value, base::Is(d.err, ErrSendFailed));
       },
       {{"POST", kApp + "/otp/request", {}, R"({"email":"a@b.c"})"}},
       "5 send_failed=true"},
      {"e-mail rate limit without cooldown stays a rate limit",
       {{"POST " + kApp + "/otp/request", {429, R"({"error":"slow_down"})"}}},
       [](Client& c) {
         // The same status as the cooldown but another reason, and no wait in the body: the error
         // must remain the general one.
         auto d = RequestEmailCode(c, bg, "a@b.c");
         return fmt::format("sent={} {}", base::Is(d.err, ErrCodeSent), show(d.err));
       },
       {{"POST", kApp + "/otp/request", {}, R"({"email":"a@b.c"})"}},
       "sent=false error: api: превышен лимит запросов"},
      {"e-mail code verified",
       {{"POST " + kApp + "/otp/verify", {200, R"({"token":"T-OTP"})"}}},
       [](Client& c) { return token(VerifyEmailCode(c, bg, "a@b.c", "123456")); },
       {{"POST", kApp + "/otp/verify", kLoginHeaders(),
         R"({"email":"a@b.c","code":"123456","hwid":"HW-LOGIN"})"}},
       "T-OTP"},
      {"e-mail code gives no token",
       {{"POST " + kApp + "/otp/verify", {200, R"({})"}}},
       [](Client& c) { return token(VerifyEmailCode(c, bg, "a@b.c", "1")); },
       {{"POST", kApp + "/otp/verify", kLoginHeaders(),
         R"({"email":"a@b.c","code":"1","hwid":"HW-LOGIN"})"}},
       "error: api: сайт не вернул токен ()"},
      {"anonymous sign-up",
       {{"POST " + kApp + "/signup/anon",
         {200,
          R"({"words":"one two  three\nfour five six\n\nseven eight nine ten eleven twelve "})"}}},
       [](Client& c) { return token(SignupAnon(c, bg)); },
       {{"POST", kApp + "/signup/anon", kLoginHeaders(), R"({"hwid":"HW-LOGIN"})"}},
       twelve},
      {"anonymous sign-up with eleven words",
       {{"POST " + kApp + "/signup/anon",
         {200,
          R"({"words":"one two three four five six seven eight nine ten eleven","error":"short"})"}}},
       [](Client& c) { return token(SignupAnon(c, bg)); },
       {{"POST", kApp + "/signup/anon", kLoginHeaders(), R"({"hwid":"HW-LOGIN"})"}},
       "error: api: сайт не вернул ключ из 12 слов (short)"},
  };
  // The table is run in order on one client. EXPECT lets later cases run after a wrong result,
  // while the ASSERT on the number of requests ends the whole test.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    script(tc.site);
    // The log grows across cases, so its length is noted before the call. If two requests came
    // earlier, this case's first one is at index 2.
    size_t before = requests();
    // Set anew each time because a case may have cleared it.
    client_.LoginHwid = "HW-LOGIN";
    EXPECT_EQ(tc.call(client_), tc.want);
    auto s = seen();
    // Must come before the comparison below, which indexes the log by the expected count and would
    // read past its end if a request were missing.
    ASSERT_EQ(s.size() - before, tc.sent.size());
    for (size_t i = 0; i < tc.sent.size(); i++) expectSent(s[before + i], tc.sent[i]);
  }
}

// Follows a device through registration, sign-in by code, approval and removal. Cases that leave
// the expected headers empty concern the body or the result; the headers of the same call are
// checked by another case.
TEST_P(EndpointTest, DeviceCalls) {
  // Captured by reference in the cases below, so it has to outlive the table. The non-ASCII name
  // also shows that text reaches the body unharmed.
  const DeviceInfo info{"hw-dev", "Ноутбук", "windows"};
  std::vector<Case> cases = {
      {"register: token in the body, device headers",
       {{"POST " + kApp + "/device/register", {200, R"({"error":""})"}}},
       [&](Client& c) { return show(RegisterDevice(c, bg, "tok", info)); },
       {{"POST", kApp + "/device/register",
         withDevice({{"x-hwid", "hw-dev"}, {"x-app-token", std::nullopt}}),
         R"({"token":"tok","hwid":"hw-dev","deviceName":"Ноутбук","deviceType":"windows"})"}},
       "ok"},
      {"register refused at the device limit",
       {{"POST " + kApp + "/device/register",
         {403, R"({"error":{"code":"device_limit","message":"Лимит"}})"}}},
       [&](Client& c) {
         // The reason comes as an object with a code and a message instead of a plain string. The
         // code "device_limit" must select ErrDeviceLimit, although a 403 with another reason is
         // reported as a revoked device.
         auto st = RegisterDevice(c, bg, "tok", info);
         return fmt::format("limit={}", !st && base::Is(st.error(), ErrDeviceLimit));
       },
       {{"POST",
         kApp + "/device/register",
         {},
         R"({"token":"tok","hwid":"hw-dev","deviceName":"Ноутбук","deviceType":"windows"})"}},
       "limit=true"},
      {"device sign-in starts; a short interval becomes 5",
       {{"POST " + kApp + "/device-login",
         {200,
          R"({"code":"ABCD-EFGH","url":"https://x/l?c=ABCDEFGH","expires_in":300,"interval":1})"}}},
       [&](Client& c) {
         // Only the interval is adjusted: 1 becomes 5, while the lifetime of 300 and the link come
         // through as sent.
         auto r = StartDeviceLogin(c, bg, info);
         return show<DeviceLogin>(r, [](const DeviceLogin& d) {
           return fmt::format("{} {} {} {}", d.Code, d.URL, d.ExpiresIn, d.Interval);
         });
       },
       {{"POST", kApp + "/device-login",
         noDevice({{"x-hwid", std::nullopt}, {"x-app-token", std::nullopt}}),
         R"({"hwid":"hw-dev","device_name":"Ноутбук","device_type":"windows"})"}},
       "ABCD-EFGH https://x/l?c=ABCDEFGH 300 5"},
      {"device sign-in keeps an interval of 2",
       {{"POST " + kApp + "/device-login", {200, R"({"code":"C","url":"U","interval":2})"}}},
       [&](Client& c) {
         // The smallest interval that is kept. Together with the case above it fixes the boundary
         // between 1 and 2.
         auto r = StartDeviceLogin(c, bg, info);
         return show<DeviceLogin>(r,
                                  [](const DeviceLogin& d) { return std::to_string(d.Interval); });
       },
       {{"POST",
         kApp + "/device-login",
         {},
         R"({"hwid":"hw-dev","device_name":"Ноутбук","device_type":"windows"})"}},
       "2"},
      {"device sign-in without a link",
       {{"POST " + kApp + "/device-login", {200, R"({"code":"C","interval":0})"}}},
       [&](Client& c) {
         // The code is there but the link is not, so the call fails and the formatter never runs.
         // The zero interval plays no part, because the check for code and link comes first.
         auto r = StartDeviceLogin(c, bg, info);
         return show<DeviceLogin>(r, [](const DeviceLogin&) { return std::string("ok"); });
       },
       {{"POST",
         kApp + "/device-login",
         {},
         R"({"hwid":"hw-dev","device_name":"Ноутбук","device_type":"windows"})"}},
       "error: api: сайт не вернул код входа"},
      {"poll: pending",
       {{"POST " + kApp + "/device-login/poll", {428, R"({"error":"pending"})"}}},
       [](Client& c) {
         // Checks the kind of error as well as its text, since a polling caller decides by the
         // kind whether to ask again.
         auto r = PollDeviceLogin(c, bg, "ABCD-EFGH");
         return fmt::format("pending={} {}", !r && base::Is(r.error(), ErrLoginPending), token(r));
       },
       {{"POST", kApp + "/device-login/poll", kLoginHeaders(),
         R"({"code":"ABCD-EFGH","hwid":"HW-LOGIN"})"}},
       "pending=true error: api: вход ещё не подтверждён"},
      {"poll: expired",
       {{"POST " + kApp + "/device-login/poll", {410, std::string(10000, 'x')}}},
       [](Client& c) {
         // The body of 10000 bytes is longer than the 4096 that the call reads before dropping the
         // answer, and it is not JSON. Neither may change the outcome, which follows from the
         // status alone.
         auto r = PollDeviceLogin(c, bg, "ABCD-EFGH");
         return fmt::format("expired={}", !r && base::Is(r.error(), ErrLoginExpired));
       },
       {{"POST", kApp + "/device-login/poll", {}, R"({"code":"ABCD-EFGH","hwid":"HW-LOGIN"})"}},
       "expired=true"},
      {"poll: approved",
       {{"POST " + kApp + "/device-login/poll", {200, R"({"token":"T-DEV"})"}}},
       [](Client& c) { return token(PollDeviceLogin(c, bg, "ABCD-EFGH")); },
       {{"POST", kApp + "/device-login/poll", {}, R"({"code":"ABCD-EFGH","hwid":"HW-LOGIN"})"}},
       "T-DEV"},
      {"poll: approved without a token",
       {{"POST " + kApp + "/device-login/poll", {200, R"({"error":"gone"})"}}},
       [](Client& c) { return token(PollDeviceLogin(c, bg, "ABCD-EFGH")); },
       {{"POST", kApp + "/device-login/poll", {}, R"({"code":"ABCD-EFGH","hwid":"HW-LOGIN"})"}},
       "error: api: сайт не вернул токен (gone)"},
      {"poll: other statuses are mapped",
       {{"POST " + kApp + "/device-login/poll", {502, ""}}},
       [](Client& c) {
         // A status other than 410 and 428 takes the ordinary path through decodeResponse, so 502
         // becomes ErrUnavailable.
         auto r = PollDeviceLogin(c, bg, "X");
         return fmt::format("unavailable={}", !r && base::Is(r.error(), ErrUnavailable));
       },
       {{"POST", kApp + "/device-login/poll", {}, R"({"code":"X","hwid":"HW-LOGIN"})"}},
       "unavailable=true"},
      {"approve sends the code in its canonical form",
       {{"POST " + kApp + "/device-login/approve", {200, ""}}},
       [](Client& c) { return show(ApproveDeviceLogin(c, bg, "tok", "hw-1", " abcd efgh ")); },
       {{"POST", kApp + "/device-login/approve", kAccountHeaders(), R"({"code":"ABCD-EFGH"})"}},
       "ok"},
      {"sign-in info from a link",
       {{"GET " + kApp + "/device-login/info",
         {200, R"({"device_name":"Телефон","device_type":"android","country":"RU"})"}}},
       [](Client& c) {
         // The code is taken from a pasted link: "&x=1" is cut off, and "abcd1234" is raised and
         // split into "ABCD-1234" before it goes into the query.
         return partial<DeviceLoginInfo>(
             GetDeviceLoginInfo(c, bg, "tok", "hw-1", "https://site/l?c=abcd1234&x=1"),
             [](const DeviceLoginInfo& i) {
               // The brackets make an empty creation date visible, since the answer leaves that
               // optional field out.
               return i.DeviceName + " " + i.DeviceType + " " + i.Country + " [" + i.CreatedAt +
                      "]";
             });
       },
       {{"GET", kApp + "/device-login/info?code=ABCD-1234", kAccountHeaders(), std::nullopt}},
       "Телефон android RU []"},
      {"sign-in info keeps what came with a refusal",
       {{"GET " + kApp + "/device-login/info",
         {404, R"({"device_name":"Old","error":"expired"})"}}},
       [](Client& c) {
         // "ab-c" loses its hyphen and becomes "ABC", which is not eight characters long and so is
         // not split. The name decoded from the 404 must appear next to the error.
         return partial<DeviceLoginInfo>(GetDeviceLoginInfo(c, bg, "tok", "hw-1", "ab-c"),
                                         [](const DeviceLoginInfo& i) { return i.DeviceName; });
       },
       {{"GET", kApp + "/device-login/info?code=ABC", kAccountHeaders(), std::nullopt}},
       "Old | error: api: не найдено (expired)"},
      {"devices",
       {{"GET " + kApp + "/devices",
         {200, R"({"devices":[{"hwid":"a","name":"A","type":"windows","current":true},
                              {"hwid":"b","name":"B","type":"ios","last_seen":"2026-01-01"}],"limit":3})"}}},
       [](Client& c) {
         return show<DeviceList>(Devices(c, bg, "tok", "hw-1"), [](const DeviceList& l) {
           std::string s = "limit=" + std::to_string(l.Limit);
           for (const auto& d : l.Devices) {
             // Each device omits a different optional field: the first has no last_seen, which
             // shows as "//", and the second no current, which must read false.
             s += fmt::format(" {}/{}/{}/{}/{}", d.Hwid, d.Name, d.Type, d.LastSeen, d.Current);
           }
           return s;
         });
       },
       {{"GET", kApp + "/devices", kAccountHeaders(), std::nullopt}},
       "limit=3 a/A/windows//true b/B/ios/2026-01-01/false"},
      {"remove a device",
       {{"POST " + kApp + "/devices/remove", {200, "{}"}}},
       [](Client& c) { return show(RemoveDevice(c, bg, "tok", "hw-1", "hw-other")); },
       {{"POST", kApp + "/devices/remove", kAccountHeaders(), R"({"hwid":"hw-other"})"}},
       "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    script(tc.site);
    size_t before = requests();
    // Set for the polls, which send it. The calls that take a hwid argument must send that one
    // instead, and the expected headers tell the two apart.
    client_.LoginHwid = "HW-LOGIN";
    EXPECT_EQ(tc.call(client_), tc.want);
    auto s = seen();
    // Also proves that polling makes a single request for each call and leaves the repeating to
    // the caller.
    ASSERT_EQ(s.size() - before, tc.sent.size());
    for (size_t i = 0; i < tc.sent.size(); i++) expectSent(s[before + i], tc.sent[i]);
  }
}

// Covers the calls made with a token. Several cases pair an error status with a filled record, to
// hold the rule that Decoded results keep what the site sent along with a refusal.
TEST_P(EndpointTest, AccountCalls) {
  // The link in the cabinet case must have the host of the scripted site, or OwnSiteURL would
  // refuse it. The port is added for a realistic link; it is not compared.
  const std::string site = "https://127.0.0.1:" + port();
  // The limit is 1 GiB, 1073741824 bytes. The optional dates, reason and trial_active are left
  // out, and the record must decode without them.
  const std::string planJSON =
      R"({"available":true,"active":false,"limit_bytes":1073741824,"used_bytes":5,"trial_available":true,"trial_days":7})";
  auto bearer = kAccountHeaders();
  // The repeated activation sends the token twice, as the usual account header and as bearer. The
  // first request must not have the bearer form, which the 405 case checks.
  bearer["authorization"] = "Bearer tok";
  // The activation cases fix when the call is repeated. A 405 leads to a GET whose record replaces
  // the first, with 9 bytes used; a 503 followed by a failed GET returns the first record and the
  // first error; a 403 sends one request and stops.
  std::vector<Case> cases = {
      {"free plan",
       {{"GET " + kApp + "/free", {200, planJSON}}},
       [](Client& c) { return partial<FreePlan>(Free(c, bg, "tok", "hw-1"), plan); },
       {{"GET", kApp + "/free", kAccountHeaders(), std::nullopt}},
       "avail=true active=false limit=1073741824 used=5 trial=true/7"},
      {"activate",
       {{"POST " + kApp + "/free/activate", {200, R"({"active":true})"}}},
       [](Client& c) { return partial<FreePlan>(ActivateFree(c, bg, "tok", "hw-1"), plan); },
       {{"POST", kApp + "/free/activate", kAccountHeaders(), "{}"}},
       "avail=false active=true limit=0 used=0 trial=false/0"},
      {"activate refused as POST is asked again as GET",
       {{"POST " + kApp + "/free/activate", {405, ""}},
        {"GET " + kApp + "/free/activate", {200, R"({"active":true,"used_bytes":9})"}}},
       [](Client& c) { return partial<FreePlan>(ActivateFree(c, bg, "tok", "hw-1"), plan); },
       {{"POST", kApp + "/free/activate", {{"authorization", std::nullopt}}, "{}"},
        {"GET", kApp + "/free/activate", bearer, std::nullopt}},
       "avail=false active=true limit=0 used=9 trial=false/0"},
      {"activate: a failed GET leaves the first answer",
       {{"POST " + kApp + "/free/activate", {503, R"({"reason":"x","available":true})"}},
        {"GET " + kApp + "/free/activate", {500, ""}}},
       [](Client& c) { return partial<FreePlan>(ActivateFree(c, bg, "tok", "hw-1"), plan); },
       {{"POST", kApp + "/free/activate", {}, "{}"},
        {"GET", kApp + "/free/activate", bearer, std::nullopt}},
       "avail=true active=false limit=0 used=0 trial=false/0 | error: api: сервис временно "
       "недоступен"},
      {"activate refused with 403 is not repeated",
       {{"POST " + kApp + "/free/activate", {403, R"({"error":"no_free"})"}}},
       [](Client& c) { return partial<FreePlan>(ActivateFree(c, bg, "tok", "hw-1"), plan); },
       {{"POST", kApp + "/free/activate", {}, "{}"}},
       "avail=false active=false limit=0 used=0 trial=false/0 | error: api: устройство отозвано "
       "(no_free)"},
      {"trial with a refusal keeps the record",
       {{"POST " + kApp + "/free/trial",
         {409, R"({"error":"used","reason":"trial_used","trial_days":7})"}}},
       [](Client& c) { return partial<FreePlan>(StartTrial(c, bg, "tok", "hw-1"), plan); },
       {{"POST", kApp + "/free/trial", kAccountHeaders(), "{}"}},
       "avail=false active=false limit=0 used=0 trial=false/7 | error: used"},
      {"nudge",
       {{"POST " + kApp + "/free/nudge", {200, ""}}},
       [](Client& c) { return show(FreeNudge(c, bg, "tok", "hw-1", "day3", "shown")); },
       {{"POST", kApp + "/free/nudge", kAccountHeaders(), R"({"stage":"day3","action":"shown"})"}},
       "ok"},
      {"referral",
       {{"GET " + kApp + "/referral",
         {200,
          R"({"url":"https://x/r/1","code":"R1","invited":4,"activated":2,"reward":"месяц"})"}}},
       [](Client& c) {
         // The brackets show that the terms, absent from the answer, come out empty, while the
         // optional reward is filled.
         return show<Referral>(GetReferral(c, bg, "tok", "hw-1"), [](const Referral& r) {
           return fmt::format("{} {} {} {} {} [{}]", r.URL, r.Code, r.Invited, r.Activated,
                              r.Reward, r.Terms);
         });
       },
       {{"GET", kApp + "/referral", kAccountHeaders(), std::nullopt}},
       "https://x/r/1 R1 4 2 месяц []"},
      {"referral without a link",
       {{"GET " + kApp + "/referral", {200, R"({"code":"R1"})"}}},
       [](Client& c) {
         // The formatter would print "R1", so if the check for the link were lost, the case would
         // fail with that code in place of the error.
         return show<Referral>(GetReferral(c, bg, "tok", "hw-1"),
                               [](const Referral& r) { return r.Code; });
       },
       {{"GET", kApp + "/referral", kAccountHeaders(), std::nullopt}},
       "error: api: сайт не вернул ссылку приглашения"},
      {"cabinet link to the site",
       {{"POST " + kApp + "/cabinet-link", {200, R"({"url":")" + site + R"(/cabinet?otl=1"})"}}},
       [](Client& c) { return token(CabinetLink(c, bg, "tok", "hw-1", "/cabinet")); },
       {{"POST", kApp + "/cabinet-link", kAccountHeaders(), R"({"redirect":"/cabinet"})"}},
       site + "/cabinet?otl=1"},
      {"cabinet link elsewhere",
       {{"POST " + kApp + "/cabinet-link", {200, R"({"url":"https://evil.example/cabinet"})"}}},
       [](Client& c) { return token(CabinetLink(c, bg, "tok", "hw-1", "/tariffs")); },
       {{"POST", kApp + "/cabinet-link", kAccountHeaders(), R"({"redirect":"/tariffs"})"}},
       "error: api: сайт вернул чужую ссылку кабинета"},
      {"logout",
       {{"POST " + kApp + "/logout", {200, ""}}},
       [](Client& c) { return show(Logout(c, bg, "tok", "hw-1")); },
       {{"POST", kApp + "/logout", kAccountHeaders(), R"({"hwid":"hw-1"})"}},
       "ok"},
      {"delete the account",
       {{"POST " + kApp + "/account/delete", {200, R"({"purge_after":"2026-02-01"})"}}},
       [](Client& c) {
         // The result is the date alone, with no error part, because the deletion was accepted.
         return partial<std::string>(DeleteAccount(c, bg, "tok", "hw-1"),
                                     [](const std::string& s) { return s; });
       },
       {{"POST", kApp + "/account/delete", kAccountHeaders(), R"({"confirm":true,"hwid":"hw-1"})"}},
       "2026-02-01"},
      {"delete the account: refused, date kept",
       {{"POST " + kApp + "/account/delete", {429, R"({"purge_after":"2026-03-01"})"}}},
       [](Client& c) {
         // The same call refused with 429: the date must still come back, followed by the error. A
         // version returning Result would lose it.
         return partial<std::string>(DeleteAccount(c, bg, "tok", "hw-1"),
                                     [](const std::string& s) { return s; });
       },
       {{"POST", kApp + "/account/delete", {}, R"({"confirm":true,"hwid":"hw-1"})"}},
       "2026-03-01 | error: api: превышен лимит запросов"},
      {"account e-mail",
       {{"GET " + kApp + "/account", {200, R"({"account":{"email":"me@x.ru"}})"}}},
       [](Client& c) { return "[" + token(AccountEmail(c, bg, "tok", "hw-1")) + "]"; },
       {{"GET", kApp + "/account", kAccountHeaders(), std::nullopt}},
       "[me@x.ru]"},
      {"account e-mail null",
       {{"GET " + kApp + "/account", {200, R"({"account":{"email":null}})"}}},
       [](Client& c) { return "[" + token(AccountEmail(c, bg, "tok", "hw-1")) + "]"; },
       {{"GET", kApp + "/account", kAccountHeaders(), std::nullopt}},
       "[]"},
      {"account e-mail without an account",
       {{"GET " + kApp + "/account", {200, R"({"other":1})"}}},
       [](Client& c) { return "[" + token(AccountEmail(c, bg, "tok", "hw-1")) + "]"; },
       {{"GET", kApp + "/account", kAccountHeaders(), std::nullopt}},
       "[]"},
      {"servers: the token only",
       {{"GET " + kApp + "/servers",
         {200,
          R"({"servers":[{"id":"1","name":"Амстердам","country_code":"NL"},{"id":"2","name":"B","country_code":"DE"}]})"}}},
       [](Client& c) {
         return show<std::vector<Server>>(Servers(c, bg, "tok"), [](const std::vector<Server>& l) {
           std::string s;
           // The space after each server, the last one included, is part of the expected text.
           for (const auto& v : l) s += v.ID + ":" + v.Name + ":" + v.CountryCode + " ";
           return s;
         });
       },
       {{"GET", kApp + "/servers", noDevice({{"x-app-token", "tok"}, {"x-hwid", std::nullopt}}),
         std::nullopt}},
       "1:Амстердам:NL 2:B:DE "},
  };
  // LoginHwid is not set here, since these calls take the hardware id as an argument or, as with
  // the server list, send none.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    script(tc.site);
    size_t before = requests();
    EXPECT_EQ(tc.call(client_), tc.want);
    auto s = seen();
    // For the activation cases this tells one request from two, which the result alone does not
    // always show.
    ASSERT_EQ(s.size() - before, tc.sent.size());
    for (size_t i = 0; i < tc.sent.size(); i++) expectSent(s[before + i], tc.sent[i]);
  }
}

// What the site sends can be wrong in type, cut short or far too long; each
// gives the decoding error for its path and nothing crashes.
TEST_P(EndpointTest, BadAnswersGiveDecodeErrors) {
  // Each body breaks decoding at another point: a number for a text, a string cut off before its
  // end, an array for an object, and a token of 5 << 20, that is 5242880, characters.
  struct Bad {
    std::string name;
    std::string body;
  } bodies[] = {
      {"wrong type", R"({"token":5})"},
      {"truncated", R"({"token":"T)"},
      {"not an object", R"(["T"])"},
      {"huge", R"({"token":")" + std::string(5 << 20, 'a') + R"("})"},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    // For the device list the bad body is placed under "devices", so the outer object may be sound
    // while the list inside it is not.
    script({{"POST " + kApp + "/token", {200, b.body}},
            {"GET " + kApp + "/devices", {200, R"({"devices":)" + b.body + "}"}},
            {"GET " + kApp + "/free", {200, b.body}}});
    auto r = LoginKey(client_, bg, "a");
    // Stops the test here if the call succeeded, because the lines below read the error of a
    // failed result.
    ASSERT_FALSE(r);
    // Compares the start of the message, up to and including the path. What follows differs with
    // the kind of damage.
    EXPECT_TRUE(r.error().Message().starts_with("api: не разобрать ответ /api/public/app/token: "))
        << r.error().Message();
    auto d = Devices(client_, bg, "tok", "hw");
    ASSERT_FALSE(d);
    EXPECT_TRUE(
        d.error().Message().starts_with("api: не разобрать ответ /api/public/app/devices: "))
        << d.error().Message();
  }
  // A free plan whose counts are texts.
  script({{"GET " + kApp + "/free", {200, R"({"available":true,"used_bytes":"many"})"}}});
  auto f = Free(client_, bg, "tok", "hw");
  // "available" was decoded before "used_bytes" failed, and the partly filled record is returned
  // with the error instead of being cleared.
  EXPECT_TRUE(f.value.Available);
  EXPECT_TRUE(f.err.Message().starts_with("api: не разобрать ответ /api/public/app/free: "))
      << f.err.Message();
}

// Works through the separators one kind at a time. The Cyrillic row shows that lower-casing and
// the letter test go beyond ASCII, and the row of digits and punctuation that a key without
// letters becomes empty.
TEST(NormalizeKey, CanonicalWords) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Alpha,BETA\tgamma-delta   epsilon", "alpha beta gamma delta epsilon"},
      {"  ЯБЛОКО Груша  ", "яблоко груша"},
      {"word1word", "word word"},
      {"one\n\ntwo,,three", "one two three"},
      {"123 ,.-", ""},
      {"", ""},
  };
  // The input is printed on a failure, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(NormalizeKey(c.in), c.want) << c.in;
}

// The two links end the code in different ways, by the next parameter and by a fragment. The
// nine-letter row shows that a length other than eight is returned whole, neither cut nor split.
TEST(DeviceLoginCode, FromCodesAndLinks) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://site.example/login?c=abcd1234&utm=x", "ABCD-1234"},
      {"https://site.example/l?x=1&c=wxyz9876#frag", "WXYZ-9876"},
      {" ab-c 12d ", "ABC12D"},
      {"abcd-efgh", "ABCD-EFGH"},
      {"c=abcd1234", "CABCD1234"},  // no "/": taken whole
      {"ABCDEFGHI", "ABCDEFGHI"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceLoginCode(c.in), c.want) << c.in;
}

TEST(OwnSiteURL, OnlyTheSiteAndItsSubdomainsOverHTTPS) {
  Client c;
  // Capitals and a port in the base address check that the comparison ignores both: links with
  // another port or none must still match.
  c.BaseURL = "https://Jux.Example:8443";
  // The refused rows each break one rule: a host that merely ends in the same letters, plain http,
  // user information before the host, the site's name used as the front of another domain, and
  // links without a host.
  struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://jux.example/cabinet", true},
      {"https://JUX.example:444/x", true},
      {"https://lk.jux.example/cabinet?t=1", true},
      {"https://evil-jux.example/cabinet", false},
      {"https://eviljux.example/", false},
      {"http://jux.example/cabinet", false},
      {"https://user:pw@jux.example/", false},
      {"https://jux.example.evil.ru/", false},
      {"/cabinet", false},
      {"https:///cabinet", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(OwnSiteURL(c, tc.url), tc.want) << tc.url;
}

TEST(CabinetFallback, PricingForTariffs) {
  Client c;
  // The trailing slash is deliberate: joined as it stands, it would double the one that starts the
  // path.
  c.BaseURL = "https://jux.example/";
  EXPECT_EQ(CabinetFallback(c, "/tariffs"), "https://jux.example/pricing");
  // Any path other than "/tariffs" must be appended unchanged.
  EXPECT_EQ(CabinetFallback(c, "/cabinet/devices"), "https://jux.example/cabinet/devices");
  // at() throws for an unknown name, so a renamed page fails the test instead of adding an empty
  // entry. The map holds "/tariffs"; the change to "/pricing" belongs to the fallback alone.
  EXPECT_EQ(CabinetPages.at("devices"), "/cabinet/devices");
  EXPECT_EQ(CabinetPages.at("tariffs"), "/tariffs");
}

}  // namespace
// Bool() supplies false and true, so each fixture test above runs twice, with protocolName giving
// the two runs their names.
INSTANTIATE_TEST_SUITE_P(Protocols, EndpointTest, ::testing::Bool(), protocolName);

}  // namespace jux::api
