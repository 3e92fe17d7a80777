/*
 * Follows a policy from the JSON a test site serves to its effects on the state file, split table,
 * list files and hooks. Simple cases go through the fixture's fetch helper, which scripts one
 * answer and records the app ids handed over; tests of lists and overlap install their own request
 * handler. Time comes from a clock the tests move by hand. Where threads meet, channels or a
 * condition variable hold one side at a known point, so the order that matters is forced. The
 * revision and the hooks outlive a test, so the fixture resets them on both sides or at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include "internal/account/site_fixture_test.h"
#include "internal/apiserver/hooks.h"
#include "internal/policysig/testing/signer.h"
#include "internal/split/split.h"
#include "lib/base/base64.h"
#include "lib/base/chan.h"
#include "lib/base/digest.h"
#include "lib/base/log.h"

namespace jux::account {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kPolicyApp = "/api/public/app";

// Log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    base::logging::SetFilter([this](std::string_view line) {
      // Lines can arrive from background threads while the test is counting.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return true;
    });
  }
  // The filter holds this object's address, so it must go before the lines do.
  ~LogCapture() { base::logging::SetFilter(nullptr); }
  int count(std::string_view piece) {
    std::lock_guard lock(mu_);
    return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(piece) != std::string::npos;
    }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class PolicyTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    table_ = split::Table::Load((root_ / "dir" / "split.json").string(), clock_);
    // The revision outlives a test; a higher one left behind would make later announcements look
    // old.
    SetPolicyRev(0);
  }
  void TearDown() override {
    // Tests install lambdas that capture their own locals, which are gone by now, so both hooks
    // are dropped before the base class tears down.
    SetRefreshHook(nullptr);
    SetSettingsAppliedHook(nullptr);
    SetPolicyRev(0);
    SiteTest::TearDown();
  }
  api::Policy parse(const std::string& doc) {
    api::Policy p;
    EXPECT_TRUE(base::DecodeJSON(doc, p)) << doc;
    return p;
  }
  // Scripts the answer anew for each call, and the fetch runs to its end, lists included, before
  // returning. Each call of the apps hook adds one entry to appsCalls_, so its size counts the
  // calls.
  base::Status fetch(const std::string& body) {
    script({{"GET " + kPolicyApp + "/policy", {200, body}}});
    return FetchPolicy(bg_, client_, "tok", "hw", table_.get(),
                       [this](const std::vector<std::string>& ids) { appsCalls_.push_back(ids); });
  }
  std::unique_ptr<split::Table> table_;
  std::vector<std::vector<std::string>> appsCalls_;
};

TEST_F(PolicyTest, SignedPartsRollbackAndMerge) {
  policysig::TestSigner signer;
  // Needed before the first signed policy, so that policysig::Open accepts what this signer
  // produces.
  signer.Install();
  // The inner fields go into the signed payload and the outer ones beside it. The cases give the
  // two sides different values, so the result shows which side won.
  auto signedPolicy = [&](int rev, std::string inner, std::string outer) {
    std::string payload =
        R"({"kind":"jux-policy","rev":)" + std::to_string(rev) + "," + inner + "}";
    policysig::Signed s = signer.SignedPart(payload);
    return "{" + outer + R"(,"signed":{"payload":")" + s.Payload + R"(","sig":")" + s.Sig +
           R"("}})";
  };
  state::State st;
  st.Policy.SignedRev = 9;

  // The outer version is the higher one, yet revision 7 against the accepted 9 decides.
  std::string older = signedPolicy(7, R"("version":1)", R"("version":2)");
  auto r = effectivePolicy(parse(older), older, st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "политика сайта: подписанная №7 старее принятой №9 — откат, оставляю прежнюю");

  // An equal revision is allowed. Version 30 and pay_links true must come from outside and
  // in.example from the payload, while the settings and lists, present only outside, must vanish.
  std::string same = signedPolicy(
      9,
      R"("version":1,"note":"","split":{"domains":["in.example"]},"store":{"win":{"pay_links":false}})",
      R"("version":30,"note":"outer","settings":{"autoConnect":true},"split":{"domains":["out.example"]},)"
      R"("lists":{"x":{"url":"/x","sha256":"00"}},"store":{"win":{"pay_links":true}})");
  r = effectivePolicy(parse(same), same, st);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->rev, 9);
  EXPECT_EQ(r->policy.Version, 30);
  EXPECT_EQ(r->policy.Note, "outer");  // the payload's note is empty
  EXPECT_FALSE(r->policy.Settings);
  EXPECT_THAT(r->policy.Split->Domains, ElementsAre("in.example"));
  EXPECT_TRUE(r->policy.Lists.empty());
  EXPECT_TRUE(r->policy.Store.at("win").PayLinks);
  // The raw text kept for a reset is the merged policy, written without its signed part.
  EXPECT_EQ(r->raw.find("signed"), std::string::npos);

  // The signature holds and revision 10 is newer than 9, so the only thing left to fail is
  // decoding: the version is a string.
  std::string broken =
      "{"
      R"("signed":{"payload":")" +
      signer.SignedPart(R"({"kind":"jux-policy","rev":10,"version":"x"})").Payload +
      R"(","sig":")" + signer.SignedPart(R"({"kind":"jux-policy","rev":10,"version":"x"})").Sig +
      R"("}})";
  r = effectivePolicy(parse(broken), broken, st);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("политика сайта: подписанная часть не разобралась: "));

  // Through a fetch: an unsigned policy after a signed one keeps the revision.
  state::State saved;
  saved.Policy.SignedRev = 9;
  save(saved);
  ASSERT_TRUE(fetch(signedPolicy(9, R"("version":4)", R"("version":4)")));
  EXPECT_EQ(load().Policy.SignedRev, 9);
  // The refused answer must leave the state alone, so the version stays 4 instead of becoming 5.
  EXPECT_FALSE(fetch(signedPolicy(7, R"("version":5)", R"("version":5)")));
  EXPECT_EQ(load().Policy.Version, 4);
  ASSERT_TRUE(fetch(R"({"version":6})"));
  EXPECT_EQ(load().Policy.Version, 6);
  EXPECT_EQ(load().Policy.SignedRev, 9);
  EXPECT_EQ(PolicyRev(), 6);
  // An unsigned policy is kept as the very text the site sent.
  EXPECT_EQ(load().Policy.Raw.text, R"({"version":6})");
}

TEST_F(PolicyTest, ApplyRespectsTheUsersMarks) {
  save(state::State{});
  LogCapture log;
  ASSERT_TRUE(
      fetch(R"({"version":1,"doh":[{"url":"https://dns.example/dns-query","ip":"192.0.2.53"}]})"));
  EXPECT_TRUE(table_->GetRules().RussiaDirect);  // no split: Russia-direct on
  EXPECT_EQ(log.count("политика сайта: версия 1 применена"), 1);
  // The same document again: ApplyPolicy reports no change, which keeps the log line from
  // appearing at each fetch.
  ASSERT_TRUE(
      fetch(R"({"version":1,"doh":[{"url":"https://dns.example/dns-query","ip":"192.0.2.53"}]})"));
  EXPECT_EQ(log.count("политика сайта: версия 1 применена"), 1);  // nothing changed the second time

  // The user turns Russia-direct off: later policies leave it off.
  split::Rules before = table_->GetRules();
  split::Rules after = before;
  after.RussiaDirect = false;
  ASSERT_TRUE(table_->SetQuiet(after));
  // Stores the mark split.russiaDirect, because the two rule sets differ in that switch alone.
  MarkUserSplit(before, after);
  // The policy asks for the switch outright and still loses to the mark. Domains and apps carry no
  // mark, so they go in.
  ASSERT_TRUE(fetch(
      R"({"version":2,"split":{"russiaDirect":true,"domains":["a.example"],"apps":["x.exe","y.exe"]}})"));
  EXPECT_FALSE(table_->GetRules().RussiaDirect);
  EXPECT_THAT(table_->Policy().first, ElementsAre("a.example"));
  ASSERT_EQ(appsCalls_.size(), 1u);
  ASSERT_TRUE(fetch(R"({"version":3,"split":{"domains":["a.example"],"apps":["y.exe","x.exe"]}})"));
  EXPECT_EQ(appsCalls_.size(), 1u);  // the same ids in another order
  ASSERT_TRUE(fetch(R"({"version":4})"));
  EXPECT_TRUE(table_->Policy().first.empty());  // no lists: the layer is cleared

  // Marked tunnel settings stay; free ones follow; unknown values are ignored.
  state::State st = load();
  st.Tunnel.IPMode = "ipv6";
  st.MarkUserSet("tunnel.ipMode");
  save(st);
  // Shows the three outcomes in one answer: ipMode is marked and stays ipv6, "Quad9" is refused
  // because names are matched in lower case, and dpi and lanAllowed are free and follow.
  ASSERT_TRUE(fetch(
      R"({"version":5,"settings":{"tunnel":{"ipMode":"ipv4","dns":"Quad9","dpi":"fragment"},"lanAllowed":true}})"));
  st = load();
  EXPECT_EQ(st.Tunnel.IPMode, "ipv6");
  EXPECT_EQ(st.Tunnel.DNS, "cloudflare");  // defaults written in
  EXPECT_EQ(st.Tunnel.DPI, "fragment");
  EXPECT_TRUE(st.LanAllowed);
  ASSERT_TRUE(
      fetch(R"({"version":6,"settings":{"tunnel":{"dns":"custom","dnsCustom":"no address"}}})"));
  EXPECT_EQ(load().Tunnel.DNS, "cloudflare");
  ASSERT_TRUE(
      fetch(R"({"version":7,"settings":{"tunnel":{"dns":"custom","dnsCustom":"9.9.9.9"}}})"));
  EXPECT_EQ(load().Tunnel.DNS, "custom");
  EXPECT_EQ(load().Tunnel.DNSCustom, "9.9.9.9");
}

TEST_F(PolicyTest, InfoAndReset) {
  state::State st;
  st.UserSet = {"apps", "tunnel.dns"};
  // The state file itself loads, so the failure comes from decoding the stored document during the
  // reset.
  st.Policy.Raw.text = R"({"version":"three"})";  // JSON, but no policy
  save(st);
  std::string before = fileText();
  auto info = acct_.PolicyInfo();
  ASSERT_TRUE(info);
  EXPECT_THAT(info->UserSet, ElementsAre("apps", "tunnel.dns"));
  auto reset = acct_.ResetPolicy();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Message(), "политика: сохранённая копия повреждена");
  // The reset clears the marks before it reaches the broken document, so an unchanged file shows
  // that the failed update saved none of it.
  EXPECT_EQ(fileText(), before);

  st.Policy.Raw.text = R"({"version":3,"note":"n","split":{"apps":["a.exe"]}})";
  // The same ids as in the raw document, so ApplyPolicy sees no difference and the hook stays
  // silent.
  st.Policy.Apps = {"a.exe"};
  save(st);
  int heard = 0;
  acct_.SettingsChanged = [&](const apiserver::Settings&) { heard++; };
  acct_.PolicyApps = [&](const std::vector<std::string>& ids) { appsCalls_.push_back(ids); };
  reset = acct_.ResetPolicy();
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_TRUE(reset->UserSet.empty());
  EXPECT_EQ(reset->Version, 3);
  // One call for the whole reset, not one for each setting it touches.
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(appsCalls_.empty());  // the stored ids are not handed over again
}

TEST_F(PolicyTest, ListsAreCheckedStoredAndDropped) {
  save(state::State{});
  std::string direct = "direct.example\n";
  // shared.example stands in both ai lists on purpose: ListAIDomains returns it twice, once for
  // each list.
  std::string ai = "ai.example\nshared.example\n";
  std::string ai2 = "shared.example\n";
  // The bodies are captured by reference, so assigning to ai later changes what the site serves.
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path == "/files/direct") return api::reply(w, 200, direct);
    if (r.path == "/files/ai") return api::reply(w, 200, ai);
    if (r.path == "/files/ai2") return api::reply(w, 200, ai2);
    api::reply(w, 404, "");
  });
  auto entry = [](std::string url, std::string body, std::string kind, std::string route) {
    std::string sum = base::SHA256Hex(body);
    // The digest is given in upper case, so comparing it must ignore case; the stored meta file is
    // expected to hold it in lower case.
    for (auto& c : sum) c = char(std::toupper(c));
    return api::PolicyList{url, sum, "v1", kind, route};
  };
  // Only the first three are usable. "Ab" has a capital, "a.b" a dot, the next name is 65
  // characters long, and "odd" pairs a kind and a route that are not supported together. None of
  // these four may cost a download, hence three requests.
  std::map<std::string, api::PolicyList> lists = {
      {"direct", entry("/files/direct", direct, "domains", "direct")},
      {"ai-one", entry("/files/ai", ai, "domains", "ai")},
      {"ai-two", entry("/files/ai2", ai2, "domains", "ai")},
      {"Ab", entry("/files/ai", ai, "domains", "ai")},
      {"a.b", entry("/files/ai", ai, "domains", "ai")},
      {std::string(65, 'a'), entry("/files/ai", ai, "domains", "ai")},
      {"odd", entry("/files/ai", ai, "cidrs", "ai")},
  };
  LogCapture log;
  SyncLists(bg_, client_, lists, table_.get());
  EXPECT_EQ(requests(), 3u);
  // A direct list from the site must not leak into the rules' own Domains.
  EXPECT_THAT(table_->GetRules().Domains.value_or(std::vector<std::string>{}), ElementsAre());
  EXPECT_THAT(ListAIDomains(), ElementsAre("ai.example", "shared.example", "shared.example"));
  std::string meta = readText("lists/direct.json");
  EXPECT_THAT(
      meta,
      ::testing::MatchesRegex(
          R"(\{"sha256":"[0-9a-f]{64}","version":"v1","at":"[^"]+","count":1,"kind":"domains","route":"direct"\})"));
  EXPECT_EQ(readText("lists/direct"), direct);
  EXPECT_EQ(ListVersions().at("ai-one"), "v1");
  EXPECT_EQ(
      log.count(
          "список odd с сайта: вид \"cidrs\", назначение \"ai\" — эта сборка не умеет, пропускаю"),
      1);

  SyncLists(bg_, client_, lists, table_.get());
  EXPECT_EQ(requests(), 3u);                       // nothing changed: nothing downloaded
  EXPECT_EQ(log.count("эта сборка не умеет"), 1);  // logged once per process

  // A wrong digest: nothing written, the old copy stays.
  lists["ai-one"].SHA256 = std::string(64, 'f');
  ai = "changed.example\n";
  SyncLists(bg_, client_, lists, table_.get());
  EXPECT_EQ(log.count("список ai-one с сайта: сумма " + base::SHA256Hex(ai).substr(0, 12) +
                      ", а сайт обещал ffffffffffff — остаётся прежний"),
            1);
  EXPECT_THAT(ListAIDomains(), ElementsAre("ai.example", "shared.example", "shared.example"));

  // The site drops a list: it leaves its user and the folder.
  lists.erase("ai-two");
  // A matching digest for the changed body: this one synchronisation replaces ai-one and drops
  // ai-two.
  lists["ai-one"] = entry("/files/ai", ai, "domains", "ai");
  SyncLists(bg_, client_, lists, table_.get());
  EXPECT_THAT(ListAIDomains(), ElementsAre("changed.example"));
  EXPECT_FALSE(fs::exists(root_ / "dir" / "lists" / "ai-two.json"));
  EXPECT_EQ(log.count("список ai-two: сайт убрал его — снят"), 1);

  // At start a copy changed on disk is not applied.
  std::ofstream(root_ / "dir" / "lists" / "ai-one") << "tampered.example\n";
  RestoreLists(table_.get());
  EXPECT_EQ(log.count("список ai-one: копия повреждена — беру встроенный"), 1);
  EXPECT_EQ(log.count("список direct: копия с сайта, версия v1, записей 1"), 1);

  // The next synchronisation fetches the damaged copy again, although its
  // meta file still names the site's digest; the intact one stays as it is.
  size_t before = requests();
  // One request and not two, so each copy is checked against its digest on disk and just the
  // damaged one is fetched.
  SyncLists(bg_, client_, lists, table_.get());
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(readText("lists/ai-one"), ai);
  EXPECT_THAT(ListAIDomains(), ElementsAre("changed.example"));
}

TEST_F(PolicyTest, AListMovesOutOfItsOldPlaceAndNamedListsStay) {
  // The list files live under the same root as the state, and the split table below takes the
  // direct list.
  save(state::State{});
  split::Rules on;
  on.Enabled = true;
  ASSERT_TRUE(table_->SetQuiet(on));
  std::string domains = "moved.example\n";
  std::string apps = R"([{"id":"term","name":"Terminal","procs":["term.exe"]}])";
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path == "/files/moved") return api::reply(w, 200, domains);
    if (r.path == "/files/apps") return api::reply(w, 200, apps);
    api::reply(w, 404, "");
  });
  auto entry = [](std::string url, std::string body, std::string kind, std::string route) {
    return api::PolicyList{url, base::SHA256Hex(body), "v1", kind, route};
  };
  // "apps" gives neither kind nor route and is still accepted by its name, unlike "moved", whose
  // place comes from both fields.
  std::map<std::string, api::PolicyList> lists = {
      {"moved", entry("/files/moved", domains, "domains", "direct")},
      {"apps", entry("/files/apps", apps, "", "")}};
  SyncLists(bg_, client_, lists, table_.get());
  EXPECT_TRUE(table_->MatchDomain("moved.example"));

  // The route changes: the list leaves the direct layer, then is fetched again for its new place.
  lists["moved"].Route = "ru";
  size_t before = requests();
  SyncLists(bg_, client_, lists, table_.get());
  EXPECT_FALSE(table_->MatchDomain("moved.example"));
  EXPECT_EQ(requests(), before + 1);
  EXPECT_NE(readText("lists/moved.json").find(R"("route":"ru")"), std::string::npos);

  // A named list the site stops naming stays; another one goes.
  SyncLists(bg_, client_, {}, table_.get());
  EXPECT_TRUE(std::filesystem::exists(root_ / "dir" / "lists" / "apps.json"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "dir" / "lists" / "moved.json"));
}

TEST_F(PolicyTest, RevisionAnnouncementsStartOneRefreshAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  // Holds the refresh open until the test releases it, then fails it, so the known revision stays
  // 4 and an announcement of 5 remains news.
  SetRefreshHook([&](const base::Context&) -> base::Status {
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Fail(base::Error::New("не вошли"));
  });
  auto waitStarted = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  };
  // With 4 known, announcing 4 starts nothing and announcing 5 starts the first refresh.
  SetPolicyRev(4);
  onPolicyRev(4);  // not newer
  onPolicyRev(5);
  // Waits until the hook is running, so the later announcements surely meet a busy refresh.
  waitStarted(1);
  clock_.Advance(seconds(10));
  onPolicyRev(5);
  // The minute between starts is over, so what stops this announcement is the refresh still in
  // flight.
  clock_.Advance(seconds(60));  // 70 s, still busy
  onPolicyRev(5);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Also keeps the hook from using the test's locals after they are gone.
  WaitBackground();
  EXPECT_EQ(started, 1);
  // Now both conditions hold, with more than a minute since the first start and nothing running,
  // so the same revision starts a second refresh.
  clock_.Advance(seconds(1));  // 71 s after the first start
  onPolicyRev(5);
  WaitBackground();
  EXPECT_EQ(started, 2);
}

TEST_F(PolicyTest, RevisionHeaderAndSettingsRev) {
  // Connects the account code to the API client, which takes the revision header from a hook.
  InstallHooks();
  EXPECT_EQ(apiserver::SettingsRevHook.load()(), "политика 0");
  script({{"GET " + kPolicyApp + "/devices", {200, R"({"devices":[]})"}}});
  ASSERT_TRUE(api::Devices(client_, bg_, "tok", "hw"));
  // Revision 0 stands for no policy yet, so no header is sent; after SetPolicyRev(5) the same
  // request carries "5".
  EXPECT_FALSE(seen().back().header.Has("x-jux-policy-rev"));
  SetPolicyRev(5);
  ASSERT_TRUE(api::Devices(client_, bg_, "tok", "hw"));
  EXPECT_EQ(seen().back().header.Get("x-jux-policy-rev"), "5");
  // Cleared here because PolicyTest::TearDown does not reach these three; left in place they would
  // act on the API calls of later tests.
  api::PolicyRevHook = nullptr;
  api::PolicyRevNotifyHook = nullptr;
  api::ListVersionsHook = nullptr;
}

TEST_F(PolicyTest, SettingsAppliedSaysWhetherThePathMustBeChosenAgain) {
  std::vector<bool> heard;
  SetSettingsAppliedHook([&](bool again, const apiserver::Settings&) { heard.push_back(again); });
  // Each case starts from a fresh state, changes one field and says what the hook should hear.
  // IPMode, Mux and DPI ask for a new path; DNS and AutoConnect are only reported. Writing "auto"
  // into an empty IPMode is heard because the stored value changed, but gives false because empty
  // already counts as auto.
  struct Case {
    std::function<void(state::State&)> change;
    std::optional<bool> again;  // nullopt: not called
  } cases[] = {
      {[](state::State&) {}, std::nullopt},
      {[](state::State& s) { s.Tunnel.DNS = "quad9"; }, false},
      {[](state::State& s) { s.Tunnel.IPMode = "ipv4"; }, true},
      {[](state::State& s) { s.Tunnel.IPMode = "auto"; },
       false},  // the stored value changes, the defaulted one not
      {[](state::State& s) { s.Tunnel.Mux = true; }, true},
      {[](state::State& s) { s.Tunnel.DPI = "strong"; }, true},
      {[](state::State& s) { s.AutoConnect = true; }, false},
  };
  for (const auto& c : cases) {
    heard.clear();
    state::State st;
    // The key is taken before the change, since settingsApplied compares the new state with it.
    settingsKey before = keyOf(st);
    c.change(st);
    settingsApplied(st, before);
    if (c.again) {
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0], *c.again);
    } else {
      EXPECT_TRUE(heard.empty());
    }
  }
}

TEST_F(PolicyTest, OverlappingFetchesAndASettingsChangeAllSurvive) {
  save(state::State{});
  std::atomic<int> n{0};
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest&) {
    // Numbers the answers in the order the requests arrive. A fetch holds its lock from request to
    // apply, so the one that got 2 also applies last; without that lock, answer 1 could overwrite
    // it.
    int v = ++n;
    api::reply(w, 200, R"({"version":)" + std::to_string(v) + "}");
  });
  std::thread a(
      [&] { EXPECT_TRUE(FetchPolicy(bg_, client_, "tok", "hw", table_.get(), nullptr)); });
  // Changes the same state file in parallel. If either side saved a copy loaded earlier,
  // LanAllowed or the policy would be lost.
  std::thread b([&] {
    apiserver::SettingsUpdate up;
    up.LanAllowed = true;
    EXPECT_TRUE(acct_.UpdateSettings(up));
  });
  std::thread c(
      [&] { EXPECT_TRUE(FetchPolicy(bg_, client_, "tok", "hw", table_.get(), nullptr)); });
  a.join();
  b.join();
  c.join();
  state::State st = load();
  EXPECT_TRUE(st.LanAllowed);
  EXPECT_EQ(st.Policy.Version, 2);  // the later fetch wins
}

// A reset is local work: it returns while a fetch waits on the site or on a
// list's download. A fetch whose request began before the reset does not
// apply its answer after it; one that applied before keeps its lists going.
TEST_F(PolicyTest, AResetDoesNotWaitForAFetchInFlight) {
  state::State st;
  // The mark gives the reset something to clear, and the raw document is what it applies again
  // without asking the site.
  st.UserSet = {"tunnel.dns"};
  st.Policy.Version = 3;
  st.Policy.Raw.text = R"({"version":3})";
  save(st);
  const std::string slowList = R"(,"lists":{"slow":{"url":"/files/slow","sha256":")" +
                               base::SHA256Hex("slow.example\n") +
                               R"(","version":"v1","kind":"domains","route":"direct"}})";
  // Chooses where a fetch is held: at the policy request while false, at the list download once
  // true. Either way the handler reports on waiting and then needs one value from release.
  std::atomic<bool> withList{false};
  base::Chan<int> waiting(4), release(4);
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path == "/files/slow") {
      waiting.TrySend(1);
      (void)release.Recv();
      return api::reply(w, 200, "slow.example\n");
    }
    if (!withList) {
      waiting.TrySend(1);
      (void)release.Recv();
    }
    api::reply(w, 200,
               R"({"version":9,"settings":{"tunnel":{"dns":"quad9"}})" +
                   std::string(withList ? slowList : "") + "}");
  });
  // Resets while the fetch is held at the site; whether the reset returned
  // before the fetch was let go, and the fetch's outcome.
  auto resetDuringFetch = [&](base::Status& fetched) {
    std::thread fetch(
        [&] { fetched = FetchPolicy(bg_, client_, "tok", "hw", table_.get(), nullptr); });
    // Once the request has arrived, the fetch has already noted the reset count, so the reset that
    // follows surely falls within its request.
    EXPECT_TRUE(waiting.RecvFor(seconds(30)));
    base::Chan<bool> reset(1);
    std::thread resetting([&] {
      auto info = acct_.ResetPolicy();
      EXPECT_TRUE(info) << info.error().Message();
      reset.TrySend(true);
    });
    // Recorded before the fetch is let go. Were the reset to wait for the fetch, this would time
    // out and give false, and the release below would still let both threads finish.
    bool returned = reset.RecvFor(seconds(30)).has_value();
    release.TrySend(1);
    resetting.join();
    fetch.join();
    return returned;
  };

  base::Status fetched;
  EXPECT_TRUE(resetDuringFetch(fetched)) << "the reset waited for the site's answer";
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Message(),
            "политика сайта: настройки сброшены во время запроса — ответ не применён");
  state::State after = load();
  EXPECT_EQ(after.Policy.Version, 3) << "the answer came after the reset";
  // The reset removed the tunnel.dns mark, so no mark can be what kept quad9 out: the answer
  // itself was dropped.
  EXPECT_NE(after.Tunnel.DNS, "quad9");
  EXPECT_TRUE(after.UserSet.empty());

  // Held in the lists' download, after its own apply: the reset keeps what
  // was applied before it, and the list still arrives.
  withList = true;
  EXPECT_TRUE(resetDuringFetch(fetched)) << "the reset waited for the list's download";
  EXPECT_TRUE(fetched) << fetched.error().Message();
  after = load();
  EXPECT_EQ(after.Policy.Version, 9);
  EXPECT_EQ(after.Tunnel.DNS, "quad9");
  EXPECT_TRUE(fs::exists(root_ / "dir" / "lists" / "slow"));
}

// The service's shut-down ends the refresh the site's announcement started,
// list download included, before the daemon its hook reaches goes; a list
// download otherwise keeps its own minute past its caller.
TEST_F(PolicyTest, StopBackgroundCancelsTheRefreshAndItsListsAndWaits) {
  save(state::State{});
  // The slow download's handler may still be on its way out of its wait
  // when the test ends: it shares the channels rather than borrow them.
  auto release = std::make_shared<base::Chan<int>>(4);
  auto downloading = std::make_shared<base::Chan<int>>(4);
  handle([release, downloading](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path == "/files/slow") {
      downloading->TrySend(1);
      (void)release->Recv();
      return api::reply(w, 200, "slow.example\n");
    }
    api::reply(w, 200,
               R"({"version":7,"lists":{"slow":{"url":"/files/slow","sha256":")" +
                   base::SHA256Hex("slow.example\n") + R"(","version":"v1","kind":"domains",)"
                   R"("route":"direct"}}})");
  });
  // Set as the last step of the hook, after the fetch and its lists have returned.
  std::atomic<bool> ended{false};
  SetRefreshHook([&](const base::Context& ctx) -> base::Status {
    // Passes on the refresh's own context, while the lists run under a context derived from the
    // background one; the stop has to end both.
    base::Status s = FetchPolicy(ctx, client_, "tok", "hw", table_.get(), nullptr);
    ended = true;
    return s;
  });
  clock_.Advance(std::chrono::hours(2));  // past an earlier test's refresh minute
  onPolicyRev(7);
  // Once the download has begun the policy has been applied, so the stop falls squarely between
  // the two.
  ASSERT_TRUE(downloading->Recv());
  EXPECT_FALSE(ended);
  // Nothing has been released yet, so the fetch can only end by cancellation, and ended must be
  // true by the time this returns.
  StopBackground();
  EXPECT_TRUE(ended) << "the refresh ran on past the stop";
  release->TrySend(1);
  // The policy was saved before the stop and survives it; only the list that was cut short is
  // absent.
  EXPECT_EQ(load().Policy.Version, 7);
  EXPECT_FALSE(fs::exists(root_ / "dir" / "lists" / "slow")) << "a cut download is not stored";
}

}  // namespace
}  // namespace jux::account
