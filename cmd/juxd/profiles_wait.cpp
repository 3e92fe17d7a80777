// Operations of the profiles part that the session and the races need
// before that part lands; it replaces them.
#include "cmd/juxd/daemon.h"

namespace jux::juxd {

bool Daemon::pickManual() { return false; }

void Daemon::setPick(bool, const std::string&, const std::string&) {}

std::pair<engine::Profiles, bool> Daemon::replaceDead(const base::Context&,
                                                      const engine::Profiles&) {
  return {{}, false};
}

}  // namespace jux::juxd
