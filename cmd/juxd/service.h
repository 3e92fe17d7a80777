// The Windows service: the host that lets the service manager start and stop
// juxd, the log file that replaces the console under it, the -install and
// -uninstall commands, and the update road's installer start, its watcher and
// the desktop program's return after an update.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/apiserver/service.h"
#include "internal/selfupdate/selfupdate.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/win/environment.h"
#include "lib/win/filesystem.h"
#include "lib/win/launch.h"
#include "lib/win/module.h"
#include "lib/win/service_dispatcher.h"
#include "lib/win/service_manager.h"

namespace jux::juxd {

class Daemon;

inline constexpr std::string_view kServiceName = "JUX";
inline constexpr std::string_view kServiceDescription =
    "JUX — защищённое подключение: туннель, маршруты, DNS";
inline constexpr uint64_t kLogRotateBytes = 4194304;

// The Windows facilities the service and the update road call; the system's
// own unless a test hands others.
struct WinHost {
  win::ServiceManager* scm = &win::SystemServiceManager();
  win::ServiceDispatcher* dispatcher = &win::SystemServiceDispatcher();
  win::Module* module = &win::SystemModule();
  win::Launcher* launcher = &win::SystemLauncher();
  win::FileSystem* fs = &win::SystemFileSystem();
  win::Environment* env = &win::SystemEnvironment();
  base::Clock* clock = &base::RealClock();
};

// The running program's own path, as Windows names it.
base::Result<std::string> executable(const WinHost& host);

// ---- the service host ----

// The service-control handler: reports the service's states and turns a
// stop or shut-down into the stop signal, then waits for the shut-down.
class Handler : public win::ServiceHandler {
 public:
  Handler(base::CancelFunc closeStop, base::Context done, base::Clock& clock)
      : closeStop_(std::move(closeStop)), done_(std::move(done)), clock_(clock) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    win::ServiceControls& controls) override;

 private:
  base::CancelFunc closeStop_;
  base::Context done_;
  base::Clock& clock_;
};

struct ServiceRun {
  std::optional<base::Context> stop;  // none outside the service manager
  // Called once, at the very end. A run dropped without it still ends the
  // handler's task: its requests end and the stop is reported.
  std::function<void()> closer;
};
// Under the service manager: the log goes to the file, the handler runs on
// its own task. Otherwise no stop signal and a closer that does nothing.
ServiceRun serviceStart(const WinHost& host, const std::string& stateDir);

// "juxd.log" in dir, moved to "juxd.log.1" first when larger than 4 MiB,
// opened for appending; the descriptor.
base::Result<int> openLogFile(const std::string& dir);
// Switches the process's log, standard output and standard error to the
// file; false (and nothing changed) when it does not open.
bool logToFile(const std::string& dir);

// -install / -uninstall: none when neither flag is set, else the exit code.
std::optional<int> serviceCommand(const WinHost& host, bool install, bool uninstall,
                                  std::string_view owner, std::FILE* out, std::FILE* err);
// Whether a service's configured command line runs the executable at exe.
bool samePath(std::string_view configured, std::string_view exe);
// Stops the service and polls every 300 ms until it is stopped, at most limit.
void stopAndWait(const WinHost& host, win::ScHandle service, base::Duration limit,
                 std::FILE* err);

// ---- update installation ----

// The Windows command line of a program started detached: the working folder
// is the program's; handles are not inherited. With a token the program runs
// as that user, in that user's environment when one can be built.
base::Result<uint32_t> startDetached(const WinHost& host, const std::string& program,
                                     const std::vector<std::string>& args, uint32_t flags,
                                     win::Handle token, const std::string& desktop);
// Hashes the installer under a handle that keeps it unchanged, starts it
// silently and leaves the watcher behind.
base::Status runVerified(const WinHost& host, const std::string& path, std::string_view sha256);
void startUpdateWatch(const WinHost& host, uint32_t installerPid);
// -update-watch: the exit code.
int runUpdateWatch(const WinHost& host, uint32_t installerPid);
base::Status openAppForUser(const WinHost& host);
// Where the watcher copy goes.
std::string watcherPath(const WinHost& host, const std::string& exe);

// The daemon's side of the update routes; its state lives for the process.
class Updates : public apiserver::Updater {
 public:
  explicit Updates(Daemon* d) : d_(d) {}
  ~Updates() override;
  base::Status DownloadUpdate() override;
  base::Status InstallUpdate() override;

  WinHost host;
  std::string stateDir;  // the daemon's own when empty
  // The download's progress, the build on offer and forgetting the
  // download: selfupdate's and the account's unless a test hands others.
  std::function<std::optional<selfupdate::Progress>()> status;
  std::function<std::pair<selfupdate::Build, bool>()> build;
  std::function<void()> reset;
  std::atomic<bool> installing{false};

 private:
  std::string dir() const;
  Daemon* d_;
  std::shared_ptr<base::Timer> clear_;
};

// "relaunch-app" in the state folder: after an update the desktop program is
// opened again for the console's user, when the install asked at most 10 min
// ago. The wait and the start run on a task that go starts (the daemon's).
void relaunchAfterUpdate(const WinHost& host, const std::string& stateDir,
                         const std::function<void(std::function<void()>)>& go);

}  // namespace jux::juxd
