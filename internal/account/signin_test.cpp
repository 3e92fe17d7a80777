/*
 * Runs sign-in, profile import and subscription status on an Account wired to a scripted HTTPS
 * server and a state folder, then checks both what the server was sent and what ended up on disk.
 * Sign-in tests queue the server's answers first with site() or handle(), call login(), and read
 * the outcome back through seen(), load() or fileText(). They pin down which failures stop a
 * sign-in and which become a warning, and at which step the saved state may change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/account/site_fixture_test.h"
#include "lib/base/timefmt.h"

namespace jux::account {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The host in Endpoint matters to the import test: a profile imported without a name is stored
// under one that contains this host.
const char kConf[] = R"([Interface]
PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=
Address = 10.8.0.2/32

[Peer]
PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=
Endpoint = vpn.example.com:51820
AllowedIPs = 0.0.0.0/0
)";

class SignInTest : public SiteTest {
 protected:
  // Answers the token call and the device registration that follows it. A tokenStatus other than
  // 200 gets a body without a token, so site(401) is a refusal, while site(200, 500) grants the
  // token and fails the registration.
  void site(int tokenStatus, int registerStatus = 200) {
    script({{"POST /api/public/app/token",
             {tokenStatus,
              tokenStatus == 200 ? R"({"token":"T1"})" : R"({"error":"bad_credentials"})"}},
            {"POST /api/public/app/device/register", {registerStatus, "{}"}}});
  }
  // Starts from JSON text, so the request's field names are covered too. A body that does not
  // decode is recorded as a failure, yet Login still runs.
  base::Result<apiserver::LoginResult> login(std::string body) {
    apiserver::LoginRequest req;
    EXPECT_TRUE(base::DecodeJSON(body, req));
    return acct_.Login(bg_, req);
  }
};

TEST_F(SignInTest, KeyWinsOverEmailAndTheSignInIsCompleted) {
  // Left over from an earlier account: after the sign-in the new login notice must be the sole one
  // in the list.
  state::Notices old;
  old.Items.push_back({"site-1", clock_.Now(), {}, "Old account's notice"});
  ASSERT_TRUE(old.Save());
  site(200);
  // Both kinds of credentials are given at once. The request must then go out with method "key"
  // and without an email field.
  auto r = login(
      R"({"email":"me@example.com","password":"pw","key":"  Alpha beta GAMMA delta epsilon zeta eta theta iota kappa lambda mu  "})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->LoggedIn);
  EXPECT_EQ(r->Device, "Test PC");
  EXPECT_EQ(r->Warning, "");

  auto sent = seen();
  // One token request and one registration. This has to be an ASSERT because sent[0] is indexed
  // below.
  ASSERT_EQ(sent.size(), 2u);
  auto body = *base::ParseJSON(sent[0].body);
  EXPECT_EQ(body["method"], "key");
  EXPECT_FALSE(body.contains("email"));
  state::State st = load();
  EXPECT_EQ(st.AppToken, "T1");
  EXPECT_EQ(sent[0].header.Get("x-hwid"), st.Hwid);  // the id the site saw is the one saved
  EXPECT_EQ(sawRequests("POST /api/public/app/device/register"), 1);

  auto notices = state::LoadNotices().Items;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].ID.starts_with("local-login-"));
  EXPECT_EQ(notices[0].Title, "Вход в аккаунт");
  EXPECT_EQ(notices[0].Text, "На этом устройстве: Test PC");
}

TEST_F(SignInTest, EmailSignInAndRefusalsLeaveTheStateAlone) {
  state::State st;
  // Both fields are set beforehand so that a refused sign-in that wrote anything would show up in
  // the comparison of the file's text.
  st.BaseURL = "https://old.example";
  st.Email = "keep@example.com";
  save(st);
  std::string before = fileText();

  // A plain http site is turned down with 400 before the network is touched, hence the zero
  // requests.
  auto bad = login(R"({"key":"x","site":"http://x.example"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "адрес сайта — только https://");
  ASSERT_NE(apiserver::ErrorOf(bad.error()), nullptr);
  EXPECT_EQ(apiserver::ErrorOf(bad.error())->Code, 400);
  EXPECT_EQ(requests(), 0u);

  site(401);
  // The saved address is old.example, so the host seen by the server proves that the site named in
  // the request was the one asked.
  std::string other = "https://localhost:" + port();
  auto refused = login(R"({"email":"me@example.com","password":"pw","site":")" + other + R"("})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), api::ErrUnauthorized)) << refused.error().Message();
  // The site given in a refused request is not saved either.
  EXPECT_EQ(fileText(), before);
  auto body = *base::ParseJSON(seen().back().body);
  EXPECT_EQ(body["method"], "email");
  EXPECT_EQ(body["email"], "me@example.com");
  EXPECT_EQ(body["password"], "pw");
  EXPECT_EQ(seen().back().host, "localhost:" + port());

  site(200);
  auto ok = login(R"({"email":"me@example.com","password":"pw","site":")" + other + R"("})");
  ASSERT_TRUE(ok) << ok.error().Message();
  // Success moves BaseURL to the requested site, but the typed email is not stored. FetchAccount
  // writes that field from the site's answer.
  EXPECT_EQ(load().BaseURL, other);
  EXPECT_EQ(load().Email, "keep@example.com");
}

TEST_F(SignInTest, AnUnwritableStateAfterTheSiteAcceptedReportsTheErrorAndRegistersNothing) {
  save(state::State{});
  // A handler is used here instead of site() because the disk has to change while the token
  // request is being answered.
  handle([this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path == "/api/public/app/token") {
      // The file turns into a folder between the site's answer and the save.
      fs::remove(root_ / "dir" / "state.json");
      // By now Login has already read the state, so this breaks the save that follows and not the
      // load.
      fs::create_directory(root_ / "dir" / "state.json");
      api::reply(w, 200, R"({"token":"T1"})");
      return;
    }
    api::reply(w, 200, "{}");
  });
  state::Notices old;
  old.Items.push_back({"site-1", clock_.Now()});
  ASSERT_TRUE(old.Save());
  auto r = login(R"({"key":"k"})");
  // The Result holds a value although the sign-in failed: the failure travels in Error with
  // LoggedIn false.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->LoggedIn);
  EXPECT_NE(r->Error, "");
  // The notices are replaced only once the token is saved, so the old list must come through
  // unchanged.
  EXPECT_EQ(state::LoadNotices(), old);
  EXPECT_EQ(sawRequests("POST /api/public/app/device/register"), 0);
}

TEST_F(SignInTest, RegistrationOrDeviceFailuresAreWarnings) {
  // The token is granted and the registration fails. The sign-in still counts, with the token
  // saved and the problem put in Warning.
  site(200, 500);
  auto r = login(R"({"key":"k"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->LoggedIn);
  EXPECT_NE(r->Warning, "");
  EXPECT_EQ(load().AppToken, "T1");

  // Without device details there is nothing to register, so the count of registrations stays at
  // one and the hook's message becomes the warning.
  deviceFails_ = true;
  site(200);
  r = login(R"({"key":"k"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->LoggedIn);
  EXPECT_EQ(r->Warning, "устройство: модель не прочитать");
  EXPECT_EQ(sawRequests("POST /api/public/app/device/register"), 1);  // only the first sign-in's
}

TEST_F(SignInTest, BrokenStateAnswers500BeforeAnyRequest) {
  writeFile("{");
  // Both calls return the same Result type, so one loop can check that each reports 500 for the
  // unreadable state.
  for (auto r : {login(R"({"key":"k"})"), acct_.VerifyCode(bg_, "a@b", "1")}) {
    ASSERT_FALSE(r);
    ASSERT_NE(apiserver::ErrorOf(r.error()), nullptr);
    EXPECT_EQ(apiserver::ErrorOf(r.error())->Code, 500);
  }
  EXPECT_FALSE(acct_.RequestCode(bg_, "a@b"));
  EXPECT_EQ(requests(), 0u);
}

TEST_F(SignInTest, ImportsLandInProfilesDirAndBrokenFilesAreSkipped) {
  int changes = 0;
  // Counts the notifications: one for each import or removal that succeeds, none for those that
  // fail.
  acct_.Changed = [&] { changes++; };
  // The name is trimmed and its slash replaced, " a/b " giving "a_b", so it cannot point into a
  // subfolder.
  auto p = acct_.Import(" a/b ", kConf);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "a_b");
  EXPECT_EQ(readText("profiles.d/a_b.conf"), kConf);
  // The file contains a private key, so only its owner may read or write it.
  EXPECT_EQ(fs::status(root_ / "dir" / "profiles.d" / "a_b.conf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto unnamed = acct_.Import("", kConf);
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(fs::exists(root_ / "dir" / "profiles.d" / "AmneziaWG vpn.example.com.conf"));
  EXPECT_EQ(changes, 2);

  auto bad = acct_.Import("x", "not a configuration");
  ASSERT_FALSE(bad);
  EXPECT_EQ(changes, 2);

  // Three entries the listing must pass over: a folder with the right extension, an incomplete
  // configuration, and a valid one with the wrong extension.
  fs::create_directory(root_ / "dir" / "profiles.d" / "folder.conf");
  std::ofstream(root_ / "dir" / "profiles.d" / "broken.conf") << "[Interface]\n";
  std::ofstream(root_ / "dir" / "profiles.d" / "note.txt") << kConf;
  auto own = OwnProfiles();
  std::vector<std::string> names;
  for (const auto& o : own) {
    EXPECT_TRUE(o.Own);
    names.push_back(o.Name);
  }
  // ElementsAre checks the order as well, which directory iteration alone does not guarantee.
  EXPECT_THAT(names, ElementsAre("AmneziaWG vpn.example.com", "a_b"));

  // Takes the name as typed and cleans it as Import does. The second call finds no file, fails,
  // and raises no notification.
  auto removed = acct_.RemoveImport("a/b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "a_b");
  EXPECT_EQ(changes, 3);
  EXPECT_FALSE(acct_.RemoveImport("a/b"));
  EXPECT_EQ(changes, 3);
}

TEST_F(SignInTest, SubscriptionStatus) {
  EXPECT_FALSE(SubscriptionStatus());
  state::Subscription sub;
  sub.Body = "vless://x";
  sub.Title = "Pro";
  sub.Used = 1;
  sub.Total = 2;
  // This is 2024-05-01 10:20:30.250 UTC; the quarter second is dropped in the JSON below.
  sub.Expire = base::Time(std::chrono::milliseconds(1'714'558'830'250));
  ASSERT_TRUE(state::SaveSubscription(sub));
  base::Time fetched = state::LoadSubscription()->At;  // stamped by the save
  auto s = SubscriptionStatus();
  ASSERT_TRUE(s);
  // Comparing the whole string also shows that the subscription's Body is not part of the status.
  EXPECT_EQ(base::EncodeJSON(*base::ToJSON(*s)),
            R"({"title":"Pro","expire":"2024-05-01T10:20:30Z","used":1,"total":2,"updated":")" +
                base::FormatRFC3339(fetched) + R"("})");
}

}  // namespace
}  // namespace jux::account
