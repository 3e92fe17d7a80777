/*
 * Checks the platform texts against emulated registry and version facilities, so the results do
 * not depend on the machine running the tests. The table tests build a new registry for each row
 * and pass it to deviceModel or windowsVersion. The last test fills the shared emulated host
 * instead, because Info takes no arguments. Info keeps its first result, so that test has to seed
 * the host before anything in the process calls Info or UserAgent.
 */
#include "internal/platform/platform.h"

#include <string>

#include <gtest/gtest.h>

namespace jux::platform {
namespace {

constexpr char kCurrentVersion[] = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
constexpr char kBIOS[] = R"(HARDWARE\DESCRIPTION\System\BIOS)";

TEST(DeviceModel, Table) {
  // The product is judged first: a placeholder there gives "Windows PC" whatever the maker is,
  // while a placeholder maker just leaves the product standing alone.
  struct Case {
    const char* maker;  // nullptr: value missing
    const char* product;
    std::string want;
  } cases[] = {
      {"LENOVO", "20XW", "LENOVO 20XW"},
      {"Dell Inc.", "Dell Inc. XPS 13", "Dell Inc. XPS 13"},  // prefix test ignores case
      {"dell inc.", "Dell Inc. XPS 13", "Dell Inc. XPS 13"},
      {"System manufacturer", "X570", "X570"},
      {"SYSTEM MANUFACTURER", "X570", "X570"},
      {"  O.E.M.  ", "X570", "X570"},
      {"ASUS", "To Be Filled By O.E.M.", "Windows PC"},
      {"ASUS", "  ", "Windows PC"},
      {nullptr, "Surface Laptop 5", "Surface Laptop 5"},
      {"Microsoft Corporation", nullptr, "Windows PC"},
      {nullptr, nullptr, "Windows PC"},
      {"Acme\tCorp", "Box\xc3\xa9One", "Acme Corp Box One"},  // tab and é become spaces
  };
  for (const auto& c : cases) {
    win::EmulatedRegistry reg;
    // The key exists even in the row where both values are missing, so the rows cover missing
    // values; the missing key has its own check after the loop.
    reg.CreateKey(win::Hive::kLocalMachine, kBIOS);
    if (c.maker) reg.SetString(win::Hive::kLocalMachine, kBIOS, "SystemManufacturer", c.maker);
    if (c.product) reg.SetString(win::Hive::kLocalMachine, kBIOS, "SystemProductName", c.product);
    EXPECT_EQ(deviceModel(reg), c.want)
        << (c.maker ? c.maker : "-") << " / " << (c.product ? c.product : "-");
    // deviceModel opens the key once for each of its two values, and both handles must be closed
    // again, also when a value is missing.
    EXPECT_EQ(reg.OpenKeys(), 0);
  }
  win::EmulatedRegistry empty;  // no BIOS key at all
  EXPECT_EQ(deviceModel(empty), "Windows PC");
}

TEST(Clean, CutsAndCollapses) {
  std::string longName(150, 'x');
  // 150 bytes are cut to exactly 100, with nothing left to trim.
  EXPECT_EQ(clean(longName), std::string(100, 'x'));
  // The cut lands on a space, which is trimmed again.
  std::string spaced = std::string(99, 'a') + " b" + std::string(40, 'c');
  // The input is 99 letters, a space and 41 more letters. Its first 100 bytes end in the space, so
  // 99 remain.
  EXPECT_EQ(clean(spaced), std::string(99, 'a'));
  EXPECT_EQ(clean("  Model\t\tЮ1  "), "Model 1");  // Ю is one code point: one space
  // The two control characters lie below and above the printable range 32 to 126. Both become
  // spaces, which collapse into one.
  EXPECT_EQ(clean("a\x01\x7f"
                  "b"),
            "a b");
  EXPECT_EQ(clean(""), "");
}

TEST(WindowsVersion, Table) {
  // The builds lie on both sides of the limit of 22000 and once exactly on it: 19045 keeps
  // "Windows 10", while 22000 already gives "Windows 11".
  struct Case {
    const char* product;  // nullptr: value missing
    const char* display;
    uint32_t build;
    std::string want;
  } cases[] = {
      {"Windows 10 Pro", "23H2", 22631, "Windows 11 Pro 23H2 (22631)"},
      {"Windows 10 Pro", "22H2", 19045, "Windows 10 Pro 22H2 (19045)"},
      {"Windows 10 Pro", nullptr, 22000, "Windows 11 Pro (22000)"},
      {"Windows 10 Pro for Windows 10 fans", "", 22621,
       "Windows 11 Pro for Windows 10 fans (22621)"},  // only the first is replaced
      {nullptr, "23H2", 22631, "Windows 23H2 (22631)"},
      {"", nullptr, 19045, "Windows (19045)"},
      {"Windows Server 2022 Datacenter", "21H2", 20348,
       "Windows Server 2022 Datacenter 21H2 (20348)"},
  };
  for (const auto& c : cases) {
    win::EmulatedRegistry reg;
    win::EmulatedOsInfo os;
    os.SetVersion(10, 0, c.build);
    reg.CreateKey(win::Hive::kLocalMachine, kCurrentVersion);
    // A null leaves the value out and an empty string stores an empty value; both must end in the
    // plain name "Windows".
    if (c.product)
      reg.SetString(win::Hive::kLocalMachine, kCurrentVersion, "ProductName", c.product);
    if (c.display) {
      reg.SetString(win::Hive::kLocalMachine, kCurrentVersion, "DisplayVersion", c.display);
    }
    EXPECT_EQ(windowsVersion(os, reg), c.want);
  }
}

TEST(WindowsVersion, FailuresLeaveDefaults) {
  win::EmulatedRegistry reg;
  // The key cannot be opened, so product name and display version both read as empty.
  reg.Deny(win::Hive::kLocalMachine, kCurrentVersion);
  win::EmulatedOsInfo os;
  // With the version call failing as well, the build stays 0, which gives the "(0)" below.
  os.Fail(win::kStatusInvalidParameter);
  EXPECT_EQ(windowsVersion(os, reg), "Windows (0)");
  // A ProductName that is not a string reads as missing.
  win::EmulatedRegistry dword;
  dword.SetDword(win::Hive::kLocalMachine, kCurrentVersion, "ProductName", 7);
  win::EmulatedOsInfo os2;
  // No version was set on os2, so 19045 is the build that the emulated system reports by itself.
  EXPECT_EQ(windowsVersion(os2, dword), "Windows (19045)");
}

TEST(UserAgent, Forms) {
  // The version text brings parentheses of its own, which stay unchanged inside the outer pair.
  EXPECT_EQ(userAgentFor("0.4.49", "Windows 11 Pro 23H2 (22631)"),
            "JuxClient/0.4.49 (windows; Windows 11 Pro 23H2 (22631))");
  EXPECT_EQ(userAgentFor("0.4.49", ""), "JuxClient/0.4.49 (windows)");
}

TEST(Info, ComputedOnceFromTheHost) {
  // These are shared objects, not local ones: what is stored here is what Info will read.
  auto& reg = win::EmulatedHostRegistry();
  auto& os = win::EmulatedHostOsInfo();
  reg.SetString(win::Hive::kLocalMachine, kCurrentVersion, "ProductName", "Windows 10 Pro");
  reg.SetString(win::Hive::kLocalMachine, kCurrentVersion, "DisplayVersion", "23H2");
  reg.SetString(win::Hive::kLocalMachine, kBIOS, "SystemManufacturer", "LENOVO");
  reg.SetString(win::Hive::kLocalMachine, kBIOS, "SystemProductName", "20XW");
  os.SetVersion(10, 0, 22631);

  // The first call, which does the reading; the values above have to be in place by now.
  const Facts& f = Info();
  EXPECT_EQ(f.os, "windows");
  EXPECT_EQ(f.version, "Windows 11 Pro 23H2 (22631)");
  EXPECT_EQ(f.model, "LENOVO 20XW");
  EXPECT_EQ(UserAgent("0.4.49"), "JuxClient/0.4.49 (windows; Windows 11 Pro 23H2 (22631))");

  // Taken after the first Info and UserAgent calls. The count must not grow, and the product
  // changed below must not show, so neither source is read again.
  int calls = os.Calls();
  reg.SetString(win::Hive::kLocalMachine, kBIOS, "SystemProductName", "Other");
  EXPECT_EQ(Info().model, "LENOVO 20XW");
  // The same object is returned, so references that callers kept stay good.
  EXPECT_EQ(&Info(), &f);
  EXPECT_EQ(os.Calls(), calls);
}

}  // namespace
}  // namespace jux::platform
