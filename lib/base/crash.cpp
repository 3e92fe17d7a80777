#include "lib/base/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

namespace base {
namespace {

std::atomic<int> crashFd{-1};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Set once the handlers are in: threads started from then on take an
// alternate stack of their own.
std::atomic<bool> handlersIn{false};

// A thread's alternate stack for the handlers, which a thread that has
// overflowed its own stack has no room for. Alternate stacks are per thread
// and new threads start without one. A thread that already has one (the
// sanitizers give every thread theirs) keeps it.
class AltStack {
 public:
  AltStack() {
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) != 0 || !(cur.ss_flags & SS_DISABLE)) return;
    size_t size = std::max<size_t>(64 * 1024, SIGSTKSZ);
    void* mem =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(mem, size);
      return;
    }
    mem_ = mem;
    size_ = size;
  }
  // At the thread's end, after its other thread-local objects (made later).
  ~AltStack() {
    if (!mem_) return;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_ONSTACK)) return;
    if (cur.ss_sp == mem_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) != 0) return;
    }
    munmap(mem_, size_);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* mem_ = nullptr;
  size_t size_ = 0;
};

void ownAltStack() { thread_local AltStack stack; }

struct ThreadStart {
  void* (*fn)(void*);
  void* arg;
};

void* startWithAltStack(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  ownAltStack();
  return start.fn(start.arg);
}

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

  ownAltStack();
  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals)
    if (sigaction(sig, &sa, nullptr) != 0) return Fail(FromErrno(errno, "sigaction"));
  std::set_terminate(onTerminate);
  handlersIn = true;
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

// Every thread the process starts once the handlers are in begins by taking
// its alternate stack: threads are started all over the program and its
// libraries (std::thread among them), and this is the one call they all
// pass through. The wrapped function is the next definition in the lookup
// order: the C library's, or a sanitizer's that wraps that in turn.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!next) return ENOSYS;
  if (!base::handlersIn) return next(thread, attr, fn, arg);
  auto* start = new (std::nothrow) base::ThreadStart{fn, arg};
  if (!start) return EAGAIN;
  int err = next(thread, attr, base::startWithAltStack, start);
  if (err != 0) delete start;
  return err;
}
