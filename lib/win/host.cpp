/*
 * Finds the host folder and hands out one process-wide Host over it, whose data protection is made
 * on first request.
 */
#include "lib/win/host.h"

#include <cstdlib>

namespace win {

std::string HostDir() {
  const char* env = std::getenv("JUX_WIN_HOST");
  if (env && *env) return env;
  return "/var/lib/jux-win";
}

Host::Host(std::string dir) : dir_(std::move(dir)) {}
Host::~Host() = default;

DataProtection& Host::MachineDataProtection() {
  // Concurrent first callers wait here until the one construction is done.
  std::call_once(dpapiOnce_, [this] { dpapi_ = NewEmulatedDataProtection(dir_ + "/dpapi"); });
  return *dpapi_;
}

Host& DefaultHost() {
  static Host* host = new Host(HostDir());  // lives for the whole process
  return *host;
}

}  // namespace win
