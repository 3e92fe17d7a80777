/*
 * Checks the ways an account leaves the device, plus token replacement and the settings reset,
 * against a scripted server. signedIn() writes a full signed-in state, subscription and notice and
 * returns the state as the "before" picture; after a sign-out, expectSignedOut() compares what is
 * on disk with it. The logout test also controls time: it moves the fake clock by hand while the
 * server holds its answer back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/account/site_fixture_test.h"
#include "internal/resolve/resolve.h"
#include "internal/split/split.h"

namespace jux::account {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kSignoutApp = "/api/public/app";

class SignOutTest : public SiteTest {
 protected:
  // Fills the fields a sign-out must clear along with several it must leave alone, so that both
  // kinds of mistake are visible.
  state::State signedIn() {
    state::State st;
    st.AppToken = "T1";
    st.Email = "me@example.com";
    st.AccountFetched = true;
    st.LastProfile = "p";
    st.Wanted = true;
    st.Hwid = "0123456789abcdef0123456789abcdef";
    st.DeviceName = "PC";
    st.DeviceType = "windows";
    st.BaseURL = server_->URL();
    // Differs from the default, "cloudflare", so the reset test can tell a restored default from
    // an untouched value.
    st.Tunnel.DNS = "quad9";
    save(st);
    state::Subscription sub;
    sub.Body = "vless://x";
    EXPECT_TRUE(state::SaveSubscription(sub));
    state::Notices n;
    n.Items.push_back({"site-1", clock_.Now()});
    EXPECT_TRUE(n.Save());
    return st;
  }
  // The sign-in, subscription and notices must be gone, while device type, site address and tunnel
  // settings stay. The hardware id must be replaced by another of the same length, not blanked.
  void expectSignedOut(const state::State& before) {
    state::State st = load();
    EXPECT_EQ(st.AppToken, "");
    EXPECT_EQ(st.Email, "");
    EXPECT_FALSE(st.AccountFetched);
    EXPECT_EQ(st.LastProfile, "");
    EXPECT_FALSE(st.Wanted);
    EXPECT_EQ(st.DeviceName, "");
    EXPECT_EQ(st.Hwid.size(), 32u);
    EXPECT_NE(st.Hwid, before.Hwid);
    EXPECT_EQ(st.DeviceType, before.DeviceType);
    EXPECT_EQ(st.BaseURL, before.BaseURL);
    EXPECT_EQ(st.Tunnel, before.Tunnel);
    EXPECT_FALSE(fs::exists(root_ / "dir" / "subscription.json"));
    // Looks at the raw file as well as the loaded list, so an old notice cannot linger in the text
    // unnoticed.
    EXPECT_EQ(readText("notices.json").find("site-1"), std::string::npos);
    EXPECT_TRUE(state::LoadNotices().Items.empty());
  }
};

TEST_F(SignOutTest, LogoutGoesOnWhenTheSiteNeverAnswers) {
  state::State before = signedIn();
  // The handler outlives the test's body (the client gave up on it): what
  // it waits on is its own.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, release = false;
  };
  // Captured by value in the handler, so the mutex and condition live for as long as the handler
  // may still be waiting on them.
  auto hold = std::make_shared<Hold>();
  handle([hold](netio::ResponseWriter& w, const netio::ServerRequest&) {
    std::unique_lock lock(hold->mu);
    hold->arrived = true;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->release; });
    api::reply(w, 200, "{}");
  });
  // Logout blocks until the clock moves, and this thread is the one that moves it.
  std::thread t([&] { EXPECT_TRUE(acct_.Logout(bg_)); });
  {
    std::unique_lock lock(hold->mu);
    // Once the request has arrived, Logout's time limit is already running. Advancing the clock
    // earlier could start the five seconds after the jump, and the limit would then never pass.
    hold->cv.wait(lock, [&] { return hold->arrived; });
  }
  // Exactly kLogoutLimit in signout.cpp; a longer limit there needs a longer step here, or join()
  // hangs.
  clock_.Advance(seconds(5));  // the limit passes: the sign-out goes on
  t.join();
  {
    // Set under the mutex so the handler cannot miss the change between checking the flag and
    // going to sleep.
    std::lock_guard lock(hold->mu);
    hold->release = true;
  }
  hold->cv.notify_all();
  expectSignedOut(before);
  EXPECT_EQ(seen().back().target, kSignoutApp + "/logout");
}

TEST_F(SignOutTest, SignedOutRemotely) {
  base::Error refused = base::Errorf("подписка").Wrap(api::ErrUnauthorized);
  save(state::State{});
  std::string empty = fileText();
  EXPECT_FALSE(SignedOutRemotely(refused));  // no token
  EXPECT_EQ(fileText(), empty);
  state::State before = signedIn();
  // Being rate limited says nothing about the token, so the sign-in must stay.
  EXPECT_FALSE(SignedOutRemotely(base::Errorf("x").Wrap(api::ErrRateLimited)));
  EXPECT_EQ(load().AppToken, "T1");
  EXPECT_TRUE(SignedOutRemotely(refused));
  expectSignedOut(before);
}

TEST_F(SignOutTest, AdoptAndDelete) {
  state::State st = signedIn();
  std::string before = fileText();
  // Neither the token already held nor an empty one may cause a write, which the unchanged file
  // text confirms.
  AdoptToken(st, "T1");
  AdoptToken(st, "");
  EXPECT_EQ(fileText(), before);
  AdoptToken(st, "T2");
  EXPECT_EQ(load().AppToken, "T2");

  script({{"POST " + kSignoutApp + "/account/delete", {200, R"({"purge_after":"2027-01-01"})"}}});
  ASSERT_TRUE(acct_.DeleteAccount(bg_));
  expectSignedOut(st);
  // The first deletion cleared the token, so this one stops with 400 before any request, and the
  // count of deletions stays at one.
  auto again = acct_.DeleteAccount(bg_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "вход не выполнен");
  EXPECT_EQ(apiserver::ErrorOf(again.error())->Code, 400);
  EXPECT_EQ(sawRequests("POST " + kSignoutApp + "/account/delete"), 1);
}

TEST_F(SignOutTest, ResetKeepsTheSignInAndReappliesThePolicy) {
  state::State st = signedIn();
  st.IPOverrides = {{"alpha", {"192.0.2.1"}}};
  st.AutoConnect = true;
  st.UserSet = {"tunnel.dns"};
  // The policy sets just the DPI option, so after the reset DPI must come from it and DNS from the
  // defaults.
  st.Policy.Raw.text = R"({"version":2,"settings":{"tunnel":{"dpi":"fragment"}}})";
  st.Policy.Version = 2;
  save(st);
  // Puts the override into the resolver, so that the test can see Reset take it out of memory as
  // well as out of the file.
  acct_.LoadOverrides();
  ASSERT_TRUE(resolve::Override("alpha"));
  auto table = split::Table::Load((root_ / "dir" / "split.json").string(), clock_);
  split::Rules rules;
  rules.Enabled = true;
  rules.Domains = std::vector<std::string>{"user.example"};
  ASSERT_TRUE(table->SetQuiet(rules));
  acct_.Split = table.get();
  int cleared = 0, changes = 0;
  acct_.ClearApps = [&] { cleared++; };
  acct_.Changed = [&] { changes++; };
  // A folder named like a profile. Creating it also creates profiles.d, which the two files below
  // need.
  fs::create_directories(root_ / "dir" / "profiles.d" / "keep.conf");
  std::ofstream(root_ / "dir" / "profiles.d" / "a.conf") << "x";
  std::ofstream(root_ / "dir" / "profiles.d" / "b.txt") << "x";

  // With false the user's own profiles are kept; the second call, with true, deletes a.conf and
  // spares the text file and the folder.
  ASSERT_TRUE(acct_.Reset(false));
  EXPECT_TRUE(fs::exists(root_ / "dir" / "profiles.d" / "a.conf"));
  state::State after = load();
  EXPECT_EQ(after.AppToken, "T1");
  EXPECT_EQ(after.Hwid, st.Hwid);
  EXPECT_EQ(after.BaseURL, st.BaseURL);
  EXPECT_TRUE(after.Wanted);
  // Unlike the token, the email is not carried over by Reset.
  EXPECT_EQ(after.Email, "");
  EXPECT_FALSE(after.AutoConnect);
  EXPECT_TRUE(after.IPOverrides.empty());
  EXPECT_TRUE(after.UserSet.empty());
  EXPECT_EQ(after.Tunnel.DPI, "fragment");  // the policy's
  EXPECT_EQ(after.Tunnel.DNS, "cloudflare");
  EXPECT_FALSE(resolve::Override("alpha"));
  EXPECT_FALSE(table->GetRules().Enabled);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(changes, 1);

  ASSERT_TRUE(acct_.Reset(true));
  EXPECT_FALSE(fs::exists(root_ / "dir" / "profiles.d" / "a.conf"));
  EXPECT_TRUE(fs::exists(root_ / "dir" / "profiles.d" / "b.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "dir" / "profiles.d" / "keep.conf"));
  // The overrides belong to the process and not to this fixture, so they are emptied before other
  // tests run.
  resolve::SetOverrides({});
}

}  // namespace
}  // namespace jux::account
