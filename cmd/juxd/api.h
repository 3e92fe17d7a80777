// The local API's side of the daemon: its router, the account hooks, the
// status reply and the telemetry route.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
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
// every 10 s while the engine's state and reason stay the same. The read
// starts a program and can take long on a busy machine, so one caller reads
// at a time, outside the lock: while it re-reads a known state the others
// get the last answer; after a change of state or a Forget they wait for a
// read that began after it.
class KillSwitchCache {
 public:
  explicit KillSwitchCache(base::Clock& clock, std::function<bool()> read = {});
  bool Get(const std::string& key);
  void Forget();

 private:
  base::Clock& clock_;
  std::function<bool()> read_;
  std::mutex mu_;  // guards everything below
  std::condition_variable readDone_;
  std::string key_;
  bool value_ = false;
  base::Time at_{};        // when value_ was read; zero: not usable
  bool reading_ = false;   // a read is under way
  uint64_t begun_ = 0;     // reads begun so far; a read's number is begun_ after it began
  uint64_t stored_ = 0;    // the number of the read value_ came from
  uint64_t usable_ = 0;    // reads numbered below this began before the last Forget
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
