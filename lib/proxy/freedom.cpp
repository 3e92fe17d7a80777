// The direct outbound ("freedom"): connects to the destination itself, after
// resolving a name as its domainStrategy asks.
#include <algorithm>

#include "lib/proxy/dns.h"
#include "lib/proxy/outbound.h"

namespace proxy {
namespace {

// The defaults change nothing: an empty redirectHost or a zero redirectPort leaves that part of
// the destination alone, so a redirect may replace just the port.
struct FreedomSettings {
  std::string strategy = "AsIs";
  std::string redirectHost;
  uint16_t redirectPort = 0;
};

class Freedom : public Outbound {
 public:
  Freedom(FreedomSettings s, const OutboundEnv& env)
      : s_(std::move(s)), dial_(env.dial), resolver_(env.resolver), log_(env.log) {}

  // Works on a copy of the destination, redirected first and resolved second, so a redirect to a
  // name is itself subject to the strategy.
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) override {
    Destination d = dest;
    if (!s_.redirectHost.empty()) d.host = s_.redirectHost;
    if (s_.redirectPort != 0) d.port = s_.redirectPort;
    std::string_view network = NetworkName(d.network);
    // An IP address needs no lookup, and AsIs hands the name to the dialer unresolved.
    if (!d.IsDomain() || s_.strategy == "AsIs") return dial_(ctx, network, d.Address());

    const std::string& st = s_.strategy;
    // Decides what a failed lookup means: a Force strategy fails the dial, while a Use strategy
    // logs the error and dials by name.
    bool force = st.starts_with("Force");
    bool want4 = st.find("IPv4") != std::string::npos || st == "UseIP" || st == "ForceIP";
    bool want6 = st.find("IPv6") != std::string::npos || st == "UseIP" || st == "ForceIP";
    auto ips = resolver_.Lookup(ctx, d.host, want4, want6);
    if (!ips) {
      if (force) return base::Fail(ips.error());
      log_.Logf(LogLevel::kInfo, "direct: {}; the system resolves it", ips.error());
      return dial_(ctx, network, d.Address());
    }
    if (st.ends_with("v6v4")) {
      std::stable_partition(ips->begin(), ips->end(), [](const IP& ip) { return !ip.v4; });
    } else if (st.ends_with("v4v6")) {
      std::stable_partition(ips->begin(), ips->end(), [](const IP& ip) { return ip.v4; });
    }
    base::Error last;
    // Addresses are tried one after another and the first that connects wins. If none does, the
    // caller gets the error of the last attempt.
    for (const IP& ip : *ips) {
      auto c = dial_(ctx, network, JoinHostPort(ip.String(), d.port));
      if (c) return c;
      last = c.error();
      // Once the context is done, further attempts would only fail too.
      if (ctx.Done()) break;
    }
    return base::Fail(last);
  }

 private:
  FreedomSettings s_;
  netio::Dialer dial_;
  // The resolver and the logger are held by reference, so both must outlive this object.
  Resolver& resolver_;
  const Logger& log_;
};

}  // namespace

// Validates everything up front, so a bad setting is reported with its config path before any
// outbound is built.
base::Result<OutboundBuilder> ParseFreedom(const OutboundConfig& config, std::string_view where) {
  FreedomSettings s;
  const auto& js = config.settings;
  static const char* kStrategies[] = {"AsIs",      "UseIP",       "UseIPv4",    "UseIPv6",
                                      "UseIPv4v6", "UseIPv6v4",   "ForceIP",    "ForceIPv4",
                                      "ForceIPv6", "ForceIPv4v6", "ForceIPv6v4"};
  // An explicit null counts as absent and keeps the default.
  if (auto it = js.find("domainStrategy"); it != js.end() && !it->is_null()) {
    if (!it->is_string())
      return base::Fail(base::Errorf("proxy: {}.domainStrategy: must be a string", where));
    s.strategy = it->get<std::string>();
    // The match is exact and case-sensitive: "useip" is refused.
    if (std::none_of(std::begin(kStrategies), std::end(kStrategies),
                     [&](const char* k) { return s.strategy == k; }))
      return base::Fail(
          base::Errorf("proxy: {}.domainStrategy: unknown strategy {}", where, Quoted(s.strategy)));
  }
  if (auto it = js.find("redirect"); it != js.end() && !it->is_null()) {
    if (!it->is_string())
      return base::Fail(base::Errorf("proxy: {}.redirect: must be a string", where));
    std::string r = it->get<std::string>();
    auto hp = SplitHostPort(r);
    if (!hp)
      return base::Fail(base::Errorf("proxy: {}.redirect: {} is not host:port", where, Quoted(r)));
    s.redirectHost = hp->first == "0.0.0.0" ? "" : hp->first;
    s.redirectPort = hp->second;
  }
  for (const char* k : {"fragment", "noises"})
    if (auto it = js.find(k); it != js.end() && !it->is_null())
      return base::Fail(base::Errorf(
          "proxy: {}.{}: is not supported on the direct outbound; use streamSettings.finalmask",
          where, k));
  // A numeric 0 is accepted because it asks for nothing; any other value is refused, null
  // included.
  if (auto it = js.find("proxyProtocol"); it != js.end() && !(it->is_number() && *it == 0))
    return base::Fail(base::Errorf("proxy: {}.proxyProtocol: is not supported", where));
  // The settings are captured by value, so the builder can run after config is gone, and more than
  // once.
  return OutboundBuilder([s](const OutboundEnv& env) -> base::Result<std::unique_ptr<Outbound>> {
    return std::make_unique<Freedom>(s, env);
  });
}

}  // namespace proxy
