// The doctor's checks and the diagnosis of failures.
#include "cmd/juxd/daemon.h"
#include "cmd/juxd/notyet.h"

namespace jux::juxd {

std::string Daemon::netFingerprint() { return ""; }

std::pair<engine::Reason, std::string> Daemon::diagnoseFailure(const base::Context&,
                                                               const engine::Reason&) {
  return {};
}

base::Error Daemon::repairNetwork(const base::Context&) { return notYet("repairNetwork"); }

}  // namespace jux::juxd
