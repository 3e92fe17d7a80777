#include "lib/win/child_programs.h"

#include <gtest/gtest.h>

#include "lib/win/dns_client.h"
#include "lib/win/filesystem.h"
#include "lib/win/fwp.h"
#include "lib/win/iphelper_routes.h"
#include "lib/win/service_manager.h"

namespace win {
namespace {

class EmulatedPrograms : public ::testing::Test {
 protected:
  EmulatedPrograms() : fs("/nonexistent"), programs(ip, scm, fwp, dns, fs) {}

  ChildResult powershell(const std::string& script, bool combined = false) {
    return programs.Run(base::Context(), {PowerShellPath(programs),
                                          {"-NoProfile", "-NonInteractive", "-Command", script},
                                          combined});
  }

  EmulatedIpHelperRoutes ip;
  EmulatedServiceManager scm;
  EmulatedFilteringPlatform fwp;
  EmulatedDnsClient dns;
  EmulatedFileSystem fs;
  EmulatedChildPrograms programs;
};

TEST_F(EmulatedPrograms, OnlyTheSystemFoldersProgramsStart) {
  EXPECT_EQ(PowerShellPath(programs),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(NetshPath(programs), "C:\\Windows\\System32\\netsh.exe");
  for (const char* program : {"powershell", "powershell.exe", "C:\\Temp\\netsh.exe"}) {
    auto r = programs.Run(base::Context(), {program, {"wfp", "show", "filters"}});
    EXPECT_EQ(CodeOf(r.failure), kErrorFileNotFound) << program;
    EXPECT_EQ(r.exitStatus, -1);
  }
  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  auto r = programs.Run(done, {NetshPath(programs), {"wfp", "show", "filters", "file=/x"}});
  EXPECT_TRUE(base::Is(r.failure, base::ErrCanceled));
  EXPECT_EQ(programs.Runs().size(), 4u);
}

TEST_F(EmulatedPrograms, ScriptsAnswerAndUnknownOnesFail) {
  scm.SetState("dnscache", kServiceStopped);
  auto r = powershell(
      "[Console]::OutputEncoding=[Text.Encoding]::UTF8; $r=@{}\n"
      "$r.DNSCache=[string](Get-Service dnscache -ErrorAction SilentlyContinue).Status\n"
      "$r | ConvertTo-Json -Depth 4 -Compress");
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(r.out, "\xEF\xBB\xBF{\"DNSCache\":\"Stopped\"}\r\n");

  // Every kind of single quote doubles inside a literal.
  programs.AddNrptRule({"It's ‘x’", {".corp"}, {"10.66.0.1"}});
  r = powershell("Remove-DnsClientNrptRule -Name 'It''s ‘‘x’’' -Force -ErrorAction Stop");
  EXPECT_FALSE(r.failure) << r.err;
  EXPECT_TRUE(programs.NrptRules().empty());
  r = powershell("Remove-DnsClientNrptRule -Name 'It's' -Force -ErrorAction Stop");
  EXPECT_EQ(r.exitStatus, 1);

  r = powershell("Stop-Computer -Force", true);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.failure.Message(), "exit status 1");
  EXPECT_TRUE(r.out.starts_with("Stop-Computer : The term 'Stop-Computer' is not recognized"));
  EXPECT_TRUE(r.err.empty());

  r = programs.Run(base::Context(), {NetshPath(programs), {"advfirewall", "reset"}});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "The following command was not found: advfirewall reset.\r\n");
}

}  // namespace
}  // namespace win
