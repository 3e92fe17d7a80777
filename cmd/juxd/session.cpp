// The session: one live tunnel, and the opening of transports that every road
// of the service shares.
#include "cmd/juxd/session.h"

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/notyet.h"
#include "internal/account/account.h"
#include "internal/netinfo/netinfo.h"
#include "internal/pathpolicy/pathpolicy.h"

namespace jux::juxd {

transport::OpenOptions transportOptions(const state::Tunnel& t, const OpenInputs& in) {
  transport::OpenOptions o;
  o.Iface = in.iface;
  o.Mark = kTransportMark;
  o.SocksPort = 0;
  o.LogLevel = in.level;
  o.UseProfileRouting = true;
  o.Mux = t.Mux && !t.GameMode;
  o.Frag = in.frag;
  o.DPIStrong = t.DPI == "strong";
  o.IPv4Only = account::EffectiveIPv4Only(in.hasIPv6Route, t);
  o.IPv6 = t.IPMode == "ipv6";
  o.FragPackets = t.FragPackets;
  o.FragLength = t.FragLength;
  o.FragInterval = t.FragInterval;
  o.Noise = in.noise;
  o.AWGPort = t.AWGPort;
  o.PQ = t.PQ;
  o.PQStrict = t.PQ && !in.manualPick;
  o.LowMem = false;
  return o;
}

state::Tunnel Daemon::tunnelSettings() {
  auto st = state::Load();
  return account::TunnelDefaults(st ? st->Tunnel : state::Tunnel{});
}

std::pair<bool, bool> Daemon::fragMode(const state::Tunnel& t) {
  std::optional<bool> override;
  {
    std::lock_guard lk(mu);
    override = fragOverride;
  }
  return pathpolicy::FragMode(override, t.GameMode, t.DPI, t.Noise,
                              [this] { return history && history->NeedsFrag(netKey()); });
}

base::Result<transport::TransportPtr> Daemon::openTransport(std::string_view level,
                                                            const core::Profile& p) {
  state::Tunnel t = tunnelSettings();
  auto [frag, noise] = fragMode(t);
  OpenInputs in{std::string(level), frag, noise, pickManual(), netinfo::DefaultRouteDev(),
                [] { return netinfo::HasIPv6(); }};
  return transport::Open(p, transportOptions(t, in));
}

base::Result<std::shared_ptr<engine::Session>> Daemon::openSession(const base::Context&,
                                                                   const core::Profile&, bool) {
  return base::Fail(notYet("openSession"));
}

}  // namespace jux::juxd
