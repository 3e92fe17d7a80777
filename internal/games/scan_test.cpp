/*
 * Runs the whole scan against an emulated machine: files live in a temporary folder on the host,
 * while registry, environment and processes are kept in memory. The fixture starts empty; seed()
 * fills it with sources that overlap and with entries that must be rejected, and tests needing
 * less add their own. Scan replaces a list shared by the whole process, so the fixture clears it
 * when it is destroyed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/games/games.h"
#include "lib/base/testing/source_dir.h"

namespace jux::games {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Both printers stand in jux::games itself, outside the unnamed namespace, because GoogleTest
// finds PrintTo through the namespace of the type. Without them a failed comparison would show raw
// bytes.
void PrintTo(const Local& l, std::ostream* os) {
  *os << "{" << l.Installed << ", " << l.From << ", " << l.Icon << "}";
}
void PrintTo(const found& f, std::ostream* os) {
  *os << "{" << f.Title << ", " << f.Dir << ", " << f.Icon << ", " << f.From << ", " << f.Publisher
      << "}";
}

namespace {

const std::string kTestdata = std::string(JUX_SOURCE_DIR) + "/internal/games/testdata";
// The spelling used on the emulated disk. steamRoots must return this one, whatever case the
// registry uses.
const std::string kSteam = "C:\\Program Files (x86)\\Steam";
const std::string kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// An emulated machine over a temporary folder of its own.
class GamesScan : public ::testing::Test {
 protected:
  // The process id and the test name together keep tests that run at the same time out of each
  // other's folders.
  GamesScan()
      : root_(fs::temp_directory_path() /
              ("jux-games-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        efs(root_.string()),
        sys{efs, reg, env, procs} {
    // Process ids are reused, so a run that broke off may have left files under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "C");
    fs::create_directories(root_ / "D");
  }
  ~GamesScan() override {
    fs::remove_all(root_);
    // The list outlives the fixture, and the next test would otherwise see this one's games
    // through All and ByID.
    setOther({});
  }

  // Creates the parent folders too. The default "MZ" is how Windows programs begin, but the scan
  // goes by file names and does not read it.
  void put(const std::string& path, const std::string& data = "MZ") {
    fs::path host = efs.HostPath(path).value();
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << data;
  }
  void copy(const std::string& fixture, const std::string& path) {
    std::ifstream in(kTestdata + "/" + fixture, std::ios::binary);
    // A failed ASSERT leaves only this helper: the test goes on without the file, and later
    // failures may follow from this one.
    ASSERT_TRUE(in) << fixture;
    put(path, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  void uninstall(win::Hive hive, const std::string& key, const std::string& name,
                 const std::string& dir, const std::string& icon, const std::string& publisher) {
    // The name is written even when empty, which makes a nameless entry; the other values are left
    // unset, as in a real entry that lacks them.
    reg.SetString(hive, key, "DisplayName", name);
    if (!dir.empty()) reg.SetString(hive, key, "InstallLocation", dir);
    if (!icon.empty()) reg.SetString(hive, key, "DisplayIcon", icon);
    if (!publisher.empty()) reg.SetString(hive, key, "Publisher", publisher);
  }

  // The machine of the edge cases: Steam with two libraries, Epic, uninstall
  // entries of the machine and a user, GOG and Xbox.
  void seed() {
    env.Set("ProgramFiles(x86)", "C:\\Program Files (x86)");
    env.Set("ProgramFiles", "C:\\Program Files");
    env.Set("ProgramData", "C:\\ProgramData");
    // Names the same folder as the environment does, in other letters, so the two must collapse
    // into one root.
    reg.SetString(win::Hive::kLocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath",
                  "c:\\program files (x86)\\STEAM");

    std::string apps = kSteam + "\\steamapps";
    copy("steam/libraryfolders.vdf", apps + "\\libraryfolders.vdf");
    // 228980 is refused by number through neverTaken, before its manifest is read.
    for (const char* n : {"730", "228980", "12345", "999", "555", "1001", "777"}) {
      copy(std::string("steam/appmanifest_") + n + ".acf", apps + "\\appmanifest_" + n + ".acf");
    }
    // This manifest exists only in the second library, so dota2 is found only if
    // libraryfolders.vdf is followed.
    copy("steam/appmanifest_570.acf", "D:\\SteamLibrary\\steamapps\\appmanifest_570.acf");
    put(apps + "\\common\\Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe");
    put(apps + "\\common\\Steamworks Shared\\_CommonRedist\\vcredist.exe");
    put(apps + "\\common\\Steamworks Shared\\tool.exe");
    put(apps + "\\common\\IndieGame\\Game.exe");
    // Two folder levels below the game, the deepest that gameExes reaches; deep.exe below lies
    // three levels down and must stay out.
    put(apps + "\\common\\IndieGame\\bin\\x64\\Game-Win64.exe");
    put(apps + "\\common\\IndieGame\\unins000.exe");
    put(apps + "\\common\\IndieGame\\a\\b\\c\\deep.exe");
    // Both names here contain skipped words, "unins" and "crash", so no program is left and the
    // folder gives no game.
    put(apps + "\\common\\OnlyTools\\unins000.exe");
    put(apps + "\\common\\OnlyTools\\CrashHandler.exe");
    put(apps + "\\common\\IndieOST\\player.exe");
    put(apps + "\\common\\NoName\\x.exe");
    std::string cache = kSteam + "\\appcache\\librarycache";
    put(cache + "\\730\\" + std::string(40, 'a') + ".jpg", "jpg");
    put(cache + "\\730\\" + std::string(40, '0') + ".jpg", "jpg");  // the first by name
    put(cache + "\\730\\logo.jpg", "jpg");
    put(cache + "\\570_icon.jpg", "jpg");

    std::string manifests = "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests";
    for (const char* f : {"Fortnite.item", "IndieEpic.item", "Gone.item", "Broken.item",
                          "NoName.item", "readme.txt"}) {
      copy(std::string("epic/") + f, manifests + "\\" + f);
    }
    put("C:\\Program Files\\Epic Games\\Fortnite\\FortniteGame\\Binaries\\Win64\\f.exe");
    put("C:\\Epic\\IndieEpic\\indie.exe");

    auto lm = win::Hive::kLocalMachine;
    // Steam has already found cs2, so neither this source nor its icon may replace what Steam
    // gave.
    uninstall(lm, kUninstall + "\\Steam App 730", "Counter-Strike 2", "", "\"C:\\cs2\\cs2.ico\"",
              "Valve");
    uninstall(lm, kUninstall + "\\cod", "Call of Duty®: Black Ops 6", "C:\\Games\\COD",
              "\"C:\\Games\\COD\\cod.ICO\"", "Activision");
    // Dropped for its empty name, although the publisher would pass.
    uninstall(lm, kUninstall + "\\nameless", "", "C:\\x", "", "Valve");
    // Not in the table, but "valve" in the publisher lets it in as an other game; the ",0" must be
    // cut from the icon.
    uninstall(lm, kUninstall + "\\portal", "Portal Thing", "C:\\Games\\Portal", "C:\\p.ico,0",
              "Valve Corporation");
    put("C:\\Games\\Portal\\portal.exe");
    // The same title in other letters from the same source: the same id, not added twice.
    uninstall(lm, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\p2",
              "PORTAL THING", "C:\\Games\\Portal", "", "Valve");
    // Has a folder and a program, so the publisher check alone keeps it out.
    uninstall(lm, kUninstall + "\\acme", "Acme Editor", "C:\\Acme", "", "Acme Software");
    put("C:\\Acme\\acme.exe");
    // The Epic manifest has already given this title, so the comparison by lower-case name must
    // drop it despite a different source and id.
    uninstall(lm, kUninstall + "\\indie-again", "INDIE EPIC", "C:\\Epic\\IndieEpic", "",
              "Epic Games");
    std::string user = "S-1-5-21-1-2-3-1001";
    uninstall(win::Hive::kUsers, user + "\\" + kUninstall + "\\wow", "World of Warcraft", "C:\\WoW",
              "C:\\WoW\\wow.exe,0", "Blizzard Entertainment");
    // Rust is in the table, so it would show up in the result if "_Classes" hives were read.
    uninstall(win::Hive::kUsers, user + "_Classes\\" + kUninstall + "\\x", "Rust", "", "", "");
    reg.SetString(lm, std::string(kGOGGamesKey) + "\\1", "gameName", "Мир танков");
    reg.SetString(lm, std::string(kGOGGamesKey) + "\\1", "path", "C:\\GOG\\Tanks");
    // Has no path value, so gogGames must skip it.
    reg.SetString(lm, std::string(kGOGGamesKey) + "\\2", "gameName", "No Path");
    put("C:\\XboxGames\\Forza\\Content\\forza.exe");
    put("C:\\XboxGames\\readme.txt", "x");
  }

  // Members are built in this order: efs needs root_, and sys comes last because it refers to the
  // four above it.
  fs::path root_;
  win::EmulatedFileSystem efs;
  win::EmulatedRegistry reg;
  win::EmulatedEnvironment env;
  win::EmulatedProcesses procs;
  Sys sys;
};

TEST_F(GamesScan, SteamRootsAndLibraries) {
  seed();
  EXPECT_EQ(steamRoots(sys), std::vector<std::string>{kSteam});
  // The root listed in the file is left out; a library listed twice stays twice.
  EXPECT_EQ(steamLibraries(efs, kSteam),
            (std::vector<std::string>{kSteam, "D:\\SteamLibrary", "D:\\SteamLibrary"}));
  // Without a library file the root alone is returned, even if it does not exist.
  EXPECT_EQ(steamLibraries(efs, "C:\\Nothing"), std::vector<std::string>{"C:\\Nothing"});
  EXPECT_EQ(steamIcon(efs, kSteam, "730"),
            kSteam + "\\appcache\\librarycache\\730\\" + std::string(40, '0') + ".jpg");
  EXPECT_EQ(steamIcon(efs, kSteam, "570"), kSteam + "\\appcache\\librarycache\\570_icon.jpg");
  // Neither cache layout has this number, so the icon is empty.
  EXPECT_EQ(steamIcon(efs, kSteam, "578080"), "");
}

TEST_F(GamesScan, SourcesAndMatches) {
  seed();
  std::map<std::string, Local> got = Scan(sys, root_.string() + "/game-icons");
  std::string cache = kSteam + "\\appcache\\librarycache";
  std::map<std::string, Local> want = {
      {"cs2", {true, "steam", cache + "\\730\\" + std::string(40, '0') + ".jpg"}},
      {"dota2", {true, "steam", cache + "\\570_icon.jpg"}},
      {"fortnite", {true, "epic", ""}},
      {"cod", {true, "windows", "C:\\Games\\COD\\cod.ICO"}},
      {"wow", {true, "windows", ""}},
      {"tanks", {true, "gog", ""}},
      {"steam-12345", {true, "steam", ""}},
      {"epic-7dec7efcaec4", {true, "epic", ""}},
      {"windows-73900a4fc913", {true, "windows", "C:\\p.ico"}},
      {"xbox-0c703a0dbb83", {true, "xbox", ""}},
  };
  EXPECT_EQ(got, want);
  // The icon folder given to Scan must not be created.
  EXPECT_FALSE(fs::exists(root_ / "game-icons"));

  // The other games follow the table, sorted by name.
  std::vector<Game> all = All();
  // The four are one each from Steam, Epic, the uninstall entries and Xbox.
  ASSERT_EQ(all.size(), builtinGames().size() + 4);
  std::vector<std::string> names;
  for (size_t i = builtinGames().size(); i < all.size(); i++) names.push_back(all[i].Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Forza", "Indie Epic", "Indie Steam Game", "Portal Thing"}));
  auto indie = ByID("steam-12345");
  ASSERT_TRUE(indie);
  // unins000.exe is missing for its name and deep.exe for its depth.
  EXPECT_EQ(indie->Procs, (std::vector<std::string>{"game.exe", "game-win64.exe"}));
  EXPECT_TRUE(indie->Other && indie->P2P && !indie->Direct);
  EXPECT_TRUE(indie->Countries.empty());
  EXPECT_EQ(indie->Note, "Серверы игры неизвестны — ближайший и самый быстрый путь");
  EXPECT_EQ(indie->Titles, std::vector<std::string>{"indie steam game"});

  // Running games include the other games.
  procs.Add(50, "C:\\x\\GAME-WIN64.EXE");
  procs.Add(51, "C:\\x\\cod.exe");
  EXPECT_EQ(RunningNow(procs), (std::vector<std::string>{"cod", "steam-12345"}));

  // A rescan replaces the list: an uninstalled game disappears.
  fs::remove_all(efs.HostPath("C:\\XboxGames\\Forza").value());
  Scan(sys, "");
  EXPECT_FALSE(ByID("xbox-0c703a0dbb83"));
  EXPECT_TRUE(ByID("steam-12345"));
}

TEST_F(GamesScan, NothingInstalled) {
  // With no environment variables set there are no Steam or Epic folders to try, and All must
  // equal the table with nothing after it.
  EXPECT_TRUE(Scan(sys, "").empty());
  EXPECT_EQ(All(), builtinGames());
  EXPECT_TRUE(epicDirs(sys).empty());
  EXPECT_TRUE(platformGames(sys).empty());
}

TEST_F(GamesScan, UninstallEntryIcons) {
  auto lm = win::Hive::kLocalMachine;
  uninstall(lm, kUninstall + "\\a", "A", "", "C:\\a\\a.exe,0", "");
  uninstall(lm, kUninstall + "\\b", "B", "", "\"C:\\b\\b.ICO\"", "");
  uninstall(lm, kUninstall + "\\c", "C", "", "\"C:\\c\\c.ico\",1", "");
  uninstall(lm, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\d", "D",
            "C:\\d", "", "P");
  // The entry exists but cannot be opened, so strings reports it as not opened and platformGames
  // leaves it out.
  reg.Deny(lm, kUninstall + "\\e");
  uninstall(lm, kUninstall + "\\e", "E", "", "", "");
  std::vector<found> want = {
      {"A", "", "", "windows", ""},
      {"B", "", "C:\\b\\b.ICO", "windows", ""},
      {"C", "", "C:\\c\\c.ico", "windows", ""},
      {"D", "C:\\d", "", "windows", "P"},
  };
  // D comes last because the WOW6432Node key is read after the plain one.
  EXPECT_EQ(platformGames(sys), want);
  // Every key must be closed again, including on the path where opening one was denied.
  EXPECT_EQ(reg.OpenKeys(), 0);
}

TEST_F(GamesScan, GameExecutables) {
  std::string dir = "C:\\G";
  // Two digits make name order equal number order, so the cap of 40 ends at e39; without the zero,
  // e10 would sort before e2.
  for (int i = 0; i < 50; i++) put(dir + fmt::format("\\e{:02}.exe", i));
  std::vector<std::string> first = gameExes(efs, dir);
  ASSERT_EQ(first.size(), 40u);
  EXPECT_EQ(first.front(), "e00.exe");
  EXPECT_EQ(first.back(), "e39.exe");

  std::string small = "C:\\S";
  // Stored as launcher.exe, so the copy in lvl1 counts as the same name. l3.exe lies three levels
  // down and is not reached.
  put(small + "\\Launcher.EXE");
  put(small + "\\lvl1\\l1.exe");
  put(small + "\\lvl1\\launcher.exe");  // the same name again
  put(small + "\\lvl1\\lvl2\\l2.exe");
  put(small + "\\lvl1\\lvl2\\lvl3\\l3.exe");
  put(small + "\\readme.txt");
  // Each name contains a skipped word once lowered, for example "report" in BugReporter.exe.
  for (const char* skip : {"UnityCrashHandler64.exe", "vc_redist.x64.exe", "DXSETUP.exe",
                           "EasyAntiCheat_Setup.exe", "BugReporter.exe", "quicksfv.exe"}) {
    put(small + "\\" + skip);
  }
  EXPECT_EQ(gameExes(efs, small), (std::vector<std::string>{"launcher.exe", "l1.exe", "l2.exe"}));
  EXPECT_TRUE(gameExes(efs, "C:\\Missing").empty());
  // The first is refused for its empty folder and the second for "benchmark" in its title. The
  // last call uses the same folder with a plain title, which shows that the title was the cause.
  EXPECT_FALSE(otherGame(efs, "x", "Title", ""));
  EXPECT_FALSE(otherGame(efs, "x", "Some Benchmark", small));
  EXPECT_TRUE(otherGame(efs, "x", "Title", small));
}

}  // namespace
}  // namespace jux::games
