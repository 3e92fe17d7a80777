/*
 * Checks the sorting of shortcuts by words, the scan of shortcut folders and the listing of
 * running executables. The word tests pass plain strings. The others build on testing::Machine: a
 * test first puts files, variables or processes in place, then calls the scan with sys and
 * compares what comes out. Tests that call scanNative instead of Scan leave the catalog step out
 * and see only what the shortcuts themselves give.
 */
#include <gtest/gtest.h>

#include "internal/apps/apps.h"
#include "internal/apps/fixtures_test.h"

namespace jux::apps {
namespace {

using testing::BuildLnk;
using testing::Lnk;

// Covers a match by the name alone, by the executable alone ("Something" with chrome.exe), and a
// near miss: "chromebook" is a different word from "chrome".
TEST(AppsWords, Kinds) {
  struct Case {
    const char* name;
    const char* exe;
    const char* kind;
  } cases[] = {
      {"Google Chrome", "chrome.exe", "browser"},
      {"Chromebook Tools", "cbt.exe", "other"},
      {"Something", "chrome.exe", "browser"},
      {"Yandex Music", "music.exe", "browser"},
      {"Telegram", "Telegram.exe", "messenger"},
      {"Steam", "steam.exe", "game"},
      // A messenger word and a game word: the earlier kind of the table wins.
      {"Discord Steam", "x.exe", "messenger"},
  };
  for (const Case& c : cases) EXPECT_EQ(kindByWords(c.name, c.exe), c.kind) << c.name;
}

// Either argument can cause a skip. The APP.EXE case shows that the extension is compared without
// regard to case.
TEST(AppsWords, Skips) {
  struct Case {
    const char* name;
    const char* target;
    bool skip;
  } cases[] = {
      {"App", "C:\\App\\app.exe", false},
      {"Uninstall App", "C:\\App\\app.exe", true},
      {"Удалить программу", "C:\\App\\app.exe", true},
      {"App Help", "C:\\App\\app.exe", true},
      {"App", "C:\\App\\unins000.exe", true},
      {"App", "C:\\App\\readme.txt", true},
      {"App", "C:\\App\\APP.EXE", false},
      {"App", "exe", true},  // under four characters
  };
  for (const Case& c : cases) EXPECT_EQ(skipShortcut(c.name, c.target), c.skip) << c.name;
}

class AppsScan : public testing::Machine {
 protected:
  std::string anna = "C:\\Users\\anna";
  // Built from anna, so it must stay declared after it: members are initialized in the order of
  // declaration.
  std::string startMenu = anna + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
  std::string shared = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";

  // Writes only the shortcut. The target needs a put() of its own, or the scan drops the shortcut
  // because its program does not exist.
  void lnk(const std::string& path, const std::string& target) {
    put(path, BuildLnk({.ansiBase = target}));
  }
};

TEST_F(AppsScan, FindsOrdersAndSkips) {
  // Spelled unlike the C:\Windows of the Notepad shortcut below, so that one is left out only if
  // case is ignored.
  env.Set("SystemRoot", "C:\\WINDOWS");
  env.Set("PUBLIC", "C:\\Users\\Public");
  std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  put(chrome);
  lnk(startMenu + "\\Google Chrome.lnk", chrome);
  // Leads to the same program in other letters, and with an upper-case extension. The Start menu
  // is searched before the desktop, so "Google Chrome" is the name that stays.
  lnk(anna + "\\Desktop\\Chrome Desktop.LNK",
      "c:\\program files\\google\\chrome\\application\\CHROME.EXE");
  put("C:\\Apps\\telegram\\Telegram.exe");
  // Lies in a subfolder, which the walk has to enter.
  lnk(shared + "\\Telegram\\Telegram Desktop.lnk", "C:\\Apps\\telegram\\Telegram.exe");
  put("C:\\Apps\\Steam\\steam.exe");
  lnk("C:\\Users\\Public\\Desktop\\Steam.lnk", "C:\\Apps\\Steam\\steam.exe");
  put("C:\\Apps\\qBittorrent\\qbittorrent.exe");
  lnk(shared + "\\qBittorrent.lnk", "C:\\Apps\\qBittorrent\\qbittorrent.exe");
  put("C:\\Apps\\b.exe");
  lnk(shared + "\\beta.lnk", "C:\\Apps\\b.exe");
  put("C:\\Apps\\a.exe");
  lnk(shared + "\\Alpha.lnk", "C:\\Apps\\a.exe");
  // Left out:
  put("C:\\Apps\\unins000.exe");
  lnk(shared + "\\Remove.lnk", "C:\\Apps\\unins000.exe");
  lnk(shared + "\\Uninstall Alpha.lnk", "C:\\Apps\\a2.exe");
  put("C:\\Apps\\doc.txt");
  lnk(shared + "\\Doc.lnk", "C:\\Apps\\doc.txt");
  put("C:\\Windows\\notepad.exe");
  lnk(shared + "\\Notepad.lnk", "C:\\Windows\\notepad.exe");
  lnk(shared + "\\Gone.lnk", "C:\\Apps\\gone.exe");
  // Putting a file below it turns folder.exe into a folder: the target exists and ends in .exe,
  // yet is not a regular file.
  put("C:\\Apps\\folder.exe\\x");
  lnk(shared + "\\Folder.lnk", "C:\\Apps\\folder.exe");
  put(shared + "\\broken.lnk", "not a shortcut at all, but long enough to be read..........");
  // The bytes are a valid shortcut; the .txt extension alone rules it out.
  put(shared + "\\notes.txt", BuildLnk({.ansiBase = "C:\\Apps\\b.exe"}));

  std::vector<App> got = Scan(sys, {anna});
  std::vector<std::pair<std::string, std::string>> names;
  for (const App& a : got) names.emplace_back(a.Name, a.Kind);
  // Kinds come in rank order, and names within a kind ignore case, so "Alpha" stands before
  // "beta". No word of the kind table fits qBittorrent, so it was sorted among the others; its
  // "torrent" kind comes from MarkCatalog.
  std::vector<std::pair<std::string, std::string>> want = {{"Google Chrome", "browser"},
                                                           {"Telegram Desktop", "messenger"},
                                                           {"Steam", "game"},
                                                           {"Alpha", "other"},
                                                           {"beta", "other"},
                                                           {"qBittorrent", "torrent"}};
  EXPECT_EQ(names, want);
  // The path keeps the spelling of the shortcut that was found first, not the lower-case form used
  // to find duplicates.
  EXPECT_EQ(got[0].ID, chrome);
  EXPECT_EQ(got[0].Exec, chrome);
  EXPECT_EQ(got[0].IconExe, chrome);
  // Entry 5 is qBittorrent. scanNative sets neither Default nor Procs, so both show that the
  // catalog was applied.
  EXPECT_TRUE(got[5].Default);
  EXPECT_FALSE(got[5].Procs.empty());
}

TEST_F(AppsScan, ShortcutSizeLimit) {
  put("C:\\Apps\\a.exe");
  put("C:\\Apps\\b.exe");
  std::string a = BuildLnk({.ansiBase = "C:\\Apps\\a.exe"});
  std::string b = BuildLnk({.ansiBase = "C:\\Apps\\b.exe"});
  // The zeros behind the shortcut do not disturb the parser, so the size is the only thing that
  // separates A from B.
  a.resize(1 << 20, '\0');        // exactly 1 MiB: still read
  b.resize((1 << 20) + 1, '\0');  // one byte more: left out
  put(shared + "\\A.lnk", a);
  put(shared + "\\B.lnk", b);
  std::vector<App> got = scanNative(sys, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "A");
}

TEST_F(AppsScan, EnvironmentTargets) {
  // Points to another profile on purpose: if the scan used this value for anna's shortcut, it
  // would look for a Discord that is not there.
  env.Set("LOCALAPPDATA", "C:\\Users\\Default\\AppData\\Local");
  env.Set("ProgramFiles", "C:\\Program Files");
  std::string discord = anna + "\\AppData\\Local\\Discord\\Update.exe";
  put(discord);
  put("C:\\Program Files\\Tool\\tool.exe");
  put("C:\\Apps\\rel.exe");
  // In anna's Start menu LOCALAPPDATA is hers.
  put(startMenu + "\\Discord.lnk",
      BuildLnk({.envUnicode = u"%LOCALAPPDATA%\\Discord\\Update.exe"}));
  // In the shared folder the process environment counts.
  put(shared + "\\Tool.lnk", BuildLnk({.envAnsi = "%ProgramFiles%\\Tool\\tool.exe"}));
  // An unset variable: the relative path is tried.
  put(shared + "\\Sub\\Rel.lnk",
      BuildLnk({.relPath = "..\\..\\..\\..\\..\\..\\Apps\\rel.exe", .envAnsi = "%NOPE%\\rel.exe"}));
  std::vector<App> got = scanNative(sys, {anna});
  std::map<std::string, std::string> byName;
  // A shortcut that was not found reads back as an empty string below and fails its comparison.
  for (const App& a : got) byName[a.Name] = a.ID;
  EXPECT_EQ(byName["Discord"], discord);
  EXPECT_EQ(byName["Tool"], "C:\\Program Files\\Tool\\tool.exe");
  EXPECT_EQ(byName["Rel"], "C:\\Apps\\rel.exe");
}

TEST_F(AppsScan, MissingFoldersGiveNothing) {
  // Neither the users' folders nor the default shared ones exist here. A folder that cannot be
  // listed is not an error, and the catalog step adds nothing to an empty list.
  EXPECT_TRUE(Scan(sys, {"C:\\Users\\nobody", "Q:\\x"}).empty());
}

TEST_F(AppsScan, RunningExes) {
  procs.Add(4, "System");
  procs.Add(100, "C:\\Program Files\\App\\App.EXE");
  // The "\\?\" prefix has to go, or this path would not equal the plain one used elsewhere.
  procs.Add(200, "\\\\?\\D:\\Games\\game.exe");
  procs.Add(300, "C:\\Secret\\guarded.exe");
  // The path of a protected process cannot be had; it must be left out without ending the listing.
  procs.Protect(300);
  std::set<std::string> want = {"c:\\program files\\app\\app.exe", "d:\\games\\game.exe"};
  EXPECT_EQ(RunningExes(sys), want);
  // Each opened process handle must be closed again, whether or not its path was read.
  EXPECT_EQ(procs.OpenHandles(), 0);
}

}  // namespace
}  // namespace jux::apps
