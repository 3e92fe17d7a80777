/*
 * Checks the application catalog: the built-in list, its replacement by a JSON list from the site,
 * and the marking of found programs from it. SetCatalog parses and swaps the list, Catalog returns
 * the current one, MarkCatalog matches programs against it, and ResetCatalog restores the built-in
 * list. The catalog is shared by the whole process, so tests that change it run on a fixture that
 * resets it afterwards. The last test swaps the catalog while four threads read it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/apps/apps.h"

namespace jux::apps {
namespace {

// The reset sits in the destructor so that it also runs after a failed ASSERT, which leaves the
// test body early. Without it a replaced list would leak into the next test in the same process.
class AppsCatalog : public ::testing::Test {
 protected:
  ~AppsCatalog() override { ResetCatalog(); }
  static std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const App& a : Catalog()) out.push_back(a.ID);
    return out;
  }
};

// The order matters: these rows are compared as a sequence after the site's own entries, not as a
// set.
const std::vector<std::string> kTorrentIDs = {"jux.torrent.qbittorrent",  "jux.torrent.utorrent",
                                              "jux.torrent.transmission", "jux.torrent.deluge",
                                              "jux.torrent.biglybt",      "jux.torrent.other"};

TEST_F(AppsCatalog, BuiltIn) {
  std::vector<App> c = Catalog();
  // One trading row plus the six torrent rows of kTorrentIDs.
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[0].ID, "jux.trading.quik");
  EXPECT_EQ(c[0].Kind, "trading");
  EXPECT_EQ(c[0].Procs, std::vector<std::string>{"info.exe"});
  for (const App& a : c) {
    EXPECT_TRUE(a.Default) << a.ID;
    EXPECT_FALSE(a.Sticky) << a.ID;
  }
  EXPECT_EQ(c[2].Name, "µTorrent и BitTorrent");
}

TEST_F(AppsCatalog, SiteListReplacesAndKeepsTorrents) {
  auto n = SetCatalog(R"([{"id":"x","name":"X","procs":["  FOO.EXE  "," "]}])");
  ASSERT_TRUE(n) << n.error().Message();
  // The result counts only entries taken from the list; the catalog below holds 7, this one plus
  // six torrent rows kept from the built-in list.
  EXPECT_EQ(*n, 1);
  std::vector<App> c = Catalog();
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[0].ID, "x");
  // The entry gives no kind, so "trading" is the default.
  EXPECT_EQ(c[0].Kind, "trading");
  // Process names are trimmed and lowercased, and the name that was only a space is dropped.
  EXPECT_EQ(c[0].Procs, std::vector<std::string>{"foo.exe"});
  EXPECT_FALSE(c[0].Default);
  EXPECT_TRUE(c[0].Sticky);
  std::vector<std::string> want = {"x"};
  want.insert(want.end(), kTorrentIDs.begin(), kTorrentIDs.end());
  EXPECT_EQ(ids(), want);  // the trading row is not added back
}

TEST_F(AppsCatalog, SiteEntriesKeepOrderAndReplaceTorrentRows) {
  auto n = SetCatalog(R"([
    {"id":"dup","name":"A","procs":["a.exe"],"unknown":1},
    {"id":"dup","name":"B","procs":["b.exe"]},
    {"id":"jux.torrent.deluge","name":"Deluge","kind":"torrent","procs":["deluge.exe"]},
    {"id":"blank","name":"Blank","procs":[" "]}
  ])");
  ASSERT_TRUE(n);
  // All four entries count, including the repeated id and the one whose only process name is
  // blank. With the five torrent rows not named by the site, the catalog has nine rows.
  EXPECT_EQ(*n, 4);
  std::vector<std::string> want = {"dup",
                                   "dup",
                                   "jux.torrent.deluge",
                                   "blank",
                                   "jux.torrent.qbittorrent",
                                   "jux.torrent.utorrent",
                                   "jux.torrent.transmission",
                                   "jux.torrent.biglybt",
                                   "jux.torrent.other"};
  // The site's deluge row stays at its place in the site's list and the built-in deluge row is not
  // appended a second time.
  EXPECT_EQ(ids(), want);
  std::vector<App> c = Catalog();
  EXPECT_EQ(c[1].Name, "B");
  EXPECT_FALSE(c[2].Sticky);  // torrent kind without sticky
  EXPECT_TRUE(c[3].Procs.empty());
}

// Sticky, when absent, comes out true only for the non-torrent entry that is not default; an
// explicit value wins in both directions.
TEST_F(AppsCatalog, StickyDefaults) {
  struct Case {
    const char* entry;
    bool def, sticky;
  } cases[] = {
      {R"({"id":"a","name":"A","procs":["a"]})", false, true},
      {R"({"id":"a","name":"A","procs":["a"],"default":true})", true, false},
      {R"({"id":"a","name":"A","procs":["a"],"kind":"torrent"})", false, false},
      {R"({"id":"a","name":"A","procs":["a"],"default":true,"sticky":true})", true, true},
      {R"({"id":"a","name":"A","procs":["a"],"sticky":false})", false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetCatalog(std::string("[") + c.entry + "]")) << c.entry;
    App a = Catalog()[0];
    EXPECT_EQ(a.Default, c.def) << c.entry;
    EXPECT_EQ(a.Sticky, c.sticky) << c.entry;
  }
}

// A rejected list must leave the previous catalog untouched, so a site list is installed first:
// falling back to the built-in one would then show up as a change of ids.
TEST_F(AppsCatalog, BadListsLeaveTheCatalog) {
  ASSERT_TRUE(SetCatalog(R"([{"id":"keep","name":"K","procs":["k.exe"]}])"));
  std::vector<std::string> before = ids();
  struct Case {
    const char* list;
    const char* err;  // empty: any decoder error
  } cases[] = {
      {"[]", "apps: в каталоге с сайта нет ни одного приложения"},
      {R"([{"name":"X","procs":["x"]},{"id":"y","procs":["y"]},{"id":"z","name":"Z","procs":[]}])",
       "apps: в каталоге с сайта нет ни одного приложения"},
      {"null", "apps: в каталоге с сайта нет ни одного приложения"},
      {"{}", ""},
      {"[1]", ""},
      {R"([{"id":5,"name":"X","procs":["x"]}])", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    auto n = SetCatalog(c.list);
    ASSERT_FALSE(n) << c.list;
    // Decoder wording is not pinned down; for those cases it is enough that the call fails and the
    // catalog stays.
    if (*c.err) {
      EXPECT_EQ(n.error().Message(), c.err) << c.list;
    }
    EXPECT_EQ(ids(), before) << c.list;
  }
}

TEST_F(AppsCatalog, MarkByExecutableName) {
  App q{.ID = "C:\\Program Files\\qBittorrent\\qBittorrent.exe",
        .Name = "qBittorrent",
        .Exec = "C:\\Program Files\\qBittorrent\\qBittorrent.exe",
        .IconExe = "C:\\Program Files\\qBittorrent\\qBittorrent.exe",
        .Kind = "other"};
  App quik{.ID = "D:/QUIK/info.exe", .Name = "QUIK", .Exec = "D:/QUIK/info.exe", .Kind = "other"};
  App plain{.ID = "C:\\x\\notepad++.exe",
            .Name = "Notepad++",
            .Exec = "C:\\x\\notepad++.exe",
            .Kind = "other"};
  // Matching goes by the file name in any letter case and with either slash, so qBittorrent.exe
  // meets the lowercase process name. A match fills in Kind, Default, Procs and Note but leaves ID
  // and Name alone.
  std::vector<App> marked = MarkCatalog({q, quik, plain});
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_EQ(marked[0].Kind, "torrent");
  EXPECT_TRUE(marked[0].Default);
  EXPECT_EQ(marked[0].Procs.front(), "qbittorrent.exe");
  EXPECT_EQ(marked[0].ID, q.ID);
  EXPECT_EQ(marked[0].Name, "qBittorrent");
  EXPECT_EQ(marked[1].Kind, "trading");
  EXPECT_EQ(marked[1].Note, "Терминал брокеров для торговли на Московской бирже");
  // Compares the whole struct: a program with no match comes back unchanged.
  EXPECT_EQ(marked[2], plain);

  // A process name without ".exe" matches the id base without it; the last
  // matching entry wins.
  ASSERT_TRUE(SetCatalog(R"([{"id":"a","name":"A","kind":"x1","procs":["tool"]},
                             {"id":"b","name":"B","kind":"x2","procs":["tool.exe"]}])"));
  App tool{.ID = "C:\\t\\Tool.EXE", .Name = "Tool", .Kind = "other"};
  // Both "tool" and "tool.exe" match Tool.EXE, and the later entry decides the kind.
  EXPECT_EQ(MarkCatalog({tool})[0].Kind, "x2");
  ASSERT_TRUE(SetCatalog(R"([{"id":"a","name":"A","kind":"x1","procs":["tool"]}])"));
  EXPECT_EQ(MarkCatalog({tool})[0].Kind, "x1");
}

TEST(AppsJSON, Keys) {
  App a{.ID = "i",
        .Name = "n",
        .IconExe = "e",
        .Kind = "game",
        .ICNS = "hidden",
        .Procs = {"p"},
        .Default = true,
        .Note = "note",
        .Sticky = true};
  auto j = base::ToJSON(a);
  ASSERT_TRUE(j);
  // ICNS, Procs, Default, Note and Sticky are set above yet do not appear, while unset strings
  // such as icon are written as empty. Reading the JSON back therefore leaves Procs empty.
  EXPECT_EQ(
      base::EncodeJSON(*j),
      R"({"id":"i","name":"n","icon":"","iconSvg":"","exec":"","iconExe":"e","kind":"game"})");
  App back;
  ASSERT_TRUE(base::FromJSON(*j, back));
  EXPECT_EQ(back.IconExe, "e");
  EXPECT_TRUE(back.Procs.empty());
}

}  // namespace
}  // namespace jux::apps

namespace jux::apps {
namespace {

// Readers always see a whole catalog: the built-in one or the site's.
TEST_F(AppsCatalog, SwapsAreWholeForReaders) {
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop) {
        std::vector<App> c = Catalog();
        bool builtin = c.size() == 7 && c[0].ID == "jux.trading.quik";
        // Two site entries plus the six torrent rows. Any other size or leading id means a reader
        // saw a mix of two catalogs.
        bool site = c.size() == 8 && c[0].ID == "a" && c[1].ID == "b";
        if (!builtin && !site) torn++;
      }
    });
  }
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(
        SetCatalog(R"([{"id":"a","name":"A","procs":["a"]},{"id":"b","name":"B","procs":["b"]}])"));
    ResetCatalog();
  }
  // Must come before the joins, since readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace jux::apps
