// What the network hints tell the ranking of paths, until they land.
#include "cmd/juxd/race.h"

namespace jux::juxd {

bool drWebRunning() { return false; }

}  // namespace jux::juxd
