// A cgroup (v2) that no program may join, open up, freeze, kill or make a
// cgroup below unless it holds CAP_DAC_OVERRIDE, CAP_FOWNER or CAP_CHOWN
// (or CAP_SETUID, to become its owner), even one running as root.
//
// The kernel lets a process move a task into a cgroup when it may write the
// destination's cgroup.procs (or cgroup.threads) and that of the common
// ancestor of source and destination; cloning a task straight into a
// cgroup asks the same, and making a cgroup below one asks for write access
// to its folder. The files and folders of a fresh cgroup belong to the user
// that made it and may be written by their owner alone, so any process
// running as that user, with no capability at all, could join it, freeze
// it (cgroup.freeze), kill everything in it (cgroup.kill), or change the
// files' modes and let anyone do so. A locked cgroup's folder and files
// therefore belong to an account that no process runs as: a system account
// of the service's own, with no login and no home, never a shared one such
// as nobody.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/base/error.h"

namespace win {

// The account that a locked cgroup belongs to, and its group.
struct CgroupOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const CgroupOwner&) const = default;
};

// The setting that names the service's account, and the name without it.
inline constexpr const char* kCgroupAccountVariable = "JUX_CGROUP_USER";
inline constexpr const char* kDefaultCgroupAccount = "_jux";

// The system account `name`, made when there is none (useradd --system,
// with a group of its own, no home and no login shell). One that programs
// may run as is refused: root, the kernel's overflow user (nobody), one
// with a login shell; so is a name that is no plain account name.
base::Result<CgroupOwner> CgroupAccount(const std::string& name);

// An open cgroup folder; closed with the object.
class CgroupDir {
 public:
  CgroupDir() = default;
  explicit CgroupDir(int fd) : fd_(fd) {}
  ~CgroupDir();
  CgroupDir(CgroupDir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CgroupDir& operator=(CgroupDir&& o) noexcept;
  CgroupDir(const CgroupDir&) = delete;
  CgroupDir& operator=(const CgroupDir&) = delete;

  // The folder at path.
  static base::Result<CgroupDir> Open(const std::string& path);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Whether the cgroup folder is locked: the folder and every file in it
// belong to the owner, with no write for group or others, and no cgroup is
// below it. The kernel makes a cgroup's files writable by their owner alone
// (cgroup.procs, cgroup.threads, cgroup.subtree_control, cgroup.freeze,
// cgroup.kill, cgroup.max.*, the pressure files, the controllers' limits)
// or by no one, so none of them may be written, or their modes changed, by
// any process that runs as a user. A controller that is enabled above the
// cgroup later adds its files as the user that enabled it (root): the
// cgroup is then no longer locked. A cgroup below one was made by a
// program that could write the folder, and nothing below may be trusted.
bool CgroupLocked(const CgroupDir& dir, const CgroupOwner& owner);

// The cgroup `name` in the cgroup folder `parent`, locked for owner. One
// that is there locked is taken as it is. One that is there unlocked was
// made by someone else (an older version of the service, which gave it to
// nobody, or a program that wants in), or was opened up since: it is locked
// at once, so that nothing more enters, emptied with every cgroup below it
// into `parent` and made afresh, so that no socket made inside it passes
// for one of this cgroup's. A missing one is made locked from the start:
// the kernel gives a new cgroup's folder and files to the user that makes
// it.
base::Result<CgroupDir> LockedCgroup(const CgroupDir& parent, const std::string& name,
                                     const CgroupOwner& owner);

// Moves the process pid, all its threads, into the cgroup.
base::Status JoinCgroup(const CgroupDir& dir, pid_t pid);

// Moves every process of the cgroup `name` in `parent`, and of every cgroup
// below it, into `parent`, and removes them all.
base::Status RemoveCgroup(const CgroupDir& parent, const std::string& name);

}  // namespace win
