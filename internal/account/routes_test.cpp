// The account behind the local API's routes, against the scripted site.
#include <gtest/gtest.h>

#include "internal/account/routes_fixture_test.h"
#include "internal/apiserver/account.h"
#include "internal/apiserver/invite.h"

namespace jux::account {
namespace {

// Puts the account, invite and logout routes on one mux and drives them over loopback. The two
// logout callbacks append their names to order_ instead of touching a real tunnel, so a test can
// check the sequence of the sign-out.
class AccountRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    apiserver::RegisterAccount(mux_, token(), routes_);
    apiserver::RegisterInvite(mux_, token(), inviter_);
    apiserver::RegisterLogout(
        mux_, token(),
        [this](const base::Context&) {
          order_.push_back("disconnect");
          return base::Ok();
        },
        routes_, [this] { order_.push_back("drop"); });
    // Has to come last: the fixture expects the routes to be registered before it starts serving.
    serve();
  }

  apiserver::AccountOf<Account> routes_{acct_};
  apiserver::InviterOf<Account> inviter_{acct_};
  std::vector<std::string> order_;  // written by the one request at a time
};

// Follows one account from sign-in to sign-out. Bodies are compared byte for byte, including the
// newline that ends each JSON reply.
TEST_F(AccountRoutesTest, SignInByKeyListDevicesAndSignOut) {
  script(
      {{"POST /api/public/app/token", {200, R"({"token":"T1"})"}},
       {"POST /api/public/app/device/register", {200, "{}"}},
       {"GET /api/public/app/devices",
        {200,
         R"({"devices":[{"hwid":"h1","name":"Test PC","type":"windows","current":true}],"limit":3})"}},
       {"POST /api/public/app/logout", {200, "{}"}}});

  // The twelve-word key is sent with a space at either end, and the sign-in must still go through.
  auto in =
      call("POST", "/api/login",
           R"({"key":" alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu "})");
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, R"({"loggedIn":true,"device":"Test PC"})"
                     "\n");
  // The site's token goes into the saved state; the local caller's reply above does not contain
  // it.
  EXPECT_EQ(load().AppToken, "T1");

  auto devs = call("GET", "/api/devices");
  EXPECT_EQ(devs.status, 200);
  EXPECT_EQ(
      devs.body,
      R"({"devices":[{"hwid":"h1","name":"Test PC","type":"windows","current":true}],"limit":3})"
      "\n");

  auto out = call("POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"loggedIn":false})"
                      "\n");
  // The tunnel is taken down before the drop callback runs; swapping the two would fail here.
  EXPECT_EQ(order_, (std::vector<std::string>{"disconnect", "drop"}));
  // Sign-out both clears the saved token and tells the site, exactly once.
  EXPECT_EQ(load().AppToken, "");
  EXPECT_EQ(sawRequests("POST /api/public/app/logout"), 1);

  // Signed out, the account refuses before asking the site.
  size_t asked = requests();
  auto after = call("GET", "/api/devices");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, R"({"error":"api: неверный или отозванный токен"})"
                        "\n");
  EXPECT_EQ(requests(), asked);
}

// A 401 from the site means a wrong key and stays 401. A 503 means the site could not serve the
// request, so the local caller gets 502 and advice to check the connection. The site's own error
// codes, such as maintenance, are replaced by readable text.
TEST_F(AccountRoutesTest, RefusedKeyAndUnreachableSite) {
  script({{"POST /api/public/app/token", {401, R"({"error":"bad_credentials"})"}}});
  auto refused = call("POST", "/api/login", R"({"key":"x"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"Неверный ключ доступа или пароль"})"
                          "\n");

  script({{"POST /api/public/app/token", {503, R"({"error":"maintenance"})"}}});
  auto down = call("POST", "/api/login", R"({"key":"x"})");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body,
            R"({"error":"Нет связи с сервером входа. Проверьте интернет и попробуйте снова"})"
            "\n");
  // Neither failed sign-in may leave a token in the saved state.
  EXPECT_EQ(load().AppToken, "");
}

TEST_F(AccountRoutesTest, CodeRequestKeepsTheSitesWait) {
  script({{"POST /api/public/app/otp/request", {429, R"({"error":"cooldown","retryAfter":90})"}}});
  // The spaces around the address must be gone by the time the site is asked, which the recorded
  // request body confirms below.
  auto sent = call("POST", "/api/login-code/request", R"({"email":" me@example.com "})");
  EXPECT_EQ(sent.status, 429);
  // The text gives 90 seconds as 2 minutes, while retryAfter keeps the exact number for the
  // program that called.
  EXPECT_EQ(
      sent.body,
      R"({"error":"Код уже отправлен. Новый можно запросить через 2 мин","reason":"cooldown","retryAfter":90})"
      "\n");
  // An ASSERT, since the next line indexes the first recorded request and must not run on an empty
  // list.
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(base::ParseJSON(seen()[0].body)->at("email"), "me@example.com");

  // Success also carries the site's retryAfter, so the caller learns the wait without first being
  // refused.
  script({{"POST /api/public/app/otp/request", {200, R"({"retryAfter":60})"}}});
  auto ok = call("POST", "/api/login-code/request", R"({"email":"me@example.com"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"retryAfter":60,"sent":true})"
                     "\n");
}

}  // namespace
}  // namespace jux::account
