// The proxy engine: a JSON configuration in (LoadConfig, config.h), an
// instance out, through which connections are opened in-process along the
// instance's own routing, and whose SOCKS inbounds serve local clients.
//
//   auto cfg = proxy::LoadConfig(json);          // refuses what it cannot speak
//   auto inst = proxy::Instance::New(*cfg);
//   (*inst)->Start();
//   auto conn = (*inst)->Dial(ctx, "tcp", "example.com:443");
//   (*inst)->Close();                           // ends every connection
//
// Dial, Close and the accessors may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/proxy/config.h"

namespace proxy {

extern const base::Error ErrNotStarted;      // "proxy: instance not started"
extern const base::Error ErrInstanceClosed;  // "proxy: instance closed"
extern const base::Error ErrBlocked;         // a blocking outbound refused the dial

// Receives the failures of one dialled connection: a failed outbound dial, a
// broken stream. Put into a dial's context with WithErrorReporter.
using ErrorReporter = std::function<void(const base::Error&)>;
base::Context WithErrorReporter(const base::Context& ctx, ErrorReporter report);

struct InstanceOptions {
  // Drives the policy's time limits and the DNS cache; real time when null.
  base::Clock* clock = nullptr;
};

class Logger;
class Resolver;
class Router;
class Outbound;
class SocksInbound;
class ConnRegistry;
struct RouteRequest;

class Instance {
 public:
  // Builds the outbounds, router and resolver; nothing listens yet.
  static base::Result<std::unique_ptr<Instance>> New(const Config& cfg, InstanceOptions opts = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Opens the inbounds. A failed start leaves nothing running.
  base::Status Start();
  // Stops the inbounds and ends every connection the instance opened or
  // accepted, at once. A second call does nothing.
  base::Status Close();

  // Opens a TCP stream (network "tcp", "tcp4", "tcp6") or a UDP association
  // with one destination ("udp", ...) to "host:port" through the routing, as
  // if it came from no inbound. Cancelling ctx aborts the dial; the
  // connection then lives until its owner or Close ends it.
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address);

  // The address an inbound listens on ("127.0.0.1:10808"), once started.
  std::optional<netio::Addr> InboundAddr(std::string_view tag) const;
  const Config& config() const { return cfg_; }

 private:
  Instance(const Config& cfg, InstanceOptions opts);
  // onRoute, when set, hears the chosen outbound's protocol before it dials.
  base::Result<netio::ConnPtr> dialRouted(
      const base::Context& ctx, const RouteRequest& req,
      const std::function<void(std::string_view protocol)>& onRoute = {});
  base::Result<Outbound*> build(size_t index, std::vector<int>& state);

  Config cfg_;
  base::Clock& clock_;
  std::unique_ptr<Logger> log_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Resolver> resolver_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;
  std::shared_ptr<ConnRegistry> registry_;
  base::Context ctx_;  // ends at Close; aborts dials in flight
  base::CancelFunc cancel_;

  mutable std::mutex mu_;  // guards everything below
  bool started_ = false;
  bool closed_ = false;
  std::vector<std::pair<std::string, std::unique_ptr<SocksInbound>>> inbounds_;
};

}  // namespace proxy
