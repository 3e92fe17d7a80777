/*
 * Answers for the computer's name and the roaming folder from the host name and the environment.
 */
#include "lib/win/userenv.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace win {

base::Result<std::string> ComputerName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return base::Fail(base::FromErrno(errno, "GetComputerNameExW"));
  // gethostname may cut a long name without ending it.
  buf[sizeof buf - 1] = 0;
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

std::optional<std::string> RoamingAppData() {
  const char* env = std::getenv("APPDATA");
  if (!env || !*env) return std::nullopt;
  return std::string(env);
}

}  // namespace win
