/*
 * Emulates the Windows calls that start programs and wait for them, using fork, execve, pidfds and
 * ordinary file descriptors. A start is recorded, checked against the seeded refusals, mapped to a
 * host program and run through a double fork; the caller gets back only a process id, which
 * OpenProcess turns into a waitable handle. Processes, tokens and shared-read files share one
 * handle table, and CloseHandle releases what each kind owns. Paths open for shared reading are
 * also listed in a process-wide multiset under heldMu, which is taken after mu_ wherever both are
 * held.
 */
#include "lib/win/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "lib/win/filesystem.h"
#include "lib/win/host.h"

namespace win {

namespace {

std::mutex heldMu;
// A multiset, because the same file may be open through several handles or launchers: each open
// adds one entry and each close removes one, so the path stays held until the last close.
std::multiset<std::string> held;  // host paths open for shared reading

// The errno of a failed start as the code CreateProcess gives.
uint32_t startCode(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return 193;  // ERROR_BAD_EXE_FORMAT
  }
}

}  // namespace

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (i > 0) out += ' ';
    // Only an empty argument or one with blanks or quotes needs quoting. Backslashes alone do not,
    // so C:\plain\path passes through unchanged.
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    // Length of the run of backslashes seen but not yet written; how they are written depends on
    // the character that follows.
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        slashes++;
        continue;
      }
      // Backslashes count only before a quote: double them and escape it.
      if (c == '"') {
        // For x\"y the one pending backslash becomes 1 * 2 + 1 = 3, two for itself and one to
        // escape the quote, giving x\\\"y.
        out.append(slashes * 2 + 1, '\\');
      } else {
        out.append(slashes, '\\');
      }
      slashes = 0;
      out += c;
    }
    // The closing quote follows next, so a trailing run is doubled as well; otherwise the last
    // backslash would escape that quote and the argument would run on into the next one.
    out.append(slashes * 2, '\\');
    out += '"';
  }
  return out;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    // One argument may mix quoted and bare stretches: b"c d"e gives bc de. An unclosed quote runs
    // to the end of the line, and "" alone still yields an empty argument.
    for (; i < n; i++) {
      char c = line[i];
      if (c == '\\') {
        size_t j = i;
        while (j < n && line[j] == '\\') j++;
        size_t slashes = j - i;
        if (j < n && line[j] == '"') {
          // Backslashes before a quote come in pairs; an odd one escapes it.
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            // i rests on the escaped quote, and the loop's increment steps past it, so it does not
            // toggle quoting.
            i = j;
          } else {
            // An even run leaves the quote as a delimiter: i stops one short of it so that the
            // next round handles it.
            i = j - 1;
          }
        } else {
          arg.append(slashes, '\\');
          i = j - 1;
        }
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '"') {
        // Inside quotes a doubled quote stands for one literal quote and the quoted stretch goes
        // on.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i++;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      arg += c;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool HeldShared(const std::string& hostPath) {
  std::lock_guard lock(heldMu);
  return held.count(hostPath) > 0;
}

EmulatedLauncher::EmulatedLauncher(std::function<std::string(const std::string&)> hostPath)
    : hostPath_(std::move(hostPath)) {
  // Without a mapper, paths go through a file system rooted in the host directory that all
  // launchers built this way share; a path it cannot map is used as it stands.
  if (!hostPath_) {
    hostPath_ = [](const std::string& p) {
      static EmulatedFileSystem* fs = new EmulatedFileSystem(HostDir() + "/drives");
      auto h = fs->HostPath(p);
      return h ? *h : p;
    };
  }
}

EmulatedLauncher::~EmulatedLauncher() {
  for (auto& [h, o] : open_) {
    if (o.fd >= 0) ::close(o.fd);
    if (o.kind == Open::kFile) {
      std::lock_guard lock(heldMu);
      // Entries left by unclosed file handles must go too, since the table outlives this launcher
      // and the files would otherwise read as held for good.
      if (auto it = held.find(o.path); it != held.end()) held.erase(it);
    }
  }
}

uint32_t EmulatedLauncher::start(const ProcessStart& s, uint32_t* out) {
  {
    // The request is recorded before the checks, so refused starts appear in Starts() as well. mu_
    // is released before the fork and the waits below, so a slow start does not block other calls.
    std::lock_guard lock(mu_);
    starts_.push_back(s);
    if (startFault_ != kNoError) return startFault_;
    if (refuseBreakaway_ && (s.flags & kCreateBreakawayFromJob)) return kErrorAccessDenied;
  }
  if (out == nullptr) return kErrorInvalidParameter;
  std::string program = hostPath_(s.application);
  std::string dir = s.currentDirectory.empty() ? "" : hostPath_(s.currentDirectory);
  std::vector<std::string> args = SplitCommandLine(s.commandLine);
  if (args.empty()) args.push_back(program);
  // argv[0] becomes the host path whatever the command line names: sh -c "exit 0" run as /bin/sh
  // gives /bin/sh, -c and exit 0.
  args[0] = program;
  std::vector<std::string> env;
  if (s.environment.empty()) {
    for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  } else {
    env = s.environment;
  }
  env.push_back("JUX_WIN_COMMAND_LINE=" + s.commandLine);
  // These arrays point into the strings of args and env, which must not change from here until the
  // exec. They are built before the fork because a child of a threaded process should not allocate
  // memory.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Two pipes: the grandchild's id, and its exec failure (closed on exec).
  int idPipe[2], errPipe[2];
  if (::pipe2(idPipe, O_CLOEXEC) != 0) return startCode(errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(idPipe[0]), ::close(idPipe[1]);
    return startCode(errno);
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t child = ::fork();
  if (child == 0) {
    // The intermediate child leaves at once, so that the program is nobody's
    // child here, as a detached process is on Windows.
    pid_t gc = ::fork();
    if (gc == 0) {
      ::setsid();
      if (devnull >= 0) {
        ::dup2(devnull, 0), ::dup2(devnull, 1), ::dup2(devnull, 2);
      }
      // A working folder that cannot be entered is reported through the same pipe as a failed
      // exec, so the caller sees it as a failed start.
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        int e = errno;
        (void)!::write(errPipe[1], &e, sizeof e);
        ::_exit(127);
      }
      ::syscall(SYS_close_range, 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
      ::execve(program.c_str(), argv.data(), envp.data());
      int e = errno;
      (void)!::write(errPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    int32_t id = gc;
    (void)!::write(idPipe[1], &id, sizeof id);
    ::_exit(gc < 0 ? 1 : 0);
  }
  ::close(idPipe[1]);
  ::close(errPipe[1]);
  if (devnull >= 0) ::close(devnull);
  uint32_t code = kNoError;
  int32_t id = -1;
  if (child < 0) {
    code = startCode(errno);
  } else {
    int st = 0;
    // Reaps the intermediate child, which exits right after writing the id, so no zombie is left.
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    // A failed second fork arrives as id -1 and is caught by the same test as a short read.
    if (::read(idPipe[0], &id, sizeof id) != sizeof id || id <= 0) code = 8;  // not enough memory
    int e = 0;
    // This read blocks until the exec is decided: success closes the last write end and gives 0
    // bytes, failure delivers the errno as a whole int.
    if (code == kNoError && ::read(errPipe[0], &e, sizeof e) == sizeof e) code = startCode(e);
  }
  ::close(idPipe[0]);
  ::close(errPipe[0]);
  if (code == kNoError) *out = uint32_t(id);
  return code;
}

uint32_t EmulatedLauncher::CreateProcess(const ProcessStart& s, uint32_t* pid) {
  if (s.userToken != kInvalidHandle) return kErrorInvalidParameter;
  return start(s, pid);
}

// The token must be an open one from WTSQueryUserToken, but it is only looked up: the program runs
// under this process's own user. The user's environment has to be passed in the request.
uint32_t EmulatedLauncher::CreateProcessAsUser(const ProcessStart& s, uint32_t* pid) {
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(s.userToken);
    if (it == open_.end() || it->second.kind != Open::kToken) return kErrorInvalidHandle;
  }
  return start(s, pid);
}

uint32_t EmulatedLauncher::OpenProcess(uint32_t access, uint32_t pid, Handle* out) {
  if (out == nullptr || (access & kSynchronize) == 0) return kErrorInvalidParameter;
  *out = kInvalidHandle;
  // A pidfd stays tied to this one process even if its id is reused later. An id that names no
  // process answers with invalid parameter.
  int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (fd < 0) return errno == EPERM ? kErrorAccessDenied : kErrorInvalidParameter;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::lock_guard lock(mu_);
  Handle h = next_++;
  open_[h] = Open{Open::kProcess, pid, fd, ""};
  *out = h;
  return kNoError;
}

uint32_t EmulatedLauncher::WaitForSingleObject(Handle h, uint32_t ms) {
  int fd;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(h);
    if (it == open_.end() || it->second.kind != Open::kProcess) return 0xFFFFFFFF;  // WAIT_FAILED
    fd = it->second.fd;
  }
  // A pidfd becomes readable when its process ends, so poll does the waiting, outside mu_.
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms == kInfinite ? -1 : int(ms));
    if (r > 0) return kWaitObject0;
    if (r == 0) return kWaitTimeout;
    if (errno != EINTR) return 0xFFFFFFFF;
  }
}

uint32_t EmulatedLauncher::CloseHandle(Handle h) {
  std::lock_guard lock(mu_);
  auto it = open_.find(h);
  if (it == open_.end()) return kErrorInvalidHandle;
  if (it->second.fd >= 0) ::close(it->second.fd);
  if (it->second.kind == Open::kFile) {
    std::lock_guard hl(heldMu);
    // Erasing by iterator removes a single entry; erasing by value would also drop those of other
    // handles on the same path.
    if (auto f = held.find(it->second.path); f != held.end()) held.erase(f);
  }
  open_.erase(it);
  return kNoError;
}

uint32_t EmulatedLauncher::WTSGetActiveConsoleSessionId() {
  std::lock_guard lock(mu_);
  return console_;
}

uint32_t EmulatedLauncher::WTSQueryUserToken(uint32_t session, Handle* token) {
  std::lock_guard lock(mu_);
  if (token == nullptr) return kErrorInvalidParameter;
  *token = kInvalidHandle;
  if (session == kNoConsoleSession || session != console_) return kErrorNoToken;
  Handle h = next_++;
  open_[h] = Open{Open::kToken, session, -1, ""};
  *token = h;
  return kNoError;
}

uint32_t EmulatedLauncher::CreateEnvironmentBlock(Handle token, std::vector<std::string>* env) {
  std::lock_guard lock(mu_);
  auto it = open_.find(token);
  if (env == nullptr || it == open_.end() || it->second.kind != Open::kToken) {
    return kErrorInvalidHandle;
  }
  if (failEnv_) return kErrorAccessDenied;
  *env = userEnv_;
  return kNoError;
}

uint32_t EmulatedLauncher::OpenSharedRead(const std::string& path, Handle* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  *out = kInvalidHandle;
  std::string host = hostPath_(path);
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound;
  std::lock_guard lock(mu_);
  Handle h = next_++;
  // The mapped path is kept in the handle so that closing removes exactly the string that was
  // inserted into held.
  open_[h] = Open{Open::kFile, 0, fd, host};
  {
    std::lock_guard hl(heldMu);
    held.insert(host);
  }
  *out = h;
  return kNoError;
}

uint32_t EmulatedLauncher::ReadFile(Handle h, char* buf, uint32_t size, uint32_t* read) {
  int fd;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(h);
    if (it == open_.end() || it->second.kind != Open::kFile) return kErrorInvalidHandle;
    fd = it->second.fd;
  }
  ssize_t n;
  do {
    // Reads continue from the descriptor's own offset; the end of the file is success with 0
    // bytes.
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return 30;  // ERROR_READ_FAULT
  if (read) *read = uint32_t(n);
  return kNoError;
}

void EmulatedLauncher::RefuseBreakaway(bool refuse) {
  std::lock_guard lock(mu_);
  refuseBreakaway_ = refuse;
}

void EmulatedLauncher::FailStart(uint32_t code) {
  std::lock_guard lock(mu_);
  startFault_ = code;
}

void EmulatedLauncher::SetConsole(uint32_t session, std::vector<std::string> userEnv) {
  std::lock_guard lock(mu_);
  console_ = session;
  userEnv_ = std::move(userEnv);
}

void EmulatedLauncher::FailEnvironment(bool fail) {
  std::lock_guard lock(mu_);
  failEnv_ = fail;
}

std::vector<ProcessStart> EmulatedLauncher::Starts() {
  std::lock_guard lock(mu_);
  return starts_;
}

int EmulatedLauncher::OpenHandles() {
  std::lock_guard lock(mu_);
  return int(open_.size());
}

EmulatedLauncher& EmulatedHostLauncher() {
  static EmulatedLauncher* l = new EmulatedLauncher();  // lives for the process
  return *l;
}

// The same object as EmulatedHostLauncher(), so what is seeded there governs starts made here.
Launcher& SystemLauncher() { return EmulatedHostLauncher(); }

}  // namespace win
