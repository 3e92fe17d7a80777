// The machine's named mutex part by part, each taker a process of its own:
// one per network namespace, one per resolver file, none for a program that
// lacks the rights over what a part guards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "lib/base/testing/shell.h"
#include "lib/base/text.h"
#include "lib/win/network_backend.h"
#include "lib/win/security.h"
#include "lib/win/testing/cgroup.h"
#include "lib/win/win_errors.h"

namespace win {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "Global\\JUX-mutex-test";

// A process that tries to take the mutex in a world of its own making and,
// once it has it, holds it until it is let go or killed.
class Taker {
 public:
  enum Who { kRoot, kNobody, kRootWithNetRawAlone };
  struct World {
    std::string netns;        // a named namespace to join; "" for a fresh one
    std::string ownResolver;  // a file mounted over the scope's resolver
    Who who = kRoot;
  };

  Taker(const MutexScope& scope, const World& world) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own ends of the pipes: an earlier taker's, inherited, would
      // keep that one from seeing its end.
      ::dup2(up[1], 100);
      ::dup2(down[0], 101);
      ::close_range(3, 99, 0);
      ::close_range(102, ~0u, 0);
      std::unique_ptr<NamedMutex> held;
      std::string said = run(scope, world, &held);
      (void)!::write(100, said.data(), said.size());
      ::close(100);
      char c;
      (void)!::read(101, &c, 1);  // until let go
      held.reset();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    hold_ = down[1];
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(up[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    ::close(up[0]);
    size_t tab = said.find('\t');
    holds_ = said.starts_with("held");
    if (!holds_ && tab != std::string::npos) code_ = uint32_t(std::stoul(said.substr(0, tab)));
    text_ = tab == std::string::npos ? said : said.substr(tab + 1);
  }
  ~Taker() { LetGo(); }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;

  bool Holds() const { return holds_; }
  // The failure's code and the part it names.
  uint32_t Code() const { return code_; }
  const std::string& Part() const { return text_; }

  void LetGo() {
    if (pid_ <= 0) return;
    ::close(hold_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    LetGo();
  }

 private:
  // In the child: the world, then the mutex; "held", or the failure's
  // "<code>\t<part>".
  static std::string run(const MutexScope& scope, const World& world,
                         std::unique_ptr<NamedMutex>* held) {
    if (world.netns.empty()) {
      if (::unshare(CLONE_NEWNET) != 0) return "1\tunshare";
    } else {
      int fd = ::open(("/run/netns/" + world.netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return "1\tsetns";
      ::close(fd);
    }
    if (!world.ownResolver.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(world.ownResolver.c_str(), scope.resolvConf.c_str(), nullptr, MS_BIND, nullptr) !=
              0) {
        return "1\tmount";
      }
    }
    if (world.who == kNobody) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        return "1\tsetresuid";
      }
    } else if (world.who == kRootWithNetRawAlone && !testing::KeepOnlyNetRaw()) {
      return "1\tcapset";
    }
    auto m = NamedMutex::Create(kName, scope);
    if (!m) return fmt::format("{}\t{}", CodeOf(m.error()), m.error().Text());
    *held = std::move(*m);
    return "held";
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  bool holds_ = false;
  uint32_t code_ = ~0u;
  std::string text_;
};

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, nftables, mounts";
    char tmpl[] = "/tmp/win-mutex-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Open to every user on the way: the lock folder's own mode is what
    // keeps them out.
    ::chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ + "/etc");
    std::ofstream(resolver()) << "nameserver 192.0.2.53\n";
    netns_ = fmt::format("jxmutex{}", ::getpid());
    ASSERT_EQ(testsh::Sh("ip netns add " + netns_), 0);
  }
  void TearDown() override {
    if (!netns_.empty()) testsh::Sh("ip netns del " + netns_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string resolver() const { return dir_ + "/etc/resolv.conf"; }
  std::string lockDir() const { return dir_ + "/run-jux"; }
  // A scope with a host folder of its own, so that the other parts decide.
  MutexScope scope(const std::string& host, bool network, bool withResolver) const {
    MutexScope s;
    s.hostDir = dir_ + "/" + host;
    s.network = network;
    if (withResolver) s.resolvConf = resolver();
    s.lockDir = lockDir();
    return s;
  }
  // A resolver file of a namespace's own, to mount over the shared one.
  std::string ownResolver(const std::string& name) const {
    std::string path = dir_ + "/" + name + ".resolv.conf";
    std::ofstream(path) << "nameserver 192.0.2.54\n";
    return path;
  }
  std::vector<std::string> lockFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lockDir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::string dir_, netns_;
};

TEST_F(NamedMutexTest, OneServicePerNetworkNamespace) {
  Taker first(scope("a", true, false), {.netns = netns_});
  ASSERT_TRUE(first.Holds()) << first.Code() << " " << first.Part();

  // The same namespace with other folders: refused, naming the namespace.
  Taker second(scope("b", true, false), {.netns = netns_});
  EXPECT_EQ(second.Code(), kErrorAlreadyExists);
  EXPECT_TRUE(second.Part().starts_with("сетевое пространство имён net:[")) << second.Part();

  // Other namespaces, each with one of its own, at once.
  Taker elsewhere(scope("c", true, false), {});
  Taker elsewhere2(scope("d", true, false), {});
  EXPECT_TRUE(elsewhere.Holds()) << elsewhere.Part();
  EXPECT_TRUE(elsewhere2.Holds()) << elsewhere2.Part();

  // A killed holder leaves nothing held: the kernel drops the table with
  // the socket.
  first.Kill();
  Taker after(scope("b", true, false), {.netns = netns_});
  EXPECT_TRUE(after.Holds()) << after.Code() << " " << after.Part();
}

TEST_F(NamedMutexTest, OneServicePerResolverFile) {
  Taker first(scope("a", true, true), {});
  ASSERT_TRUE(first.Holds()) << first.Code() << " " << first.Part();
  struct stat st = {};
  ASSERT_EQ(::stat(lockDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "root's alone";

  // Another namespace that writes the same file: refused, naming it.
  Taker shared(scope("b", true, true), {});
  EXPECT_EQ(shared.Code(), kErrorAlreadyExists);
  EXPECT_EQ(shared.Part(), "резолвер " + resolver());

  // One whose resolver is its own (as `ip netns exec` mounts it) is free.
  Taker own(scope("c", true, true), {.ownResolver = ownResolver("c")});
  EXPECT_TRUE(own.Holds()) << own.Code() << " " << own.Part();
  EXPECT_EQ(lockFiles().size(), 2u);

  // Let go, a lock file goes with it; one a killed holder left goes at the
  // next take.
  own.LetGo();
  first.Kill();
  EXPECT_EQ(lockFiles().size(), 1u) << "the killed holder's";
  Taker next(scope("d", true, true), {.ownResolver = ownResolver("d")});
  ASSERT_TRUE(next.Holds()) << next.Code() << " " << next.Part();
  EXPECT_EQ(lockFiles().size(), 1u) << "only its own";
  Taker again(scope("e", true, true), {});
  EXPECT_TRUE(again.Holds()) << again.Code() << " " << again.Part();
}

// No program of another user, nor a program of root that may not change the
// namespace's filter, holds a part it does not already rule: tried first,
// the service still takes every part after it.
TEST_F(NamedMutexTest, NoOtherUserNorARootProgramWithoutTheFilterRightHoldsIt) {
  // A host folder the other user may write, so that the part tried decides.
  fs::create_directories(dir_ + "/nobody");
  ASSERT_EQ(::chown((dir_ + "/nobody").c_str(), 65534, 65534), 0);
  // The lock folder exists already, as it does once any service ran.
  {
    Taker made(scope("made", false, true), {});
    ASSERT_TRUE(made.Holds()) << made.Part();
  }

  struct Case {
    const char* what;
    MutexScope scope;
    Taker::Who who;
    std::string part;
    uint32_t code;  // kNoError: a failure without a Windows code
  } cases[] = {
      {"another user: the namespace", scope("nobody", true, false), Taker::kNobody,
       "сетевое пространство имён", kErrorAccessDenied},
      {"another user: the resolver", scope("nobody", false, true), Taker::kNobody, "резолвер",
       kNoError},
      {"another user: the emulated host", scope("service", false, false), Taker::kNobody,
       "эмулированный Windows", kErrorAccessDenied},
      {"root with CAP_NET_RAW alone: the namespace", scope("root", true, false),
       Taker::kRootWithNetRawAlone, "сетевое пространство имён", kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The service's host folder exists, as a started service leaves it.
    {
      Taker made(scope("service", false, false), {});
      ASSERT_TRUE(made.Holds());
    }
    Taker hostile(c.scope, {.netns = netns_, .who = c.who});
    EXPECT_FALSE(hostile.Holds());
    EXPECT_EQ(hostile.Code(), c.code);
    EXPECT_TRUE(hostile.Part().starts_with(c.part)) << hostile.Part();
    Taker service(scope("service", true, true), {.netns = netns_});
    EXPECT_TRUE(service.Holds()) << service.Code() << " " << service.Part();
  }
}

TEST_F(NamedMutexTest, ALockFolderOpenToOthersIsMadeRootsAloneAndAForeignOneIsNotUsed) {
  fs::create_directories(lockDir());
  ::chmod(lockDir().c_str(), 0777);
  {
    Taker t(scope("a", false, true), {});
    EXPECT_TRUE(t.Holds()) << t.Part();
  }
  struct stat st = {};
  ASSERT_EQ(::stat(lockDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(::chown(lockDir().c_str(), 65534, 65534), 0);
  Taker foreign(scope("b", false, true), {});
  EXPECT_FALSE(foreign.Holds());
  EXPECT_EQ(foreign.Part(), "резолвер " + resolver());
}

TEST(NamedMutexScope, TheMachineIsTheHostAndWhereTheNetworkIsRealItsNamespaceAndResolver) {
  const char* host = std::getenv("JUX_WIN_HOST");
  std::string hostDir = host && *host ? host : "/var/lib/jux-win";
  MutexScope emulated = ScopeOf("Global\\JUX-juxd");
  EXPECT_EQ(emulated.hostDir, hostDir);
  EXPECT_FALSE(emulated.network) << "the emulation changes nothing of the machine";
  EXPECT_EQ(emulated.resolvConf, "");

  InstallNetBackend(NetBackend::kLinux);
  MutexScope real = ScopeOf("Global\\JUX-juxd");
  MutexScope session = ScopeOf("JUX-juxd");
  InstallNetBackend(NetBackend::kMemory);
  EXPECT_EQ(real.hostDir, hostDir);
  EXPECT_TRUE(real.network);
  EXPECT_EQ(real.resolvConf, "/etc/resolv.conf");
  EXPECT_EQ(real.lockDir, "/run/jux");
  EXPECT_FALSE(session.network) << "a session's name is the emulated host's alone";
  EXPECT_EQ(session.resolvConf, "");
}

}  // namespace
}  // namespace win
