// A user-space TCP/IP stack. Each Stack is an independent instance (no state
// is shared between instances): network interfaces (NICs) joined to link
// endpoints, the stack's own addresses, a route table, and TCP and UDP
// endpoints dialled or listened on from those addresses. IPv4 and IPv6,
// ICMP echo and port-unreachable, UDP, TCP with SACK, window scaling,
// timestamps, RTO estimation and NewReno.
//
// Layering: link.h (packet queues) -> the network layer in stack.cpp (IP,
// ICMP, routing, demultiplexing) -> transports (tcp_endpoint.h, UDP in
// stack_udp.cpp) -> the netio::Conn faces in conn.cpp.
//
// Where forwarders fit: a packet that no endpoint claims reaches the
// demultiplexer's miss path (TcpInputLocked, UdpInputLocked), the single
// place that now chooses between a listener, a reset and an ICMP error. A
// forwarder is one more choice there: it gets the four-tuple of a new SYN or
// datagram and must complete it (an endpoint made in SYN-RECEIVED, or a UDP
// endpoint, bound to the destination as its local address) or refuse it
// (reset, port unreachable) exactly once. Promiscuous mode is the address
// check in DeliverLocked letting any destination through; spoofing mode is
// letting an endpoint's local address be one the stack does not own, which
// the endpoint code never checks.
//
// Concurrency: every method may be called from any task. One mutex per
// instance guards all its state; links deliver on the injecting task; timers
// run on the clock's task. Close ends every connection and listener (their
// blocked calls return) and detaches the links.
#pragma once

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
  uint64_t tcp_resets_sent = 0;
  uint64_t icmp_echo_replies = 0;
};

class Stack;
struct StackImpl;
struct ListenerState;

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
