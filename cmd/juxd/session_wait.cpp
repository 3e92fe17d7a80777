// Operations of the session's part that trials need before that part lands;
// it replaces them.
#include "cmd/juxd/daemon.h"
#include "cmd/juxd/notyet.h"
#include "internal/account/account.h"

namespace jux::juxd {

state::Tunnel Daemon::tunnelSettings() {
  auto st = state::Load();
  return account::TunnelDefaults(st ? st->Tunnel : state::Tunnel{});
}

std::pair<bool, bool> Daemon::fragMode(const state::Tunnel&) { return {false, false}; }

base::Result<transport::TransportPtr> Daemon::openTransport(std::string_view,
                                                            const core::Profile&) {
  return base::Fail(notYet("openTransport"));
}

}  // namespace jux::juxd
