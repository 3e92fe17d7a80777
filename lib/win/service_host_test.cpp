// The service manager of a host folder: one database for every process, and
// services that run as real processes reached through their control socket.
// The service is this test program itself, running its one disabled test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/win/launch.h"
#include "lib/win/service_dispatcher.h"
#include "lib/win/service_manager.h"

namespace win {
namespace {

namespace fs = std::filesystem;

std::string slurpFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The service side: reports running, answers interrogate, and on a stop
// leaves a note in the host folder and returns.
class Helper : public ServiceHandler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    ServiceControls& controls) override {
    const char* host = std::getenv("JUX_WIN_HOST");
    std::ofstream(std::string(host) + "/env")
        << std::getenv("JUX_WIN_NET") << " " << args.at(0) << "\n";
    ServiceStatus st;
    st.currentState = kServiceRunning;
    st.controlsAccepted = kServiceAcceptStop;
    controls.Report(st);
    while (auto req = controls.Next()) {
      if (req->cmd == kServiceControlInterrogate) controls.Report(req->currentStatus);
      if (req->cmd == kServiceControlStop) {
        std::ofstream(std::string(host) + "/stopped") << "stop";
        return {false, 0};
      }
    }
    return {false, 0};
  }
};

// This program as the service: the command line the tests register.
constexpr char kHelperArgs[] =
    " --gtest_also_run_disabled_tests --gtest_filter=DISABLED_ServiceHelper.RunsAsTheService";

TEST(DISABLED_ServiceHelper, RunsAsTheService) {
  const char* name = std::getenv(kServiceNameVariable);
  if (name == nullptr) GTEST_SKIP() << "only as the service of the tests below";
  bool is = false;
  if (EmulatedHostServiceDispatcher().IsService(&is) != kNoError || !is) ::_exit(3);
  Helper h;
  uint32_t c = SystemServiceDispatcher().Run(name, h);
  ::_exit(c == kNoError ? 0 : 4);
}

// Waits for a process that is not ours to end.
void awaitExit(uint32_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jux-scm-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // Nothing this test started may outlive it.
    EmulatedServiceManager scm(dir_);
    if (uint32_t pid = scm.Pid("Svc")) {
      ::kill(pid_t(pid), SIGKILL);
      awaitExit(pid);
    }
    fs::remove_all(dir_);
  }
  // Opens the manager and the service "Svc", made with cmd when missing.
  ScHandle open(EmulatedServiceManager& scm, const std::string& cmd = "") {
    ScHandle m = kInvalidScHandle, s = kInvalidScHandle;
    EXPECT_EQ(scm.OpenSCManager(kScManagerConnect | kScManagerCreateService, &m), kNoError);
    if (scm.OpenService(m, "Svc", kServiceAllAccess, &s) != kNoError) {
      ServiceConfig cfg{.startType = kServiceAutoStart, .binaryPathName = cmd};
      EXPECT_EQ(scm.CreateService(m, "Svc", cfg, kServiceAllAccess, &s), kNoError);
    }
    scm.CloseServiceHandle(m);
    return s;
  }
  // Polls the recorded state until it is want (the service process reports
  // on its own time); the last state read.
  uint32_t awaitState(EmulatedServiceManager& scm, ScHandle s, uint32_t want) {
    ServiceStatus st;
    for (;;) {
      EXPECT_EQ(scm.QueryServiceStatus(s, &st), kNoError);
      if (st.currentState == want || ::testing::Test::HasFailure()) return st.currentState;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string helper() { return "\"" + fs::read_symlink("/proc/self/exe").string() + "\"" + kHelperArgs; }

  std::string dir_;
};

TEST_F(ServiceHost, TwoProcessesShareOneDatabase) {
  EmulatedServiceManager mine(dir_);
  ScHandle s = open(mine, R"("C:\Program Files\Svc\svc.exe" -x)");
  FailureActions fa{3600, {{kScActionRestart, 2000}, {kScActionRestart, 3000}}};
  ASSERT_EQ(mine.ChangeServiceFailureActions(s, fa), kNoError);

  // Another process sees what this one wrote, and both write at once
  // without losing each other's changes.
  pid_t child = ::fork();
  if (child == 0) {
    EmulatedServiceManager theirs(dir_);
    ScHandle m = kInvalidScHandle, t = kInvalidScHandle;
    bool ok = theirs.OpenSCManager(kScManagerCreateService, &m) == kNoError &&
              theirs.OpenService(m, "SVC", kServiceAllAccess, &t) == kNoError;
    ServiceConfig cfg;
    ok = ok && theirs.QueryServiceConfig(t, &cfg) == kNoError &&
         cfg.binaryPathName == R"("C:\Program Files\Svc\svc.exe" -x)" &&
         theirs.Failures("svc") == FailureActions{3600, {{1, 2000}, {1, 3000}}} &&
         theirs.ChangeServiceDescription(t, "from the other process") == kNoError;
    for (int i = 0; ok && i < 40; i++) {
      ScHandle n = kInvalidScHandle;
      ok = theirs.CreateService(m, "b" + std::to_string(i), {}, kServiceQueryStatus, &n) ==
           kNoError;
      theirs.CloseServiceHandle(n);
    }
    ::_exit(ok ? 0 : 1);
  }
  ScHandle m = kInvalidScHandle;
  ASSERT_EQ(mine.OpenSCManager(kScManagerCreateService, &m), kNoError);
  for (int i = 0; i < 40; i++) {
    ScHandle n = kInvalidScHandle;
    ASSERT_EQ(mine.CreateService(m, "a" + std::to_string(i), {}, kServiceQueryStatus, &n),
              kNoError);
    mine.CloseServiceHandle(n);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mine.Description("Svc"), "from the other process");
  for (int i = 0; i < 40; i++) {
    EXPECT_TRUE(mine.State("a" + std::to_string(i))) << i;
    EXPECT_TRUE(mine.State("b" + std::to_string(i))) << i;
  }
  // A second manager of this process agrees as well; deletion is recorded.
  EmulatedServiceManager again(dir_);
  EXPECT_EQ(again.Config("svc")->startType, kServiceAutoStart);
  ASSERT_EQ(mine.DeleteService(s), kNoError);
  mine.CloseServiceHandle(s);
  mine.CloseServiceHandle(m);
  EXPECT_FALSE(again.State("Svc"));
}

TEST_F(ServiceHost, ACorruptDatabaseIsRefusedAndKept) {
  fs::create_directories(dir_ + "/services");
  for (const char* text : {"{\"services\": {\"svc\": ", "[1,2]", "{\"services\": {\"svc\": 7}}"}) {
    std::ofstream(dir_ + "/services/services.json") << text;
    EmulatedServiceManager scm(dir_);
    ScHandle m = kInvalidScHandle;
    EXPECT_EQ(scm.OpenSCManager(kScManagerConnect, &m), kErrorFileCorrupt) << text;
    EXPECT_EQ(m, kInvalidScHandle);
    scm.SetState("Other", kServiceRunning);
    EXPECT_EQ(slurpFile(dir_ + "/services/services.json"), text);
    EXPECT_EQ(Message(kErrorFileCorrupt), "The file or directory is corrupted and unreadable.");
  }
}

TEST_F(ServiceHost, StartRunsTheProgramAndStopReachesItsHandler) {
  EmulatedServiceManager scm(dir_);
  ScHandle s = open(scm, helper());
  ServiceStatus st;
  EXPECT_EQ(scm.ControlService(s, kServiceControlStop, &st), kErrorServiceNotActive);
  ASSERT_EQ(scm.StartService(s), kNoError);
  EXPECT_EQ(scm.StartService(s), kErrorServiceAlreadyRunning);
  awaitState(scm, s, kServiceRunning);
  uint32_t pid = scm.Pid("Svc");
  ASSERT_NE(pid, 0u);
  EXPECT_NE(pid, uint32_t(::getpid()));
  // The service's environment: the host folder's, never the machine network.
  EXPECT_EQ(slurpFile(dir_ + "/env"), "memory Svc\n");

  // Another process's manager reaches the same service.
  EmulatedServiceManager other(dir_);
  ScHandle o = open(other);
  ASSERT_EQ(other.ControlService(o, kServiceControlInterrogate, &st), kNoError);
  EXPECT_EQ(st.currentState, kServiceRunning);
  EXPECT_EQ(st.controlsAccepted, kServiceAcceptStop);

  // It accepts stop only.
  EXPECT_EQ(other.ControlService(o, kServiceControlShutdown, &st), kErrorServiceCannotAcceptCtrl);
  ASSERT_EQ(other.ControlService(o, kServiceControlStop, &st), kNoError);
  awaitExit(pid);
  EXPECT_EQ(slurpFile(dir_ + "/stopped"), "stop");
  ASSERT_EQ(scm.QueryServiceStatus(s, &st), kNoError);
  EXPECT_EQ(st.currentState, kServiceStopped);
  EXPECT_EQ(st.win32ExitCode, kNoError);
  EXPECT_FALSE(fs::exists(ServiceControlSocket(dir_, "Svc")));
  EXPECT_EQ(scm.Controls("svc"),
            (std::vector<uint32_t>{kServiceControlInterrogate, kServiceControlStop}));
  other.CloseServiceHandle(o);
  scm.CloseServiceHandle(s);
}

TEST_F(ServiceHost, AKilledServiceReadsStopped) {
  EmulatedServiceManager scm(dir_);
  ScHandle s = open(scm, helper());
  ASSERT_EQ(scm.StartService(s), kNoError);
  awaitState(scm, s, kServiceRunning);
  uint32_t pid = scm.Pid("Svc");
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
  awaitExit(pid);
  ServiceStatus st;
  ASSERT_EQ(scm.QueryServiceStatus(s, &st), kNoError);
  EXPECT_EQ(st.currentState, kServiceStopped);
  EXPECT_EQ(st.win32ExitCode, kErrorProcessAborted);
  EXPECT_EQ(scm.Pid("Svc"), 0u);
  EXPECT_EQ(scm.ControlService(s, kServiceControlStop, &st), kErrorServiceNotActive);
  // Marked for deletion while running, it goes once its process is gone.
  ASSERT_EQ(scm.StartService(s), kNoError);
  awaitState(scm, s, kServiceRunning);
  pid = scm.Pid("Svc");
  ASSERT_EQ(scm.DeleteService(s), kNoError);
  scm.CloseServiceHandle(s);
  EXPECT_TRUE(scm.State("Svc"));
  ::kill(pid_t(pid), SIGKILL);
  awaitExit(pid);
  EXPECT_FALSE(scm.State("Svc"));
}

TEST_F(ServiceHost, AProgramThatIsNoServiceFailsTheStart) {
  EmulatedServiceManager scm(dir_);
  // Missing program; a program that ends without reaching its dispatcher.
  ScHandle s = open(scm, R"("C:\Nowhere\svc.exe")");
  EXPECT_EQ(scm.StartService(s), kErrorFileNotFound);
  ServiceStatus st;
  ASSERT_EQ(scm.QueryServiceStatus(s, &st), kNoError);
  EXPECT_EQ(st.currentState, kServiceStopped);
  ASSERT_EQ(scm.ChangeServiceConfigPath(s, "/bin/true"), kNoError);
  EXPECT_EQ(scm.StartService(s), kErrorProcessAborted);
  ASSERT_EQ(scm.QueryServiceStatus(s, &st), kNoError);
  EXPECT_EQ(st.currentState, kServiceStopped);
  scm.CloseServiceHandle(s);
}

}  // namespace
}  // namespace win
