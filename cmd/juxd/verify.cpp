// Verification through the system's own network stack.
#include "cmd/juxd/daemon.h"
#include "cmd/juxd/notyet.h"

namespace jux::juxd {

base::Error Daemon::verifyThroughSystem(const base::Context&) { return notYet("verifyThroughSystem"); }

}  // namespace jux::juxd
