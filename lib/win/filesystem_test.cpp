/*
 * Checks the drive-letter file system and the path helpers against real folders on disk. The
 * fixture gives each test its own root under the temporary directory; tests seed files below it by
 * host path and then read, list, rename or resolve them through Windows paths. The path and
 * name-pattern helpers are pure string functions, so their tests are tables of inputs and results
 * without the fixture.
 */
#include "lib/win/filesystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace win {
namespace {

namespace fs = std::filesystem;

class WinFileSystem : public ::testing::Test {
 protected:
  // The process id and the test name keep test programs running side by side out of each other's
  // folders.
  WinFileSystem()
      : root_(fs::temp_directory_path() /
              ("jux-winfs-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        efs(root_.string()) {
    // A folder left by an earlier process with the same id would add entries to listings, so the
    // root starts empty.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~WinFileSystem() override { fs::remove_all(root_); }

  void put(const std::string& rel, const std::string& data = "x") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the data is on disk before the
    // caller reads it.
    std::ofstream(p) << data;
  }

  // Declared before efs because members are built in this order and efs takes its root from root_.
  fs::path root_;
  EmulatedFileSystem efs;
};

TEST_F(WinFileSystem, NamesMatchInAnyCase) {
  put("C/Program Files/Steam/steam.exe", "MZ");
  auto st = efs.Stat("c:\\PROGRAM FILES\\steam\\STEAM.EXE");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->regular);
  EXPECT_EQ(st->name, "steam.exe");
  EXPECT_EQ(st->size, 2u);
  // No folder "x" exists here: "x\.." has to cancel out as text before the disk is asked.
  EXPECT_TRUE(efs.Stat("C:/Program Files/Steam/./x/../steam.exe"));
  EXPECT_EQ(efs.ReadFile("C:\\program files\\steam\\steam.exe", 100).value_or(""), "MZ");
  EXPECT_EQ(efs.ReadFile("C:\\program files\\steam\\steam.exe", 1).value_or(""), "M");
  auto missing = efs.Stat("C:\\Program Files\\Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  // A path needs a drive (or a leading "/"), so relative and "\\server" forms fail.
  EXPECT_FALSE(efs.Stat("relative\\path"));
  EXPECT_FALSE(efs.Stat("\\\\server\\share\\x"));
}

TEST_F(WinFileSystem, ResolveGivesDiskCaseAndFollowsLinks) {
  put("C/Games/Real/game.exe");
  fs::create_directory_symlink(root_ / "C/Games/Real", root_ / "C/Games/Link");
  EXPECT_EQ(efs.Resolve("c:\\games\\real").value_or(""), "C:\\Games\\Real");
  EXPECT_EQ(efs.Resolve("C:\\games\\link\\GAME.exe").value_or(""), "C:\\Games\\Real\\game.exe");
  EXPECT_FALSE(efs.Resolve("C:\\games\\none"));
  // A link that leaves the emulated drives cannot be resolved into a drive path.
  fs::create_directory_symlink("/", root_ / "C/Out");
  EXPECT_FALSE(efs.Resolve("C:\\Out"));
  auto l = efs.Lstat("C:\\Games\\Link");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->link);
  // The link's target is a folder, yet Lstat describes the link itself.
  EXPECT_FALSE(l->dir);
}

TEST_F(WinFileSystem, ListWriteRenameAndHostPaths) {
  put("C/d/b.txt");
  put("C/d/a.txt");
  put("C/d/sub/c.txt");
  auto list = efs.ReadDir("C:\\D");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "a.txt");
  EXPECT_EQ((*list)[2].name, "sub");
  EXPECT_TRUE((*list)[2].dir);

  ASSERT_TRUE(efs.MkdirAll("C:\\New\\Deep", 0755));
  ASSERT_TRUE(efs.WriteFile("C:\\New\\Deep\\f.tmp", "data", 0644));
  // The source is spelled in lower case, so Rename must find the existing name in any case.
  ASSERT_TRUE(efs.Rename("C:\\new\\deep\\f.tmp", "C:\\New\\Deep\\f"));
  EXPECT_EQ(efs.ReadFile("C:\\New\\Deep\\F", 10).value_or(""), "data");

  // This path begins with "/", so it bypasses the drive mapping.
  std::string host = (root_ / "host.txt").string();
  ASSERT_TRUE(efs.WriteFile(host, "h", 0600));
  EXPECT_EQ(efs.ReadFile(host, 10).value_or(""), "h");
  EXPECT_EQ(JoinPath(root_.string() + "/", "x.png"), root_.string() + "/x.png");
}

TEST(WinPath, CleanJoinDirBase) {
  struct Case {
    const char* in;
    const char* want;
  } clean[] = {
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"}, {"C:/a//b/", "C:\\a\\b"}, {"C:\\..\\a", "C:\\a"},
      {"a\\..\\..\\b", "..\\b"},          {"C:\\", "C:\\"},          {"", "."},
  };
  for (const Case& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("C:\\Users\\a\\Desktop", "..\\Apps\\x.exe"), "C:\\Users\\a\\Apps\\x.exe");
  EXPECT_EQ(DirName("C:\\a\\b.lnk"), "C:\\a");
  EXPECT_EQ(DirName("C:\\b.lnk"), "C:\\");
  EXPECT_EQ(BaseName("C:\\a/b.exe"), "b.exe");
}

TEST(WinPath, MatchName) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.item", "ABC.ITEM", true},
      {"*.item", "abc.item.bak", false},
      {"appmanifest_*.acf", "appmanifest_730.acf", true},
      {"appmanifest_*.acf", "appmanifest_.acf", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "Bx", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[abc", "a", false},
      {"Игра*", "игра 2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchName(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST_F(WinFileSystem, GlobFindsExistingPaths) {
  put("C/Lib/steamapps/appmanifest_1.acf");
  put("C/Lib/steamapps/appmanifest_2.acf");
  put("C/Lib/steamapps/other.acf");
  // Elements without wildcards keep the pattern's spelling ("lib", although the disk has "Lib");
  // only matched names come from the disk.
  std::vector<std::string> want = {"C:\\lib\\steamapps\\appmanifest_1.acf",
                                   "C:\\lib\\steamapps\\appmanifest_2.acf"};
  EXPECT_EQ(Glob(efs, "C:\\lib\\steamapps\\appmanifest_*.acf"), want);
  EXPECT_EQ(Glob(efs, "C:\\Lib"), std::vector<std::string>{"C:\\Lib"});
  EXPECT_TRUE(Glob(efs, "C:\\Missing").empty());
  EXPECT_TRUE(Glob(efs, "C:\\*\\steamapps\\none_*").empty());
}

}  // namespace
}  // namespace win
