// The engine's log: the document's level filters lines, which go to the
// process logger led by "proxy: ".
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
    base::LogLine("proxy: " + fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  LogLevel level_;
};

}  // namespace proxy
