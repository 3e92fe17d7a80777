#include "internal/apiserver/account.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "internal/api/api.h"
#include "internal/apiserver/server_fixture_test.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::apiserver {
namespace {

// Records every call in order; each result is set by the test.
class AccountStand : public Account, public Logouter, public AccountDeleter {
 public:
  base::Result<core::Profile> Import(std::string_view name, std::string_view text) override {
    // Noted before err is looked at, so failed calls are recorded too. The bar keeps name and text
    // apart, with their white space visible.
    note("Import " + std::string(name) + "|" + std::string(text));
    if (err) return base::Fail(err);
    return profile;
  }
  base::Result<LoginResult> Login(const base::Context& ctx, const LoginRequest& req) override {
    // All four request fields are recorded, so a value landing in the wrong one shows up.
    note("Login " + req.Key + "|" + req.Email + "|" + req.Password + "|" + req.Site, ctx);
    if (err) return base::Fail(err);
    return login;
  }
  base::Result<std::string> RemoveImport(std::string_view name) override {
    note("RemoveImport " + std::string(name));
    if (err) return base::Fail(err);
    // The prefix and the trimming make the result differ from the argument, so a test can tell
    // which of the two the route put in its reply.
    return std::string("safe-") + std::string(base::TrimSpace(name));
  }
  api::Decoded<int64_t> RequestCode(const base::Context& ctx, std::string_view email) override {
    note("RequestCode " + std::string(email), ctx);
    // Wait and error travel together, as a refused code request may still name a wait.
    return {wait, err};
  }
  base::Result<apiserver::Settings> Settings() override {
    note("Settings");
    if (err) return base::Fail(err);
    return settings;
  }
  base::Result<apiserver::Settings> UpdateSettings(const SettingsUpdate& up) override {
    note("UpdateSettings");
    if (err) return base::Fail(err);
    // Only the kill switch is applied; an update without it returns the settings unchanged.
    if (up.KillSwitch) settings.KillSwitch = *up.KillSwitch;
    return settings;
  }
  base::Result<LoginResult> VerifyCode(const base::Context& ctx, std::string_view email,
                                       std::string_view code) override {
    note("VerifyCode " + std::string(email) + "|" + std::string(code), ctx);
    if (err) return base::Fail(err);
    return login;
  }
  base::Status Logout(const base::Context& ctx) override {
    note("Logout", ctx);
    if (err) return base::Fail(err);
    return base::Ok();
  }
  base::Status DeleteAccount(const base::Context& ctx) override {
    note("DeleteAccount", ctx);
    if (err) return base::Fail(err);
    return base::Ok();
  }

  // The limit is read at the call: the route cancels its context after.
  void note(std::string call, const base::Context& ctx = {}) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
    // Calls noted without a context have no deadline and add nothing here. lastLeft then keeps the
    // value of the last call that had one.
    if (auto d = ctx.Deadline()) {
      deadlines.push_back(*d);
      lastLeft = ctx.Remaining();
    }
  }
  // Returns the calls so far and starts afresh. The deadlines are cleared as well, so a test must
  // look at them before it calls this; lastLeft stays.
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    deadlines.clear();
    return std::exchange(calls, {});
  }

  std::mutex mu;  // guards calls, deadlines and lastLeft
  std::vector<std::string> calls;
  std::vector<base::Time> deadlines;
  std::optional<base::Duration> lastLeft;

  // One error for all the calls; while it is empty they succeed.
  base::Error err;
  int64_t wait = 0;
  // Signed in by default, with a device but no warning or error.
  LoginResult login{true, "ноутбук", "", ""};
  core::Profile profile;
  apiserver::Settings settings;
};

class AccountRoutesTest : public ServerFixture {
 protected:
  void SetUp() override {
    // Log lines are gathered in log_, where the tests search for texts that must, or must not, be
    // there.
    base::logging::SetWriter([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_ += line;
    });
    RegisterAccount(mux_, tokenFunc(), a_);
    // Notes into the stand's list, so its place before Logout or DeleteAccount can be checked.
    // disconnectErr_ fails it apart from the account's own err.
    auto disconnect = [this](const base::Context& ctx) -> base::Status {
      a_.note("disconnect", ctx);
      if (disconnectErr_) return base::Fail(disconnectErr_);
      return base::Ok();
    };
    auto drop = [this] { a_.note("drop"); };
    RegisterLogout(mux_, tokenFunc(), disconnect, a_, drop);
    RegisterDeleteAccount(mux_, tokenFunc(), disconnect, a_, drop);
    // The routes are all in the mux before the server starts.
    start();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    // The writer captures this, so it has to be taken off before the fixture is destroyed.
    base::logging::SetWriter(nullptr);
  }
  // Empties the log, so that a line from an earlier case cannot satisfy a later check.
  std::string takeLog() {
    std::lock_guard lk(logMu_);
    return std::exchange(log_, {});
  }

  AccountStand a_;
  base::Error disconnectErr_;
  std::mutex logMu_;  // guards log_
  std::string log_;
};

// Both sides of each change of unit. 7140 s is exactly 1 h 59 min, one second more carries into 2
// h, and 90061 s is 25 h and 61 s, shown as 2 min since hours are not turned into days.
TEST(WaitText, SpansOfTime) {
  struct {
    int64_t s;
    const char* want;
  } cases[] = {{0, "0 с"},       {59, "59 с"},  {60, "1 мин"},        {61, "2 мин"},
               {3599, "60 мин"}, {3600, "1 ч"}, {3601, "1 ч 1 мин"},  {7140, "1 ч 59 мин"},
               {7141, "2 ч"},    {7200, "2 ч"}, {90061, "25 ч 2 мин"}};
  for (const auto& c : cases) EXPECT_EQ(waitText(c.s), c.want) << c.s;
}

// Runs the same errors through both ways of signing in. They share status and text except for
// refused credentials, where each route has its own fallback.
TEST_F(AccountRoutesTest, SignInFailuresAndResults) {
  const std::string keyFallback = "Неверный ключ доступа или пароль";
  const std::string codeFallback =
      "Неверный или устаревший код. Проверьте письмо или запросите новый";
  // The rate-limited row expects 401, as loginErrorCode has no case for it; the row made with
  // MakeError keeps its own 400.
  struct {
    base::Error err;
    int status;
    std::string login, verify;  // texts of the two routes
  } cases[] = {
      {wrapped(api::ErrUnavailable), 502,
       "Нет связи с сервером входа. Проверьте интернет и попробуйте снова",
       "Нет связи с сервером входа. Проверьте интернет и попробуйте снова"},
      {wrapped(api::ErrUnauthorized), 401, keyFallback, codeFallback},
      {wrapped(api::ErrRateLimited), 401,
       "Слишком много попыток. Подождите минуту и попробуйте снова",
       "Слишком много попыток. Подождите минуту и попробуйте снова"},
      {MakeError(400, base::Errorf("адрес сайта не подходит")), 400, "адрес сайта не подходит",
       "адрес сайта не подходит"},
      {base::Errorf("что-то иное"), 401, "что-то иное", "что-то иное"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    a_.err = c.err;
    // The key has spaces on both sides, to show that this route does not trim.
    auto l = call("POST", "/api/login", R"({"key":"  слово слово  ","password":"секрет"})");
    EXPECT_EQ(l.status, c.status);
    // The reply is the encoded object followed by a newline.
    EXPECT_EQ(l.body, base::EncodeJSON(base::Json{{"error", c.login}}) + "\n");
    auto v = call("POST", "/api/login-code/verify", R"({"email":" a@b.ru ","code":" 123456 "})");
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.body, base::EncodeJSON(base::Json{{"error", c.verify}}) + "\n");
    // The request reaches the account as received; the code check trims.
    EXPECT_EQ(a_.taken(), (std::vector<std::string>{"Login   слово слово  ||секрет|",
                                                    "VerifyCode a@b.ru|123456"}));
    std::string log = takeLog();
    // The log holds the original error even where the user got a fallback text.
    EXPECT_NE(log.find("вход по ключу: " + c.err.Message()), std::string::npos) << log;
    EXPECT_NE(log.find("вход, проверка кода: " + c.err.Message()), std::string::npos) << log;
    // Neither the password nor the words of the key may reach the log.
    EXPECT_EQ(log.find("секрет"), std::string::npos);
    EXPECT_EQ(log.find("слово"), std::string::npos);
  }

  // With the error cleared the stand returns its login field.
  a_.err = {};
  auto ok = call("POST", "/api/login", R"({"key":"k"})");
  EXPECT_EQ(ok.status, 200);
  // An empty warning and an empty error are left out of the reply.
  EXPECT_EQ(ok.body, body(R"({"loggedIn":true,"device":"ноутбук"})"));
  {
    auto left = a_.lastLeft;
    // Fails if no call had a deadline; the time left cannot exceed the route's limit.
    ASSERT_TRUE(left);
    EXPECT_LE(*left, kSignInLimit);
  }
  a_.login = {true, "ноутбук", "устройство не записано", ""};
  // The empty object is enough here, because the route does not check for a blank address or code.
  EXPECT_EQ(call("POST", "/api/login-code/verify", "{}").body,
            body(R"({"loggedIn":true,"device":"ноутбук","warning":"устройство не записано"})"));
  // Signed in on the site but not stored here: still 200, with the error alone.
  a_.login = {false, "ноутбук", "w", "не удалось сохранить вход"};
  // Neither the device nor the warning "w" may show up in these replies.
  for (const char* path : {"/api/login", "/api/login-code/verify"}) {
    auto r = call("POST", path, "{}");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, body(R"({"loggedIn":false,"error":"не удалось сохранить вход"})")) << path;
  }
  // Throws away the calls made so far, so the check at the end covers the broken bodies alone.
  a_.taken();
  for (const char* path : {"/api/login", "/api/login-code/verify"}) {
    // JSON cut off after the colon: decoding fails and the account is not called.
    auto r = call("POST", path, R"({"key":)");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, body(R"({"error":"некорректный запрос"})"));
  }
  EXPECT_TRUE(a_.taken().empty());
}

// Covers each branch of writeCodeRequestFailure, with and without a wait where the text depends on
// it, and the success.
TEST_F(AccountRoutesTest, CodeRequest) {
  // err and wait are set independently: success carries 60 s, while a failure may have a wait or
  // zero.
  struct {
    base::Error err;
    int64_t wait;
    int status;
    const char* reply;
  } cases[] = {
      {{}, 60, 200, R"({"retryAfter":60,"sent":true})"},
      {wrapped(api::ErrCodeSent), 30, 429,
       R"({"error":"Код уже отправлен. Новый можно запросить через 30 с","reason":"cooldown","retryAfter":30})"},
      {wrapped(api::ErrCodeSent), 0, 429,
       R"({"error":"Код уже отправлен. Проверьте почту","reason":"cooldown","retryAfter":0})"},
      {wrapped(api::ErrRateLimited), 3601, 429,
       R"({"error":"Слишком много запросов кода. Попробуйте через 1 ч 1 мин","reason":"rate_limited","retryAfter":3601})"},
      {wrapped(api::ErrRateLimited), 0, 429,
       R"({"error":"Слишком много запросов кода. Попробуйте позже","reason":"rate_limited","retryAfter":0})"},
      {wrapped(api::ErrSendFailed), 0, 502,
       R"({"error":"Не удалось отправить письмо на этот адрес. Попробуйте позже или войдите по QR-коду с устройства, где вы уже вошли","reason":"send_failed"})"},
      {base::Errorf("сломалось"), 5, 502, R"({"error":"сломалось","retryAfter":5})"},
      {MakeError(400, base::Errorf("плохой адрес")), 0, 400,
       R"({"error":"плохой адрес","retryAfter":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    a_.err = c.err;
    a_.wait = c.wait;
    // The \n is a JSON escape, so the address arrives with a real line feed, which is trimmed
    // along with the spaces.
    auto r = call("POST", "/api/login-code/request", R"({"email":"  user@mail.ru\n"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, body(c.reply));
    EXPECT_EQ(a_.taken(), std::vector<std::string>{"RequestCode user@mail.ru"});
    // The success row has no error, so there is no log line to look for.
    if (c.err) {
      EXPECT_NE(takeLog().find("вход, запрос кода: " + c.err.Message()), std::string::npos);
    }
  }
  // A blank address, a missing one, text that is not JSON and an empty body all give the same 400.
  for (const char* bad : {R"({"email":"  "})", "{}", "нет", ""}) {
    auto r = call("POST", "/api/login-code/request", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, body(R"({"error":"укажите адрес почты"})"));
  }
  // None of the four bodies reached the account.
  EXPECT_TRUE(a_.taken().empty());
}

TEST_F(AccountRoutesTest, Settings) {
  a_.settings.LanProxy = {true, 1080, "me", "pw"};
  // PUT is treated as a read: the body asks for the kill switch, yet the reply still has it off.
  for (const char* method : {"GET", "PUT"}) {
    auto r = call(method, "/api/settings", R"({"killSwitch":true})");
    EXPECT_EQ(r.status, 200) << method;
    auto j = base::Json::parse(r.body);
    EXPECT_EQ(j["killSwitch"], false);
    EXPECT_EQ(j["lanProxy"]["pass"], "pw");
  }
  // Both methods led to Settings, not UpdateSettings.
  EXPECT_EQ(a_.taken(), (std::vector<std::string>{"Settings", "Settings"}));

  // The same body sent by POST does change the setting.
  auto up = call("POST", "/api/settings", R"({"killSwitch":true})");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(base::Json::parse(up.body)["killSwitch"], true);
  EXPECT_EQ(a_.taken(), std::vector<std::string>{"UpdateSettings"});

  // A string where a boolean belongs fails the decoding, so the account sees no update.
  auto bad = call("POST", "/api/settings", R"({"killSwitch":"да"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, body(R"({"error":"некорректный запрос"})"));
  EXPECT_TRUE(a_.taken().empty());

  // A value the account refuses is its failure, answered 500 with its text.
  a_.err = base::Errorf("неизвестный DNS: {}", base::Quote("x"));
  // The quotes inside the message come back escaped in the JSON reply.
  auto refused = call("POST", "/api/settings", R"({"tunnel":{"dns":"x"}})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, body(R"({"error":"неизвестный DNS: \"x\""})"));
  // A code carried by the error replaces the route's fallback of 500, for reads as well.
  a_.err = MakeError(409, base::Errorf("занято"));
  EXPECT_EQ(call("GET", "/api/settings").status, 409);
}

// Covers both methods of the import route: what reaches the account, what is refused earlier, and
// how failures map to a status.
TEST_F(AccountRoutesTest, ImportAndRemove) {
  a_.profile.Name = "мой WG";
  a_.profile.Transport = "wireguard";
  a_.profile.Protocol = "wireguard";
  // The spaces around the name are kept on the way to the account; the reply has the stand's
  // profile name instead, without them.
  auto ok = call("POST", "/api/profiles/import", R"({"name":" мой WG ","text":"[Interface]\n"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, body(R"({"masked":false,"name":"мой WG","transport":"wireguard"})"));
  EXPECT_EQ(a_.taken(), std::vector<std::string>{"Import  мой WG |[Interface]\n"});

  // Blank text, no text, broken JSON and an empty body are told apart neither by status nor by
  // message.
  for (const char* bad : {R"({"name":"x","text":" \n "})", R"({"name":"x"})", "[", ""}) {
    auto r = call("POST", "/api/profiles/import", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, body(R"({"error":"нужен текст конфига"})"));
  }
  EXPECT_TRUE(a_.taken().empty());
  // An error without a code becomes 400 here, as a failed import is first taken for a bad
  // configuration.
  a_.err = base::Errorf("конфиг не разобран");
  auto unparsed = call("POST", "/api/profiles/import", R"({"name":"x","text":"мусор"})");
  EXPECT_EQ(unparsed.status, 400);
  EXPECT_EQ(unparsed.body, body(R"({"error":"конфиг не разобран"})"));
  // The error's own 500 wins over that fallback. The request has no name, which the route accepts.
  a_.err = MakeError(500, base::Errorf("диск"));
  EXPECT_EQ(call("POST", "/api/profiles/import", R"({"text":"t"})").status, 500);
  a_.taken();

  a_.err = {};
  // Of two name parameters the first counts. Its %20 is decoded and reaches the account as a
  // space; the reply shows the stand's own result.
  auto removed = call("DELETE", "/api/profiles/import?name=%20wg1&name=other");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, body(R"({"removed":"safe-wg1"})"));
  EXPECT_EQ(a_.taken(), std::vector<std::string>{"RemoveImport  wg1"});
  // A missing name and one made of spaces are both refused before the account is asked.
  for (const char* target : {"/api/profiles/import", "/api/profiles/import?name=%20%20"}) {
    auto r = call("DELETE", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, body(R"({"error":"нужно имя"})"));
  }
  EXPECT_TRUE(a_.taken().empty());
  // The account's own message is withheld from the user, and an error without a code becomes 404.
  a_.err = base::Errorf("open: No such file or directory");
  auto missing = call("DELETE", "/api/profiles/import?name=wg9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, body(R"({"error":"нет такого подключения"})"));
  // A coded error changes the status, but the text stays the same.
  a_.err = MakeError(500, base::Errorf("диск"));
  auto failed = call("DELETE", "/api/profiles/import?name=wg9");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, body(R"({"error":"нет такого подключения"})"));
  a_.taken();

  // The name and text are given, so the method alone causes the refusal.
  for (const char* method : {"PUT", "GET"}) {
    auto r = call(method, "/api/profiles/import?name=x", R"({"text":"t"})");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, body(R"({"error":"POST или DELETE"})"));
  }
  EXPECT_TRUE(a_.taken().empty());
}

// Checks the order of the steps in both routes and what a failure at each of them leaves undone.
TEST_F(AccountRoutesTest, LogoutAndDeletionDisconnectFirstAndStopOnFailure) {
  // GET is turned away before the handler runs, so not even the tunnel is touched.
  for (const char* path : {"/api/logout", "/api/account/delete"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, body(R"({"error":"нужен POST"})"));
  }
  EXPECT_TRUE(a_.taken().empty());

  auto out = call("POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, body(R"({"loggedIn":false})"));
  // One context, one limit, for both calls.
  ASSERT_EQ(a_.deadlines.size(), 2u);
  // Equal deadlines show that the account's call gets what the disconnect left of the limit, not a
  // fresh one.
  EXPECT_EQ(a_.deadlines[0], a_.deadlines[1]);
  // Taken after the deadlines were compared, since taken() clears them. drop comes last, once the
  // account has succeeded.
  EXPECT_EQ(a_.taken(), (std::vector<std::string>{"disconnect", "Logout", "drop"}));
  {
    auto left = a_.lastLeft;
    ASSERT_TRUE(left);
    EXPECT_LE(*left, kLogoutLimit);
  }
  EXPECT_NE(takeLog().find("выход из аккаунта"), std::string::npos);

  auto del = call("POST", "/api/account/delete");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, body(R"({"deleted":true})"));
  // Two again, because taken() cleared the pair from sign-out; drop has no context and adds none.
  ASSERT_EQ(a_.deadlines.size(), 2u);
  EXPECT_EQ(a_.deadlines[0], a_.deadlines[1]);
  EXPECT_EQ(a_.taken(), (std::vector<std::string>{"disconnect", "DeleteAccount", "drop"}));
  {
    auto left = a_.lastLeft;
    ASSERT_TRUE(left);
    // More than 30 s left can only come from the longer limit of deletion; sign-out's could not
    // give it.
    EXPECT_GT(*left, kLogoutLimit);
    EXPECT_LE(*left, kDeleteLimit);
  }

  // A tunnel that will not go down keeps the user signed in.
  disconnectErr_ = base::Errorf("движок занят");
  for (const char* path : {"/api/logout", "/api/account/delete"}) {
    auto r = call("POST", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, body(R"({"error":"Не удалось отключить туннель: движок занят"})"));
    // The list ends at the disconnect: no account call was made and drop did not run.
    EXPECT_EQ(a_.taken(), std::vector<std::string>{"disconnect"});
  }
  // The sign-out route logs a failed disconnect; the deletion route only answers with it.
  std::string log = takeLog();
  EXPECT_NE(log.find("выход: отключение: движок занят"), std::string::npos);

  // The account's failure: the tunnel is down, the profiles stay cached.
  disconnectErr_ = {};
  a_.err = MakeError(400, base::Errorf("вход не выполнен"));
  auto noUser = call("POST", "/api/account/delete");
  EXPECT_EQ(noUser.status, 400);
  EXPECT_EQ(noUser.body, body(R"({"error":"вход не выполнен"})"));
  // The missing "drop" is the point: a failed deletion leaves the cached profiles alone.
  EXPECT_EQ(a_.taken(), (std::vector<std::string>{"disconnect", "DeleteAccount"}));
  EXPECT_NE(takeLog().find("удаление аккаунта: вход не выполнен"), std::string::npos);
  // Wrapped, so the status has to be found through the chain of errors.
  a_.err = wrapped(api::ErrUnauthorized);
  EXPECT_EQ(call("POST", "/api/account/delete").status, 401);
  // A plain error at sign-out becomes 500 and its text is passed on unchanged.
  a_.err = base::Errorf("диск");
  auto failedOut = call("POST", "/api/logout");
  EXPECT_EQ(failedOut.status, 500);
  EXPECT_EQ(failedOut.body, body(R"({"error":"диск"})"));
  a_.taken();
}

}  // namespace
}  // namespace jux::apiserver
