// Profiles from the site and connect requests.
#include "cmd/juxd/daemon.h"
#include "cmd/juxd/notyet.h"

namespace jux::juxd {

base::Result<engine::Profiles> Daemon::loadProfiles(const base::Context&, bool) {
  return base::Fail(notYet("loadProfiles"));
}

base::Result<core::Profile> Daemon::choose(const base::Context&, const engine::Profiles&,
                                           const std::string&) {
  return base::Fail(notYet("choose"));
}

base::Result<std::string> Daemon::Connect(const base::Context&, const apiserver::ConnectRequest&) {
  return base::Fail(notYet("connect"));
}

base::Status Daemon::Disconnect(const base::Context& ctx) {
  if (base::Error err = eng->Disconnect(ctx)) return base::Fail(err);
  return base::Ok();
}

void Daemon::dropProfiles() {
  std::lock_guard lk(mu);
  profiles.clear();
  fetched = {};
}

void Daemon::markProfilesStale() {
  std::lock_guard lk(mu);
  fetched = {};
}

base::Status Daemon::refreshPolicy(const base::Context&) { return base::Fail(notYet("refreshPolicy")); }

}  // namespace jux::juxd
