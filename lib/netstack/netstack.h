// A user-space TCP/IP stack. Each Stack is an independent instance (no state
// is shared between instances): network interfaces (NICs) joined to link
// endpoints, the stack's own addresses, a route table, and TCP and UDP
// endpoints dialled or listened on from those addresses. IPv4 and IPv6,
// ICMP echo and port-unreachable, UDP, TCP with SACK, window scaling,
// timestamps, RTO estimation and NewReno; IP fragmentation on send and
// reassembly on receive (fragment.h).
//
// Layering: link.h (packet queues) -> the network layer in stack.cpp (IP,
// ICMP, routing, demultiplexing) -> transports (tcp_endpoint.h, UDP in
// stack_udp.cpp) -> the netio::Conn faces in conn.cpp.
//
// Forwarding (the tunnel's use): an interface with no address, made
// promiscuous (DeliverLocked lets any destination through) and spoofing
// (endpoints may send from addresses the stack does not own), default routes
// 0.0.0.0/0 and ::/0, and the two forwarders. A packet that no endpoint
// claims reaches the demultiplexer's miss path (TcpInputLocked,
// UdpInputLocked), which tries a listener or bound endpoint, then the
// forwarder, then a reset or port unreachable. A TCP forwarder holds the SYN
// unanswered and hands a TCPRequest to its handler on a task of its own; the
// handler completes it (SYN-ACK, handshake, a Conn whose local address is the
// destination) or refuses it (reset), exactly once. A UDP forwarder makes an
// endpoint bound to the destination and connected to the sender for the
// first datagram of a pair, queues that datagram in it and hands its
// PacketConn to the handler once the stack's lock is let go. Typical set-up:
//
//   stack.CreateNIC(1, link);
//   stack.SetPromiscuousMode(1, true);
//   stack.SetSpoofing(1, true);
//   stack.SetRouteTable({{Prefix{v4_any, 0}, 1}, {Prefix{v6_any, 0}, 1}});
//   stack.SetSACK(false);
//   stack.SetTCPForwarder(kForwarderMaxInFlight, on_tcp);
//   stack.SetUDPForwarder(on_udp);
//
// Concurrency: every method may be called from any task. One mutex per
// instance guards all its state; links deliver on the injecting task; timers
// run on the clock's task. Close ends every connection and listener (their
// blocked calls return) and detaches the links.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/netstack/errors.h"
#include "lib/netstack/link.h"
#include "lib/netstack/options.h"
#include "lib/netstack/wire/address.h"

namespace netstack {

using NICID = int;

struct Route {
  Prefix destination;
  NICID nic = 0;
};

struct Stats {
  uint64_t packets_received = 0;
  uint64_t packets_sent = 0;
  uint64_t malformed_received = 0;  // failed a header, length or checksum check
  uint64_t not_for_us = 0;          // no local address, no endpoint, or a kind we do not handle
  uint64_t tcp_retransmits = 0;     // of connections that have ended
  uint64_t tcp_spurious_timeouts = 0;  // retransmission timeouts undone: the ACK was only late
  uint64_t tcp_resets_sent = 0;
  uint64_t icmp_echo_replies = 0;
  uint64_t tcp_forward_dropped = 0;  // SYNs dropped: the forwarder's requests were all taken
  uint64_t tcp_reopen_refused = 0;   // SYNs reusing the ports of a TIME-WAIT that opened nothing
  // Live state, for leak checks.
  uint64_t tcp_endpoints = 0;        // connections in the table, any state
  uint64_t udp_endpoints = 0;        // bound, connected and forwarded UDP endpoints
  uint64_t tcp_forward_pending = 0;  // forwarder requests not refused nor through their handshake
  uint64_t tcp_buffer_bytes = 0;     // storage held by TCP buffers, against the budget
  uint64_t tcp_write_waits = 0;      // times a Write waited for room in its send buffer
};

// A flow as the forwarders see it: `local` is the destination the sender
// addressed (which this stack answers from), `remote` the sender itself.
struct FlowID {
  AddrPort local, remote;
};

// Places for TCP connection requests being decided at once.
inline constexpr size_t kForwarderMaxInFlight = 2048;
inline constexpr size_t kForwarderMaxInFlightLowMemory = 256;

class Stack;
struct StackImpl;
struct ListenerState;
struct TcpRequestState;
struct TcpEntry;

// A TCP connection request (a SYN) that the TCP forwarder holds unanswered
// until it is completed or refused, each at most once. Destroying an
// undecided request refuses it. The request's place in the forwarder is
// given back when it is decided.
class TCPRequest {
 public:
  ~TCPRequest();
  TCPRequest(const TCPRequest&) = delete;
  TCPRequest& operator=(const TCPRequest&) = delete;

  const FlowID& ID() const { return id_; }
  // Answers the SYN and waits for the handshake to finish (ctx ends the
  // wait and resets the connection). The Conn's LocalAddr is the
  // destination the sender addressed.
  base::Result<netio::ConnPtr> Complete(const base::Context& ctx = base::Context());
  // Answers the SYN and returns without waiting for the handshake, so the
  // caller's next steps overlap the sender's ACK: reads wait for it, writes
  // (and a close behind them) are held until it comes, and fail if it never
  // does; a close with nothing written goes out with the answer. The
  // request keeps its place in the forwarder until the handshake ends.
  base::Result<netio::ConnPtr> CompleteEarly();
  // Answers the SYN with a reset: the sender sees "connection refused".
  void Refuse();

 private:
  friend struct StackImpl;
  base::Result<std::shared_ptr<TcpEntry>> answerLocked();
  TCPRequest(std::shared_ptr<StackImpl> s, std::shared_ptr<TcpRequestState> r, FlowID id);
  std::shared_ptr<StackImpl> s_;
  std::shared_ptr<TcpRequestState> r_;
  FlowID id_;
};

// Runs on a task of its own for each new request; may block (to dial
// onward) while it holds the request's place.
using TCPForwardHandler = std::function<void(std::unique_ptr<TCPRequest>)>;
// Runs on the task that delivered the flow's first datagram, which already
// waits in `conn`; must return quickly (start a task for the flow). Later
// datagrams of the same (source, destination) pair reach the same conn;
// WriteTo the flow's remote sends from the flow's destination. Closing the
// conn ends the flow (a later datagram starts a new one).
using UDPForwardHandler = std::function<void(const FlowID& id, netio::PacketConnPtr conn)>;
// Asked under the stack's lock before a new UDP flow is made; false declines
// it, and the datagram is handled as if no forwarder were set (ICMP port
// unreachable), so the sender fails fast. Must be quick and must not call
// into the stack.
using UDPForwardFilter = std::function<bool(const FlowID& id)>;

// A TCP socket in LISTEN. Accepted connections are fully established.
class TCPListener {
 public:
  ~TCPListener();
  base::Result<netio::ConnPtr> Accept(const base::Context& ctx = base::Context());
  // Resets connections not accepted yet; wakes Accept. Idempotent.
  base::Status Close();
  AddrPort Addr() const;

 private:
  friend class Stack;
  TCPListener(std::shared_ptr<StackImpl> s, std::shared_ptr<ListenerState> l);
  std::shared_ptr<StackImpl> s_;
  std::shared_ptr<ListenerState> l_;
};

class Stack {
 public:
  explicit Stack(Options opts = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Joins a link endpoint as interface `id`. The stack shares ownership of
  // the endpoint until RemoveNIC or Close.
  base::Status CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> ep);
  base::Status RemoveNIC(NICID id);
  // An address of this stack on interface `nic`; the prefix length is
  // recorded only (routes are explicit).
  base::Status AddAddress(NICID nic, Prefix addr);
  base::Status RemoveAddress(NICID nic, const Address& addr);
  // Longest prefix wins; among equals the earliest added.
  base::Status AddRoute(Route r);
  // Replaces the whole table.
  base::Status SetRouteTable(std::vector<Route> routes);
  // Promiscuous: the interface takes packets for any destination, not only
  // the stack's addresses (the forwarders then see every flow). Spoofing:
  // endpoints on the interface may send from addresses the stack does not
  // own (forwarded flows answer from their destination).
  base::Status SetPromiscuousMode(NICID nic, bool on);
  base::Status SetSpoofing(NICID nic, bool on);

  // Forwarders: the choice for a SYN or datagram that no connection,
  // listener or bound endpoint takes. Without a TCP forwarder such a SYN is
  // reset; without a UDP forwarder such a datagram gets port unreachable.
  // A TCP request beyond max_in_flight undecided ones is dropped (the
  // sender retries); a repeated SYN of an undecided request is ignored.
  // A null handler removes the forwarder.
  base::Status SetTCPForwarder(size_t max_in_flight, TCPForwardHandler h);
  base::Status SetUDPForwarder(UDPForwardHandler h, UDPForwardFilter accept = nullptr);
  std::vector<Route> Routes();

  // TCP settings for connections made afterwards.
  base::Status SetSACK(bool on);
  base::Status SetTCPReceiveBufferSizes(BufferSizes s);
  base::Status SetTCPSendBufferSizes(BufferSizes s);
  base::Status SetModerateReceiveBuffer(bool on);
  TcpOptions TCPOptions();

  // "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" to "ip:port" (an IP
  // literal; IPv6 in brackets), from the stack's own address on the route
  // and an ephemeral port. TCP waits for the handshake; ctx cancels it.
  base::Result<netio::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                           std::string_view address);
  base::Result<netio::ConnPtr> DialTCP(const base::Context& ctx, AddrPort remote);
  base::Result<netio::ConnPtr> DialUDP(AddrPort remote);
  // The address may be unspecified (any address of the family); port 0
  // picks an ephemeral port.
  base::Result<std::unique_ptr<TCPListener>> ListenTCP(AddrPort local);
  base::Result<netio::PacketConnPtr> ListenUDP(AddrPort local);

  Stats GetStats();
  // Ends every endpoint and detaches every link. Idempotent.
  void Close();

 private:
  std::shared_ptr<StackImpl> s_;
};

// The link endpoint and stack that a tunnel end wants: one NIC (id 1) on a
// queue of queue_len packets, the given host addresses (/32 or /128) and a
// default route per family present.
struct HostStack {
  std::shared_ptr<LinkEndpoint> link;
  std::unique_ptr<Stack> stack;
};
base::Result<HostStack> NewHostStack(const std::vector<Address>& addrs, uint32_t mtu,
                                     size_t queue_len, Options opts = {});

}  // namespace netstack
