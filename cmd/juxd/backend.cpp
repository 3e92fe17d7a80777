// The daemon as the local API's backend.
#include "cmd/juxd/daemon.h"
#include "internal/version/version.h"

namespace jux::juxd {

namespace {

base::Error notYet(std::string_view op) {
  return base::Errorf("{}: в этой сборке ещё не подключено", op);
}

}  // namespace

class Daemon::Backend : public apiserver::Backend {
 public:
  explicit Backend(Daemon& d) : d_(d) {}

  base::Result<std::string> Connect(const base::Context&, const apiserver::ConnectRequest&) override {
    return base::Fail(notYet("connect"));
  }
  base::Status Disconnect(const base::Context&) override { return base::Fail(notYet("disconnect")); }
  base::Result<std::vector<core::Profile>> Profiles(const base::Context&, bool) override {
    return base::Fail(notYet("loadProfiles"));
  }
  apiserver::Status Status() override {
    apiserver::Status s;
    s.State = "offline";
    s.Version = std::string(version::kBuild);
    auto st = state::Load();
    s.LoggedIn = st && !st->AppToken.empty();
    return s;
  }

 private:
  Daemon& d_;
};

Daemon::Daemon(Options& opts, std::string dev_, int mtu_, std::shared_ptr<guard::Journal> j)
    : dev(std::move(dev_)), mtu(mtu_), journal(std::move(j)), opts_(opts) {
  backend_ = std::make_unique<Backend>(*this);
}

Daemon::~Daemon() = default;

apiserver::Backend& Daemon::backend() { return *backend_; }

std::string Daemon::netKey() { return "unknown"; }

}  // namespace jux::juxd
