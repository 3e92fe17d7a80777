/*
 * Feeds hand-built shortcut bytes and short strings to the .lnk parser and its helpers and
 * compares the results with fixed values. BuildLnk turns an Lnk description into bytes; the tests
 * of broken input then overwrite or cut those bytes at fixed offsets, so they depend on the layout
 * BuildLnk writes. The last two tests cover the way from parsed fields to a path: percent names
 * are filled in through a Lookup, then one of three candidate targets is chosen.
 */
#include <gtest/gtest.h>

#include "internal/apps/apps.h"
#include "internal/apps/fixtures_test.h"

namespace jux::apps {
namespace {

using testing::BuildLnk;
using testing::Lnk;

// The lambda keeps its own copy of the map, so the Lookup outlives the argument. A missing name
// and a variable set to nothing both give an empty string; callers cannot tell them apart.
Lookup envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(AppsLnk, FieldsOfBuiltShortcuts) {
  struct Case {
    const char* what;
    Lnk lnk;
    // Filled by position: linkInfo, envTarget, relPath.
    linkFields want;
  } cases[] = {
      {"ansi linkinfo with suffix and id list",
       {.idList = true, .ansiBase = "C:\\Program Files\\", .ansiSuffix = "App\\app.exe"},
       {"C:\\Program Files\\App\\app.exe", "", ""}},
      {"unicode linkinfo wins over ansi",
       {.ansiBase = "C:\\A.exe", .uniBase = u"C:\\Игры\\Танки.exe"},
       {"C:\\Игры\\Танки.exe", "", ""}},
      {"non-ascii ansi path without unicode is refused",
       {.ansiBase = "C:\\\xC8\xE3\xF0\xFB\\a.exe"},
       {"", "", ""}},
      {"relative path, unicode, after name and before working dir",
       {.name = "описание", .relPath = "..\\App\\app.exe", .workingDir = "C:\\App"},
       {"", "", "..\\App\\app.exe"}},
      {"relative path in ansi strings",
       {.unicode = false, .name = "n", .relPath = "..\\x.exe"},
       {"", "", "..\\x.exe"}},
      {"environment block, unicode target",
       {.envAnsi = "%ANSI%\\a.exe", .envUnicode = u"%LOCALAPPDATA%\\Discord\\Update.exe"},
       {"", "%LOCALAPPDATA%\\Discord\\Update.exe", ""}},
      {"environment block, ansi target when unicode is empty",
       {.envAnsi = "%ProgramFiles%\\a.exe"},
       {"", "%ProgramFiles%\\a.exe", ""}},
  };
  for (const Case& c : cases) {
    auto f = parseLnk(BuildLnk(c.lnk));
    // Must stop the test here: the lines below dereference f.
    ASSERT_TRUE(f) << c.what << ": " << f.error().Message();
    EXPECT_EQ(f->linkInfo, c.want.linkInfo) << c.what;
    EXPECT_EQ(f->envTarget, c.want.envTarget) << c.what;
    EXPECT_EQ(f->relPath, c.want.relPath) << c.what;
  }
}

TEST(AppsLnk, NotShortcuts) {
  std::string good = BuildLnk({.ansiBase = "C:\\a.exe", .relPath = "a.exe"});
  std::string wrongHeader = good;
  // The first byte is the low byte of the header size, which is 76 in a valid shortcut.
  wrongHeader[0] = 75;
  std::string idListOnly = BuildLnk({});
  idListOnly[20] = 0x1;  // HasLinkTargetIDList with no list behind the header
  // Leaves the 76-byte header and one byte more, too little for the two-byte size that starts an
  // id list.
  idListOnly.resize(77);
  std::string bigInfo = good;
  // Without an id list LinkInfo follows the header directly, so offset 76 holds the low byte of
  // its size.
  bigInfo[76 + 0] = '\xFF';  // LinkInfoSize past the end
  std::string smallInfo = good;
  smallInfo[76] = 20;
  // Clears the upper three bytes of the little-endian size, so that it is exactly 20.
  smallInfo[77] = smallInfo[78] = smallInfo[79] = 0;
  std::string cutString = BuildLnk({.relPath = "abc.exe"});
  // Keeps the header, the two-byte count and 4 bytes of text, which is two UTF-16 units of the
  // seven.
  cutString.resize(76 + 2 + 4);  // count says 7 units
  std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"75 bytes", std::string(75, '\0')},
      {"wrong header size", wrongHeader},
      {"id list cut", idListOnly},
      {"linkinfo past the end", bigInfo},
      {"linkinfo under 28 bytes", smallInfo},
      {"string past the end", cutString},
  };
  for (const auto& [what, data] : cases) {
    auto f = parseLnk(data);
    ASSERT_FALSE(f) << what;
    EXPECT_TRUE(base::Is(f.error(), ErrNotLnk)) << what;
    EXPECT_EQ(f.error().Message(), "apps: не ярлык");
  }
  // Extra data that runs past the end only stops the block walk.
  std::string tail = good + std::string("\x40\x00\x00\x00\x01\x00\x00\xA0", 8);
  // The added block claims 64 bytes (0x40) but brings 8. The explicit length keeps the NUL bytes
  // that a plain literal would lose.
  EXPECT_TRUE(parseLnk(tail));
}

TEST(AppsLnk, LinkInfoOffsetsOutsideTheBlock) {
  std::string info(36, '\0');
  // A LinkInfo header of 36 bytes has room for the Unicode offsets, so the one at 28 is meant to
  // be read.
  testing::set32(info, 4, 36);
  testing::set32(info, 8, 1);
  testing::set32(info, 16, 500);  // ANSI base beyond the block
  testing::set32(info, 28, 600);  // Unicode base beyond the block
  EXPECT_EQ(linkInfoPath(info), "");
  testing::set32(info, 8, 0);  // no local base path at all
  EXPECT_EQ(linkInfoPath(info), "");
  EXPECT_EQ(linkInfoPath(std::string(10, '\0')), "");  // fields beyond the block read as 0
}

TEST(AppsLnk, Utf16AndCstr) {
  EXPECT_EQ(utf16le(testing::u16bytes(u"Привет")), "Привет");
  // A NUL unit ends the text, so the "c" behind it is lost.
  EXPECT_EQ(utf16le(testing::u16bytes(u"ab") + std::string("\0\0c\0", 4)), "ab");
  EXPECT_EQ(utf16le(std::string("a\0b", 3)), "a");  // the odd last byte is dropped
  // This character takes two UTF-16 units; they must be joined into one code point before
  // encoding.
  EXPECT_EQ(utf16le(testing::u16bytes(u"\U0001F600")), "\U0001F600");
  // The literal is split because "a" is a hex digit and would otherwise become part of the \xD8
  // escape.
  EXPECT_EQ(utf16le(std::string("\x00\xD8"
                                "a\0",
                                4)),
            "\uFFFDa");  // lone surrogate
  EXPECT_EQ(cstr(std::string("ab\0cd", 5), 0), "ab");
  // No NUL follows "cd", so the end of the data ends the string.
  EXPECT_EQ(cstr(std::string("ab\0cd", 5), 3), "cd");
  EXPECT_EQ(cstr("ab", 5), "");
}

TEST(AppsLnk, ExpandPercent) {
  // E is set but empty. The table expects %E% to stay as written, just like a name that is not
  // set.
  Lookup env = envOf({{"A", "x"}, {"ProgramFiles", "C:\\PF"}, {"E", ""}});
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"%ProgramFiles%\\App\\a.exe", "C:\\PF\\App\\a.exe"},
      {"%A%%A%", "xx"},
      {"%UNSET%\\a.exe", "%UNSET%\\a.exe"},
      {"%E%\\a", "%E%\\a"},
      {"%%a", "%%a"},
      {"50%", "50%"},
      {"%A", "%A"},
      {"a%A%b%c", "axb%c"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandPercent(c.in, env), c.want) << c.in;
}

// The candidates are tried in the order linkInfo, envTarget, relPath. A relative path is joined to
// the shortcut's folder and its dots are resolved: from C:\Users\a\Desktop, "..\Apps\.\z.exe"
// gives C:\Users\a\Apps\z.exe.
TEST(AppsLnk, Target) {
  Lookup env = envOf({{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}});
  std::string dir = "C:\\Users\\a\\Desktop";
  EXPECT_EQ(lnkTarget(dir, env, {"C:\\x.exe", "%LOCALAPPDATA%\\y.exe", "z.exe"}), "C:\\x.exe");
  EXPECT_EQ(lnkTarget(dir, env, {"", "%LOCALAPPDATA%\\y.exe", "z.exe"}),
            "C:\\Users\\a\\AppData\\Local\\y.exe");
  // An unset variable leaves a "%": the relative path is tried instead.
  EXPECT_EQ(lnkTarget(dir, env, {"", "%NOPE%\\y.exe", "..\\Apps\\.\\z.exe"}),
            "C:\\Users\\a\\Apps\\z.exe");
  // With no folder to start from, a relative path leads nowhere and there is no target.
  EXPECT_EQ(lnkTarget("", env, {"", "", "z.exe"}), std::nullopt);
  EXPECT_EQ(lnkTarget(dir, env, {}), std::nullopt);
}

}  // namespace
}  // namespace jux::apps
