/*
 * Opens the transport for a profile: one with an AWG configuration goes to a replaceable,
 * process-wide opener, any other starts an engine. Engine options are first adjusted for the node
 * and for whitelist-only profiles, then narrowed to the fields the engine takes. The transport
 * errors and the context key of the error tracker are defined here too.
 */
#include <mutex>

#include "internal/transport/awg_transport.h"
#include "internal/transport/engine_transport.h"
#include "internal/transport/transport.h"
#include "lib/base/ip.h"
#include "lib/proxy/proxy.h"

namespace jux::transport {

const base::Error ErrClosed = base::Error::New("transport: путь закрыт");
const base::Error ErrPQ = base::Error::New("квантово-устойчивый путь не построился");
const base::Error ErrNoProtectSocket = base::Error::New("awg: у Bind нет сокета для protect");
const base::Error ErrNoDispatcher = base::Error::New("transport: у ядра нет диспетчера");
const base::Error ErrAWGNotBuilt =
    base::Error::New("transport: AmneziaWG-транспорт в этой сборке не собран");

// The address identifies the context entry; the value is not used.
const char ErrorTrackerKey = 0;

base::Context WithErrorTracker(const base::Context& ctx, ErrorFunc fn) {
  return ctx.WithValue(&ErrorTrackerKey, std::any(std::move(fn)));
}

// A null transport, or one that does not implement PQer, gives false.
bool IsPostQuantum(const Transport* t) {
  auto* pq = dynamic_cast<const PQer*>(t);
  return pq != nullptr && pq->PostQuantum();
}

namespace {

std::mutex awgMu;  // guards awgOpener
AWGOpener awgOpener = openAWG;

}  // namespace

void SetAWGOpener(AWGOpener opener) {
  std::lock_guard lk(awgMu);
  awgOpener = std::move(opener);
}

// The configuration is shared through a pointer, so the port goes into a copy. An endpoint that
// does not split into host and port leaves the whole profile as it was, Port included.
core::Profile withAWGPort(const core::Profile& p, int64_t port) {
  if (!p.AWG) return p;
  auto hp = base::SplitHostPort(p.AWG->Endpoint);
  if (!hp) return p;
  auto cfg = std::make_shared<core::AWGConfig>(*p.AWG);
  cfg->Endpoint = base::JoinHostPort(hp->first, std::to_string(port));
  core::Profile out = p;
  out.AWG = std::move(cfg);
  out.Port = port;
  return out;
}

OpenOptions engineOpenOptions(const core::Profile& p, OpenOptions opts,
                              const nodestate::Table& nodes) {
  // The table can switch fragmentation on but never off; the whitelist rule comes after it and so
  // wins.
  if (nodes.Frag(p)) opts.Frag = true;
  if (p.WLOnly) {
    // Whitelisted networks pass only the plainest traffic.
    opts.Frag = false;
    opts.Noise = false;
    opts.Mux = false;
  }
  return opts;
}

core::EngineOptions engineOptions(const OpenOptions& o) {
  return core::EngineOptions{
      .SocksPort = o.SocksPort,
      .LogLevel = o.LogLevel,
      .UseProfileRouting = o.UseProfileRouting,
      .Iface = o.Iface,
      .Mark = o.Mark,
      .Mux = o.Mux,
      .Frag = o.Frag,
      .FragPackets = o.FragPackets,
      .FragLength = o.FragLength,
      .FragInterval = o.FragInterval,
      .Noise = o.Noise,
      .IPv4Only = o.IPv4Only,
      .IPv6 = o.IPv6,
      .LowMem = o.LowMem,
  };
}

base::Result<TransportPtr> openEngine(const core::Profile& p, const OpenOptions& opts,
                                      proxy::InstanceOptions engineOpts) {
  ASSIGN_OR_RETURN(auto inst, core::Start(p, engineOptions(opts), engineOpts));
  return TransportPtr(std::make_unique<EngineTransport>(std::move(inst)));
}

base::Result<TransportPtr> Open(core::Profile p, OpenOptions opts) {
  if (p.AWG) {
    if (opts.AWGPort > 0 && !p.Own) p = withAWGPort(p, opts.AWGPort);
    AWGOpener opener;
    {
      // The opener is copied under the lock and called outside it, so a slow opening does not
      // block SetAWGOpener.
      std::lock_guard lk(awgMu);
      opener = awgOpener;
    }
    if (!opener) return base::Fail(ErrAWGNotBuilt);
    return opener(p, opts);
  }
  opts = engineOpenOptions(p, std::move(opts));
  p = core::RandomHopStart(p);
  return openEngine(p, opts);
}

}  // namespace jux::transport
