// The SOCKS5 inbound (RFC 1928, with RFC 1929 user/password): CONNECT is
// routed and relayed; UDP ASSOCIATE opens a datagram socket on the listen
// address whose datagrams are routed one destination at a time; BIND is
// refused. Owns its listener and the tasks of its clients; Close ends them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// A carrier opened while its client's request is still on the way: the
// client's task runs Open while another reads the request; the request's
// dial takes the carrier, and a request that does not use it abandons it.
class CarrierAhead {
 public:
  using OpenFn = std::function<base::Result<netio::ConnPtr>(const base::Context&)>;
  // How long an open carrier waits for its request before it is closed: a
  // server waits only so long for the header after its accept (v2ray's
  // default is 4 s).
  static constexpr base::Duration kLife = base::seconds(1);

  CarrierAhead(const void* outbound, OpenFn open) : outbound_(outbound), open_(std::move(open)) {}
  // The outbound whose carrier this is.
  const void* For() const { return outbound_; }
  // Opens under ctx; what an abandoned open gets is closed.
  void Open(const base::Context& ctx);
  // Waits for the open: its connection, or its failure, which is the
  // request's. Nothing when it was abandoned.
  std::optional<base::Result<netio::ConnPtr>> Take();
  // Cancels the open, or closes what it opened.
  void Abandon();

 private:
  const void* outbound_;
  OpenFn open_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool done_ = false, abandoned_ = false;
  std::optional<base::Result<netio::ConnPtr>> result_;
  base::CancelFunc cancel_;
};

struct InboundEnv {
  // Hears the chosen outbound's protocol ("vless", "freedom", ...) once the
  // route is picked, before the outbound dials.
  using RouteFn = std::function<void(std::string_view protocol)>;
  // Routes and dials; the connection is tracked by the instance.
  // ahead, when set, is a carrier opened for this request before it came.
  std::function<base::Result<netio::ConnPtr>(const base::Context&, const RouteRequest&,
                                             const RouteFn&, CarrierAhead* ahead)>
      dial;
  // The carrier every CONNECT of a client with these inbound tag, user and
  // source would take, to open while its request is on the way; null when
  // routing may tell its requests apart or the carrier depends on the
  // destination. May be empty.
  std::function<std::shared_ptr<CarrierAhead>(const RouteRequest& known)> carrierAhead;
  std::shared_ptr<ConnRegistry> registry;
  bool sniffWithoutDomain = true;  // the router needs the sniffed protocol
  PolicyLevel policy;
  base::Clock* clock;
  const Logger* log;
};

class SocksHandshakeReader;

class SocksInbound {
 public:
  // Clients served with a carrier ahead at once: each holds a server
  // connection (until its life ends) and a second thread (until its request
  // comes), so clients that send a greeting and no request cannot make the
  // engine open more. Enough for a browser's burst; later clients wait for
  // their request as others do.
  static constexpr size_t kMostAhead = 16;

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
  struct Opening;
  enum class Request { kConnect, kAssociate, kDone };
  // A place among the kMostAhead clients with a carrier ahead, or false.
  bool takeAheadPlace();
  struct AheadSide;
  // Reads the request (readRequest, then beforeDial) on another task while
  // this one opens the carrier; nothing when no task could be had.
  std::optional<Request> readWhileOpening(SocksHandshakeReader& r, netio::Conn& client, Opening& o,
                                          const std::shared_ptr<CarrierAhead>& ahead);
  // Reads the request: a CONNECT's goes into o; a request it refuses is
  // answered here (kDone).
  Request readRequest(SocksHandshakeReader& r, netio::Conn& c, Opening& o);
  // A CONNECT's steps before its dial: the success reply when it goes first
  // (replyFirst, or to sniff), the client's first bytes and what sniffing
  // finds in them. False when the client is gone.
  bool beforeDial(netio::Conn& client, Opening& o, bool replyFirst);
  // Reads the client's first bytes, waiting a little for them.
  bool readFirst(netio::Conn& client, Opening& o);
  // ahead: a carrier opened for this request before it came.
  void connect(netio::ConnPtr client, Opening& o, CarrierAhead* ahead);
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
  std::atomic<size_t> aheadNow_{0};  // clients served with a carrier ahead
};

}  // namespace proxy
