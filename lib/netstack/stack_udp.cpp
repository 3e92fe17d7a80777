// UDP: demultiplexing to connected and bound endpoints, port unreachable for
// datagrams nobody takes, and the send path.
#include "lib/netstack/stack_impl.h"
#include "lib/netstack/wire/udp.h"

namespace netstack {

// Runs with the stack's lock held. A datagram ends in one of four ways: counted as malformed,
// queued on one endpoint, dropped because that endpoint's queue is full, or answered with port
// unreachable.
void StackImpl::UdpInputLocked(NICID nic, const Address& src, const Address& dst, bool v6,
                               std::span<const uint8_t> ip_packet, std::span<const uint8_t> bytes,
                               bool checksummed) {
  auto v = wire::UdpView::Checked(bytes);
  if (!v) {
    stats.malformed_received++;
    return;
  }
  // The UDP checksum also covers the IP addresses, hence src and dst; it is skipped when the
  // caller reports it already checked.
  auto d = wire::UdpRepr::Parse(*v, src, dst, /*verify_checksum=*/!checksummed);
  if (!d) {
    stats.malformed_received++;
    return;
  }
  // Most specific first: connected to this peer, then bound to this
  // address, then bound to any address of the family.
  UdpEntry* best = nullptr;
  int best_rank = 0;
  AddrPort from{src, d->src_port};
  auto [lo, hi] = udp.equal_range(d->dst_port);
  for (auto it = lo; it != hi; ++it) {
    UdpEntry& e = *it->second;
    if (e.local.addr.IsV4() != dst.IsV4()) continue;
    if (!e.local.addr.IsUnspecified() && e.local.addr != dst) continue;
    int rank;
    if (e.remote) {
      // A connected endpoint with another peer is passed over entirely; it does not fall back to
      // counting as merely bound.
      if (*e.remote != from) continue;
      rank = 3;
    } else {
      rank = e.local.addr.IsUnspecified() ? 1 : 2;
    }
    if (rank > best_rank) {
      best = &e;
      best_rank = rank;
    }
  }
  if (!best && udp_forwarder && !dst.IsUnspecified() && !dst.IsMulticast() && !dst.IsBroadcast() &&
      d->src_port != 0 && d->dst_port != 0 &&
      (!udp_forward_filter || udp_forward_filter(FlowID{AddrPort{dst, d->dst_port}, from}))) {
    // A new flow: an endpoint bound to the destination and connected to
    // the sender, which the forwarder's handler gets once we let go of
    // the lock.
    auto e = std::make_shared<UdpEntry>();
    e->local = AddrPort{dst, d->dst_port};
    e->remote = from;
    e->nic = nic;
    if (auto it = nics.find(nic); it != nics.end()) e->link = it->second.link;
    udp.emplace(e->local.port, e);
    udp_ports[e->local.port]++;
    best = e.get();
    // The closure shares ownership of the stack and the entry, so both last until the handler
    // runs. The entry is already in the map, so this datagram and later ones of the flow queue on
    // it meanwhile.
    deferred.push_back([s = shared_from_this(), e, h = udp_forwarder] {
      h(FlowID{e->local, *e->remote}, NewUdpPacketConn(s, e));
    });
  }
  if (!best) {
    stats.not_for_us++;
    SendPortUnreachableLocked(nic, src, dst, v6, ip_packet);
    return;
  }
  // The limit counts payload bytes, and filling it exactly is allowed: with a limit of 1000 and
  // 900 queued, 100 more fit and 101 are dropped whole.
  if (best->queued_bytes + d->payload.size() > opts.udp_receive_queue) return;  // full: drop
  best->queued_bytes += d->payload.size();
  best->queue.push_back(Datagram{from, std::vector<uint8_t>(d->payload.begin(), d->payload.end())});
  best->cv.notify_all();
}

// Finds the entry by pointer, since several can share a port. Its local port must still be the one
// it was added under.
void StackImpl::RemoveUdpLocked(const std::shared_ptr<UdpEntry>& e) {
  auto [lo, hi] = udp.equal_range(e->local.port);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == e) {
      udp.erase(it);
      // The count goes down with each entry, and the key goes with the last one; ephemeral ports
      // are picked against this map.
      if (--udp_ports[e->local.port] <= 0) udp_ports.erase(e->local.port);
      break;
    }
  }
}

base::Status StackImpl::SendUdpLocked(UdpEntry& e, const AddrPort& to,
                                      std::span<const uint8_t> data) {
  if (closed) return base::Fail(ErrStackClosed);
  if (to.addr.IsV4() != e.local.addr.IsV4() || to.port == 0)
    return base::Fail(base::Errorf("write udp {}: address of the wrong family", to.String()));
  NICID nic = e.nic;
  Address src = e.local.addr;
  // A connected endpoint writing to its own peer keeps its stored NIC and source. Any other send
  // asks for a route, which replaces the NIC but fills in the source only if the endpoint has
  // none.
  if (!e.remote || *e.remote != to || src.IsUnspecified()) {
    ASSIGN_OR_RETURN(auto route, RouteLocked(to.addr));
    nic = route.first;
    if (src.IsUnspecified()) src = route.second;
  }
  auto it = nics.find(nic);
  if (it == nics.end()) return base::Fail(ErrNoRoute);
  if (!it->second.spoofing && !IsLocalLocked(src))
    return base::Fail(base::Errorf("write udp: {} is not an address of this stack", src.String()));
  // Larger than the link is fragmented; larger than an IP datagram is not sent.
  size_t hl = to.addr.IsV4() ? 20 : 0;
  // For IPv4, 20 + 8 + 65507 is exactly 65535, so 65507 bytes is the largest payload. IPv6 leaves
  // its header out of the length field, which allows 65527.
  if (hl + 8 + data.size() > 65535) return base::Fail(ErrMessageTooLong);
  wire::UdpRepr r{e.local.port, to.port, data};
  SendIpLocked(nic, src, to.addr, wire::kProtoUDP, r.BufferLen(),
               [&](std::span<uint8_t> b) { r.Emit(b, src, to.addr); });
  FlushLocalLocked();
  return base::Ok();
}

base::Status Stack::SetUDPForwarder(UDPForwardHandler h, UDPForwardFilter accept) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return base::Fail(ErrStackClosed);
  s_->udp_forwarder = std::move(h);
  s_->udp_forward_filter = std::move(accept);
  return base::Ok();
}

base::Result<netio::ConnPtr> Stack::DialUDP(AddrPort remote) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return base::Fail(ErrStackClosed);
  if (!remote.addr.IsValid() || remote.addr.IsUnspecified() || remote.port == 0)
    return base::Fail(base::Errorf("dial udp {}: invalid destination", remote.String()));
  ASSIGN_OR_RETURN(auto route, s_->RouteLocked(remote.addr));
  // The port is picked and counted under one hold of the lock, so a concurrent dial cannot be
  // given it in between.
  ASSIGN_OR_RETURN(uint16_t port, s_->EphemeralPortLocked(s_->udp_ports));
  auto e = std::make_shared<UdpEntry>();
  e->local = AddrPort{route.second, port};
  e->remote = remote;
  e->nic = route.first;
  s_->udp.emplace(port, e);
  s_->udp_ports[port]++;
  return NewUdpConn(s_, e);
}

base::Result<netio::PacketConnPtr> Stack::ListenUDP(AddrPort local) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return base::Fail(ErrStackClosed);
  if (!local.addr.IsValid())
    return base::Fail(base::Errorf("listen udp {}: no address family", local.String()));
  if (!local.addr.IsUnspecified() && !s_->IsLocalLocked(local.addr))
    return base::Fail(base::Errorf("listen udp {}: not an address of this stack", local.String()));
  if (local.port == 0) {
    ASSIGN_OR_RETURN(local.port, s_->EphemeralPortLocked(s_->udp_ports));
  } else {
    auto [lo, hi] = s_->udp.equal_range(local.port);
    for (auto it = lo; it != hi; ++it) {
      const auto& o = it->second->local.addr;
      if (!it->second->remote && o.IsV4() == local.addr.IsV4() &&
          (o == local.addr || o.IsUnspecified() || local.addr.IsUnspecified()))
        return base::Fail(base::Errorf("listen udp {}", local.String()).Wrap(ErrAddressInUse));
    }
  }
  // With remote left unset, the endpoint accepts any sender, and each send looks up its own route.
  auto e = std::make_shared<UdpEntry>();
  e->local = local;
  s_->udp.emplace(local.port, e);
  s_->udp_ports[local.port]++;
  return NewUdpPacketConn(s_, e);
}

}  // namespace netstack
