/*
 * Builds a proxy from its configuration, runs its SOCKS inbounds and routes their connections to
 * outbounds. New prepares the router, the resolver and the outbounds, Start opens the listeners,
 * and Close ends it for good. Inbounds, Dial and the resolver's own queries meet in dialRouted,
 * which works only between Start and Close: it picks an outbound, dials through it and wraps the
 * result so that Close can end it. mu_ guards the started and closed flags and the inbounds, and
 * cancelling ctx_ aborts dials under way.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "lib/netio/socket.h"
#include "lib/proxy/dns.h"
#include "lib/proxy/logger.h"
#include "lib/proxy/mux.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/router.h"
#include "lib/proxy/socks_inbound.h"
#include "lib/proxy/tracked_conn.h"

namespace proxy {

const base::Error ErrNotStarted = base::Error::New("proxy: instance not started");
const base::Error ErrInstanceClosed = base::Error::New("proxy: instance closed");

namespace {

// Only the address of this matters: it is a context key that no other code can collide with.
const char kReporterKey = 0;

ErrorReporter reporterOf(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kReporterKey);
  if (!v) return nullptr;
  // The pointer form of any_cast gives null on another type instead of throwing, so a missing or
  // foreign value means no reporter.
  const auto* r = std::any_cast<ErrorReporter>(v);
  return r ? *r : nullptr;
}

base::Status setInt(int fd, int level, int opt, int value, std::string_view name) {
  if (setsockopt(fd, level, opt, &value, sizeof value) != 0)
    return base::Fail(base::FromErrno(errno, fmt::format("setsockopt {}", name)));
  return base::Ok();
}

// The OS dial of an outbound, with its sockopt applied.
netio::Dialer systemDialer(const OutboundConfig& oc) {
  netio::DialOptions opts;
  // A copy, which the control callback captures by value, because it runs on later dials when this
  // function has long returned.
  const SockoptConfig so = oc.stream.sockopt;
  opts.bind_device = so.iface;
  opts.local_address = oc.sendThrough;
  opts.control = [so](int fd, std::string_view network, std::string_view) -> base::Status {
    if (so.mark != 0)
      RETURN_IF_ERROR(setInt(fd, SOL_SOCKET, SO_MARK, static_cast<int>(so.mark), "SO_MARK"));
    // The buffers are asked to be 4 MiB (4 << 20). A refusal is ignored, as the socket works with
    // smaller ones, whereas a failed SO_MARK above is returned as an error.
    if (network.starts_with("udp")) {
      // mKCP and QUIC send in bursts of a window; the defaults drop them.
      (void)setInt(fd, SOL_SOCKET, SO_RCVBUF, 4 << 20, "SO_RCVBUF");
      (void)setInt(fd, SOL_SOCKET, SO_SNDBUF, 4 << 20, "SO_SNDBUF");
      return base::Ok();
    }
    if (!network.starts_with("tcp")) return base::Ok();
    // tcpNoDelay needs no call: every TCP socket the dialer opens has it.
    if (so.tcpKeepAliveIdle > 0 || so.tcpKeepAliveInterval > 0)
      RETURN_IF_ERROR(setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"));
    // The two timings matter only with SO_KEEPALIVE on, hence the call before them. A value of 0
    // or less leaves the system's default.
    if (so.tcpKeepAliveIdle > 0)
      RETURN_IF_ERROR(setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, so.tcpKeepAliveIdle, "TCP_KEEPIDLE"));
    if (so.tcpKeepAliveInterval > 0)
      RETURN_IF_ERROR(
          setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, so.tcpKeepAliveInterval, "TCP_KEEPINTVL"));
    return base::Ok();
  };
  return netio::SystemDialer(std::move(opts));
}

}  // namespace

// The reporter travels in the context to dialRouted, which calls it when a dial fails and hands it
// to the tracked connection. It must be stored as exactly an ErrorReporter, or reporterOf will not
// find it.
base::Context WithErrorReporter(const base::Context& ctx, ErrorReporter report) {
  return ctx.WithValue(&kReporterKey, std::any(std::move(report)));
}

Instance::Instance(const Config& cfg, InstanceOptions opts)
    : cfg_(cfg),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      log_(std::make_unique<Logger>(cfg.log.level)),
      registry_(std::make_shared<ConnRegistry>()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Instance::~Instance() { (void)Close(); }

base::Result<std::unique_ptr<Instance>> Instance::New(const Config& cfg, InstanceOptions opts) {
  if (cfg.outbounds.empty()) return base::Fail(base::Errorf("proxy: no outbounds"));
  std::unique_ptr<Instance> in(new Instance(cfg, opts));
  ASSIGN_OR_RETURN(in->router_, Router::New(in->cfg_));
  // The resolver's callback keeps this bare pointer, which is fine because the Instance owns the
  // resolver.
  Instance* self = in.get();
  // Made before the outbounds, since build hands each of them a reference to it. Its queries go
  // through dialRouted, so they are routed like other traffic and fail with ErrNotStarted until
  // Start has run.
  in->resolver_ = std::make_unique<Resolver>(
      in->cfg_.dns,
      [self](const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<netio::ConnPtr> {
        RouteRequest req;
        ASSIGN_OR_RETURN(
            req.dest, Destination::Parse(network.starts_with("udp") ? Network::kUDP : Network::kTCP,
                                         address));
        // Lets routing rules single out the resolver's own queries by their tag.
        req.inboundTag = self->cfg_.dns.tag;
        return self->dialRouted(ctx, req);
      },
      in->clock_, *in->log_);
  // Sized beforehand, because build fills the slots out of order when one outbound is carried by
  // another.
  in->outbounds_.resize(in->cfg_.outbounds.size());
  // The marks for build: 0 is untouched, 1 is being built, 2 is done.
  std::vector<int> state(in->cfg_.outbounds.size(), 0);
  for (size_t i = 0; i < in->cfg_.outbounds.size(); i++) RETURN_IF_ERROR(in->build(i, state));
  return in;
}

// Builds outbound i after the one that carries it (dialerProxy).
base::Result<Outbound*> Instance::build(size_t i, std::vector<int>& state) {
  if (state[i] == 2) return outbounds_[i].get();
  // Meeting a 1 means the chain has come back to an outbound still being built. If A dials through
  // B and B through A, build(A) marks A and calls build(B), which calls build(A) again and stops
  // here. An outbound naming itself ends the same way.
  if (state[i] == 1) return base::Fail(base::Errorf("proxy: dialerProxy chain loops"));
  state[i] = 1;
  const OutboundConfig& oc = cfg_.outbounds[i];
  netio::Dialer dial;
  if (!oc.stream.sockopt.dialerProxy.empty()) {
    size_t j = 0;
    while (j < cfg_.outbounds.size() && cfg_.outbounds[j].tag != oc.stream.sockopt.dialerProxy) j++;
    if (j == cfg_.outbounds.size())
      return base::Fail(
          base::Errorf("proxy: no outbound {}", Quoted(oc.stream.sockopt.dialerProxy)));
    ASSIGN_OR_RETURN(Outbound * carrier, build(j, state));
    // A carried outbound dials straight through its carrier, past the router. The pointer stays
    // good because the carrier is finished, mux wrapper included, before build returns it, and its
    // slot is not filled again.
    dial = [carrier](const base::Context& ctx, std::string_view network,
                     std::string_view address) -> base::Result<netio::ConnPtr> {
      ASSIGN_OR_RETURN(
          Destination d,
          Destination::Parse(network.starts_with("udp") ? Network::kUDP : Network::kTCP, address));
      return carrier->Dial(ctx, d);
    };
  } else {
    dial = systemDialer(oc);
  }
  OutboundEnv env{oc, std::move(dial), *resolver_, clock_, *log_};
  auto ob = oc.build(env);
  if (!ob) return base::Fail(base::Errorf("proxy: outbound {}", Quoted(oc.tag)).Wrap(ob.error()));
  outbounds_[i] = std::move(*ob);
  // Hysteria2 carries each connection on a QUIC stream of its own already.
  if (oc.mux.enabled && oc.protocol != "freedom" && oc.protocol != "blackhole" &&
      oc.protocol != "hysteria")
    outbounds_[i] = std::make_unique<MuxOutbound>(std::move(outbounds_[i]), oc.mux);
  // Set only after the mux wrapper is in place, so an outbound that asks for this one later gets
  // the wrapped form.
  state[i] = 2;
  return outbounds_[i].get();
}

base::Status Instance::Start() {
  // Held for the whole of Start. A client that connects early waits in dialRouted for the lock and
  // then finds the instance started, or is refused if Start failed.
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(ErrInstanceClosed);
  if (started_) return base::Ok();
  // The inbounds gather here and reach inbounds_ only when all of them run. If one fails, those
  // before it are closed and started_ stays false, so Start can be called again.
  std::vector<std::pair<std::string, std::unique_ptr<SocksInbound>>> started;
  for (const auto& ic : cfg_.inbounds) {
    InboundEnv env;
    env.dial = [this](const base::Context& ctx, const RouteRequest& req,
                      const InboundEnv::RouteFn& onRoute) { return dialRouted(ctx, req, onRoute); };
    env.registry = registry_;
    env.sniffWithoutDomain = router_->UsesProtocol();
    env.policy = cfg_.policy.ForLevel(ic.userLevel);
    env.clock = &clock_;
    env.log = log_.get();
    auto in = SocksInbound::Start(ic, std::move(env));
    if (!in) {
      for (auto& [tag, s] : started) s->Close();
      return base::Fail(in.error());
    }
    log_->Logf(LogLevel::kInfo, "inbound {} listening on {}", ic.tag, (*in)->Addr().address);
    started.emplace_back(ic.tag, std::move(*in));
  }
  inbounds_ = std::move(started);
  started_ = true;
  return base::Ok();
}

base::Status Instance::Close() {
  std::vector<std::pair<std::string, std::unique_ptr<SocksInbound>>> inbounds;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    // Moved out so that they are closed without mu_. A connection of theirs may be in dialRouted,
    // which needs that lock.
    inbounds = std::move(inbounds_);
  }
  // Cancelling comes first, so dials under way give up before the open connections and then the
  // listeners are closed.
  cancel_();
  registry_->CloseAll();
  for (auto& [tag, in] : inbounds) in->Close();
  return base::Ok();
}

std::optional<netio::Addr> Instance::InboundAddr(std::string_view tag) const {
  std::lock_guard lk(mu_);
  for (const auto& [t, in] : inbounds_)
    if (t == tag) return in->Addr();
  // Also the answer before Start and after Close, when inbounds_ is empty.
  return std::nullopt;
}

base::Result<netio::ConnPtr> Instance::Dial(const base::Context& ctx, std::string_view network,
                                            std::string_view address) {
  // Only the prefix counts, so "tcp4" and "udp6" pass. Anything else is taken for TCP here and
  // refused on the next line.
  Network n = network.starts_with("udp") ? Network::kUDP : Network::kTCP;
  if (!network.starts_with("udp") && !network.starts_with("tcp"))
    return base::Fail(base::Errorf("proxy: unknown network {}", Quoted(network)));
  ASSIGN_OR_RETURN(Destination dest, Destination::Parse(n, address));
  RouteRequest req;
  req.dest = dest;
  if (dest.IsDomain()) req.domain = dest.host;
  return dialRouted(ctx, req);
}

base::Result<netio::ConnPtr> Instance::dialRouted(
    const base::Context& ctx, const RouteRequest& req,
    const std::function<void(std::string_view protocol)>& onRoute) {
  {
    // The lock covers the check alone. Dials can take long, and a lookup for the route may come
    // back into this function through the resolver, which would deadlock with mu_ held.
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(ErrInstanceClosed);
    if (!started_) return base::Fail(ErrNotStarted);
  }
  // The route comes first, before the dial's context is made: an inbound
  // that answers its client once the route is known waits for no more.
  // Closing the instance aborts the dial, and a lookup the route needs, as
  // its caller's cancel would.
  struct DialContext {
    const base::Context& caller;
    const base::Context& instance;
    std::optional<base::Context> ctx;
    base::CancelFunc cancel;
    uint64_t hook = 0;
    // Makes the dial's context on first use and returns the same one afterwards. It is a child of
    // the caller's context, and the hook on the instance's context cancels it too, so either side
    // can end the dial.
    const base::Context& Get() {
      if (!ctx) {
        auto [c, f] = base::WithCancel(caller);
        ctx = std::move(c);
        cancel = std::move(f);
        hook = instance.OnDone(cancel);
      }
      return *ctx;
    }
    // Takes the hook off the instance's context, which would otherwise gather one for each dial.
    // This runs after a successful dial as well, so a connection must not depend on the dial's
    // context once Dial has returned.
    ~DialContext() {
      if (!ctx) return;
      instance.RemoveOnDone(hook);
      cancel();
    }
  } dial{ctx, ctx_};

  std::string tag = router_->Pick(req, [&](std::string_view domain) {
    // Runs only if the router asks for addresses. A failed lookup yields an empty list, so it does
    // not by itself fail the dial.
    auto ips = resolver_->Lookup(dial.Get(), domain, true, true);
    return ips ? *ips : std::vector<IP>{};
  });
  // The first outbound is the default, used when no rule gave a tag or the tag names no outbound.
  size_t index = 0;
  for (size_t i = 0; i < cfg_.outbounds.size(); i++)
    if (!tag.empty() && cfg_.outbounds[i].tag == tag) index = i;
  if (onRoute) onRoute(cfg_.outbounds[index].protocol);
  if (log_->Enabled(LogLevel::kDebug))
    log_->Logf(LogLevel::kDebug, "{} [{}] -> {}", req.dest.String(), req.inboundTag,
               cfg_.outbounds[index].tag);
  ErrorReporter report = reporterOf(ctx);
  const base::Context& dctx = dial.Get();
  auto conn = outbounds_[index]->Dial(dctx, req.dest);
  if (!conn) {
    base::Error err = conn.error();
    if (!base::Is(err, ErrBlocked)) {
      // Closing the instance shows up as a cancelled dial, so the cause is replaced to name the
      // real reason. ErrBlocked skips all of this and reaches the caller unwrapped.
      if (ctx_.Done()) err = ErrInstanceClosed;
      err = base::Errorf("proxy: {} via {}: failed to find an available destination",
                         req.dest.String(), Quoted(cfg_.outbounds[index].tag))
                .Wrap(err);
    }
    // A dial the caller or the instance gave up on is no failure of the path.
    bool quiet = base::Is(err, ErrBlocked) || dctx.Done();
    log_->Logf(quiet ? LogLevel::kInfo : LogLevel::kWarning, "{}", err);
    if (report) report(err);
    return base::Fail(err);
  }
  // A connection that fails before its first answer failed to connect (the
  // server refused the request, or a stage after the dial broke); later
  // failures are the ends of streams.
  auto note = [log = *log_, dest = req.dest.String(), tag = cfg_.outbounds[index].tag](
                  const base::Error& e, bool beforeAnswer) {
    if (beforeAnswer)
      log.Logf(LogLevel::kWarning, "{} via {}: the connection failed before its first answer: {}",
               dest, Quoted(tag), e);
    else
      log.Logf(LogLevel::kInfo, "{} via {}: the connection broke: {}", dest, Quoted(tag), e);
  };
  // The registry is what lets Close end this connection later. The note holds its own copies of
  // the logger and the names, so it does not reach back into the Instance.
  auto tracked = TrackedConn::Wrap(std::move(*conn), registry_, report, std::move(note),
                                   netio::ClientSocketOf(ctx));
  // Close may have run since the check at the top. A null result here means that, and the caller
  // gets the same error as if it had come too late from the start.
  if (!tracked) return base::Fail(ErrInstanceClosed);
  return tracked;
}

}  // namespace proxy
