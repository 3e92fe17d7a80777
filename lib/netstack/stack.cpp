// The network layer: interfaces, addresses, routes; IPv4 and IPv6 input with
// the receiver's checks (RFC 1122 3.2.1, RFC 8200), output, local delivery,
// and ICMP (echo, port unreachable).
#include <algorithm>

#include "lib/netstack/stack_impl.h"
#include "lib/netstack/wire/checksum.h"
#include "lib/netstack/wire/icmp.h"
#include "lib/netstack/wire/ipv4.h"
#include "lib/netstack/wire/ipv6.h"
#include "lib/netstack/wire/tcp.h"
#include "lib/netstack/wire/udp.h"

namespace netstack {

// Input and output meet here under one mutex. A link calls NicDispatcher, which locks the stack
// once per batch and passes the packets to DeliverLocked for reassembly, header and destination
// checks, then to TCP, UDP or ICMP. Output goes through SendIpLocked, which builds the IP header,
// lets the caller fill in the transport bytes, and queues the packet for local delivery or gives
// it to the link. Wakeups and handler calls that arise under the lock are collected there and
// carried out after it is released. Configuration methods take the same mutex, and links are
// attached and detached outside it.
const base::Error ErrConnectionRefused = base::Error::New("connection refused");
const base::Error ErrConnectionReset = base::Error::New("connection reset by peer");
const base::Error ErrTimedOut = base::Error::New("connection timed out");
const base::Error ErrNoRoute = base::Error::New("no route to host");
const base::Error ErrAddressInUse = base::Error::New("address already in use");
const base::Error ErrStackClosed = base::Error::New("network stack closed");
const base::Error ErrPortUnreachable = base::Error::New("port unreachable");
const base::Error ErrMessageTooLong = base::Error::New("message too long");

// Joins one link's deliveries to the stack, tagged with the interface.
class NicDispatcher : public NetworkDispatcher {
 public:
  // The stack owns its dispatchers through the Nic, so the way back is a weak pointer: a shared
  // one would form a cycle and keep the stack alive. Once the stack is gone, lock() gives null and
  // the packets are dropped.
  NicDispatcher(std::weak_ptr<StackImpl> s, NICID id) : s_(std::move(s)), id_(id) {}
  void DeliverNetworkPacket(std::span<const uint8_t> packet) override {
    DeliverNetworkPackets(std::span<const std::span<const uint8_t>>(&packet, 1));
  }
  void DeliverNetworkPackets(std::span<const std::span<const uint8_t>> packets,
                             std::span<const uint8_t> checksummed = {}) override {
    auto s = s_.lock();
    if (!s) return;
    std::vector<std::function<void()>> calls;
    std::vector<std::shared_ptr<TcpEntry>> wake;
    std::vector<bool> wake_readers, wake_writers;
    {
      std::lock_guard lk(s->mu);
      if (s->closed) return;
      s->delivering = true;
      s->batching = packets.size() > 1;
      for (size_t i = 0; i < packets.size(); i++) {
        // A checksummed span that is empty or shorter than the batch leaves the remaining packets
        // marked as not checksummed.
        s->DeliverLocked(id_, packets[i], i < checksummed.size() && checksummed[i]);
        if (s->closed) break;
      }
      s->ReleaseHeldLocked();
      // Runs after the batch and ReleaseHeldLocked, so packets they queued to the stack's own
      // addresses are delivered in this same pass. It must also precede the swaps below, or
      // wakeups and calls caused by those local deliveries would be left behind until a later
      // batch.
      s->FlushLocalLocked();
      s->delivering = false;
      calls.swap(s->deferred);
      wake.swap(s->wake_after);
      for (auto& e : wake) {
        e->wake_owed = false;
        // Readiness is sampled while the lock still protects the endpoint. The swapped-out vector
        // holds shared pointers, so the entries stay alive for the notifications made after
        // unlocking.
        wake_readers.push_back(e->ReadReadyLocked());
        wake_writers.push_back(e->WriteReadyLocked());
      }
    }
    // Notifying after the unlock means a woken task that needs the mutex does not find it still
    // held by this one. The general cv is signalled regardless, the other two only if the sampled
    // state was ready.
    for (size_t i = 0; i < wake.size(); i++) {
      wake[i]->cv.notify_all();
      if (wake_readers[i]) wake[i]->readable.notify_all();
      if (wake_writers[i]) wake[i]->writable.notify_all();
    }
    // Deferred calls run on the injecting task without the lock, so a handler may call stack
    // methods that take the mutex themselves.
    for (auto& f : calls) f();
  }

 private:
  std::weak_ptr<StackImpl> s_;
  NICID id_;
};

// The later initialisers read the member opts, since the parameter o has been moved from; opts
// must therefore stay declared ahead of the members that use it. Each address family gets the full
// reassembly limit, so the default of 4 MiB allows 8 MiB of held fragments in total.
StackImpl::StackImpl(Options o)
    : opts(std::move(o)),
      clock(opts.clock ? opts.clock : &base::RealClock()),
      tcp_memory(std::make_shared<TcpMemory>(opts.tcp.memory.pressure, opts.tcp.memory.limit,
                                             opts.tcp.memory.floor)),
      frag4(opts.reassembly_limit, opts.reassembly_timeout),
      frag6(opts.reassembly_limit, opts.reassembly_timeout) {
  std::random_device rd;
  rng.seed((uint64_t(rd()) << 32) ^ rd());
}

// An address on any interface counts as local, whichever interface the packet came in on.
bool StackImpl::IsLocalLocked(const Address& a) const {
  for (const auto& [id, nic] : nics)
    for (const auto& p : nic.addrs)
      if (p.addr == a) return true;
  return false;
}

base::Result<std::pair<NICID, Address>> StackImpl::RouteLocked(const Address& dst) {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (!r.destination.Contains(dst)) continue;
    if (!best || r.destination.bits > best->destination.bits) best = &r;
  }
  // Our own addresses are reachable without a route (local delivery).
  for (const auto& [id, nic] : nics)
    for (const auto& p : nic.addrs)
      if (p.addr == dst) return std::pair{id, dst};
  if (!best) return base::Fail(ErrNoRoute);
  auto it = nics.find(best->nic);
  if (it == nics.end()) return base::Fail(ErrNoRoute);
  // The source is the interface's first address of the destination's family. An interface without
  // one yields ErrNoRoute even though a route matched, and spoofing is not consulted here.
  for (const auto& p : it->second.addrs)
    if (p.addr.IsV4() == dst.IsV4()) return std::pair{best->nic, p.addr};
  return base::Fail(ErrNoRoute);
}

// Largest TCP payload per packet, counting IP and TCP headers without options. MTU 1420 gives 1380
// for IPv4 (minus 40) and 1360 for IPv6 (minus 60). An unknown interface is taken as MTU 1280, and
// an MTU no larger than the headers falls back to 536, which is also the lower bound.
uint16_t StackImpl::MssFor(NICID nic, const Address& dst) {
  uint32_t mtu = 1280;
  if (auto it = nics.find(nic); it != nics.end()) mtu = it->second.link->MTU();
  uint32_t hdr = (dst.IsV4() ? 20 : 40) + 20;
  return static_cast<uint16_t>(std::clamp<uint32_t>(mtu > hdr ? mtu - hdr : 536, 536, 65495));
}

// Starts at a random port in [32768, 61000) and walks the range once, wrapping at the end: from
// 60999 the next candidate is 32768. The port is not entered in `used` here, so the caller must do
// that before letting go of the lock, or a second call could return the same one.
base::Result<uint16_t> StackImpl::EphemeralPortLocked(std::unordered_map<uint16_t, int>& used) {
  constexpr uint32_t kLo = 32768, kHi = 61000;
  uint32_t start = kLo + static_cast<uint32_t>(rng() % (kHi - kLo));
  for (uint32_t i = 0; i < kHi - kLo; i++) {
    uint16_t p = static_cast<uint16_t>(kLo + (start - kLo + i) % (kHi - kLo));
    if (!used.contains(p)) return p;
  }
  return base::Fail(ErrAddressInUse);
}

// `fill` receives exactly transport_len bytes after the IP header and must write the whole
// transport part, its checksum included. An unknown interface is tolerated because a local
// destination needs no link; for any other destination the packet is then dropped.
void StackImpl::SendIpLocked(NICID nic, const Address& src, const Address& dst, uint8_t proto,
                             size_t transport_len,
                             const std::function<void(std::span<uint8_t>)>& fill,
                             uint16_t gso_size, bool control) {
  size_t hl = dst.IsV4() ? wire::Ipv4Repr::kHeaderLen : wire::Ipv6Repr::kHeaderLen;
  auto it = nics.find(nic);
  uint32_t mtu = it == nics.end() ? 65535 : it->second.link->MTU();
  Packet p = it == nics.end() ? Packet(hl + transport_len)
                              : it->second.link->NewPacket(hl + transport_len);
  // An oversized packet goes to the link in one piece only if the caller gave a segment size and
  // the link accepts that length. Otherwise it is cut into IP fragments below.
  bool segment = gso_size > 0 && p.size() > mtu && it != nics.end() &&
                 p.size() <= it->second.link->GSOMaxSize();
  if (dst.IsV4()) {
    wire::Ipv4Repr ip;
    ip.src = src;
    ip.dst = dst;
    ip.protocol = proto;
    ip.ttl = opts.ttl;
    ip.payload_len = transport_len;
    ip.ident = static_cast<uint16_t>(rng());
    // Don't-fragment is left clear only for a packet that is about to be fragmented here.
    ip.dont_frag = p.size() <= mtu || segment;
    ip.Emit(p);
  } else {
    wire::Ipv6Repr ip;
    ip.src = src;
    ip.dst = dst;
    ip.next_header = proto;
    ip.hop_limit = opts.ttl;
    ip.payload_len = transport_len;
    ip.Emit(p);
  }
  fill(std::span<uint8_t>(p).subspan(hl));
  // Counts one datagram, before fragmentation, and includes those delivered locally or dropped for
  // lack of an interface.
  stats.packets_sent++;
  if (IsLocalLocked(dst)) {
    // Local delivery: queued here and delivered by FlushLocalLocked once
    // the operation that sent it has finished, so that an endpoint is never
    // re-entered from inside its own output.
    local_queue.emplace_back(nic, std::move(p));
    return;
  }
  if (it == nics.end()) return;
  if (segment) {
    it->second.link->WriteSegment(Segment{std::move(p), gso_size, control});
    return;
  }
  for (auto& f : Fragment(std::move(p), mtu, static_cast<uint32_t>(rng())))
    it->second.link->WriteSegment(Segment{std::move(f), 0, control});
}

// Returns false when the packet is not a fragment, or fails the basic header check, so that
// DeliverLocked carries on and does the counting. True means the packet was consumed: stored,
// rejected, or completed and delivered from here.
bool StackImpl::ReassembleLocked(NICID nic, std::span<const uint8_t> packet, bool v6) {
  std::optional<std::vector<uint8_t>> whole;
  size_t hl;
  if (!v6) {
    auto v = wire::Ipv4View::Checked(packet);
    if (!v || !(v->MoreFrags() || v->FragOffset() != 0)) return false;
    // The header is verified before its addresses, identification and offset are used to file the
    // fragment, since a corrupted field could place data in the wrong datagram.
    if (!v->VerifyChecksum()) {
      stats.malformed_received++;
      return true;
    }
    hl = v->HeaderLen();
    whole = frag4.Add(FragmentKey{v->Src(), v->Dst(), v->Ident(), v->Protocol()}, v->FragOffset(),
                      v->MoreFrags(), v->Payload(), Now());
  } else {
    auto v = wire::Ipv6View::Checked(packet);
    if (!v || v->NextHeader() != 44) return false;
    auto fh = v->Payload();
    if (fh.size() < 8) {
      stats.malformed_received++;
      return true;
    }
    hl = wire::Ipv6View::kHeaderLen;
    // The offset sits in the upper 13 bits in units of 8 bytes, so clearing the low three bits
    // gives the byte offset directly. For example 0x05a9 means offset 1448 with more fragments to
    // follow.
    uint16_t off = wire::Load16(&fh[2]);
    bool more = off & 1;
    off &= 0xfff8;
    if (off == 0 && !more) {
      whole.emplace(fh.begin() + 8, fh.end());  // an atomic fragment
    } else {
      // IPv6 fragments are matched by addresses and identification alone, so the key's protocol
      // slot stays 0; the IPv4 key above includes the protocol.
      whole = frag6.Add(FragmentKey{v->Src(), v->Dst(), wire::Load32(&fh[4]), 0}, off, more,
                        fh.subspan(8), Now());
    }
  }
  if (!whole) return true;
  // IPv4's total length covers its own header while IPv6's payload length does not, so hl counts
  // towards the limit for IPv4 only.
  if ((v6 ? 0 : hl) + whole->size() > Reassembler::kMaxDatagram) {
    stats.malformed_received++;
    return true;
  }
  Packet p(hl + whole->size());
  // The header is copied from the fragment that completed the datagram, which need not be the
  // first one, and then corrected to describe the whole.
  std::copy_n(packet.begin(), hl, p.begin());
  std::copy(whole->begin(), whole->end(), p.begin() + hl);
  if (!v6) {
    wire::Store16(&p[2], static_cast<uint16_t>(p.size()));
    // Clears the flags and fragment offset. Left in place, they would make DeliverLocked treat the
    // rebuilt packet as a fragment again. The checksum field is zeroed next because the sum is
    // computed over the header with that field as zero.
    wire::Store16(&p[6], 0);
    wire::Store16(&p[10], 0);
    wire::Store16(
        &p[10], wire::ChecksumFinish(wire::ChecksumAdd(0, std::span<const uint8_t>(p).first(hl))));
  } else {
    p[6] = packet[40];  // the fragment header's next header
    wire::Store16(&p[4], static_cast<uint16_t>(whole->size()));
  }
  // The rebuilt datagram takes the normal input path, with its transport checksum marked as not
  // yet checked. It is counted as received once more: a datagram in two fragments adds three to
  // packets_received.
  DeliverLocked(nic, p);
  return true;
}

void StackImpl::FlushLocalLocked() {
  // Delivering a packet can produce more local output and lead back here. The nested call returns
  // at once and the outer loop picks up the new packets, which keeps the recursion flat and the
  // order first in, first out.
  if (draining_local) return;
  draining_local = true;
  while (!local_queue.empty() && !closed) {
    // Moved out and popped before delivery, because DeliverLocked may append to the queue.
    auto item = std::move(local_queue.front());
    local_queue.pop_front();
    DeliverLocked(item.first, item.second);
  }
  local_queue.clear();
  draining_local = false;
}

void StackImpl::DeliverLocked(NICID nic, std::span<const uint8_t> packet, bool checksummed) {
  stats.packets_received++;
  if (packet.empty()) {
    stats.malformed_received++;
    return;
  }
  Address src, dst;
  uint8_t proto;
  std::span<const uint8_t> payload;
  bool v6 = false;
  std::span<const uint8_t> whole;
  // Fragments leave here; what continues is a complete datagram or something malformed for the
  // checks below to count. The empty check above must come first, as packet[0] is read.
  if (ReassembleLocked(nic, packet, (packet[0] >> 4) == 6)) return;
  switch (packet[0] >> 4) {
    case 4: {
      auto v = wire::Ipv4View::Checked(packet);
      if (!v) {
        stats.malformed_received++;
        return;
      }
      auto r = wire::Ipv4Repr::Parse(*v);
      if (!r) {
        stats.malformed_received++;
        return;
      }
      src = r->src;
      dst = r->dst;
      proto = r->protocol;
      payload = v->Payload();
      // Cut at the length the header states, so trailing bytes added by the link are not passed to
      // UdpInputLocked as part of the datagram.
      whole = packet.first(v->TotalLen());
      break;
    }
    case 6: {
      auto v = wire::Ipv6View::Checked(packet);
      if (!v) {
        stats.malformed_received++;
        return;
      }
      auto up = wire::SkipExtensionHeaders(v->NextHeader(), v->Payload());
      if (!up) {
        stats.malformed_received++;
        return;
      }
      src = v->Src();
      dst = v->Dst();
      proto = up->protocol;
      payload = up->payload;
      whole = packet.first(wire::Ipv6View::kHeaderLen + v->PayloadLen());
      v6 = true;
      break;
    }
    default:
      stats.malformed_received++;
      return;
  }
  // A source that cannot send (RFC 1122 3.2.1.3, RFC 4291 2.7) and
  // destinations that are not ours are dropped: the stack does not forward.
  // A promiscuous interface takes every destination.
  bool promiscuous = false;
  if (auto it = nics.find(nic); it != nics.end()) promiscuous = it->second.promiscuous;
  if (src.IsMulticast() || src.IsBroadcast() || (!promiscuous && !IsLocalLocked(dst))) {
    stats.not_for_us++;
    return;
  }
  switch (proto) {
    case wire::kProtoTCP:
      TcpInputLocked(nic, src, dst, payload, checksummed);
      return;
    case wire::kProtoUDP:
      UdpInputLocked(nic, src, dst, v6, whole, payload, checksummed);
      return;
    case wire::kProtoICMP:
      // ICMP is accepted only in its own family: ICMPv4 inside IPv6, or the reverse, ends up in
      // not_for_us. The checksummed hint is not passed on to ICMP.
      if (!v6) return IcmpInputLocked(nic, src, dst, false, payload);
      break;
    case wire::kProtoICMPv6:
      if (v6) return IcmpInputLocked(nic, src, dst, true, payload);
      break;
    default:
      break;
  }
  stats.not_for_us++;
}

void StackImpl::IcmpInputLocked(NICID nic, const Address& src, const Address& dst, bool v6,
                                std::span<const uint8_t> bytes) {
  auto m = wire::IcmpRepr::Parse(bytes, v6, src, dst);
  if (!m) {
    stats.malformed_received++;
    return;
  }
  uint8_t echo_req = v6 ? wire::kIcmpv6EchoRequest : wire::kIcmpv4EchoRequest;
  uint8_t unreach = v6 ? wire::kIcmpv6DestUnreachable : wire::kIcmpv4DestUnreachable;
  if (m->type == echo_req && m->code == 0) {
    if (src.IsUnspecified()) return;
    // The reply is a copy of the request with only the type changed, so the identifier, sequence
    // number and body return as sent. Its source is the address that was pinged, which on a
    // promiscuous interface need not belong to the stack.
    wire::IcmpRepr reply = *m;
    reply.type = v6 ? wire::kIcmpv6EchoReply : wire::kIcmpv4EchoReply;
    stats.icmp_echo_replies++;
    SendIpLocked(nic, dst, src, v6 ? wire::kProtoICMPv6 : wire::kProtoICMP, reply.BufferLen(),
                 [&](std::span<uint8_t> b) { reply.Emit(b, v6, dst, src); });
    return;
  }
  if (m->type == unreach) {
    // The body holds the packet we sent: find the UDP endpoint that sent it.
    auto body = m->body;
    Address osrc, odst;
    uint8_t oproto = 0;
    std::span<const uint8_t> otrans;
    if (!v6) {
      // 28 bytes are a minimal 20-byte IPv4 header plus the 8 transport bytes needed to read both
      // ports. The header length is then taken from the packet: a first byte of 0x46 gives 24, so
      // 32 bytes must be present. IPv6 needs 40 + 8.
      if (body.size() < 28 || (body[0] >> 4) != 4) return;
      size_t hl = (body[0] & 0x0f) * 4u;
      if (hl < 20 || body.size() < hl + 8) return;
      osrc = Address::FromV4Bytes(body.subspan(12, 4));
      odst = Address::FromV4Bytes(body.subspan(16, 4));
      oproto = body[9];
      otrans = body.subspan(hl);
    } else {
      if (body.size() < 48 || (body[0] >> 4) != 6) return;
      osrc = Address::FromV6Bytes(body.subspan(8, 16));
      odst = Address::FromV6Bytes(body.subspan(24, 16));
      oproto = body[6];
      otrans = body.subspan(40);
    }
    // The quoted packet must be UDP and must have been sent from the address this error arrived
    // at; other errors are ignored.
    if (oproto != wire::kProtoUDP || osrc != dst) return;
    bool port_unreach =
        v6 ? m->code == wire::kIcmpv6PortUnreachable : m->code == wire::kIcmpv4PortUnreachable;
    AddrPort local{osrc, wire::Load16(&otrans[0])}, remote{odst, wire::Load16(&otrans[2])};
    auto [lo, hi] = udp.equal_range(local.port);
    for (auto it = lo; it != hi; ++it) {
      auto& e = *it->second;
      // Only endpoints connected to exactly the quoted destination get the error. It is stored as
      // pending and waiters are woken; codes other than port unreachable are reported as
      // ErrNoRoute.
      if (e.remote && *e.remote == remote) {
        e.pending_err = port_unreach ? ErrPortUnreachable : ErrNoRoute;
        e.cv.notify_all();
      }
    }
  }
}

void StackImpl::SendPortUnreachableLocked(NICID nic, const Address& src, const Address& dst,
                                          bool v6, std::span<const uint8_t> original) {
  // Never about a packet to or from a multicast or unspecified address
  // (RFC 1122 3.2.2, RFC 4443 2.4).
  if (dst.IsMulticast() || dst.IsBroadcast() || src.IsUnspecified() || src.IsMulticast()) return;
  size_t hl = v6 ? 40 : 20;
  // Limits the quoted bytes so the whole error stays within 576 bytes for IPv4 or 1280 for IPv6.
  // With the 8-byte ICMP header that leaves 548 and 1232, so a 1000-byte IPv4 datagram is quoted
  // up to byte 548.
  size_t room = (v6 ? 1280 : 576) - hl - wire::IcmpRepr::kHeaderLen;
  wire::IcmpRepr m;
  m.type = v6 ? wire::kIcmpv6DestUnreachable : wire::kIcmpv4DestUnreachable;
  m.code = v6 ? wire::kIcmpv6PortUnreachable : wire::kIcmpv4PortUnreachable;
  m.body = original.first(std::min(room, original.size()));
  SendIpLocked(nic, dst, src, v6 ? wire::kProtoICMPv6 : wire::kProtoICMP, m.BufferLen(),
               [&](std::span<uint8_t> b) { m.Emit(b, v6, dst, src); });
}

// ---- Stack: configuration ----

Stack::Stack(Options opts) : s_(std::make_shared<StackImpl>(std::move(opts))) {}

// Listeners and forwarded requests share ownership of the StackImpl, so dropping this reference
// alone might not end it; Close does so explicitly.
Stack::~Stack() { Close(); }

base::Status Stack::CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> ep) {
  if (!ep) return base::Fail(base::Errorf("netstack: NIC {}: no link endpoint", id));
  NicDispatcher* d = nullptr;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return base::Fail(ErrStackClosed);
    if (s_->nics.contains(id)) return base::Fail(base::Errorf("netstack: NIC {} exists", id));
    Nic n;
    n.link = ep;
    n.dispatcher = std::make_unique<NicDispatcher>(s_, id);
    // The pointer stays valid when n moves into the map, since moving a unique_ptr does not move
    // the dispatcher it owns.
    d = n.dispatcher.get();
    s_->nics.emplace(id, std::move(n));
  }
  ep->Attach(d);  // outside the lock: Attach waits for deliveries in progress
  return base::Ok();
}

base::Status Stack::RemoveNIC(NICID id) {
  std::shared_ptr<LinkEndpoint> link;
  std::unique_ptr<NicDispatcher> d;
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->nics.find(id);
    if (it == s_->nics.end()) return base::Fail(base::Errorf("netstack: no NIC {}", id));
    link = it->second.link;
    // Kept in a local so the dispatcher outlives the detach below: until Attach(nullptr) returns,
    // the link may still be calling it.
    d = std::move(it->second.dispatcher);
    s_->nics.erase(it);
    std::erase_if(s_->routes, [&](const Route& r) { return r.nic == id; });
  }
  link->Attach(nullptr);  // outside the lock: waits for deliveries in progress
  return base::Ok();
}

// Addresses are unique across the whole stack, not per interface, because IsLocalLocked searches
// all of them. After Close the interface table is empty, so this reports a missing NIC rather than
// ErrStackClosed.
base::Status Stack::AddAddress(NICID nic, Prefix addr) {
  std::lock_guard lk(s_->mu);
  auto it = s_->nics.find(nic);
  if (it == s_->nics.end()) return base::Fail(base::Errorf("netstack: no NIC {}", nic));
  if (!addr.addr.IsValid() || addr.addr.IsUnspecified() || addr.addr.IsMulticast())
    return base::Fail(base::Errorf("netstack: {} cannot be a host address", addr.addr.String()));
  if (s_->IsLocalLocked(addr.addr))
    return base::Fail(base::Errorf("netstack: address {} exists", addr.addr.String()));
  it->second.addrs.push_back(addr);
  return base::Ok();
}

base::Status Stack::RemoveAddress(NICID nic, const Address& addr) {
  std::lock_guard lk(s_->mu);
  auto it = s_->nics.find(nic);
  if (it == s_->nics.end()) return base::Fail(base::Errorf("netstack: no NIC {}", nic));
  if (std::erase_if(it->second.addrs, [&](const Prefix& p) { return p.addr == addr; }) == 0)
    return base::Fail(base::Errorf("netstack: no address {}", addr.String()));
  return base::Ok();
}

base::Status Stack::AddRoute(Route r) {
  std::lock_guard lk(s_->mu);
  if (!s_->nics.contains(r.nic)) return base::Fail(base::Errorf("netstack: no NIC {}", r.nic));
  s_->routes.push_back(r);
  return base::Ok();
}

base::Status Stack::SetRouteTable(std::vector<Route> routes) {
  std::lock_guard lk(s_->mu);
  // All routes are checked before the table is replaced, so a failure leaves the old one intact.
  // An empty list is accepted and clears it.
  for (const auto& r : routes)
    if (!s_->nics.contains(r.nic)) return base::Fail(base::Errorf("netstack: no NIC {}", r.nic));
  s_->routes = std::move(routes);
  return base::Ok();
}

base::Status Stack::SetPromiscuousMode(NICID nic, bool on) {
  std::lock_guard lk(s_->mu);
  auto it = s_->nics.find(nic);
  if (it == s_->nics.end()) return base::Fail(base::Errorf("netstack: no NIC {}", nic));
  it->second.promiscuous = on;
  return base::Ok();
}

base::Status Stack::SetSpoofing(NICID nic, bool on) {
  std::lock_guard lk(s_->mu);
  auto it = s_->nics.find(nic);
  if (it == s_->nics.end()) return base::Fail(base::Errorf("netstack: no NIC {}", nic));
  it->second.spoofing = on;
  return base::Ok();
}

std::vector<Route> Stack::Routes() {
  std::lock_guard lk(s_->mu);
  return s_->routes;
}

// Requires 0 < min <= def <= max, so that [min, max] is a usable clamping range. 4096/65536/262144
// passes; 4096/2048/8192 fails because the default lies below the minimum.
static base::Status checkSizes(const BufferSizes& s) {
  if (s.min == 0 || s.min > s.def || s.def > s.max)
    return base::Fail(
        base::Errorf("netstack: buffer sizes {}/{}/{} out of order", s.min, s.def, s.max));
  return base::Ok();
}

base::Status Stack::SetSACK(bool on) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return base::Fail(ErrStackClosed);
  s_->opts.tcp.sack = on;
  return base::Ok();
}

base::Status Stack::SetTCPReceiveBufferSizes(BufferSizes s) {
  RETURN_IF_ERROR(checkSizes(s));
  std::lock_guard lk(s_->mu);
  s_->opts.tcp.receive = s;
  return base::Ok();
}

base::Status Stack::SetTCPSendBufferSizes(BufferSizes s) {
  RETURN_IF_ERROR(checkSizes(s));
  std::lock_guard lk(s_->mu);
  s_->opts.tcp.send = s;
  return base::Ok();
}

base::Status Stack::SetModerateReceiveBuffer(bool on) {
  std::lock_guard lk(s_->mu);
  s_->opts.tcp.moderate_receive_buffer = on;
  return base::Ok();
}

TcpOptions Stack::TCPOptions() {
  std::lock_guard lk(s_->mu);
  return s_->opts.tcp;
}

Stats Stack::GetStats() {
  std::lock_guard lk(s_->mu);
  // Live connections' counters are added to this copy only. Adding them to the stored totals would
  // count them again on every call.
  Stats st = s_->stats;
  for (const auto& [k, e] : s_->tcp) {
    st.tcp_retransmits += e->ep->Retransmits();
    st.tcp_spurious_timeouts += e->ep->SpuriousTimeouts();
  }
  st.tcp_endpoints = s_->tcp.size();
  st.tcp_buffer_bytes = s_->tcp_memory->Used();
  st.udp_endpoints = s_->udp.size();
  st.tcp_forward_pending = s_->tcp_requests.size();
  return st;
}

void Stack::Close() { s_->CloseAll(); }

void StackImpl::CloseAll() {
  std::vector<std::pair<std::shared_ptr<LinkEndpoint>, std::unique_ptr<NicDispatcher>>> links;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    // Looping over a copy keeps the iteration valid should Abort or AfterLocked take entries out
    // of the table. This happens while the interfaces are still present, since SendIpLocked would
    // drop any remote-bound packet sent after nics is cleared.
    auto entries = tcp;
    base::Time now = Now();
    for (auto& [k, e] : entries) {
      e->ep->Abort(ErrStackClosed, now);
      AfterLocked(e);
    }
    for (auto& [k, l] : listeners) CloseListenerLocked(*l);
    listeners.clear();
    for (auto& [p, u] : udp) {
      u->closed = true;
      u->read_dl.Stop();
      u->write_dl.Stop();
      u->cv.notify_all();
    }
    udp.clear();
    // A handler may still hold its TCPRequest after the table is cleared, and destroying an
    // undecided request refuses it; marking them decided settles them here.
    for (auto& [k, r] : tcp_requests) r->decided = true;
    tcp_requests.clear();
    // The handlers may hold what holds the stack.
    tcp_forwarder = nullptr;
    udp_forwarder = nullptr;
    udp_forward_filter = nullptr;
    deferred.clear();
    closed = true;
    // The dispatchers are moved out with their links so that they survive until each link has been
    // detached. That happens after unlocking, because Attach waits for deliveries and a delivery
    // may itself be waiting for the mutex.
    for (auto& [id, n] : nics) links.emplace_back(n.link, std::move(n.dispatcher));
    nics.clear();
    routes.clear();
  }
  for (auto& [l, d] : links) l->Attach(nullptr);
}

// Any failing step, such as a duplicate address, returns early and destroys the half-built stack,
// whose destructor detaches the link. An empty address list succeeds but yields a stack with
// neither addresses nor routes.
base::Result<HostStack> NewHostStack(const std::vector<Address>& addrs, uint32_t mtu,
                                     size_t queue_len, Options opts) {
  HostStack h;
  h.link = std::make_shared<LinkEndpoint>(queue_len, mtu);
  h.stack = std::make_unique<Stack>(std::move(opts));
  RETURN_IF_ERROR(h.stack->CreateNIC(1, h.link));
  bool v4 = false, v6 = false;
  for (const auto& a : addrs) {
    RETURN_IF_ERROR(h.stack->AddAddress(1, Prefix{a, a.IsV4() ? 32 : 128}));
    (a.IsV4() ? v4 : v6) = true;
  }
  if (v4) RETURN_IF_ERROR(h.stack->AddRoute(Route{Prefix{Address::V4(0, 0, 0, 0), 0}, 1}));
  if (v6) {
    uint8_t zero[16] = {};
    RETURN_IF_ERROR(h.stack->AddRoute(Route{Prefix{Address::FromV6Bytes(zero), 0}, 1}));
  }
  return h;
}

}  // namespace netstack
