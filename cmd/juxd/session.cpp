// The session: one live tunnel.
#include "cmd/juxd/daemon.h"
#include "cmd/juxd/notyet.h"

namespace jux::juxd {

base::Result<std::shared_ptr<engine::Session>> Daemon::openSession(const base::Context&,
                                                                   const core::Profile&, bool) {
  return base::Fail(notYet("openSession"));
}

}  // namespace jux::juxd
