// Named mutexes (security.h), part by part of their scope. Each part is
// held by a kernel object that goes with the process, a crash included, and
// can be taken only by a program that may already change what it guards:
// - the emulated host: a flock on a file in its folder, root's like every
//   file the service runs from;
// - the network namespace: an nftables table of the kernel's "owner" kind,
//   bound to the netlink socket that made it: no other socket can make,
//   change or remove it while that one lives. Making it takes CAP_NET_ADMIN
//   in the namespace, the right that changes its filter and routes itself,
//   so no other user's program, and no program of root without that right,
//   can take it first and keep the service out. A lock file there could be
//   opened by any program of root, capabilities or none, and an abstract
//   socket's name bound by any user;
// - the resolver file, which namespaces without one of their own share: a
//   flock on a file named after the resolver's identity, in a folder of
//   root's that no one else may enter, held by whoever may rewrite the
//   resolver anyway.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "lib/win/host.h"
#include "lib/win/linux_iphelper.h"
#include "lib/win/netlink.h"
#include "lib/win/network_backend.h"
#include "lib/win/security.h"
#include "lib/win/win_errors.h"

namespace win {

namespace {

constexpr std::string_view kGlobal = "Global\\";
// NFPROTO_INET, which <linux/netfilter.h> gives only beside the kernel's
// own definitions of what <netinet/in.h> defines.
constexpr uint8_t kFamilyInet = 1;

// What lets a part go.
using LetGo = std::function<void()>;

// A name as a file or table name: letters, digits and '-'.
std::string plainName(std::string_view name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return out;
}

base::Error partFailed(const std::string& what, base::Error cause) {
  return base::Error::New(what).Wrap(cause);
}

base::Result<LetGo> hostPart(std::string_view name, const std::string& hostDir) {
  std::string what = "эмулированный Windows в " + hostDir;
  std::error_code ec;
  std::filesystem::create_directories(hostDir + "/mutex", ec);
  std::string path = hostDir + "/mutex/" + plainName(name) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(partFailed(what, Error(kErrorAccessDenied)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return base::Fail(partFailed(what, Error(kErrorAlreadyExists)));
  }
  return LetGo([fd] { ::close(fd); });
}

base::Result<LetGo> networkPart(std::string_view name) {
  std::string ns = "?";
  std::error_code ec;
  if (auto link = std::filesystem::read_symlink("/proc/thread-self/ns/net", ec); !ec) {
    ns = link.string();
  }
  std::string what = "сетевое пространство имён " + ns;
  int err = 0;
  std::shared_ptr<nl::Socket> sock = nl::Socket::Open("", 0, &err, NETLINK_NETFILTER);
  if (!sock) return base::Fail(partFailed(what, base::FromErrno(err, "nftables")));
  // The kernel answers at once; the limit is for a kernel that never does.
  timeval limit{5, 0};
  ::setsockopt(sock->Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The table in a batch of its own, as the kernel takes every nftables
  // change.
  nfgenmsg batch{};
  batch.version = NFNETLINK_V0;
  batch.res_id = htons(NFNL_SUBSYS_NFTABLES);
  nl::Message begin(NFNL_MSG_BATCH_BEGIN, 0, &batch, sizeof batch);
  nl::Message end(NFNL_MSG_BATCH_END, 0, &batch, sizeof batch);
  nfgenmsg inet{};
  inet.nfgen_family = kFamilyInet;
  inet.version = NFNETLINK_V0;
  nl::Message add(uint16_t(NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWTABLE), NLM_F_CREATE | NLM_F_EXCL,
                  &inet, sizeof inet);
  std::string table = plainName(name);
  add.Attr(NFTA_TABLE_NAME, table.c_str(), table.size() + 1);
  add.AttrU32(NFTA_TABLE_FLAGS, htonl(NFT_TABLE_F_OWNER));
  err = sock->Batch({&begin, &add, &end}, 1);
  if (err == 0) return LetGo([sock]() mutable { sock.reset(); });
  // The kernel refuses another socket's table, and anyone without the right
  // to change the filter, alike.
  if ((err == EPERM || err == EEXIST) && HasNetAdmin()) {
    return base::Fail(partFailed(what, Error(kErrorAlreadyExists)));
  }
  if (err == EPERM) return base::Fail(partFailed(what, Error(kErrorAccessDenied)));
  return base::Fail(partFailed(what, base::FromErrno(err, "nftables")));
}

// The resolver as what a write changes: a file mounted over its path (as
// `ip netns exec` mounts a namespace's own) is written in place, any other
// is replaced by a rename in its folder, which is then what is shared.
std::string resolverKey(const std::string& path) {
  std::filesystem::path p(path);
  struct statx file = {};
  struct statx dir = {};
  bool hasFile =
      ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &file) == 0;
  if (::statx(AT_FDCWD, p.parent_path().c_str(), 0, STATX_INO | STATX_MNT_ID, &dir) != 0) {
    return "";
  }
  if (hasFile && file.stx_mnt_id != dir.stx_mnt_id) {
    return fmt::format("{:x}.{:x}-{:x}", file.stx_dev_major, file.stx_dev_minor, file.stx_ino);
  }
  return fmt::format("{:x}.{:x}-{:x}-{}", dir.stx_dev_major, dir.stx_dev_minor, dir.stx_ino,
                     plainName(p.filename().string()));
}

// The lock folder, made root's alone when it is not; one of another user
// (or a link) is not used.
base::Status lockFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::FromErrno(errno, dir));
  }
  struct stat st = {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::FromErrno(errno, dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("{}: чужая папка", dir));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::FromErrno(errno, dir));
  }
  return base::Ok();
}

bool sameLockFile(int fd, const std::string& path) {
  struct stat held = {};
  struct stat now = {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// Takes the lock file at path: 1 taken (fd set), 0 held by another, -1 a
// failure (errno set).
int takeLockFile(const std::string& path, int* fd) {
  for (;;) {
    int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0) return -1;
    struct stat st = {};
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(f);
      errno = EACCES;
      return -1;
    }
    if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(f);
      if (e == EWOULDBLOCK) return 0;
      errno = e;
      return -1;
    }
    // The holder before may have removed the file as it let go: a lock on
    // a file that is no longer at the path guards nothing.
    if (sameLockFile(f, path)) {
      *fd = f;
      return 1;
    }
    ::close(f);
  }
}

// Lock files that no one holds, left by a process that was killed, go.
void removeStale(const std::string& dir, const std::string& keep) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string path = e.path().string();
    std::string file = e.path().filename().string();
    if (path == keep || !file.starts_with("resolver-") || !file.ends_with(".lock")) continue;
    int fd = -1;
    if (takeLockFile(path, &fd) == 1) {
      ::unlink(path.c_str());
      ::close(fd);
    }
  }
}

base::Result<LetGo> resolverPart(const std::string& resolvConf, const std::string& lockDir) {
  std::string what = "резолвер " + resolvConf;
  std::string key = resolverKey(resolvConf);
  if (key.empty()) return base::Fail(partFailed(what, base::FromErrno(errno, resolvConf)));
  if (auto s = lockFolder(lockDir); !s) return base::Fail(partFailed(what, s.error()));
  std::string path = lockDir + "/resolver-" + key + ".lock";
  int fd = -1;
  switch (takeLockFile(path, &fd)) {
    case 1:
      removeStale(lockDir, path);
      // Removed while still held: a process that opened it meanwhile finds
      // its lock on a file no longer at the path, and tries again.
      return LetGo([fd, path] {
        ::unlink(path.c_str());
        ::close(fd);
      });
    case 0:
      return base::Fail(partFailed(what, Error(kErrorAlreadyExists)));
    default:
      return base::Fail(partFailed(what, base::FromErrno(errno, path)));
  }
}

}  // namespace

MutexScope ScopeOf(std::string_view name) {
  MutexScope s;
  s.hostDir = HostDir();
  if (name.starts_with(kGlobal) && LinuxNetInstalled()) {
    s.network = true;
    s.resolvConf = LinuxNetOptions{}.resolvConf;
  }
  return s;
}

base::Result<std::unique_ptr<NamedMutex>> NamedMutex::Create(std::string_view name) {
  return Create(name, ScopeOf(name));
}

base::Result<std::unique_ptr<NamedMutex>> NamedMutex::Create(std::string_view name,
                                                             const MutexScope& scope) {
  std::unique_ptr<NamedMutex> m(new NamedMutex);
  ASSIGN_OR_RETURN(LetGo host, hostPart(name, scope.hostDir));
  m->letGo_.push_back(std::move(host));
  std::string_view bare = name.starts_with(kGlobal) ? name.substr(kGlobal.size()) : name;
  if (scope.network) {
    ASSIGN_OR_RETURN(LetGo net, networkPart(bare));
    m->letGo_.push_back(std::move(net));
  }
  if (!scope.resolvConf.empty()) {
    ASSIGN_OR_RETURN(LetGo resolver, resolverPart(scope.resolvConf, scope.lockDir));
    m->letGo_.push_back(std::move(resolver));
  }
  return m;
}

NamedMutex::~NamedMutex() {
  for (auto it = letGo_.rbegin(); it != letGo_.rend(); ++it) (*it)();
}

}  // namespace win
