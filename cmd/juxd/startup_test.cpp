// The service's start-up run in process: the restore case or the clean-up
// of the last run's network changes, the address, the token file and the
// shut-down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/juxd/daemon.h"
#include "internal/apps/fixtures_test.h"
#include "internal/guard/guard.h"
#include "internal/guard/undo.h"
#include "lib/base/chan.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/netio/http_client.h"
#include "lib/win/filesystem.h"
#include "lib/win/fwp.h"
#include "lib/win/security.h"
#include "lib/win/win_errors.h"

namespace jux::juxd {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, since inserting from an
// unopened buffer adds no characters. Comparisons of a file before and after a run rely on this
// when there was no file at all.
std::string slurpFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// 48 lower-case hexadecimal digits and a line feed.
bool isTokenFile(const std::string& s) {
  // The search for the first character outside the digit set must stop at index 48, the line feed
  // itself. That one test shows that the 48 characters before it are all lower-case hexadecimal,
  // so "ab\n" fails on size and an upper-case digit fails by stopping the search earlier.
  return s.size() == 49 && s.back() == '\n' &&
         s.find_first_not_of("0123456789abcdef") == 48;
}

// Reads the stream from its beginning and leaves the position at the end. Reading through to end
// of file matters for the log stream, which stays open between runs: C allows a write to follow a
// read without repositioning only when the read has met the end of the file. Text logged later is
// therefore appended, and the next call returns the old lines together with the new ones.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Gives each test its own state folder and emulated Windows folder, and replaces the undo action
// with one that records the request. Tests put journal and state files in place, call run(), and
// compare its Outcome, the recorded undos and the files left behind. The fixture lives for a whole
// test, so in a loop over cases the folder, the log and the undo record carry over unless the loop
// resets them.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juxd-start-XXXXXX";
    // mkdtemp fills in the X characters of its argument, so the template has to be a writable
    // local array rather than a string literal. dir_ keeps its own copy of the result.
    dir_ = ::mkdtemp(tmpl);
    state_ = dir_ + "/state";
    fs::create_directories(state_);
    ::setenv("JUX_STATE_DIR", state_.c_str(), 1);
    ::setenv("JUX_WIN_HOST", (dir_ + "/win").c_str(), 1);
    log_ = std::tmpfile();
    base::logging::SetOutput(log_);
    guard::undo() = [this](const std::string& kind, const std::map<std::string, std::string>&,
                           const std::string& desc) -> base::Status {
      std::lock_guard lk(mu_);
      undone_.push_back(kind + ":" + desc);
      return base::Ok();
    };
  }
  void TearDown() override {
    // The recorder captures this fixture, so the real action has to be back in the global hook
    // before the fixture is destroyed.
    guard::undo() = guard::execUndo;
    // The logger lets go of the stream before it is closed; otherwise a later log line would go to
    // a closed FILE.
    base::logging::SetOutput(nullptr);
    std::fclose(log_);
    fs::remove_all(dir_);
  }

  struct Outcome {
    // Stays -1 if the exit hook is not called, which then shows up as a mismatch with the code Run
    // returns.
    int code = -1;
    // out and err belong to this run alone, but log holds what has been logged since SetUp. A
    // check that some text is absent from log therefore covers the test's earlier runs too.
    std::string out, err, log;
    std::string address;  // where it served, if it did
  };

  // Runs the service; when it serves, check() runs and then it is stopped.
  // edit changes the run's options last.
  Outcome run(std::vector<std::string> args, std::function<void(const std::string&)> check = {},
              std::function<void(Options&)> edit = {}) {
    Outcome o;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto [stop, cancel] = base::WithCancel(base::Context::Background());
    Options opts;
    opts.args = std::move(args);
    // The service's environment lookups through this option see env_ and not the process
    // environment, so a test can add or drop a variable between runs. The two folder variables set
    // in SetUp are in the process environment instead.
    opts.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    opts.out = out;
    opts.err = err;
    // The hook only records the code, so the test program goes on after the service has ended.
    opts.exit = [&o](int code) { o.code = code; };
    opts.stop = stop;
    opts.serving = [&](const std::string& addr) {
      o.address = addr;
      // The check talks to the service over HTTP, so it gets a thread of its own and the hook
      // returns at once. The address is copied because the reference is good only during the hook.
      // cancel is copied because calling it lets Run return, and run()'s locals may be gone before
      // that call has finished. check can stay a reference, as it is done before cancel is called.
      std::thread([&, addr, cancel = cancel] {
        if (check) check(addr);
        cancel();
      }).detach();
    };
    // Coming after every default is set, edit can wrap a hook by capturing the old one, as the
    // tests do with env and exit, or replace it outright. Replacing serving also drops the
    // automatic stop, so such a test must end the run in another way.
    if (edit) edit(opts);
    // Run works on the calling thread and blocks until the service has ended, so the streams are
    // read only after that.
    int code = juxd::Run(std::move(opts));
    EXPECT_EQ(code, o.code) << "the exit hook sees the code returned";
    o.out = readAll(out);
    o.err = readAll(err);
    o.log = readAll(log_);
    std::fclose(out);
    std::fclose(err);
    return o;
  }

  void writeJournal(const std::string& json) { std::ofstream(state_ + "/netjournal.json") << json; }
  void writeState(const std::string& json) { std::ofstream(state_ + "/state.json") << json; }

  std::vector<std::string> undone() {
    std::lock_guard lk(mu_);
    return undone_;
  }

  std::string dir_, state_;
  std::FILE* log_ = nullptr;
  // The default run counts as one under a service manager; a test that wants a console run removes
  // the variable first.
  std::map<std::string, std::string> env_ = {{"JUX_SERVICE", "1"}};
  std::mutex mu_;  // guards undone_
  std::vector<std::string> undone_;
};

// Entries stand oldest first: the kill switch, then the route. A full replay goes from the newest
// back, so the expected record is route_del and then wfp_off.
constexpr const char* kHeldJournal =
    R"([{"kind":"wfp_off","desc":"kill switch"},)"
    R"({"kind":"route_del","args":{"luid":"1","dst":"0.0.0.0/1","via":"10.0.0.1"},"desc":"маршрут 0.0.0.0/1"}])";

// Restore needs a wanted tunnel, an app token and a kill switch that is not turned off, and this
// state meets all three. Of the three node addresses "not-an-ip" is dropped, which leaves the 2
// allowed nodes named in the log.
TEST_F(Startup, RestoreCaseKeepsTheKillSwitch) {
  writeJournal(kHeldJournal);
  writeState(R"({"wanted":true,"app_token":"t","last_profile":"Германия"})");
  std::ofstream(state_ + "/nodes.json") << R"({"a":["1.2.3.4","not-an-ip"],"b":["5.6.7.8"]})";
  Outcome o = run({"-listen", "127.0.0.1:0"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The start-up undoes all but the kill switch; what the engine then does
  // with a restore it cannot carry out is its own affair.
  ASSERT_FALSE(undone().empty());
  EXPECT_EQ(undone()[0], "route_del:маршрут 0.0.0.0/1");
  EXPECT_NE(o.log.find("прошлый запуск закончился с поднятым путём (падение, перезагрузка, "
                       "обновление): kill switch оставлен, подключаюсь к Германия; откачено: "
                       "маршрут 0.0.0.0/1; ошибки: []"),
            std::string::npos)
      << o.log;
  EXPECT_NE(o.log.find("kill switch поставлен при старте (нод разрешено: 2)"), std::string::npos)
      << o.log;
  EXPECT_EQ(o.log.find("kill switch при старте не встал"), std::string::npos) << o.log;
}

TEST_F(Startup, OtherwiseEverythingIsUndone) {
  // Each case breaks the restore condition in a different way: no app token, the kill switch
  // turned off, or the -cleanup flag, which undoes everything even though the state alone would
  // ask for a restore.
  struct Case {
    const char* name;
    const char* state;
    std::vector<std::string> args;
  } cases[] = {
      {"signed out", R"({"wanted":true,"last_profile":"X"})", {"-listen", "127.0.0.1:0"}},
      {"kill switch off", R"({"wanted":true,"app_token":"t","kill_switch_off":true})",
       {"-listen", "127.0.0.1:0"}},
      {"cleanup", R"({"wanted":true,"app_token":"t"})", {"-cleanup"}},
  };
  for (const Case& c : cases) {
    writeJournal(kHeldJournal);
    writeState(c.state);
    // The token file outlives a run. Without this removal the cleanup case would find the token of
    // the case before it and fail.
    fs::remove(state_ + "/ui-token");
    {
      std::lock_guard lk(mu_);
      // The record is compared as a whole list, so entries from the previous case must not remain.
      undone_.clear();
    }
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, 0) << c.name << o.err;
    EXPECT_EQ(undone(), (std::vector<std::string>{"route_del:маршрут 0.0.0.0/1",
                                                  "wfp_off:kill switch"}))
        << c.name << ": newest first";
    EXPECT_NE(o.log.find("откат с прошлого раза: маршрут 0.0.0.0/1, kill switch; ошибки: []"),
              std::string::npos)
        << c.name << o.log;
    EXPECT_EQ(o.log.find("прошлый запуск"), std::string::npos) << c.name;
    if (std::string(c.name) == "cleanup") {
      EXPECT_TRUE(o.address.empty()) << "no listener";
      EXPECT_FALSE(fs::exists(state_ + "/ui-token"));
    }
  }
}

// `-cleanup` is a person's command: what it undid, or that there was
// nothing to undo, goes to the console as well as to the log.
TEST_F(Startup, TheCleanUpSaysWhatItUndid) {
  // The emulated platform is shared by the whole process rather than made per test, so it is
  // cleared before each case and once more at the end, to keep a raised kill switch from reaching
  // other tests.
  win::EmulatedFilteringPlatform& fwp = win::EmulatedHostFilteringPlatform();
  struct Case {
    const char* name;
    const char* journal;  // none: no file
    bool leftKillSwitch;  // a kill switch without a journal entry
    bool routeUndoFails;
    std::string out;
  } cases[] = {
      {"nothing left", nullptr, false, false,
       "juxd: откатывать нечего — сетевых изменений службы нет\n"},
      {"a journal", kHeldJournal, false, false,
       "juxd: откачено: маршрут 0.0.0.0/1, kill switch\n"},
      {"a kill switch without a journal", nullptr, true, false, "juxd: откачено: kill switch\n"},
      {"an undo that fails", kHeldJournal, false, true,
       "juxd: откачено: kill switch; ошибки: [маршрут 0.0.0.0/1: отказано]\n"},
  };
  for (const Case& c : cases) {
    fwp.Clear();
    fs::remove(state_ + "/netjournal.json");
    if (c.journal) writeJournal(c.journal);
    if (c.leftKillSwitch) {
      ASSERT_TRUE(guard::EnsureKillSwitch("jux0", {}).installed) << c.name;
    }
    // Stands in for the fixture's recorder in this test, so undone() stays unused here; TearDown
    // puts the real action back. In the failing case the route, being newest, is refused first,
    // yet the kill switch is still undone after it: the output lists "kill switch" as undone and
    // the route among the errors.
    guard::undo() = [&c](const std::string& kind, const std::map<std::string, std::string>&,
                         const std::string&) -> base::Status {
      if (c.routeUndoFails && kind == "route_del") {
        return base::Fail(base::Error::New("отказано"));
      }
      return base::Ok();
    };
    Outcome o = run({"-cleanup"});
    // The exit code is 0 even when an undo fails; the failure is told in the text alone.
    EXPECT_EQ(o.code, 0) << c.name << o.err;
    EXPECT_EQ(o.out, c.out) << c.name;
  }
  fwp.Clear();
}

// An address in use ends the start: the journal is undone, but a kill
// switch kept for a tunnel the user wants stays, so that the service
// manager's next start comes back behind it.
TEST_F(Startup, AddressInUseUndoesAllButAWantedKillSwitch) {
  // Takes a real port so that the service's own bind fails. The zeroed address asks the system for
  // a free port, and getsockname then tells which one it gave, so no fixed port number can clash
  // with something else on the machine.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    const char* name;
    const char* state;
    std::vector<std::string> undone;
  } cases[] = {
      {"wanted with the kill switch",
       R"({"wanted":true,"app_token":"t"})",
       {"route_del:маршрут 0.0.0.0/1"}},
      {"not wanted",
       R"({"app_token":"t"})",
       {"route_del:маршрут 0.0.0.0/1", "wfp_off:kill switch"}},
      {"kill switch off",
       R"({"wanted":true,"app_token":"t","kill_switch_off":true})",
       {"route_del:маршрут 0.0.0.0/1", "wfp_off:kill switch"}},
  };
  for (const Case& c : cases) {
    writeJournal(kHeldJournal);
    writeState(c.state);
    {
      std::lock_guard lk(mu_);
      undone_.clear();
    }
    Outcome o = run({"-listen", addr});
    EXPECT_EQ(o.code, 1) << c.name;
    // The cause once, after the address.
    const std::string taken = " занят: ";
    // Cuts out what follows the marker. The min keeps the offset within the string, so a message
    // without the marker fails the expectations below instead of making substr throw.
    std::string cause = o.err.substr(std::min(o.err.size(), o.err.find(taken) + taken.size()));
    EXPECT_TRUE(o.err.starts_with("juxd: адрес " + addr + " занят: ")) << o.err;
    EXPECT_NE(cause.find("Address already in use\n"), std::string::npos) << o.err;
    // First and last position are equal when the address occurs once in the cause, and also when
    // it does not occur, as both searches then give npos. Only a repetition makes them differ.
    EXPECT_EQ(cause.find(addr), cause.rfind(addr)) << "the cause repeats itself: " << o.err;
    EXPECT_NE(o.log.find("служба не запустилась — снимаю сетевые изменения: адрес " + addr),
              std::string::npos)
        << o.log;
    EXPECT_EQ(undone(), c.undone) << c.name;
    EXPECT_FALSE(fs::exists(state_ + "/ui-token")) << "no token for a service that never served";
  }
  ::close(fd);
}

// A second service leaves the first one's network alone; a lock that
// cannot be made at all says why instead of claiming a second service.
TEST_F(Startup, TheSingleInstanceLock) {
  struct Case {
    const char* name;
    // Prepares the obstacle and returns the lock to hold during the run, or null when the obstacle
    // is something on disk.
    std::function<std::unique_ptr<win::NamedMutex>()> setUp;
    std::string err;
  } cases[] = {
      {"held by a running service",
       [] {
         // The name has to match the one the service asks for, or the two would not exclude each
         // other.
         auto held = win::NamedMutex::Create("Global\\JUX-juxd");
         EXPECT_TRUE(held);
         return held ? std::move(*held) : nullptr;
       },
       "juxd: служба уже запущена (эмулированный Windows в " + dir_ +
           "/win) — сетевые изменения не трогаю\n"},
      {"no place for the lock",
       [this] {
         fs::create_directories(dir_ + "/win");
         // A plain file stands where the emulation needs its folder for locks, so creating the
         // lock fails with access denied rather than finding it already held.
         std::ofstream(dir_ + "/win/mutex") << "not a folder";
         return std::unique_ptr<win::NamedMutex>();
       },
       "juxd: не создать замок единственного экземпляра: эмулированный Windows в " + dir_ +
           "/win: " + win::Error(win::kErrorAccessDenied).Message() +
           " — сетевые изменения не трогаю\n"},
  };
  for (const Case& c : cases) {
    // Clears away the previous case's lock folder or blocking file, so each case meets its own
    // obstacle only.
    fs::remove_all(dir_ + "/win");
    // With this journal and state a normal start would undo the route. An empty undo record and a
    // journal unchanged to the byte therefore show that the lock is taken before any network
    // change is touched.
    writeJournal(kHeldJournal);
    writeState(R"({"wanted":true,"app_token":"t"})");
    std::unique_ptr<win::NamedMutex> held = c.setUp();
    Outcome o = run({"-listen", "127.0.0.1:0"});
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_TRUE(o.address.empty()) << c.name;
    EXPECT_TRUE(undone().empty()) << c.name << ": the network is left alone";
    EXPECT_EQ(slurpFile(state_ + "/netjournal.json"), kHeldJournal) << c.name;
  }
}

// A failure to serve ends the run as a failed start: on the task that ran
// the start-up, never beneath it, with no graceful shut-down, and the
// journal replayed but for the kill switch of the tunnel the user wants.
TEST_F(Startup, AFailureToServeEndsTheRunOnItsOwnTask) {
  writeJournal(kHeldJournal);
  writeState(R"({"wanted":true,"app_token":"t"})");
  // With room for one value the serving hook can send without waiting, and the value is kept if
  // serve has not yet begun to receive. The failure is thus held back until the service has
  // announced its address.
  base::Chan<bool> served(1);
  std::thread::id exitedOn;
  // A stop that comes only if the failure is lost, so that the test ends.
  auto [lost, cancelLost] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  Outcome o = run({"-listen", "127.0.0.1:0"}, {}, [&, lost = lost](Options& opts) {
    opts.serving = [&](const std::string&) { served.TrySend(true); };
    opts.serve = [&](netio::Server&, netio::Handler) -> base::Status {
      served.Recv();
      return base::Fail(base::Error::New("accept: Too many open files"));
    };
    // Wraps the hook set by run(), which still records the code, and notes the calling thread. Run
    // was called on the test's own thread, so the exit has to be seen there too.
    opts.exit = [&, exit = opts.exit](int code) {
      exitedOn = std::this_thread::get_id();
      exit(code);
    };
    opts.stop = lost;
  });
  cancelLost();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(exitedOn, std::this_thread::get_id());
  EXPECT_TRUE(o.err.ends_with("juxd: accept: Too many open files\n")) << o.err;
  EXPECT_EQ(o.out.find("останавливаюсь"), std::string::npos) << o.out;
  EXPECT_NE(
      o.log.find("служба не запустилась — снимаю сетевые изменения: accept: Too many open files"),
      std::string::npos)
      << o.log;
  EXPECT_EQ(undone(), (std::vector<std::string>{"route_del:маршрут 0.0.0.0/1"})) << o.log;
}

// The program rules are read at their place in the start-up, before the
// token and what follows it (the restore among them): the service goes by
// what "apps.json" held then, not by what it holds at the first request.
TEST_F(Startup, TheProgramRulesAreReadBeforeTheToken) {
  // The cast gives access to HostPath, which maps a Windows path to the place on the host where
  // the emulation keeps it. It relies on the system file system being the emulated one.
  auto& drives = static_cast<win::EmulatedFileSystem&>(win::SystemFileSystem());
  auto put = [&](const std::string& path, const std::string& data) {
    fs::path host = drives.HostPath(path).value();
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << data;
    return host;
  };
  const std::string exe = "C:\\JuxStartupTest\\tool.exe";
  // The program and a Start Menu shortcut pointing at it are what lets the service list it as an
  // installed app.
  fs::path exeHost = put(exe, "MZ");
  fs::path lnkHost =
      put("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\JuxStartupTool.lnk",
          apps::testing::BuildLnk({.ansiBase = exe}));
  // Built through the JSON library so that the backslashes in the Windows path are escaped.
  std::ofstream(state_ + "/apps.json") << nlohmann::json{{"direct", {exe}}}.dump();
  bool rewritten = false;
  nlohmann::json listed;
  Outcome o = run(
      {"-listen", "127.0.0.1:0"},
      [&](const std::string& addr) {
        netio::Client c;
        auto req = netio::Request::New(base::Context::Background(), "GET",
                                       "http://" + addr + "/api/apps?refresh=1");
        req->header.Set("X-Jux-Token",
                        std::string(base::TrimSpace(slurpFile(state_ + "/ui-token"))));
        auto resp = c.Do(std::move(*req));
        // Parsing without exceptions matters here: the check runs on a detached thread, and an
        // exception leaving it would end the whole test program.
        if (resp) listed = nlohmann::json::parse(*resp->ReadBody(), nullptr, false);
      },
      [&](Options& opts) {
        // The lookup of JUX_TOKEN_DIR marks the moment the start-up reaches the token. The flag
        // makes the rewrite happen once, however often the variable is looked up, and the old
        // lookup still gives the answer.
        opts.env = [&, env = opts.env](std::string_view name) {
          // The token's step: the file changes after the rules were read.
          if (name == "JUX_TOKEN_DIR" && !rewritten) {
            rewritten = true;
            std::ofstream(state_ + "/apps.json") << R"({"direct":[]})";
          }
          return env(name);
        };
      });
  // Removed before the first assertion, since a failing ASSERT returns at once and would leave the
  // files behind.
  fs::remove(lnkHost);
  fs::remove_all(exeHost.parent_path());
  EXPECT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(rewritten);
  bool found = false;
  for (const auto& a : listed.value("apps", nlohmann::json::array())) {
    if (a.value("id", "") != exe) continue;
    found = true;
    // By the time of the request the file lists no direct programs, so true can only come from the
    // rules read before the rewrite.
    EXPECT_TRUE(a.value("direct", false)) << listed.dump();
  }
  EXPECT_TRUE(found) << listed.dump();
}

TEST_F(Startup, DamagedJournalIsPutAsideIntact) {
  writeJournal("{");
  Outcome o = run({"-listen", "127.0.0.1:0"});
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(state_)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("netjournal.json.") && name.ends_with(".bad")) aside.push_back(name);
  }
  // Exactly one copy is expected, and the checks below index into it, so the test stops here
  // otherwise.
  ASSERT_EQ(aside.size(), 1u);
  // "netjournal.json.YYYYMMDD-HHMMSS.bad"
  std::string stamp = aside[0].substr(16, 15);
  // The prefix "netjournal.json." takes 16 characters, the stamp 15 (8 for the date, a dash, 6 for
  // the time) and ".bad" 4, which makes 35. The dash is thus at index 8 of the stamp.
  EXPECT_EQ(aside[0].size(), 35u) << aside[0];
  EXPECT_EQ(stamp.find_first_not_of("0123456789-"), std::string::npos) << aside[0];
  EXPECT_EQ(stamp[8], '-') << aside[0];
  EXPECT_EQ(slurpFile(state_ + "/" + aside[0]), "{");
  EXPECT_NE(o.log.find("; отложен как " + aside[0]), std::string::npos) << o.log;
}

TEST_F(Startup, TokenFileServesTheCoreRoutes) {
  std::string first;
  // With the web page on, the banner gives a link instead of the plain API address.
  env_["JUX_WEBUI"] = "1";
  Outcome o = run({"-listen", "127.0.0.1:0"}, [&](const std::string& addr) {
    std::string token = slurpFile(state_ + "/ui-token");
    first = token;
    netio::Client c;
    auto call = [&](bool withToken) {
      auto req = netio::Request::New(base::Context::Background(), "GET",
                                     "http://" + addr + "/api/status");
      // The file ends in a line feed that is not part of the token, so it is trimmed before going
      // into a header.
      if (withToken) req->header.Set("X-Jux-Token", std::string(base::TrimSpace(token)));
      auto resp = c.Do(std::move(*req));
      return std::make_pair(resp->status, *resp->ReadBody());
    };
    auto [st, body] = call(true);
    EXPECT_EQ(st, 200);
    auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["state"], "offline");
    EXPECT_EQ(j["version"], "0.4.49");
    auto [st2, body2] = call(false);
    EXPECT_EQ(st2, 401);
    EXPECT_EQ(body2, "{}\n");
  });
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(isTokenFile(first)) << first;
  // The banner repeats the -listen value, hence port 0 in the expected text, while the address
  // given to the check has the port really bound.
  EXPECT_EQ(o.out, "juxd 0.4.49 запущен: http://127.0.0.1:0/\nтокен для интерфейса: " + state_ +
                       "/ui-token\njuxd: останавливаюсь\n")
      << "under a service manager the banner never carries the token";
  EXPECT_EQ(o.log.find(base::TrimSpace(first)), std::string::npos) << "the token never reaches the log";

  // A second start: a fresh token, also over a leftover nobody may write;
  // from a console the page's link carries it.
  ::chmod((state_ + "/ui-token").c_str(), 0400);
  env_.erase("JUX_SERVICE");
  o = run({"-listen", "127.0.0.1:0"});
  std::string second = slurpFile(state_ + "/ui-token");
  EXPECT_TRUE(isTokenFile(second)) << second;
  EXPECT_NE(second, first);
  EXPECT_TRUE(o.out.starts_with("juxd 0.4.49 запущен: http://127.0.0.1:0/#token=" +
                                std::string(base::TrimSpace(second)) + "\nтокен для интерфейса: "))
      << o.out;
}

// Without the page "/" answers 401 with nothing to read: the banner gives no
// link to it, managed or not, and says how to get the page.
TEST_F(Startup, NoPageNoLink) {
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "managed" : "console");
    // Also drops the fixture's JUX_SERVICE, so in the managed turn INVOCATION_ID, which systemd
    // sets for its units, is the only sign of a service manager. The expected output is the same
    // in both turns.
    env_.clear();
    if (managed) env_["INVOCATION_ID"] = "4f1c";
    Outcome o = run({"-listen", "127.0.0.1:0"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "juxd 0.4.49 запущен: локальный API на 127.0.0.1:0 (веб-страница — после запуска с "
              "JUX_WEBUI=1)\nтокен для интерфейса: " +
                  state_ + "/ui-token\njuxd: останавливаюсь\n");
  }
}

// The user's split rules outlive a restart: the table starts from its file,
// and nothing at start writes over it.
TEST_F(Startup, TheSplitRulesOfTheLastRunAreInForce) {
  const std::string rules =
      R"({"enabled":true,"domains":["keep.example"],"cidrs":["203.0.113.0/24"],"russiaDirect":false})";
  std::ofstream(state_ + "/split.json") << rules;
  std::string seen;
  Outcome o = run({"-listen", "127.0.0.1:0"}, [&](const std::string& addr) {
    netio::Client c;
    auto req = netio::Request::New(base::Context::Background(), "GET",
                                   "http://" + addr + "/api/split");
    req->header.Set("X-Jux-Token", std::string(base::TrimSpace(slurpFile(state_ + "/ui-token"))));
    auto resp = c.Do(std::move(*req));
    // A failed ASSERT leaves this lambda only. run() still cancels afterwards, so the service
    // stops and the test goes on to fail at the comparison with an empty answer.
    ASSERT_TRUE(resp);
    seen = *resp->ReadBody();
  });
  EXPECT_EQ(o.code, 0) << o.err;
  // Both comparisons are of parsed values, so key order and spacing do not count, and unreadable
  // text gives a mismatch instead of an exception.
  EXPECT_EQ(nlohmann::json::parse(seen, nullptr, false), nlohmann::json::parse(rules)) << seen;
  EXPECT_EQ(nlohmann::json::parse(slurpFile(state_ + "/split.json"), nullptr, false),
            nlohmann::json::parse(rules));
}

TEST_F(Startup, TokenDescriptors) {
  struct Case {
    const char* owner;  // nullptr: no record
    std::string reader;
  } cases[] = {
      {"S-1-5-21-1000-1000-1000-2001", "S-1-5-21-1000-1000-1000-2001"},
      {"garbage", std::string(win::kSidInteractive)},
      {nullptr, std::string(win::kSidInteractive)},
  };
  for (const Case& c : cases) {
    // The record stays in the folder between cases, so the case without one has to remove what the
    // garbage case wrote.
    fs::remove(state_ + "/token-owner");
    if (c.owner) std::ofstream(state_ + "/token-owner") << c.owner << "\n";
    Outcome o = run({"-listen", "127.0.0.1:0"});
    ASSERT_EQ(o.code, 0) << o.err;
    auto file = win::GetNamedSecurityInfo(state_ + "/ui-token");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->dacl.size(), 3u);
    EXPECT_TRUE(file->daclProtected);
    // The third entry is an allow entry for file read without inheritance flags. It goes to the
    // recorded owner when the record is a valid SID, and to the interactive group when it is
    // garbage or absent.
    EXPECT_EQ(file->dacl[2], (win::Ace{'A', "", "FR", c.reader})) << (c.owner ? c.owner : "none");
    auto folder = win::GetNamedSecurityInfo(state_);
    // The folder grants full access to the system account and the administrators alone, and OICI
    // passes those entries on to files and folders inside. The token file's own list is protected,
    // so it does not depend on that inheritance for its reader entry.
    EXPECT_EQ(win::FormatSDDL(*folder),
              "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)");
  }
}

TEST_F(Startup, LinkInPlaceOfTheStateFolderIsReplaced) {
  std::string target = dir_ + "/elsewhere";
  fs::create_directories(target);
  std::ofstream(target + "/keep") << "mine";
  // The real folder has to go first, because a link cannot be created over an existing path.
  fs::remove_all(state_);
  fs::create_directory_symlink(target, state_);
  Outcome o = run({"-listen", "127.0.0.1:0"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::is_symlink(state_));
  EXPECT_TRUE(fs::is_directory(state_));
  // The link itself must be removed without following it, so the file in its target survives; the
  // next check shows that the token was not written through the link either.
  EXPECT_EQ(slurpFile(target + "/keep"), "mine");
  EXPECT_FALSE(fs::exists(target + "/ui-token"));
}

TEST_F(Startup, EarlyGuardRaisesTheKillSwitchOnlyForAWantedTunnel) {
  // The filtering platform's emulation lives as long as the process.
  win::EmulatedFilteringPlatform& fwp = win::EmulatedHostFilteringPlatform();
  fwp.Clear();
  std::ofstream(state_ + "/nodes.json") << R"({"a":["1.2.3.4","not-an-ip"],"b":["5.6.7.8"]})";
  struct Case {
    const char* name;
    const char* journal;  // none: no file
    const char* state;
    bool raised;
    // An empty string means that the log is not checked for this case.
    const char* logged;
    bool serviceRuns = false;
  } cases[] = {
      {"signed out", kHeldJournal, R"({"wanted":true})", false, ""},
      {"not wanted", kHeldJournal, R"({"app_token":"t"})", false, ""},
      {"kill switch off", kHeldJournal, R"({"wanted":true,"app_token":"t","kill_switch_off":true})",
       false, ""},
      // The state alone says the tunnel was wanted with its kill switch (a
      // crash before the journal held it): up it goes, journaled.
      {"no kill switch held", nullptr, R"({"wanted":true,"app_token":"t"})", true, ""},
      {"damaged journal", "[{", R"({"wanted":true,"app_token":"t"})", false,
       "ранняя защита: журнал: "},
      // A running service owns the network: the guard leaves it alone.
      {"a service runs", nullptr, R"({"wanted":true,"app_token":"t"})", false,
       "ранняя защита: служба уже запущена (эмулированный Windows в ", true},
      {"held", kHeldJournal, R"({"wanted":true,"app_token":"t"})", true,
       "ранняя защита поставлена до сети (нод разрешено: 2)"},
  };
  // The "held" case has to stay last: the extra run after the loop needs its raised kill switch,
  // journal and state still in place.
  for (const Case& c : cases) {
    fwp.Clear();
    fs::remove(state_ + "/netjournal.json");
    if (c.journal) writeJournal(c.journal);
    writeState(c.state);
    std::string journalBefore = slurpFile(state_ + "/netjournal.json");
    // Cases without a running service get a successful result holding a null lock, so both
    // branches have one type and the assertion below passes for them.
    auto service = c.serviceRuns ? win::NamedMutex::Create("Global\\JUX-juxd")
                                 : base::Result<std::unique_ptr<win::NamedMutex>>(nullptr);
    ASSERT_TRUE(service) << c.name;
    Outcome o = run({"-early-guard", "-dev", "jux0"});
    // Gives the lock up as soon as the run is over, so the next case does not find a service
    // running.
    service->reset();
    EXPECT_EQ(o.code, 0) << c.name;
    EXPECT_EQ(guard::KillSwitchActive(), c.raised) << c.name;
    if (*c.logged) {
      EXPECT_NE(o.log.find(c.logged), std::string::npos) << c.name << ": " << o.log;
    }
    EXPECT_TRUE(o.address.empty()) << c.name << ": the early guard serves nothing";
    EXPECT_TRUE(undone().empty()) << c.name << ": nothing is undone";
    // Raising the switch with no journal must add its undo entry, or a later clean-up by journal
    // would not know of it. In the other cases the file stays as it was, the damaged one included:
    // the early guard does not put it aside as a normal start does.
    if (c.raised && !c.journal) {
      EXPECT_NE(slurpFile(state_ + "/netjournal.json").find("wfp_off"), std::string::npos)
          << c.name;
    } else {
      EXPECT_EQ(slurpFile(state_ + "/netjournal.json"), journalBefore) << c.name;
    }
    EXPECT_FALSE(fs::exists(state_ + "/ui-token")) << c.name;
  }
  // Already in force: left as it is, without a line.
  Outcome again = run({"-early-guard", "-dev", "jux0"});
  EXPECT_TRUE(guard::KillSwitchActive());
  // The log holds every run's lines: one for each case that raised it, none
  // for the run that found it in force.
  size_t lines = 0;
  for (size_t at = again.log.find("ранняя защита поставлена"); at != std::string::npos;
       at = again.log.find("ранняя защита поставлена", at + 1)) {
    lines++;
  }
  // Two cases raise the switch, "no kill switch held" and "held". A third line would mean that the
  // last run raised it again; a new raising case in the table changes this number.
  EXPECT_EQ(lines, 2u) << again.log;
  fwp.Clear();
}

// An unknown flag gives code 2 and is named on the error stream. Asking for help is no failure and
// gives 0, but its text goes to the error stream as well.
TEST_F(Startup, FlagsAndRights) {
  Outcome o = run({"-bogus"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("-bogus"), std::string::npos);
  o = run({"-h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.err.find("адрес API и интерфейса"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace jux::juxd
