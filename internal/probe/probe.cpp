#include "internal/probe/probe.h"

namespace jux::probe {

bool Result::OK() const { return !Err && Status >= 1 && Status <= 499; }

}  // namespace jux::probe
