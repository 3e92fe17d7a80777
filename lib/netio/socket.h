// Operating-system sockets behind Conn, PacketConn and Listener: TCP and UDP,
// IPv4 and IPv6. Every blocking call (dial, accept, read, write) waits in
// poll() together with an eventfd, so a cancelled context, Close or a changed
// deadline wakes it at once; no task is left blocked in the kernel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"

namespace netio {

struct DialOptions {
  // SO_BINDTODEVICE: the interface the socket must leave through.
  std::string bind_device;
  // Source address: an IP, or "ip:port".
  std::string local_address;
  // Called on the fresh socket before connect (marks, buffer sizes, ...),
  // with the literal "ip:port" it is about to connect to (a name already
  // resolved; an IPv4-mapped address shown as IPv4).
  std::function<base::Status(int fd, std::string_view network, std::string_view address)> control;
  // The whole dial (resolution included); zero means only the context limits it.
  base::Duration timeout{};
};

// Attached to every failed name lookup of Dial, Listen and ListenPacket:
// base::As<LookupError>(err). The text stays "lookup <host>: <why>".
struct LookupError {
  std::string host;
  bool not_found = false;  // the name does not exist, as opposed to a failing resolver
};

// Opens a TCP connection or a connected UDP socket ("tcp", "tcp4", "tcp6",
// "udp", "udp4", "udp6") to "host:port". Host names go through the system
// resolver; every resolved address is tried in turn. A cancelled ctx returns
// at once with an error that wraps ctx.Err().
base::Result<ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                           std::string_view address, const DialOptions& opts = {});

// A Dialer over Dial with fixed options.
netio::Dialer SystemDialer(DialOptions opts = {});

// A context whose TCP dials run work while their connect is in flight: once
// the SYN is out, before waiting for the answer, on the dialling task. Work
// that makes the first bytes the connection will carry (a TLS ClientHello)
// then costs no time of its own. It may run once per address tried, or never
// (a connect that completes at once, a dial that fails first), and a dial
// nested below (through a proxy) may run it; it must allow all of these.
base::Context WithConnectingWork(const base::Context& ctx, std::function<void()> work);

// A listening stream socket. Accept may run on one task while another Closes.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; ErrClosed after Close, ctx.Err() when ctx ends.
  virtual base::Result<ConnPtr> Accept(const base::Context& ctx) = 0;
  // Stops listening and wakes a blocked Accept; a second call does nothing.
  virtual base::Status Close() = 0;
  virtual netio::Addr Addr() const = 0;
};

// Listens on "host:port" ("tcp", "tcp4", "tcp6"). Port 0 picks a free port; an
// empty host listens on every address (both families for "tcp").
base::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);

// An unconnected UDP socket bound to "host:port". WriteTo takes literal IPs only.
base::Result<PacketConnPtr> ListenPacket(std::string_view network, std::string_view address);

// The mark (SO_MARK) of every socket made here from now on, dialled,
// listening or datagram; 0, the default, leaves them unmarked. The service
// marks its own sockets so that the machine's filter tells its traffic from
// everyone else's.
void SetSocketMark(uint32_t mark);

// Address helpers. SplitHostPort takes "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Brackets an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace netio
