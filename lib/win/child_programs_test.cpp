/*
 * Exercises EmulatedChildPrograms through Run: the program paths come from the Path helpers, and
 * results are checked as text, exit status and failure. The fixture wires one instance to emulated
 * routes, services, filters, DNS and files, so a test seeds a facility first and then runs a
 * command that reads it. The tests cover refused program names, PowerShell scripts, netsh, ping
 * and arp answers, and a run ended by its context.
 */
#include "lib/win/child_programs.h"

#include <gtest/gtest.h>

#include <thread>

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
  // Declared last because it holds references to the members above: they are built before it and
  // destroyed after it.
  EmulatedChildPrograms programs;
};

TEST_F(EmulatedPrograms, OnlyTheSystemFoldersProgramsStart) {
  EXPECT_EQ(PowerShellPath(programs),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(NetshPath(programs), "C:\\Windows\\System32\\netsh.exe");
  // Neither a bare name nor a netsh.exe in another folder may start, so all three must fail as
  // file not found instead of being looked up on a search path.
  for (const char* program : {"powershell", "powershell.exe", "C:\\Temp\\netsh.exe"}) {
    auto r = programs.Run(base::Context(), {program, {"wfp", "show", "filters"}});
    EXPECT_EQ(CodeOf(r.failure), kErrorFileNotFound) << program;
    EXPECT_EQ(r.exitStatus, -1);
  }
  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  auto r = programs.Run(done, {NetshPath(programs), {"wfp", "show", "filters", "file=/x"}});
  EXPECT_TRUE(base::Is(r.failure, base::ErrCanceled));
  // Runs are recorded even when nothing started: three refused names and one cancelled call make
  // 4.
  EXPECT_EQ(programs.Runs().size(), 4u);
}

TEST_F(EmulatedPrograms, ScriptsAnswerAndUnknownOnesFail) {
  scm.SetState("dnscache", kServiceStopped);
  auto r = powershell(
      "[Console]::OutputEncoding=[Text.Encoding]::UTF8; $r=@{}\n"
      "$r.DNSCache=[string](Get-Service dnscache -ErrorAction SilentlyContinue).Status\n"
      "$r | ConvertTo-Json -Depth 4 -Compress");
  EXPECT_FALSE(r.failure);
  // The output opens with the three bytes of a UTF-8 byte order mark and ends in CR LF, so a JSON
  // reader has to strip the mark first.
  EXPECT_EQ(r.out, "\xEF\xBB\xBF{\"DNSCache\":\"Stopped\"}\r\n");

  // Every kind of single quote doubles inside a literal.
  programs.AddNrptRule({"It's ‘x’", {".corp"}, {"10.66.0.1"}});
  r = powershell("Remove-DnsClientNrptRule -Name 'It''s ‘‘x’’' -Force -ErrorAction Stop");
  EXPECT_FALSE(r.failure) << r.err;
  EXPECT_TRUE(programs.NrptRules().empty());
  // The lone quote closes the literal after It and leaves s' behind, so the statement must fail.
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

TEST_F(EmulatedPrograms, PingAndArpAnswerFromTheSeededTables) {
  EmulatedIpHelperRoutes::Interface eth;
  // Index 11 is what arp prints in hexadecimal as 0xb in its interface line.
  eth.index = 11;
  eth.alias = "Ethernet";
  eth.addresses = {"192.168.1.10/24"};
  ip.AddInterface(eth);
  auto ping = [&](const base::Context& ctx) {
    return programs.Run(ctx, {PingPath(programs), {"-n", "1", "-w", "2000", "192.168.1.1"}, true});
  };
  auto arp = [&] { return programs.Run(base::Context(), {ArpPath(programs), {"-a", "192.168.1.1"}, true}); };
  EXPECT_EQ(PingPath(programs), "C:\\Windows\\System32\\PING.EXE");
  EXPECT_EQ(ArpPath(programs), "C:\\Windows\\System32\\ARP.EXE");

  auto r = ping(base::Context());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("Request timed out."), std::string::npos);
  programs.SetPingReply("192.168.1.1", true);
  r = ping(base::Context());
  EXPECT_FALSE(r.failure);
  EXPECT_NE(r.out.find("Reply from 192.168.1.1: bytes=32"), std::string::npos);

  r = arp();
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "No ARP Entries Found.\r\n");
  programs.SetNeighbor("192.168.1.1", "00-1a-2b-3c-4d-5e");
  r = arp();
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(r.out,
            "\r\nInterface: 192.168.1.10 --- 0xb\r\n"
            "  Internet Address      Physical Address      Type\r\n"
            "  192.168.1.1           00-1a-2b-3c-4d-5e     dynamic\r\n");

  // The same names found on the search path do not start; an ended context
  // ends the program.
  r = programs.Run(base::Context(), {"ping", {"-n", "1", "-w", "2000", "192.168.1.1"}});
  EXPECT_EQ(CodeOf(r.failure), kErrorFileNotFound);
  programs.Hang("ping -n 1");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The cancel may land before or after the run starts; both ways the result is ErrCanceled with
  // status -1, so the test needs no waiting.
  std::thread t([&] {
    auto hung = ping(ctx);
    EXPECT_TRUE(base::Is(hung.failure, base::ErrCanceled));
    EXPECT_EQ(hung.exitStatus, -1);
  });
  cancel();
  // The thread uses ctx and the ping lambda by reference, so it must finish before they go out of
  // scope.
  t.join();
}

}  // namespace
}  // namespace win
