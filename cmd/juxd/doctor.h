// The doctor's checks and the small network facts other parts read: the
// network fingerprint, the default gateway, whether the tunnel adapter
// carries its routes and its DNS servers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/profile.h"
#include "internal/resolve/resolve.h"
#include "internal/transport/transport.h"
#include "internal/trust/trust.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/win/iphelper_routes.h"

namespace jux::juxd {

// What the checks reach that cannot run here; null members use the
// system's. Tests set the ones they need.
struct DoctorHooks {
  // The site's host by the service's resolver.
  std::function<base::Result<resolve::Addrs>(const base::Context&, const std::string&)> lookup;
  std::function<resolve::Spoof(const base::Context&)> spoof;
  std::function<trust::Observation(const base::Context&, std::string_view host)> observe;
  // An IPv4 address of name by the system's own resolver.
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> systemLookup;
  // A path to the node as openTransport opens it for the node check.
  std::function<base::Result<transport::TransportPtr>(const core::Profile&)> openNode;
  // Told when a repair after sleep has ended.
  std::function<void()> resumeRepaired;
};

// Where the checks go; the program's settings JUX_SITE_HOST (the site's
// built-in host), JUX_EXITIP_URL (the page that tells the exit address, as
// juxctl's checks read it) and the check hosts of the verification override
// the defaults.
struct DoctorPages {
  std::string siteHost;
  std::string exitIP = "https://www.cloudflare.com/cdn-cgi/trace";
  std::string check;      // answers 204 over HTTPS at "/generate_204"
  std::string checkHost;  // the check page's host
};

DoctorPages doctorPagesFrom(const std::function<std::string(std::string_view)>& env);

// One GET through a client of its own within 8 s: any status passes as
// "код N"; the body is closed unread.
base::Result<std::string> headStatus(const base::Context& ctx, const std::string& url);
// The public address within 6 s: from a trace page's last "ip=" and "loc="
// lines ("ip loc"), or a page's whole answer when that is an address alone.
base::Result<std::string> exitAddress(const base::Context& ctx, const std::string& url);
// The last line of a command's output, white space trimmed.
std::string lastLine(std::string_view output);
// Whether arp's output names a real hardware address (not all zeros nor the
// broadcast address) and no unresolved entry.
bool neighborKnown(std::string_view arpOutput);
// Whether the router's address is in the ARP table.
bool gatewayNeighbor(const base::Context& ctx, const std::string& gateway);
// One echo request to the router, 2000 ms to wait: its output and failure.
std::pair<std::string, base::Error> pingOnce(const base::Context& ctx, const std::string& gateway);
// "host:port", an address with a colon in brackets.
std::string nodeAddress(const core::Profile& p);

// The IPv4 default route's gateway; "" with none, or an unspecified one.
std::string defaultGateway();
base::Result<win::Luid> tunLUID(const std::string& adapter);
// The adapter carries the tunnel's half default route 0.0.0.0/1.
bool tunnelRouted(const std::string& adapter);
// The adapter has a DNS server outside fec0::/10.
base::Error tunnelDNSSet(const std::string& adapter);

}  // namespace jux::juxd
