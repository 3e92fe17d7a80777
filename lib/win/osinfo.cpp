/*
 * Answers RtlGetVersion from values that tests can set, under one mutex. A call is counted before
 * its argument is checked, so refused calls count as well. A bad argument takes precedence over a
 * status set by Fail, and info is left untouched in both cases. SystemOsInfo hands out the shared
 * emulated instance.
 */
#include "lib/win/osinfo.h"

namespace win {

constexpr uint32_t kVerPlatformWin32NT = 2;

uint32_t EmulatedOsInfo::RtlGetVersion(OsVersionInfo* info) {
  std::lock_guard lock(mu_);
  calls_++;
  if (info == nullptr || info->osVersionInfoSize != kOsVersionInfoSize) {
    return kStatusInvalidParameter;
  }
  if (fail_ != kStatusSuccess) return fail_;
  info->majorVersion = major_;
  info->minorVersion = minor_;
  info->buildNumber = build_;
  info->platformId = kVerPlatformWin32NT;
  info->csdVersion.clear();
  return kStatusSuccess;
}

void EmulatedOsInfo::SetVersion(uint32_t major, uint32_t minor, uint32_t build) {
  std::lock_guard lock(mu_);
  major_ = major;
  minor_ = minor;
  build_ = build;
}

void EmulatedOsInfo::Fail(uint32_t status) {
  std::lock_guard lock(mu_);
  fail_ = status;
}

int EmulatedOsInfo::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

EmulatedOsInfo& EmulatedHostOsInfo() {
  static EmulatedOsInfo* os = new EmulatedOsInfo();  // lives for the whole process
  return *os;
}

OsInfo& SystemOsInfo() { return EmulatedHostOsInfo(); }

}  // namespace win
