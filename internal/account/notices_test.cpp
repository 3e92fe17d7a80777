/*
 * Checks merging and trimming on fixed times, and the device check, fetching, marking and
 * background pacing against a scripted site. The pure functions are tested directly with kNow; the
 * fixture tests go through saved state and move clock_ by hand, so hour and minute limits are
 * crossed without waiting. Most fixture tests reload the state after a call, which checks what was
 * saved and not just what was returned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/account/site_fixture_test.h"

namespace jux::account {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;

// A fixed moment, so ages and expiry do not depend on when the tests run.
const base::Time kNow = base::Time(std::chrono::seconds(1'750'000'000));

state::NoticeItem item(std::string id, base::Time at, bool seen = false, bool dismissed = false) {
  state::NoticeItem it;
  it.ID = std::move(id);
  it.At = at;
  it.Title = "t";
  it.Seen = seen;
  it.Dismissed = dismissed;
  return it;
}

// Dated one hour before kNow, which makes it newer than every stored item in the merge test.
api::Notice siteNotice(std::string id, std::string text = "x",
                       std::optional<base::Time> until = std::nullopt) {
  api::Notice n;
  n.ID = std::move(id);
  n.At = kNow - hours(1);
  n.Until = until;
  n.Title = "Title";
  n.Text = std::move(text);
  return n;
}

std::vector<std::string> ids(const std::vector<state::NoticeItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.ID);
  return out;
}

// Covers each path through a merge in one call: marks kept, cleared ids, local events, expiry and
// new notices.
TEST(MergeNotices, MarksClearedIdsLocalEventsAndExpiry) {
  state::Notices n;
  n.Items = {item("a", kNow - hours(2), true, true), item("local-login-5", kNow - hours(3)),
             item("old-site", kNow - hours(4)), item("expired", kNow - hours(5))};
  // The site does not list this item, so it must be dropped by the expiry check on stored items,
  // not by the one on the site's notices.
  n.Items[3].Until = kNow - minutes(1);
  n.Cleared = {"c", "gone"};
  // Each entry takes a different path: no id, already expired, known, cleared and new.
  std::vector<api::Notice> site = {siteNotice(""), siteNotice("past", "x", kNow - minutes(1)),
                                   siteNotice("a", "new text"), siteNotice("c"), siteNotice("b")};
  auto fresh = MergeNotices(n, site, kNow);
  EXPECT_THAT(ids(fresh), ElementsAre("b"));
  // "a" and "b" both carry the site's time, one hour ago, so the stable sort keeps the site's
  // order. "a" no longer has its stored time of two hours ago.
  EXPECT_THAT(ids(n.Items), ElementsAre("a", "b", "local-login-5", "old-site"));  // newest first
  EXPECT_EQ(n.Items[0].Text, "new text");
  EXPECT_TRUE(n.Items[0].Seen);
  EXPECT_TRUE(n.Items[0].Dismissed);
  EXPECT_THAT(n.Cleared, ElementsAre("c"));  // "gone" is no longer listed: forgotten
  EXPECT_EQ(n.Fetched, kNow);
  // "b" was stored by the first merge, so it now counts as known.
  EXPECT_TRUE(MergeNotices(n, site, kNow).empty());  // nothing new the second time
}

TEST(MergeNotices, TrimKeepsTheNewestHundredWithinThirtyDays) {
  std::vector<state::NoticeItem> items;
  // The oldest, n100, is only 100 minutes old, so it is the cap and not the age limit that drops
  // it.
  for (int i = 0; i < 101; i++) items.push_back(item("n" + std::to_string(i), kNow - minutes(i)));
  auto kept = trimNotices(items, kNow);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front().ID, "n0");
  EXPECT_EQ(kept.back().ID, "n99");

  // 31 days is past the limit. The item without a time stays but comes last, and e1 and e2 share a
  // time and so keep their order.
  kept = trimNotices({item("old", kNow - hours(24 * 31)), item("zero", base::Time{}),
                      item("e1", kNow - hours(1)), item("e2", kNow - hours(1)), item("new", kNow)},
                     kNow);
  EXPECT_THAT(ids(kept), ElementsAre("new", "e1", "e2", "zero"));
}

TEST(DeviceWords, Table) {
  // The type is matched in lower case, and both spellings of the TV type are in the table.
  EXPECT_EQ(deviceWords("", "Android-TV"), "Android TV");
  EXPECT_EQ(deviceWords("Pixel", "android"), "Pixel (Android)");
  EXPECT_EQ(deviceWords("Box", "toaster"), "Box");
  EXPECT_EQ(deviceWords("", ""), "устройство");
}

class NoticesTest : public SiteTest {
 protected:
  // Scripts the site's answer to the device request; list is the raw JSON array.
  void devices(std::string list) {
    script({{"GET /api/public/app/devices", {200, R"({"devices":)" + list + R"(,"limit":5})"}}});
  }
};

// Walks one account through seeding, an unexpected newcomer, an expected one and a lapsed window.
// Each step depends on the device list saved by the step before.
TEST_F(NoticesTest, TheFirstDeviceCheckSeedsThenNewcomersAreAnnounced) {
  devices(R"([{"hwid":"me","name":"This"},{"hwid":"d1","name":"Phone","type":"ios"}])");
  EXPECT_TRUE(CheckDevices(bg_, client_, "tok", "me").empty());
  EXPECT_TRUE(state::LoadNotices().Items.empty());
  EXPECT_THAT(state::LoadNotices().Devices, ElementsAre("me", "d1"));

  // Only d2 is announced: "me" is this device, d1 was seeded and d3 is flagged as current.
  devices(
      R"([{"hwid":"me"},{"hwid":"d1"},{"hwid":"d2","name":"Tab","type":"android"},{"hwid":"d3","current":true}])");
  auto security = CheckDevices(bg_, client_, "tok", "me");
  ASSERT_EQ(security.size(), 1u);
  EXPECT_EQ(security[0].Title, "Новое устройство в аккаунте");
  EXPECT_EQ(security[0].Text, "Tab (Android). Если это не вы, отвяжите его в «Устройствах».");
  EXPECT_EQ(security[0].Level, "security");
  EXPECT_TRUE(security[0].ID.starts_with("local-device-"));

  // d4 joins inside the window, so it is stored as an ordinary event and not returned as a
  // security one.
  ExpectDevice();
  devices(R"([{"hwid":"d4","name":"TV","type":"android_tv"}])");
  EXPECT_TRUE(CheckDevices(bg_, client_, "tok", "me").empty());
  auto items = state::LoadNotices().Items;
  // The events for d2 and d4, newest first; seeding and the known devices added none.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Title, "Устройство вошло в аккаунт");
  EXPECT_EQ(items[0].Text, "TV (Android TV)");
  EXPECT_EQ(items[0].Level, "");

  // 16 minutes is just past the 15-minute window, so d5 is reported as unexpected.
  clock_.Advance(minutes(16));  // the expectation lapsed
  devices(R"([{"hwid":"d5"}])");
  EXPECT_EQ(CheckDevices(bg_, client_, "tok", "me").size(), 1u);
}

// Covers the hourly limit, the answer to a known tag and a mark set during a request, in that
// order.
TEST_F(NoticesTest, FetchHonoursTheHourTheTagAndMarksSetMeanwhile) {
  state::Notices n;
  n.Fetched = clock_.Now();
  n.ETag = "\"v1\"";
  n.Items = {item("a", clock_.Now())};
  ASSERT_TRUE(n.Save());

  // One minute short of the hour, so an unforced fetch must not reach the site.
  clock_.Advance(minutes(59));
  FetchNotices(bg_, client_, "tok", "hw", false, nullptr);
  EXPECT_EQ(requests(), 0u);

  // A 304 answer moves Fetched forward and must leave the stored items as they were.
  script({{"GET /api/public/app/notices", {304, ""}}});
  FetchNotices(bg_, client_, "tok", "hw", true, nullptr);
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(seen()[0].header.Get("If-None-Match"), "\"v1\"");
  state::Notices after = state::LoadNotices();
  EXPECT_EQ(after.Fetched, clock_.Now());
  EXPECT_EQ(after.Items, n.Items);

  // The user marks a notice seen while the site answers: the mark survives.
  handle([this](netio::ResponseWriter& w, const netio::ServerRequest&) {
    // Runs while FetchNotices waits for this reply. If the fetch held noticesLock across the
    // request, the two would wait for each other.
    ASSERT_TRUE(acct_.MarkNoticesSeen({"a"}));
    api::reply(w, 200,
               R"({"notices":[{"id":"a","at":"2025-01-01T00:00:00Z","title":"A"},)"
               R"({"id":"b","at":"2025-01-02T00:00:00Z","title":"B"}]})",
               {{"ETag", "\"v2\""}});
  });
  std::vector<std::string> heard;
  FetchNotices(bg_, client_, "tok", "hw", true,
               [&](const std::vector<state::NoticeItem>& fresh) { heard = ids(fresh); });
  // "a" was already stored, so the callback hears only of "b".
  EXPECT_THAT(heard, ElementsAre("b"));
  after = state::LoadNotices();
  EXPECT_EQ(after.ETag, "\"v2\"");
  ASSERT_EQ(after.Items.size(), 2u);
  // "b" is dated a day later and sorts first, which puts "a" second.
  EXPECT_EQ(after.Items[1].ID, "a");
  EXPECT_TRUE(after.Items[1].Seen);
}

// Follows three notices, one of them local, through listing, dismissing, undoing and clearing.
TEST_F(NoticesTest, DismissUndoClearAndSafeLinks) {
  state::Notices n;
  n.Items = {item("site1", clock_.Now()), item("local-login-1", clock_.Now() - minutes(1)),
             item("site2", clock_.Now() - minutes(2))};
  n.Items[0].URL = "javascript:alert(1)";
  n.Items[2].URL = "https://site.example/news";
  ASSERT_TRUE(n.Save());

  auto list = acct_.Notices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].URL, "");
  EXPECT_EQ((*list)[2].URL, "https://site.example/news");
  EXPECT_EQ((*list)[1].At, base::FormatRFC3339(clock_.Now() - minutes(1)));

  // An empty id list means all notices.
  ASSERT_TRUE(acct_.DismissNotices({}, false));
  for (const auto& it : state::LoadNotices().Items) EXPECT_TRUE(it.Seen && it.Dismissed) << it.ID;
  // Undo takes back the dismissal of site2 only, and its seen mark remains.
  ASSERT_TRUE(acct_.DismissNotices({"site2"}, true));
  auto items = state::LoadNotices().Items;
  EXPECT_FALSE(items[2].Dismissed);
  EXPECT_TRUE(items[2].Seen);

  ASSERT_TRUE(acct_.ClearDismissed());
  state::Notices after = state::LoadNotices();
  // site2 survives because its dismissal was undone; the other two were still dismissed.
  EXPECT_THAT(ids(after.Items), ElementsAre("site2"));
  EXPECT_THAT(after.Cleared, ElementsAre("site1"));  // a local event is never remembered
}

// Pacing is checked by counting requests that reached the scripted site.
TEST_F(NoticesTest, NoticesStartsABackgroundFetchAtMostEveryTwoMinutesWhileSignedIn) {
  state::State st;
  st.AppToken = "tok";
  save(st);
  script({{"GET /api/public/app/notices",
           {200, R"({"notices":[{"id":"n1","at":"2025-01-01T00:00:00Z"}]})"}}});
  // The time of the last background fetch is shared by the whole process and may have been set by
  // an earlier test, so the clock first moves past the two-minute interval.
  clock_.Advance(minutes(5));
  ASSERT_TRUE(acct_.Notices());
  // The fetch runs in the background; counting before it ends would be a race.
  WaitBackground();
  EXPECT_EQ(sawRequests("GET /api/public/app/notices"), 1);
  ASSERT_TRUE(acct_.Notices());
  WaitBackground();
  EXPECT_EQ(sawRequests("GET /api/public/app/notices"), 1);
  // Exactly two minutes is enough, because the interval check includes its limit.
  clock_.Advance(minutes(2));
  auto list = acct_.Notices();
  WaitBackground();
  EXPECT_EQ(sawRequests("GET /api/public/app/notices"), 2);
  // The same notice fetched twice is merged by its id, not stored twice.
  EXPECT_EQ(state::LoadNotices().Items.size(), 1u);
}

}  // namespace
}  // namespace jux::account
