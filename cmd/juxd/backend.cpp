// The daemon as the local API's backend.
#include "cmd/juxd/daemon.h"
#include "internal/version/version.h"

namespace jux::juxd {

class Daemon::Backend : public apiserver::Backend {
 public:
  explicit Backend(Daemon& d) : d_(d) {}

  base::Result<std::string> Connect(const base::Context& ctx,
                                    const apiserver::ConnectRequest& req) override {
    return d_.Connect(ctx, req);
  }
  base::Status Disconnect(const base::Context& ctx) override { return d_.Disconnect(ctx); }
  base::Result<std::vector<core::Profile>> Profiles(const base::Context& ctx, bool refresh) override {
    return d_.loadProfiles(ctx, refresh);
  }
  apiserver::Status Status() override {
    apiserver::Status s;
    s.State = "offline";
    if (d_.eng) {
      engine::Snapshot snap = d_.eng->Snapshot();
      s.State = snap.State;
      s.Reason = snap.Reason;
      s.Detail = snap.Detail;
      s.Conflict = snap.Conflict;
      s.Resuming = snap.Resuming;
      if (snap.State == engine::Offline && !snap.Reason.empty() && snap.Reason != "stopped") {
        s.Error = snap.Detail;
      }
    }
    s.Version = std::string(version::kBuild);
    auto st = state::Load();
    s.LoggedIn = st && !st->AppToken.empty();
    if (d_.tel) s.Telemetry = d_.tel->Enabled();
    return s;
  }

 private:
  Daemon& d_;
};

Daemon::Daemon(const Options& opts, std::string dev_, int mtu_, std::shared_ptr<guard::Journal> j)
    : dev(std::move(dev_)),
      mtu(mtu_),
      journal(std::move(j)),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : base::RealClock()) {
  backend_ = std::make_unique<Backend>(*this);
}

Daemon::~Daemon() = default;

apiserver::Backend& Daemon::backend() { return *backend_; }

std::string Daemon::netKey() {
  netinfo::Info n = tel ? tel->CachedNetwork() : netinfo::Info{};
  return path::Key(n.Kind, n.ASN, n.Country);
}

}  // namespace jux::juxd
