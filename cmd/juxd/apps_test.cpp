// Per-program rules: the file, the effective set, the program list, icons,
// the app watcher and the sticky-program answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "cmd/juxd/apps.h"
#include "cmd/juxd/daemon_fixture_test.h"

namespace jux::juxd {
namespace {

using testing::DaemonTest;

constexpr const char* kQuik = "C:\\Apps\\QUIK\\info.exe";
constexpr const char* kQbit = "C:\\Apps\\qBittorrent\\qbittorrent.exe";
constexpr const char* kFox = "C:\\Apps\\Firefox\\firefox.exe";

apps::App found(const std::string& id, const std::string& name, const std::string& kind) {
  apps::App a;
  a.ID = id;
  a.Name = name;
  a.Kind = kind;
  a.IconExe = id;
  return a;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What the scan finds on the test's computer, marked as the real scan marks.
std::vector<apps::App> computer() {
  // Kinds go in as a plain scan would give them. kQuik enters as "other", yet ProgramList expects
  // "trading" for it, while kQbit stays "other".
  return apps::MarkCatalog({found(kQuik, "QUIK", "other"), found(kQbit, "qBittorrent", "other"),
                            found(kFox, "Firefox", "browser")});
}

// The base SetUp has to run first, because rules() dereferences a pointer held in the daemon's
// state. The scan hands out a copy of installed, so a test changes the machine by assigning to
// that vector, but the change shows only once a scan really runs and not while a cached one is
// served.
class Apps : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    apps::ResetCatalog();
    rules().scan = [this] {
      scans++;
      return installed;
    };
    st().runningExes = [] { return std::set<std::string>{procsplit::Norm(kFox)}; };
    st().bypassActive = [] { return true; };
  }
  AppsState& st() { return d->appsState(); }
  appRules& rules() { return *st().apps; }
  // Points into the list passed in, so the result is good only until that list is reassigned. A
  // null result means the program is not listed.
  const apiserver::App* row(const apiserver::Apps::List& l, const std::string& id) {
    for (const auto& a : l.Apps) {
      if (a.ID == id) return &a;
    }
    return nullptr;
  }

  std::vector<apps::App> installed = computer();
  std::atomic<int> scans = 0;
};

TEST(AppRulesFile, ExactBytesAndTolerantReading) {
  EXPECT_EQ(encodeAppRules({"b", "a"}, {}),
            "{\n  \"direct\": [\n    \"a\",\n    \"b\"\n  ],\n  \"tunnel\": []\n}");

  char tmpl[] = "/tmp/juxd-apps-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/apps.json";
  // Covers keys in another letter case, an unknown key, a missing list, values of the wrong type,
  // a top level that is not an object, and text that is not JSON. Bad input must give empty rules,
  // not an error.
  struct Case {
    std::string file;
    std::set<std::string> direct, tunnel;
  } cases[] = {
      {R"({"DIRECT": ["x", "y"], "Tunnel": ["jux.trading.quik"], "other": 1})", {"x", "y"},
       {"jux.trading.quik"}},
      {R"({"direct": ["x"]})", {"x"}, {}},
      {R"({"direct": "x"})", {}, {}},
      {R"({"direct": [1]})", {}, {}},
      {R"(["x"])", {}, {}},
      {"{not json", {}, {}},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // loadAppRules reads them.
    std::ofstream(path) << c.file;
    auto r = loadAppRules(path);
    EXPECT_EQ(r->direct, c.direct) << c.file;
    EXPECT_EQ(r->tunnel, c.tunnel) << c.file;
  }
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(loadAppRules(path)->direct.empty());
}

TEST_F(Apps, SaveWritesTheFileAndRecordsDefaultsKeptInTheTunnel) {
  // The folder "fresh" does not exist yet, so the save must create it too, with the mode checked
  // below.
  std::string path = stateDir() + "/fresh/apps.json";
  auto r = loadAppRules(path);
  // The empty id must be dropped. The default-direct trading program is missing from the choice,
  // so its catalog id, not a path, lands in "tunnel".
  ASSERT_TRUE(r->set({"b", "", "a"}));
  EXPECT_EQ(slurp(path),
            "{\n  \"direct\": [\n    \"a\",\n    \"b\"\n  ],\n  \"tunnel\": [\n    "
            "\"jux.trading.quik\"\n  ]\n}");
  struct stat sb{};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((stateDir() + "/fresh").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);

  // A write that fails still leaves the choice in force.
  auto bad = loadAppRules("/proc/self/none/apps.json");
  // No folder can be made under /proc, even by root, which makes the failure certain. An error
  // from set therefore does not mean the choice was refused.
  EXPECT_FALSE(bad->set({"x"}));
  EXPECT_EQ(bad->ids(), std::vector<std::string>{"x"});
}

TEST_F(Apps, ProgramList) {
  // No file: the default-direct programs only.
  auto list = d->Apps(base::Context::Background(), false);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Active);
  ASSERT_EQ(list->Apps.size(), 3u);
  EXPECT_EQ(list->Apps[0].ID, kQuik);
  const apiserver::App* quik = row(*list, kQuik);
  EXPECT_TRUE(quik->Direct);
  EXPECT_TRUE(quik->Auto);
  EXPECT_EQ(quik->Kind, "trading");
  EXPECT_FALSE(quik->Note.empty());
  const apiserver::App* qbit = row(*list, kQbit);
  EXPECT_TRUE(qbit->Direct);
  EXPECT_FALSE(qbit->Auto);
  EXPECT_EQ(qbit->Kind, "other");
  EXPECT_EQ(qbit->Note, "");
  const apiserver::App* fox = row(*list, kFox);
  EXPECT_FALSE(fox->Direct);
  EXPECT_TRUE(fox->Running);
  EXPECT_TRUE(fox->Icon);
  EXPECT_FALSE(quik->Running);

  // The user keeps QUIK and the torrent client in the tunnel: QUIK stays
  // there, the torrent client goes past it all the same.
  ASSERT_TRUE(d->SetDirect(base::Context::Background(), {kFox}));
  list = d->Apps(base::Context::Background(), false);
  EXPECT_FALSE(row(*list, kQuik)->Direct);
  EXPECT_TRUE(row(*list, kQbit)->Direct);
  EXPECT_TRUE(row(*list, kFox)->Direct);
  EXPECT_EQ(rules().effectiveIDs(installed), (std::vector<std::string>{kFox, kQbit}));
  // The log counts what the user picked, one program, although two are in effect because kQbit is
  // added by default.
  EXPECT_NE(log().find("мимо туннеля отмечено приложений: 1"), std::string::npos);

  // A catalog torrent entry standing for itself is not listed.
  apps::App entry = apps::Catalog()[1];
  // Guards the index above: should the catalog's order change, the test stops here instead of
  // checking the wrong kind of entry.
  ASSERT_EQ(entry.ID.substr(0, 12), "jux.torrent.");
  installed.push_back(entry);
  // A refresh is needed because the clock has not moved. A cached scan would lack the new entry,
  // and its absence would prove nothing.
  list = d->Apps(base::Context::Background(), true);
  EXPECT_EQ(row(*list, entry.ID), nullptr);
  EXPECT_EQ(list->Apps.size(), 3u);
}

TEST_F(Apps, ChoiceForAMissingProgramSurvives) {
  installed = {};
  ASSERT_TRUE(d->SetDirect(base::Context::Background(), {"C:\\Old\\gone.exe"}));
  installed = computer();
  // Zeroing the scan time makes the next call scan again, since the clock stands still and the
  // empty result would otherwise be reused.
  rules().scanAt = {};
  // This choice omits gone.exe, but the scan did not find that program, so its absence is not
  // taken as a decision to drop it. The choice also omits kQuik, and the next save picks it, which
  // is why "tunnel" must end up empty.
  ASSERT_TRUE(d->SetDirect(base::Context::Background(), {kFox}));
  ASSERT_TRUE(d->SetDirect(base::Context::Background(), {kFox, kQuik}));
  EXPECT_EQ(rules().ids(), (std::vector<std::string>{kFox, kQuik, "C:\\Old\\gone.exe"}));
  auto again = loadAppRules(rules().path);
  EXPECT_EQ(again->direct, (std::set<std::string>{"C:\\Old\\gone.exe", kFox, kQuik}));
  EXPECT_TRUE(again->tunnel.empty());
}

// The calls at 0 s and 29 s share one scan, the forced one at 29 s makes two, and the one at 59 s
// makes three. An age of exactly 30 s is already too old.
TEST_F(Apps, ScanIsCachedFor30s) {
  rules().installed(false);
  rules().installed(false);
  clock.Advance(std::chrono::seconds(29));
  rules().installed(false);
  EXPECT_EQ(scans, 1);
  rules().installed(true);
  clock.Advance(std::chrono::seconds(30));
  rules().installed(false);
  EXPECT_EQ(scans, 3);
}

TEST_F(Apps, IconsExtractOncePerIdAndThreeAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int now = 0, most = 0, calls = 0;
  std::map<std::string, int> perID;
  rules().extract = [&](const std::string&, const apps::App& a) -> base::Result<std::string> {
    std::unique_lock lk(mu);
    calls++;
    perID[a.ID]++;
    now++;
    most = std::max(most, now);
    cv.notify_all();
    // Waiting releases mu, so other extractions can enter and be counted while this one is held
    // open.
    cv.wait(lk, [&] { return open; });
    now--;
    return "/icons/" + a.ID;
  };
  std::vector<apps::App> progs;
  for (int i = 0; i < 4; i++) progs.push_back(found("C:\\p" + std::to_string(i) + ".exe", "p", "other"));

  std::vector<std::thread> ts;
  // Sized for all five results up front, so each thread writes its own element and nothing is
  // reallocated under them.
  std::vector<std::string> got(5);
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, i] { got[i] = *rules().iconPNG(progs[i]); });
  }
  {
    std::unique_lock lk(mu);
    // Three extractions are now held inside at once; the fourth program's request must be kept out
    // until one of them ends.
    cv.wait(lk, [&] { return now == 3; });
  }
  // A second request for an id in progress waits for the first.
  ts.emplace_back([&] { got[4] = *rules().iconPNG(progs[0]); });
  {
    std::unique_lock lk(mu);
    EXPECT_EQ(most, 3);
    open = true;
    cv.notify_all();
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(most, 3);
  EXPECT_EQ(got[4], "/icons/" + progs[0].ID);
  // The waiter asks once more for the cached file; the first extraction
  // may have ended before it came, and then it extracts afresh.
  EXPECT_LE(perID[progs[0].ID], 2);
  // An entry left behind would make a finished extraction look as if it were still in progress.
  EXPECT_TRUE(rules().inflight.empty());
}

TEST_F(Apps, IconOfAnUnknownProgram) {
  auto r = d->AppIcon(base::Context::Background(), "C:\\nope.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(base::ErrnoOf(r.error()), ENOENT);
}

// The answer found at 0 s still holds at 4 s although the program has ended, and at exactly 5 s a
// second snapshot is taken. The snapshot count shows that the answer at 4 s came from the cache.
TEST_F(Apps, TradingOpenIsCachedFor5s) {
  ASSERT_TRUE(apps::SetCatalog(
      R"([{"id":"jux.trading.t","name":"Терминал","kind":"trading","procs":["term.exe"],"sticky":true}])"));
  int snapshots = 0;
  std::set<std::string> running = {"term.exe"};
  st().findPIDs = [&](const std::set<std::string>& names) {
    snapshots++;
    for (const std::string& n : names) {
      if (running.contains(n)) return std::vector<uint32_t>{42};
    }
    return std::vector<uint32_t>{};
  };
  EXPECT_EQ(d->tradingOpen(), (std::pair<bool, std::string>{true, "Терминал"}));
  running.clear();
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(d->tradingOpen(), (std::pair<bool, std::string>{true, "Терминал"}));
  EXPECT_EQ(snapshots, 1);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(d->tradingOpen(), (std::pair<bool, std::string>{false, ""}));
  EXPECT_EQ(snapshots, 2);
  apps::ResetCatalog();
}

// The app watcher of a session, with the exclusions recorded instead of set.
class AppWatcher : public Apps {
 protected:
  void SetUp() override {
    Apps::SetUp();
    installed = {found(kFox, "Firefox", "browser")};
    st().setScopes = [this](const std::string& adapter, const std::vector<std::string>& list)
        -> base::Status {
      // Runs on the watcher's thread. The list is sent before the failure is decided, so a test
      // sees failed attempts too, and exchange makes failNext spoil just one of them.
      EXPECT_EQ(adapter, "juxt0");
      applied.Send(list);
      if (failNext.exchange(false)) return base::Fail(base::Error::New("нет доступа"));
      return base::Ok();
    };
    st().appsPassed = [this] { passes.Send(1); };
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    // Started last, since the thread uses the hooks and the context as soon as it runs.
    watcher = std::thread([this] {
      d->watchApps(ctx, "juxt0", [this] { return closed.load(); }, kick, done);
    });
  }
  // Cancelling must come before the join, or the join would wait on a watcher that has no reason
  // to end. The base TearDown comes last because the thread uses the daemon until it is joined.
  void TearDown() override {
    cancel();
    watcher.join();
    EXPECT_TRUE(done->Closed());
    Apps::TearDown();
  }
  std::vector<std::string> next() { return *applied.Recv(); }
  // Waits until the watcher has ended a pass.
  void idle() { ASSERT_TRUE(passes.Recv()); }

  base::Chan<std::vector<std::string>> applied{16};
  base::Chan<int> passes{16};
  std::atomic<bool> failNext = false;
  std::atomic<int> closed = 0;
  std::shared_ptr<base::Chan<bool>> kick = std::make_shared<base::Chan<bool>>(1);
  std::shared_ptr<base::Chan<bool>> done = std::make_shared<base::Chan<bool>>(1);
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread watcher;
};

TEST_F(AppWatcher, AppliesChangesAtOnceAndRetriesFailures) {
  EXPECT_TRUE(next().empty());
  idle();
  EXPECT_EQ(log().find("мимо туннеля: приложений"), std::string::npos);

  // A choice wakes the watcher without waiting for the 60 s pass; the
  // exclusions fail once and are set again on the next pass.
  failNext = true;
  closed = 2;
  ASSERT_TRUE(d->SetDirect(base::Context::Background(), {kFox}));
  EXPECT_EQ(next(), std::vector<std::string>{kFox});
  idle();
  EXPECT_NE(log().find("исключения для приложений: нет доступа"), std::string::npos);
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(next(), std::vector<std::string>{kFox});
  idle();
  EXPECT_NE(log().find("мимо туннеля: закрыто потоков 2 — программы откроют их по новому правилу"),
            std::string::npos);
  EXPECT_NE(log().find("мимо туннеля: приложений 1 (по процессам)"), std::string::npos);

  // An unchanged list is not set again.
  clock.Advance(std::chrono::seconds(2));
  // Waiting for the pass to end comes first; otherwise the empty channel might only mean that the
  // watcher had not got there yet.
  idle();
  EXPECT_EQ(applied.Len(), 0u);

  ASSERT_TRUE(d->SetDirect(base::Context::Background(), {}));
  EXPECT_TRUE(next().empty());
  idle();
  EXPECT_NE(log().find("мимо туннеля: приложений 0 (по процессам)"), std::string::npos);
}

// The exclusions fail on the very first pass, with no program direct.
class AppWatcherFirstFails : public AppWatcher {
 protected:
  void SetUp() override {
    // Must precede the base SetUp, which starts the watcher and with it the first attempt.
    failNext = true;
    installed.clear();
    AppWatcher::SetUp();
  }
};

// A list that was never set must not be confused with an empty list that was set. If the watcher
// compared only contents, the failed empty list would look unchanged and never be retried.
TEST_F(AppWatcherFirstFails, AnEmptyListIsTriedAgain) {
  EXPECT_TRUE(next().empty());
  idle();
  EXPECT_NE(log().find("исключения для приложений: нет доступа"), std::string::npos);
  clock.Advance(std::chrono::seconds(60));
  // A bounded wait, so a missing retry fails the test instead of hanging it as next() would.
  std::optional<std::vector<std::string>> again = applied.RecvFor(std::chrono::seconds(30));
  ASSERT_TRUE(again) << "not tried again";
  EXPECT_TRUE(again->empty());
  idle();
  EXPECT_NE(log().find("мимо туннеля: приложений 0 (по процессам)"), std::string::npos);

  // Once set, the same empty list is not set again.
  clock.Advance(std::chrono::seconds(60));
  idle();
  EXPECT_EQ(applied.Len(), 0u);
}

}  // namespace
}  // namespace jux::juxd
