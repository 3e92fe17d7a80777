/*
 * Makes child processes crash in several ways and checks what each leaves in the crash file, then
 * tests reading that file back. The crash has to happen in a forked child because it ends the
 * process; the parent waits, checks the signal and reads the file. In the child, WatchCrashes must
 * succeed before the fault is set off, and distinct exit codes tell a failed setup from a crash
 * that did not come.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/bugreport/bugreport.h"
#include "lib/base/text.h"

namespace jux::bugreport {
namespace {

class CrashFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/bugreport_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/crash.txt";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void write(const std::string& s) { std::ofstream(path_, std::ios::binary) << s; }

  // Runs body in a child that must die of the given signal.
  void runChild(int wantSignal, void (*body)(const std::string&)) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // body is a plain function pointer, so the lambdas passed in cannot capture anything; the
      // path reaches them as an argument.
      body(path_);
      // Reached only when body returns without crashing. _exit keeps the child from running the
      // exit handlers it inherited from the test process.
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Status 3 means that body returned, 4 that WatchCrashes failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), wantSignal);
  }

  std::string dir_, path_;
};

// The fault must reach the process as a signal, so UBSan may not stop it first.
[[gnu::noinline, gnu::no_sanitize("null")]] void nullWrite() {
  // volatile: the compiler may not drop a store it knows to be undefined
  volatile int* volatile p = nullptr;
  *p = 1;
}

TEST_F(CrashFile, SignalIsNamedWithABacktrace) {
  // Earlier content must survive, because reports are added to the end.
  write("earlier crash\n");
  runChild(SIGSEGV, [](const std::string& path) {
    if (!WatchCrashes(path)) _exit(4);
    nullWrite();
  });
  std::string got = read();
  EXPECT_EQ(got.rfind("earlier crash\nfatal error: SIGSEGV\nbacktrace:\n", 0), 0u) << got;
  EXPECT_NE(got.find("[0x"), std::string::npos) << got;
}

// Deep enough to run a task's stack out; not a tail call.
[[gnu::noinline]] int deeper(int depth) {
  // Takes at least 1 KiB of stack per call; volatile keeps the compiler from dropping the array.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  // Counting starts at 0 and goes up, so the stack runs out long before this could be true.
  if (depth == -1) return 0;
  return deeper(depth + 1) + frame[0];
}

// A task that overflows its stack has no room on it for the handler: it
// runs on the task's alternate stack.
TEST_F(CrashFile, StackOverflowInATaskIsWritten) {
  runChild(SIGSEGV, [](const std::string& path) {
    if (!WatchCrashes(path)) _exit(4);
    std::thread([] { _exit(deeper(0)); }).join();
  });
  std::string got = read();
  EXPECT_EQ(got.rfind("fatal error: SIGSEGV\nbacktrace:\n", 0), 0u) << got;
}

// An exception that leaves a thread's function calls std::terminate, which aborts; hence SIGABRT
// and not the exception's own type.
TEST_F(CrashFile, UncaughtExceptionInATaskIsWritten) {
  runChild(SIGABRT, [](const std::string& path) {
    if (!WatchCrashes(path)) _exit(4);
    std::thread([] { throw std::runtime_error("сломалось в задаче"); }).join();
  });
  std::string got = read();
  EXPECT_EQ(
      got.rfind("fatal error: std::terminate\nuncaught exception: сломалось в задаче\nbacktrace:\n",
                0),
      0u)
      << got;
  // abort after the report does not report a second time
  EXPECT_EQ(got.find("SIGABRT"), std::string::npos) << got;
  // No test code wrote the file first, so these are the permissions WatchCrashes created it with.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CrashFile, CutWhileRunningWritesAtTheNewEnd) {
  write(std::string(5000, 'x'));
  // Two pipes fix the order: the child reports on ready that the file is open, the parent cuts it,
  // then go lets the child crash. Without them the cut could come before the open or after the
  // report.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!WatchCrashes(path_)) _exit(4);
    char c = 0;
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(5);
    nullWrite();
    _exit(3);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  std::string got = read();
  EXPECT_EQ(got.rfind("fatal error: SIGSEGV\n", 0), 0u) << got.substr(0, 40);
  // Writing on at the old offset of 5000 would leave a gap that reads as NUL bytes.
  EXPECT_EQ(got.find('\0'), std::string::npos);
  EXPECT_LT(got.size(), 5000u);
}

TEST_F(CrashFile, PendingTakesTheTrimmedTail) {
  EXPECT_EQ(PendingCrash(path_), "");  // missing
  write(" \n\t");
  EXPECT_EQ(PendingCrash(path_), "");
  write("\n  panic: x\n\n");
  EXPECT_EQ(PendingCrash(path_), "panic: x");

  std::string big;
  // Numbered lines differ from one another, so finding one in the tail shows which part of the
  // file was read.
  for (int i = 0; big.size() < 100000; i++) big += "line " + std::to_string(i) + " of the crash\n";
  big.resize(100000);
  write(big);
  // The tail starts at byte 34,464, most likely inside a line, so the first line may be a partial
  // one.
  std::string tail = big.substr(100000 - 65536);
  std::string pending = PendingCrash(path_);
  EXPECT_LE(pending.size(), 65536u);
  auto lines = CrashLines(pending, 200);
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_NE(tail.find(l), std::string::npos) << l;
  // The result must begin exactly where the trimmed tail begins, not merely lie somewhere within
  // it.
  EXPECT_EQ(base::TrimSpace(tail).find(lines[0] + "\n" + lines[1] + "\n"), 0u);
}

}  // namespace
}  // namespace jux::bugreport
