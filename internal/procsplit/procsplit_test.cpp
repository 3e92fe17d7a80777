/*
 * Tests run the splitter and its Windows layer against emulated owner tables and an emulated
 * process list, with a hand-moved clock in the fixture. A row added to ip ties a local port to a
 * process id, procs ties that id to a path, and a flow counts as direct when the two joined lead
 * to a chosen program. The emulators also count table reads and process opens, which is how the
 * caching tests tell a cached answer from a new query. Those counters are cumulative within a
 * test, so the order of lookups matters.
 */
#include "internal/procsplit/procsplit.h"

#include <gtest/gtest.h>

namespace jux::procsplit {
namespace {

base::AddrPort AP(std::string_view s) { return base::ParseAddrPort(s).value(); }

// The rows pin the order of steps as well as the result. The "\\?\" prefix has to go before
// doubled backslashes are merged, or it would no longer be recognised. The share path comes out
// with a single leading backslash, so the result is a key for comparison and not a path to open.
// Unbalanced quotes go too, and lower-casing reaches beyond ASCII.
TEST(ProcsplitNorm, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  \"C:/Program Files//App\\\\App.EXE\"  ", "c:\\program files\\app\\app.exe"},
      {"\\\\?\\C:\\X\\y.exe", "c:\\x\\y.exe"},
      {"\\\\server\\share\\a.exe", "\\server\\share\\a.exe"},
      {"\"\"App.exe\"", "app.exe"},
      {"C:\\Игры\\Танки.EXE", "c:\\игры\\танки.exe"},
      {"  ", ""},
      {"\"\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Norm(c.in), c.want) << c.in;
}

// A splitter over an emulated host of its own.
class ProcsplitSplitter : public ::testing::Test {
 protected:
  ProcsplitSplitter() : sys(std::make_shared<WinSystem>(ip, procs)), sp(sys, clock) {}

  void choose(std::vector<std::string> programs) {
    sp.SetPaths(programs);
    sp.Enable(true);
  }

  // Declaration order matters: sys keeps references to ip and procs, and sp keeps one to clock, so
  // these three must be built before their users and destroyed after them.
  win::EmulatedIpHelperTables ip;
  win::EmulatedProcesses procs;
  base::ManualClock clock;
  std::shared_ptr<WinSystem> sys;
  Splitter sp;
};

TEST_F(ProcsplitSplitter, MatchByPathOrName) {
  // One bare name, one full path and two blanks. The bare name matches in any directory but as a
  // whole name, so xapp.exe fails; the full path ties game.exe to its directory on D:. A blank
  // entry must add nothing, or the empty path in the last case could match.
  sp.SetPaths({"App.exe", "D:/Games/game.exe", "", "  "});
  struct Case {
    const char* path;
    bool match;
  } cases[] = {
      {"C:\\Other\\APP.EXE", true},   {"app.exe", true},
      {"d:\\games\\game.exe", true},  {"\"D:\\Games\\\\GAME.exe\"", true},
      {"E:\\Games\\game.exe", false}, {"C:\\Other\\game.exe", false},
      {"C:\\Other\\xapp.exe", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sp.Match(c.path), c.match) << c.path;
  EXPECT_FALSE(sp.Enabled());  // Match does not look at the switch
}

TEST_F(ProcsplitSplitter, DirectFlowDecisions) {
  procs.Add(100, "C:\\Apps\\chosen.exe");
  procs.Add(200, "C:\\Apps\\other.exe");
  procs.Add(300, "C:\\Apps\\dual.exe");
  procs.Add(400, "C:\\Apps\\udp.exe");
  procs.Add(500, "C:\\Apps\\chosen6.exe");
  procs.Add(4, "System");
  ip.AddTcp("198.18.0.1", 50001, "203.0.113.5", 443, win::kTcpStateEstab, 100);
  ip.AddTcp("198.18.0.1", 50002, "203.0.113.5", 443, win::kTcpStateEstab, 200);
  // Added before the exact row for the same port and owned by a program that is not chosen, so a
  // lookup that took the first row on port 50003 would answer false.
  ip.AddTcp("0.0.0.0", 50003, "0.0.0.0", 0, win::kTcpStateListen, 200);
  ip.AddTcp("198.18.0.1", 50003, "203.0.113.5", 443, win::kTcpStateEstab, 100);  // exact wins
  ip.AddTcp("198.18.0.1", 50004, "203.0.113.5", 443, win::kTcpStateEstab, 4);
  ip.AddTcp("198.18.0.1", 50005, "203.0.113.5", 443, win::kTcpStateEstab, 0);
  ip.AddTcp("fdc5:ec5e::1", 50006, "2001:db8::5", 443, win::kTcpStateEstab, 500);
  // A wildcard row never equals the flow's own source address, so the owner is found by falling
  // back from the exact address. The "::" row below has to serve both IPv4 and IPv6 flows on port
  // 40002.
  ip.AddUdp("0.0.0.0", 40001, 400);
  ip.AddUdp("::", 40002, 300);
  choose({"chosen.exe", "C:\\Apps\\dual.exe", "udp.exe", "chosen6.exe"});

  struct Case {
    const char* network;
    const char* src;
    const char* dst;
    bool direct;
  } cases[] = {
      {"tcp", "198.18.0.1:50001", "203.0.113.5:443", true},
      {"tcp", "[::ffff:198.18.0.1]:50001", "203.0.113.5:443", true},
      {"tcp", "198.18.0.1:50001", "203.0.113.5:53", false},  // DNS never by program
      {"tcp", "198.18.0.1:50002", "203.0.113.5:443", false},
      {"tcp", "198.18.0.1:50003", "203.0.113.5:443", true},
      {"tcp", "198.18.0.1:50004", "203.0.113.5:443", false},  // the system
      {"tcp", "198.18.0.1:50005", "203.0.113.5:443", false},  // idle process
      {"tcp", "198.18.0.1:59999", "203.0.113.5:443", false},  // no owner
      {"tcp", "[fdc5:ec5e::1]:50006", "[2001:db8::5]:443", true},
      {"udp", "198.18.0.1:40001", "203.0.113.9:3478", true},  // bound to 0.0.0.0
      {"udp", "198.18.0.1:40002", "203.0.113.9:3478", true},  // dual-stack ::
      {"udp", "[fdc5:ec5e::1]:40002", "[2001:db8::9]:3478", true},
      {"udp", "198.18.0.1:50001", "203.0.113.9:3478", false},  // a TCP port only
      {"udp", "198.18.0.1:40001", "203.0.113.9:53", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sp.DirectFlow(c.network, AP(c.src), AP(c.dst)), c.direct)
        << c.network << " " << c.src << " -> " << c.dst;
  }
  // Queries that ended in false must have closed their process handles as well.
  EXPECT_EQ(procs.OpenHandles(), 0);
}

TEST_F(ProcsplitSplitter, InactiveSplitterReadsNoTable) {
  procs.Add(100, "C:\\a.exe");
  ip.AddTcp("198.18.0.1", 50001, "203.0.113.5", 443, win::kTcpStateEstab, 100);
  sp.Enable(true);  // on, but nothing chosen
  EXPECT_FALSE(sp.DirectFlow("tcp", AP("198.18.0.1:50001"), AP("203.0.113.5:443")));
  sp.SetPaths({"a.exe"});
  sp.Enable(false);
  EXPECT_FALSE(sp.DirectFlow("tcp", AP("198.18.0.1:50001"), AP("203.0.113.5:443")));
  // Covers both flows above: neither the empty list nor the switched-off state may get as far as
  // the owner lookup.
  EXPECT_EQ(ip.Calls("tcp"), 0);

  // Off forgets the programs: on again without SetPaths matches nothing.
  sp.SetPaths({"a.exe"});
  sp.Enable(false);
  sp.Enable(true);
  EXPECT_FALSE(sp.Match("C:\\a.exe"));
  EXPECT_FALSE(sp.DirectFlow("tcp", AP("198.18.0.1:50001"), AP("203.0.113.5:443")));
}

TEST_F(ProcsplitSplitter, OwnerTableIsReadOncePerHalfSecond) {
  procs.Add(100, "C:\\a.exe");
  ip.AddTcp("198.18.0.1", 50001, "203.0.113.5", 443, win::kTcpStateEstab, 100);
  ip.AddTcp("198.18.0.1", 50002, "203.0.113.5", 443, win::kTcpStateEstab, 100);
  choose({"a.exe"});
  auto calls = [&] { return ip.Calls("tcp"); };  // two per read: IPv4 and IPv6

  EXPECT_TRUE(sp.DirectFlow("tcp", AP("198.18.0.1:50001"), AP("203.0.113.5:443")));
  EXPECT_EQ(calls(), 2);
  // The snapshot is now 400 ms old and already holds port 50002, so a different port is answered
  // without a read.
  clock.Advance(base::milliseconds(400));
  EXPECT_TRUE(sp.DirectFlow("tcp", AP("198.18.0.1:50002"), AP("203.0.113.5:443")));
  EXPECT_EQ(calls(), 2);

  // A connection newer than the snapshot makes a new read.
  ip.AddTcp("198.18.0.1", 50003, "203.0.113.5", 443, win::kTcpStateEstab, 100);
  EXPECT_TRUE(sp.DirectFlow("tcp", AP("198.18.0.1:50003"), AP("203.0.113.5:443")));
  EXPECT_EQ(calls(), 4);

  // The miss on 50003 renewed the snapshot at 400 ms, so at 900 ms it is exactly 500 ms old, and
  // that age already counts as expired.
  clock.Advance(base::milliseconds(500));
  EXPECT_TRUE(sp.Owner("tcp", AP("198.18.0.1:50001")).has_value());
  EXPECT_EQ(calls(), 6);

  // A failed read finds nothing; the last snapshot stays for later lookups.
  ip.FailFamily(win::kAfInet, win::kErrorAccessDenied);
  // Both families have to fail, since Tables still succeeds with the rows of one. Port 50009 is
  // not in the snapshot and forces the failing read; 50002 is then answered from the rows kept.
  ip.FailFamily(win::kAfInet6, win::kErrorAccessDenied);
  EXPECT_FALSE(sp.Owner("tcp", AP("198.18.0.1:50009")).has_value());
  EXPECT_EQ(sp.Owner("tcp", AP("198.18.0.1:50002")), 100u);

  // UDP has snapshots of its own.
  EXPECT_EQ(ip.Calls("udp"), 0);
}

TEST_F(ProcsplitSplitter, ImagePathsAreCachedForFiveSeconds) {
  procs.Add(100, "C:\\a.exe");
  procs.Add(200, "C:\\locked.exe");
  // locked.exe is among the chosen programs, so a false for its flow comes from the unreadable
  // path and not from the list.
  procs.Protect(200);
  ip.AddTcp("198.18.0.1", 50001, "203.0.113.5", 443, win::kTcpStateEstab, 100);
  ip.AddTcp("198.18.0.1", 50002, "203.0.113.5", 443, win::kTcpStateEstab, 200);
  choose({"a.exe", "locked.exe"});
  auto flow = [&](const char* src) { return sp.DirectFlow("tcp", AP(src), AP("203.0.113.5:443")); };
  EXPECT_TRUE(flow("198.18.0.1:50001"));
  EXPECT_FALSE(flow("198.18.0.1:50002"));  // cannot be opened: through the tunnel
  EXPECT_EQ(procs.Opens(), 2);
  EXPECT_TRUE(flow("198.18.0.1:50001"));
  EXPECT_FALSE(flow("198.18.0.1:50002"));  // the failure is not repeated within 5 s
  EXPECT_EQ(procs.Opens(), 2);

  // A process id reused by another program is seen once the entry is old.
  procs.Add(100, "C:\\b.exe");
  // An entry aged exactly five seconds is already old. Only process 100 is looked up afterwards,
  // so the opens go from 2 to 3.
  clock.Advance(base::seconds(5));
  EXPECT_FALSE(flow("198.18.0.1:50001"));
  EXPECT_EQ(procs.Opens(), 3);
  EXPECT_EQ(procs.OpenHandles(), 0);
}

TEST(ProcsplitWinSystem, TablesGrowAndFail) {
  win::EmulatedIpHelperTables ip;
  win::EmulatedProcesses procs;
  WinSystem sys(ip, procs);

  // More rows than the first buffer holds: one more call with the size asked.
  for (int i = 0; i < 1000; i++) {
    ip.AddTcp("198.18.0.1", uint16_t(10000 + i), "203.0.113.5", 443, win::kTcpStateEstab, 7);
  }
  // The single IPv6 row must come last, because Tables lists IPv4 first.
  ip.AddTcp("::1", 80, "::1", 5555, win::kTcpStateEstab, 8);
  auto rows = sys.Tables("tcp");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1001u);
  EXPECT_EQ(rows->front(), (Entry{base::IPAddr::V4(198, 18, 0, 1), 10000, 7}));
  EXPECT_EQ(rows->back(), (Entry{base::ParseAddr("::1").value(), 80, 8}));
  // Two calls for IPv4, the first with too small a buffer, and one for IPv6.
  EXPECT_EQ(ip.Calls("tcp"), 3);

  // One family failing is left out.
  ip.FailFamily(win::kAfInet6, win::kErrorAccessDenied);
  rows = sys.Tables("tcp");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1000u);

  // Both failing: the two errors.
  ip.FailFamily(win::kAfInet, win::kErrorInvalidParameter);
  rows = sys.Tables("tcp");
  ASSERT_FALSE(rows.has_value());
  // The errors are joined in reading order, each with its own family and cause: 2 is AF_INET and
  // 23 is AF_INET6 on Windows.
  EXPECT_EQ(rows.error().Message(),
            "procsplit: таблица tcp af=2: The parameter is incorrect.\n"
            "procsplit: таблица tcp af=23: Access is denied.");

  // A table that outgrows every buffer.
  ip.FailFamily(win::kAfInet, win::kNoError);
  ip.FailFamily(win::kAfInet6, win::kNoError);
  for (int i = 0; i < 1500; i++) ip.AddUdp("198.18.0.1", uint16_t(i), 9);
  // Each table call adds 400 rows of 12 bytes, so the size reported by one call is too small by
  // the next. The read has to give up with an error instead of retrying without end.
  ip.OnTableCall([&](const std::string&, uint32_t) {
    for (int i = 0; i < 400; i++) ip.AddUdp("198.18.0.1", uint16_t(i), 9);  // 4,800 bytes
  });
  auto raw = sys.extendedTable("udp", win::kAfInet);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().Message(), "procsplit: таблица udp af=2 растёт быстрее, чем читается");
}

TEST(ProcsplitParseTable, Bounds) {
  // Two UDP rows declared, one and a half present.
  std::vector<uint8_t> raw = {2, 0,  0, 0, 192, 0,   2, 1, 0x1F, 0x90, 0,
                              0, 42, 0, 0, 0,   192, 0, 2, 2,    0x00};
  // The layout says 12-byte rows with a 4-byte address at 0, the port at 4 and the process id at
  // 8, counted from the row's start after the 4-byte row count. The port is in network order, so
  // 1F 90 gives 0x1F90 = 8080, while the id 42 is little-endian. The second row has 5 of its 12
  // bytes and is dropped, whatever the count says.
  auto rows = parseTable(raw, {12, 0, 4, 4, 8});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Entry{base::IPAddr::V4(192, 0, 2, 1), 8080, 42}));
  // Three bytes cannot hold even the row count.
  EXPECT_TRUE(parseTable(std::vector<uint8_t>{1, 0, 0}, {12, 0, 4, 4, 8}).empty());
  // A count of zero wins over the complete row that still follows it.
  raw[0] = 0;
  EXPECT_TRUE(parseTable(raw, {12, 0, 4, 4, 8}).empty());
}

TEST(ProcsplitWinSystem, ImageOfLongAndMissingProcesses) {
  win::EmulatedIpHelperTables ip;
  win::EmulatedProcesses procs;
  WinSystem sys(ip, procs);
  procs.Add(10, "C:\\Программы\\app.exe");
  // Longer than the 32,767 characters a Windows path can have; the query must fail rather than
  // return a cut path, which could match the wrong program.
  procs.Add(11, "C:\\" + std::string(40000, 'x') + ".exe");
  EXPECT_EQ(sys.Image(10).value(), "C:\\Программы\\app.exe");
  EXPECT_FALSE(sys.Image(11).has_value());
  EXPECT_FALSE(sys.Image(12).has_value());
  EXPECT_EQ(procs.OpenHandles(), 0);
}

TEST(ProcsplitResetTCP, ResetsEstablishedConnectionsOfMatchingPrograms) {
  win::EmulatedIpHelperTables ip;
  win::EmulatedProcesses procs;
  auto sys = std::make_shared<WinSystem>(ip, procs);
  procs.Add(100, "C:\\Apps\\game.exe");
  procs.Add(200, "C:\\Apps\\other.exe");
  procs.Add(4, "System");
  ip.AddTcp("10.0.0.2", 50001, "203.0.113.5", 443, win::kTcpStateEstab, 100);  // reset
  ip.AddTcp("10.0.0.2", 50002, "203.0.113.6", 443, win::kTcpStateEstab, 100);  // reset
  ip.AddTcp("0.0.0.0", 7777, "0.0.0.0", 0, win::kTcpStateListen, 100);
  ip.AddTcp("10.0.0.2", 50003, "203.0.113.5", 443, win::kTcpStateTimeWait, 100);
  // Established and owned by the matching program, so its loopback address alone keeps it from
  // being reset.
  ip.AddTcp("127.0.0.1", 50004, "127.0.0.1", 8777, win::kTcpStateEstab, 100);
  ip.AddTcp("10.0.0.2", 50005, "203.0.113.5", 443, win::kTcpStateEstab, 200);
  ip.AddTcp("10.0.0.2", 50006, "203.0.113.5", 443, win::kTcpStateEstab, 4);
  ip.AddTcp("10.0.0.2", 50007, "203.0.113.5", 443, win::kTcpStateEstab, 999);  // gone
  ip.AddTcp("2001:db8::2", 50008, "2001:db8::5", 443, win::kTcpStateEstab, 100);

  // A temporary splitter lists only the programs that changed.
  Splitter changed(sys, base::RealClock());
  // The splitter is never enabled: Match ignores the switch, so the list alone selects what to
  // reset.
  changed.SetPaths({"game.exe"});
  int opensBefore = procs.Opens();
  EXPECT_EQ(changed.ResetTCP([&](const std::string& p) { return changed.Match(p); }), 2);
  EXPECT_EQ(procs.Opens() - opensBefore, 3);  // one query per process id: 100, 200, 999
  std::vector<uint16_t> left;
  for (const auto& s : ip.Tcp()) left.push_back(s.localPort);
  // Only 50001 and 50002 are gone. The IPv6 connection on 50008 stays although its program
  // matches, because resets cover IPv4 only.
  EXPECT_EQ(left, (std::vector<uint16_t>{7777, 50003, 50004, 50005, 50006, 50007, 50008}));

  // Without administrator rights nothing is reset, and nothing is counted.
  ip.AddTcp("10.0.0.2", 50009, "203.0.113.5", 443, win::kTcpStateEstab, 100);
  ip.SetElevated(false);
  // The matcher accepts every path, so the zero comes from the refused resets and not from the
  // choice of programs.
  EXPECT_EQ(changed.ResetTCP([](const std::string&) { return true; }), 0);
  EXPECT_EQ(procs.OpenHandles(), 0);
}

}  // namespace
}  // namespace jux::procsplit
