/*
 * Picks a dialer for each new flow and makes its connection. dial first rewrites virtual DNS
 * addresses, then takes a route from dialerFor; a node dial reports its errors to the flow's
 * record and passes through the breaker, while an alternative one is left out of both. Reconsider
 * asks dialerFor again about the live flows and closes those whose answer changed.
 */
#include <fmt/format.h>

#include "internal/tun/tunnel.h"
#include "lib/netio/peer_socket.h"

namespace jux::tun {

const base::Error ErrBreaker = base::Errorf("tun: нода не отвечает, пауза новых соединений");
const base::Error ErrVirtualDoT = base::Errorf("tun: DoT к виртуальному DNS отвергнут");

namespace {

constexpr base::Duration kDialTimeout = base::seconds(20);
constexpr int kBreakerAfter = 8;
constexpr base::Duration kFirstPause = base::milliseconds(250);
constexpr base::Duration kLongestPause = base::seconds(5);

// An address with a colon gets brackets so the port stays separable: 2001:db8::1 and 443 give
// [2001:db8::1]:443.
std::string hostPort(const base::IPAddr& ip, uint16_t port) {
  std::string a = ip.String();
  if (a.find(':') != std::string::npos) return fmt::format("[{}]:{}", a, port);
  return fmt::format("{}:{}", a, port);
}

}  // namespace

// ---- breaker ----

bool breaker::allow(base::Time now) {
  std::lock_guard lock(mu_);
  return now >= until_;
}

void breaker::failed(base::Time now) {
  std::lock_guard lock(mu_);
  fails_++;
  if (fails_ < kBreakerAfter) return;
  // A dial let through before the pause began may fail during it; it counts but does not lengthen
  // the pause.
  if (now < until_) return;
  // Pauses run 250, 500, 1000, 2000, 4000 ms, then 8000 is cut to 5000. fails_ stays at eight or
  // more, so one failure after a pause starts the next.
  if (pause_ == base::Duration{})
    pause_ = kFirstPause;
  else if (pause_ < kLongestPause)
    pause_ = std::min(pause_ * 2, kLongestPause);
  until_ = now + pause_;
}

void breaker::ok() {
  std::lock_guard lock(mu_);
  fails_ = 0;
  pause_ = {};
  until_ = {};
}

// ---- route choice ----

Tunnel::choice Tunnel::dialerFor(const std::string& network, const EndpointID& id) {
  DialerPtr node, direct, aiDialer, udpDialer;
  SplitterPtr split, ai;
  FlowSplitterPtr flow;
  {
    // Copied out so that the splitters run without the lock and a setter can swap them meanwhile.
    std::shared_lock lock(dialMu_);
    node = dialer_;
    direct = direct_;
    split = split_;
    flow = flow_;
    ai = ai_;
    aiDialer = aiDialer_;
    udpDialer = udpDialer_;
  }
  uint16_t port = id.dst.Port();
  // Must come before the splitters, so that no rule can take DNS away from the node.
  if (port == 53 || port == 853) return {node, false};
  base::IPAddr dst = id.dst.Addr().Unmap();
  if ((direct || aiDialer) && dst.IsValid()) {
    if (direct) {
      base::IPAddr src = id.src.Addr().Unmap();
      if (flow && src.IsValid() &&
          flow->DirectFlow(network, base::AddrPort(src, id.src.Port()), base::AddrPort(dst, port)))
        return {direct, true};
      if (split && split->Direct(dst)) return {direct, true};
    }
    if (ai && aiDialer && ai->Direct(dst)) return {aiDialer, true};
  }
  if (network == "udp" && udpDialer) return {udpDialer, true};
  return {node, false};
}

std::pair<base::Result<Tunnel::dialed>, std::string> Tunnel::dial(const std::string& network,
                                                                  const flowRecPtr& rec,
                                                                  const EndpointID& id) {
  std::string addr = hostPort(id.dst.Addr(), id.dst.Port());
  if (auto rw = dnsRewrite(network, id); rw.matched) {
    if (rw.refuse) return {std::unexpected(ErrVirtualDoT), std::string(kRouteNode)};
    addr = rw.upstream;
  }
  // The flow's own context, not its caller's; Close ends it with the rest.
  auto [ctx, cancel] = base::WithCancel(flowCtx_);
  choice c = dialerFor(network, id);
  std::string route(kRouteNode);
  if (c.alternative) {
    std::shared_lock lock(dialMu_);
    if (c.d == aiDialer_)
      route = kRouteAI;
    else if (c.d == udpDialer_)
      route = kRouteNode;
    else
      route = kRouteDirect;
  }
  // The application's socket, by which a node that cannot take its end tells
  // a half-close from a close.
  base::Context dctx =
      network == "tcp" ? netio::WithClientSocket(ctx, netio::SocketEnds{id.src, id.dst}) : ctx;
  if (!c.alternative) {
    // The transport may report for as long as it keeps the connection: the
    // report counts only while the tunnel is open.
    base::Clock* clk = clock_;
    dctx = WithErrorTracker(dctx, [r = rec, clk, g = gate_](const base::Error& err) {
      if (!g->enter()) return;
      r->nodeError(err, clk->Now());
      g->leave();
    });
    // Checked before dials_ grows, so a refusal counts as neither a dial nor a failure.
    if (!brk_.allow(clock_->Now())) {
      cancel();
      return {std::unexpected(ErrBreaker), route};
    }
  } else {
    rec->uncount();
  }
  if (!c.d) {
    cancel();
    return {std::unexpected(base::Errorf("tun: не задан dialer")), route};
  }
  if (network == "tcp") dials_++;
  // Shared with the timer's callback, which may outlive this call.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto timer = clock_->AfterFunc(kDialTimeout, [fired, cancel] {
    *fired = true;
    cancel();
  });
  auto conn = c.d->Dial(dctx, network, addr);
  timer->Stop();
  // A dialer that ignores its context can still return a connection after the limit. That context
  // is already cancelled, so the connection is closed and counted as a failure.
  if (conn && *fired) {
    (void)(*conn)->Close();
    conn = std::unexpected(base::ErrDeadlineExceeded);
  }
  if (!conn) {
    if (network == "tcp") dialFails_++;
    if (!c.alternative) brk_.failed(clock_->Now());
    cancel();
    return {std::unexpected(conn.error()), route};
  }
  if (!c.alternative) brk_.ok();
  // cancel is not called on success: it goes to the caller, who ends the flow's context with it.
  return {dialed{std::move(*conn), cancel, route}, route};
}

int Tunnel::Reconsider() {
  std::vector<flowEntryPtr> noted;
  for (flows* reg : {&tcp_, &udp_}) {
    for (const auto& e : reg->snapshot()) {
      if (dialerFor(e->network, e->id).alternative != e->direct) noted.push_back(e);
    }
  }
  // Closed only after both registries have been walked, since closing a flow may remove its entry.
  for (const auto& e : noted) {
    if (e->close) e->close();
  }
  return static_cast<int>(noted.size());
}

}  // namespace jux::tun
