// The emulated Windows host. Each facility the system calls from Windows has
// an interface of its own (exactly the operations the system uses) and one
// implementation here that emulates it. Facilities whose state must outlive
// the process or be shared between juxd and juxctl keep it in a folder of
// their own under the host folder:
//
//   $JUX_WIN_HOST (default /var/lib/jux-win)
//     dpapi/machine.key    the machine's data-protection key (0600)
//
// Tests make a Host over a temporary folder of their own; the programs use
// DefaultHost(). A Host is safe for use from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lib/win/dpapi.h"

namespace win {

// The host folder: JUX_WIN_HOST when set and not empty, else /var/lib/jux-win.
std::string HostDir();

class Host {
 public:
  // Nothing is created until a facility needs it.
  explicit Host(std::string dir);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& Dir() const { return dir_; }

  // CryptProtectData / CryptUnprotectData in machine scope.
  DataProtection& MachineDataProtection();

 private:
  std::string dir_;
  std::once_flag dpapiOnce_;
  std::unique_ptr<DataProtection> dpapi_;
};

// The process-wide host over HostDir(), made on first use.
Host& DefaultHost();

}  // namespace win
