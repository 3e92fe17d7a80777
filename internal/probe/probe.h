// Testing a profile: the outcome of one request made through the proxy
// engine's local SOCKS5 port. The control tool runs the tests; the telemetry
// reporter reads their outcomes.
#pragma once

#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace jux::probe {

// One test's outcome.
struct Result {
  base::Duration Handshake{};  // the SOCKS5 set-up of the request's last connection
  base::Duration TTFB{};       // from just before the request to the end of its body
  int Status = 0;              // the HTTP status; 0 when there was no reply
  std::string ExitIP;          // the node's exit address, when asked for and found
  base::Error Err;             // nil on success

  // No error and a status from 1 to 499: a reply of 500 or more means the
  // path reached a node that does not work.
  bool OK() const;
};

}  // namespace jux::probe
