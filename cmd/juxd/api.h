// The local API's side of the daemon: its router, the account hooks, the
// status reply and the telemetry route.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/account/account.h"
#include "internal/apiserver/account.h"
#include "internal/apiserver/invite.h"
#include "internal/apiserver/service.h"
#include "internal/apiserver/support.h"
#include "internal/engine/engine.h"
#include "lib/base/clock.h"

namespace jux::juxd {

// The firewall's kill-switch state as the status shows it: read at most
// every 10 s while the engine's state and reason stay the same.
class KillSwitchCache {
 public:
  explicit KillSwitchCache(base::Clock& clock) : clock_(clock) {}
  bool Get(const std::string& key);
  void Forget();

 private:
  base::Clock& clock_;
  std::mutex mu_;  // guards everything below, and the firewall read
  std::string key_;
  bool value_ = false;
  base::Time at_{};
};

// The account record the routes are registered with, and its adapters;
// they live as long as the router.
struct AccountRoutes {
  account::Account acct;
  apiserver::AccountOf<account::Account> routes{acct};
  apiserver::InviterOf<account::Account> invite{acct};
  apiserver::AccountServicesOf<account::Account> services{acct};
  apiserver::SupporterOf<account::Account> support{acct};
};

// A finding's detail with the public address hidden ("exit_ip").
std::string redactExitIP(std::string_view detail);
// The site has been silent, or the choice has been stuck, for over 12 s.
bool stuckOnline(base::Duration siteSilent, base::Time now, const engine::Snapshot& snap);

}  // namespace jux::juxd
