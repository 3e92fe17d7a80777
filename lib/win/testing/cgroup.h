// Cgroups and their owner for tests of the service's own cgroup, and a
// program of root that holds nothing but CAP_NET_RAW.
#pragma once

#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/text.h"
#include "lib/win/cgroup_lock.h"
#include "lib/win/fwp_nft.h"
#include "lib/win/run_program.h"

namespace win::testing {

// The folder of the cgroup v2 hierarchy where this process's mounts show
// it, and of the process's own cgroup in it; "" for none.
inline std::string Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = base::Fields(line);
    if (line.find(" - cgroup2 ") != std::string::npos && f.size() > 4 && f[3] == "/") return f[4];
  }
  return "";
}
inline std::string OwnCgroupDir() {
  std::string mount = Cgroup2Mount(), cur;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) cur = line.substr(3);
  }
  if (mount.empty() || cur.empty()) return "";
  return cur == "/" ? mount : mount + cur;
}

// Removes the account and its group, when it is there.
inline void RemoveAccount(const std::string& name) {
  if (::getpwnam(name.c_str())) (void)RunProgram({"/usr/sbin/userdel", "--", name});
}

// While it lives, the service's cgroups that this process makes, and those
// of the programs it starts with its environment, belong to an account of
// its own (JUX_CGROUP_USER), not the machine's: the first that needs it
// makes it, and it goes at the end. A process started with one named (a
// death test's child) takes that one and leaves it to its parent. Made
// while the process has one task.
class OwnCgroupAccount {
 public:
  explicit OwnCgroupAccount(const std::string& prefix) {
    const char* named = std::getenv(kCgroupAccountVariable);
    owned_ = !named || !*named;
    name_ = owned_ ? fmt::format("{}{}", prefix, ::getpid()) : named;
    if (owned_) ::setenv(kCgroupAccountVariable, name_.c_str(), 1);
  }
  ~OwnCgroupAccount() {
    if (!owned_) return;
    ::unsetenv(kCgroupAccountVariable);
    RemoveAccount(name_);
  }
  OwnCgroupAccount(const OwnCgroupAccount&) = delete;
  OwnCgroupAccount& operator=(const OwnCgroupAccount&) = delete;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool owned_ = false;
};

// While it lives, the process is in a cgroup of its own below the one it
// was in, so that the service's cgroup that it makes there is its own and
// that of no other program run beside it, and so is the cgroup's owner.
class OwnCgroup {
 public:
  explicit OwnCgroup(const std::string& name) : account_(name) {
    back_ = OwnCgroupDir();
    if (back_.empty()) return;
    dir_ = fmt::format("{}/{}{}", back_, name, ::getpid());
    if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) return;
    std::ofstream(dir_ + "/cgroup.procs") << ::getpid();
    in_ = OwnCgroupDir() == dir_;
  }
  ~OwnCgroup() {
    if (dir_.empty()) return;
    std::ofstream(back_ + "/cgroup.procs") << ::getpid();
    if (auto parent = CgroupDir::Open(back_)) {
      (void)RemoveCgroup(*parent, dir_.substr(back_.size() + 1));
    }
  }
  OwnCgroup(const OwnCgroup&) = delete;
  OwnCgroup& operator=(const OwnCgroup&) = delete;

  // Whether the process is in it.
  bool In() const { return in_; }
  const std::string& Dir() const { return dir_; }

 private:
  OwnCgroupAccount account_;
  std::string back_, dir_;
  bool in_ = false;
};

// For a test program whose tests make the service's cgroup in their own
// process: the program runs in a cgroup of its own, which another run beside
// it does not share, and leaves the service's cgroup at its end.
class OwnCgroupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { own_ = std::make_unique<OwnCgroup>("juxtest"); }
  void TearDown() override {
    LeaveServiceCgroup();
    own_.reset();
  }

 private:
  std::unique_ptr<OwnCgroup> own_;
};

// Keeps CAP_NET_RAW alone, in every set, as `setpriv --inh-caps=-all
// --bounding-set=-all,+net_raw` starts a program of root: the uid 0 and
// that one capability (CapEff 0x2000). For a child process of a test.
inline bool KeepOnlyNetRaw() {
  for (int c = 0; c < 64; c++) {
    if (c != CAP_NET_RAW) (void)::prctl(PR_CAPBSET_DROP, c, 0, 0, 0);
  }
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = data[0].permitted = 1u << CAP_NET_RAW;
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace win::testing
