#include "internal/guard/appscope.h"

#include <algorithm>

#include "internal/guard/host_test.h"
#include "lib/win/iphelper_tables.h"
#include "lib/win/processes.h"

namespace jux::guard {
namespace {

// Programs a, b, c and d with one connection out each; a also talks on
// loopback, which is never cut.
class AppScopeTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    tables.Clear();
    procs.Clear();
    procs.Add(100, "C:\\Apps\\a.exe");
    procs.Add(200, "C:\\Apps\\b.exe");
    procs.Add(300, "C:\\Apps\\c.exe");
    procs.Add(400, "C:\\Apps\\d.exe");
    uint16_t port = 50000;
    for (uint32_t pid : {100, 200, 300, 400}) {
      ASSERT_TRUE(tables.AddTcp("192.168.1.10", port++, "93.184.216.34", 443,
                                win::kTcpStateEstab, pid));
    }
    ASSERT_TRUE(tables.AddTcp("127.0.0.1", 50100, "127.0.0.1", 8777, win::kTcpStateEstab, 100));
    // The stored list from earlier tests is forgotten with the splitter off.
    ASSERT_TRUE(SetAppScopes("jux0", {}));
  }
  void TearDown() override {
    appResetTasks().Wait();
    tables.Clear();
    procs.Clear();
    HostTest::TearDown();
  }
  // The owners of the connections still open, loopback ones marked.
  std::vector<std::string> open() {
    std::vector<std::string> out;
    for (const auto& s : tables.Tcp()) {
      std::string who(1, char('a' + s.pid / 100 - 1));
      out.push_back(s.localAddr[0] == 127 ? who + " loopback" : who);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void set(const std::vector<std::string>& programs) {
    ASSERT_TRUE(SetAppScopes("jux0", programs));
    appResetTasks().Wait();
  }

  win::EmulatedIpHelperTables& tables = win::EmulatedHostIpHelperTables();
  win::EmulatedProcesses& procs = win::EmulatedHostProcesses();
};

TEST_F(AppScopeTest, AChangeCutsExactlyTheProgramsItChanges) {
  auto tx = journal->Begin("session");
  ASSERT_TRUE(EnableAppBypass(*tx));
  EXPECT_TRUE(AppBypassActive());
  EXPECT_EQ(tx->Steps(), (std::vector<std::string>{"исключения для приложений: по процессам"}));

  set({"C:\\Apps\\a.exe", "b.exe"});  // the first list: both added
  EXPECT_EQ(open(), (std::vector<std::string>{"a loopback", "c", "d"}));
  EXPECT_TRUE(logged("мимо туннеля: порвано старых соединений 2 — программы откроют их заново по "
                     "новому правилу"));

  ASSERT_TRUE(tables.AddTcp("192.168.1.10", 50200, "93.184.216.34", 443, win::kTcpStateEstab, 100));
  ASSERT_TRUE(tables.AddTcp("192.168.1.10", 50201, "93.184.216.34", 443, win::kTcpStateEstab, 200));
  set({"b.exe", "c:/apps/C.EXE"});  // a removed, c added, b kept
  EXPECT_EQ(open(), (std::vector<std::string>{"a loopback", "b", "d"}));
  EXPECT_TRUE(AppSplitter().Match("C:\\Apps\\c.exe"));
  EXPECT_FALSE(AppSplitter().Match("C:\\Apps\\a.exe"));

  // The same list written differently is no change.
  ASSERT_TRUE(tables.AddTcp("192.168.1.10", 50202, "93.184.216.34", 443, win::kTcpStateEstab, 300));
  set({"  \"B.EXE\" ", "\\\\?\\C:\\\\Apps/c.exe"});
  EXPECT_EQ(open(), (std::vector<std::string>{"a loopback", "b", "c", "d"}));

  // Removing the last programs cuts them and leaves the splitter on.
  set({});
  EXPECT_EQ(open(), (std::vector<std::string>{"a loopback", "d"}));
  EXPECT_TRUE(AppBypassActive());

  set({"d.exe"});
  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_FALSE(AppBypassActive());
  EXPECT_FALSE(AppSplitter().Match("C:\\Apps\\d.exe"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AppScopeTest, WithTheSplitterOffNothingIsCut) {
  set({"a.exe", "C:\\Apps\\b.exe"});
  EXPECT_EQ(open(), (std::vector<std::string>{"a", "a loopback", "b", "c", "d"}));
  EXPECT_TRUE(AppSplitter().Match("C:\\Apps\\a.exe"));
  EXPECT_FALSE(AppBypassActive());

  // A new session with the same list sets it again and cuts nothing.
  auto tx = journal->Begin("session");
  ASSERT_TRUE(EnableAppBypass(*tx));
  set({"a.exe", "C:\\Apps\\b.exe"});
  EXPECT_EQ(open(), (std::vector<std::string>{"a", "a loopback", "b", "c", "d"}));
  EXPECT_TRUE(AppSplitter().Match("C:\\Apps\\b.exe"));
  EXPECT_TRUE(tx->Rollback().empty());
}

}  // namespace
}  // namespace jux::guard
