// Processes: snapshots of the running processes, a process's image path
// through OpenProcess with the limited query right and
// QueryFullProcessImageName, and the memory and processor time of a process
// (GetProcessMemoryInfo, GetProcessTimes). Paths cross this interface in
// UTF-16, as the platform gives them. EmulatedProcesses keeps a process list
// in memory that tests seed and inspect, and answers for the calling process
// from the real one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace win {

constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;
// Longest path QueryFullProcessImageName gives, in UTF-16 units.
constexpr uint32_t kMaxImagePath = 32768;

using Handle = uint64_t;
constexpr Handle kInvalidHandle = 0;
// The pseudo handle of the calling process; it is never closed.
constexpr Handle kCurrentProcess = ~Handle(0);
inline Handle GetCurrentProcess() { return kCurrentProcess; }

// The fields of PROCESS_MEMORY_COUNTERS_EX that we read, in bytes.
struct ProcessMemoryCounters {
  uint64_t WorkingSetSize = 0;
  uint64_t PrivateUsage = 0;  // memory the process holds for itself alone
};

// GetProcessTimes: creation and exit as FILETIME values (100 ns units since
// 1601; exit 0 while running), kernel and user time in 100 ns units.
struct ProcessTimes {
  uint64_t Creation = 0;
  uint64_t Exit = 0;
  uint64_t Kernel = 0;
  uint64_t User = 0;
};

// One row of a process snapshot (PROCESSENTRY32W): the bare file name.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parentPid = 0;
  std::u16string exeFile;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Opens a process; kInvalidHandle on failure with *err set (error codes as
  // in iphelper_tables.h).
  virtual Handle OpenProcess(uint32_t access, bool inherit, uint32_t pid, uint32_t* err) = 0;
  // Writes the Win32 form of the image path into buf (*size UTF-16 units on
  // entry; on success the units written, without a terminator). Too small a
  // buffer gives kErrorInsufficientBuffer.
  virtual uint32_t QueryFullProcessImageName(Handle h, uint32_t flags, char16_t* buf,
                                             uint32_t* size) = 0;
  virtual bool CloseHandle(Handle h) = 0;
  // Every running process at one moment.
  virtual uint32_t Snapshot(std::vector<ProcessEntry>* out) = 0;
  // Of an open handle or kCurrentProcess; kErrorInvalidHandle for others.
  virtual uint32_t GetProcessMemoryInfo(Handle h, ProcessMemoryCounters* out) = 0;
  virtual uint32_t GetProcessTimes(Handle h, ProcessTimes* out) = 0;
};

class EmulatedProcesses : public Processes {
 public:
  Handle OpenProcess(uint32_t access, bool inherit, uint32_t pid, uint32_t* err) override;
  uint32_t QueryFullProcessImageName(Handle h, uint32_t flags, char16_t* buf,
                                     uint32_t* size) override;
  bool CloseHandle(Handle h) override;
  uint32_t Snapshot(std::vector<ProcessEntry>* out) override;
  // The calling process's figures come from the real process (procfs,
  // getrusage); a seeded process reads as idle and empty.
  uint32_t GetProcessMemoryInfo(Handle h, ProcessMemoryCounters* out) override;
  uint32_t GetProcessTimes(Handle h, ProcessTimes* out) override;

  // Seeding: a process with its image path in UTF-8 ("C:\\App\\app.exe").
  void Add(uint32_t pid, const std::string& imagePath, uint32_t parentPid = 0);
  void Remove(uint32_t pid);
  // OpenProcess of this process fails with kErrorAccessDenied.
  void Protect(uint32_t pid);
  void Clear();

  // Inspection.
  int Opens();        // OpenProcess calls so far
  int OpenHandles();  // handles not yet closed

 private:
  struct Proc {
    uint32_t parentPid = 0;
    std::u16string image;
    bool protectedProc = false;
  };
  std::mutex mu_;  // guards everything below
  std::map<uint32_t, Proc> procs_;
  std::map<Handle, uint32_t> handles_;  // handle -> pid
  Handle nextHandle_ = 0x100;
  int opens_ = 0;
};

Processes& SystemProcesses();
EmulatedProcesses& EmulatedHostProcesses();

// UTF-8 and UTF-16 conversions for paths crossing this interface; invalid
// sequences become U+FFFD.
std::u16string Utf16(const std::string& s);
std::string Utf8(const std::u16string& s);

}  // namespace win
