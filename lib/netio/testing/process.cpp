#include "lib/netio/testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/netio/socket.h"

extern char** environ;

namespace netio::nettest {

base::Result<Process> Process::Start(std::vector<std::string> argv) {
  static std::atomic<int> seq{0};
  std::string out = fmt::format("/tmp/netio-peer-{}-{}.log", ::getpid(), seq++);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail(base::FromErrno(rc, fmt::format("start {}", argv[0])));
  return Process(pid, out);
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), reaped_(o.reaped_), out_path_(std::move(o.out_path_)) {}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 200; i++) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  if (!out_path_.empty()) ::unlink(out_path_.c_str());
}

base::Result<int> Process::Wait(base::Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() > end) {
      return base::Fail(base::Errorf("process {} still running", pid_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::Output() const {
  std::ifstream f(out_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

base::Result<std::pair<int, std::string>> Run(std::vector<std::string> argv, base::Duration limit) {
  ASSIGN_OR_RETURN(auto p, Process::Start(std::move(argv)));
  ASSIGN_OR_RETURN(int code, p.Wait(limit));
  return std::pair{code, p.Output()};
}

base::Status WaitForListener(const std::string& address, base::Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  base::Error last;
  while (std::chrono::steady_clock::now() < end) {
    auto c = Dial(base::Context(), "tcp", address);
    if (c) return base::Ok();
    last = c.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Fail(base::Errorf("nothing listens at {}", address).Wrap(last));
}

namespace {

// Whether a plain socket of the type can take port on every address of the
// family: a socket that holds it, even a UDP one bound with SO_REUSEPORT or
// a TCP one left in TIME_WAIT, makes this fail.
bool bindable(int port, bool v6, int type) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range, which it hands out to
// binds to port 0 and to outgoing connections.
int ephemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(f >> low) || low <= 0) low = 32768;
  return low;
}

// Claims port for the rest of this process's life, so that no other test
// program running beside it (nor this one) is handed it between its release
// here and its server's bind: the suite runs many programs at once, and two
// given one port had their servers answer each other's clients. The claim is
// a lock on the port's byte of one shared file, which the kernel drops when
// the process ends however it ends. Where the file cannot be opened, ports go
// unclaimed, as before.
bool claim(int port) {
  static std::mutex mu;
  static std::set<int> mine;
  static int fd = ::open("/tmp/jux-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  std::lock_guard lk(mu);
  if (mine.count(port)) return false;
  if (fd >= 0) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = port;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return false;
  }
  mine.insert(port);
  return true;
}

}  // namespace

int FreePort(bool v6) {
  // Free for UDP too: test servers take UDP ports from here, and some
  // (v2ray) bind theirs with SO_REUSEPORT, so a port only TCP found free
  // could be shared with another test's server, which then gets half of
  // the datagrams.
  // Below the ephemeral range: a port from inside it, released here before
  // the test's server binds it, can go in between to another program's
  // listener on port 0 or to an outgoing connection, and the test's client
  // then talks to that program (a TLS client once waited forever on another
  // suite's WebSocket listener, its own server having failed to bind).
  int low = ephemeralLow();
  int first = std::max(1024, low - kFreePortSpan);
  // Claimed first: a port this process or another holds is passed over
  // without a bind, and one found taken stays claimed, never tried again.
  for (int port = first; port < low; port++) {
    if (claim(port) && bindable(port, v6, SOCK_STREAM) && bindable(port, v6, SOCK_DGRAM))
      return port;
  }
  return 0;
}

}  // namespace netio::nettest
