/*
 * Writes, damages and reloads the three cache files and checks what comes back. The fixture gives
 * every test its own folder under the system's temporary one and its own emulated machine, whose
 * data protection is handed to the save and load calls. Written files are compared with golden
 * texts as a whole, so key order, spacing and omitted keys all count; protected values are swapped
 * for fixed text first. Damaged input is planted with write(), past the code under test. Only the
 * last test goes through the calls that take no path, and it steers them with environment
 * variables.
 */
#include "internal/state/cache_files.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/state/state.h"
#include "lib/base/testing/source_dir.h"
#include "lib/base/timefmt.h"
#include "lib/win/host.h"

namespace jux::state {
namespace {

namespace fs = std::filesystem;

// The result is dereferenced unchecked, so pass only valid literals. It returns a plain instant: a
// test that needs the offset kept must use ParseZonedRFC3339 instead.
base::Time at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A file that cannot be opened reads as empty text, so a missing golden shows up as a failed
// comparison and not as an error of its own.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string golden(const std::string& name) {
  return readText(fs::path(JUX_SOURCE_DIR) / "internal/state/testdata" / name);
}

// A state folder and an emulated machine of the test's own.
class CacheTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep test processes running side by side out of each
  // other's folders; a folder left by an earlier process with the same id is removed first.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("jux-cache-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    host_ = std::make_unique<win::Host>((root_ / "host").string());
    // Only named here, not created: a save has to make both "state" and "nested" itself, which is
    // what the 0700 check relies on.
    dir_ = root_ / "state" / "nested";
  }
  void TearDown() override {
    ::unsetenv("JUX_STATE_DIR");
    fs::remove_all(root_);
  }
  win::DataProtection& dp() { return host_->MachineDataProtection(); }
  std::string path(std::string_view name) { return (dir_ / name).string(); }
  // Replaces any earlier content. The unnamed stream closes at the end of its statement, so the
  // text is in the file before the next load. Folders made here get the default mode, not 0700.
  void write(std::string_view name, const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(path(name), std::ios::binary) << text;
  }
  // A failed stat leaves the zeroed struct, so a missing file gives 0 and matches no expected
  // mode. The mask drops the file type bits.
  static int mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Sorted because directory iteration has no fixed order. A temporary file left by a save appears
  // here as an extra name.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  std::unique_ptr<win::Host> host_;
  fs::path dir_;
};

// Every field has a value, so that each key of the record reaches the golden file. The words
// "secret" in Body and "p4ss" in Own are the ones masked() searches for; change them in both
// places.
Subscription fullSubscription() {
  Subscription s;
  s.Body = "vless://id@node-1.example.net:443#DE\nss://secret@node-2.example.net:8388#NL\n";
  s.ContentType = "text/plain; charset=utf-8";
  s.At = at("2020-01-01T00:00:00Z");  // replaced by the moment of saving
  s.Title = "JUX Premium";
  s.Announce = "Скидка 20% до конца месяца";
  s.Name = "ivan";
  s.ID = "u-42";
  s.Avatar = "https://example.com/a.png";
  s.AvatarEmoji = "🦊";
  s.Expire = at("2027-01-01T00:00:00Z");
  s.Used = 1073741824;
  // 100 * 2^30, which does not fit in 32 bits: a narrower integer anywhere on the way would change
  // it.
  s.Total = 107374182400;
  s.Own.text =
      R"([{"node_id":7,"name":"home","socks":{"host":"10.0.0.1","port":1080,"password":"p4ss"}}])";
  return s;
}

// The file with its protected values replaced by a placeholder; each must be
// the marker and base64, never the plain text.
std::string masked(const std::string& text, const Subscription& s) {
  base::Json j = *base::ParseJSON(text);
  for (const char* key : {"body", "own"}) {
    // A record without own servers may lack the key, and an empty value has nothing to protect, so
    // neither is masked.
    if (!j.contains(key) || j[key] == "") continue;
    std::string v = j[key].get<std::string>();
    // This check also catches a body stored as mere base64: the searches below would not find
    // "secret" in such text, but it would lack the marker.
    EXPECT_TRUE(v.starts_with(kProtectedMarker)) << key << ": " << v;
    EXPECT_EQ(v.find("secret"), std::string::npos);
    EXPECT_EQ(v.find("p4ss"), std::string::npos);
    j[key] = "PROTECTED";
  }
  return base::EncodeJSON(j);
}

TEST_F(CacheTest, SubscriptionWrittenProtectedAndReadBack) {
  Subscription s = fullSubscription();
  // Nine fractional digits: the comparison with want below holds only if At comes through the file
  // without being rounded.
  base::Time now = at("2026-12-14T12:00:00.123456789Z");
  ASSERT_TRUE(SaveSubscriptionTo(path("subscription.json"), s, dp(), now));
  std::string text = readText(path("subscription.json"));
  EXPECT_EQ(masked(text, s), golden("cache_subscription.golden.json"));
  EXPECT_EQ(mode(path("subscription.json")), 0600);
  EXPECT_EQ(mode(dir_.string()), 0700);
  EXPECT_EQ(names(), std::vector<std::string>{"subscription.json"});

  auto back = LoadSubscriptionFrom(path("subscription.json"), dp());
  ASSERT_TRUE(back);
  Subscription want = s;
  want.At = now;  // whatever the caller passed
  EXPECT_EQ(*back, want);

  // Another machine cannot read it: the subscription counts as missing.
  win::Host other((root_ / "other").string());
  EXPECT_FALSE(LoadSubscriptionFrom(path("subscription.json"), other.MachineDataProtection()));
}

TEST_F(CacheTest, SubscriptionWithOnlyTheAlwaysWrittenKeys) {
  Subscription s;
  s.Body = "x";
  ASSERT_TRUE(SaveSubscriptionTo(path("subscription.json"), s, dp(), at("2026-12-14T12:00:00Z")));
  base::Json j = *base::ParseJSON(readText(path("subscription.json")));
  // The stored body is protected, so it is blanked before the comparison; the other keys are
  // compared as written.
  j["body"] = "";
  EXPECT_EQ(base::EncodeJSON(j), golden("cache_subscription_bare.golden.json"));
}

// Covers the move from unprotected to protected storage: values without the marker must load as
// they are, and the next save must write both body and own with it.
TEST_F(CacheTest, SubscriptionOfAnEarlierBuildLoadsAndIsProtectedOnSave) {
  write("subscription.json", golden("cache_subscription_old.json"));
  auto old = LoadSubscriptionFrom(path("subscription.json"), dp());
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->Body.starts_with("vless://11111111-2222-3333-4444-555555555555@node-1"));
  EXPECT_TRUE(old->Body.ends_with("DE\n"));
  EXPECT_EQ(old->ContentType, "text/plain");
  EXPECT_EQ(old->At, at("2026-11-30T05:00:00Z"));
  EXPECT_EQ(old->Title, "Old");
  EXPECT_EQ(old->Used, 5);
  EXPECT_EQ(old->Total, 0);
  EXPECT_EQ(
      old->Own.text,
      R"([{"node_id":7,"name":"home","socks":{"host":"10.0.0.1","port":1080,"user":"u","password":"p"}}])");

  // Saving with the record's own At as the current time keeps that field unchanged, so the
  // reloaded record can be compared with old as a whole.
  ASSERT_TRUE(SaveSubscriptionTo(path("subscription.json"), *old, dp(), old->At));
  base::Json j = *base::ParseJSON(readText(path("subscription.json")));
  // A key that Fields() does not list is ignored on load and therefore gone after the next save.
  EXPECT_FALSE(j.contains("future_key"));
  EXPECT_TRUE(j["body"].get<std::string>().starts_with(kProtectedMarker));
  ASSERT_TRUE(j["own"].is_string());
  EXPECT_TRUE(j["own"].get<std::string>().starts_with(kProtectedMarker));
  EXPECT_EQ(LoadSubscriptionFrom(path("subscription.json"), dp()), old);
}

TEST_F(CacheTest, SubscriptionMissingOrDamaged) {
  EXPECT_FALSE(LoadSubscriptionFrom(path("subscription.json"), dp()));  // no file
  // One bad key is enough to lose the whole record: several of these texts have a usable body and
  // fail only through used, at or own.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty body", R"({"body":"","content_type":"text/plain","at":"2026-12-14T12:00:00Z"})"},
      {"no body", R"({"content_type":"text/plain"})"},
      {"truncated", R"({"body":"dmxlc3M6Ly8=","content_ty)"},
      {"not base64", R"({"body":"%%%"})"},
      {"wrong type", R"({"body":"dmxlc3M6Ly8=","used":"many"})"},
      {"bad time", R"({"body":"dmxlc3M6Ly8=","at":"yesterday"})"},
      {"a list", R"([1,2])"},
      {"damaged protected body", R"({"body":"dpapi:AAAA"})"},
      {"damaged protected own", R"({"body":"dmxlc3M6Ly8=","own":"dpapi:!!"})"},
  };
  for (const auto& c : cases) {
    write("subscription.json", c.text);
    EXPECT_FALSE(LoadSubscriptionFrom(path("subscription.json"), dp())) << c.name;
  }
  // The counterpart to the cases above: the same body alone does load, so it was the other key
  // that made those fail. It also shows that the remaining keys may be absent when reading.
  write("subscription.json", R"({"body":"dmxlc3M6Ly8="})");
  EXPECT_TRUE(LoadSubscriptionFrom(path("subscription.json"), dp()));
}

// Each load answers from the file's bytes as they are now: a rewrite in
// place of the same length, a protected copy of another machine, a damaged
// one and a removed file each show at once.
TEST_F(CacheTest, SubscriptionLoadFollowsTheBytes) {
  const std::string file = path("subscription.json");
  auto body = [&](win::DataProtection& with) -> std::string {
    auto s = LoadSubscriptionFrom(file, with);
    return s ? s->Body : "<none>";
  };
  write("subscription.json", R"({"body":"dmxlc3M6Ly8x"})");  // "vless://1"
  EXPECT_EQ(body(dp()), "vless://1");
  EXPECT_EQ(body(dp()), "vless://1");
  // Same path, same length and perhaps the same timestamp as before: only a comparison of the
  // content itself can notice this change.
  write("subscription.json", R"({"body":"dmxlc3M6Ly8y"})");
  EXPECT_EQ(body(dp()), "vless://2");

  win::Host other((root_ / "other").string());
  Subscription s;
  s.Body = "vless://3";
  ASSERT_TRUE(
      SaveSubscriptionTo(file, s, other.MachineDataProtection(), at("2026-12-14T12:00:00Z")));
  EXPECT_EQ(body(other.MachineDataProtection()), "vless://3");
  EXPECT_EQ(body(dp()), "<none>") << "another machine's copy";
  // The bytes have not changed since the load before, only the machine has. A remembered result
  // must therefore depend on the data protection too, or one machine would get the other's answer.
  EXPECT_EQ(body(other.MachineDataProtection()), "vless://3");

  write("subscription.json", R"({"body":"dmxlc3M6Ly8y","used":"many"})");
  EXPECT_EQ(body(dp()), "<none>");
  // A failed load must not stick: once the text is good again, the body is back.
  write("subscription.json", R"({"body":"dmxlc3M6Ly8y"})");
  EXPECT_EQ(body(dp()), "vless://2");
  ASSERT_TRUE(RemoveSubscriptionAt(file));
  EXPECT_EQ(body(dp()), "<none>");
}

// An Own that is not JSON makes the save fail. The old record must survive it, seen by its At of
// the 14th and not the 15th, and no temporary file may remain.
TEST_F(CacheTest, SubscriptionFailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(SaveSubscriptionTo(path("subscription.json"), fullSubscription(), dp(),
                                 at("2026-12-14T12:00:00Z")));
  Subscription bad = fullSubscription();
  bad.Own.text = "[not json";
  EXPECT_FALSE(
      SaveSubscriptionTo(path("subscription.json"), bad, dp(), at("2026-12-15T12:00:00Z")));
  auto kept = LoadSubscriptionFrom(path("subscription.json"), dp());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->At, at("2026-12-14T12:00:00Z"));
  EXPECT_EQ(names(), std::vector<std::string>{"subscription.json"});
}

TEST_F(CacheTest, RemoveSubscriptionTwice) {
  ASSERT_TRUE(SaveSubscriptionTo(path("subscription.json"), fullSubscription(), dp(),
                                 at("2026-12-14T12:00:00Z")));
  EXPECT_TRUE(RemoveSubscriptionAt(path("subscription.json")));
  EXPECT_TRUE(RemoveSubscriptionAt(path("subscription.json")));
  EXPECT_FALSE(fs::exists(path("subscription.json")));
  // Other failures are returned: here the name is a folder.
  fs::create_directories(path("subscription.json"));
  EXPECT_FALSE(RemoveSubscriptionAt(path("subscription.json")));
}

// The hosts are listed here in reverse; the map orders them by name, so node-1 comes first in the
// file. Addresses within a host keep the order they were given.
TEST_F(CacheTest, NodesWrittenSortedAndReadBack) {
  Nodes nodes = {{"node-2.example.net", {"198.51.100.7"}},
                 {"node-1.example.net", {"203.0.113.10", "2001:db8::10"}}};
  ASSERT_TRUE(SaveNodesTo(path("nodes.json"), nodes));
  EXPECT_EQ(readText(path("nodes.json")), golden("cache_nodes.golden.json"));
  EXPECT_EQ(mode(path("nodes.json")), 0600);
  EXPECT_EQ(LoadNodesFrom(path("nodes.json")), nodes);
}

TEST_F(CacheTest, NodesMissingOrDamagedAreEmpty) {
  EXPECT_TRUE(LoadNodesFrom(path("nodes.json")).empty());
  // In turn: cut off, a string in place of the list, a list at the top, a number as address, null
  // and no text at all. None yields a partial table.
  for (std::string text : {R"({"a":["1.2.3.4"],)", R"({"a":"1.2.3.4"})", R"(["1.2.3.4"])",
                           R"({"a":[1]})", "null", ""}) {
    write("nodes.json", text);
    EXPECT_TRUE(LoadNodesFrom(path("nodes.json")).empty()) << text;
  }
}

TEST_F(CacheTest, NodeAddressesSkipTextsThatAreNoAddress) {
  write("nodes.json",
        R"({"node-1":["203.0.113.10","not-an-address"],"node-2":["203.0.113.10"],"x":[]})");
  Nodes nodes = LoadNodesFrom(path("nodes.json"));
  // Loading does not judge the addresses: the bad text and the host with an empty list are still
  // in the table. Of the three texts in it, NodeAddresses drops one that does not parse and one
  // duplicate, which leaves one.
  ASSERT_EQ(nodes.size(), 3u);
  auto addrs = NodeAddresses(nodes);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].String(), "203.0.113.10");
}

// The two items complement each other: the first has a URL, a level and Seen but no end, the
// second has an end and Dismissed but none of those, so each optional key is tested both set and
// unset.
Notices fullNotices() {
  Notices n;
  NoticeItem a;
  a.ID = "n-1";
  a.At = at("2026-12-01T12:30:00+03:00");
  a.Title = "Новые серверы";
  a.Text = "Добавлены ноды в Финляндии & Швеции";
  a.URL = "https://example.com/news";
  a.Level = "info";
  a.Seen = true;
  NoticeItem b;
  b.ID = "n-2";
  b.At = at("2026-12-02T10:00:00.5Z");
  b.Until = at("2026-12-31T00:00:00Z");
  b.Dismissed = true;
  n.Items = {a, b};
  n.Fetched = at("2026-12-14T12:00:00Z");
  n.Cleared = {"n-0"};
  // The quotes are part of the value and have to be escaped in the JSON text.
  n.ETag = R"(W/"abc")";
  n.Devices = {"hw-1", "hw-2"};
  n.DevicesSeeded = true;
  return n;
}

TEST_F(CacheTest, NoticesWrittenAndReadBack) {
  Notices n = fullNotices();
  ASSERT_TRUE(n.SaveTo(path("notices.json")));
  EXPECT_EQ(readText(path("notices.json")), golden("cache_notices.golden.json"));
  EXPECT_EQ(mode(path("notices.json")), 0600);
  EXPECT_EQ(names(), std::vector<std::string>{"notices.json"});
  EXPECT_EQ(LoadNoticesFrom(path("notices.json")), n);

  // Saved over the full record: nothing of the longer earlier text may remain.
  ASSERT_TRUE(Notices{}.SaveTo(path("notices.json")));
  EXPECT_EQ(readText(path("notices.json")), golden("cache_notices_empty.golden.json"));
}

// The unknown keys sit at both levels, "pinned" in the item and "shard" in the record. The item
// also lacks "until" and "text", which a save always writes but a load does not demand.
TEST_F(CacheTest, NoticesIgnoreUnknownKeys) {
  write("notices.json",
        R"({"items":[{"id":"n-9","at":"2026-12-01T00:00:00Z","pinned":true,"title":"t"}],
    "fetched":"2026-12-14T12:00:00Z","shard":7,"devicesSeeded":true})");
  Notices n = LoadNoticesFrom(path("notices.json"));
  ASSERT_EQ(n.Items.size(), 1u);
  EXPECT_EQ(n.Items[0].ID, "n-9");
  EXPECT_EQ(n.Items[0].Title, "t");
  EXPECT_TRUE(n.DevicesSeeded);
  EXPECT_EQ(n.Fetched, at("2026-12-14T12:00:00Z"));
}

TEST_F(CacheTest, TimesKeepTheZoneOffsetTheyWereWrittenWith) {
  // Laid out exactly as the writer does it, two spaces of indent and no optional keys, because the
  // saved file is compared with this text byte for byte.
  std::string notices = R"({
  "items": [
    {
      "id": "n-1",
      "at": "2026-12-01T12:30:00+03:00",
      "until": "2026-12-31T00:00:00.5-05:00",
      "title": "",
      "text": ""
    }
  ],
  "fetched": "2026-12-14T15:00:00+03:00",
  "expectUntil": "2026-12-14T15:10:00+03:00"
})";
  write("notices.json", notices);
  Notices n = LoadNoticesFrom(path("notices.json"));
  // 15:00 at +03:00 is 12:00 UTC, so the two are equal as instants. Only the text comparison after
  // the save shows that the offset was kept.
  EXPECT_EQ(n.Fetched, at("2026-12-14T12:00:00Z"));
  ASSERT_TRUE(n.SaveTo(path("notices.json")));
  EXPECT_EQ(readText(path("notices.json")), notices);

  Subscription sub = fullSubscription();
  // Midnight UTC written at +03:00, the same instant fullSubscription() uses. Comparing instants
  // would miss a lost offset, hence the formatted text below.
  sub.Expire = *base::ParseZonedRFC3339("2027-01-01T03:00:00+03:00");
  ASSERT_TRUE(SaveSubscriptionTo(path("subscription.json"), sub, dp(), at("2026-12-14T12:00:00Z")));
  auto back = LoadSubscriptionFrom(path("subscription.json"), dp());
  ASSERT_TRUE(back);
  EXPECT_EQ(base::FormatRFC3339Nano(back->Expire.time, back->Expire.offset),
            "2027-01-01T03:00:00+03:00");
}

TEST_F(CacheTest, DamagedNoticesLoadEmptyAndTheNextSaveReplacesThem) {
  write("notices.json", R"({"items":[{"id":"n-1","at":"2026-12)");
  EXPECT_EQ(LoadNoticesFrom(path("notices.json")), Notices{});
  // Valid JSON this time, but "items" is an object where a list is expected.
  write("notices.json", R"({"items":{"id":"n-1"}})");
  EXPECT_EQ(LoadNoticesFrom(path("notices.json")), Notices{});
  ASSERT_TRUE(fullNotices().SaveTo(path("notices.json")));
  EXPECT_EQ(LoadNoticesFrom(path("notices.json")), fullNotices());
}

TEST_F(CacheTest, NoticesFailedRenameLeavesTheTemporaryFile) {
  fs::create_directories(dir_ / "notices.json" / "inside");  // a folder in the file's place
  // Writing the temporary file succeeds; the rename then fails because a file cannot replace a
  // folder.
  EXPECT_FALSE(fullNotices().SaveTo(path("notices.json")));
  EXPECT_TRUE(fs::exists(path("notices.json.tmp")));
}

// The iterator's own descriptor for the folder is counted too. It adds the same amount to each
// call, so compare two results and do not read one as an exact count.
size_t openFDs() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A stale temporary file of another owner cannot be chmod-ed without
// CAP_FOWNER: the save fails and leaves no descriptor open. Capabilities
// are per task, so only the saving task gives it up.
TEST_F(CacheTest, NoticesFailedChmodClosesTheFile) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to plant a file of another owner";
  std::string tmp = path("notices.json.tmp");
  write("notices.json.tmp", "stale");
  ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
  // Root may still open and write this file, whoever owns it, so the save gets as far as chmod
  // before it fails.
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
  base::Status st;
  size_t before = 0, after = 0;
  std::thread([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the 64 capability bits over two 32-bit blocks, so the
    // array needs both elements. The 0 in the header means the calling thread.
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
    // Picks the block, then the bit in it: CAP_FOWNER is 3, so block 0 and mask 1 << 3. The other
    // capabilities stay, among them the one that lets root open the file.
    data[CAP_FOWNER / 32].effective &= ~(1u << (CAP_FOWNER % 32));
    ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
    // Counted right around the save and inside the thread, so that starting the thread does not
    // affect the difference.
    before = openFDs();
    st = fullNotices().SaveTo(path("notices.json"));
    after = openFDs();
  }).join();
  ASSERT_FALSE(st);
  // Ties the failure to the intended step; an error from open or rename would not prove anything
  // about the descriptor.
  EXPECT_NE(st.error().Message().find("chmod"), std::string::npos) << st.error().Message();
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(path("notices.json")));
}

TEST_F(CacheTest, FilesGoBesideTheStateFile) {
  ::setenv("JUX_STATE_DIR", dir_.c_str(), 1);
  // A host folder already set in the environment is kept; otherwise the emulated machine lives in
  // the test's own folder.
  if (!::getenv("JUX_WIN_HOST")) ::setenv("JUX_WIN_HOST", (root_ / "host").c_str(), 1);
  ASSERT_TRUE(SaveSubscription(fullSubscription()));
  ASSERT_TRUE(SaveNodes({{"n", {"192.0.2.1"}}}));
  ASSERT_TRUE(fullNotices().Save());
  EXPECT_EQ(names(), (std::vector<std::string>{"nodes.json", "notices.json", "subscription.json"}));
  auto s = LoadSubscription();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Body, fullSubscription().Body);
  // fullSubscription() carries an At in 2020, so a small difference proves that the save stamped
  // the real time.
  EXPECT_LE(base::RealClock().Now() - s->At, base::minutes(1));
  EXPECT_EQ(LoadNodes().at("n"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(LoadNotices(), fullNotices());
  EXPECT_TRUE(RemoveSubscription());
  EXPECT_FALSE(LoadSubscription());
}

}  // namespace
}  // namespace jux::state
