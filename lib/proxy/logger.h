// The engine's log: the document's level filters lines, which go to the
// process logger led by "proxy: ", once: a line that is one of the engine's
// errors names the engine already.
#pragma once

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/proxy/config.h"

namespace proxy {

class Logger {
 public:
  explicit Logger(LogLevel level = LogLevel::kWarning) : level_(level) {}
  bool Enabled(LogLevel l) const { return level_ != LogLevel::kNone && l >= level_; }

  template <typename... Args>
  void Logf(LogLevel l, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(l)) return;
    constexpr std::string_view kPrefix = "proxy: ";
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    if (!line.starts_with(kPrefix)) line.insert(0, kPrefix);
    base::LogLine(line);
  }

 private:
  LogLevel level_;
};

}  // namespace proxy
