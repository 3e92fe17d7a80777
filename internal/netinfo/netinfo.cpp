/*
 * Describes the current network by its interface, country and autonomous system number. detectWith
 * chains the steps: the route table gives the interface, an HTTPS trace gives the public address
 * and country, and that address feeds a DNS TXT query for the number. A step that fails gives an
 * empty value instead of an error, so the remaining steps go on with what is known. The functions
 * ending in "On" and detectWith take their system interfaces as arguments, and thin wrappers pass
 * the real ones.
 */
#include "internal/netinfo/netinfo.h"

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "internal/netx/netx.h"
#include "lib/base/chan.h"
#include "lib/base/task.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"
#include "lib/netio/http_client.h"
#include "lib/win/processes.h"

namespace jux::netinfo {

namespace {

constexpr base::Duration kTraceLimit = base::seconds(4);
constexpr base::Duration kASNLimit = base::seconds(3);
constexpr size_t kTraceBodyLimit = 4096;
constexpr std::string_view kTraceURL = "https://www.cloudflare.com/cdn-cgi/trace";

}  // namespace

// Picks the connected default route with the lowest sum of route metric and interface metric. A
// route metric of 0 on an interface of 25 costs 25 and beats 10 on an interface of 20, which costs
// 30.
Route defaultRouteOn(win::IpHelperRoutes& iph, uint32_t family) {
  std::vector<win::MibIpForwardRow2> table;
  if (iph.GetIpForwardTable2(family, &table) != win::kNoError) return {};
  const win::MibIpForwardRow2* best = nullptr;
  uint64_t bestCost = 0;
  for (const auto& r : table) {
    if (r.prefixLength != 0 || r.loopback) continue;
    win::MibIpInterfaceRow ifrow;
    ifrow.family = family;
    ifrow.interfaceLuid = r.interfaceLuid;
    ifrow.interfaceIndex = r.interfaceIndex;
    // Without the connected check, a route left on an unplugged adapter could win by its low
    // metric.
    if (iph.GetIpInterfaceEntry(&ifrow) != win::kNoError || !ifrow.connected) continue;
    uint64_t cost = uint64_t(r.metric) + ifrow.metric;
    if (best == nullptr || cost < bestCost) {  // strict: the first of equal costs stays
      // Points into table, which must stay unchanged until the fields are copied out below.
      best = &r;
      bestCost = cost;
    }
  }
  if (best == nullptr) return {};

  Route out;
  win::MibIfRow2 ifentry;
  ifentry.interfaceLuid = best->interfaceLuid;
  ifentry.interfaceIndex = best->interfaceIndex;
  // If this lookup fails, the route still counts as found but has an empty alias, for which
  // kindOfOn answers "unknown".
  if (iph.GetIfEntry2(&ifentry) == win::kNoError) {
    if (ifentry.type == win::kIfTypeSoftwareLoopback) return {};
    out.Alias = win::Utf8(ifentry.alias);
  }
  out.NextHop = best->nextHop;
  out.LUID = best->interfaceLuid;
  out.Index = best->interfaceIndex;
  out.Found = true;
  return out;
}

// Goes from the friendly name to an index, from the index to a LUID, and from the LUID to the
// interface type. A failure at any of these steps gives "unknown".
std::string kindOfOn(win::IpHelperRoutes& iph, std::string_view alias) {
  if (alias.empty()) return "unknown";
  std::vector<win::IpAdapterAddresses> adapters;
  if (iph.GetAdaptersAddresses(0, &adapters) != win::kNoError) return "unknown";
  uint32_t index = 0;
  for (const auto& a : adapters) {
    if (win::Utf8(a.friendlyName) == alias) {
      // ifIndex is 0 on an adapter without IPv4, which then has only its IPv6 index.
      index = a.ifIndex != 0 ? a.ifIndex : a.ipv6IfIndex;
      break;
    }
  }
  if (index == 0) return "unknown";
  win::Luid luid = 0;
  if (iph.ConvertInterfaceIndexToLuid(index, &luid) != win::kNoError) return "unknown";
  win::MibIfRow2 row;
  row.interfaceLuid = luid;
  if (iph.GetIfEntry2(&row) != win::kNoError) return "unknown";
  switch (row.type) {
    case win::kIfTypeEthernet:
      return "ethernet";
    case win::kIfTypeIeee80211:
      return "wifi";
    case win::kIfTypePpp:
    case win::kIfTypeWwanPp:
    case win::kIfTypeWwanPp2:
      return "mobile";
    default:
      return "unknown";
  }
}

Route defaultRoute(uint32_t family) { return defaultRouteOn(win::SystemIpHelperRoutes(), family); }
Route DefaultRoute4() { return defaultRoute(kIPv4); }
std::string DefaultRouteDev() { return DefaultRoute4().Alias; }
bool HasIPv6() { return defaultRoute(kIPv6).Found; }
std::string kindOf(std::string_view alias) { return kindOfOn(win::SystemIpHelperRoutes(), alias); }

PublicAddress parseTrace(std::string_view body) {
  PublicAddress out;
  for (const auto& raw : base::Split(body, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ip") out.IP = std::string(value);
    if (key == "loc") out.Country = base::ToUpper(value);
  }
  return out;
}

TraceSource DefaultTraceSource() { return {std::string(kTraceURL), nullptr}; }

PublicAddress publicAddress(const base::Context& parent, const TraceSource& src) {
  auto [ctx, cancel] = base::WithTimeout(parent, kTraceLimit);
  base::ScopedCancel guard(cancel);
  netio::TransportOptions topts;
  topts.dial = [](const base::Context& c, std::string_view network, std::string_view address) {
    return netx::DialContext(c, network, address);
  };
  topts.tls.roots = src.roots;
  // The client serves a single request, so a connection kept open would have no further use.
  topts.disable_keep_alives = true;
  netio::ClientOptions copts;
  copts.transport = std::make_shared<netio::Transport>(std::move(topts));
  copts.timeout = kTraceLimit;
  netio::Client client(std::move(copts));

  auto resp = client.Get(ctx, src.url);
  if (!resp) return {};
  std::string body;
  uint8_t buf[1024];
  while (body.size() < kTraceBodyLimit) {
    // Caps the total, not just one read: after 3500 bytes, only 596 more are asked for.
    size_t want = std::min(sizeof buf, kTraceBodyLimit - body.size());
    auto n = resp->body->Read(std::span<uint8_t>(buf, want));
    // A read error drops what has arrived so far, so a half-received body is not parsed.
    if (!n) return {};
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(buf), *n);
  }
  resp->body->Close();
  return parseTrace(body);
}

ASNInfo parseASN(std::string_view txt) {
  auto parts = base::Split(txt, "|");
  if (parts.size() < 3) return {};
  auto words = base::Fields(base::TrimSpace(parts[0]));
  if (words.empty()) return {};
  int64_t asn = 0;
  const std::string& w = words[0];
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), asn);
  // from_chars stops quietly at the first non-digit, so the end is compared too; otherwise
  // "64500x" would pass as 64500.
  if (ec != std::errc() || end != w.data() + w.size()) return {};
  return {asn, base::ToUpper(base::TrimSpace(parts[2]))};
}

std::string asnQueryName(std::string_view ip, std::string_view zone) {
  auto addr = base::ParseAddr(ip);
  if (!addr || !addr->Unmap().Is4()) return "";
  auto b = addr->Unmap().As4();
  return fmt::format("{}.{}.{}.{}.{}", b[3], b[2], b[1], b[0], zone);
}

ASNInfo lookupASN(const base::Context& parent, win::DnsClient& dns, std::string_view ip,
                  std::string_view zone) {
  std::string name = asnQueryName(ip, zone);
  if (name.empty()) return {};
  auto [ctx, cancel] = base::WithTimeout(parent, kASNLimit);
  base::ScopedCancel guard(cancel);

  // The query cannot be interrupted: it answers into a channel that outlives
  // this call when the limit passes first.
  auto answer = std::make_shared<base::Chan<std::string>>(1);
  // The task may still run after lookupASN has returned, so it holds its own copies of answer and
  // name. dns is held by reference and must outlive the query.
  base::Go([answer, name, &dns] {
    std::vector<win::DnsRecord> records;
    std::string first;
    if (dns.DnsQuery(name, win::kDnsTypeTxt, &records) == win::kNoError && !records.empty()) {
      // One TXT record may be split into several strings, which are joined without a separator to
      // restore the text. Only the first record is used.
      first = base::Join(records[0].strings, "");
    }
    // Sent even when the query failed: the empty string wakes the receiver at once instead of
    // leaving it to wait out the limit. With room for one value and one sender, the task does not
    // block here if nobody receives.
    answer->TrySend(std::move(first));
  });
  auto txt = answer->Recv(ctx);
  if (!txt || txt->empty()) return {};
  return parseASN(*txt);
}

Info detectWith(const base::Context& ctx, const Sources& src) {
  Info info;
  Route r = defaultRouteOn(*src.iph, kIPv4);
  if (r.Found) {
    info.Kind = kindOfOn(*src.iph, r.Alias);
    info.Iface = r.Alias;
  }
  // The trace and the lookup run one after the other, since the second needs the first's address,
  // so their limits add up to 7 s.
  PublicAddress pub = publicAddress(ctx, src.trace);
  info.Country = pub.Country;
  if (!pub.IP.empty()) {
    ASNInfo a = lookupASN(ctx, *src.dns, pub.IP, src.zone);
    if (a.ASN > 0) {
      info.ASN = a.ASN;
      // The country from the trace takes precedence. The one from the lookup only fills a gap, and
      // only when it came with a valid number.
      if (info.Country.empty()) info.Country = a.Country;
    }
  }
  return info;
}

Info Detect(const base::Context& ctx) {
  return detectWith(ctx, {&win::SystemIpHelperRoutes(), &win::SystemDnsClient(),
                          DefaultTraceSource(), std::string(kASNZone)});
}

}  // namespace jux::netinfo
