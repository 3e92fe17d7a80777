// Child programs the system starts (CreateProcess with its output piped): a
// program named by its full path, with arguments, ended when the caller's
// context ends, with its standard output and standard error (apart or as one
// stream) and its exit status.
//
// EmulatedChildPrograms stands for the programs the system runs under the
// system folder: PowerShell, netsh, ping and arp. They answer exactly the
// commands the system sends, from and onto the emulated host's facilities:
// routes, interfaces and their DNS servers (IP Helper), the DNS client
// service (service manager), the resolver cache (DNS client) and the
// filtering platform's filters; NRPT rules, the Teredo state and the
// Security Center's antivirus products live here. Anything else fails with
// a message on standard error, as an unknown command would.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"

namespace win {

class EmulatedIpHelperRoutes;
class EmulatedServiceManager;
class EmulatedFilteringPlatform;
class EmulatedDnsClient;
class FileSystem;

// What ping and arp read from a real network in place of seeded answers:
// an echo to an address and the kernel's neighbour table.
class MachineProbes {
 public:
  virtual ~MachineProbes() = default;
  // The round trip of one echo request answered within the time-out;
  // nullopt when none came back.
  virtual std::optional<std::chrono::milliseconds> Echo(const base::Context& ctx,
                                                        const base::IPAddr& address,
                                                        std::chrono::milliseconds timeout) = 0;
  // The neighbour's physical address as arp writes it ("00-1a-2b-3c-4d-5e"),
  // "incomplete" for an unresolved entry, nullopt when there is none.
  virtual std::optional<std::string> Neighbor(const base::IPAddr& address) = 0;
};

struct ChildCommand {
  std::string program;  // full path
  std::vector<std::string> args;
  bool combinedOutput = false;  // standard error joins the standard output stream
  bool operator==(const ChildCommand&) const = default;
};

struct ChildResult {
  std::string out;      // standard output (with standard error when combined)
  std::string err;      // standard error; empty when combined
  int exitStatus = -1;  // -1: the program did not start or was ended
  // Nil for exit status 0; otherwise "exit status N", the context's error
  // when the context ended the program, or the start's Windows failure.
  base::Error failure;
};

class ChildPrograms {
 public:
  virtual ~ChildPrograms() = default;
  // GetSystemDirectoryW.
  virtual std::string SystemDirectory() = 0;
  // Runs the program to its end; when ctx ends first the program is ended
  // and the output so far is kept. A context already done starts nothing.
  virtual ChildResult Run(const base::Context& ctx, const ChildCommand& cmd) = 0;
};

// The full paths of the programs in the system folder, so that nothing found
// earlier on the search path can stand in for them.
std::string PowerShellPath(ChildPrograms& programs);  // ...\WindowsPowerShell\v1.0\powershell.exe
std::string NetshPath(ChildPrograms& programs);       // ...\netsh.exe
std::string PingPath(ChildPrograms& programs);        // ...\PING.EXE
std::string ArpPath(ChildPrograms& programs);         // ...\ARP.EXE

// Safe for use from several tasks.
class EmulatedChildPrograms : public ChildPrograms {
 public:
  struct NrptRule {
    std::string name;
    std::vector<std::string> namespaces;
    std::vector<std::string> nameServers;
  };

  EmulatedChildPrograms(EmulatedIpHelperRoutes& ipHelper, EmulatedServiceManager& services,
                        EmulatedFilteringPlatform& fwp, EmulatedDnsClient& dns, FileSystem& fs);

  std::string SystemDirectory() override;
  ChildResult Run(const base::Context& ctx, const ChildCommand& cmd) override;

  // Seeding.
  void AddNrptRule(NrptRule rule);
  // Get-NetTeredoState's State ("qualified", "dormant", "offline", ...).
  void SetTeredoState(std::string state);
  // The Security Center's antivirus products, by display name.
  void SetAntivirusProducts(std::vector<std::string> names);
  // Whether "ping -n 1 -w <ms> <address>" gets an echo reply; none by default.
  void SetPingReply(std::string address, bool replies);
  // The neighbour table that "arp -a <address>" reads: a physical address
  // ("00-1a-2b-3c-4d-5e"), or "incomplete" for an unresolved entry; an
  // empty text removes the entry.
  void SetNeighbor(std::string address, std::string physical);
  // A run whose command line holds `match` (a PowerShell script; for netsh
  // "netsh" and its arguments joined by blanks) writes stderrText to
  // standard error and ends with exitStatus, doing nothing else.
  void Fail(std::string match, std::string stderrText, int exitStatus = 1);
  // A run whose command line holds `match` never ends by itself.
  void Hang(std::string match);
  // Where set, ping and arp answer from these probes of the real network
  // instead of SetPingReply and SetNeighbor; nullptr goes back to those.
  void UseMachineProbes(MachineProbes* probes);
  // Called as each run starts, without the lock held.
  void OnRun(std::function<void(const ChildCommand&)> fn);
  // Forgets the state above and the runs; the other facilities are their own.
  void Clear();

  // Inspection.
  std::vector<NrptRule> NrptRules();
  std::string TeredoState();
  std::vector<ChildCommand> Runs();

 private:
  struct Outcome;
  struct Script;
  static Outcome failure(std::string text);
  Outcome powershellLocked(const std::vector<std::string>& args);
  Outcome statementLocked(const std::string& stmt, Script& script);
  Outcome netshLocked(const std::vector<std::string>& args);
  Outcome pingLocked(const std::vector<std::string>& args);
  Outcome arpLocked(const std::vector<std::string>& args);
  Outcome pingMachine(MachineProbes& probes, const base::Context& ctx,
                      const std::vector<std::string>& args);
  Outcome arpMachine(MachineProbes& probes, const std::vector<std::string>& args);
  Outcome arpText(const std::string& address, const std::optional<std::string>& physical);

  EmulatedIpHelperRoutes& ipHelper_;
  EmulatedServiceManager& services_;
  EmulatedFilteringPlatform& fwp_;
  EmulatedDnsClient& dns_;
  FileSystem& fs_;

  std::mutex mu_;  // guards everything below
  std::vector<NrptRule> nrpt_;
  std::string teredo_ = "offline";
  std::vector<std::string> products_;
  std::map<std::string, bool> pingReplies_;
  std::map<std::string, std::string> neighbors_;
  std::vector<std::pair<std::string, std::pair<std::string, int>>> faults_;
  std::vector<std::string> hangs_;
  std::function<void(const ChildCommand&)> onRun_;
  std::vector<ChildCommand> runs_;
  MachineProbes* probes_ = nullptr;
};

ChildPrograms& SystemChildPrograms();
EmulatedChildPrograms& EmulatedHostChildPrograms();

}  // namespace win
