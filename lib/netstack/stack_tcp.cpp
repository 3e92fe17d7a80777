// TCP demultiplexing, passive and active opens, and the glue between the
// endpoints' state machines and the stack: output, timers, removal.
#include "lib/base/task.h"
#include "lib/netstack/stack_impl.h"
#include "lib/netstack/wire/tcp.h"

namespace netstack {

// Builds an entry, wires its endpoint's output and change callbacks to the stack, then registers
// it under its key. Nothing is sent yet: the caller follows with Connect or AcceptSyn, then
// AfterLocked. The key must not be in the table, since emplace would keep the old entry while the
// port count still went up.
std::shared_ptr<TcpEntry> StackImpl::NewTcpEntryLocked(NICID nic, const ConnKey& key,
                                                       std::optional<uint32_t> iss) {
  auto e = std::make_shared<TcpEntry>();
  e->key = key;
  e->nic = nic;
  if (auto it = nics.find(nic); it != nics.end()) e->link = it->second.link;
  // The endpoint belongs to the entry, so its callbacks can hold a plain pointer. A shared_ptr
  // here would form a cycle and keep the entry alive for good.
  TcpEntry* raw = e.get();
  e->ep = std::make_unique<TcpEndpoint>(
      opts.tcp, key.local.port, key.remote.port, MssFor(nic, key.remote.addr),
      iss ? *iss : static_cast<uint32_t>(rng()),
      [this, raw](const wire::TcpRepr& r) { SendTcpLocked(*raw, r); });
  e->ep->SetMemory(tcp_memory);
  std::weak_ptr<TcpEntry> we = e;
  // Outside a device's delivery waiters are woken at once. During one, the entry joins wake_after
  // a single time however often it changes, with wake_owed as the mark, and the strong reference
  // there keeps it alive until it is woken.
  e->ep->SetOnChange([this, raw, we] {
    if (!delivering) return raw->NotifyChangeLocked();
    if (raw->wake_owed) return;
    if (auto p = we.lock()) {
      raw->wake_owed = true;
      wake_after.push_back(std::move(p));
    }
  });
  if (e->link && e->link->GSOMaxSize() > 0) {
    // Room for the largest IP and TCP headers the segment may carry.
    uint32_t headers = (key.remote.addr.IsV4() ? 20 : 40) + 60;
    // The comparison keeps the unsigned subtraction from wrapping. With a link limit of 65536 and
    // IPv4, headers are 80 and a segment may carry 65456 bytes.
    if (e->link->GSOMaxSize() > headers) e->ep->SetMaxSegment(e->link->GSOMaxSize() - headers);
  }
  tcp.emplace(key, e);
  // Counts users of the local port, listeners included. afterEntryLocked takes this one back when
  // the connection closes.
  tcp_ports[key.local.port]++;
  return e;
}

void StackImpl::SendTcpLocked(TcpEntry& e, const wire::TcpRepr& r) {
  if (r.Has(wire::kTcpRst)) stats.tcp_resets_sent++;
  const Address& src = e.key.local.addr;
  const Address& dst = e.key.remote.addr;
  size_t len = r.BufferLen();
  uint16_t gso = 0;
  if (e.link && e.link->GSOMaxSize() > 0 && !IsLocalLocked(dst)) {
    // A segment past the MTU is cut by the device into pieces that carry
    // the same header each: no more payload in a piece than the peer's MSS
    // and the MTU allow. To our own address it is delivered whole, with
    // its checksum complete.
    size_t hl = dst.IsV4() ? 20 : 40, tcp_hl = len - r.PayloadLen();
    // For an MTU of 1500, IPv4, a 32-byte TCP header and a send MSS of 1460, a longer segment gets
    // pieces of min(1460, 1500 - 20 - 32) = 1448 bytes. If the headers alone fill the MTU, gso
    // stays 0, which also means that Emit writes the complete checksum.
    size_t mtu = e.link->MTU();
    if (hl + len > mtu && mtu > hl + tcp_hl)
      gso = static_cast<uint16_t>(std::min<size_t>(e.ep->SendMss(), mtu - hl - tcp_hl));
  }
  SendIpLocked(
      e.nic, src, dst, wire::kProtoTCP, len,
      [&](std::span<uint8_t> b) { r.Emit(b, src, dst, /*partial_checksum=*/gso > 0); }, gso,
      // The handshake, the close and what acknowledges the peer's close.
      r.Has(wire::kTcpSyn) || r.Has(wire::kTcpFin) || r.Has(wire::kTcpRst) ||
          (r.PayloadLen() == 0 && e.ep->PeerFinReceived()));
}

// src and dst are those of the offending segment, so the reply swaps them, ports included. A reset
// is never answered with a reset, or two stacks could go on resetting each other.
void StackImpl::SendRstForLocked(NICID nic, const Address& src, const Address& dst,
                                 const wire::TcpRepr& seg) {
  // RFC 9293 3.10.7.1: a reset for a segment that no connection owns.
  if (seg.Has(wire::kTcpRst)) return;
  wire::TcpRepr r;
  r.src_port = seg.dst_port;
  r.dst_port = seg.src_port;
  // A segment with an ACK names the sequence number its sender expects next, so the reset uses
  // that. Without one, the reset keeps sequence 0 and acknowledges what came: a bare SYN at
  // sequence 1000 gets ack 1001, as a SYN takes up one number.
  if (seg.Has(wire::kTcpAck)) {
    r.flags = wire::kTcpRst;
    r.seq = seg.ack;
  } else {
    r.flags = wire::kTcpRst | wire::kTcpAck;
    r.ack = seg.seq + seg.SegLen();
  }
  stats.tcp_resets_sent++;
  SendIpLocked(nic, dst, src, wire::kProtoTCP, r.BufferLen(),
               [&](std::span<uint8_t> b) { r.Emit(b, dst, src); });
}

// Finds the owner of a segment in a fixed order: the connection with this exact key, a listener on
// the exact address, a listener on the unspecified address, the forwarder. What none of them takes
// is counted in not_for_us and reset.
void StackImpl::TcpInputLocked(NICID nic, const Address& src, const Address& dst,
                               std::span<const uint8_t> bytes, bool checksummed) {
  auto v = wire::TcpView::Checked(bytes);
  if (!v) {
    stats.malformed_received++;
    return;
  }
  auto seg = wire::TcpRepr::Parse(*v, src, dst, /*verify_checksum=*/!checksummed);
  if (!seg) {
    stats.malformed_received++;
    return;
  }
  // Keys are written from our side: the packet's destination is the local half.
  ConnKey key{AddrPort{dst, seg->dst_port}, AddrPort{src, seg->src_port}};
  std::optional<uint32_t> iss;
  if (auto it = tcp.find(key); it != tcp.end()) {
    // A copy, not a reference into the table: AfterLocked may erase the table's element while it
    // still uses the entry.
    auto e = it->second;
    if (!e->ep->AcceptsReopen(*seg)) {
      if (e->ep->State() == TcpState::kTimeWait && seg->Has(wire::kTcpSyn) &&
          !seg->Has(wire::kTcpAck))
        stats.tcp_reopen_refused++;
      // Hold comes before Process so that the ACK this segment causes is already held back. The
      // flag puts the entry in the list once per batch, and ReleaseHeldLocked clears it.
      if (batching && !e->held) {
        e->held = true;
        e->ep->Hold();
        held.push_back(e);
      }
      e->ep->Process(*seg, Now());
      AfterLocked(e);
      return;
    }
    // The peer reuses the pair of ports while we linger in TIME-WAIT (it
    // closed second, so it is free to): the old connection ends here and
    // the SYN opens a new one, as on Linux.
    iss = e->ep->ReopenIss();
    // The old entry has to leave the table before a new one is made under the same key. Its
    // ReopenIss was read while it was still in TIME-WAIT, and goes on to the new connection or to
    // the forwarder's request.
    e->ep->Abort(base::Error(), Now());
    afterEntryLocked(e);
  }
  // No connection: a listener takes a SYN; anything else is answered with a
  // reset. This miss path is where a forwarder would take new flows.
  if (seg->Has(wire::kTcpSyn) && !seg->Has(wire::kTcpAck) && !seg->Has(wire::kTcpRst)) {
    std::shared_ptr<ListenerState> l;
    if (auto it = listeners.find(key.local); it != listeners.end()) {
      l = it->second;
    } else {
      uint8_t zero[16] = {};
      Address any = dst.IsV4() ? Address::V4(0, 0, 0, 0) : Address::FromV6Bytes(zero);
      if (auto it2 = listeners.find(AddrPort{any, seg->dst_port}); it2 != listeners.end())
        l = it2->second;
    }
    if (l) {
      // Half-open and unaccepted connections share the backlog: with a limit of 128, 3 pending and
      // 125 ready, the next SYN is dropped without a reset.
      if (l->pending + l->ready.size() >= opts.tcp.listen_backlog) return;  // the peer retries
      auto e = NewTcpEntryLocked(nic, key, iss);
      e->listener = l;
      // Counted before AcceptSyn, because afterEntryLocked takes it back as soon as the handshake
      // ends, even if it fails at once.
      l->pending++;
      e->ep->AcceptSyn(*seg, Now());
      AfterLocked(e);
      return;
    }
    if (ForwardSynLocked(nic, key, *seg, iss)) return;
  }
  stats.not_for_us++;
  SendRstForLocked(nic, src, dst, *seg);
}

// True means the SYN has been dealt with, even if it was only dropped. False leaves it to the
// caller, which answers with a reset.
bool StackImpl::ForwardSynLocked(NICID nic, const ConnKey& key, const wire::TcpRepr& syn,
                                 std::optional<uint32_t> iss) {
  if (!tcp_forwarder) return false;
  const Address& dst = key.local.addr;
  if (dst.IsUnspecified() || dst.IsMulticast() || dst.IsBroadcast() || key.local.port == 0 ||
      key.remote.port == 0)
    return false;
  if (tcp_requests.contains(key)) return true;  // a repeated SYN of an undecided request
  if (tcp_requests.size() >= tcp_forward_max) {
    stats.tcp_forward_dropped++;  // the sender retries
    return true;
  }
  auto r = std::make_shared<TcpRequestState>();
  r->key = key;
  r->nic = nic;
  r->syn = syn;
  r->syn.payload = {};
  r->syn.sack.clear();
  r->iss = iss;
  tcp_requests.emplace(key, r);
  // A std::function must be copyable, so the lambdas carry a plain pointer, and the job takes
  // ownership when it runs. It must therefore run exactly once. A handler that lets the request go
  // undecided refuses it through the destructor.
  TCPRequest* req = new TCPRequest(shared_from_this(), r, FlowID{key.local, key.remote});
  // A handler may block for its flow's whole life: each runs on a task of
  // its own, from the pool so that a burst of short connections does not
  // start a thread each; the first of a device's read on the reading task
  // itself, which hands the reading on.
  auto run = [h = tcp_forwarder, req] {
    std::function<void()> job = [h, req] { h(std::unique_ptr<TCPRequest>(req)); };
    if (!LinkEndpoint::RunAfterRead(job)) base::GoPooled(std::move(job));
  };
  if (delivering)
    deferred.push_back(std::move(run));
  else
    run();
  return true;
}

// Frees the request's place among those in flight. Calling it again does no harm: the pointer
// comparison spares a later request that has the same key.
void StackImpl::SettleRequestLocked(TcpRequestState& r) {
  r.decided = true;
  if (auto it = tcp_requests.find(r.key); it != tcp_requests.end() && it->second.get() == &r)
    tcp_requests.erase(it);
}

void StackImpl::AfterLocked(const std::shared_ptr<TcpEntry>& e) {
  afterEntryLocked(e);
  FlushLocalLocked();
}

// Batching ends first and the list is swapped out, so nothing done below can add to the list being
// walked. Local deliveries are not flushed here, as this calls afterEntryLocked and not
// AfterLocked.
void StackImpl::ReleaseHeldLocked() {
  batching = false;
  std::vector<std::shared_ptr<TcpEntry>> list;
  list.swap(held);
  base::Time now = Now();
  for (auto& e : list) {
    e->held = false;
    e->ep->Release(now);
    afterEntryLocked(e);
  }
}

// Brings the stack's records in line with the endpoint's state, and may be called any number of
// times. The caller must pass a shared_ptr of its own, not the table's element, which the erase
// below would destroy while it is in use.
void StackImpl::afterEntryLocked(const std::shared_ptr<TcpEntry>& e) {
  TcpEndpoint& ep = *e->ep;
  if (e->request && ep.State() != TcpState::kSynReceived) {
    SettleRequestLocked(*e->request);
    e->request.reset();
  }
  if (auto l = e->listener.lock()) {
    if (ep.Established() || ep.State() == TcpState::kClosed) {
      // Dropping the listener reference along with the count makes this happen once per
      // connection. A failed handshake only gives its backlog place back; an established one moves
      // from pending to ready, so the total stays the same.
      l->pending--;
      e->listener.reset();
      if (ep.Established() && !l->closed) {
        l->ready.push_back(e);
        l->cv.notify_all();
      }
    }
  }
  if (ep.State() == TcpState::kClosed) {
    // in_table makes the statistics and the port count change only once, though a closed entry can
    // come through here again.
    if (e->in_table) {
      e->in_table = false;
      stats.tcp_retransmits += ep.Retransmits();
      stats.tcp_spurious_timeouts += ep.SpuriousTimeouts();
      tcp.erase(e->key);
      if (--tcp_ports[e->key.local.port] <= 0) tcp_ports.erase(e->key.local.port);
    }
    if (e->timer) e->timer->Stop();
    e->timer.reset();
    e->armed_at.reset();
    // Closed is final, so every waiter is woken without asking what it waits for.
    e->NotifyAll();
    return;
  }
  // With nothing due, a timer already armed is left to fire; its callback then calls OnTimer and
  // looks again.
  auto next = ep.PollAt();
  if (!next) return;
  // A timer that fires early is rearmed then, which spares a re-arm per
  // packet; but not one far too early (a handshake's retransmission left
  // armed for TIME-WAIT), whose firing costs the clock's task a wake-up.
  if (e->timer && e->armed_at && *e->armed_at <= *next &&
      *next - *e->armed_at <= *e->armed_at - Now())
    return;
  // Reached when no timer is armed, or the armed one is too late or far too early. With a timer
  // due in 100 ms, a new deadline at 180 ms keeps it (80 is at most 100), while 250 ms or 60 ms
  // replaces it.
  if (e->timer) e->timer->Stop();
  e->armed_at = next;
  // The entry owns the timer, so a strong reference in the callback would be a cycle. The timer
  // must not prolong the life of the stack either.
  std::weak_ptr<StackImpl> ws = weak_from_this();
  std::weak_ptr<TcpEntry> we = e;
  e->timer = clock->AfterFunc(*next - Now(), [ws, we] {
    auto s = ws.lock();
    if (!s) return;
    std::lock_guard lk(s->mu);
    auto e = we.lock();
    // The callback may have waited for the lock while the connection or the stack was closed, so
    // both are checked again once it is held.
    if (!e || s->closed || !e->in_table) return;
    e->armed_at.reset();
    e->timer.reset();
    e->ep->OnTimer(s->Now());
    s->AfterLocked(e);
  });
}

void StackImpl::CloseListenerLocked(ListenerState& l) {
  if (l.closed) return;
  // Set before the aborts, so that afterEntryLocked cannot add to ready while the loop walks it.
  l.closed = true;
  base::Time now = Now();
  for (auto& e : l.ready) {
    e->ep->Abort(base::Error(), now);
    AfterLocked(e);
  }
  l.ready.clear();
  // Handshakes in progress for this listener are reset too.
  std::vector<std::shared_ptr<TcpEntry>> pending;
  // Collected first, because AfterLocked erases closed entries from the table and would invalidate
  // this loop's iterator.
  for (auto& [k, e] : tcp)
    if (e->listener.lock().get() == &l) pending.push_back(e);
  for (auto& e : pending) {
    e->ep->Abort(base::Error(), now);
    AfterLocked(e);
  }
  l.cv.notify_all();
}

// ---- dialling and listening ----

base::Result<netio::ConnPtr> Stack::DialTCP(const base::Context& ctx, AddrPort remote) {
  // The SYN goes out under the lock, which is then released to register the cancel callback, since
  // that takes the lock itself. The wait comes last and tests the state first, so a handshake that
  // ended in between is not missed.
  std::shared_ptr<TcpEntry> e;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return base::Fail(ErrStackClosed);
    if (!remote.addr.IsValid() || remote.addr.IsUnspecified() || remote.addr.IsMulticast() ||
        remote.addr.IsBroadcast() || remote.port == 0)
      return base::Fail(base::Errorf("dial tcp {}: invalid destination", remote.String()));
    ASSIGN_OR_RETURN(auto route, s_->RouteLocked(remote.addr));
    // The port is picked and counted under one hold of the lock, so no other dial can come between
    // the two steps.
    ASSIGN_OR_RETURN(uint16_t port, s_->EphemeralPortLocked(s_->tcp_ports));
    e = s_->NewTcpEntryLocked(route.first, ConnKey{AddrPort{route.second, port}, remote});
    e->ep->Connect(s_->Now());
    s_->AfterLocked(e);
  }
  std::weak_ptr<StackImpl> ws = s_;
  std::weak_ptr<TcpEntry> we = e;
  // Taking the lock before notifying closes the gap between the waiter's test of ctx.Done() and
  // its sleep; otherwise the wake-up could be lost.
  uint64_t id = ctx.OnDone([ws, we] {
    auto s = ws.lock();
    auto e = we.lock();
    if (!s || !e) return;
    std::lock_guard lk(s->mu);
    e->cv.notify_all();
  });
  std::unique_lock lk(s_->mu);
  e->cv.wait(lk, [&] {
    auto st = e->ep->State();
    // SYN-RECEIVED is waited out too: a dial gets there when both sides open at the same time.
    return (st != TcpState::kSynSent && st != TcpState::kSynReceived) || ctx.Done();
  });
  bool done = ctx.Done();
  // A handshake that finished before the cancellation was seen still counts as success. Otherwise
  // the half-open connection is aborted, which frees its port and table entry.
  if (done && !e->ep->Established()) {
    e->ep->Abort(base::Error(), s_->Now());
    s_->AfterLocked(e);
    lk.unlock();
    ctx.RemoveOnDone(id);
    return base::Fail(base::Errorf("dial tcp {}", remote.String()).Wrap(ctx.Err()));
  }
  if (!e->ep->Established()) {
    base::Error err = e->ep->Err() ? e->ep->Err() : ErrConnectionReset;
    lk.unlock();
    ctx.RemoveOnDone(id);
    return base::Fail(base::Errorf("dial tcp {}", remote.String()).Wrap(err));
  }
  lk.unlock();
  ctx.RemoveOnDone(id);
  return NewTcpConn(s_, e);
}

base::Result<std::unique_ptr<TCPListener>> Stack::ListenTCP(AddrPort local) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return base::Fail(ErrStackClosed);
  if (!local.addr.IsValid())
    return base::Fail(base::Errorf("listen tcp {}: no address family", local.String()));
  if (!local.addr.IsUnspecified() && !s_->IsLocalLocked(local.addr))
    return base::Fail(base::Errorf("listen tcp {}: not an address of this stack", local.String()));
  if (local.port == 0) {
    ASSIGN_OR_RETURN(local.port, s_->EphemeralPortLocked(s_->tcp_ports));
  }
  if (s_->listeners.contains(local))
    return base::Fail(base::Errorf("listen tcp {}", local.String()).Wrap(ErrAddressInUse));
  auto l = std::make_shared<ListenerState>();
  l->local = local;
  s_->listeners.emplace(local, l);
  // The listener counts as one user of the port beside its connections: with three accepted, the
  // count is 4, and closing the listener leaves 3.
  s_->tcp_ports[local.port]++;
  return std::unique_ptr<TCPListener>(new TCPListener(s_, l));
}

TCPListener::TCPListener(std::shared_ptr<StackImpl> s, std::shared_ptr<ListenerState> l)
    : s_(std::move(s)), l_(std::move(l)) {}

TCPListener::~TCPListener() { Close(); }

AddrPort TCPListener::Addr() const { return l_->local; }

// Resets connections nobody has accepted and wakes waiting Accepts; those already accepted live
// on. A second call does nothing, so the destructor may follow an explicit Close.
base::Status TCPListener::Close() {
  std::lock_guard lk(s_->mu);
  if (l_->closed) return base::Ok();
  s_->CloseListenerLocked(*l_);
  auto it = s_->listeners.find(l_->local);
  if (it != s_->listeners.end() && it->second == l_) {
    s_->listeners.erase(it);
    if (--s_->tcp_ports[l_->local.port] <= 0) s_->tcp_ports.erase(l_->local.port);
  }
  return base::Ok();
}

base::Result<netio::ConnPtr> TCPListener::Accept(const base::Context& ctx) {
  std::weak_ptr<StackImpl> ws = s_;
  std::weak_ptr<ListenerState> wl = l_;
  uint64_t id = ctx.OnDone([ws, wl] {
    auto s = ws.lock();
    auto l = wl.lock();
    if (!s || !l) return;
    std::lock_guard lk(s->mu);
    l->cv.notify_all();
  });
  std::unique_lock lk(s_->mu);
  l_->cv.wait(lk, [&] { return !l_->ready.empty() || l_->closed || ctx.Done(); });
  std::shared_ptr<TcpEntry> e;
  // A cancelled Accept leaves the connection in the queue for another caller instead of taking one
  // it would not return.
  if (!l_->ready.empty() && !ctx.Done()) {
    e = l_->ready.front();
    l_->ready.pop_front();
  }
  bool closed = l_->closed;
  lk.unlock();
  ctx.RemoveOnDone(id);
  if (e) return NewTcpConn(s_, e);
  // A closed listener is reported ahead of a cancelled context when both hold.
  if (closed) return base::Fail(netio::ErrClosed);
  return base::Fail(ctx.Err());
}

// ---- forwarding ----

base::Status Stack::SetTCPForwarder(size_t max_in_flight, TCPForwardHandler h) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return base::Fail(ErrStackClosed);
  if (h && max_in_flight == 0)
    return base::Fail(base::Errorf("netstack: a TCP forwarder needs room for one request"));
  // An empty handler turns forwarding off. Requests already made carry their own copy of the old
  // handler and are not affected.
  s_->tcp_forwarder = std::move(h);
  s_->tcp_forward_max = max_in_flight;
  return base::Ok();
}

TCPRequest::TCPRequest(std::shared_ptr<StackImpl> s, std::shared_ptr<TcpRequestState> r, FlowID id)
    : s_(std::move(s)), r_(std::move(r)), id_(id) {}

TCPRequest::~TCPRequest() { Refuse(); }

// Does nothing once the request is decided, which lets the destructor call it in every case. On a
// closed stack the place is freed but no reset is sent.
void TCPRequest::Refuse() {
  std::lock_guard lk(s_->mu);
  if (r_->decided) return;
  s_->SettleRequestLocked(*r_);
  if (s_->closed) return;
  s_->SendRstForLocked(r_->nic, r_->key.remote.addr, r_->key.local.addr, r_->syn);
  s_->FlushLocalLocked();
}

// Opens the connection for both ways of completing. Failures settle the request here, but on
// success it is still undecided and the caller must settle it, or the destructor would send a
// reset for a live connection.
base::Result<std::shared_ptr<TcpEntry>> TCPRequest::answerLocked() {
  const std::string name = r_->key.local.String();
  if (r_->decided)
    return base::Fail(base::Errorf("forward tcp {}: request already decided", name));
  if (s_->closed) {
    s_->SettleRequestLocked(*r_);
    return base::Fail(ErrStackClosed);
  }
  auto nit = s_->nics.find(r_->nic);
  bool ours = s_->IsLocalLocked(r_->key.local.addr);
  // Answering means sending from the address the peer dialled, so it must be ours or the interface
  // must allow spoofing. The connection table is checked again because the request was decided
  // some time after its SYN came in.
  if (nit == s_->nics.end() || (!ours && !nit->second.spoofing) || s_->tcp.contains(r_->key)) {
    s_->SettleRequestLocked(*r_);
    if (nit != s_->nics.end())
      s_->SendRstForLocked(r_->nic, r_->key.remote.addr, r_->key.local.addr, r_->syn);
    s_->FlushLocalLocked();
    return base::Fail(
        base::Errorf("forward tcp {}: the interface may not send from this address", name));
  }
  auto e = s_->NewTcpEntryLocked(r_->nic, r_->key, r_->iss);
  e->ep->AcceptSyn(r_->syn, s_->Now());
  s_->AfterLocked(e);
  return e;
}

base::Result<netio::ConnPtr> TCPRequest::CompleteEarly() {
  std::shared_ptr<TcpEntry> e;
  {
    // Declared before the lock guard, so it is destroyed after it, once the lock has been
    // released.
    LinkEndpoint::WriteBehind wb;
    std::lock_guard lk(s_->mu);
    ASSIGN_OR_RETURN(e, answerLocked());
    // Decided at once, so that a later Refuse sends nothing, yet the place in tcp_requests is kept
    // while the handshake runs. Half-open connections thus count against the forwarder's limit
    // until afterEntryLocked settles them.
    r_->decided = true;
    if (e->ep->State() == TcpState::kSynReceived)
      e->request = r_;
    else
      s_->SettleRequestLocked(*r_);
  }
  return NewTcpConn(s_, e);
}

// Unlike CompleteEarly, returns only when the handshake has ended or the context is done. The
// request stays undecided and keeps its place during the wait.
base::Result<netio::ConnPtr> TCPRequest::Complete(const base::Context& ctx) {
  const std::string name = r_->key.local.String();
  std::shared_ptr<TcpEntry> e;
  {
    LinkEndpoint::WriteBehind wb;
    std::lock_guard lk(s_->mu);
    ASSIGN_OR_RETURN(e, answerLocked());
  }
  std::weak_ptr<StackImpl> ws = s_;
  std::weak_ptr<TcpEntry> we = e;
  uint64_t id = ctx.OnDone([ws, we] {
    auto s = ws.lock();
    auto e = we.lock();
    if (!s || !e) return;
    std::lock_guard lk(s->mu);
    e->cv.notify_all();
  });
  std::unique_lock lk(s_->mu);
  e->cv.wait(lk, [&] { return e->ep->State() != TcpState::kSynReceived || ctx.Done(); });
  // Settled whatever the outcome, before any return, so the place is free and the destructor has
  // nothing left to refuse.
  s_->SettleRequestLocked(*r_);
  base::Error err;
  // err stays empty for an established connection, even if the context ended at the same moment.
  if (!e->ep->Established()) {
    if (ctx.Done()) {
      e->ep->Abort(base::Error(), s_->Now());
      s_->AfterLocked(e);
      err = ctx.Err();
    } else {
      err = e->ep->Err() ? e->ep->Err() : ErrConnectionReset;
    }
  }
  lk.unlock();
  ctx.RemoveOnDone(id);
  if (err) return base::Fail(base::Errorf("forward tcp {}", name).Wrap(err));
  return NewTcpConn(s_, e);
}

// ---- DialContext ----

base::Result<netio::ConnPtr> Stack::DialContext(const base::Context& ctx, std::string_view network,
                                                std::string_view address) {
  bool is_tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  bool is_udp = network == "udp" || network == "udp4" || network == "udp6";
  if (!is_tcp && !is_udp)
    return base::Fail(base::Errorf("dial {}: unknown network", std::string(network)));
  ASSIGN_OR_RETURN(AddrPort remote, AddrPort::Parse(address));
  // "tcp4" with an IPv6 address fails here, while plain "tcp" and "udp" take either family.
  if ((network.ends_with('4') && !remote.addr.IsV4()) ||
      (network.ends_with('6') && !remote.addr.IsV6()))
    return base::Fail(base::Errorf("dial {} {}: address of the wrong family", std::string(network),
                                   std::string(address)));
  // The only check of the context on the UDP path, since DialUDP is not given it.
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (is_tcp) return DialTCP(ctx, remote);
  return DialUDP(remote);
}

}  // namespace netstack
