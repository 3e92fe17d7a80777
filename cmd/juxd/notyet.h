// The failure of an operation whose part of the service is not built in yet.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace jux::juxd {

inline base::Error notYet(std::string_view op) {
  return base::Errorf("{}: в этой сборке ещё не подключено", op);
}

}  // namespace jux::juxd
