// Keeps the system's own TLS connections from being intercepted with
// certificates of the national (state) root authority, which the machine's
// trust store may accept because its root was installed there. Also finds
// where that authority is trusted on the machine, and probes who issued the
// certificate a host presents. Stateless; safe from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/tls.h"
#include "lib/win/environment.h"
#include "lib/win/filesystem.h"
#include "lib/win/registry.h"

namespace jux::trust {

// The refusal of a chain that holds a national-authority certificate.
extern const base::Error ErrStateCert;

// A copy of base (or a new configuration) whose connection check first runs
// the base's own check, then VerifyConnection. Roots and all else stay.
netio::TLSConfig Config(const netio::TLSConfig* base = nullptr);
inline netio::TLSConfig Config(const netio::TLSConfig& base) { return Config(&base); }

// ErrStateCert when any certificate of a verified chain, or else of the
// peer's chain, belongs to the national authority.
base::Status VerifyConnection(const netio::ConnectionState& cs);

// The name test: subject and issuer common names and organisations against
// the national authority's names, in any case. Null gives false.
bool IsStateCert(const netio::Certificate* c);

// The intercepting security product a certificate names ("Kaspersky",
// "Dr.Web", ...), or "".
std::string Interceptor(const netio::Certificate* c);

// Where the national authority is trusted: "система", "пользователь Windows",
// "Яндекс Браузер (встроены)", in that order, each when found.
std::vector<std::string> Stores();
std::vector<std::string> SystemStateCA();

// The hosts whose certificates the checks watch: the service's own site and
// two large public sites. A fresh copy on each call.
std::vector<std::string> SiteCertHosts();

struct Observation {
  std::string host;
  std::string issuer;  // "<issuer org> / <issuer CN>", or the CN alone
  bool state = false;  // a national-authority certificate was presented
  std::string error;   // the dial or handshake failure; "" on success
};
// A handshake to port 443 of host (6 s to connect, no verification, host as
// server name); never fails.
Observation Observe(const base::Context& ctx, std::string_view host);

// A handshake to address (5 s to connect, no verification, the given server
// name): the first intercepting product named by the peer's chain, or "".
base::Result<std::string> ObserveInterceptor(const base::Context& ctx, std::string_view address,
                                             std::string_view serverName);

// ---- the steps, over given facilities (tests use their own) ----

// "host:port", an IPv6 literal in brackets.
std::string observeAddress(std::string_view host, std::string_view port);
Observation observeAt(const base::Context& ctx, std::string_view host, std::string_view port);

bool regHasState(win::Registry& reg, win::Hive hive, const std::string& key);
bool machineHasState(win::Registry& reg);
bool usersHaveState(win::Registry& reg);
bool yandexInstalled(win::Environment& env, win::FileSystem& fs);
std::vector<std::string> storesWith(win::Registry& reg, win::Environment& env, win::FileSystem& fs);

}  // namespace jux::trust
