// Per-program splitting: every connection of the programs the user chose goes
// outside the tunnel. The tunnel sees only packets, so for each new flow the
// splitter finds the owning process through the system's socket-owner tables
// (by the flow's local port), takes its image path and compares it with the
// chosen programs. It also resets the established TCP connections of given
// programs so that a changed rule takes effect at once, and holds Norm, the
// one canonical form of program paths.
//
// The kill-switch subsystem owns the process-wide Splitter (SetPaths, Enable,
// ResetTCP from its tasks); the tunnel's flow tasks call DirectFlow, many at
// once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/win/iphelper_tables.h"
#include "lib/win/processes.h"

namespace jux::procsplit {

// One row of an owner table: a socket's local address and port and its
// owning process.
struct Entry {
  base::IPAddr Addr;
  uint16_t Port = 0;
  uint32_t PID = 0;
  bool operator==(const Entry&) const = default;
};

// The operating system's part.
class System {
 public:
  virtual ~System() = default;
  // The full path of the process's program file.
  virtual base::Result<std::string> Image(uint32_t pid) = 0;
  // Every row of the owner tables of network ("udp", else TCP), IPv4 first.
  virtual base::Result<std::vector<Entry>> Tables(const std::string& network) = 0;
};

// Where a row's fields lie in one owner-table row.
struct tableLayout {
  size_t rowSize, addrAt, addrLen, portAt, pidAt;
};
std::vector<Entry> parseTable(std::span<const uint8_t> raw, const tableLayout& layout);

// The Windows implementation, over IP Helper and the process facility.
class WinSystem : public System {
 public:
  WinSystem(win::IpHelperTables& ip, win::Processes& procs) : ip_(ip), procs_(procs) {}
  base::Result<std::string> Image(uint32_t pid) override;
  base::Result<std::vector<Entry>> Tables(const std::string& network) override;

  // One raw owner table, growing the buffer as the system asks.
  base::Result<std::vector<uint8_t>> extendedTable(const std::string& network, uint32_t af);
  // Ends the established IPv4 TCP connections of programs that match.
  int ResetTCP(const std::function<bool(const std::string&)>& match);

 private:
  win::IpHelperTables& ip_;
  win::Processes& procs_;
};

// The system's WinSystem, over the process's IP Helper and processes.
std::shared_ptr<WinSystem> NewWinSystem();

class Splitter {
 public:
  // Switched off, with empty sets and caches.
  explicit Splitter(std::shared_ptr<System> sys = NewWinSystem(),
                    base::Clock& clock = base::RealClock());

  // Programs by full path or by bare file name; replaces both sets.
  void SetPaths(const std::vector<std::string>& programs);
  // Switching off also forgets the programs and both caches.
  void Enable(bool on);
  bool Enabled();
  // The path belongs to a chosen program (whether switched on or not).
  bool Match(std::string_view path);
  // The flow (its local side is src) belongs to a chosen program.
  bool DirectFlow(const std::string& network, const base::AddrPort& src, const base::AddrPort& dst);
  // The process that owns a local endpoint.
  std::optional<uint32_t> Owner(const std::string& network, const base::AddrPort& local);
  // Resets the established IPv4 TCP connections of the programs that match;
  // returns how many resets succeeded. Needs the Windows implementation.
  int ResetTCP(const std::function<bool(const std::string&)>& match);

 private:
  struct snapshot {
    base::Time at;
    std::unordered_map<uint16_t, std::vector<Entry>> ports;
  };
  struct image {
    base::Time at;
    std::string path;
  };

  bool active();
  std::string imageOf(uint32_t pid);

  std::shared_ptr<System> sys_;
  WinSystem* win_ = nullptr;  // sys_ when it is the Windows implementation
  base::Clock& clock_;

  std::mutex mu_;  // guards enabled_, paths_, names_
  bool enabled_ = false;
  std::set<std::string> paths_;
  std::set<std::string> names_;

  // Held across the table read, so that concurrent lookups wait for one read.
  std::mutex snapMu_;  // guards snaps_
  std::map<std::string, snapshot> snaps_;

  std::mutex imgMu_;  // guards images_; never held across the system query
  std::unordered_map<uint32_t, image> images_;
};

// The canonical form of a program path: quotes and blanks off, no "\\?\"
// prefix, backslashes only and single, lower case.
std::string Norm(std::string_view path);

}  // namespace jux::procsplit
