// A cgroup (v2) that programs of root cannot join unless they hold
// CAP_DAC_OVERRIDE.
//
// The kernel lets a process move a task into a cgroup when it may write the
// destination's cgroup.procs (or cgroup.threads) and that of the common
// ancestor of source and destination; cloning a task straight into a
// cgroup asks the same, and making a cgroup below one asks for write access
// to its folder. The files and folders of a fresh cgroup belong to root and
// may be written by their owner, so any process running as root, with no
// capability at all, could join it. A locked cgroup's folder and files
// belong to another user and are writable by nobody else: joining it, or
// making a cgroup in it, takes CAP_DAC_OVERRIDE, and taking the files back
// takes CAP_CHOWN or CAP_FOWNER.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/base/error.h"

namespace win {

// The owner of a locked cgroup: the kernel's overflow user and group
// ("nobody"). A process running as them may write the cgroup's files but
// still cannot move a task in, which also takes write access to the
// cgroup.procs of a common ancestor, and those belong to root.
inline constexpr uid_t kCgroupOwner = 65534;
inline constexpr gid_t kCgroupGroup = 65534;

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

// Whether the cgroup folder is locked: the folder and the files that move
// tasks or make controllers available below it belong to kCgroupOwner and
// kCgroupGroup and are writable by no one else.
bool CgroupLocked(const CgroupDir& dir);

// The cgroup `name` in the cgroup folder `parent`, locked. One that is there
// locked is taken as it is. One that is there unlocked was made by someone
// else (an older version of the service, or a program that wants in): it is
// locked at once, so that nothing more enters, emptied with every cgroup
// below it into `parent` and made afresh, so that no socket made inside it
// passes for one of this cgroup's. A missing one is made locked from the
// start: the kernel gives a new cgroup's folder and files to the user that
// makes it.
base::Result<CgroupDir> LockedCgroup(const CgroupDir& parent, const std::string& name);

// Moves the process pid, all its threads, into the cgroup.
base::Status JoinCgroup(const CgroupDir& dir, pid_t pid);

// Moves every process of the cgroup `name` in `parent`, and of every cgroup
// below it, into `parent`, and removes them all.
base::Status RemoveCgroup(const CgroupDir& parent, const std::string& name);

}  // namespace win
