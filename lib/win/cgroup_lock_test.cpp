#include "lib/win/cgroup_lock.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/win/testing/cgroup.h"

namespace win {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cgroup of process pid, as /proc shows it.
std::string cgroupOf(pid_t pid) {
  std::string text = slurp(fmt::format("/proc/{}/cgroup", pid));
  size_t at = text.find("0::");
  return at == std::string::npos ? "" : text.substr(at + 3, text.find('\n', at) - at - 3);
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs fn in a child process that first moved itself into the cgroup
// folder dir; fn's answer, or -1 when the child could not run it.
int inChild(const std::string& dir, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(255);
    ::close(fd);
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child that waits in the cgroup folder dir until it is killed.
pid_t sleeper(const std::string& dir) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    std::ofstream(dir + "/cgroup.procs") << 0;
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class CgroupLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups";
    own_ = testing::OwnCgroupDir();
    ASSERT_FALSE(own_.empty()) << "no cgroup v2 here";
    // The cgroup a program of root is started in, as a shell's session is:
    // root's own, writable by any process of root.
    name_ = fmt::format("juxlock{}", ::getpid());
    dir_ = own_ + "/" + name_;
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0) << dir_;
    auto p = CgroupDir::Open(dir_);
    ASSERT_TRUE(p) << p.error().Message();
    parent_ = std::move(*p);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    auto own = CgroupDir::Open(own_);
    ASSERT_TRUE(own);
    EXPECT_TRUE(RemoveCgroup(*own, name_));
  }

  std::string own_, name_, dir_;
  CgroupDir parent_;
};

// A cgroup made locked belongs, folder and gates, to the other user with no
// write for anyone else, from the moment it can be seen; the service, which
// holds CAP_DAC_OVERRIDE, still moves a process in. Found again locked, it
// is taken as it is, with whoever is in it.
TEST_F(CgroupLock, AMadeCgroupIsLockedAndTheServiceMovesIn) {
  auto jux = LockedCgroup(parent_, "jux");
  ASSERT_TRUE(jux) << jux.error().Message();
  EXPECT_TRUE(CgroupLocked(*jux));
  for (const char* f : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control",
                        "/cgroup.kill", "/cgroup.freeze"}) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/jux" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kCgroupOwner);
    EXPECT_EQ(st.st_gid, kCgroupGroup);
    EXPECT_EQ(st.st_mode & 022, 0u);
  }

  pid_t p = sleeper(dir_);
  ASSERT_GT(p, 0);
  ASSERT_TRUE(JoinCgroup(*jux, p));
  EXPECT_TRUE(cgroupOf(p).ends_with("/" + name_ + "/jux")) << cgroupOf(p);
  ino_t made = inode(dir_ + "/jux");
  auto again = LockedCgroup(parent_, "jux");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(inode(dir_ + "/jux"), made);
  EXPECT_TRUE(cgroupOf(p).ends_with("/jux"));
  reap(p);
}

int errnoOf(bool ok) { return ok ? 0 : errno; }

// Whether a program of root with CAP_NET_RAW alone, started in the parent
// (as one started from the same shell as the service), gets into the
// locked cgroup: by its gates, by a cgroup of its own made inside it, by a
// task cloned straight into it, or by taking the files back first. Each
// way is refused, and the program is still where it started.
TEST_F(CgroupLock, AProgramOfRootWithoutTheOverrideCannotGetIn) {
  auto jux = LockedCgroup(parent_, "jux");
  ASSERT_TRUE(jux) << jux.error().Message();
  const std::string j = dir_ + "/jux";
  auto write = [](const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
  };
  struct Way {
    const char* what;
    std::function<int()> run;  // the errno, 0 when it worked
    int want;
  };
  const std::vector<Way> ways = {
      {"its process into cgroup.procs", [&] { return errnoOf(write(j + "/cgroup.procs", "0")); },
       EACCES},
      {"its thread into cgroup.threads",
       [&] { return errnoOf(write(j + "/cgroup.threads", std::to_string(::gettid()))); }, EACCES},
      {"a cgroup of its own inside",
       [&] { return errnoOf(::mkdir((j + "/mine").c_str(), 0755) == 0); }, EACCES},
      {"a task cloned into it",
       [&] {
         int fd = ::open(j.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         clone_args args{};
         args.flags = CLONE_INTO_CGROUP;
         args.exit_signal = SIGCHLD;
         args.cgroup = uint64_t(fd);
         long pid = ::syscall(SYS_clone3, &args, sizeof args);
         if (pid == 0) ::_exit(0);
         if (pid > 0) ::waitpid(pid_t(pid), nullptr, 0);
         return errnoOf(pid > 0);
       },
       EACCES},
      {"cgroup.procs made writable for all",
       [&] { return errnoOf(::chmod((j + "/cgroup.procs").c_str(), 0666) == 0); }, EPERM},
      {"cgroup.procs taken back",
       [&] { return errnoOf(::chown((j + "/cgroup.procs").c_str(), 0, 0) == 0); }, EPERM},
      {"the folder taken back", [&] { return errnoOf(::chown(j.c_str(), 0, 0) == 0); }, EPERM},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    int got = inChild(dir_, [&] {
      if (!testing::KeepOnlyNetRaw()) return 254;
      int e = w.run();
      // Refused or not, where the program is now.
      return cgroupOf(::getpid()).ends_with("/jux") ? 253 : e;
    });
    EXPECT_EQ(got, w.want) << strerror(got);
  }
  // The same program as root with every capability gets in: the ways are
  // real, only the lock shuts them.
  EXPECT_EQ(inChild(dir_, [&] { return errnoOf(write(j + "/cgroup.procs", "0")); }), 0);
}

// A cgroup of that name that someone else made (an older version of the
// service, or a program that wants in, with a process inside and a cgroup
// of its own below) is not taken: its processes go to the parent and it is
// made afresh, locked, so that a socket made inside the old one is not the
// service's.
TEST_F(CgroupLock, AnUnlockedCgroupFoundIsEmptiedAndMadeAfresh) {
  const std::string j = dir_ + "/jux";
  ASSERT_EQ(::mkdir(j.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((j + "/below").c_str(), 0755), 0);
  pid_t in = sleeper(j), below = sleeper(j + "/below");
  ASSERT_GT(in, 0);
  ASSERT_GT(below, 0);
  ASSERT_TRUE(cgroupOf(below).ends_with("/jux/below"));
  ino_t old = inode(j);

  auto jux = LockedCgroup(parent_, "jux");
  ASSERT_TRUE(jux) << jux.error().Message();
  EXPECT_TRUE(CgroupLocked(*jux));
  EXPECT_NE(inode(j), old) << "the cgroup was not made afresh";
  EXPECT_EQ(inode(j + "/below"), 0u);
  for (pid_t p : {in, below}) {
    EXPECT_TRUE(cgroupOf(p).ends_with("/" + name_)) << cgroupOf(p);
    reap(p);
  }
}

}  // namespace
}  // namespace win
