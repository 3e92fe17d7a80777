// The Windows service host, its log file and the -install / -uninstall
// commands.
#include "cmd/juxd/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "cmd/juxd/daemon.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/win/processes.h"
#include "lib/win/win_errors.h"

namespace jux::juxd {

namespace fs = std::filesystem;

namespace {

// Closes a service manager handle on every way out.
class ScopedSc {
 public:
  // Takes over the handle: the caller must not close it, and scm has to outlive this object
  // because the destructor calls it.
  ScopedSc(win::ServiceManager& scm, win::ScHandle h) : scm_(scm), h_(h) {}
  ~ScopedSc() {
    if (h_ != win::kInvalidScHandle) scm_.CloseServiceHandle(h_);
  }
  // A copy would close the same handle a second time.
  ScopedSc(const ScopedSc&) = delete;
  ScopedSc& operator=(const ScopedSc&) = delete;

 private:
  win::ServiceManager& scm_;
  win::ScHandle h_;
};

std::string winMessage(uint32_t code) { return win::Error(code).Message(); }

// Three restarts, after 2, 3 and 10 s; the count resets after an hour.
void setRecovery(win::ServiceManager& scm, win::ScHandle s) {
  // The reset period is in seconds, the delays below in milliseconds: 3600 is the hour, 2000 the
  // two seconds.
  win::FailureActions fa;
  fa.resetPeriodSeconds = 3600;
  fa.actions = {{win::kScActionRestart, 2000},
                {win::kScActionRestart, 3000},
                {win::kScActionRestart, 10000}};
  (void)scm.ChangeServiceFailureActions(s, fa);
}

// The program path as the service manager keeps it: quoted when it holds
// blanks, with no arguments.
std::string commandLineOf(const std::string& exe) {
  // C:\Program Files\JUX\juxd.exe gets quotes, as Windows would otherwise try C:\Program first;
  // C:\JUX\juxd.exe stays bare. samePath takes the quotes off again.
  return exe.find(' ') != std::string::npos ? "\"" + exe + "\"" : exe;
}

void say(std::FILE* f, const std::string& line) {
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
}

}  // namespace

base::Result<std::string> executable(const WinHost& host) {
  std::u16string p;
  if (uint32_t c = host.module->GetModuleFileName(&p)) return base::Fail(win::Error(c));
  return win::Utf8(p);
}

// Runs on the dispatcher's thread and does none of the daemon's work: it blocks on control
// requests, passes a stop on through closeStop_ and learns from done_ that the shut-down is over.
std::pair<bool, uint32_t> Handler::Execute(const std::vector<std::string>&,
                                           win::ServiceControls& controls) {
  win::ServiceStatus st;
  st.currentState = win::kServiceStartPending;
  controls.Report(st);
  st.currentState = win::kServiceRunning;
  st.controlsAccepted = win::kServiceAcceptStop | win::kServiceAcceptShutdown;
  controls.Report(st);
  // Next gives none once EndRequests was called, which ends the loop without a stop request.
  while (auto req = controls.Next()) {
    switch (req->cmd) {
      case win::kServiceControlStop:
      case win::kServiceControlShutdown: {
        win::ServiceStatus pending;
        pending.currentState = win::kServiceStopPending;
        // In milliseconds, and equal to the 15 s wait below; change both together, or the service
        // manager is promised a different time than the handler takes.
        pending.waitHint = 15000;
        controls.Report(pending);
        closeStop_();
        // A shut-down that takes longer is left to finish on its own: the
        // service manager would not wait for it anyway.
        auto [wait, cancel] = base::WithTimeout(done_, std::chrono::seconds(15), clock_);
        // Returns when the closer cancels done_ or after 15 s, whichever comes first.
        wait.WaitDone();
        cancel();
        return {false, 0};
      }
      case win::kServiceControlInterrogate:
        controls.Report(req->currentStatus);
        break;
      default:
        break;
    }
  }
  return {false, 0};
}

// The caller owns the returned descriptor. Size is checked only here, so the file can grow past
// the limit during a run and is moved at the next open.
base::Result<int> openLogFile(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(base::FromErrno(ec.value(), "mkdir " + dir));
    ::chmod(dir.c_str(), 0755);
  }
  std::string path = (fs::path(dir) / "juxd.log").string();
  struct stat st{};
  // A file of exactly 4194304 bytes stays. If the move fails, the open below goes on appending to
  // the large file.
  if (::stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) > kLogRotateBytes) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + path));
  return fd;
}

bool logToFile(const std::string& dir) {
  auto fd = openLogFile(dir);
  if (!fd) return false;
  // On success the stream owns the descriptor and fclose closes it; only on failure must it be
  // closed by hand.
  std::FILE* f = ::fdopen(*fd, "a");
  if (f == nullptr) {
    ::close(*fd);
    return false;
  }
  // Line buffering puts each finished line in the file at once, so little is lost if the process
  // dies.
  std::setvbuf(f, nullptr, _IOLBF, 0);
  // The process's log file; one it replaces is closed once nothing writes there.
  static std::FILE* current = nullptr;
  // The logger moves to the new stream before the old one is closed, so it never holds a closed
  // stream.
  base::logging::SetOutput(f);
  if (current != nullptr) std::fclose(current);
  current = f;
  // Text still buffered for the old outputs has to leave before dup2, or it would end up in the
  // log file.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(*fd, STDOUT_FILENO);
  ::dup2(*fd, STDERR_FILENO);
  return true;
}

namespace {

// The dispatcher's task: ended and joined by the closer, or by whatever
// drops the run without calling it.
class ServiceTask {
 public:
  ServiceTask(win::ServiceDispatcher* d, std::shared_ptr<Handler> handler,
              base::CancelFunc closeDone)
      : d_(d), closeDone_(std::move(closeDone)) {
    // The thread holds its own copies of the dispatcher pointer and the handler, so it never
    // touches this object; the handler lives until Run returns.
    thread_ = std::thread([d, handler] {
      if (uint32_t c = d->Run(std::string(kServiceName), *handler)) {
        base::Logf("служба Windows: {}", winMessage(c));
      }
    });
  }
  ~ServiceTask() { end(); }
  ServiceTask(const ServiceTask&) = delete;
  ServiceTask& operator=(const ServiceTask&) = delete;

  void closeDone() { closeDone_(); }
  // A handler that got no stop request returns once the requests end.
  void end() {
    // Both signals must precede the join: done_ frees a handler waiting for the shut-down,
    // EndRequests one waiting for a request. The destructor calls this again after the closer did;
    // joinable() then skips the join.
    closeDone_();
    d_->EndRequests();
    if (thread_.joinable()) thread_.join();
  }

 private:
  win::ServiceDispatcher* d_;
  base::CancelFunc closeDone_;
  std::thread thread_;
};

}  // namespace

ServiceRun serviceStart(const WinHost& host, const std::string& stateDir) {
  bool is = false;
  // A failed query counts as not running under the service manager.
  if (host.dispatcher->IsService(&is) != win::kNoError || !is) return {std::nullopt, [] {}};
  logToFile(stateDir);
  // The two signals run in opposite directions: stop goes from the handler to the daemon, done
  // from the daemon back to the handler.
  auto [stop, closeStop] = base::WithCancel(base::Context::Background());
  auto [done, closeDone] = base::WithCancel(base::Context::Background());
  auto handler = std::make_shared<Handler>(closeStop, done, *host.clock);
  // Shared because std::function needs a copyable closure and ServiceTask is not; dropping the
  // last copy of the closer runs the destructor, which ends the thread.
  auto task = std::make_shared<ServiceTask>(host.dispatcher, handler, closeDone);
  base::Clock* clock = host.clock;
  return {stop, [task, clock] {
            task->closeDone();
            // The handler reports the stop before the process ends.
            base::SleepFor(base::Context::Background(), std::chrono::milliseconds(200), *clock);
            task->end();
          }};
}

// Arguments are cut off before comparing: "C:\My Apps\juxd.exe" -x gives the text between the
// quotes. In C:\jux\juxd.exe -x the extension is found at 11, so 15 characters remain.
bool samePath(std::string_view configured, std::string_view exe) {
  std::string p(base::TrimSpace(configured));
  if (!p.empty() && p[0] == '"') {
    if (size_t q = p.find('"', 1); q != std::string::npos) p = p.substr(1, q - 1);
  } else if (size_t e = base::ToLowerASCII(p).find(".exe"); e != std::string::npos) {
    p.resize(e + 4);
  }
  return base::ToLowerASCII(win::CleanPath(p)) == base::ToLowerASCII(win::CleanPath(exe));
}

// Gives no result: a timeout is only reported to err, and the caller goes on either way.
void stopAndWait(const WinHost& host, win::ScHandle service, base::Duration limit,
                 std::FILE* err) {
  win::ServiceManager& scm = *host.scm;
  win::ServiceStatus st;
  if (scm.QueryServiceStatus(service, &st) != win::kNoError ||
      st.currentState == win::kServiceStopped) {
    return;
  }
  (void)scm.ControlService(service, win::kServiceControlStop, &st);
  // Monotonic time keeps the limit right when the system clock is changed during the wait.
  base::Duration start = host.clock->Monotonic();
  for (;;) {
    if (scm.QueryServiceStatus(service, &st) != win::kNoError ||
        st.currentState == win::kServiceStopped) {
      return;
    }
    if (host.clock->Monotonic() - start >= limit) {
      say(err, "juxd: старая служба не остановилась за " + base::FormatDuration(limit));
      return;
    }
    base::SleepFor(base::Context::Background(), std::chrono::milliseconds(300), *host.clock);
  }
}

std::optional<int> serviceCommand(const WinHost& host, bool install, bool uninstall,
                                  std::string_view owner, std::FILE* out, std::FILE* err) {
  // With both flags set the uninstall branch runs, though the owner is saved first.
  if (!install && !uninstall) return std::nullopt;
  if (install && !owner.empty()) saveTokenOwner(err, owner);
  win::ServiceManager& scm = *host.scm;
  win::ScHandle m = win::kInvalidScHandle;
  if (uint32_t c = scm.OpenSCManager(win::kScManagerConnect | win::kScManagerCreateService, &m)) {
    say(err, "juxd: менеджер служб: " + winMessage(c));
    return 1;
  }
  // Declared before the service's guard, so the service handle closes first and the manager's
  // last.
  ScopedSc closeManager(scm, m);
  const std::string name(kServiceName);

  if (uninstall) {
    win::ScHandle s = win::kInvalidScHandle;
    if (scm.OpenService(m, name, win::kServiceAllAccess, &s) == win::kNoError) {
      ScopedSc closeService(scm, s);
      win::ServiceStatus st;
      (void)scm.ControlService(s, win::kServiceControlStop, &st);
      base::SleepFor(base::Context::Background(), std::chrono::seconds(2), *host.clock);
      if (uint32_t c = scm.DeleteService(s)) {
        say(err, "juxd: удалить службу: " + winMessage(c));
        return 1;
      }
    }
    say(out, "служба JUX удалена");
    return 0;
  }

  auto exe = executable(host);
  if (!exe) {
    say(err, "juxd: " + exe.error().Message());
    return 1;
  }
  win::ScHandle s = win::kInvalidScHandle;
  // An existing service is updated in place further down; when it can't be opened, it is created
  // here.
  if (scm.OpenService(m, name, win::kServiceAllAccess, &s) != win::kNoError) {
    win::ServiceConfig cfg;
    cfg.serviceType = win::kServiceWin32OwnProcess;
    cfg.startType = win::kServiceAutoStart;
    cfg.errorControl = win::kServiceErrorNormal;
    cfg.binaryPathName = commandLineOf(*exe);
    cfg.displayName = name;
    if (uint32_t c = scm.CreateService(m, name, cfg, win::kServiceAllAccess, &s)) {
      say(err, "juxd: создать службу: " + winMessage(c));
      return 1;
    }
    ScopedSc closeService(scm, s);
    (void)scm.ChangeServiceDescription(s, std::string(kServiceDescription));
    // Set before the start, so that a crash in the very first run is already covered.
    setRecovery(scm, s);
    // A failed start leaves the service installed; the next -install finds it and takes the update
    // path.
    if (uint32_t c = scm.StartService(s)) {
      say(err, "juxd: запустить службу: " + winMessage(c));
      return 1;
    }
    say(out, "служба JUX установлена и запущена");
    return 0;
  }
  ScopedSc closeService(scm, s);
  win::ServiceConfig cfg;
  // The configured path is rewritten only when it names another executable, and a failure here
  // doesn't stop the restart.
  if (scm.QueryServiceConfig(s, &cfg) == win::kNoError && !samePath(cfg.binaryPathName, *exe)) {
    if (uint32_t c = scm.ChangeServiceConfigPath(s, commandLineOf(*exe))) {
      say(err, "juxd: путь службы: " + winMessage(c));
    } else {
      say(out, "служба JUX: путь обновлён на " + *exe);
    }
  }
  setRecovery(scm, s);
  // The running process keeps its old program until it ends, so it is stopped before the start.
  // The 20 s exceed the handler's own 15 s wait.
  stopAndWait(host, s, std::chrono::seconds(20), err);
  if (uint32_t c = scm.StartService(s)) {
    say(out, "служба JUX уже есть: " + winMessage(c));
  } else {
    say(out, "служба JUX уже есть — запущена");
  }
  return 0;
}

}  // namespace jux::juxd
