// Profiles from the scripted site: the cache and its background refresh, the
// fallbacks when the site cannot or should not be asked, and what a fetch
// adopts.
#include <ctime>
#include <future>

#include "cmd/juxd/profiles_fixture_test.h"
#include "internal/guard/wfp.h"
#include "internal/state/cache_files.h"
#include "lib/win/fwp.h"
#include "lib/win/host.h"
#include "lib/win/module.h"

namespace jux::juxd {
namespace {

using std::chrono::seconds;

const char kSub[] =
    "vless://u@nl.example.com:443?type=tcp&security=tls#NL\n"
    "vless://u@de.example.com:443?type=tcp&security=tls#DE\n";

const std::vector<std::string> kNames = {"NL", "DE"};

class Profiles : public ProfilesFixture {
 protected:
  void serve(int status, std::string body = kSub,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("content-type", "text/plain");
    script({{"GET /api/public/app/config", {status, std::move(body), std::move(headers)}}});
  }
  void signedIn() { writeState(R"({"app_token":"tok","hwid":"h1"})"); }
  std::vector<std::string> cached() {
    std::lock_guard lk(d_->mu);
    return namesOf(d_->profiles);
  }
  // A load that is done with its background work.
  std::vector<std::string> load(const base::Context& ctx, bool force = false) {
    auto r = d_->loadProfiles(ctx, force);
    d_->prof.wait();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? namesOf(*r) : std::vector<std::string>{};
  }
};

TEST_F(Profiles, CacheAndBackgroundRefresh) {
  signedIn();
  serve(200);
  EXPECT_EQ(load(bg_), kNames);
  EXPECT_EQ(configs(), 1);
  EXPECT_EQ(load(bg_), kNames);
  clock_.Advance(seconds(59));
  EXPECT_EQ(load(bg_), kNames);
  EXPECT_EQ(configs(), 1) << "fresh for 60 s";

  // Stale: the cache at once, while one refresh behind it waits for the
  // site, which then fails.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handle([released](netio::ResponseWriter& w, const netio::ServerRequest&) {
    released.wait();
    api::reply(w, 503, R"({"error":"busy"})");
  });
  clock_.Advance(seconds(2));
  auto stale = d_->loadProfiles(bg_, false);
  ASSERT_TRUE(stale);
  EXPECT_EQ(namesOf(*stale), kNames);
  release.set_value();
  d_->prof.wait();
  EXPECT_EQ(configs(), 2);
  EXPECT_TRUE(logged("подписка: сайт недоступен, беру из памяти: ")) << logText();
  serve(503, R"({"error":"busy"})");
  clock_.Advance(seconds(1));
  EXPECT_EQ(load(bg_), kNames);
  EXPECT_EQ(configs(), 2) << "at most one background refresh per 60 s";
  clock_.Advance(seconds(60));
  EXPECT_EQ(load(bg_), kNames);
  EXPECT_EQ(configs(), 3);

  // While the engine keeps a connection, only a forced load asks the site.
  serve(200);
  startEngine();
  answering({"NL"});
  ASSERT_FALSE(d_->eng->Connect(bg_, "", false));
  d_->prof.wait();
  int before = configs();
  clock_.Advance(seconds(120));
  EXPECT_EQ(load(bg_), kNames);
  EXPECT_EQ(configs(), before);
  EXPECT_EQ(load(bg_, true), kNames);
  EXPECT_EQ(configs(), before + 1);
}

TEST_F(Profiles, SavedSubscriptionWhenTheSiteIsClosedOrDown) {
  // The kill switch keeps the site out: nothing cached, the saved copy.
  win::EmulatedHostModule().SetPath("C:\\Program Files\\JUX\\juxd.exe");
  ASSERT_TRUE(guard::wfpInstall(0x83000009000000, {}));
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_isdst = -1;
  state::Subscription saved;
  saved.Body = kSub;
  saved.ContentType = "text/plain";
  ASSERT_TRUE(state::SaveSubscriptionTo(
      dir_ + "/subscription.json", saved, win::DefaultHost().MachineDataProtection(),
      std::chrono::time_point_cast<base::Duration>(
          std::chrono::system_clock::from_time_t(std::mktime(&tm)))));
  serve(200);
  EXPECT_EQ(load(bg_), kNames);
  EXPECT_TRUE(logged("подписка: kill switch закрывает сайт, беру сохранённую от 14.01 09:05"))
      << logText();
  EXPECT_EQ(configs(), 0);
  (void)guard::wfpRemove();
  win::EmulatedHostFilteringPlatform().Clear();

  // The site down: a user's refresh fails even with a cache, a plain load
  // keeps the cache.
  signedIn();
  EXPECT_EQ(load(bg_, true), kNames);
  EXPECT_EQ(configs(), 1);
  serve(503, R"({"error":"busy"})");
  auto user = bg_.WithValue(&apiserver::userRefreshKey, true);
  auto r = d_->loadProfiles(user, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), api::ErrUnavailable)) << r.error().Message();
  EXPECT_TRUE(logged("подписка: обновить рукой не вышло, сайт недоступен: ")) << logText();
  EXPECT_EQ(load(bg_, true), kNames);
  EXPECT_TRUE(logged("подписка: сайт недоступен, беру из памяти: ")) << logText();

  // Signed out: the fetch says so without asking.
  writeState("{}");
  d_->dropProfiles();
  int before = configs();
  r = d_->loadProfiles(bg_, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), engine::ErrNeedLogin));
  EXPECT_EQ(configs(), before);
}

TEST_F(Profiles, WhatAFetchAdopts) {
  signedIn();
  serve(200, kSub,
        {{"x-jux-own", R"([{"node_id":7,"name":"Мой","host":"own.example.com"}])"},
         {"profile-title", "JUX"}});
  EXPECT_EQ(load(bg_), kNames);
  auto saved = state::LoadSubscription();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Body, kSub);
  EXPECT_EQ(saved->Title, "JUX");
  EXPECT_EQ(saved->Own.text, R"([{"node_id":7,"name":"Мой","host":"own.example.com"}])");
  ASSERT_EQ(ownServersSaved().size(), 1u);

  // A renewed token with a body that does not parse: the token is kept,
  // the cache and the saved file are not touched.
  std::string file = fileText("subscription.json");
  serve(200, "[{", {{"x-jux-token", "tok2"}, {"content-type", "application/json"}});
  clock_.Advance(seconds(61));
  auto r = d_->loadProfiles(bg_, true);
  d_->prof.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(state::Load()->AppToken, "tok2");
  EXPECT_EQ(fileText("subscription.json"), file);
  EXPECT_EQ(cached(), kNames);

  // A refused token: the cache is emptied and the engine let go.
  startEngine();
  answering({"NL"});
  serve(200);
  ASSERT_FALSE(d_->eng->Connect(bg_, "", false));
  ASSERT_EQ(d_->eng->Snapshot().State, engine::Connected);
  script({{"GET /api/public/app/config", {401, R"({"error":"bad token"})"}}});
  r = d_->loadProfiles(bg_, true);
  d_->prof.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(d_->eng->Snapshot().State, engine::Offline);
  EXPECT_TRUE(state::Load()->AppToken.empty());
}

TEST_F(Profiles, CachedProfilesNeverAskTheSite) {
  EXPECT_TRUE(d_->cachedProfiles().empty());
  state::Subscription saved;
  saved.Body = kSub;
  saved.ContentType = "text/plain";
  ASSERT_TRUE(state::SaveSubscription(saved));
  EXPECT_EQ(namesOf(d_->cachedProfiles()), kNames);
  EXPECT_TRUE(cached().empty()) << "the saved copy is not made the cache";
  cache({line("X", "x.example.com")});
  EXPECT_EQ(namesOf(d_->cachedProfiles()), std::vector<std::string>{"X"});
  EXPECT_EQ(configs(), 0);
}

TEST_F(Profiles, TheNoticesWatcherReloadsTheSubscriptionEveryOtherPass) {
  HealthState& h = d_->health();
  std::vector<std::string> switched;
  h.snapshot = [] {
    engine::Snapshot s;
    s.State = engine::Connected;
    s.Profile = line("NL", "old.example.com");
    return s;
  };
  h.switchTo = [&](const base::Context&, const std::string& name) {
    switched.push_back(name);
    return base::Error();
  };
  // Signed in without a hardware id: no pass does anything.
  writeState(R"({"app_token":"tok","base_url":")" + server_->URL() + R"("})");
  serve(503, R"({"error":"busy"})");
  d_->noticesPass(bg_);
  d_->noticesPass(bg_);
  EXPECT_EQ(configs(), 0);

  // Nothing cached or saved and the site busy: the reload fails, on even
  // passes only.
  writeState(R"({"app_token":"tok","hwid":"h1","base_url":")" + server_->URL() + R"("})");
  d_->noticesPass(bg_);
  EXPECT_EQ(configs(), 0) << "odd pass";
  d_->noticesPass(bg_);
  d_->prof.wait();
  EXPECT_EQ(configs(), 1);
  EXPECT_EQ(countLogged("подписка: не обновилась: "), 1) << logText();
  EXPECT_TRUE(switched.empty());

  // The site answers: the fresh list is taken even while connected, and the
  // current path whose settings changed is opened again.
  serve(200);
  d_->noticesPass(bg_);
  EXPECT_EQ(configs(), 1) << "odd pass";
  d_->noticesPass(bg_);
  d_->prof.wait();
  EXPECT_EQ(configs(), 2);
  EXPECT_EQ(cached(), kNames);
  EXPECT_EQ(switched, std::vector<std::string>{"NL"});
  EXPECT_EQ(countLogged("подписка: не обновилась: "), 1);
}

TEST_F(Profiles, SitePolicyAtStartAndNow) {
  // Signed out: nothing asked, the refresh says why.
  d_->policyAtStart();
  clock_.Advance(seconds(5));
  d_->prof.wait();
  auto s = d_->refreshPolicy(bg_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "не вошли");
  EXPECT_EQ(sawPath("/api/public/app/policy"), 0);

  signedIn();
  script({{"GET /api/public/app/policy", {400, R"({"error":"нет политики"})"}}});
  d_->policyAtStart();
  clock_.Advance(seconds(4));
  d_->prof.wait();
  EXPECT_EQ(sawPath("/api/public/app/policy"), 0) << "5 s after start";
  clock_.Advance(seconds(1));
  d_->prof.wait();
  EXPECT_EQ(sawPath("/api/public/app/policy"), 1);
  EXPECT_TRUE(logged("политика сайта при запуске: ")) << logText();
  EXPECT_FALSE(d_->refreshPolicy(bg_));
  EXPECT_EQ(sawPath("/api/public/app/policy"), 2);
}

}  // namespace
}  // namespace jux::juxd
