// Ranking and racing candidates.
#include "cmd/juxd/daemon.h"
#include "cmd/juxd/notyet.h"

namespace jux::juxd {

base::Result<core::Profile> Daemon::alternative(const base::Context&, const engine::Profiles&,
                                                const core::Profile&) {
  return base::Fail(notYet("alternative"));
}

}  // namespace jux::juxd
