// Path reports, which the health part queues for the site; until it lands
// they are not queued.
#include "cmd/juxd/daemon.h"

namespace jux::juxd {

void Daemon::reportPathVia(std::string_view, std::string_view, const core::Profile&) {}

void Daemon::reportPath(std::string_view cls, const core::Profile& p) {
  reportPathVia(cls, "direct", p);
}

}  // namespace jux::juxd
