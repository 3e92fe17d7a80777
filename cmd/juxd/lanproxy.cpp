// The session's LAN proxy: other devices of the local network use the tunnel
// through it. The login goes to the proxy only, never to the log.
#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/session.h"
#include "internal/account/account.h"
#include "internal/netinfo/netinfo.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"
#include "lib/win/iphelper_routes.h"
#include "lib/win/processes.h"

namespace jux::juxd {

namespace {

constexpr int kLanPort = 10809;
constexpr base::Duration kLanAddrFresh = std::chrono::seconds(30);

}  // namespace

// The address at which other devices reach the proxy: the first IPv4 address
// of the default route's interface, else its name, else nothing before the port.
std::string lanAddrOn(win::IpHelperRoutes& iph, int port) {
  netinfo::Route r = netinfo::defaultRouteOn(iph, netinfo::kIPv4);
  if (!r.Found) return fmt::format(":{}", port);
  std::vector<win::IpAdapterAddresses> adapters;
  if (iph.GetAdaptersAddresses(0, &adapters) == 0) {
    for (const auto& a : adapters) {
      if (win::Utf8(a.friendlyName) != r.Alias) continue;
      for (const base::Prefix& u : a.unicastAddresses) {
        base::IPAddr ip = u.Addr().Unmap();
        if (ip.Is4()) return fmt::format("{}:{}", ip.String(), port);
      }
      break;
    }
  }
  return fmt::format("{}:{}", r.Alias, port);
}

std::string Daemon::lanAddr(int port) { return lanAddrOn(win::SystemIpHelperRoutes(), port); }

std::string Daemon::lanAddrCached(int port) {
  SessionState& ss = sessions();
  std::lock_guard lk(ss.lanMu);
  base::Time now = clock_.Now();
  if (port == ss.lanPort && now - ss.lanAt < kLanAddrFresh) return ss.lanText;
  ss.lanText = lanAddr(port);
  ss.lanPort = port;
  ss.lanAt = now;
  return ss.lanText;
}

void Session::startProxy() {
  auto st = state::Load();
  if (!st || !st->LanProxy.Enabled) return;
  int port = st->LanProxy.Port == 0 ? kLanPort : st->LanProxy.Port;
  std::shared_ptr<transport::Transport> t;
  {
    std::lock_guard lk(d.mu);
    t = tr;
  }
  auto started = lanproxy::Start(fmt::format("0.0.0.0:{}", port), st->LanProxy.User,
                                 st->LanProxy.Pass,
                                 dialOf(t), d.sessions().lanOptions);
  if (!started) {
    base::Logf("прокси для сети: {}", started.error());
    return;
  }
  std::shared_ptr<lanproxy::Server> fresh = *started;
  std::vector<std::string> servers = account::DNSServers(Daemon::tunnelSettings());
  if (!servers.empty()) fresh->SetDNS(dnsUpstream(servers.front()));
  {
    std::unique_lock lk(d.mu);
    if (closed) {
      lk.unlock();
      (void)fresh->Close();
      return;
    }
    if (proxy) (void)proxy->Close();
    proxy = fresh;
  }
  base::Logf("прокси для сети: {}", d.lanAddr(port));
}

void Session::stopProxy() {
  std::shared_ptr<lanproxy::Server> p;
  {
    std::lock_guard lk(d.mu);
    p.swap(proxy);
  }
  if (p) (void)p->Close();
}

}  // namespace jux::juxd
