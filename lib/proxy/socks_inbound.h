// The SOCKS5 inbound (RFC 1928, with RFC 1929 user/password): CONNECT is
// routed and relayed; UDP ASSOCIATE opens a datagram socket on the listen
// address whose datagrams are routed one destination at a time; BIND is
// refused. Owns its listener and the tasks of its clients; Close ends them.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/task.h"
#include "lib/netio/conn.h"
#include "lib/netio/socket.h"
#include "lib/proxy/config.h"
#include "lib/proxy/logger.h"
#include "lib/proxy/router.h"
#include "lib/proxy/tracked_conn.h"
#include "lib/proxy/workers.h"

namespace proxy {

struct InboundEnv {
  // Hears the chosen outbound's protocol ("vless", "freedom", ...) once the
  // route is picked, before the outbound dials.
  using RouteFn = std::function<void(std::string_view protocol)>;
  // Routes and dials; the connection is tracked by the instance.
  std::function<base::Result<netio::ConnPtr>(const base::Context&, const RouteRequest&,
                                             const RouteFn&)>
      dial;
  std::shared_ptr<ConnRegistry> registry;
  bool sniffWithoutDomain = true;  // the router needs the sniffed protocol
  PolicyLevel policy;
  base::Clock* clock;
  const Logger* log;
};

class SocksHandshakeReader;

class SocksInbound {
 public:
  // Listens and starts accepting.
  static base::Result<std::unique_ptr<SocksInbound>> Start(const InboundConfig& cfg,
                                                           InboundEnv env);
  ~SocksInbound();
  netio::Addr Addr() const { return listener_->Addr(); }
  // Stops accepting and waits for every client task; the instance closes the
  // clients' connections first.
  void Close();

 private:
  // Threads kept parked between connections: enough for a browser's burst;
  // up to kMostParked while bursts keep needing them (connections that
  // linger for the server's time limits hold two threads each).
  static constexpr size_t kParkedThreads = 16;
  static constexpr size_t kMostParked = 256;
  static constexpr base::Duration kParkedLife = base::seconds(30);

  SocksInbound(const InboundConfig& cfg, InboundEnv env) : cfg_(cfg), env_(std::move(env)) {}
  // Accepts one client and serves it, once another task accepts the next.
  void acceptOne();
  void serve(netio::ConnPtr client);
  base::Status handshake(SocksHandshakeReader& r, netio::Conn& c, std::string& user);
  // sent: what the client sent after its request, before the reply.
  void connect(netio::ConnPtr client, RouteRequest req, std::span<const uint8_t> sent);
  void associate(netio::ConnPtr client, RouteRequest req);

  InboundConfig cfg_;
  InboundEnv env_;
  std::unique_ptr<netio::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // The accepting task, the clients' tasks and their relays' uploads.
  Workers workers_{Workers::Parking{
      .keep = kParkedThreads, .max = kMostParked, .idleLife = kParkedLife, .clock = env_.clock}};
  base::Once closeOnce_;
};

}  // namespace proxy
