/*
 * Runs a program to its end with the given input and collects its output and exit status. The
 * input is written to a memory file before the start, and the output is read from another after
 * the program has ended. Failing to start is an error; a program that ran and failed is a normal
 * result with a nonzero status.
 */
#include "lib/win/run_program.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace win {

namespace {

base::Result<int> memfd(const char* name) {
  // With MFD_CLOEXEC the program does not inherit these descriptors, just the copies that dup2
  // makes at 0, 1 and 2.
  int fd = int(::syscall(SYS_memfd_create, name, MFD_CLOEXEC));
  if (fd < 0) return base::Fail(base::FromErrno(errno, "memfd_create"));
  return fd;
}

}  // namespace

base::Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv,
                                       std::string_view input) {
  if (argv.empty()) return base::Fail(base::Error::New("нечего запускать"));
  // Memory files, not pipes: the program may write all it has before it
  // reads, and nothing here has to read beside it.
  ASSIGN_OR_RETURN(int in, memfd("program-in"));
  auto inFd = std::unique_ptr<int, void (*)(int*)>(&in, [](int* p) { ::close(*p); });
  ASSIGN_OR_RETURN(int out, memfd("program-out"));
  auto outFd = std::unique_ptr<int, void (*)(int*)>(&out, [](int* p) { ::close(*p); });
  // A write may take only part of the input, so each round goes on from done. Writing also moves
  // the offset the program's copy will share, hence the rewind before the start.
  for (size_t done = 0; done < input.size();) {
    ssize_t n = ::write(in, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::FromErrno(errno, fmt::format("{}: script", argv[0])));
    done += size_t(n);
  }
  ::lseek(in, 0, SEEK_SET);

  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", lang = "LC_ALL=C";
  char* envp[] = {path.data(), lang.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  // Output and errors share one file and one offset, so they do not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  pid_t pid = -1;
  // No PATH search is done for argv[0], and the program sees just the two variables in envp.
  int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail(base::FromErrno(rc, fmt::format("start {}", cargv[0])));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::FromErrno(errno, fmt::format("{}: wait", argv[0])));
  }
  ProgramOutput res;
  // A program killed by signal 9 gives 137, as a shell reports it.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(out, 0, SEEK_SET);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.text.append(buf, size_t(n));
  }
  return res;
}

}  // namespace win
