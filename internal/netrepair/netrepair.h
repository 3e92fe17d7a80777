// Leftovers of tunnel programs that died without cleaning up (a system proxy
// pointing at a local proxy that no longer runs, half-default routes into an
// adapter that is down, DNS servers and NRPT rules on addresses of a gone
// virtual adapter, Teredo on, the DNS client stopped): Take reads a snapshot
// of the configuration, Diagnose finds the issues in it, Fix repairs them.
//
// Also the things that silently break the tunnel from outside: antivirus
// products (Dr.Web above all) that filter the network or intercept TLS, and
// block filters that other tunnel programs' kill switches left in the
// filtering platform. Those are only named, never repaired.
//
// Everything here is synchronous, keeps no state between calls and holds no
// lock; two callers may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/profile.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace jux::netrepair {

// ---- snapshot, diagnosis and repair ----

using Kind = std::string;
inline const Kind kDeadProxy = "dead_proxy";
inline const Kind kStaleRoute = "stale_route";
inline const Kind kDeadDNS = "dead_dns";
inline const Kind kDeadNRPT = "dead_nrpt";
inline const Kind kTeredo = "teredo";
inline const Kind kDNSCacheOff = "dnscache_off";

struct Issue {
  std::string Kind;    // one of the kinds above
  std::string Target;  // what the fix acts on
  std::string Detail;  // the sentence for the user and the log
  bool operator==(const Issue&) const = default;
};

struct Route {
  std::string Prefix;  // as Windows writes it
  int64_t Index = 0;   // interface index
};

struct Iface {
  std::string Name;  // interface alias
  bool Up = false;
};

struct NRPTRule {
  std::string Name;
  std::string Namespace;  // the rule's namespaces joined by ","
  std::vector<std::string> Servers;
};

struct ProxyState {
  bool Enabled = false;
  std::string Server;  // the setting as stored
};

struct NetState {
  ProxyState Proxy;  // of the first user whose proxy is on
  std::vector<Route> Routes;
  std::map<int64_t, Iface> Ifaces;                      // by interface index
  std::map<std::string, std::vector<std::string>> DNS;  // alias -> servers, both families
  std::vector<NRPTRule> NRPT;
  std::map<int, bool> Listening;  // local port -> something accepts on it
  std::string OwnAlias;           // this service's adapter
  bool Teredo = false;
  bool DNSCacheOff = false;
};

// Fails when PowerShell cannot run or fails, or its output is not the
// snapshot; registry failures only leave the proxy out.
base::Result<NetState> Take(const base::Context& ctx, const std::string& ownAlias);
// Pure: no input or output.
std::vector<Issue> Diagnose(const NetState& s);
// One line per issue, in order: "исправлено: " or "не вышло: " and the
// detail. Never stops early.
std::vector<std::string> Fix(const base::Context& ctx, const std::vector<Issue>& issues);

// ---- security products and foreign filters ----

struct Blocker {
  std::string Provider;  // as the export writes it
  std::string Name;      // display name of its first counted filter
  int Blocks = 0;
  bool operator==(const Blocker&) const = default;
};

// A probe of one TLS target (host and port, server name): the intercepting
// product the peer's chain names, "" when none. trust::ObserveInterceptor
// is one.
using InterceptProbe = std::function<base::Result<std::string>(
    const base::Context& ctx, std::string_view hostPort, std::string_view serverName)>;

inline constexpr char kDrWebServiceName[] = "Dr.Web (сетевые службы)";

// The first name, trimmed and in its own case, that names Dr.Web; "".
std::string DrWebProduct(const std::vector<std::string>& names);
// names, with kDrWebServiceName appended when a Dr.Web service runs and the
// list names no Dr.Web product.
std::vector<std::string> WithDrWebService(std::vector<std::string> names, bool serviceRuns);
// The Security Center's antivirus products.
base::Result<std::vector<std::string>> SecurityProducts(const base::Context& ctx);
bool DrWebRunning();
bool DrWebFirewallRunning();
std::string DrWebExclusionAdvice(const std::string& exePath);
std::string InterceptAdvice(const std::string& product, const std::string& exePath);
// The first product a probe reports over the profiles' distinct TLS targets,
// at most `limit` probes; "" when none.
std::string FirstInterceptor(const base::Context& ctx, const std::vector<core::Profile>& profiles,
                             int limit, const InterceptProbe& probe);
// Other vendors' block filters on the connect layers, most filters first.
base::Result<std::vector<Blocker>> ForeignBlockers(const base::Context& ctx);
base::Result<std::vector<Blocker>> ParseWFPFilters(std::istream& in);

// ---- the steps, open for tests ----

// The dead-tunnel address ranges.
const std::vector<std::string>& deadRanges();
std::optional<int> localProxyPort(std::string_view setting);
bool deadLocal(std::string_view address);

struct userProxy {
  std::string sid;
  ProxyState state;
};
// The users whose hives are loaded, in the registry's order.
std::vector<userProxy> userProxies();
base::Status disableDeadProxies();
// A TCP connection to 127.0.0.1:port succeeds within 400 ms.
bool listening(int port);

// PowerShell's standard output; on failure its trimmed standard error, or
// the failure itself. The 30 s limit runs on clock.
struct PSResult {
  std::string out;
  base::Error err;
};
PSResult ps(const base::Context& ctx, const std::string& script,
            base::Clock& clock = base::RealClock());
std::string psQuote(std::string_view text);
// The snapshot script's output read into s (routes, interfaces, DNS, NRPT,
// Teredo, DNS client); "netrepair: снимок: " and the cause on failure.
base::Status readSnapshot(std::string_view out, NetState& s);

bool serviceRunning(const std::string& name);
bool drWebServiceRunning();
bool foreignBlock(std::string_view provider, std::string_view layer, std::string_view action);

}  // namespace jux::netrepair
