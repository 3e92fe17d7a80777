// The current network: the default route and its interface, the kind of that
// interface, the public address with its country and autonomous system, and
// whether an IPv6 default route exists. Nothing here keeps state, logs or
// fails: every failure leaves a field empty, 0 or not found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/ip.h"
#include "lib/netio/tls.h"
#include "lib/win/dns_client.h"
#include "lib/win/iphelper_routes.h"

namespace jux::netinfo {

// Address families as the platform numbers them.
inline constexpr uint32_t kIPv4 = 2;
inline constexpr uint32_t kIPv6 = 23;

struct Info {
  std::string Kind = "unknown";  // "ethernet", "wifi", "mobile" or "unknown"
  std::string Iface;             // the default route's interface alias
  int64_t ASN = 0;
  std::string Country;  // two upper-case letters
  bool operator==(const Info&) const = default;
};

// The chosen default route of one family.
struct Route {
  base::IPAddr NextHop;
  uint64_t LUID = 0;
  uint32_t Index = 0;
  std::string Alias;
  bool Found = false;
};

// Describes the current network: up to 4 s for the public address and 3 s
// for its autonomous system.
Info Detect(const base::Context& ctx);

// The default route of family (kIPv4 or kIPv6): of the routes with prefix
// length 0 that are not loopback routes and whose interface is connected in
// that family, the one with the least route plus interface metric (the first
// on a tie); not found when the table cannot be read, nothing qualifies or
// the interface is a software loopback.
Route defaultRoute(uint32_t family);
Route DefaultRoute4();
// The alias of the IPv4 default route's interface; empty when there is none.
std::string DefaultRouteDev();
bool HasIPv6();
// The kind of the interface with this alias ("unknown" on any failure).
std::string kindOf(std::string_view alias);

// ---- the steps, over given facilities (tests use their own) ----

Route defaultRouteOn(win::IpHelperRoutes& iph, uint32_t family);
std::string kindOfOn(win::IpHelperRoutes& iph, std::string_view alias);

struct PublicAddress {
  std::string IP;
  std::string Country;
};
// The "ip=" and "loc=" lines of a trace body; the last of each wins.
PublicAddress parseTrace(std::string_view body);

// Where the trace is fetched and which roots its certificate must chain to.
struct TraceSource {
  std::string url;
  std::shared_ptr<const netio::CertPool> roots;  // null: the system's
};
TraceSource DefaultTraceSource();
// GETs the trace within 4 s through netx's plain dialer, reading at most 4096
// bytes of the body whatever the status.
PublicAddress publicAddress(const base::Context& ctx, const TraceSource& src);

struct ASNInfo {
  int64_t ASN = 0;
  std::string Country;
};
// One TXT answer of the IP-to-ASN zone: "<asn> [<asn>...] | <prefix> | <cc> | ...".
ASNInfo parseASN(std::string_view txt);
// The query name of an IPv4 address in the zone, or "" for any other text.
std::string asnQueryName(std::string_view ip, std::string_view zone);
inline constexpr std::string_view kASNZone = "origin.asn.cymru.com";
// Looks the address up through the DNS client within 3 s. The client must
// outlive a query that runs past the limit.
ASNInfo lookupASN(const base::Context& ctx, win::DnsClient& dns, std::string_view ip,
                  std::string_view zone = kASNZone);

struct Sources {
  win::IpHelperRoutes* iph;
  win::DnsClient* dns;
  TraceSource trace;
  std::string zone;
};
Info detectWith(const base::Context& ctx, const Sources& src);

}  // namespace jux::netinfo
