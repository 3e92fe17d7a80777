// What the per-program rules tell the choice of a path, until they land.
#include "cmd/juxd/race.h"

namespace jux::juxd {

std::string tradingOpen() { return ""; }

}  // namespace jux::juxd
