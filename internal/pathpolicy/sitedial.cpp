/*
 * Opens one connection to a site, directly if that works and through the tunnel otherwise. The
 * direct attempt and the name lookup run under short limits within the caller's context, while the
 * tunnel dial has a limit of its own. The first error is kept and returned when the split table
 * rules the tunnel out or no session is left; once the tunnel has been tried, its error is
 * returned instead.
 */
#include "internal/pathpolicy/pathpolicy.h"
#include "lib/base/ip.h"
#include "lib/base/log.h"

namespace jux::pathpolicy {

namespace {

constexpr base::Duration kDirectLimit = base::seconds(4);
constexpr base::Duration kLookupLimit = base::seconds(5);
// The site client's own overall limit: a tunnel dial that hangs must not
// keep its task and socket once the request has long given up.
constexpr base::Duration kTunnelLimit = base::seconds(25);

}  // namespace

base::Result<netio::ConnPtr> SiteDial(const base::Context& ctx, std::string_view network,
                                      std::string_view address, const TransportGetter& current,
                                      split::Table* table, bool viaCDN, const SiteNet& net) {
  base::Clock& clock = net.clock ? *net.clock : base::RealClock();
  auto dial = [&](const base::Context& c) {
    return net.dial ? net.dial(c, network, address) : resolve::DialContext(c, network, address);
  };
  auto lookup = [&](const base::Context& c, const std::string& host) {
    return net.lookup ? net.lookup(c, host) : resolve::Lookup(c, host);
  };
  auto session = [&]() -> std::shared_ptr<transport::Transport> {
    return current ? current() : nullptr;
  };

  base::Error direct;
  if (viaCDN) {
    direct = base::Error::New("через CDN — сразу туннелем");
    // Without the table, even a domain listed as direct may go through the tunnel.
    table = nullptr;
  } else {
    // With no tunnel to fall back on, the direct dial is not cut short at four seconds.
    if (!session()) return dial(ctx);
    auto [dctx, cancel] = base::WithTimeout(ctx, kDirectLimit, clock);
    base::ScopedCancel stop(cancel);
    auto conn = dial(dctx);
    if (conn) return conn;
    direct = conn.error();
    base::Logf("сайт напрямую не вышло, через туннель: {}", direct);
  }

  // Keeps the name if the lookup fails or finds nothing; the tunnel is then asked for the name
  // itself.
  std::string target(address);
  if (auto hp = base::SplitHostPort(address)) {
    const auto& [host, port] = *hp;
    if (table && table->MatchDomain(host)) return base::Fail(direct);
    if (!base::ParseAddr(host)) {
      auto [lctx, cancel] = base::WithTimeout(ctx, kLookupLimit, clock);
      base::ScopedCancel stop(cancel);
      auto ips = lookup(lctx, host);
      if (ips && !ips->empty()) {
        // The address checked against the table is the same one the tunnel is asked to dial.
        const base::IPAddr& ip = ips->front();
        target = base::JoinHostPort(ip.String(), port);
        if (table && table->Direct(ip)) return base::Fail(direct);
      }
    }
  }

  // Asked again, because the session may have ended during the direct attempt and the lookup.
  auto tr = session();
  if (!tr) return base::Fail(direct);
  auto [tctx, cancel] = base::WithTimeout(ctx.Detached(), kTunnelLimit, clock);
  base::ScopedCancel stop(cancel);
  auto conn = tr->Dial(tctx, "tcp", target);
  if (!conn) {
    base::Logf("сайт через туннель тоже не вышло: {}", conn.error());
    return base::Fail(conn.error());
  }
  return conn;
}

}  // namespace jux::pathpolicy
