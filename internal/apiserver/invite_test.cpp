/*
 * Exercises the invite routes over the fixture's server, with a recording Inviter in place of the
 * real account. Each test sets the stand's fields to choose the next answer, sends requests with
 * call, then checks the status, the body, the recorded calls and the captured log. taken and
 * takeLog empty what they return, so a check covers just what happened since the previous one, and
 * their order within a test matters. The last test calls badLoginCode directly and needs no
 * server.
 */
#include "internal/apiserver/invite.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/api/api.h"
#include "internal/apiserver/server_fixture_test.h"
#include "lib/base/log.h"

namespace jux::apiserver {
namespace {

// Records every call with its argument; err fails every call.
class InviterStand : public Inviter {
 public:
  // Like the other overrides, notes the call first and picks the answer second, so a call that err
  // makes fail is still recorded.
  base::Result<api::FreePlan> ActivateFree(const base::Context& ctx) override {
    return give(note("ActivateFree", ctx), plan);
  }
  base::Status ApproveDeviceLogin(const base::Context& ctx, std::string_view code) override {
    return status(note("ApproveDeviceLogin " + std::string(code), ctx));
  }
  base::Result<CabinetAddress> CabinetLink(const base::Context& ctx,
                                           std::string_view page) override {
    // Puts the page into the address, so a test can see from the reply which page was asked for.
    // Fallback is true to tell it from its default.
    return give(note("CabinetLink " + std::string(page), ctx),
                CabinetAddress{"https://jux.example/" + std::string(page), true});
  }
  base::Result<api::DeviceLoginInfo> DeviceLoginInfo(const base::Context& ctx,
                                                     std::string_view code) override {
    return give(note("DeviceLoginInfo " + std::string(code), ctx), info);
  }
  base::Result<api::DeviceList> Devices(const base::Context& ctx) override {
    return give(note("Devices", ctx), devices);
  }
  base::Result<api::FreePlan> Free(const base::Context& ctx) override {
    return give(note("Free", ctx), plan);
  }
  base::Status FreeNudge(const base::Context& ctx, std::string_view stage,
                         std::string_view action) override {
    return status(note("FreeNudge " + std::string(stage) + " " + std::string(action), ctx));
  }
  base::Result<LoginResult> PollDeviceLogin(const base::Context& ctx,
                                            std::string_view code) override {
    return give(note("PollDeviceLogin " + std::string(code), ctx), login);
  }
  base::Result<api::Referral> Referral(const base::Context& ctx) override {
    return give(note("Referral", ctx), referral);
  }
  base::Status RemoveDevice(const base::Context& ctx, std::string_view hwid) override {
    return status(note("RemoveDevice " + std::string(hwid), ctx));
  }
  base::Result<std::string> SignupAnon(const base::Context& ctx) override {
    return give(note("SignupAnon", ctx), words);
  }
  base::Result<api::DeviceLogin> StartDeviceLogin(const base::Context& ctx) override {
    return give(note("StartDeviceLogin", ctx), start);
  }
  base::Result<api::FreePlan> StartTrial(const base::Context& ctx) override {
    return give(note("StartTrial", ctx), plan);
  }

  // Swaps in an empty list under the lock, so the next check starts from nothing.
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  // Time that remained on the context of the latest call, measured when the call came in; empty
  // before the first one. Tests use it to tell which of the two limits a handler set.
  std::optional<base::Duration> lastLeft() {
    std::lock_guard lk(mu);
    return left;
  }

  // The default value tests as no error, so calls succeed until a test assigns one. It then stays
  // in force for later calls until it is replaced.
  base::Error err;
  api::FreePlan plan;
  api::DeviceLoginInfo info;
  api::DeviceList devices;
  LoginResult login{true, "телефон", "", ""};
  api::Referral referral;
  // The sign-up test looks for the last of these words in the log, so it must not occur in an
  // ordinary log line.
  std::string words =
      "один два три четыре пять шесть семь восемь девять десять одиннадцать двенадцать";
  api::DeviceLogin start;

 private:
  // Returns err so that an override can pass the result straight to give or status.
  base::Error note(std::string call, const base::Context& ctx) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
    left = ctx.Remaining();
    return err;
  }
  // Takes the value by copy, so the stand's field stays as it was and the next call can give it
  // again.
  template <class V>
  static base::Result<V> give(const base::Error& e, V v) {
    if (e) return base::Fail(e);
    return v;
  }
  static base::Status status(const base::Error& e) {
    if (e) return base::Fail(e);
    return base::Ok();
  }
  std::mutex mu;  // guards calls and left
  std::vector<std::string> calls;
  std::optional<base::Duration> left;
};

class InviteRoutesTest : public ServerFixture {
 protected:
  void SetUp() override {
    // Installed before start, so lines from the first request on are captured. They are joined
    // without separators, which is enough for the substring searches below.
    base::logging::SetWriter([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_ += line;
    });
    // Routes go into mux_ before the server starts.
    RegisterInvite(mux_, tokenFunc(), i_);
    start();
  }
  void TearDown() override {
    // The fixture is torn down while the writer is still in place. The writer captures this, so it
    // has to be removed before the test object is destroyed.
    ServerFixture::TearDown();
    base::logging::SetWriter(nullptr);
  }
  // Returns the text gathered since the last call and clears it, so one case's lines cannot
  // satisfy the next case's check.
  std::string takeLog() {
    std::lock_guard lk(logMu_);
    return std::exchange(log_, {});
  }

  // The routes hold a reference to it, so changing its fields between requests changes the next
  // answer.
  InviterStand i_;
  std::mutex logMu_;  // guards log_
  std::string log_;
};

TEST_F(InviteRoutesTest, AnonymousSignUp) {
  auto ok = call("POST", "/api/signup/anon");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(base::Json::parse(ok.body)["words"], i_.words);
  std::string log = takeLog();
  EXPECT_NE(log.find("анонимная регистрация: ключ выдан"), std::string::npos);
  // The last of the twelve words stands for them all: the access key must not show up in the log.
  EXPECT_EQ(log.find("двенадцать"), std::string::npos);

  // A rate limit is answered with 401 and its own wording on this route. The unauthorized error
  // and the one made with status 400 keep their own message as the text.
  struct {
    base::Error err;
    int status;
    std::string text;
  } cases[] = {
      {wrapped(api::ErrUnavailable), 502,
       "Нет связи с сервером входа. Проверьте интернет и попробуйте снова"},
      {wrapped(api::ErrUnauthorized), 401, wrapped(api::ErrUnauthorized).Message()},
      {wrapped(api::ErrRateLimited), 401,
       "Слишком много попыток. Подождите минуту и попробуйте снова"},
      {MakeError(400, base::Errorf("не сейчас")), 400, "не сейчас"},
  };
  for (const auto& c : cases) {
    i_.err = c.err;
    auto r = call("POST", "/api/signup/anon");
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.body, base::EncodeJSON(base::Json{{"error", c.text}}) + "\n");
    EXPECT_NE(takeLog().find("анонимная регистрация: " + c.err.Message()), std::string::npos);
  }
  EXPECT_EQ(call("GET", "/api/signup/anon").status, 405);
  // One success and four failures make five calls; the GET was stopped with 405 before reaching
  // the stand.
  EXPECT_EQ(i_.taken().size(), 5u);
}

TEST_F(InviteRoutesTest, FreePlanAlwaysHasItsTenKeys) {
  // The exact text of a default plan. It pins the order of the keys and that false, 0 and "" are
  // written out, not dropped.
  const char* empty =
      R"({"available":false,"active":false,"limitBytes":0,"usedBytes":0,"resetsAt":"",)"
      R"("reason":"","trialAvailable":false,"trialDays":0,"trialActive":false,"trialUntil":""})";
  for (const char* method : {"GET", "POST"}) {
    auto r = call(method, "/api/free");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, body(empty));
  }
  i_.plan.Active = true;
  // 10 << 30 is 10,737,418,240, more than 32 bits hold, so a narrowing on the way to JSON would
  // show.
  i_.plan.LimitBytes = 10LL << 30;
  i_.plan.TrialDays = 3;
  auto act = call("POST", "/api/free/activate");
  EXPECT_EQ(act.status, 200);
  auto j = base::Json::parse(act.body);
  EXPECT_EQ(j["limitBytes"], 10LL << 30);
  EXPECT_EQ(j["active"], true);
  EXPECT_EQ(j["trialDays"], 3);
  EXPECT_EQ(j.size(), 10u);
  EXPECT_NE(takeLog().find("бесплатный тариф включён"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/free/trial").status, 200);
  EXPECT_NE(takeLog().find("пробная подписка включена"), std::string::npos);
  // The two Free entries are the GET and the POST of the loop above: reading the plan takes either
  // method.
  EXPECT_EQ(i_.taken(), (std::vector<std::string>{"Free", "Free", "ActivateFree", "StartTrial"}));

  for (const char* path : {"/api/free/activate", "/api/free/trial"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, body(R"({"error":"нужен POST"})"));
  }
  // A wrong method must not switch on a plan or a trial, so neither refused GET may have made a
  // call.
  EXPECT_TRUE(i_.taken().empty());

  // Nobody signed in: the account's refusal, with its own text.
  i_.err = wrapped(api::ErrUnauthorized);
  for (const char* path : {"/api/free", "/api/free/activate", "/api/free/trial"}) {
    auto r = call("POST", path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, base::EncodeJSON(base::Json{{"error", i_.err.Message()}}) + "\n");
  }
  // Looks for two labels although three paths failed, since /api/free logs nothing of its own.
  std::string log = takeLog();
  EXPECT_NE(log.find("бесплатный тариф: " + i_.err.Message()), std::string::npos);
  EXPECT_NE(log.find("пробная подписка: " + i_.err.Message()), std::string::npos);
  // Built from the message of ErrNotFound without wrapping it, so the special reply has to be
  // found through the text.
  i_.err = base::Errorf("{}: missing", api::ErrNotFound.Message());
  auto nf = call("GET", "/api/free");
  EXPECT_EQ(nf.status, 502);
  EXPECT_EQ(nf.body, body(R"({"error":"На сайте это ещё не включено — попробуйте позже"})"));
}

TEST_F(InviteRoutesTest, NudgeChecksItsWordsAndNeverFails) {
  const std::string letters17(17, 'a');
  // In order: an underscore, a digit, a capital, an empty word, a missing word, 17 letters where
  // 16 is the limit, an object that is never closed, and an array instead of an object.
  const std::string bad[] = {
      R"({"stage":"trial_end","action":"shown"})",
      R"({"stage":"a1","action":"shown"})",
      R"({"stage":"Abc","action":"shown"})",
      R"({"stage":"","action":"shown"})",
      R"({"stage":"limit"})",
      R"({"stage":"limit","action":")" + letters17 + R"("})",
      R"({"stage":"limit","action":"shown")",
      R"([1])",
      // Valid JSON, but its end lies past the first 1,024 bytes.
      R"({"stage":"limit","action":"shown","pad":")" + std::string(1100, 'x') + R"("})",
  };
  for (const auto& b : bad) {
    auto r = call("POST", "/api/free/nudge", b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(r.body, body(R"({"error":"bad request"})"));
  }
  // None of the refused bodies may have led to a call.
  EXPECT_TRUE(i_.taken().empty());

  // The stand now refuses, yet the replies below must stay 200, because the handler drops the
  // result of the nudge.
  i_.err = wrapped(api::ErrUnauthorized);
  // Sixteen letters is the longest word accepted, the other side of the 17-letter case above.
  for (const std::string& action : {std::string("shown"), std::string(16, 'z')}) {
    auto r = call("POST", "/api/free/nudge", R"({"stage":"limit","action":")" + action + R"("})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body(R"({"ok":true})"));
  }
  EXPECT_EQ(i_.taken(), (std::vector<std::string>{"FreeNudge limit shown",
                                                  "FreeNudge limit " + std::string(16, 'z')}));
  // The refusal is not logged either.
  EXPECT_EQ(takeLog().find(i_.err.Message()), std::string::npos);
  EXPECT_EQ(call("GET", "/api/free/nudge").status, 405);
}

TEST_F(InviteRoutesTest, DevicesAndTheirRemoval) {
  // Limit is set while the list stays empty, so the reply shows "devices" as [] and not null.
  i_.devices.Limit = 5;
  auto none = call("GET", "/api/devices");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, body(R"({"devices":[],"limit":5})"));
  // The second device has an empty last_seen and is not current; the reply below leaves both keys
  // out for it.
  i_.devices.Devices = {{"h1", "ноутбук", "windows", "2026-12-01T10:00:00Z", true},
                        {"h2", "телефон", "android", "", false}};
  auto two = call("POST", "/api/devices");
  EXPECT_EQ(two.body, body(R"({"devices":[{"hwid":"h1","name":"ноутбук","type":"windows",)"
                           R"("last_seen":"2026-12-01T10:00:00Z","current":true},)"
                           R"({"hwid":"h2","name":"телефон","type":"android"}],"limit":5})"));
  {
    // Devices gets the 30-second limit. What remains must lie above 15 seconds, or the handler
    // could have used the short limit instead.
    auto left = i_.lastLeft();
    ASSERT_TRUE(left);
    EXPECT_LE(*left, kSiteLimit);
    EXPECT_GT(*left, kShortSiteLimit);
  }

  auto rm = call("POST", "/api/devices/remove", R"({"hwid":"  h2\t"})");
  EXPECT_EQ(rm.status, 200);
  EXPECT_EQ(rm.body, body(R"({"ok":true})"));
  // Blank after trimming, no key at all, and not JSON: all three get the same answer.
  for (const char* b : {R"({"hwid":"  "})", "{}", "x"}) {
    auto r = call("POST", "/api/devices/remove", b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(r.body, body(R"({"error":"нет устройства"})"));
  }
  // The refused bodies add nothing, and the removal carries the id without its spaces and tab.
  EXPECT_EQ(i_.taken(), (std::vector<std::string>{"Devices", "Devices", "RemoveDevice h2"}));

  // The one error serves both routes, and each has to log it under its own label.
  i_.err = wrapped(api::ErrDeviceLimit);
  EXPECT_EQ(call("GET", "/api/devices").status, 403);
  EXPECT_EQ(call("POST", "/api/devices/remove", R"({"hwid":"h1"})").status, 403);
  std::string log = takeLog();
  EXPECT_NE(log.find("устройства: " + i_.err.Message()), std::string::npos);
  EXPECT_NE(log.find("отвязка устройства: " + i_.err.Message()), std::string::npos);
}

TEST_F(InviteRoutesTest, CabinetLinkPages) {
  // No "to", an empty "to" and a named page; the first two must end as the same call.
  for (const char* target :
       {"/api/cabinet-link", "/api/cabinet-link?to=", "/api/cabinet-link?to=devices"}) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target;
  }
  EXPECT_EQ(i_.taken(), (std::vector<std::string>{"CabinetLink tariffs", "CabinetLink tariffs",
                                                  "CabinetLink devices"}));
  auto ok = call("GET", "/api/cabinet-link?to=cabinet");
  // The handler lists url first, but the keys come out in alphabetical order, so fallback leads in
  // the expected text.
  EXPECT_EQ(ok.body, body(R"({"fallback":true,"url":"https://jux.example/cabinet"})"));
  {
    // An upper bound is enough here: a 30-second limit would leave more than 15 seconds.
    auto left = i_.lastLeft();
    ASSERT_TRUE(left);
    EXPECT_LE(*left, kShortSiteLimit);
  }
  // Stands for an account that does not know the page. The handler has no list of pages, so the
  // message comes from the call and is passed on in the reply.
  i_.err = base::Errorf("неизвестная страница кабинета {}", "\"x\"");
  auto unknown = call("GET", "/api/cabinet-link?to=x");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body, body(R"({"error":"неизвестная страница кабинета \"x\""})"));
  // This route answers a failure without logging it.
  EXPECT_EQ(takeLog().find("неизвестная"), std::string::npos);
}

TEST_F(InviteRoutesTest, ReferralAndStartCarryTheirQR) {
  i_.referral = {"https://jux.example/r/AB12", "AB12", 3, 1, "месяц в подарок", ""};
  auto ref = call("GET", "/api/referral");
  EXPECT_EQ(ref.status, 200);
  auto j = base::Json::parse(ref.body);
  EXPECT_EQ(j["url"], "https://jux.example/r/AB12");
  EXPECT_EQ(j["invited"], 3);
  EXPECT_EQ(j["terms"], "");
  // A QR symbol of version v is 17 + 4v modules wide. The 26-byte link takes version 2, hence 25
  // rows.
  EXPECT_EQ(j["qr"]["size"], 25);
  EXPECT_EQ(j["qr"]["rows"].size(), 25u);

  i_.start = {"AB12-CD34", "https://jux.example/l?c=AB12CD34", 300, 3};
  auto st = call("POST", "/api/login-device/start");
  EXPECT_EQ(st.status, 200);
  j = base::Json::parse(st.body);
  EXPECT_EQ(j["code"], "AB12-CD34");
  EXPECT_EQ(j["expiresIn"], 300);
  EXPECT_EQ(j["interval"], 3);
  // The 32-byte link needs version 3: 17 + 4 * 3 = 29.
  EXPECT_EQ(j["qr"]["size"], 29);

  // An empty link still has its symbol.
  i_.referral.URL = "";
  ref = call("GET", "/api/referral");
  // Version 1, the smallest symbol: 17 + 4 = 21.
  EXPECT_EQ(base::Json::parse(ref.body)["qr"]["size"], 21);

  // A text no symbol holds: the reply goes out without its QR code.
  i_.referral.URL = "https://jux.example/r/" + std::string(2400, 'x');
  // Drops the earlier lines, so the "QR: " found below comes from the request that follows.
  takeLog();
  ref = call("GET", "/api/referral");
  EXPECT_EQ(ref.status, 200);
  EXPECT_TRUE(base::Json::parse(ref.body)["qr"].is_null());
  EXPECT_NE(takeLog().find("QR: "), std::string::npos);

  i_.err = wrapped(api::ErrUnauthorized);
  EXPECT_EQ(call("GET", "/api/referral").status, 401);
  EXPECT_EQ(call("POST", "/api/login-device/start").status, 401);
  std::string log = takeLog();
  EXPECT_NE(log.find("приглашение: " + i_.err.Message()), std::string::npos);
  EXPECT_NE(log.find("вход по QR: " + i_.err.Message()), std::string::npos);
}

TEST_F(InviteRoutesTest, DeviceSignInPoll) {
  // A link with the code in its c parameter and another parameter after it, a spaced lower-case
  // code, and the final form. All three must reach the account as AB12-CD34.
  for (const char* code : {"https://s/l?c=ab12cd34&x=1", "ab12 cd34", "AB12-CD34"}) {
    auto r = call("POST", "/api/login-device/poll", base::EncodeJSON(base::Json{{"code", code}}));
    EXPECT_EQ(r.status, 200) << code;
    EXPECT_EQ(r.body, body(R"({"loggedIn":true,"device":"телефон"})"));
  }
  EXPECT_EQ(i_.taken(), std::vector<std::string>(3, "PollDeviceLogin AB12-CD34"));
  // A blank code, no key, and cut-off JSON; each is answered by readCode and makes no call.
  for (const char* b : {R"({"code":" "})", "{}", "{"}) {
    auto r = call("POST", "/api/login-device/poll", b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(r.body, body(R"({"error":"нет кода"})"));
  }
  EXPECT_TRUE(i_.taken().empty());

  // The poll worked but the sign-in was not saved. That is still a 200, with loggedIn false and
  // the reason in error, while the empty device name is left out.
  i_.login = {false, "", "", "не удалось сохранить вход"};
  EXPECT_EQ(call("POST", "/api/login-device/poll", R"({"code":"x"})").body,
            body(R"({"loggedIn":false,"error":"не удалось сохранить вход"})"));

  // A null reply means that only the status is checked. The rate limit goes through
  // writeSiteFailure here and gives 429, unlike in the anonymous sign-up.
  struct {
    base::Error err;
    int status;
    const char* reply;
  } cases[] = {
      {wrapped(api::ErrLoginPending), 202, R"({"pending":true})"},
      {wrapped(api::ErrLoginExpired), 410,
       R"({"error":"Код истёк — покажем новый","expired":true})"},
      {wrapped(api::ErrRateLimited), 429, nullptr},
  };
  for (const auto& c : cases) {
    i_.err = c.err;
    auto r = call("POST", "/api/login-device/poll", R"({"code":"ab12cd34"})");
    EXPECT_EQ(r.status, c.status) << c.err.Message();
    if (c.reply) {
      EXPECT_EQ(r.body, body(c.reply));
    }
  }
  std::string log = takeLog();
  // Waiting must leave no trace in the log, while the rate limit from the same loop must.
  EXPECT_EQ(log.find("вход ещё не подтверждён"), std::string::npos);
  EXPECT_NE(log.find("вход по QR, опрос: " + wrapped(api::ErrRateLimited).Message()),
            std::string::npos);
}

TEST_F(InviteRoutesTest, DeviceSignInInfoAndApproval) {
  // The empty third field is missing from the expected reply.
  i_.info = {"Pixel", "android", "", "2026-12-14T20:00:00Z"};
  auto info = call("POST", "/api/login-device/info", R"({"code":" ab12 cd34"})");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, body(R"({"device_name":"Pixel","device_type":"android",)"
                            R"("created_at":"2026-12-14T20:00:00Z"})"));
  // One of the two spaces is the separator from the stand's note, the other the code's own leading
  // space: this route hands the code on untrimmed.
  EXPECT_EQ(i_.taken(), std::vector<std::string>{"DeviceLoginInfo  ab12 cd34"});
  {
    auto left = i_.lastLeft();
    ASSERT_TRUE(left);
    EXPECT_LE(*left, kShortSiteLimit);
  }
  auto noCode = call("POST", "/api/login-device/info", R"({"code":""})");
  EXPECT_EQ(noCode.status, 400);
  EXPECT_EQ(noCode.body, body(R"({"error":"нужен код"})"));

  auto ok = call("POST", "/api/login-device/approve", R"({"code":"ab12-cd34"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, body(R"({"ok":true})"));
  // Approval, in contrast, sends the normalised code.
  EXPECT_EQ(i_.taken(), std::vector<std::string>{"ApproveDeviceLogin AB12-CD34"});
  EXPECT_EQ(call("POST", "/api/login-device/approve", "{}").body, body(R"({"error":"нет кода"})"));

  // A plain error with the status only in its text, which is all badLoginCode has to go by.
  i_.err = base::Errorf("api: код 410 (код устарел)");
  auto gone = call("POST", "/api/login-device/approve", R"({"code":"ab12cd34"})");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body,
            body(R"({"error":"Код устарел или неверный — получите новый на экране устройства"})"));
  // The original error is logged even though the user sees the general 410 text.
  EXPECT_NE(takeLog().find("подтверждение входа: api: код 410"), std::string::npos);
  // Its text does not match badLoginCode, so it takes the ordinary mapping to 403.
  i_.err = wrapped(api::ErrDeviceLimit);
  EXPECT_EQ(call("POST", "/api/login-device/approve", R"({"code":"ab12cd34"})").status, 403);
  // Info failures are answered without a log line.
  i_.err = wrapped(api::ErrUnauthorized);
  EXPECT_EQ(call("POST", "/api/login-device/info", R"({"code":"x"})").status, 401);
  // The log was last emptied before the device-limit approval, so that line is searched too and
  // its text must hold no Latin x.
  EXPECT_EQ(takeLog().find("x"), std::string::npos);
  for (const char* path : {"/api/login-device/info", "/api/login-device/approve",
                           "/api/login-device/poll", "/api/login-device/start"})
    EXPECT_EQ(call("GET", path).status, 405) << path;
}

// Each false row lacks one condition: no "not_found" or "invalid" after the prefix, a prefix that
// does not open the text, another status number, and no text at all.
TEST(BadLoginCode, SiteWaysOfSayingExpired) {
  struct {
    std::string text;
    bool bad;
  } cases[] = {
      {"api: код 410", true},
      {"сайт: code expired", true},
      {"api: не найдено: not_found", true},
      {"api: не найдено (invalid code)", true},
      {"api: не найдено", false},
      {"обёртка: api: не найдено: invalid", false},
      {"api: код 409", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(badLoginCode(base::Error::New(c.text)), c.bad) << c.text;
  // A wrapped error's message includes the inner one, so "код 410" is found although the text
  // opens with other words.
  EXPECT_TRUE(badLoginCode(base::Errorf("подтверждение").Wrap(base::Errorf("код 410"))));
}

}  // namespace
}  // namespace jux::apiserver
