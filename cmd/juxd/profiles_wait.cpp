// Operations of the profiles part that the session needs before that part
// lands; it replaces them.
#include "cmd/juxd/daemon.h"

namespace jux::juxd {

bool Daemon::pickManual() { return false; }

}  // namespace jux::juxd
