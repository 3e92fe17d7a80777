/*
 * Checks the update decision first as a plain function and then through the state file, with
 * notices, the connection gate, the download start and the email fetch. UpdateTest::policy()
 * writes the version entry with a chosen age; the calls under test then read it back from disk.
 * The refresh functions passed to the gate stand for a silent site or for one that lifts the
 * minimum.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/account/site_fixture_test.h"

namespace jux::account {
namespace {

using std::chrono::minutes;

// The default rollout of 0 means everyone, so tests that leave it out do not depend on the hash.
state::VersionInfo entry(std::string min, std::string latest, int rollout = 0) {
  state::VersionInfo v;
  v.Min = std::move(min);
  v.Latest = std::move(latest);
  v.Rollout = rollout;
  v.URL = "https://site.example/download";
  return v;
}

// Repeats the hash on purpose: a change to the one in update.cpp would move devices between
// buckets, and comparing it with itself would not show that.
uint32_t fnv(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

TEST(Updates, ViewRequiredAvailableAndRollout) {
  auto view = [](state::VersionInfo v, std::string running = "1.0.0", std::string hwid = "h") {
    return updateFor(running, "windows", hwid, {{"windows", v}});
  };
  EXPECT_FALSE(updateFor("1.0.0", "windows", "h", {}));
  EXPECT_FALSE(view(entry("0.9.0", "1.0.0")));  // nothing newer, nothing required
  auto req = view(entry("1.1.0", "1.2.0", 1));
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->Required);
  EXPECT_TRUE(req->Available);  // required: whatever the rollout
  EXPECT_FALSE(req->InApp);
  // With an empty Latest nothing is available, so the view exists only because the update is
  // required.
  auto dev = view(entry("1.1.0", ""), "dev");
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->Required);  // no version is below any minimum

  // Values outside 1 to 99 do not limit the rollout.
  for (int rollout : {0, 100, -5}) EXPECT_TRUE(inRollout("anything", entry("", "2.0.0", rollout)));
  int in = 0;
  for (int i = 0; i < 200; i++) {
    std::string hwid = "device-" + std::to_string(i);
    bool want = fnv(hwid + "|2.0.0") % 100 < 50;
    EXPECT_EQ(inRollout(hwid, entry("", "2.0.0", 50)), want);
    in += want;
  }
  // About 100 of the 200 ids should fall in at 50 percent. The wide bounds catch a hash that puts
  // nearly all of them on one side.
  EXPECT_GT(in, 50);
  EXPECT_LT(in, 150);

  // InApp needs Latest, File, SHA256 and Sig together; the earlier entry without them had it
  // false.
  state::VersionInfo full = entry("", "2.0.0");
  full.File = "/f.exe";
  full.SHA256 = "00";
  full.Sig = "s";
  EXPECT_TRUE(view(full)->InApp);
}

class UpdateTest : public SiteTest {
 protected:
  void policy(state::VersionInfo v, base::Time at) {
    // Builds on the saved state, so UpdateNotified survives from one call to the next. The notice
    // test depends on this.
    state::State st = state::Load().value_or(state::State{});
    st.Hwid = "h";
    st.Policy.Versions = {{"windows", v}};
    st.Policy.At = at;
    save(st);
  }
};

TEST_F(UpdateTest, OneNoticePerNewVersion) {
  policy(entry("", "1.1.0"), clock_.Now());
  auto first = CheckUpdate("1.0.0");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Title, "Доступна новая версия JUX 1.1.0");
  EXPECT_EQ(first[0].Text, "Сейчас у вас 1.0.0.");
  EXPECT_EQ(first[0].URL, "https://site.example/download");
  // The version was marked by the first check, so the same one is not announced again.
  EXPECT_TRUE(CheckUpdate("1.0.0").empty());

  // The minimum is now above 1.0.0, which changes the title, text and level. The note is appended
  // to the text, and the empty URL falls back to the site's own address.
  state::VersionInfo v = entry("1.0.5", "1.2.0");
  v.Note = "Быстрее.";
  v.URL = "";
  policy(v, clock_.Now());
  auto second = CheckUpdate("1.0.0");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Title, "Обновите JUX до 1.2.0");
  EXPECT_EQ(second[0].Text,
            "Версия 1.0.0 больше не поддерживается. Без обновления подключение может не работать. "
            "Быстрее.");
  EXPECT_EQ(second[0].Level, "security");
  EXPECT_EQ(second[0].URL, "https://" + std::string(JUX_SITE_PRIMARY_DOMAIN_TEST));
  EXPECT_EQ(state::LoadNotices().Items.size(), 2u);
}

TEST_F(UpdateTest, TheGateRefreshesAStalePolicyFirst) {
  int refreshes = 0;
  RefreshFunc refresh = [&](const base::Context&) -> base::Status {
    refreshes++;
    return base::Fail(base::Error::New("сайт молчит"));
  };
  // Ten minutes is within the fifteen allowed, so the gate refuses at once without calling
  // refresh.
  policy(entry("1.1.0", "1.2.0"), clock_.Now() - minutes(10));
  auto gate = UpdateGate(bg_, "1.0.0", refresh);
  ASSERT_FALSE(gate);
  EXPECT_EQ(refreshes, 0);
  ASSERT_NE(apiserver::ErrorOf(gate.error()), nullptr);
  EXPECT_EQ(apiserver::ErrorOf(gate.error())->Code, 426);
  EXPECT_EQ(apiserver::ErrorOf(gate.error())->Reason, "update_required");
  EXPECT_EQ(gate.error().Message(), "Эта версия JUX больше не поддерживается — обновите до 1.2.0");

  // Twenty minutes is too old, so the gate asks first. Latest is empty here, leaving the minimum
  // as the sole reason for an update.
  policy(entry("1.1.0", ""), clock_.Now() - minutes(20));
  EXPECT_TRUE(UpdateGate(bg_, "1.0.0", refresh));  // the site did not answer: allowed
  EXPECT_EQ(refreshes, 1);
  // With no way to refresh, an old policy is not grounds for refusing.
  EXPECT_TRUE(UpdateGate(bg_, "1.0.0", nullptr));

  // A refresh that brings a policy without the minimum lets it through.
  RefreshFunc lifted = [&](const base::Context&) -> base::Status {
    // Replaces the stored policy during the refresh, which the gate notices only because it reads
    // the state again afterwards.
    policy(entry("", "1.2.0"), clock_.Now());
    return base::Ok();
  };
  EXPECT_TRUE(UpdateGate(bg_, "1.0.0", lifted));
  EXPECT_TRUE(UpdateGate(bg_, "1.1.0", refresh));
}

TEST_F(UpdateTest, DownloadNeedsASignedBuildAndAccountEmailIsStored) {
  state::VersionInfo v = entry("", "2.0.0");
  // File and hash are present but the signature is missing, which is enough for the download to be
  // refused with 409.
  v.File = "/f.exe";
  v.SHA256 = std::string(64, '0');
  policy(v, clock_.Now());
  auto s = StartUpdateDownload(client_, "1.0.0", (root_ / "dir" / "updates").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(apiserver::ErrorOf(s.error())->Code, 409);
  EXPECT_EQ(apiserver::ErrorOf(s.error())->Reason, "no_build");
  EXPECT_EQ(s.error().Message(),
            "Сборка для обновления из приложения ещё не выложена — скачайте её на сайте");

  script({{"GET /api/public/app/account", {200, R"({"account":{"email":"me@example.com"}})"}}});
  ASSERT_TRUE(FetchAccount(bg_, client_, "tok", "h"));
  EXPECT_EQ(load().Email, "me@example.com");
  EXPECT_TRUE(load().AccountFetched);
  std::string before = fileText();
  // The same email with the flag already set must not cause another write.
  ASSERT_TRUE(FetchAccount(bg_, client_, "tok", "h"));
  EXPECT_EQ(fileText(), before);
}

}  // namespace
}  // namespace jux::account
