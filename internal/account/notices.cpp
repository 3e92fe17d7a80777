/*
 * Maintains the stored notices, a mix of site announcements and local events, and notices devices
 * that join the account. Each change loads the state, edits it and saves it under noticesLock,
 * while network calls run outside that lock. After a request the state is loaded afresh, so marks
 * the user set meanwhile are kept. Account::Notices answers from storage at once and may start a
 * background fetch, whose result MergeNotices folds in for later calls.
 */
#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "lib/base/log.h"
#include "lib/base/task.h"
#include "lib/base/timefmt.h"
#include "lib/base/url.h"
#include "lib/base/utf8.h"

namespace jux::account {

namespace {

// Cap on stored notices, site and local together.
constexpr size_t kMaxNotices = 100;
constexpr base::Duration kMaxAge = std::chrono::hours(24 * 30);
// Limits only unforced FetchNotices calls; the background path forces its fetch and is paced by
// kBackgroundEvery.
constexpr base::Duration kFetchEvery = std::chrono::hours(1);
constexpr base::Duration kBackgroundEvery = std::chrono::minutes(2);
// How long after ExpectDevice a new device counts as the user's own sign-in.
constexpr base::Duration kExpectFor = std::chrono::minutes(15);

// When Notices last started a background fetch (nanoseconds since 1970).
std::atomic<int64_t> fetchStamp{0};

// A zero time means no expiry, and a notice is still valid at the exact moment of until.
bool expired(const base::Time& until, base::Time now) {
  return !base::IsZero(until) && until < now;
}

// Raw clock ticks. Notices compares their difference with kBackgroundEvery.count(), so Time and
// Duration must use the same tick.
int64_t nanos(base::Time t) { return t.time_since_epoch().count(); }

// A link the page may open: only web addresses.
std::string safeLink(const std::string& link) {
  auto u = base::ParseURL(link);
  if (!u) return "";
  // Only the comparison is lower-cased; the link itself is returned unchanged.
  // "javascript:alert(1)" gives an empty string.
  std::string scheme = base::ToLower(u->Scheme);
  return scheme == "http" || scheme == "https" ? link : "";
}

// A failed save is logged and otherwise ignored, so callers carry on with their in-memory result.
void saveLogged(const state::Notices& n, std::string_view prefix) {
  if (auto s = n.Save(); !s) base::Logf("{} не сохранить: {}", prefix, s.error());
}

}  // namespace

// Guards the whole load, change and save cycle; without it two writers could overwrite each
// other's marks. The mutex is not recursive, so a holder must not call AddEvent or anything else
// that locks it.
std::mutex& noticesLock() {
  static std::mutex m;
  return m;
}

// Sorts newest first, then keeps at most 100 items. The sort is stable, so items of equal time
// keep the order the caller gave them.
std::vector<state::NoticeItem> trimNotices(std::vector<state::NoticeItem> items, base::Time now) {
  std::stable_sort(
      items.begin(), items.end(),
      [](const state::NoticeItem& a, const state::NoticeItem& b) { return a.At > b.At; });
  std::vector<state::NoticeItem> kept;
  for (auto& it : items) {
    if (kept.size() >= kMaxNotices) break;
    // An item without a time never ages out, but it sorts last and is the first to fall past the
    // cap. One exactly 30 days old is kept.
    if (!base::IsZero(it.At) && it.At < now - kMaxAge) continue;
    kept.push_back(std::move(it));
  }
  return kept;
}

// Folds the site's list into n and returns the notices not stored before. It neither locks nor
// saves; the caller does both. Stored items the site did not list, local events among them, stay
// until they expire or are trimmed.
std::vector<state::NoticeItem> MergeNotices(state::Notices& n, const std::vector<api::Notice>& site,
                                            base::Time now) {
  // Holds pointers into n.Items, so n.Items must not change until the lookups are over.
  std::unordered_map<std::string, const state::NoticeItem*> stored;
  for (const auto& it : n.Items) stored[it.ID] = &it;  // a later duplicate wins
  std::set<std::string> cleared(n.Cleared.begin(), n.Cleared.end());

  std::vector<state::NoticeItem> items, fresh;
  std::set<std::string> listed;
  // Only cleared ids the site still lists are carried over, which keeps Cleared from growing for
  // ever.
  std::vector<std::string> keptCleared;
  for (const auto& s : site) {
    base::Time until = s.Until.value_or(base::Time{});
    if (s.ID.empty() || expired(until, now)) continue;
    listed.insert(s.ID);
    if (cleared.contains(s.ID)) {
      keptCleared.push_back(s.ID);
      continue;
    }
    state::NoticeItem it{s.ID, s.At, until, s.Title, s.Text, s.URL, s.Level};
    auto old = stored.find(s.ID);
    if (old != stored.end()) {
      // Text, times and level come from the site's newer copy; only the user's two marks are taken
      // from the stored one.
      it.Seen = old->second->Seen;
      it.Dismissed = old->second->Dismissed;
    } else {
      fresh.push_back(it);
    }
    items.push_back(std::move(it));
  }
  for (const auto& it : n.Items) {
    if (listed.contains(it.ID) || expired(it.Until, now)) continue;
    items.push_back(it);
  }
  n.Items = trimNotices(std::move(items), now);
  n.Cleared = std::move(keptCleared);
  n.Fetched = now;
  return fresh;
}

state::NoticeItem AddEvent(std::string_view kind, std::string_view title, std::string_view text,
                           std::string_view level) {
  return AddEventURL(kind, title, text, level, "");
}

// Stores a local event and returns it, even when the save failed. It takes noticesLock itself, so
// the caller must not hold it.
state::NoticeItem AddEventURL(std::string_view kind, std::string_view title, std::string_view text,
                              std::string_view level, std::string_view link) {
  std::lock_guard lock(noticesLock());
  base::Time now = clock().Now();
  state::NoticeItem it;
  // Kind "login" at tick 5 gives "local-login-5". ClearDismissed relies on the "local-" prefix to
  // tell events from site notices.
  it.ID = fmt::format("local-{}-{}", kind, nanos(now));
  it.At = now;
  it.Title = title;
  it.Text = text;
  it.URL = link;
  it.Level = level;
  state::Notices n = state::LoadNotices();
  // Put in front so that, among equal times, the stable sort leaves the latest event first.
  n.Items.insert(n.Items.begin(), it);
  n.Items = trimNotices(std::move(n.Items), now);
  saveLogged(n, "уведомления:");
  return it;
}

// Opens a 15-minute window kept in the saved state. The first newcomer does not close it: every
// device found before it lapses counts as expected.
void ExpectDevice() {
  std::lock_guard lock(noticesLock());
  state::Notices n = state::LoadNotices();
  n.ExpectUntil = clock().Now() + kExpectFor;
  saveLogged(n, "уведомления:");
}

// Gives "name (type)", or whichever of the two is known, or a general word for a device. A type
// outside the table counts as absent, so "Box" with type "toaster" is just "Box".
std::string deviceWords(std::string_view name, std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> words = {
      {"android", "Android"},
      {"android_tv", "Android TV"},
      {"android-tv", "Android TV"},
      {"ios", "iPhone"},
      {"macos", "Mac"},
      {"windows", "Windows"},
      {"linux", "Linux"},
  };
  std::string word;
  if (auto it = words.find(base::ToLower(type)); it != words.end()) word = it->second;
  if (!name.empty() && !word.empty()) return fmt::format("{} ({})", name, word);
  if (!name.empty()) return std::string(name);
  if (!word.empty()) return word;
  return "устройство";
}

// Compares the site's device list with the remembered one and stores an event per newcomer. Only
// unexpected newcomers are returned; expected ones are stored with an empty level.
std::vector<state::NoticeItem> CheckDevices(const base::Context& ctx, const api::Client& c,
                                            std::string_view token, std::string_view hwid) {
  auto list = api::Devices(c, ctx, token, hwid);
  if (!list) {
    if (!base::Is(list.error(), api::ErrUnauthorized)) base::Logf("устройства: {}", list.error());
    return {};
  }
  std::vector<api::AccountDevice> newcomers;
  bool expected;
  {
    std::lock_guard lock(noticesLock());
    state::Notices n = state::LoadNotices();
    expected = clock().Now() < n.ExpectUntil;
    std::set<std::string> known(n.Devices.begin(), n.Devices.end());
    std::vector<std::string> ids;
    for (const auto& d : list->Devices) {
      ids.push_back(d.Hwid);
      // The first successful check only records the devices, or every existing one would be
      // announced. This device is excluded both by its id and by the site's Current flag.
      if (n.DevicesSeeded && !known.contains(d.Hwid) && d.Hwid != hwid && !d.Current)
        newcomers.push_back(d);
    }
    // Replaced, not merged: a device that leaves the account and later returns is announced again.
    n.Devices = std::move(ids);
    n.DevicesSeeded = true;
    saveLogged(n, "уведомления:");
  }
  std::vector<state::NoticeItem> security;
  // Events are added only after the block above released the lock, because AddEvent takes it.
  for (const auto& d : newcomers) {
    std::string words = deviceWords(d.Name, d.Type);
    if (expected) {
      AddEvent("device", "Устройство вошло в аккаунт", words, "");
    } else {
      security.push_back(AddEvent("device", "Новое устройство в аккаунте",
                                  words + ". Если это не вы, отвяжите его в «Устройствах».",
                                  "security"));
    }
  }
  return security;
}

// Asks the site for notices and merges the answer. An unforced call within an hour of the last
// successful answer does nothing; errors leave Fetched alone, so the next call tries again.
void FetchNotices(const base::Context& ctx, const api::Client& c, std::string_view token,
                  std::string_view hwid, bool force,
                  const std::function<void(const std::vector<state::NoticeItem>&)>& onNew) {
  state::Notices before;
  {
    std::lock_guard lock(noticesLock());
    before = state::LoadNotices();
  }
  if (!force && clock().Now() - before.Fetched < kFetchEvery) return;
  auto answer = api::Notices(c, ctx, token, hwid, before.ETag);
  if (base::Is(answer.err, api::ErrNotModified)) {
    std::lock_guard lock(noticesLock());
    // Loaded again because saving the earlier copy would undo marks set during the request.
    state::Notices n = state::LoadNotices();
    n.Fetched = clock().Now();
    saveLogged(n, "объявления:");
    return;
  }
  if (answer.err) {
    base::Logf("объявления: {}", answer.err);
    return;
  }
  std::vector<state::NoticeItem> fresh;
  {
    std::lock_guard lock(noticesLock());
    state::Notices n = state::LoadNotices();  // marks set meanwhile survive
    // The tag is saved together with the items it describes; a tag saved alone would make later
    // "not modified" answers hide notices never stored.
    n.ETag = answer.value.ETag;
    fresh = MergeNotices(n, answer.value.Notices, clock().Now());
    saveLogged(n, "объявления:");
  }
  // Called with the lock released, so the callback may itself use the notice functions.
  if (!fresh.empty() && onNew) onNew(fresh);
}

// Returns the stored notices without waiting for the site; what the background fetch brings shows
// up in a later call. Without NewClient no fetch is started.
base::Result<std::vector<apiserver::Notice>> Account::Notices() const {
  if (NewClient) {
    int64_t now = nanos(clock().Now());
    int64_t last = fetchStamp.load();
    if (now - last >= kBackgroundEvery.count()) {
      // Stamped before the fetch starts, so a failed attempt also waits out the two minutes.
      fetchStamp.store(now);
      // The task captures a copy, so it does not depend on this object staying alive.
      Account self = *this;
      goBackground([self] { self.fetchNoticesNow(); });
    }
  }
  state::Notices n;
  {
    std::lock_guard lock(noticesLock());
    n = state::LoadNotices();
  }
  base::Time now = clock().Now();
  std::vector<apiserver::Notice> out;
  for (const auto& it : n.Items) {
    // Expired items are only hidden here; the next merge removes them from storage.
    if (expired(it.Until, now)) continue;
    out.push_back({it.ID, base::FormatRFC3339(it.At), it.Title, it.Text, safeLink(it.URL), it.Level,
                   it.Seen, it.Dismissed});
  }
  return out;
}

// Does nothing while there is no app token. The fetch is forced because Notices already paced it,
// and it is bounded by a 20-second timeout.
void Account::fetchNoticesNow() const {
  auto st = state::Load();
  if (!st || st->AppToken.empty()) return;
  std::string hwid = st->Hwid;
  if (hwid.empty()) {
    auto made = st->EnsureHwid();  // not saved: the next sign-in or save keeps one
    if (!made) return;
    hwid = *made;
  }
  auto [ctx, cancel] =
      base::WithTimeout(backgroundContext(), std::chrono::seconds(20), clock());
  base::ScopedCancel guard(cancel);
  FetchNotices(ctx, NewClient(st->BaseURL), st->AppToken, hwid, true, OnNotices);
}

namespace {
// Sets Seen (and Dismissed unless only seen) on the listed notices, or all.
base::Status markNotices(const std::vector<std::string>& ids, std::optional<bool> dismissed) {
  std::lock_guard lock(noticesLock());
  state::Notices n = state::LoadNotices();
  std::set<std::string> want(ids.begin(), ids.end());
  for (auto& it : n.Items) {
    // An empty id list selects every notice, so a caller with nothing to mark must not call this.
    // Unknown ids are ignored.
    if (!want.empty() && !want.contains(it.ID)) continue;
    if (dismissed) it.Dismissed = *dismissed;
    it.Seen = true;
  }
  return n.Save();
}
}  // namespace

// Undo clears Dismissed but still leaves the notices marked as seen.
base::Status Account::DismissNotices(const std::vector<std::string>& ids, bool undo) const {
  return markNotices(ids, !undo);
}

base::Status Account::MarkNoticesSeen(const std::vector<std::string>& ids) const {
  return markNotices(ids, std::nullopt);
}

// Deletes dismissed notices. Site ids go into Cleared, or the next merge would bring them back as
// new; local events have no such source and are simply dropped.
base::Status Account::ClearDismissed() const {
  std::lock_guard lock(noticesLock());
  state::Notices n = state::LoadNotices();
  std::vector<state::NoticeItem> kept;
  for (auto& it : n.Items) {
    if (!it.Dismissed) {
      kept.push_back(std::move(it));
    } else if (!it.ID.starts_with("local-")) {
      n.Cleared.push_back(it.ID);
    }
  }
  n.Items = std::move(kept);
  return n.Save();
}

}  // namespace jux::account
