/*
 * Reports the path of the running executable in Windows form. A path set by a test wins; otherwise
 * it is worked out from the process's own link on each call. One process-wide object serves both
 * accessors, so what a test sets through one shows through the other.
 */
#include "lib/win/module.h"

#include <filesystem>

#include "lib/win/host.h"
#include "lib/win/processes.h"

namespace win {

namespace fs = std::filesystem;

namespace {

// This program as the emulated host's drives name it.
std::string ownPath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path drives = fs::weakly_canonical(HostDir() + "/drives", ec);
  if (!exe.empty() && !drives.empty()) {
    fs::path rel = exe.lexically_relative(drives);
    std::string r = rel.generic_string();
    // Accepts only a path below a one-letter drive folder: "C/JUX/juxd.exe" passes and becomes
    // "C:\JUX\juxd.exe", while "../x" lies outside the drives and falls through to the default.
    if (!rel.empty() && !r.starts_with("..") && r.size() > 2 && r[1] == '/') {
      std::string out = r.substr(0, 1) + ":";
      for (char c : r.substr(1)) out += c == '/' ? '\\' : c;
      return out;
    }
  }
  return "C:\\Program Files\\JUX\\juxd.exe";
}

}  // namespace

uint32_t EmulatedModule::GetModuleFileName(std::u16string* path) {
  std::lock_guard lock(mu_);
  // Tested before the fault, so a null path gives this code even while Fail is in force.
  if (path == nullptr) return kErrorInvalidParameter;
  if (fault_ != kNoError) return fault_;
  *path = Utf16(path_.empty() ? ownPath() : path_);
  return kNoError;
}

void EmulatedModule::SetPath(const std::string& path) {
  std::lock_guard lock(mu_);
  path_ = path;
}

void EmulatedModule::Fail(uint32_t code) {
  std::lock_guard lock(mu_);
  fault_ = code;
}

EmulatedModule& EmulatedHostModule() {
  static EmulatedModule* m = new EmulatedModule();  // lives for the process
  return *m;
}

Module& SystemModule() { return EmulatedHostModule(); }

}  // namespace win
