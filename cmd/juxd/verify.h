// The checks that go through the computer's own network stack, so that with
// a session up their packets cross the adapter, the tunnel and the node.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/netio/tls.h"

namespace jux::juxd {

// Where the checks go. Two public hosts of different providers that answer
// 204 at "/generate_204", the first also over HTTPS, and a resolver's web
// front reached by address.
struct SystemChecks {
  std::string probe1 = "http://connectivitycheck.gstatic.com/generate_204";
  std::string probe2 = "http://cp.cloudflare.com/generate_204";
  std::string probe3 = "https://connectivitycheck.gstatic.com/generate_204";
  std::string tcp = "https://1.1.1.1/";
  std::string dnsName = "connectivitycheck.gstatic.com";

  // Tests replace the system's dialling, name lookup and trusted roots.
  netio::Dialer dial;
  std::function<base::Status(const base::Context&, std::string_view name)> lookup;
  std::shared_ptr<const netio::CertPool> roots;
  base::Clock* clock = nullptr;

  // The defaults with the program's settings JUX_CHECK_HOST1 and
  // JUX_CHECK_HOST2 (host names, or host:port for the plain-HTTP probes) and
  // JUX_CHECK_TCP_URL applied.
  static SystemChecks FromEnv(
      const std::function<std::optional<std::string>(std::string_view)>& env);
};

// One GET through a client of its own (no keep-alive, no proxy) within
// limit: redirects followed, a status below 500 passes.
base::Error systemGet(const base::Context& ctx, const SystemChecks& c, std::string_view url,
                       base::Duration limit);
// The same without following redirects; only want passes.
base::Error systemGetStatus(const base::Context& ctx, const SystemChecks& c,
                             std::string_view url, base::Duration limit, int want);

// The gate of a new path: one of three check pages must open. When none
// does, the TCP and DNS tests name the layer that failed.
base::Error verifyThroughSystem(const base::Context& ctx, const SystemChecks& c);
// The two plain-HTTP probes only, as a short second opinion.
base::Error quickConfirm(const base::Context& ctx, const SystemChecks& c);
// Joins the probes started so far, those that their check's return
// cancelled included; the process's exit cancels and joins them too.
void WaitProbes();

}  // namespace jux::juxd
