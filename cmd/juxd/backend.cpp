// The daemon as the local API's backend.
#include "cmd/juxd/daemon.h"
#include "cmd/juxd/api.h"
#include "cmd/juxd/race.h"
#include "cmd/juxd/trial.h"
#include "cmd/juxd/session.h"
#include "cmd/juxd/health.h"
#include "internal/version/version.h"

namespace jux::juxd {

// Puts the daemon behind the local API's interfaces and fixes the order in which it starts and
// ends. Backend keeps no state of its own: its calls pass straight to the Daemon it refers to,
// which also owns it. The constructor creates the context that ends background work, and stopTasks
// cancels it and waits before the destructor takes the records apart.
class Daemon::Backend : public apiserver::Backend,
                        public apiserver::Switcher,
                        public apiserver::OwnLister,
                        public apiserver::ConnLister,
                        public apiserver::HistoryLister {
 public:
  explicit Backend(Daemon& d) : d_(d) {}

  base::Result<std::string> Connect(const base::Context& ctx,
                                    const apiserver::ConnectRequest& req) override {
    return d_.Connect(ctx, req);
  }
  base::Status Disconnect(const base::Context& ctx) override { return d_.Disconnect(ctx); }
  base::Result<std::string> Switch(const base::Context& ctx, const std::string& name) override {
    return d_.Switch(ctx, name);
  }
  std::vector<apiserver::OwnServer> OwnServers() override { return d_.OwnServers(); }
  base::Result<std::vector<core::Profile>> Profiles(const base::Context& ctx, bool refresh) override {
    return d_.loadProfiles(ctx, refresh);
  }
  apiserver::Status Status() override { return d_.Status(); }
  std::vector<apiserver::Conn> Connections() override { return d_.Connections(); }
  std::vector<apiserver::Visit> History() override { return d_.History(); }
  void ClearHistory() override { d_.ClearHistory(); }

 private:
  Daemon& d_;
};

Daemon::Daemon(const Options& opts, std::string dev_, int mtu_, std::shared_ptr<guard::Journal> j)
    : dev(std::move(dev_)),
      mtu(mtu_),
      journal(std::move(j)),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : base::RealClock()) {
  // Safe to pass a half-built daemon here, as Backend only stores the reference.
  backend_ = std::make_unique<Backend>(*this);
  ksCache = std::make_unique<KillSwitchCache>(clock_);
  std::tie(ending_, end_) = base::WithCancel(base::Context::Background());
}

Daemon::~Daemon() {
  stopTasks();
  // Reset by hand, and only after stopTasks, so no background task can still be using these
  // records.
  health_.reset();
  sessions_.reset();
  trials_.reset();
  races_.reset();
}

void Daemon::stopTasks() {
  // Cancelled before the waits below, so that tasks watching ending_ can return.
  end_();
  // Background tasks of these records lock mu and touch nodes, which are
  // declared after them and so would go first.
  if (eng) eng->Stop();
  tasks_.Wait();
  prof.wait();
}

apiserver::Backend& Daemon::backend() { return *backend_; }

std::string Daemon::netKey() {
  // Without tel the key is built from a default Info, so callers still get one.
  netinfo::Info n = tel ? tel->CachedNetwork() : netinfo::Info{};
  return path::Key(n.Kind, n.ASN, n.Country);
}

}  // namespace jux::juxd
