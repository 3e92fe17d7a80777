/*
 * Runs the account operations against a scripted site with a test clock and a state folder of the
 * process's own. Tests sign in by writing a token straight into the state file, script the site's
 * answers, call acct_ and then check the result, the requests seen and what was saved to state and
 * notices. The referral test installs its own handler instead, so that it can hold a refresh open
 * at the site.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/account/site_fixture_test.h"

namespace jux::account {
namespace {

using std::chrono::minutes;
using ::testing::ElementsAre;

const std::string kApp = "/api/public/app";

class InviteTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // The cache outlives a test, and signIn() reuses the token "T1", so without this a record from
    // an earlier test would be served.
    resetReferralCache();
  }
  // Changes the token and hardware id in the saved state and keeps its other fields. The id is
  // fixed, so switching from "T1" to "T2" changes the account but not the device.
  void signIn(std::string token = "T1") {
    state::State st = state::Load().value_or(state::State{});
    st.AppToken = std::move(token);
    st.Hwid = "0123456789abcdef0123456789abcdef";
    save(st);
  }
};

TEST_F(InviteTest, EverySignedInOperationRefusesWithoutATokenBeforeAnyRequest) {
  save(state::State{});
  // Device login and anonymous sign-up are absent because they work without a token. "tariffs" is
  // a known page on purpose: an unknown one would fail on its name before the token is looked at.
  std::vector<std::pair<std::string, std::function<base::Error()>>> ops = {
      {"Referral", [&] { return base::ErrOf(acct_.Referral(bg_)); }},
      {"CabinetLink", [&] { return base::ErrOf(acct_.CabinetLink(bg_, "tariffs")); }},
      {"ApproveDeviceLogin",
       [&] { return base::ErrOf(acct_.ApproveDeviceLogin(bg_, "ABCD-EFGH")); }},
      {"DeviceLoginInfo", [&] { return acct_.DeviceLoginInfo(bg_, "ABCD-EFGH").err; }},
      {"Devices", [&] { return base::ErrOf(acct_.Devices(bg_)); }},
      {"RemoveDevice", [&] { return base::ErrOf(acct_.RemoveDevice(bg_, "x")); }},
      {"Free", [&] { return acct_.Free(bg_).err; }},
      {"ActivateFree", [&] { return acct_.ActivateFree(bg_).err; }},
      {"StartTrial", [&] { return acct_.StartTrial(bg_).err; }},
      {"FreeNudge", [&] { return base::ErrOf(acct_.FreeNudge(bg_, "s", "a")); }},
      {"SupportCode", [&] { return base::ErrOf(acct_.SupportCode(bg_)); }},
      {"SupportMessages", [&] { return acct_.SupportMessages(bg_, "").err; }},
      {"SendSupportMessage", [&] { return acct_.SendSupportMessage(bg_, "hi", "m1").err; }},
  };
  for (const auto& [name, op] : ops) {
    base::Error err = op();
    EXPECT_TRUE(base::Is(err, api::ErrUnauthorized)) << name << ": " << err.Message();
    EXPECT_EQ(err.Message(), "api: неверный или отозванный токен") << name;
  }
  EXPECT_EQ(requests(), 0u);
  // The token is checked before Device is called, so the refusal costs no device lookup either.
  EXPECT_EQ(deviceCalls_, 0);
}

TEST_F(InviteTest, ReferralIsCachedAndRefreshedOnceInTheBackground) {
  signIn();
  // The handler may still be unlocking as the test's body ends: what it
  // touches is its own.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Open at first, so the foreground fetch passes straight through.
    bool release = true;
    int served = 0;
  };
  auto g = std::make_shared<Gate>();
  handle([g](netio::ResponseWriter& w, const netio::ServerRequest&) {
    std::unique_lock lock(g->mu);
    g->cv.wait(lock, [&] { return g->release; });
    // The count goes into the URL, so a returned record tells which request it came from.
    g->served++;
    api::reply(w, 200,
               R"({"url":"https://site.example/r/)" + std::to_string(g->served) +
                   R"(","code":"C","invited":1})");
  });
  auto first = acct_.Referral(bg_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->URL, "https://site.example/r/1");

  // Ten minutes is past the five-minute freshness, so the next read is stale.
  clock_.Advance(minutes(10));
  {
    std::lock_guard lock(g->mu);
    g->release = false;  // the refresh hangs at the site
  }
  // Both calls must return while the site holds the refresh: the first starts it, the second finds
  // it running. Both get the old record, r/1.
  auto a = acct_.Referral(bg_);
  auto b = acct_.Referral(bg_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->URL, "https://site.example/r/1");
  EXPECT_EQ(b->URL, "https://site.example/r/1");
  {
    std::lock_guard lock(g->mu);
    g->release = true;
  }
  g->cv.notify_all();
  // The gate has to be open before this wait, since the refresh it waits for is held in the
  // handler. Afterwards the cache holds the new record.
  WaitBackground();
  // One first fetch plus one refresh; two stale reads did not make it 3.
  EXPECT_EQ(g->served, 2);
  // The refresh stamped the record with the current clock time, so this read is fresh and sends
  // nothing.
  EXPECT_EQ(acct_.Referral(bg_)->URL, "https://site.example/r/2");
  EXPECT_EQ(g->served, 2);

  signIn("T2");  // another account: fetched at once with the caller's context
  EXPECT_EQ(acct_.Referral(bg_)->URL, "https://site.example/r/3");
  EXPECT_EQ(seen().back().header.Get("x-app-token"), "T2");
}

TEST_F(InviteTest, CabinetLinkFallsBackToThePlainPage) {
  // Asked before signing in: the page error wins over the missing token.
  auto unknown = acct_.CabinetLink(bg_, "foo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "неизвестная страница кабинета \"foo\"");
  signIn();
  script({{"POST " + kApp + "/cabinet-link", {403, R"({"error":"forbidden"})"}}});
  auto plain = acct_.CabinetLink(bg_, "tariffs");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Plain);
  // The 403 for the one-time link turns into a plain address on the same site.
  EXPECT_EQ(plain->URL, server_->URL() + "/pricing");
  EXPECT_EQ(acct_.CabinetLink(bg_, "devices")->URL, server_->URL() + "/cabinet/devices");
}

TEST_F(InviteTest, DevicesMarksThisOneAndRemovalAddsANotice) {
  signIn();
  // Placed in the scripted list as the second device, the one that should come back marked as
  // current.
  std::string me = load().Hwid;
  script({{"GET " + kApp + "/devices",
           {200, R"({"devices":[{"hwid":"other","name":"Phone","type":"ios"},{"hwid":")" + me +
                     R"("}],"limit":3})"}},
          {"POST " + kApp + "/devices/remove", {200, "{}"}}});
  auto list = acct_.Devices(bg_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Limit, 3);
  EXPECT_FALSE(list->Devices[0].Current);
  EXPECT_TRUE(list->Devices[1].Current);

  ASSERT_TRUE(acct_.RemoveDevice(bg_, "other"));
  auto items = state::LoadNotices().Items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Title, "Устройство отвязано");
  // The notice is worded from the list entry read before the removal; type "ios" is shown as
  // iPhone.
  EXPECT_EQ(items[0].Text, "Phone (iPhone)");

  ASSERT_TRUE(acct_.RemoveDevice(bg_, "unknown"));  // still asked, no notice
  EXPECT_EQ(sawRequests("POST " + kApp + "/devices/remove"), 2);
  EXPECT_EQ(state::LoadNotices().Items.size(), 1u);
}

TEST_F(InviteTest, ApprovalWithoutInformationStillApprovesAndExpectsTheDevice) {
  signIn();
  script({{"POST " + kApp + "/device-login/approve", {200, "{}"}}});  // the info route answers 404
  // A whole link is accepted as the code: c=abcd2345 is sent to the site as "ABCD-2345".
  ASSERT_TRUE(acct_.ApproveDeviceLogin(bg_, "https://site.example/l?c=abcd2345"));
  auto body = *base::ParseJSON(seen().back().body);
  EXPECT_EQ(body["code"], "ABCD-2345");
  state::Notices n = state::LoadNotices();
  ASSERT_EQ(n.Items.size(), 1u);
  EXPECT_EQ(n.Items[0].Title, "Вы впустили устройство по QR");
  // With no name or type known, the notice falls back to the plain word for a device.
  EXPECT_EQ(n.Items[0].Text, "устройство");
  // The clock has not moved, so the window is exactly 15 minutes from the approval.
  EXPECT_EQ(n.ExpectUntil, clock_.Now() + minutes(15));
}

TEST_F(InviteTest, DeviceLoginOnASignedOutDevice) {
  script(
      {{"POST " + kApp + "/device-login",
        {200,
         R"({"code":"ABCD-2345","url":"https://site.example/l?c=ABCD2345","expires_in":300,"interval":1})"}},
       {"POST " + kApp + "/device-login/poll", {200, R"({"token":"T9"})"}},
       {"POST " + kApp + "/device/register", {200, "{}"}}});
  auto start = acct_.StartDeviceLogin(bg_);
  ASSERT_TRUE(start) << start.error().Message();
  // The site's answer says 1, but the caller is told to poll no faster than every 5.
  EXPECT_EQ(start->Interval, 5);
  // Starting the login has already saved the hardware id and device name, though there is no token
  // yet.
  state::State st = load();
  EXPECT_EQ(st.Hwid.size(), 32u);
  EXPECT_EQ(st.DeviceName, "Test PC");
  EXPECT_EQ(st.AppToken, "");

  auto done = acct_.PollDeviceLogin(bg_, "ABCD-2345");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->LoggedIn);
  EXPECT_EQ(load().AppToken, "T9");
  // The poll signs in under the id saved at the start, so the site deals with one device
  // throughout.
  EXPECT_EQ(load().Hwid, st.Hwid);
}

TEST_F(InviteTest, AnonymousSignUpRotatesTheIdOnlyWhenSignedOut) {
  script({{"POST " + kApp + "/signup/anon", {200, R"({"words":"a b c d e f g h i j k l"})"}}});
  state::State st;
  st.Hwid = "old";
  save(st);
  auto key = acct_.SignupAnon(bg_);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, "a b c d e f g h i j k l");
  std::string fresh = load().Hwid;
  EXPECT_NE(fresh, "old");
  EXPECT_EQ(seen().back().header.Get("x-hwid"), fresh);  // saved before the request
  // Sign-up only hands over the words; the device stays signed out.
  EXPECT_EQ(load().AppToken, "");

  // With a token present the id must survive, as it belongs to the account already signed in.
  signIn();
  std::string mine = load().Hwid;
  ASSERT_TRUE(acct_.SignupAnon(bg_));
  EXPECT_EQ(load().Hwid, mine);
}

TEST_F(InviteTest, FreePlanChangesSignalTheProfiles) {
  signIn();
  int changes = 0;
  acct_.Changed = [&] { changes++; };
  script({{"POST " + kApp + "/free/activate", {200, R"({"available":true,"active":true})"}},
          {"POST " + kApp + "/free/trial", {409, R"({"error":"trial_used","reason":"used"})"}}});
  auto on = acct_.ActivateFree(bg_);
  EXPECT_FALSE(on.err);
  EXPECT_TRUE(on.value.Active);
  EXPECT_EQ(changes, 1);
  auto trial = acct_.StartTrial(bg_);
  EXPECT_TRUE(trial.err);
  // The 409 comes back as an error, so the count stays at 1 from the activation.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace jux::account
