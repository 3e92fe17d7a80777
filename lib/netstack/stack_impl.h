// The inside of a Stack: shared by the Stack, its listeners and its
// connections, which all hold it by shared_ptr. Everything below is guarded
// by `mu`; functions ending in Locked expect it held.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "lib/netstack/fragment.h"
#include "lib/netstack/netstack.h"
#include "lib/netstack/tcp_buffers.h"
#include "lib/netstack/tcp_endpoint.h"

namespace netstack {

struct StackImpl;
struct TcpRequestState;

struct ConnKey {
  AddrPort local, remote;
  bool operator==(const ConnKey&) const = default;
};
struct ConnKeyHash {
  size_t operator()(const ConnKey& k) const {
    return k.local.addr.Hash() * 31 + k.remote.addr.Hash() * 17 + k.local.port * 65537u +
           k.remote.port;
  }
};

// A deadline of a connection face, fired through the stack's clock.
struct Deadline {
  base::Time at{};
  bool passed = false;
  std::shared_ptr<base::Timer> timer;
  void Stop() {
    if (timer) timer->Stop();
    timer.reset();
  }
};

struct TcpEntry {
  ConnKey key;
  NICID nic = 0;
  std::shared_ptr<LinkEndpoint> link;
  std::unique_ptr<TcpEndpoint> ep;
  // All wait on StackImpl::mu. Readers wait on readable alone, woken only
  // when a Read would return: an ACK that brings them nothing (the end of
  // the handshake, the peer acknowledging our data or FIN) leaves them be.
  // Writers wait on writable, woken once there is room worth the wake (as
  // the kernel's write space): a writer before a full buffer woken by every
  // ACK took a context switch for each few kilobytes. cv is for the rest
  // (the handshake's waits).
  std::condition_variable cv, readable, writable;
  int writers_waiting = 0;
  size_t write_wants = 0;  // what the last writer to wait has left to write
  std::shared_ptr<base::Timer> timer;
  std::optional<base::Time> armed_at;
  std::weak_ptr<ListenerState> listener;  // set until handed to Accept
  // A forwarded connection answered early holds its request's place in the
  // forwarder until the handshake ends.
  std::shared_ptr<TcpRequestState> request;
  bool in_table = true;
  bool conn_closed = false;  // the Conn face was closed
  bool held = false;         // in StackImpl::held for the batch being delivered
  bool wake_owed = false;    // in StackImpl::wake_after
  Deadline read_dl, write_dl;
  uint64_t counted_retransmits = 0;

  // Whether a waiting Read would return now: data, the peer's FIN, the
  // end of the connection, Close or the read deadline.
  bool ReadReadyLocked() const {
    return conn_closed || read_dl.passed || ep->Readable() > 0 || ep->ReadClosed() ||
           ep->State() == TcpState::kClosed;
  }
  // Whether a waiting Write should look again: room for what it has left,
  // or half as much room as is queued, or the end of writing.
  bool WriteReadyLocked() const {
    if (writers_waiting == 0) return false;
    if (conn_closed || write_dl.passed || ep->WriteClosed()) return true;
    TcpState st = ep->State();
    if (st != TcpState::kEstablished && st != TcpState::kCloseWait && st != TcpState::kSynReceived)
      return true;
    size_t room = ep->WriteSpace();
    return room > 0 && (room >= write_wants || room >= ep->SendQueued() / 2);
  }
  void NotifyAll() {
    cv.notify_all();
    readable.notify_all();
    writable.notify_all();
  }
  // After a change of the endpoint; wakes readers and writers only for what
  // they wait for.
  void NotifyChangeLocked() {
    cv.notify_all();
    if (ReadReadyLocked()) readable.notify_all();
    if (WriteReadyLocked()) writable.notify_all();
  }
};

struct ListenerState {
  AddrPort local;
  std::deque<std::shared_ptr<TcpEntry>> ready;
  size_t pending = 0;  // handshakes in progress
  std::condition_variable cv;
  bool closed = false;
};

struct Datagram {
  AddrPort from;
  std::vector<uint8_t> data;
};

struct UdpEntry {
  AddrPort local;                  // address may be unspecified
  std::optional<AddrPort> remote;  // connected endpoints only
  NICID nic = 0;
  std::shared_ptr<LinkEndpoint> link;  // of a connected endpoint
  std::deque<Datagram> queue;
  size_t queued_bytes = 0;
  base::Error pending_err;  // an ICMP error to report on the next read
  std::condition_variable cv;
  bool closed = false;
  Deadline read_dl, write_dl;
};

// A SYN held by the TCP forwarder until its request is decided.
struct TcpRequestState {
  ConnKey key;
  NICID nic = 0;
  wire::TcpRepr syn;            // without payload
  std::optional<uint32_t> iss;  // reopening from TIME-WAIT: where the new sequence starts
  bool decided = false;
};

class NicDispatcher;

struct Nic {
  std::shared_ptr<LinkEndpoint> link;
  std::vector<Prefix> addrs;
  bool promiscuous = false;
  bool spoofing = false;
  std::unique_ptr<NicDispatcher> dispatcher;
};

struct StackImpl : std::enable_shared_from_this<StackImpl> {
  explicit StackImpl(Options o);

  std::mutex mu;
  Options opts;
  base::Clock* clock;
  // The budget every TCP connection's buffers count against.
  std::shared_ptr<TcpMemory> tcp_memory;
  bool closed = false;
  std::map<NICID, Nic> nics;
  std::vector<Route> routes;
  std::unordered_map<ConnKey, std::shared_ptr<TcpEntry>, ConnKeyHash> tcp;
  std::map<AddrPort, std::shared_ptr<ListenerState>> listeners;
  std::multimap<uint16_t, std::shared_ptr<UdpEntry>> udp;
  std::unordered_map<uint16_t, int> tcp_ports, udp_ports;
  std::mt19937_64 rng;
  Stats stats;
  Reassembler frag4, frag6;
  std::deque<std::pair<NICID, Packet>> local_queue;
  bool draining_local = false;
  TCPForwardHandler tcp_forwarder;
  size_t tcp_forward_max = 0;
  std::unordered_map<ConnKey, std::shared_ptr<TcpRequestState>, ConnKeyHash> tcp_requests;
  UDPForwardHandler udp_forwarder;
  UDPForwardFilter udp_forward_filter;
  // Calls into handlers, made by the delivering task once it has let go of
  // the lock.
  std::vector<std::function<void()>> deferred;
  // A batch of packets is being delivered: connections it reaches hold
  // their ACKs and wake-ups until ReleaseHeldLocked at its end.
  bool batching = false;
  std::vector<std::shared_ptr<TcpEntry>> held;
  // A device's packets are being delivered: the tasks they wake are woken
  // once the delivering task has let go of the lock, so that they do not
  // wake only to wait for it.
  bool delivering = false;
  std::vector<std::shared_ptr<TcpEntry>> wake_after;

  base::Time Now() { return clock->Now(); }

  // Network layer (stack.cpp).
  // checksummed: the device vouched for the transport checksum.
  void DeliverLocked(NICID nic, std::span<const uint8_t> packet, bool checksummed = false);
  bool IsLocalLocked(const Address& a) const;
  // Delivers packets the stack sent to its own addresses (see SendIpLocked).
  // Every operation that may send ends with it (AfterLocked does).
  void FlushLocalLocked();
  // Takes a fragment (true); whole datagrams are delivered from here.
  bool ReassembleLocked(NICID nic, std::span<const uint8_t> packet, bool v6);
  // The interface and our source address for a destination.
  base::Result<std::pair<NICID, Address>> RouteLocked(const Address& dst);
  // Builds an IP packet around a transport payload written by fill.
  // gso_size > 0: a TCP segment longer than the MTU for a link that cuts it
  // (LinkEndpoint::SetGSOMaxSize) into pieces of that much payload.
  // control: the packet opens or closes a connection (Segment::control).
  void SendIpLocked(NICID nic, const Address& src, const Address& dst, uint8_t proto,
                    size_t transport_len, const std::function<void(std::span<uint8_t>)>& fill,
                    uint16_t gso_size = 0, bool control = false);
  void IcmpInputLocked(NICID nic, const Address& src, const Address& dst, bool v6,
                       std::span<const uint8_t> icmp);
  // Port unreachable for a packet we received (original IP packet bytes).
  void SendPortUnreachableLocked(NICID nic, const Address& src, const Address& dst, bool v6,
                                 std::span<const uint8_t> original);
  uint16_t MssFor(NICID nic, const Address& dst);
  base::Result<uint16_t> EphemeralPortLocked(std::unordered_map<uint16_t, int>& used);

  // TCP (stack_tcp.cpp).
  void TcpInputLocked(NICID nic, const Address& src, const Address& dst,
                      std::span<const uint8_t> seg, bool checksummed = false);
  std::shared_ptr<TcpEntry> NewTcpEntryLocked(NICID nic, const ConnKey& key,
                                              std::optional<uint32_t> iss = std::nullopt);
  // After any call into an endpoint: hands it to its listener, removes it
  // when closed, arms its timer, and flushes local deliveries.
  void AfterLocked(const std::shared_ptr<TcpEntry>& e);
  // Ends a batch: each held connection sends the ACK it owes and wakes its waiters.
  void ReleaseHeldLocked();
  void afterEntryLocked(const std::shared_ptr<TcpEntry>& e);
  void SendTcpLocked(TcpEntry& e, const wire::TcpRepr& r);
  void SendRstForLocked(NICID nic, const Address& src, const Address& dst,
                        const wire::TcpRepr& seg);
  void CloseListenerLocked(ListenerState& l);
  // The forwarder's choice for a SYN nobody owns; false when it declines.
  bool ForwardSynLocked(NICID nic, const ConnKey& key, const wire::TcpRepr& syn,
                        std::optional<uint32_t> iss);
  void SettleRequestLocked(TcpRequestState& r);

  // UDP (stack_udp.cpp).
  // checksummed: the device vouched for the checksum (see DeliverLocked).
  void UdpInputLocked(NICID nic, const Address& src, const Address& dst, bool v6,
                      std::span<const uint8_t> ip_packet, std::span<const uint8_t> dgram,
                      bool checksummed = false);
  void RemoveUdpLocked(const std::shared_ptr<UdpEntry>& e);
  base::Status SendUdpLocked(UdpEntry& e, const AddrPort& to, std::span<const uint8_t> data);

  void CloseAll();
};

// Arms a connection-face deadline on the stack's clock; wakes cv when it passes.
void SetDeadlineLocked(StackImpl& s, Deadline& d, base::Time t, std::condition_variable& cv,
                       std::weak_ptr<void> owner);

// Faces (conn.cpp).
netio::ConnPtr NewTcpConn(std::shared_ptr<StackImpl> s, std::shared_ptr<TcpEntry> e);
netio::ConnPtr NewUdpConn(std::shared_ptr<StackImpl> s, std::shared_ptr<UdpEntry> e);
netio::PacketConnPtr NewUdpPacketConn(std::shared_ptr<StackImpl> s, std::shared_ptr<UdpEntry> e);

}  // namespace netstack
