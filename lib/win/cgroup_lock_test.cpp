#include "lib/win/cgroup_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/win/run_program.h"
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
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups and accounts";
    account_ = std::make_unique<testing::OwnCgroupAccount>("juxlk");
    auto owner = CgroupAccount(account_->Name());
    ASSERT_TRUE(owner) << owner.error().Message();
    owner_ = *owner;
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

  std::unique_ptr<testing::OwnCgroupAccount> account_;
  CgroupOwner owner_;
  std::string own_, name_, dir_;
  CgroupDir parent_;
};

// A cgroup made locked belongs, folder and every file, to the service's
// account with no write for anyone else, from the moment it can be seen;
// the service, which holds CAP_DAC_OVERRIDE, still moves a process in.
// Found again locked, it is taken as it is, with whoever is in it.
TEST_F(CgroupLock, AMadeCgroupIsLockedAndTheServiceMovesIn) {
  auto jux = LockedCgroup(parent_, "jux", owner_);
  ASSERT_TRUE(jux) << jux.error().Message();
  EXPECT_TRUE(CgroupLocked(*jux, owner_));
  for (const char* f : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control",
                        "/cgroup.kill", "/cgroup.freeze"}) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/jux" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner_.uid);
    EXPECT_EQ(st.st_gid, owner_.gid);
    EXPECT_EQ(st.st_mode & 022, 0u);
  }

  pid_t p = sleeper(dir_);
  ASSERT_GT(p, 0);
  ASSERT_TRUE(JoinCgroup(*jux, p));
  EXPECT_TRUE(cgroupOf(p).ends_with("/" + name_ + "/jux")) << cgroupOf(p);
  ino_t made = inode(dir_ + "/jux");
  auto again = LockedCgroup(parent_, "jux", owner_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(inode(dir_ + "/jux"), made);
  EXPECT_TRUE(cgroupOf(p).ends_with("/jux"));
  reap(p);
}

int errnoOf(bool ok) { return ok ? 0 : errno; }

// Leaves root for nobody, with no group and no capability left, as
// `setpriv --reuid 65534 --regid 65534 --clear-groups` starts a program.
bool becomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0;
}

// What a program of root with CAP_NET_RAW alone, and one running as nobody
// (a common user of unprivileged daemons), both started in the parent (as
// from the same shell as the service), can do to the locked cgroup: get in
// by its gates, by a cgroup of their own made inside it, or by a task
// cloned straight into it; freeze or kill what is in it; open it up or take
// it back first. Each move is refused, and the program is still where it
// started.
TEST_F(CgroupLock, NoProgramWithoutTheOverrideHasPowerOverIt) {
  auto jux = LockedCgroup(parent_, "jux", owner_);
  ASSERT_TRUE(jux) << jux.error().Message();
  const std::string j = dir_ + "/jux";
  auto write = [](const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
  };
  struct Move {
    const char* what;
    std::function<int()> run;  // the errno, 0 when it worked
    int want;
  };
  const std::vector<Move> moves = {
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
      {"cgroup.freeze written", [&] { return errnoOf(write(j + "/cgroup.freeze", "1")); }, EACCES},
      {"cgroup.kill written", [&] { return errnoOf(write(j + "/cgroup.kill", "1")); }, EACCES},
      {"cgroup.procs made writable for all",
       [&] { return errnoOf(::chmod((j + "/cgroup.procs").c_str(), 0666) == 0); }, EPERM},
      {"the folder made writable for all", [&] { return errnoOf(::chmod(j.c_str(), 0777) == 0); },
       EPERM},
      {"cgroup.procs taken back",
       [&] { return errnoOf(::chown((j + "/cgroup.procs").c_str(), ::getuid(), ::getgid()) == 0); },
       EPERM},
      {"the folder taken back",
       [&] { return errnoOf(::chown(j.c_str(), ::getuid(), ::getgid()) == 0); }, EPERM},
  };
  const std::vector<std::pair<const char*, std::function<bool()>>> programs = {
      {"a program of root with CAP_NET_RAW alone", testing::KeepOnlyNetRaw},
      {"a program running as nobody", becomeNobody},
  };
  for (const auto& [who, become] : programs) {
    for (const Move& m : moves) {
      SCOPED_TRACE(fmt::format("{}: {}", who, m.what));
      int got = inChild(dir_, [&] {
        if (!become()) return 254;
        int e = m.run();
        // Refused or not, where the program is now.
        return cgroupOf(::getpid()).ends_with("/jux") ? 253 : e;
      });
      EXPECT_EQ(got, m.want) << strerror(got);
    }
  }
  std::ofstream(j + "/cgroup.freeze") << 0;  // had a move worked, the last check would hang
  EXPECT_TRUE(CgroupLocked(*jux, owner_));
  // The same program as root with every capability gets in: the ways are
  // real, only the lock shuts them.
  EXPECT_EQ(inChild(dir_, [&] { return errnoOf(write(j + "/cgroup.procs", "0")); }), 0);
}

// A cgroup of that name that is not locked, with a process inside, is not
// taken: its processes go to the parent and it is made afresh, locked, so
// that a socket made inside the old one is not the service's. So it is with
// one someone else made (a program that wants in, with a cgroup of its own
// below), one an older version left to nobody, and one of the service's
// own that was opened up since: a cgroup made below it, a file writable by
// all, or a file of another owner (a controller enabled above it by root).
TEST_F(CgroupLock, ACgroupNotLockedIsEmptiedAndMadeAfresh) {
  const std::string j = dir_ + "/jux";
  auto ours = [&] { ASSERT_TRUE(LockedCgroup(parent_, "jux", owner_)); };
  struct Found {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Found> found = {
      {"made by a program of root, with one of its own below",
       [&] {
         ASSERT_EQ(::mkdir(j.c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((j + "/below").c_str(), 0755), 0);
       }},
      {"left to nobody by an older version",
       [&] {
         // As the last version made it, and took it for locked.
         ASSERT_EQ(::mkdir(j.c_str(), 0755), 0);
         ASSERT_EQ(std::system(("chown -R 65534:65534 " + j).c_str()), 0);
       }},
      {"ours, with a cgroup made below",
       [&] {
         ours();
         ASSERT_EQ(::mkdir((j + "/below").c_str(), 0755), 0);
         ASSERT_EQ(
             std::system(fmt::format("chown -R {}:{} {}/below", owner_.uid, owner_.gid, j).c_str()),
             0);
       }},
      {"ours, with cgroup.procs writable by all",
       [&] {
         ours();
         ASSERT_EQ(::chmod((j + "/cgroup.procs").c_str(), 0666), 0);
       }},
      {"ours, with a file of root's",
       [&] {
         ours();
         ASSERT_EQ(::chown((j + "/cgroup.freeze").c_str(), 0, 0), 0);
       }},
  };
  for (const Found& f : found) {
    SCOPED_TRACE(f.what);
    ASSERT_NO_FATAL_FAILURE(f.make());
    pid_t in = sleeper(j), below = -1;
    ASSERT_GT(in, 0);
    if (::access((j + "/below").c_str(), F_OK) == 0) {
      below = sleeper(j + "/below");
      ASSERT_GT(below, 0);
      ASSERT_TRUE(cgroupOf(below).ends_with("/jux/below"));
    }
    ino_t old = inode(j);
    auto before = CgroupDir::Open(j);
    ASSERT_TRUE(before);
    EXPECT_FALSE(CgroupLocked(*before, owner_));

    auto jux = LockedCgroup(parent_, "jux", owner_);
    ASSERT_TRUE(jux) << jux.error().Message();
    EXPECT_TRUE(CgroupLocked(*jux, owner_));
    EXPECT_NE(inode(j), old) << "the cgroup was not made afresh";
    EXPECT_EQ(inode(j + "/below"), 0u);
    for (pid_t p : {in, below}) {
      if (p < 0) continue;
      EXPECT_TRUE(cgroupOf(p).ends_with("/" + name_)) << cgroupOf(p);
      reap(p);
    }
    ASSERT_TRUE(RemoveCgroup(parent_, "jux"));
  }
}

// The service's account: made when missing, as a system account that no
// one logs in to, with a group of its own and no home; found again as it
// is. Where no process may run as it, it owns the cgroup.
TEST(CgroupAccount, IsMadeWhenMissingAsASystemAccountNoOneLogsInTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for accounts";
  const std::string name = fmt::format("juxac{}", ::getpid());
  struct Gone {
    std::string name;
    ~Gone() { testing::RemoveAccount(name); }
  } gone{name};
  ASSERT_EQ(::getpwnam(name.c_str()), nullptr);
  auto owner = CgroupAccount(name);
  ASSERT_TRUE(owner) << owner.error().Message();
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(owner->uid, pw->pw_uid);
  EXPECT_EQ(owner->gid, pw->pw_gid);
  EXPECT_LT(pw->pw_uid, 1000u) << "not a system account";
  EXPECT_STREQ(pw->pw_shell, "/usr/sbin/nologin");
  EXPECT_STREQ(pw->pw_dir, "/nonexistent");
  EXPECT_NE(::access(pw->pw_dir, F_OK), 0);
  const group* gr = ::getgrgid(pw->pw_gid);
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(std::string(gr->gr_name), name) << "its group is shared";
  const spwd* sp = ::getspnam(name.c_str());
  ASSERT_NE(sp, nullptr);
  EXPECT_TRUE(std::string(sp->sp_pwdp).starts_with("!")) << "a password can be given";

  auto again = CgroupAccount(name);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *owner);
}

// An account that programs run as, or may be made to, is refused, and so is
// a name that is no plain account name; no account is made for one.
TEST(CgroupAccount, RefusesOneThatProgramsMayRunAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for accounts";
  const std::string shell = fmt::format("juxsh{}", ::getpid());
  ASSERT_TRUE(RunProgram({"/usr/sbin/useradd", "--system", "--shell", "/bin/sh", "--", shell}));
  struct Gone {
    std::string name;
    ~Gone() { testing::RemoveAccount(name); }
  } gone{shell};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"root", "это root"},
      {"nobody", "общий пользователь nobody"},
      {shell, "можно войти в систему (/bin/sh)"},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    auto owner = CgroupAccount(name);
    ASSERT_FALSE(owner);
    EXPECT_NE(owner.error().Message().find(why), std::string::npos) << owner.error().Message();
  }
  for (const std::string& name :
       {std::string("--help"), std::string("-o"), std::string("two words"), std::string("a:b"),
        std::string("Upper"), std::string(), std::string(33, 'a')}) {
    SCOPED_TRACE(name);
    auto owner = CgroupAccount(name);
    ASSERT_FALSE(owner);
    EXPECT_NE(owner.error().Message().find("имя не годится"), std::string::npos)
        << owner.error().Message();
  }
  EXPECT_EQ(::getpwnam("-o"), nullptr);
  EXPECT_EQ(::getpwnam(std::string(33, 'a').c_str()), nullptr);
}

}  // namespace
}  // namespace win
