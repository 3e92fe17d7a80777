// Testing a profile: one request made through the proxy engine's local SOCKS5
// port, with its timings. The control tool runs the tests; the telemetry
// reporter reads their outcomes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"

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

// The pages the tests ask. Settings rather than constants, so that a
// deployment (or a test) points them elsewhere; set them before any test
// runs.
struct Pages {
  // An HTTPS page that answers 204 with an empty body.
  std::string Check = "https://www.gstatic.com/generate_204";
  // An HTTPS page that answers the caller's address as plain text.
  std::string ExitIP = "https://api.ipify.org/";
};
Pages DefaultPages();
void SetDefaultPages(Pages p);

// A limit of 0 means this.
inline constexpr base::Duration kDefaultLimit = base::seconds(8);
// What a test reads of a reply at most.
inline constexpr size_t kBodyBytes = 4096;
inline constexpr size_t kExitIPBytes = 64;

// GET url (empty: the default check page) through the SOCKS5 port
// 127.0.0.1:socksPort, on fresh connections, redirects followed, within limit.
Result Check(const base::Context& ctx, int64_t socksPort, std::string_view url,
             base::Duration limit);

// The exit-address page's first 64 bytes through the SOCKS5 port, as they
// came (not trimmed); its status is not looked at.
base::Result<std::string> ExitIP(const base::Context& ctx, int64_t socksPort, base::Duration limit);

// A connection to dest ("host:port") through 127.0.0.1:socksPort: SOCKS5
// without authentication, the destination always sent as a name. The
// exchange runs under ctx's deadline, else limit; the deadline is cleared on
// success.
base::Result<netio::ConnPtr> socksDial(const base::Context& ctx, int64_t socksPort,
                                       std::string_view dest, base::Duration limit);

// An error's text for a row or a message: empty for none, cut after 90 bytes
// with "…".
std::string shortErr(const base::Error& err);

}  // namespace jux::probe
