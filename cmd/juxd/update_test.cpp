/*
 * Runs the update code against emulated Windows services and a clock moved by hand, while the
 * started "programs" are real shell scripts that record their command lines. The fixture puts a
 * running service program and a finished download in place, and each test then changes one
 * condition and looks at the starts, the marker file and the errors. Tests that involve threads
 * first wait for a pending timer, then advance the clock, because an advance made before the sleep
 * begins would not count towards it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/juxd/daemon_fixture_test.h"
#include "cmd/juxd/service.h"
#include "internal/apiserver/records.h"
#include "lib/base/digest.h"
#include "lib/base/text.h"

namespace jux::juxd::testing {
namespace {

// Resolved through the emulated drives, so the file behind it lies under the test's state folder.
constexpr const char* kExe = R"(C:\Program Files\JUX\juxd.exe)";

// A program that records its command line in a file beside it, named after
// its first argument's last element.
std::string recorder(const std::string& out) {
  // The path stands in single quotes, so it must not contain one. printf adds no newline, which
  // lets tests compare the text exactly.
  return "#!/bin/sh\nprintf '%s' \"$JUX_WIN_COMMAND_LINE\" > '" + out + "'\n";
}

// Waits for a file a started program writes.
std::string awaitFile(const std::string& path) {
  while (!fs::exists(path) || fs::file_size(path) == 0) std::this_thread::yield();
  // The shell creates the file before printf fills it, so the loop waits for a size above zero
  // too. It has no time limit: a program that never runs hangs the test.
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Holds the emulators that the daemon's WinHost points to, along with the answers its update hooks
// give. Tests change progress, offer or offerReady directly, and the next InstallUpdate sees the
// change.
class UpdateTest : public DaemonTest {
 public:
  void SetUp() override {
    DaemonTest::SetUp();
    state = stateDir();
    drives = std::make_unique<win::EmulatedFileSystem>(state + "/drives");
    // Windows paths are mapped to files under the drives folder; a path with no mapping, such as
    // the installer's, is run as it stands.
    launcher = std::make_unique<win::EmulatedLauncher>([this](const std::string& p) {
      auto h = drives->HostPath(p);
      return h ? *h : p;
    });
    module.SetPath(kExe);
    env.Set("ProgramData", R"(C:\ProgramData)");
    WinHost& h = d->updates.host;
    h.scm = &scm;
    h.module = &module;
    h.launcher = launcher.get();
    h.fs = drives.get();
    h.env = &env;
    h.clock = &clock;
    d->updates.stateDir = state;
    // The hooks read the members at call time, so a change made after SetUp takes effect.
    d->updates.status = [this] { return progress; };
    d->updates.build = [this] { return std::pair{offer, offerReady}; };
    d->updates.reset = [this] { resets++; };

    // The running program and the downloaded installer.
    seed(kExe, recorder(state + "/watcher-ran"), 0755);
    // The blank in the name makes the command line need quotes, which the start test checks.
    installer = state + "/updates/setup 1.exe";
    fs::create_directories(state + "/updates");
    std::ofstream(installer) << recorder(state + "/installer-ran");
    fs::permissions(installer, fs::perms(0755));
    ready();
  }
  // A finished download of the build on offer.
  void ready() {
    // Restores just the answers of the hooks; the installer file, the flag and the resets counter
    // stay as they are.
    progress = selfupdate::Progress{.Version = "1.3", .State = "ready", .Path = installer};
    offer.Version = "1.3";
    // Upper case on purpose: runVerified must accept a digest in either case. The text hashed must
    // equal what SetUp wrote to the installer.
    offer.SHA256 = base::ToUpperASCII(base::SHA256Hex(recorder(state + "/installer-ran")));
    offerReady = true;
  }
  // The mode is written in octal, as in 0755; the scripts need the execute bits to be started.
  void seed(const std::string& winPath, const std::string& body, int mode) {
    std::string h = *drives->HostPath(winPath);
    fs::create_directories(fs::path(h).parent_path());
    std::ofstream(h) << body;
    fs::permissions(h, fs::perms(mode));
  }
  // Gives "" for success, code and reason such as "409 installing" for an API error, and the plain
  // message for others.
  static std::string reason(const base::Status& s) {
    if (s) return "";
    const apiserver::Error* e = apiserver::ErrorOf(s.error());
    return e ? std::to_string(e->Code) + " " + e->Reason : s.error().Message();
  }

  std::string state, installer;
  std::unique_ptr<win::EmulatedFileSystem> drives;
  std::unique_ptr<win::EmulatedLauncher> launcher;
  win::EmulatedServiceManager scm;
  win::EmulatedModule module;
  win::EmulatedEnvironment env;
  std::optional<selfupdate::Progress> progress;
  selfupdate::Build offer;
  bool offerReady = false;
  // Counts the calls that forget the download, which InstallUpdate makes only after a failed
  // start.
  int resets = 0;
};

TEST_F(UpdateTest, NotReadyUnlessTheOfferedVersionIsDownloaded) {
  struct Case {
    const char* name;
    std::function<void(UpdateTest&)> change;
  } cases[] = {
      {"newer on offer", [](UpdateTest& t) { t.offer.Version = "1.4"; }},
      {"no download", [](UpdateTest& t) { t.progress.reset(); }},
      {"downloading", [](UpdateTest& t) { t.progress->State = "downloading"; }},
      {"no build", [](UpdateTest& t) { t.offerReady = false; }},
  };
  for (const Case& c : cases) {
    // Each case begins from a ready state, so its single change is the sole cause of the refusal.
    ready();
    c.change(*this);
    base::Status s = d->updates.InstallUpdate();
    EXPECT_EQ(reason(s), "409 not_ready") << c.name;
    if (!s) {
      EXPECT_EQ(s.error().Message(), "обновление ещё не скачано");
    }
    // The refusal comes before the marker is written and before anything is started.
    EXPECT_TRUE(launcher->Starts().empty()) << c.name;
    EXPECT_FALSE(fs::exists(state + "/relaunch-app")) << c.name;
  }
}

TEST_F(UpdateTest, StartsTheInstallerSilentlyAndLeavesTheWatcher) {
  // Two requests at once: one goes through.
  base::Status a, b;
  // Either thread may win. The loser always meets the raised flag, because the fake clock does not
  // move until later in the test.
  std::thread t([&] { a = d->updates.InstallUpdate(); });
  b = d->updates.InstallUpdate();
  t.join();
  ASSERT_TRUE(a || b) << reason(a) << " / " << reason(b);
  // Picks the call that failed. Had both succeeded, the reason would be empty and the comparison
  // would fail.
  EXPECT_EQ(reason(a ? b : a), "409 installing");
  EXPECT_EQ((a ? b : a).error().Message(), "обновление уже ставится");

  EXPECT_EQ(awaitFile(state + "/installer-ran"),
            "\"" + installer + "\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /FROMSERVICE=1");
  std::string watcher = *drives->HostPath(R"(C:\ProgramData\JUX\updates\jux-update-watch.exe)");
  // The watcher is a copy of the seeded juxd.exe, so running it writes watcher-ran. Only the
  // beginning is compared, as the installer's process number at the end varies.
  std::string watched = awaitFile(state + "/watcher-ran");
  EXPECT_TRUE(watched.starts_with(R"(C:\ProgramData\JUX\updates\jux-update-watch.exe -update-watch )"))
      << watched;
  EXPECT_EQ(fs::status(watcher).permissions() & fs::perms::all, fs::perms(0755));

  std::vector<win::ProcessStart> starts = launcher->Starts();
  // The installer is started first and the watcher second; the refused request started nothing.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].flags, win::kDetachedProcess | win::kCreateNewProcessGroup |
                                 win::kCreateBreakawayFromJob);
  EXPECT_EQ(starts[0].currentDirectory, state + "/updates");
  EXPECT_EQ(launcher->OpenHandles(), 0);
  EXPECT_EQ(fs::status(state + "/relaunch-app").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_NE(log().find("обновление: ставлю 1.3"), std::string::npos);

  // The flag holds for 10 min after the start.
  clock.Advance(std::chrono::minutes(9));
  EXPECT_EQ(reason(d->updates.InstallUpdate()), "409 installing");
  // 9 + 1 min reaches the 10 min hold, its timer lowers the flag, and the still finished download
  // can be installed again.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_TRUE(d->updates.InstallUpdate());
}

TEST_F(UpdateTest, AFileChangedAfterTheDownloadIsRefused) {
  // The appended line changes the file's digest while the offer keeps the old one.
  std::ofstream(installer, std::ios::app) << "echo tampered\n";
  base::Status s = d->updates.InstallUpdate();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "установщик не запустился: файл изменился после загрузки");
  // The marker had been written before the check failed, so its absence shows the rollback. The
  // reset and the lowered flag belong to the same rollback.
  EXPECT_FALSE(fs::exists(state + "/relaunch-app"));
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(d->updates.installing);
  EXPECT_TRUE(launcher->Starts().empty());
  EXPECT_EQ(launcher->OpenHandles(), 0);
}

TEST_F(UpdateTest, BreakawayRefusedStartsWithoutIt) {
  launcher->RefuseBreakaway(true);
  ASSERT_TRUE(d->updates.InstallUpdate());
  awaitFile(state + "/installer-ran");
  awaitFile(state + "/watcher-ran");
  std::vector<win::ProcessStart> starts = launcher->Starts();
  // Two programs with two tries each, and refused tries are recorded too: installer with
  // breakaway, installer without, then the same pair for the watcher.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_TRUE(starts[0].flags & win::kCreateBreakawayFromJob);
  EXPECT_EQ(starts[1].flags, win::kDetachedProcess | win::kCreateNewProcessGroup);
  EXPECT_EQ(starts[1].application, installer);

  // Neither start works: the installer's failure, the download forgotten.
  launcher->FailStart(win::kErrorAccessDenied);
  // Lowered by hand in place of moving the clock through the 10 min hold.
  d->updates.installing = false;
  base::Status s = d->updates.InstallUpdate();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "установщик не запустился: Access is denied.");
  // The one reset comes from this failure; the first installation succeeded and made none.
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(d->updates.installing);
}

TEST_F(UpdateTest, TheHeldInstallerCannotBeReplaced) {
  win::Handle h;
  // The same call runVerified makes, so the test covers the hold that spans its check and start.
  ASSERT_EQ(launcher->OpenSharedRead(installer, &h), win::kNoError);
  base::Status w = drives->WriteFile(installer, "evil", 0755);
  ASSERT_FALSE(w);
  EXPECT_EQ(win::CodeOf(w.error()), win::kErrorSharingViolation);
  EXPECT_FALSE(drives->Rename(installer, installer + ".old"));
  launcher->CloseHandle(h);
  // The same rename works once the handle is closed, so it was the handle that prevented it.
  EXPECT_TRUE(drives->Rename(installer, installer + ".old"));
}

TEST_F(UpdateTest, WatcherCopyWithoutProgramData) {
  env.Unset("ProgramData");
  // Two folders up from juxd.exe, beside the JUX folder and not inside it.
  EXPECT_EQ(watcherPath(d->updates.host, kExe), R"(C:\Program Files\jux-update-watch.exe)");
  // The process number hardly matters here: the copy is a recording script that waits for nobody.
  startUpdateWatch(d->updates.host, 1);
  EXPECT_TRUE(fs::exists(*drives->HostPath(R"(C:\Program Files\jux-update-watch.exe)")));
  awaitFile(state + "/watcher-ran");
}

// A process that ends when the test closes its pipe.
struct Installer {
  // The child blocks reading the pipe and exits when the last write end closes. It must close its
  // own copy of that end first, or the read would never finish.
  Installer() {
    (void)!::pipe(fds);
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      char c;
      (void)!::read(fds[0], &c, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
  }
  // Call it once. Closing the write end lets the child exit, and waitpid then reaps it, so the
  // process is really gone on return.
  void end() {
    ::close(fds[1]);
    ::waitpid(pid, nullptr, 0);
  }
  int fds[2];
  pid_t pid;
};

TEST_F(UpdateTest, WatcherStartsTheServiceAfterTheInstaller) {
  for (uint32_t before : {win::kServiceStopped, win::kServiceStartPending, win::kServiceRunning}) {
    scm.Clear();
    scm.SetState("JUX", before);
    Installer inst;
    // Set from the watcher's thread; -1 differs from both results the function can return.
    std::atomic<int> code{-1};
    std::thread w([&] { code = runUpdateWatch(d->updates.host, uint32_t(inst.pid)); });
    // The installer may end before the watcher opens it or during the wait; both ways lead to the
    // same 30 s pause.
    inst.end();
    while (clock.Pending() == 0) std::this_thread::yield();
    // A pending timer shows the watcher in its pause, so no start can have happened yet.
    EXPECT_EQ(scm.Starts("JUX"), 0);
    clock.Advance(std::chrono::seconds(30));
    w.join();
    EXPECT_EQ(code, 0);
    // Just the stopped service is started; one that is starting or running is left alone.
    EXPECT_EQ(scm.Starts("JUX"), before == win::kServiceStopped ? 1 : 0) << before;
    EXPECT_EQ(scm.OpenHandles(), 0);
  }
  // No service manager, no service.
  for (bool connect : {false, true}) {
    scm.Clear();
    // The first round fails at the service manager. In the second the manager answers but, once
    // cleared, knows no service; both must give 1.
    if (!connect) scm.FailConnect(win::kErrorAccessDenied);
    std::atomic<int> code{-1};
    std::thread w([&] { code = runUpdateWatch(d->updates.host, 0); });
    while (clock.Pending() == 0) std::this_thread::yield();
    clock.Advance(std::chrono::seconds(30));
    w.join();
    EXPECT_EQ(code, 1);
  }
}

TEST_F(UpdateTest, RelaunchAfterUpdate) {
  std::string marker = state + "/relaunch-app";
  // Sets the file's time by the test's clock, since the age is measured against that clock and not
  // the real one.
  auto mark = [&](base::Duration age) {
    std::ofstream(marker) << "x";
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (clock.Now() - age).time_since_epoch());
    // Splits nanoseconds into whole seconds and the rest: 1,500,000,000 becomes 1 s and
    // 500,000,000 ns. The pair sets access and modification time alike.
    timespec ts[2] = {{t.count() / 1000000000, t.count() % 1000000000},
                      {t.count() / 1000000000, t.count() % 1000000000}};
    ::utimensat(AT_FDCWD, marker.c_str(), ts, 0);
  };
  // The log as it is written: reading the fixture's file while a task
  // writes to it would race.
  std::mutex mu;
  std::condition_variable cv;
  std::string lines;
  base::logging::SetWriter([&](std::string_view b) {
    std::lock_guard lk(mu);
    lines += b;
    cv.notify_all();
  });
  // The writer refers to local variables, so it must be removed on every way out, a failed ASSERT
  // included. Declared after them, this object is destroyed first.
  struct Unset {
    ~Unset() { base::logging::SetWriter(nullptr); }
  } unset;
  WinHost& host = d->updates.host;
  auto go = [this](std::function<void()> fn) { d->go(std::move(fn)); };
  std::string app = R"(C:\Program Files\JUX\jux-app\jux-app.exe)";
  seed(app, recorder(state + "/app-ran"), 0755);

  // 11 min: removed, nothing started.
  mark(std::chrono::minutes(11));
  relaunchAfterUpdate(host, state, go);
  EXPECT_FALSE(fs::exists(marker));
  // No timer means that no task was begun at all for the old marker.
  EXPECT_EQ(clock.Pending(), 0u);

  // Nobody at the console.
  mark(std::chrono::minutes(9));
  relaunchAfterUpdate(host, state, go);
  EXPECT_FALSE(fs::exists(marker));
  while (clock.Pending() == 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(2));
  {
    std::unique_lock lk(mu);
    // The failure shows nowhere but in the log, and it is written by another thread, so the test
    // waits for the line itself.
    cv.wait(lk, [&] { return lines.find("обновление: окно не открыть: за компьютером никого") !=
                             std::string::npos; });
  }

  // 9 min, a console user: the program 2 s later, as that user.
  launcher->SetConsole(1, {"USERNAME=anna", "PATH=/usr/bin:/bin"});
  mark(std::chrono::minutes(9));
  relaunchAfterUpdate(host, state, go);
  while (clock.Pending() == 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(1));
  // One second in, half of the 2 s pause is left, so nothing may have started.
  EXPECT_TRUE(launcher->Starts().empty());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(awaitFile(state + "/app-ran"), "\"" + app + "\"");
  std::vector<win::ProcessStart> starts = launcher->Starts();
  // A single start in the whole test: the old marker and the empty console caused none.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].desktop, "winsta0\\default");
  EXPECT_EQ(starts[0].flags, win::kCreateUnicodeEnvironment);
  // The user's own environment, not the service's, reaches the program.
  EXPECT_EQ(starts[0].environment, (std::vector<std::string>{"USERNAME=anna", "PATH=/usr/bin:/bin"}));
  EXPECT_EQ(starts[0].currentDirectory, R"(C:\Program Files\JUX\jux-app)");
  while (launcher->OpenHandles() != 0) std::this_thread::yield();
}

}  // namespace
}  // namespace jux::juxd::testing
