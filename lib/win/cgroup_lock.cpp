#include "lib/win/cgroup_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/win/run_program.h"

namespace win {

namespace {

bool ownedAlone(const struct stat& st, const CgroupOwner& owner) {
  return st.st_uid == owner.uid && st.st_gid == owner.gid && (st.st_mode & 022) == 0;
}

base::Error failed(int code, std::string_view what, std::string_view name) {
  return base::FromErrno(code, fmt::format("cgroup {}: {}", name, what));
}

// The folder `name` in `parent`; with the errno when it cannot be opened.
std::pair<CgroupDir, int> openAt(const CgroupDir& parent, const std::string& name) {
  int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  return {CgroupDir(fd), fd < 0 ? errno : 0};
}

// The folder's entries but "." and "..", each with whether it is a folder
// (a cgroup below).
base::Result<std::vector<std::pair<std::string, bool>>> entries(const CgroupDir& dir) {
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(failed(errno, "прочитать", "."));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return base::Fail(failed(e, "прочитать", "."));
  }
  std::vector<std::pair<std::string, bool>> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder =
          ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.emplace_back(std::move(name), folder);
  }
  ::closedir(d);
  return out;
}

// Gives the folder, and everything in and below it, to the owner with no
// write for anyone else. The folder goes first, so that no cgroup is made
// in it unseen meanwhile.
base::Status lockTree(const CgroupDir& dir, const CgroupOwner& owner) {
  struct stat st {};
  if (::fchown(dir.fd(), owner.uid, owner.gid) != 0 || ::fstat(dir.fd(), &st) != 0 ||
      ((st.st_mode & 022) != 0 && ::fchmod(dir.fd(), st.st_mode & 07755) != 0)) {
    return base::Fail(failed(errno, "отдать", "."));
  }
  ASSIGN_OR_RETURN(auto list, entries(dir));
  for (const auto& [name, folder] : list) {
    if (folder) {
      auto [sub, err] = openAt(dir, name);
      if (err == ENOENT) continue;  // removed meanwhile
      if (err != 0) return base::Fail(failed(err, "открыть", name));
      RETURN_IF_ERROR(lockTree(sub, owner));
      continue;
    }
    if (::fchownat(dir.fd(), name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ((st.st_mode & 022) != 0 &&
         ::fchmodat(dir.fd(), name.c_str(), st.st_mode & 07755, 0) != 0)) {
      if (errno == ENOENT) continue;  // a controller's file, gone with it
      return base::Fail(failed(errno, "отдать", name));
    }
  }
  return base::Ok();
}

// The pids that the cgroup's cgroup.procs lists.
base::Result<std::vector<std::string>> members(const CgroupDir& dir) {
  int in = ::openat(dir.fd(), "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(failed(errno, "прочитать", "cgroup.procs"));
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(in);
  std::vector<std::string> pids;
  for (std::string& pid : base::Split(text, "\n")) {
    if (!pid.empty()) pids.push_back(std::move(pid));
  }
  return pids;
}

// Moves every process of the cgroup into `to`, until none is left; a
// process may fork while it is moved.
base::Status empty(const CgroupDir& dir, const CgroupDir& to) {
  for (int round = 0; round < 8; round++) {
    ASSIGN_OR_RETURN(std::vector<std::string> pids, members(dir));
    if (pids.empty()) return base::Ok();
    for (const std::string& pid : pids) {
      int out = ::openat(to.fd(), "cgroup.procs", O_WRONLY | O_CLOEXEC);
      bool moved = out >= 0 && ::write(out, pid.data(), pid.size()) >= 0;
      int e = errno;
      if (out >= 0) ::close(out);
      // A process that ended meanwhile has left by itself.
      if (!moved && e != ESRCH)
        return base::Fail(failed(e, "увести процесс " + pid, "cgroup.procs"));
    }
  }
  return base::Fail(base::Error::New("cgroup: процессы не уходят"));
}

// Empties the cgroup `name` in `parent` and every cgroup below it into
// `to`, the lowest first, and removes each.
base::Status removeTree(const CgroupDir& parent, const std::string& name, const CgroupDir& to) {
  auto [dir, err] = openAt(parent, name);
  if (err == ENOENT) return base::Ok();
  if (err != 0) return base::Fail(failed(err, "открыть", name));
  ASSIGN_OR_RETURN(auto list, entries(dir));
  for (const auto& [sub, folder] : list) {
    if (folder) RETURN_IF_ERROR(removeTree(dir, sub, to));
  }
  RETURN_IF_ERROR(empty(dir, to));
  if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(failed(errno, "удалить", name));
  }
  return base::Ok();
}

// Makes the cgroup as its owner, so that its folder and files are the
// owner's from the moment they can be seen. File system ids and
// capabilities belong to a task, so this runs on one of its own, which
// takes back the capabilities that leaving root's file system id drops.
// Its errno, 0 once made.
int mkdirLocked(const CgroupDir& parent, const std::string& name, const CgroupOwner& owner) {
  int err = 0;
  std::thread t([&] {
    (void)::setfsgid(owner.gid);
    (void)::setfsuid(owner.uid);
    if (uid_t(::setfsuid(uid_t(-1))) != owner.uid || gid_t(::setfsgid(gid_t(-1))) != owner.gid) {
      err = EPERM;
      return;
    }
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &hdr, data) != 0) {
      err = errno;
      return;
    }
    for (auto& d : data) d.effective = d.permitted;
    if (::syscall(SYS_capset, &hdr, data) != 0 || ::mkdirat(parent.fd(), name.c_str(), 0755) != 0) {
      err = errno;
    }
  });
  t.join();
  return err;
}

// ---- the owner ----

// A name that useradd takes for a system account and that no program can
// read as an option.
bool plainAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool digitOrDash = (c >= '0' && c <= '9') || c == '-';
    if (!((c >= 'a' && c <= 'z') || c == '_' || (i > 0 && digitOrDash))) return false;
  }
  return true;
}

struct account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string shell;
};

// The account as the system's user database has it; nullopt for none.
base::Result<std::optional<account>> lookupAccount(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* got = nullptr;
  int rc = 0;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &got)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return base::Fail(base::FromErrno(rc, fmt::format("учётная запись {}", name)));
  if (!got) return std::optional<account>();
  return std::optional<account>(account{pw.pw_uid, pw.pw_gid, pw.pw_shell ? pw.pw_shell : ""});
}

// The kernel's overflow user: nobody, whom unmapped users also show as.
uid_t overflowUser() {
  long id = 65534;
  std::ifstream("/proc/sys/kernel/overflowuid") >> id;
  return uid_t(id);
}

bool noLogin(std::string_view shell) {
  return shell == "/usr/sbin/nologin" || shell == "/sbin/nologin" || shell == "/usr/bin/false" ||
         shell == "/bin/false";
}

}  // namespace

CgroupDir::~CgroupDir() {
  if (fd_ >= 0) ::close(fd_);
}

CgroupDir& CgroupDir::operator=(CgroupDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Result<CgroupDir> CgroupDir::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(failed(errno, "открыть", path));
  return CgroupDir(fd);
}

base::Result<CgroupOwner> CgroupAccount(const std::string& name) {
  if (!plainAccountName(name)) {
    return base::Fail(base::Errorf("учётная запись {}: имя не годится", base::Quote(name)));
  }
  ASSIGN_OR_RETURN(std::optional<account> found, lookupAccount(name));
  if (!found) {
    auto made = RunProgram({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                            "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                            "--comment", "JUX service cgroup", "--", name});
    // Another start of the service may have made it meanwhile, and
    // useradd then refuses: whoever made it, it is judged as found.
    ASSIGN_OR_RETURN(found, lookupAccount(name));
    if (!found) {
      base::Error why = base::Error::New("useradd её не создал");
      if (!made) {
        why = made.error();
      } else if (made->status != 0) {
        why = base::Error::New(std::string(base::TrimSpace(made->text)));
      }
      return base::Fail(base::Errorf("учётную запись {} не создать", name).Wrap(why));
    }
    base::Logf("cgroup: создана системная учётная запись {} (uid {}), владелец cgroup службы", name,
               found->uid);
  }
  if (found->uid == 0) {
    return base::Fail(base::Errorf("учётная запись {} не годится: это root", name));
  }
  if (found->uid == overflowUser()) {
    return base::Fail(
        base::Errorf("учётная запись {} не годится: это общий пользователь nobody", name));
  }
  if (!noLogin(found->shell)) {
    return base::Fail(base::Errorf(
        "учётная запись {} не годится: под ней можно войти в систему ({})", name, found->shell));
  }
  return CgroupOwner{found->uid, found->gid};
}

bool CgroupLocked(const CgroupDir& dir, const CgroupOwner& owner) {
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0 || !ownedAlone(st, owner)) return false;
  auto list = entries(dir);
  if (!list || list->empty()) return false;
  for (const auto& [name, folder] : *list) {
    if (folder) return false;
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !ownedAlone(st, owner)) {
      return false;
    }
  }
  return true;
}

base::Result<CgroupDir> LockedCgroup(const CgroupDir& parent, const std::string& name,
                                     const CgroupOwner& owner) {
  // A program that may write the parent folder can remove the cgroup while
  // it is empty and make one of its own in its place: whatever is found is
  // judged again, a few times.
  for (int attempt = 0; attempt < 4; attempt++) {
    auto [dir, err] = openAt(parent, name);
    if (err == 0) {
      if (CgroupLocked(dir, owner)) return std::move(dir);
      RETURN_IF_ERROR(lockTree(dir, owner));
      RETURN_IF_ERROR(removeTree(parent, name, parent));
    } else if (err != ENOENT) {
      return base::Fail(failed(err, "открыть", name));
    }
    if (int e = mkdirLocked(parent, name, owner); e != 0 && e != EEXIST) {
      return base::Fail(failed(e, "создать", name));
    }
  }
  return base::Fail(base::Errorf("cgroup {}: не закрыть от других программ", name));
}

base::Status JoinCgroup(const CgroupDir& dir, pid_t pid) {
  int fd = ::openat(dir.fd(), "cgroup.procs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(failed(errno, "войти", "cgroup.procs"));
  std::string text = std::to_string(pid);
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  if (n != ssize_t(text.size())) return base::Fail(failed(e, "войти", "cgroup.procs"));
  return base::Ok();
}

base::Status RemoveCgroup(const CgroupDir& parent, const std::string& name) {
  return removeTree(parent, name, parent);
}

}  // namespace win
