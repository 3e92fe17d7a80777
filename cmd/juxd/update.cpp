// Installing a downloaded update: the installer's start under a handle that
// keeps the checked file unchanged, the watcher that starts the service again
// once the installer is done, and the desktop program's return afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/service.h"
#include "internal/account/account.h"
#include "internal/api/api.h"
#include "internal/apiserver/records.h"
#include "internal/platform/platform.h"
#include "internal/state/state.h"
#include "internal/version/version.h"
#include "lib/base/digest.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"
#include "lib/win/processes.h"
#include "lib/win/win_errors.h"

namespace jux::juxd {

namespace fs = std::filesystem;

namespace {

// Both tries in startOutsideJob share these flags; only the breakaway flag differs between them.
constexpr uint32_t kDetachedFlags = win::kDetachedProcess | win::kCreateNewProcessGroup;
// Counts from a successful start, because InstallUpdate learns that the installer started but
// never how it ended.
constexpr auto kInstallHold = std::chrono::minutes(10);
// Compared with the marker's age by a strict "greater than", so a marker exactly 10 min old still
// brings the program back.
constexpr auto kRelaunchWithin = std::chrono::minutes(10);

// Breakaway from the service's job first, so that the program outlives the
// service's stop; where the job forbids it, without.
base::Result<uint32_t> startOutsideJob(const WinHost& host, const std::string& program,
                                       const std::vector<std::string>& args) {
  // Any failure of the first try leads to the second, not just the job's refusal, and the caller
  // sees the second try's error.
  auto pid = startDetached(host, program, args, kDetachedFlags | win::kCreateBreakawayFromJob,
                           win::kInvalidHandle, "");
  if (pid) return pid;
  return startDetached(host, program, args, kDetachedFlags, win::kInvalidHandle, "");
}

// The folder of a Windows path, or of a path of this machine.
std::string folderOf(const std::string& path) {
  // A leading slash selects this machine's rules: "/s/updates/setup 1.exe" gives "/s/updates".
  // Everything else, an empty path included, goes by Windows rules.
  if (!path.empty() && path[0] == '/') return fs::path(path).parent_path().string();
  return win::DirName(path);
}

// InstallUpdate writes this file and relaunchAfterUpdate consumes it, so both must be given the
// same folder.
std::string markerPath(const std::string& dir) { return (fs::path(dir) / "relaunch-app").string(); }

}  // namespace

// Without a token the program runs as the service itself; with one, as the token's user. The token
// stays the caller's to close. Success means that the process was created, not that it did its
// work.
base::Result<uint32_t> startDetached(const WinHost& host, const std::string& program,
                                     const std::vector<std::string>& args, uint32_t flags,
                                     win::Handle token, const std::string& desktop) {
  win::ProcessStart s;
  s.application = program;
  // The first of args must be the program itself, since the application field is not added to the
  // command line.
  s.commandLine = win::JoinCommandLine(args);
  s.flags = flags;
  s.currentDirectory = folderOf(program);
  s.desktop = desktop;
  uint32_t pid = 0, code;
  if (token != win::kInvalidHandle) {
    s.userToken = token;
    std::vector<std::string> env;
    // Without the user's own environment the service's serves.
    if (host.launcher->CreateEnvironmentBlock(token, &env) == win::kNoError) s.environment = env;
    code = host.launcher->CreateProcessAsUser(s, &pid);
  } else {
    code = host.launcher->CreateProcess(s, &pid);
  }
  if (code != win::kNoError) return base::Fail(win::Error(code));
  return pid;
}

// Hashes the file in chunks through the handle that blocks its replacement, then starts it while
// that handle is still open. Ok means the installer has started; a watcher that could not be
// started is not reported here.
base::Status runVerified(const WinHost& host, const std::string& path, std::string_view sha256) {
  win::Launcher& l = *host.launcher;
  win::Handle h = win::kInvalidHandle;
  if (uint32_t c = l.OpenSharedRead(path, &h)) return base::Fail(win::Error(c));
  // Held to the end: nobody may swap the file between the check and the start.
  struct Closer {
    win::Launcher& l;
    win::Handle h;
    ~Closer() { l.CloseHandle(h); }
  } closer{l, h};

  base::SHA256Hasher hash;
  // 1 << 16 is 65536 bytes, so a large installer is never held in memory whole.
  std::vector<char> buf(1 << 16);
  for (;;) {
    uint32_t n = 0;
    if (uint32_t c = l.ReadFile(h, buf.data(), uint32_t(buf.size()), &n)) {
      return base::Fail(win::Error(c));
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    hash.Write(buf.data(), n);
  }
  // The expected digest may come in upper case; it is lowered to match the hasher's form.
  if (hash.Hex() != base::ToLowerASCII(sha256)) {
    return base::Fail(base::Error::New("файл изменился после загрузки"));
  }

  // A failed start returns here, so no watcher is left waiting for an installer that never ran.
  ASSIGN_OR_RETURN(uint32_t pid,
                   startOutsideJob(host, path,
                                   {path, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
                                    "/FROMSERVICE=1"}));
  startUpdateWatch(host, pid);
  return base::Ok();
}

std::string watcherPath(const WinHost& host, const std::string& exe) {
  std::string pd = host.env->Get("ProgramData");
  if (!pd.empty()) {
    return win::JoinPath(win::JoinPath(win::JoinPath(pd, "JUX"), "updates"),
                         "jux-update-watch.exe");
  }
  return win::JoinPath(win::DirName(win::DirName(exe)), "jux-update-watch.exe");
}

// Best effort: the installer is already running by now, so a failure ends the attempt without
// undoing anything.
void startUpdateWatch(const WinHost& host, uint32_t installerPid) {
  auto exe = executable(host);
  if (!exe) return;
  auto bytes = host.fs->ReadFile(*exe, size_t(1) << 31);
  if (!bytes) return;
  std::string copy = watcherPath(host, *exe);
  base::Status s = host.fs->MkdirAll(win::DirName(copy), 0755);
  // The write is skipped when the folder could not be made, so s keeps the first failure for the
  // log.
  if (s) s = host.fs->WriteFile(copy, *bytes, 0755);
  if (!s) {
    base::Logf("обновление: сторож не скопирован: {}", s.error());
    return;
  }
  // The watcher is this same program under another name; the arguments make it a watcher, as in
  // "-update-watch 4312" for installer process 4312.
  if (auto pid = startOutsideJob(host, copy, {copy, "-update-watch", std::to_string(installerPid)});
      !pid) {
    base::Logf("обновление: сторож не запущен: {}", pid.error());
  }
}

// Returns 1 only when the service manager or the service cannot be opened. A failed query or a
// failed start still gives 0.
int runUpdateWatch(const WinHost& host, uint32_t installerPid) {
  win::Launcher& l = *host.launcher;
  win::Handle h = win::kInvalidHandle;
  // An installer that cannot be opened, for instance because it has already ended, skips the wait.
  // Otherwise the wait lasts at most 30 min (1,800,000 ms), and its result is ignored so that the
  // service gets its chance even after a timeout.
  if (l.OpenProcess(win::kSynchronize, installerPid, &h) == win::kNoError) {
    (void)l.WaitForSingleObject(h, 30 * 60 * 1000);
    l.CloseHandle(h);
  }
  // The installer's own service handling may still be settling.
  base::SleepFor(base::Context::Background(), std::chrono::seconds(30), *host.clock);
  win::ServiceManager& scm = *host.scm;
  win::ScHandle m = win::kInvalidScHandle, s = win::kInvalidScHandle;
  if (scm.OpenSCManager(win::kScManagerConnect, &m) != win::kNoError) return 1;
  // Asks just for the rights used below: reading the state and starting.
  if (scm.OpenService(m, std::string(kServiceName),
                      win::kServiceQueryStatus | win::kServiceStart, &s) != win::kNoError) {
    scm.CloseServiceHandle(m);
    return 1;
  }
  win::ServiceStatus st;
  // A service that is already running or starting is left alone, as the installer may have started
  // it itself. If the state cannot be read, nothing is started.
  if (scm.QueryServiceStatus(s, &st) == win::kNoError &&
      st.currentState != win::kServiceRunning && st.currentState != win::kServiceStartPending) {
    (void)scm.StartService(s);
  }
  scm.CloseServiceHandle(s);
  scm.CloseServiceHandle(m);
  return 0;
}

// Finds the session at the physical console, borrows its user's token and starts the desktop
// program with it, so the program runs as that user and not as the service.
base::Status openAppForUser(const WinHost& host) {
  win::Launcher& l = *host.launcher;
  uint32_t session = l.WTSGetActiveConsoleSessionId();
  if (session == win::kNoConsoleSession) {
    return base::Fail(base::Error::New("за компьютером никого"));
  }
  win::Handle token = win::kInvalidHandle;
  if (uint32_t c = l.WTSQueryUserToken(session, &token)) return base::Fail(win::Error(c));
  auto exe = executable(host);
  // From here the token is open, so failures are collected in result instead of returned, and each
  // path reaches CloseHandle.
  base::Status result = base::Ok();
  if (!exe) {
    result = base::Fail(exe.error());
  } else {
    std::string app = win::JoinPath(win::JoinPath(win::DirName(*exe), "jux-app"), "jux-app.exe");
    // The environment block is passed as Unicode, hence the flag. A service has a desktop of its
    // own that nobody sees; "winsta0\default" is the one the user works on.
    auto pid = startDetached(host, app, {app}, win::kCreateUnicodeEnvironment, token,
                             "winsta0\\default");
    if (!pid) result = base::Fail(pid.error());
  }
  l.CloseHandle(token);
  return result;
}

// Uses up the marker left by InstallUpdate: it is removed before its age is judged, so one update
// causes at most one return. The wait and the start run through go and do not hold up the caller.
void relaunchAfterUpdate(const WinHost& host, const std::string& stateDir,
                         const std::function<void(std::function<void()>)>& go) {
  std::string marker = markerPath(stateDir);
  struct stat st{};
  // The time is read before the unlink, which would take it away. No marker means there is nothing
  // to do.
  if (::lstat(marker.c_str(), &st) != 0) return;
  ::unlink(marker.c_str());
  // The age comes from the file's modification time; the time written inside is not read.
  base::Time mtime{std::chrono::duration_cast<base::Duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  if (host.clock->Now() - mtime > kRelaunchWithin) return;
  // The task may outlive this call, so it takes its own copy of host; the objects that host points
  // to must still live until it ends.
  go([host] {
    base::SleepFor(base::Context::Background(), std::chrono::seconds(2), *host.clock);
    if (auto s = openAppForUser(host); !s) {
      base::Logf("обновление: окно не открыть: {}", s.error());
    }
  });
}

// The timer's function uses this object, so a pending timer must not fire after it is gone.
Updates::~Updates() {
  if (clear_) clear_->Stop();
}

std::string Updates::dir() const { return stateDir.empty() ? juxd::stateDir() : stateDir; }

// Begins the download into the "updates" folder under dir(). InstallUpdate later judges the
// progress by its state and version.
base::Status Updates::DownloadUpdate() {
  ASSIGN_OR_RETURN(state::State st, state::Load());
  std::string folder = (fs::path(dir()) / "updates").string();
  protectFolder(folder);
  api::Client c = api::New(st.BaseURL, platform::UserAgent(version::kBuild));
  return account::StartUpdateDownload(c, version::kBuild, folder);
}

// Checks readiness, claims the installing flag, writes the marker, then starts the installer.
// After a failed start all of this is undone, and the download must be made again.
base::Status Updates::InstallUpdate() {
  std::optional<selfupdate::Progress> p = status ? status() : selfupdate::Status();
  auto [b, ok] = build ? build() : account::UpdateBuild(version::kBuild);
  // A finished download of 1.3 does not count once 1.4 is on offer: the digest checked below is
  // that of the offered build.
  if (!p || p->State != "ready" || !ok || p->Version != b.Version) {
    return base::Fail(
        apiserver::MakeError(409, "not_ready", base::Error::New("обновление ещё не скачано")));
  }
  bool idle = false;
  // Of several simultaneous calls one turns the flag from false to true and goes on; the others
  // are refused. It comes after the readiness check so that a refused call leaves the flag
  // untouched.
  if (!installing.compare_exchange_strong(idle, true)) {
    return base::Fail(
        apiserver::MakeError(409, "installing", base::Error::New("обновление уже ставится")));
  }
  // Written before the start, since the installer may stop this service at any moment afterwards.
  std::string marker = markerPath(dir());
  {
    // A missing marker only costs the desktop program's return.
    (void)state::WriteAtomic(marker, base::FormatRFC3339NanoLocal(host.clock->Now()));
  }
  base::Logf("обновление: ставлю {}", b.Version);
  base::Status s = runVerified(host, p->Path, b.SHA256);
  // Without this removal the next start of the service within 10 min would open the desktop
  // program although nothing was installed.
  if (!s) {
    ::unlink(marker.c_str());
    installing = false;
    if (reset) {
      reset();
    } else {
      selfupdate::Reset();
    }
    return base::Fail(base::Error::New("установщик не запустился").Wrap(s.error()));
  }
  // If this process is still alive after the hold, the installer did not replace it, and another
  // attempt is allowed.
  clear_ = host.clock->AfterFunc(kInstallHold, [this] { installing = false; });
  return base::Ok();
}

}  // namespace jux::juxd
