// Starting programs detached and waiting for them: CreateProcessW (no
// inherited handles, a working folder, a desktop), CreateProcessAsUserW with
// a user's token and environment block (WTSGetActiveConsoleSessionId,
// WTSQueryUserToken, CreateEnvironmentBlock), OpenProcess with SYNCHRONIZE
// and WaitForSingleObject; and CreateFileW for reading with sharing limited
// to reading, so that nobody writes, renames or deletes the file while the
// handle is open.
//
// EmulatedLauncher starts real programs: a Windows path is the program of
// this machine that the file system maps it to; the command line is split
// back into arguments by the Windows rules and also handed over whole in
// JUX_WIN_COMMAND_LINE. It can refuse breakaway from the job, knows one
// console session that tests seed, and holds the shared-read files in a
// process-wide table that the emulated file system consults.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/win/processes.h"
#include "lib/win/win_errors.h"

namespace win {

// Creation flags.
constexpr uint32_t kDebugOnlyThisProcess = 0x2;
constexpr uint32_t kDetachedProcess = 0x8;
constexpr uint32_t kCreateNewProcessGroup = 0x200;
constexpr uint32_t kCreateUnicodeEnvironment = 0x400;
constexpr uint32_t kCreateBreakawayFromJob = 0x01000000;

constexpr uint32_t kSynchronize = 0x00100000;
constexpr uint32_t kInfinite = 0xFFFFFFFF;
// WTSGetActiveConsoleSessionId when nobody is attached to the console.
constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNoToken = 1008;

// What CreateProcess(AsUser) is given.
struct ProcessStart {
  std::string application;  // full path
  std::string commandLine;
  uint32_t flags = 0;
  std::string currentDirectory;
  std::string desktop;  // STARTUPINFO.lpDesktop; empty for none
  // CreateProcessAsUser only: the token.
  Handle userToken = kInvalidHandle;
  // The environment block, as NAME=value lines (empty: the caller's).
  std::vector<std::string> environment;
  bool operator==(const ProcessStart&) const = default;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Handles are never inherited; the new thread and process handles are
  // closed at once, so only the id comes back.
  virtual uint32_t CreateProcess(const ProcessStart& start, uint32_t* pid) = 0;
  virtual uint32_t CreateProcessAsUser(const ProcessStart& start, uint32_t* pid) = 0;
  // OpenProcess(SYNCHRONIZE) and WaitForSingleObject: kWaitObject0 once the
  // process has ended, kWaitTimeout when ms (or kInfinite) passed first.
  virtual uint32_t OpenProcess(uint32_t access, uint32_t pid, Handle* out) = 0;
  virtual uint32_t WaitForSingleObject(Handle h, uint32_t ms) = 0;
  virtual uint32_t CloseHandle(Handle h) = 0;
  // The session attached to the physical console; kNoConsoleSession when
  // nobody is.
  virtual uint32_t WTSGetActiveConsoleSessionId() = 0;
  virtual uint32_t WTSQueryUserToken(uint32_t session, Handle* token) = 0;
  // The token user's own environment, as NAME=value lines.
  virtual uint32_t CreateEnvironmentBlock(Handle token, std::vector<std::string>* env) = 0;
  // CreateFileW(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING) and ReadFile;
  // a read of 0 bytes at the end.
  virtual uint32_t OpenSharedRead(const std::string& path, Handle* out) = 0;
  virtual uint32_t ReadFile(Handle h, char* buf, uint32_t size, uint32_t* read) = 0;
};

// The Windows command line of an argument list (the quoting that
// CommandLineToArgvW undoes), and its inverse.
std::string JoinCommandLine(const std::vector<std::string>& args);
std::vector<std::string> SplitCommandLine(const std::string& line);

// Whether a Windows or machine path is held open by OpenSharedRead of this
// process: writing, renaming and deleting it then fail with
// kErrorSharingViolation on the emulated host.
bool HeldShared(const std::string& hostPath);

// Safe for use from several tasks.
class EmulatedLauncher : public Launcher {
 public:
  // hostPath maps a Windows path to this machine's (default: the host's
  // file system).
  explicit EmulatedLauncher(std::function<std::string(const std::string&)> hostPath = nullptr);
  ~EmulatedLauncher() override;

  uint32_t CreateProcess(const ProcessStart& start, uint32_t* pid) override;
  uint32_t CreateProcessAsUser(const ProcessStart& start, uint32_t* pid) override;
  uint32_t OpenProcess(uint32_t access, uint32_t pid, Handle* out) override;
  uint32_t WaitForSingleObject(Handle h, uint32_t ms) override;
  uint32_t CloseHandle(Handle h) override;
  uint32_t WTSGetActiveConsoleSessionId() override;
  uint32_t WTSQueryUserToken(uint32_t session, Handle* token) override;
  uint32_t CreateEnvironmentBlock(Handle token, std::vector<std::string>* env) override;
  uint32_t OpenSharedRead(const std::string& path, Handle* out) override;
  uint32_t ReadFile(Handle h, char* buf, uint32_t size, uint32_t* read) override;

  // Seeding: starts with kCreateBreakawayFromJob fail with access denied, as
  // inside a job that forbids it.
  void RefuseBreakaway(bool refuse);
  // Every start fails with code (kNoError stops it).
  void FailStart(uint32_t code);
  // The console session and its user's environment; kNoConsoleSession for
  // nobody (the default).
  void SetConsole(uint32_t session, std::vector<std::string> userEnv);
  void FailEnvironment(bool fail);

  // Inspection: every start asked for, successful or not, in order.
  std::vector<ProcessStart> Starts();
  int OpenHandles();

 private:
  uint32_t start(const ProcessStart& s, uint32_t* pid);
  std::function<std::string(const std::string&)> hostPath_;
  std::mutex mu_;  // guards everything below
  bool refuseBreakaway_ = false;
  uint32_t startFault_ = kNoError;
  uint32_t console_ = kNoConsoleSession;
  std::vector<std::string> userEnv_;
  bool failEnv_ = false;
  std::vector<ProcessStart> starts_;
  struct Open {
    enum Kind { kProcess, kToken, kFile } kind = kProcess;
    uint32_t pid = 0;
    int fd = -1;  // pidfd or file
    std::string path;
  };
  std::map<Handle, Open> open_;
  Handle next_ = 0x300;
};

Launcher& SystemLauncher();
EmulatedLauncher& EmulatedHostLauncher();

}  // namespace win
