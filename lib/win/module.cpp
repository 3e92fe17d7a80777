#include "lib/win/module.h"

#include "lib/win/processes.h"

namespace win {

uint32_t EmulatedModule::GetModuleFileName(std::u16string* path) {
  std::lock_guard lock(mu_);
  if (path == nullptr) return kErrorInvalidParameter;
  if (fault_ != kNoError) return fault_;
  *path = Utf16(path_);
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
