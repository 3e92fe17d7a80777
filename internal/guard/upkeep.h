// Upkeep of the session's routes and removal of leftovers: putting back the
// tracked routes that the system or another program removed, and clearing
// what a session left behind without a journal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/guard/calls.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"

namespace jux::guard {

struct Restored {
  std::vector<std::string> routes;  // "0.0.0.0/1 via 0.0.0.0"
  base::Error err;                  // the first failure; every route is tried
};
// Re-adds the tracked routes that are missing. Routes on an adapter that is
// gone, and routes through a gateway that is no longer the physical default
// one, are not put back.
Restored EnsureRoutes();

// Removes our filtering-platform objects, the adapter's half routes and its
// DNS servers; what was removed, joined by ", ". Never fails.
std::string Sweep(std::string_view adapter);

// The adapter's DNS servers less the site-local ones; empty on any failure.
std::vector<base::IPAddr> dnsOf(Luid luid);

}  // namespace jux::guard
