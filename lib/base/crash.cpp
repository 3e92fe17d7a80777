#include "lib/base/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace base {
namespace {

std::atomic<int> crashFd{-1};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void put(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}
void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

void writeBacktrace(int fd) {
  void* frames[64];
  int n = backtrace(frames, 64);
  put(fd, "backtrace:\n");
  backtrace_symbols_fd(frames, n, fd);
}

void onSignal(int sig, siginfo_t*, void*) {
  int saved = errno;
  int fd = crashFd.load();
  if (fd >= 0) {
    put(fd, "fatal error: ");
    put(fd, signalName(sig));
    put(fd, "\n");
    writeBacktrace(fd);
  }
  // The default action ends the process as if nothing had been caught.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  errno = saved;
  raise(sig);
}

void onTerminate() {
  int fd = crashFd.load();
  if (fd >= 0) {
    put(fd, "fatal error: std::terminate\n");
    // Outside any signal: the exception's text may be fetched normally.
    if (std::exception_ptr e = std::current_exception()) {
      std::string what = "uncaught exception of unknown type";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = std::string("uncaught exception: ") + ex.what();
      } catch (...) {
      }
      put(fd, what.c_str());
      put(fd, "\n");
    }
    writeBacktrace(fd);
  }
  // abort must not report a second time.
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

Status install() {
  // backtrace loads its unwinder on first use, which is not safe in a
  // handler: use it once now.
  void* warm[1];
  backtrace(warm, 1);

  static char* altStack = nullptr;
  size_t size = 64 * 1024;
  if (size_t(SIGSTKSZ) > size) size = SIGSTKSZ;
  altStack = new char[size];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) return Fail(FromErrno(errno, "sigaltstack"));
  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals)
    if (sigaction(sig, &sa, nullptr) != 0) return Fail(FromErrno(errno, "sigaction"));
  std::set_terminate(onTerminate);
  return Ok();
}

}  // namespace

Status SetCrashOutput(int fd) {
  int kept = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return Fail(FromErrno(errno, "dup"));
  static std::once_flag once;
  static Status installed = Ok();
  std::call_once(once, [] { installed = install(); });
  if (!installed) {
    close(kept);
    return installed;
  }
  int old = crashFd.exchange(kept);
  if (old >= 0) close(old);
  return Ok();
}

}  // namespace base
