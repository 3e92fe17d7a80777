/*
 * Checks the command line quoting in both directions, then drives the emulated launcher with real
 * programs of this machine. The launcher test uses an identity path mapping, so host paths go
 * straight to exec, and follows one start through waiting and closing before trying the failures.
 */
#include "lib/win/launch.h"

#include <gtest/gtest.h>

namespace win {
namespace {

TEST(CommandLine, QuotesAsCommandLineToArgvUndoes) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{R"(C:\a\setup.exe)", "/VERYSILENT"}, R"(C:\a\setup.exe /VERYSILENT)"},
      {{R"(C:\Program Files\JUX\setup 1.exe)", "/SP-"}, R"("C:\Program Files\JUX\setup 1.exe" /SP-)"},
      {{"a", ""}, R"(a "")"},
      {{"a", R"(say "hi")"}, R"(a "say \"hi\"")"},
      // Backslashes double only before a quote, the closing one included.
      {{"a", R"(C:\dir with blank\)"}, R"(a "C:\dir with blank\\")"},
      {{"a", R"(x\"y)"}, R"(a "x\\\"y")"},
      {{"a", R"(C:\plain\path)"}, R"(a C:\plain\path)"},
      {{"a", "tab\there"}, "a \"tab\there\""},
  };
  // Each case must survive the round trip: joining gives exactly this line and splitting the line
  // gives the arguments back.
  for (const Case& c : cases) {
    EXPECT_EQ(JoinCommandLine(c.args), c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
  }
  EXPECT_EQ(SplitCommandLine(R"(  a   b"c d"e  )"), (std::vector<std::string>{"a", "bc de"}));
}

TEST(EmulatedLauncher, StartsRealProgramsAndWaitsForThem) {
  EmulatedLauncher l([](const std::string& p) { return p; });
  uint32_t pid = 0;
  ProcessStart s{.application = "/bin/sh", .commandLine = R"(sh -c "exit 0")",
                 .currentDirectory = "/"};
  ASSERT_EQ(l.CreateProcess(s, &pid), kNoError);
  Handle h = kInvalidHandle;
  if (l.OpenProcess(kSynchronize, pid, &h) == kNoError) {  // it may be gone already
    EXPECT_EQ(l.WaitForSingleObject(h, kInfinite), kWaitObject0);
    EXPECT_EQ(l.CloseHandle(h), kNoError);
  }
  // The exec fails in the grandchild, so this also covers the way its errno travels back to the
  // caller.
  s.application = "/nonexistent/program";
  EXPECT_EQ(l.CreateProcess(s, &pid), kErrorFileNotFound);
  l.RefuseBreakaway(true);
  s.application = "/bin/true";
  s.flags = kCreateBreakawayFromJob;
  // The refusal depends on the flag: the same program starts once the flag is cleared, with the
  // refusal still on.
  EXPECT_EQ(l.CreateProcess(s, &pid), kErrorAccessDenied);
  s.flags = 0;
  EXPECT_EQ(l.CreateProcess(s, &pid), kNoError);
  // Nobody at the console: no token.
  EXPECT_EQ(l.WTSGetActiveConsoleSessionId(), kNoConsoleSession);
  EXPECT_EQ(l.WTSQueryUserToken(kNoConsoleSession, &h), kErrorNoToken);
  // The handle opened above was closed and the refused token query added none.
  EXPECT_EQ(l.OpenHandles(), 0);
}

}  // namespace
}  // namespace win
