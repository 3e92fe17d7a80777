/*
 * Looks up variables by name without regard to case, either in this process's environment or in a
 * map that tests fill. The map stores upper-case names, so setting, removing and reading agree on
 * one key.
 */
#include "lib/win/environment.h"

#include <unistd.h>

#include "lib/base/text.h"

extern char** environ;

namespace win {

namespace {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> Lookup(std::string_view name) override {
    if (name.empty()) return std::nullopt;
    // An exact name first, then any case, as GetEnvironmentVariable finds it.
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    for (char** e = environ; e && *e; e++) {
      std::string_view kv = *e;
      // The first equals sign ends the name, so a value may contain others: A=b=c gives b=c.
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::EqualFoldASCII(kv.substr(0, eq), name)) return std::string(kv.substr(eq + 1));
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> EmulatedEnvironment::Lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = vars_.find(base::ToUpperASCII(name));
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void EmulatedEnvironment::Set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  vars_[base::ToUpperASCII(name)] = std::string(value);
}

void EmulatedEnvironment::Unset(std::string_view name) {
  std::lock_guard lock(mu_);
  vars_.erase(base::ToUpperASCII(name));
}

Environment& SystemEnvironment() {
  // Not destroyed at exit, so code running during shutdown can still use it.
  static ProcessEnvironment* env = new ProcessEnvironment();
  return *env;
}

}  // namespace win
