/*
 * Runs the service code against emulated dispatcher, service manager and module objects and a
 * manual clock, so no real service is touched and long waits cost no real time. The handler tests
 * put the dispatcher's blocking run on a second thread and step the clock by hand, while the
 * install and removal tests let a helper thread push it on. Emulated state carries over from step
 * to step within a test, so the order of the steps matters. Files go to temporary folders under
 * /tmp.
 */
#include "cmd/juxd/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/juxd/daemon.h"
#include "lib/base/log.h"

namespace jux::juxd {
namespace {

namespace fs = std::filesystem;

// Moves a manual clock on whenever something waits on it, so that the
// commands' pauses pass at once while their order stays that of the clock.
class Ticking {
 public:
  // The thread starts inside the initialiser list and reads c_ and stop_ straight away, so both
  // must already be initialised by then.
  explicit Ticking(base::ManualClock& c) : c_(c), t_([this] {
    while (!stop_) {
      if (c_.Pending() > 0) {
        // Small steps keep the overshoot low: a 20 s wait passes in 200 of them, which lets a test
        // bound the time from above too.
        c_.Advance(std::chrono::milliseconds(100));
      } else {
        // With nothing waiting the clock stands still, so its reading counts the waits and not the
        // work between them.
        std::this_thread::yield();
      }
    }
  }) {}
  ~Ticking() {
    // Set before the join, or the loop would run on and the join would not return.
    stop_ = true;
    t_.join();
  }

 private:
  base::ManualClock& c_;
  std::atomic<bool> stop_{false};
  // Must stay the last member: members are initialised in the order of declaration, and the thread
  // uses the two above.
  std::thread t_;
};

// What a command printed.
class Captured {
 public:
  // A temporary file stands in for the terminal, since the command prints to a FILE*; it
  // disappears when closed.
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  std::FILE* f() { return f_; }
  // Flush and rewind let the same stream turn from writing to reading, and give the text from its
  // very start.
  std::string text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f_)) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

// The left side is a command line as registered, so quotes, arguments and outer blanks are dropped
// before comparing. Case does not count, and dots and doubled separators are folded:
// C:\a\..\b\juxd.exe equals C:\b\juxd.exe. The paths need not exist on disk.
TEST(SamePath, ConfiguredCommandLinesAgainstTheExecutable) {
  struct Case {
    const char* configured;
    const char* exe;
    bool same;
  } cases[] = {
      {R"("C:\Program Files\JUX\juxd.exe")", R"(c:\program files\jux\JUXD.EXE)", true},
      {R"(  "C:\Program Files\JUX\juxd.exe" -x  )", R"(C:\Program Files\JUX\juxd.exe)", true},
      {R"(C:\a\juxd.exe -x)", R"(C:\a\juxd.exe)", true},
      {R"(C:\a\JUXD.EXE -x)", R"(C:\a\juxd.exe)", true},
      {R"(C:\a\..\b\juxd.exe)", R"(C:\b\juxd.exe)", true},
      {R"(C:\b\\.\juxd.exe)", R"(C:\b\juxd.exe)", true},
      // An unclosed quote: compared whole, quote included.
      {R"("C:\a\juxd.exe)", R"(C:\a\juxd.exe)", false},
      {R"(C:\old\juxd.exe)", R"(C:\new\juxd.exe)", false},
      {R"(C:\a\juxd)", R"(C:\a\juxd)", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(samePath(c.configured, c.exe), c.same) << c.configured << " vs " << c.exe;
  }
}

TEST(LogFile, MovedAsideOnlyAboveFourMebibytes) {
  char tmpl[] = "/tmp/juxd-log-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string log = dir + "/state/juxd.log";
  // The two sides of the limit: a file of exactly kLogRotateBytes stays, one byte more is moved
  // aside.
  for (uint64_t size : {kLogRotateBytes, kLogRotateBytes + 1}) {
    // Each size starts without the folder, so a moved log from one pass cannot be taken for the
    // next one's.
    fs::remove_all(dir + "/state");
    if (size > 0) {
      fs::create_directories(dir + "/state");
      // The unnamed stream closes at the end of the statement, so the full size is on disk before
      // openLogFile looks at it.
      std::ofstream(log) << std::string(size, 'x');
    }
    auto fd = openLogFile(dir + "/state");
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_EQ(::write(*fd, "y\n", 2), 2);
    ::close(*fd);
    if (size == kLogRotateBytes) {
      // Two bytes more than before: the file was opened for appending and not cut.
      EXPECT_EQ(fs::file_size(log), size + 2);
      EXPECT_FALSE(fs::exists(log + ".1"));
    } else {
      // The new log holds just the two bytes written here; the old one is whole under ".1".
      EXPECT_EQ(fs::file_size(log), 2u);
      EXPECT_EQ(fs::file_size(log + ".1"), size);
    }
  }
  // A missing folder is made, 0755, and the file 0644.
  fs::remove_all(dir + "/state");
  auto fd = openLogFile(dir + "/state");
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(fs::status(dir + "/state").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms(0644));
  fs::remove_all(dir);
}

// Runs a Handler on its own thread, because disp.Run returns only when the service ends. The
// handler cancels stop to ask for the shut-down, and the test calls closeDone to say that it is
// finished.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { disp.SetService(true); }
  void start() {
    auto [s, cs] = base::WithCancel(base::Context::Background());
    auto [dn, cd] = base::WithCancel(base::Context::Background());
    stop = s;
    closeDone = cd;
    handler = std::make_unique<Handler>(cs, dn, clock);
    runner = std::thread([this] {
      ran = disp.Run("JUX", *handler);
      returned = true;
    });
  }
  // A failed ASSERT leaves the test with the thread still running. Both ways out are opened before
  // the join, since destroying a joinable thread ends the whole process.
  void TearDown() override {
    if (runner.joinable()) {
      disp.EndRequests();
      closeDone();
      runner.join();
    }
  }
  static bool is(const win::ServiceStatus& s, uint32_t state) { return s.currentState == state; }

  base::ManualClock clock;
  win::EmulatedServiceDispatcher disp;
  base::Context stop;
  base::CancelFunc closeDone;
  std::unique_ptr<Handler> handler;
  std::thread runner;
  // Atomic, as a test reads it while the thread may still set it; ran is plain and read only after
  // the join.
  std::atomic<bool> returned{false};
  // Starts as a non-zero value, so that a kNoError result must have come from Run.
  uint32_t ran = 1;
};

TEST_F(HandlerTest, StopWaitsForTheShutDownAtMostFifteenSeconds) {
  start();
  // Waiting for the running state fixes the list at two reports: start pending, then running.
  disp.WaitReport([](auto& s) { return is(s, win::kServiceRunning); });
  auto r = disp.Reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].currentState, win::kServiceStartPending);
  EXPECT_EQ(r[1].controlsAccepted, win::kServiceAcceptStop | win::kServiceAcceptShutdown);

  // Interrogate reports the current status again; other controls are ignored.
  disp.Control(win::kServiceControlInterrogate);
  disp.Control(2);  // pause
  disp.Control(win::kServiceControlShutdown);
  stop.WaitDone();
  r = disp.Reports();
  // Interrogate adds report 2 and the shutdown report 3; the ignored control between them adds
  // none, or the indexes below would shift.
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[2], r[1]);
  EXPECT_EQ(r[3].currentState, win::kServiceStopPending);
  EXPECT_EQ(r[3].waitHint, 15000u);

  // The shut-down takes 20 s: the handler gives up at 15.
  while (clock.Pending() == 0) std::this_thread::yield();
  // The loop above waits for the handler's timer to be set: time moved earlier would not count
  // towards it. 14 s is short of the limit, and one more second reaches it.
  clock.Advance(std::chrono::seconds(14));
  EXPECT_FALSE(returned);
  clock.Advance(std::chrono::seconds(1));
  runner.join();
  EXPECT_EQ(ran, win::kNoError);
  EXPECT_EQ(disp.Reports().back().currentState, win::kServiceStopped);
}

TEST_F(HandlerTest, ReturnsOnceTheShutDownIsDone) {
  start();
  disp.Control(win::kServiceControlStop);
  stop.WaitDone();
  closeDone();
  runner.join();
  // Equal to a fresh clock, so no time passed: the handler returned because of closeDone and not
  // of its time limit.
  EXPECT_EQ(clock.Now(), base::ManualClock().Now());
  EXPECT_EQ(disp.Reports().back().currentState, win::kServiceStopped);
}

TEST(ServiceStart, OutsideTheServiceManagerNothingChanges) {
  win::EmulatedServiceDispatcher disp;
  WinHost host;
  host.dispatcher = &disp;
  ServiceRun run = serviceStart(host, "/nonexistent");
  EXPECT_FALSE(run.stop);
  // The closer can be called even when no service was started, so a caller needs no check of its
  // own.
  run.closer();
  // A failed query counts as not being a service, even though SetService says otherwise.
  disp.FailIsService(5);
  disp.SetService(true);
  EXPECT_FALSE(serviceStart(host, "/nonexistent").stop);
}

// Under the service manager the log goes to the file, and the handler's
// task ends with the run: through the closer after a stop, or when a failed
// start-up drops the run without one.
TEST(ServiceStart, TheHandlersTaskEndsWithTheRun) {
  char tmpl[] = "/tmp/juxd-svcrun-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Text still buffered here would otherwise come out in the log file once the streams are
  // redirected.
  std::fflush(stdout);
  std::fflush(stderr);
  // Keeps copies of both output descriptors and puts them back when it goes out of scope, flushing
  // first so that buffered text still lands in the log.
  struct Restore {
    int out = ::dup(STDOUT_FILENO), err = ::dup(STDERR_FILENO);
    ~Restore() {
      std::fflush(stdout);
      std::fflush(stderr);
      base::logging::SetOutput(nullptr);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::close(out);
      ::close(err);
    }
  };
  auto running = [](const win::ServiceStatus& s) {
    return s.currentState == win::kServiceRunning;
  };
  // Declared outside the block so that the checks run after the streams are restored and their
  // failures show on the test's own output.
  std::vector<win::ServiceStatus> dropped, closed;
  {
    // Declared first and so destroyed last, after the runs and dispatchers that may still write.
    Restore restore;
    win::EmulatedServiceDispatcher disp;
    disp.SetService(true);
    WinHost host;
    host.dispatcher = &disp;
    {
      // Leaves its scope without a call to closer; the destructor alone has to end the handler's
      // task.
      ServiceRun run = serviceStart(host, dir);
      disp.WaitReport(running);
    }
    dropped = disp.Reports();

    // A new dispatcher begins with no reports, so the second run gives exactly four: start
    // pending, running, stop pending, stopped.
    win::EmulatedServiceDispatcher second;
    second.SetService(true);
    host.dispatcher = &second;
    ServiceRun run = serviceStart(host, dir);
    second.WaitReport(running);
    second.Control(win::kServiceControlStop);
    if (run.stop) run.stop->WaitDone();
    base::Logf("служба: строка для файла");
    run.closer();
    closed = second.Reports();
  }
  ASSERT_FALSE(dropped.empty());
  EXPECT_EQ(dropped.back().currentState, win::kServiceStopped);
  ASSERT_EQ(closed.size(), 4u);
  EXPECT_EQ(closed[2].currentState, win::kServiceStopPending);
  EXPECT_EQ(closed[3].currentState, win::kServiceStopped);
  std::ifstream f(dir + "/juxd.log");
  std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("служба: строка для файла"), std::string::npos) << log;
  fs::remove_all(dir);
}

class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juxd-svc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("JUX_STATE_DIR", dir_.c_str(), 1);
    host.scm = &scm;
    host.module = &module;
    host.clock = &clock;
    // The space in the path makes the quotes in the registered command line necessary.
    module.SetPath(R"(C:\Program Files\JUX\juxd.exe)");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Runs the command; its exit code, and what it printed.
  int run(bool install, bool uninstall) {
    Captured out, err;
    // Lives only as long as the command, so the clock does not move between runs.
    Ticking t(clock);
    std::optional<int> code = serviceCommand(host, install, uninstall, "", out.f(), err.f());
    this->out = out.text();
    this->err = err.text();
    // -1 marks that the command had nothing to do, apart from its exit codes 0 and 1.
    return code.value_or(-1);
  }

  std::string dir_;
  base::ManualClock clock;
  win::EmulatedServiceManager scm;
  win::EmulatedModule module;
  WinHost host;
  std::string out, err;
};

TEST_F(ServiceCommandTest, InstallsReinstallsAndRemoves) {
  // With neither flag there is no exit code at all, not a zero.
  EXPECT_FALSE(serviceCommand(host, false, false, "", stdout, stderr));

  ASSERT_EQ(run(true, false), 0) << err;
  EXPECT_EQ(out, "служба JUX установлена и запущена\n");
  auto cfg = scm.Config("JUX");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->binaryPathName, R"("C:\Program Files\JUX\juxd.exe")");
  EXPECT_EQ(cfg->startType, win::kServiceAutoStart);
  EXPECT_EQ(cfg->errorControl, win::kServiceErrorNormal);
  EXPECT_EQ(cfg->serviceType, win::kServiceWin32OwnProcess);
  EXPECT_EQ(cfg->displayName, "JUX");
  EXPECT_EQ(cfg->serviceStartName, "");
  EXPECT_TRUE(cfg->dependencies.empty());
  EXPECT_EQ(scm.Description("JUX"), "JUX — защищённое подключение: туннель, маршруты, DNS");
  win::FailureActions fa = scm.Failures("JUX");
  // The period is in seconds, while the delays below are in milliseconds: restarts after 2, 3 and
  // 10 s.
  EXPECT_EQ(fa.resetPeriodSeconds, 3600u);
  EXPECT_EQ(fa.actions, (std::vector<win::ScAction>{{win::kScActionRestart, 2000},
                                                     {win::kScActionRestart, 3000},
                                                     {win::kScActionRestart, 10000}}));
  EXPECT_EQ(scm.State("JUX"), win::kServiceRunning);

  // The same folder, written differently: no path change, stopped and started.
  ASSERT_EQ(run(true, false), 0);
  EXPECT_EQ(out, "служба JUX уже есть — запущена\n");
  // Both records add up over runs: one stop, from the reinstall, and two starts, one from each
  // run.
  EXPECT_EQ(scm.Controls("JUX"), std::vector<uint32_t>{win::kServiceControlStop});
  EXPECT_EQ(scm.Starts("JUX"), 2);

  // Another folder: the path follows.
  module.SetPath(R"(D:\JUX\juxd.exe)");
  ASSERT_EQ(run(true, false), 0);
  EXPECT_EQ(out,
            "служба JUX: путь обновлён на D:\\JUX\\juxd.exe\n"
            "служба JUX уже есть — запущена\n");
  // No space in this path, so it is registered without quotes.
  EXPECT_EQ(scm.Config("JUX")->binaryPathName, R"(D:\JUX\juxd.exe)");
  EXPECT_EQ(scm.Config("JUX")->startType, win::kServiceAutoStart);

  ASSERT_EQ(run(false, true), 0);
  EXPECT_EQ(out, "служба JUX удалена\n");
  EXPECT_FALSE(scm.State("JUX"));
  // Checked after four runs, so it covers the handles of installing, reinstalling, updating and
  // removing together.
  EXPECT_EQ(scm.OpenHandles(), 0);

  // Nothing to remove; both flags: removal wins.
  ASSERT_EQ(run(false, true), 0);
  EXPECT_EQ(out, "служба JUX удалена\n");
  ASSERT_EQ(run(true, true), 0);
  EXPECT_EQ(out, "служба JUX удалена\n");
  EXPECT_FALSE(scm.State("JUX"));
}

TEST_F(ServiceCommandTest, Failures) {
  // The fault stays until it is set back to kNoError, which keeps it out of the next step.
  scm.FailConnect(win::kErrorAccessDenied);
  EXPECT_EQ(run(true, false), 1);
  EXPECT_EQ(err, "juxd: менеджер служб: Access is denied.\n");
  scm.FailConnect(win::kNoError);

  module.Fail(win::kErrorAccessDenied);
  EXPECT_EQ(run(true, false), 1);
  EXPECT_EQ(err, "juxd: Access is denied.\n");
  module.Fail(win::kNoError);

  // The host's database does not read: refused, and left as it was.
  {
    // This manager keeps its database in a folder, where the JSON below is cut short.
    win::EmulatedServiceManager onHost(dir_ + "/win");
    fs::create_directories(dir_ + "/win/services");
    std::ofstream(dir_ + "/win/services/services.json") << "{\"services\":";
    host.scm = &onHost;
    EXPECT_EQ(run(true, false), 1);
    EXPECT_EQ(run(false, true), 1);
    host.scm = &scm;
    // Text of the second run, the removal, as each run replaces err; the install before it is
    // checked by its code alone.
    EXPECT_EQ(err, "juxd: менеджер служб: The file or directory is corrupted and unreadable.\n");
    std::ifstream f(dir_ + "/win/services/services.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "{\"services\":");
  }

  // A service that will not start when new, and one that will not start again.
  scm.FailStart("JUX", 1053);
  EXPECT_EQ(run(true, false), 1);
  EXPECT_TRUE(err.starts_with("juxd: запустить службу: ")) << err;
  // The failed first start left the service registered, so this run finds it and reports the start
  // failure in its output with code 0.
  EXPECT_EQ(run(true, false), 0);
  EXPECT_TRUE(out.starts_with("служба JUX уже есть: ")) << out;

  // An old service that does not stop: the line, and the start tried anyway.
  scm.FailStart("JUX", win::kNoError);
  scm.SetState("JUX", win::kServiceRunning);
  // Each control leaves the service at stop pending, so the wait for it to stop runs to its end.
  scm.OnControl([this](const std::string& name, uint32_t) {
    scm.SetState(name, win::kServiceStopPending);
  });
  base::Time before = clock.Now();
  EXPECT_EQ(run(true, false), 0);
  EXPECT_EQ(err, "juxd: старая служба не остановилась за 20s\n");
  EXPECT_TRUE(out.starts_with("служба JUX уже есть: ")) << out;
  // Manual clock time: the full 20 s were waited, and less than a second beyond.
  EXPECT_GE(clock.Now() - before, std::chrono::seconds(20));
  EXPECT_LT(clock.Now() - before, std::chrono::seconds(21));
  EXPECT_EQ(scm.OpenHandles(), 0);
}

}  // namespace
}  // namespace jux::juxd
