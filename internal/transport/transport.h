// A Transport is one open path to the network through one node: everything a
// tunnel, a check or a measurement sends goes through its Dial. Open picks the
// kind from the profile: the proxy engine in process ("proxy"), or an
// AmneziaWG device on a user-space stack ("awg").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/document.h"
#include "internal/core/instance.h"
#include "internal/core/profile.h"
#include "internal/nodestate/nodestate.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"

namespace jux::transport {

// Fixed errors, compared with base::Is.
extern const base::Error ErrClosed;  // "transport: путь закрыт"
extern const base::Error ErrPQ;  // "квантово-устойчивый путь не построился"
extern const base::Error ErrNoProtectSocket;  // "awg: у Bind нет сокета для protect"
extern const base::Error ErrNoDispatcher;  // "transport: у ядра нет диспетчера"
extern const base::Error ErrAWGNotBuilt;   // no AmneziaWG opener in this program

// Dial, Close and Kind may be called from any task at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // Ends the path; later calls do nothing.
  virtual base::Status Close() = 0;
  // One TCP stream or one UDP association ("udp") to "host:port".
  virtual base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                            std::string_view address) = 0;
  // "awg" or "proxy".
  virtual std::string Kind() const = 0;

  // The Dial as a plain dial function; the transport must outlive it.
  netio::Dialer AsDialer() {
    return [this](const base::Context& ctx, std::string_view network, std::string_view address) {
      return Dial(ctx, network, address);
    };
  }
};
using TransportPtr = std::unique_ptr<Transport>;

// Offered by paths that can run on post-quantum keys.
class PQer {
 public:
  virtual ~PQer() = default;
  virtual bool PostQuantum() const = 0;
};
bool IsPostQuantum(const Transport* t);

// Called for each socket of the AmneziaWG device before use.
using ProtectFunc = std::function<bool(int fd)>;

struct OpenOptions {
  std::string Iface;
  int64_t Mark = 0;
  int64_t SocksPort = 0;
  std::string LogLevel;
  bool UseProfileRouting = false;
  ProtectFunc Protect;
  bool Mux = false;
  bool Frag = false;
  bool DPIStrong = false;
  bool IPv4Only = false;
  bool IPv6 = false;
  std::string FragPackets;
  std::string FragLength;
  std::string FragInterval;
  bool Noise = false;
  int64_t AWGPort = 0;
  bool PQ = false;
  bool PQStrict = false;
  bool LowMem = false;
};

// The outcome of one health check.
struct Result {
  bool OK = false;
  base::Duration TTFB{};  // request sent to head and up to 4096 bytes of body read
  int Status = 0;         // 0 when no answer came
  base::Error Err;        // nil when OK
};

// A per-connection error reporter that the tunnel puts into a dial's context
// under ErrorTrackerKey; the engine calls it with failures of that connection
// learned after the dial.
using ErrorFunc = std::function<void(const base::Error&)>;
struct ErrorTracker {
  ErrorFunc fn;
  void SubmitError(const base::Error& err) const {
    if (fn) fn(err);
  }
};
// The context key; the value is an ErrorFunc.
extern const char ErrorTrackerKey;
base::Context WithErrorTracker(const base::Context& ctx, ErrorFunc fn);

// Opens the AmneziaWG kind; installed by the program that links it in.
using AWGOpener =
    std::function<base::Result<TransportPtr>(const core::Profile& p, const OpenOptions& opts)>;
void SetAWGOpener(AWGOpener opener);

// Opens a path for the profile; the caller owns the result and closes it.
base::Result<TransportPtr> Open(core::Profile p, OpenOptions opts);

// Whether devices of a and b are one peer to the node: both AmneziaWG or
// WireGuard profiles with the same own key and the same node key. The node
// keeps one endpoint and one session per peer, so of two such devices open
// at once only the one that spoke last is answered.
bool SamePeer(const core::Profile& a, const core::Profile& b);

// ---- the steps, for the tests ----

// Fragmentation from the node state, then whitelist-only turning off
// fragmentation, noise and multiplexing.
OpenOptions engineOpenOptions(const core::Profile& p, OpenOptions opts,
                              const nodestate::Table& nodes = nodestate::Default());
// The engine's options, field for field; AmneziaWG's stay behind.
core::EngineOptions engineOptions(const OpenOptions& opts);
// The AmneziaWG endpoint moved to port (host kept); unchanged when the
// endpoint does not split into host and port.
core::Profile withAWGPort(const core::Profile& p, int64_t port);
// Starts the engine for p and wraps it; engineOpts carries a test clock.
base::Result<TransportPtr> openEngine(const core::Profile& p, const OpenOptions& opts,
                                      proxy::InstanceOptions engineOpts = {});

}  // namespace jux::transport
