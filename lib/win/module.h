// The running program's own executable (GetModuleFileNameW with no module):
// its full path as Windows names it. EmulatedModule answers a path that tests
// set; otherwise the Windows path of this program when it runs from the
// emulated host's drives (<host>/drives/C/JUX/juxd.exe is "C:\JUX\juxd.exe"),
// else "C:\Program Files\JUX\juxd.exe".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "lib/win/win_errors.h"

namespace win {

class Module {
 public:
  virtual ~Module() = default;
  virtual uint32_t GetModuleFileName(std::u16string* path) = 0;
};

// Safe for use from several tasks.
class EmulatedModule : public Module {
 public:
  uint32_t GetModuleFileName(std::u16string* path) override;

  void SetPath(const std::string& path);
  // Every call fails with code; kNoError stops it.
  void Fail(uint32_t code);

 private:
  std::mutex mu_;  // guards everything below
  std::string path_;  // empty: the program's own
  uint32_t fault_ = kNoError;
};

Module& SystemModule();
EmulatedModule& EmulatedHostModule();

}  // namespace win
