// Segment input and the application calls of a TCP endpoint. The segment
// path follows RFC 9293 3.10.7 in its order: acceptability, RST, SYN, ACK,
// data, FIN; with RFC 5961's challenge ACKs for in-window RST and SYN.
#include "lib/netstack/tcp_endpoint.h"

#include "lib/netstack/errors.h"

namespace netstack {

namespace {
constexpr uint64_t kSeqBase = 1ull << 32;  // keeps widened numbers clear of zero
}

const char* TcpStateName(TcpState s) {
  switch (s) {
    case TcpState::kClosed:
      return "CLOSED";
    case TcpState::kSynSent:
      return "SYN-SENT";
    case TcpState::kSynReceived:
      return "SYN-RECEIVED";
    case TcpState::kEstablished:
      return "ESTABLISHED";
    case TcpState::kFinWait1:
      return "FIN-WAIT-1";
    case TcpState::kFinWait2:
      return "FIN-WAIT-2";
    case TcpState::kCloseWait:
      return "CLOSE-WAIT";
    case TcpState::kClosing:
      return "CLOSING";
    case TcpState::kLastAck:
      return "LAST-ACK";
    case TcpState::kTimeWait:
      return "TIME-WAIT";
  }
  return "?";
}

TcpEndpoint::TcpEndpoint(const TcpOptions& opts, uint16_t local_port, uint16_t remote_port,
                         uint16_t mss, uint32_t iss, Output out)
    : opts_(opts),
      out_(std::move(out)),
      local_port_(local_port),
      remote_port_(remote_port),
      iss_(kSeqBase + iss),
      snd_una_(iss_),
      snd_nxt_(iss_),
      snd_max_(iss_),
      our_mss_(mss),
      snd_mss_(std::min<uint32_t>(536, mss)),
      snd_buf_(opts.send.def),
      cc_(std::min<uint32_t>(536, mss)),
      rcv_buf_(opts.receive.def) {
  if (opts_.window_scaling) {
    size_t target = opts_.moderate_receive_buffer ? opts_.receive.max : opts_.receive.def;
    while (rcv_wscale_ < 14 && (size_t(65535) << rcv_wscale_) < target) rcv_wscale_++;
  }
}

bool TcpEndpoint::synchronized() const {
  return state_ != TcpState::kClosed && state_ != TcpState::kSynSent;
}

bool TcpEndpoint::Established() const {
  switch (state_) {
    case TcpState::kEstablished:
    case TcpState::kFinWait1:
    case TcpState::kFinWait2:
    case TcpState::kCloseWait:
    case TcpState::kClosing:
    case TcpState::kLastAck:
    case TcpState::kTimeWait:
      return true;
    default:
      return false;
  }
}

void TcpEndpoint::setState(TcpState s) {
  if (s == state_) return;
  state_ = s;
  if (s == TcpState::kClosed) {
    rexmit_at_.reset();
    delack_at_.reset();
    persist_at_.reset();
    keepalive_at_.reset();
    timewait_at_.reset();
  }
  if (s == TcpState::kEstablished && opts_.keepalive)
    keepalive_at_ = last_recv_ + opts_.keepalive_idle;
  shedBuffers();
  changed();
}

uint64_t TcpEndpoint::unwrapRcv(uint32_t seq) const {
  return rcv_nxt_ +
         static_cast<int64_t>(static_cast<int32_t>(seq - static_cast<uint32_t>(rcv_nxt_)));
}

uint64_t TcpEndpoint::unwrapSnd(uint32_t ack) const {
  return snd_una_ +
         static_cast<int64_t>(static_cast<int32_t>(ack - static_cast<uint32_t>(snd_una_)));
}

uint64_t TcpEndpoint::dataEnd() const { return std::max(snd_una_, iss_ + 1) + snd_buf_.Size(); }

void TcpEndpoint::negotiate(const wire::TcpRepr& syn) {
  uint32_t peer_mss = syn.mss ? *syn.mss : 536;
  snd_mss_ = std::max<uint32_t>(64, std::min<uint32_t>(peer_mss, our_mss_));
  ws_ok_ = opts_.window_scaling && syn.window_scale.has_value();
  if (ws_ok_) {
    snd_wscale_ = *syn.window_scale;
  } else {
    snd_wscale_ = 0;
    rcv_wscale_ = 0;
  }
  sack_ok_ = opts_.sack && syn.sack_permitted;
  ts_ok_ = opts_.timestamps && syn.timestamp.has_value();
  if (ts_ok_) {
    ts_recent_ = syn.timestamp->first;
    snd_mss_ -= 12;
  }
  cc_ = NewReno(snd_mss_);
}

void TcpEndpoint::Connect(base::Time now) {
  last_recv_ = now;
  setState(TcpState::kSynSent);
  sendSyn(now);
  rtt_probe_ = std::pair{iss_ + 1, now};
  armRetransmit(now);
}

void TcpEndpoint::AcceptSyn(const wire::TcpRepr& syn, base::Time now) {
  last_recv_ = now;
  irs_ = kSeqBase + syn.seq;
  rcv_nxt_ = irs_ + 1;
  negotiate(syn);
  snd_wnd_ = syn.window;  // never scaled in a SYN (RFC 7323 2.2)
  snd_wl1_ = irs_;
  setState(TcpState::kSynReceived);
  sendSyn(now);
  rtt_probe_ = std::pair{iss_ + 1, now};
  armRetransmit(now);
}

void TcpEndpoint::processSynSent(const wire::TcpRepr& seg, base::Time now) {
  uint64_t ack = unwrapSnd(seg.ack);
  bool ack_ok = seg.Has(wire::kTcpAck) && ack > iss_ && ack <= snd_max_;
  if (seg.Has(wire::kTcpAck) && !ack_ok) {
    if (!seg.Has(wire::kTcpRst)) sendRst(seg.ack, 0, false);
    return;
  }
  if (seg.Has(wire::kTcpRst)) {
    if (ack_ok) {
      err_ = ErrConnectionRefused;
      setState(TcpState::kClosed);
    }
    return;
  }
  if (!seg.Has(wire::kTcpSyn)) return;
  irs_ = kSeqBase + seg.seq;
  rcv_nxt_ = irs_ + 1;
  negotiate(seg);
  snd_wnd_ = seg.window;
  snd_wl1_ = irs_;
  snd_wl2_ = ack;
  if (!ack_ok) {  // simultaneous open
    setState(TcpState::kSynReceived);
    sendSyn(now);
    return;
  }
  snd_una_ = ack;
  if (snd_nxt_ < snd_una_) snd_nxt_ = snd_una_;
  if (ts_ok_ && seg.timestamp->second != 0) {
    rtt_.Sample(base::milliseconds(tsNow(now) - seg.timestamp->second));
  } else if (rtt_probe_ && rto_count_ == 0) {
    rtt_.Sample(now - rtt_probe_->second);
  }
  rtt_probe_.reset();
  rto_count_ = 0;
  rexmit_at_.reset();
  rcv_adv_ = rcv_nxt_;
  setState(TcpState::kEstablished);
  sendAck(now);
  output(now);
}

bool TcpEndpoint::acceptable(uint64_t seq, uint32_t len) const {
  uint64_t wnd = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  if (len == 0) {
    if (wnd == 0) return seq == rcv_nxt_;
    return seq >= rcv_nxt_ && seq < rcv_nxt_ + wnd;
  }
  // A zero window still takes the ACK and RST of a segment at its edge.
  uint64_t w = std::max<uint64_t>(wnd, 1);
  return seq < rcv_nxt_ + w && seq + len > rcv_nxt_;
}

void TcpEndpoint::Process(const wire::TcpRepr& seg, base::Time now) {
  processSegment(seg, now);
  shedBuffers();
}

void TcpEndpoint::shedBuffers() {
  bool over = state_ == TcpState::kClosed || state_ == TcpState::kTimeWait;
  if (over || fin_queued_) snd_buf_.Shed();
  if (over || fin_received_) rcv_buf_.Shed();
  if (over) ooo_.Clear();
}

void TcpEndpoint::processSegment(const wire::TcpRepr& seg, base::Time now) {
  if (state_ == TcpState::kClosed) return;
  if (state_ == TcpState::kSynSent) {
    last_recv_ = now;
    processSynSent(seg, now);
    return;
  }
  uint64_t seq = unwrapRcv(seg.seq);
  uint32_t len = seg.SegLen();
  // PAWS (RFC 7323 5.3): a timestamp older than the last one taken marks
  // an old duplicate from a previous wrap of the sequence space.
  if (ts_ok_ && seg.timestamp && !seg.Has(wire::kTcpRst) &&
      static_cast<int32_t>(seg.timestamp->first - ts_recent_) < 0) {
    sendAck(now);
    return;
  }
  if (!acceptable(seq, len)) {
    // Old duplicates and keepalive probes get an ACK that shows where we are.
    if (!seg.Has(wire::kTcpRst)) sendAck(now);
    return;
  }
  last_recv_ = now;
  keepalive_sent_ = 0;
  if (opts_.keepalive && keepalive_at_) keepalive_at_ = now + opts_.keepalive_idle;
  if (ts_ok_ && seg.timestamp && seq <= rcv_nxt_ &&
      static_cast<int32_t>(seg.timestamp->first - ts_recent_) >= 0)
    ts_recent_ = seg.timestamp->first;

  if (seg.Has(wire::kTcpRst)) {
    if (seq != rcv_nxt_) {
      sendAck(now);  // challenge ACK
      return;
    }
    bool quiet = state_ == TcpState::kClosing || state_ == TcpState::kLastAck ||
                 state_ == TcpState::kTimeWait;
    if (!quiet) err_ = ErrConnectionReset;
    setState(TcpState::kClosed);
    return;
  }
  if (seg.Has(wire::kTcpSyn)) {
    sendAck(now);  // challenge ACK; a retransmitted SYN in SYN-RECEIVED gets the SYN-ACK again
    return;
  }
  if (!seg.Has(wire::kTcpAck)) return;

  uint64_t ack = unwrapSnd(seg.ack);
  if (state_ == TcpState::kSynReceived) {
    if (ack <= snd_una_ || ack > snd_max_) {
      sendRst(seg.ack, 0, false);
      return;
    }
    snd_wnd_ = uint64_t(seg.window) << snd_wscale_;
    snd_wl1_ = seq;
    snd_wl2_ = ack;
    // A FIN queued before the handshake finished goes out now, after any data.
    setState(fin_queued_ ? TcpState::kFinWait1 : TcpState::kEstablished);
  }
  if (!processAck(seg, ack, now)) return;

  bool fin_acked = fin_sent_ && snd_una_ > fin_seq_;
  switch (state_) {
    case TcpState::kFinWait1:
      if (fin_acked) {
        setState(TcpState::kFinWait2);
        // Nobody will read an orphan's data: do not wait forever for the
        // peer's FIN (Linux's tcp_fin_timeout).
        if (app_closed_) timewait_at_ = now + opts_.time_wait;
      }
      break;
    case TcpState::kClosing:
      if (fin_acked) {
        timewait_at_ = now + opts_.time_wait;
        setState(TcpState::kTimeWait);
      }
      break;
    case TcpState::kLastAck:
      if (fin_acked) {
        setState(TcpState::kClosed);
        return;
      }
      break;
    default:
      break;
  }

  switch (state_) {
    case TcpState::kEstablished:
    case TcpState::kFinWait1:
    case TcpState::kFinWait2:
      processData(seg, seq, now);
      break;
    case TcpState::kCloseWait:
    case TcpState::kClosing:
    case TcpState::kLastAck:
    case TcpState::kTimeWait:
      if (!seg.payload.empty() || seg.Has(wire::kTcpFin)) {
        sendAck(now);  // the peer's FIN again: our ACK was lost
        if (state_ == TcpState::kTimeWait) timewait_at_ = now + opts_.time_wait;
      }
      break;
    default:
      break;
  }
  if (state_ != TcpState::kClosed) output(now);
}

bool TcpEndpoint::processAck(const wire::TcpRepr& seg, uint64_t ack, base::Time now) {
  if (ack > snd_max_) {
    sendAck(now);  // acknowledges what we never sent
    return false;
  }
  if (ack < snd_una_) return true;  // old ACK: the data may still be new

  uint64_t seq = unwrapRcv(seg.seq);
  bool window_changed = false, window_grew = false;
  if (snd_wl1_ < seq || (snd_wl1_ == seq && snd_wl2_ <= ack)) {
    uint64_t w = uint64_t(seg.window) << snd_wscale_;
    window_changed = w != snd_wnd_;
    window_grew = w > snd_wnd_;
    snd_wnd_ = w;
    snd_wl1_ = seq;
    snd_wl2_ = ack;
    if (snd_wnd_ > 0) {
      persist_at_.reset();
      persist_backoff_ = 0;
    }
  }
  if (sack_ok_) {
    for (const auto& b : seg.sack) {
      uint64_t s = unwrapSnd(b.start), e = unwrapSnd(b.end);
      if (s < e && s >= ack && e <= snd_max_) sacked_.Add(s, e);  // D-SACK below ack ignored
    }
  }

  uint64_t acked = ack - snd_una_;
  if (acked > 0 && timeout_undo_) {
    // New data acknowledged with the timestamp of a transmission from before
    // the timeout: the data had arrived and only its ACK was late (RFC
    // 3522). The timeout's cut of the window is undone and what follows
    // the acknowledged data, which arrived too, is not sent again (RFC
    // 4015): without this, ACKs held up for a moment (a busy tunnel) cost
    // a flow its whole window and a go-back-N resend of all it had in flight.
    if (seg.timestamp && seg.timestamp->second != 0 &&
        static_cast<int32_t>(seg.timestamp->second - timeout_undo_->tsval) < 0) {
      cc_.Restore(timeout_undo_->cwnd, timeout_undo_->ssthresh);
      snd_nxt_ = snd_max_;
      spurious_timeouts_++;
    }
    timeout_undo_.reset();
  }
  if (acked > 0) {
    if (ts_ok_ && seg.timestamp && seg.timestamp->second != 0) {
      rtt_.Sample(base::milliseconds(int64_t(tsNow(now) - seg.timestamp->second)));
    } else if (!ts_ok_ && rtt_probe_ && ack >= rtt_probe_->first) {
      rtt_.Sample(now - rtt_probe_->second);
      rtt_probe_.reset();
    }
    uint64_t buf_start = std::max(snd_una_, iss_ + 1);
    uint64_t data_acked_end = std::min(ack, dataEnd());
    if (data_acked_end > buf_start) snd_buf_.Consume(data_acked_end - buf_start);
    snd_una_ = ack;
    if (snd_nxt_ < snd_una_) snd_nxt_ = snd_una_;
    sacked_.TrimBelow(ack);
    dupacks_ = 0;
    rto_count_ = 0;
    if (in_recovery_) {
      if (ack >= recover_) {
        in_recovery_ = false;
        cc_.OnExitRecovery();
      } else if (!sack_ok_) {
        // NewReno partial ACK: the next hole starts at the new snd_una.
        rexmit_next_ = snd_una_;
        rexmit_high_ = std::min(snd_max_, snd_una_ + snd_mss_);
      } else {
        rexmit_next_ = std::max(rexmit_next_, snd_una_);
        rexmit_high_ = std::max(rexmit_high_, sacked_.Highest());
      }
    } else {
      cc_.OnAck(acked);
    }
    if (snd_una_ >= snd_max_) {
      rexmit_at_.reset();
    } else {
      rexmit_at_ = now + rtt_.Rto();
    }
    changed();  // send space opened
  } else {
    if (window_grew) changed();  // room for the writer
    if (seg.payload.empty() && !seg.Has(wire::kTcpFin) && snd_max_ > snd_una_ && !window_changed)
      dupacks_++;
    if (in_recovery_ && sack_ok_) rexmit_high_ = std::max(rexmit_high_, sacked_.Highest());
  }

  if (!in_recovery_ && snd_max_ > snd_una_ && snd_una_ >= recover_ &&
      (dupacks_ >= 3 || (sack_ok_ && sacked_.Total() >= 3ull * snd_mss_))) {
    in_recovery_ = true;
    force_rexmit_ = true;
    recover_ = snd_max_;
    cc_.OnEnterRecovery(snd_max_ - snd_una_ - sacked_.Total());
    rexmit_next_ = snd_una_;
    rexmit_high_ = std::min(snd_max_, std::max(sacked_.Highest(), snd_una_ + snd_mss_));
    rtt_probe_.reset();
  }
  return true;
}

void TcpEndpoint::processData(const wire::TcpRepr& seg, uint64_t seq, base::Time now) {
  auto payload = seg.payload;
  uint64_t s = seq;
  std::optional<uint64_t> fin;
  if (seg.Has(wire::kTcpFin)) fin = seq + payload.size();
  if (!payload.empty() && app_closed_) {
    // Nobody will read this: tell the peer (RFC 9293 3.10.4, as Linux does).
    Abort(base::Error(), now);
    return;
  }
  if (s < rcv_nxt_) {
    uint64_t cut = rcv_nxt_ - s;
    payload = cut >= payload.size() ? std::span<const uint8_t>() : payload.subspan(cut);
    s = rcv_nxt_;
  }
  uint64_t limit = std::max(rcv_adv_, rcv_nxt_);
  if (s + payload.size() > limit) {
    payload = s >= limit ? std::span<const uint8_t>() : payload.first(limit - s);
    fin.reset();  // the FIN lies beyond what we can take
  }
  bool ack_now = false, dupack = false;
  if (!payload.empty()) {
    if (s == rcv_nxt_) {
      bool had_ooo = !ooo_.Empty();
      rcv_nxt_ += rcv_buf_.Push(payload);
      if (had_ooo) {
        // Held already: it moves into the buffer whatever the budget says.
        rcv_nxt_ = ooo_.Drain(rcv_nxt_, [&](std::span<const uint8_t> b) {
          rcv_buf_.Push(b, TcpMemory::kUnlimited, /*force=*/true);
        });
        ack_now = true;  // a filled hole is reported at once (RFC 5681 4.2)
      }
      // A large segment counts as the full-sized ones it stands for.
      unacked_segments_ += std::max<size_t>(1, (payload.size() + our_mss_ / 2) / our_mss_);
      changed();
    } else {
      ooo_.Insert(s, payload);
      std::erase(sack_recent_, s);
      sack_recent_.insert(sack_recent_.begin(), s);
      if (sack_recent_.size() > 4) sack_recent_.pop_back();
      ack_now = true;  // duplicate ACK carrying SACK
      // Without SACK the sender counts duplicate ACKs to find the loss, so
      // each one goes out even inside a batch.
      if (!sack_ok_) dupack = true;
    }
  }
  if (fin && *fin > rcv_nxt_) ooo_fin_ = fin;
  if (ooo_fin_ && *ooo_fin_ == rcv_nxt_) fin = ooo_fin_;
  if (fin && *fin == rcv_nxt_ && !fin_received_) {
    fin_received_ = true;
    ooo_fin_.reset();
    rcv_nxt_++;
    ack_now = true;
    switch (state_) {
      case TcpState::kEstablished:
        setState(TcpState::kCloseWait);
        break;
      case TcpState::kFinWait1:
        setState(TcpState::kClosing);
        break;
      case TcpState::kFinWait2:
        timewait_at_ = now + opts_.time_wait;
        setState(TcpState::kTimeWait);
        break;
      default:
        break;
    }
    changed();
  }
  if (dupack) {
    sendAck(now);
  } else if (ack_now || unacked_segments_ >= 2) {
    ackData(now);
  } else if (unacked_segments_ > 0 && !delack_at_) {
    delack_at_ = now + opts_.delayed_ack;
  }
}

void TcpEndpoint::SetMemory(std::shared_ptr<TcpMemory> m) {
  mem_ = std::move(m);
  snd_buf_.SetMemory(mem_.get());
  rcv_buf_.SetMemory(mem_.get());
  ooo_.SetMemory(mem_.get());
}

size_t TcpEndpoint::WriteSpace() const {
  // What the peer's window cannot take yet waits with the application, not
  // here: a ring filled far past the window (1 MiB before a reader's 128
  // KiB) held memory for nothing, and at a thousand connections took the
  // budget from the connections still being set up.
  size_t reach = std::min<uint64_t>(snd_buf_.Reach(), snd_wnd_ + kReadyPastWindow);
  size_t queued = snd_buf_.Size();
  return reach > queued ? reach - queued : 0;
}

size_t TcpEndpoint::receiveRoom() const {
  size_t room = std::min(rcv_buf_.Free(), size_t(65535) << rcv_wscale_);
  return mem_ ? std::min(room, mem_->Room(rcv_buf_.Size() + ooo_.Bytes())) : room;
}

size_t TcpEndpoint::Write(std::span<const uint8_t> data, base::Time now) {
  if (fin_queued_ || app_closed_) return 0;
  // In SYN-RECEIVED the data waits in the buffer for the handshake's end.
  if (state_ != TcpState::kEstablished && state_ != TcpState::kCloseWait &&
      state_ != TcpState::kSynReceived)
    return 0;
  size_t n = snd_buf_.Push(data, WriteSpace());
  if (n > 0) {
    // Restart from the initial window after an idle period (RFC 5681 4.1).
    if (snd_una_ == snd_max_ && now - last_send_ > rtt_.Rto()) cc_.OnIdleRestart();
    output(now);
  }
  return n;
}

size_t TcpEndpoint::Read(std::span<uint8_t> out, base::Time now) {
  size_t n = rcv_buf_.Pop(out);
  if (n > 0 && fin_received_) rcv_buf_.Shed();
  if (n > 0) {
    tune_copied_ += n;
    autotune(now);
    maybeWindowUpdate(now);
  }
  return n;
}

void TcpEndpoint::autotune(base::Time now) {
  if (!opts_.moderate_receive_buffer) return;
  if (tune_start_ == base::Time{}) {
    tune_start_ = now;
    return;
  }
  base::Duration period = std::max<base::Duration>(rtt_.Srtt(), base::milliseconds(1));
  if (now - tune_start_ < period) return;
  // Dynamic right-sizing: hold twice what the application drained in one
  // round trip, so that the window never limits a reader that keeps up.
  uint64_t want = 2 * tune_copied_;
  // Under the budget's pressure no buffer grows.
  bool pressed = mem_ && mem_->Share() != TcpMemory::kUnlimited;
  if (want > rcv_buf_.Limit() && !pressed) {
    size_t cap = std::min<size_t>(opts_.receive.max, size_t(65535) << rcv_wscale_);
    rcv_buf_.SetLimit(std::min<size_t>(cap, std::max<size_t>(want, rcv_buf_.Limit())));
  }
  tune_copied_ = 0;
  tune_start_ = now;
}

void TcpEndpoint::Shutdown(base::Time now) {
  if (fin_queued_) return;
  switch (state_) {
    case TcpState::kSynSent:
      setState(TcpState::kClosed);
      return;
    case TcpState::kSynReceived:
      fin_queued_ = true;
      fin_seq_ = dataEnd();
      // With nothing written the FIN follows the SYN-ACK at once (RFC 9293
      // 3.10.4), so the peer learns of the close without another round trip;
      // written data waits for the handshake, and the FIN behind it.
      if (snd_buf_.Size() == 0) sendEarlyFin(now);
      return;
    case TcpState::kEstablished:
      fin_queued_ = true;
      fin_seq_ = dataEnd();
      setState(TcpState::kFinWait1);
      break;
    case TcpState::kCloseWait:
      fin_queued_ = true;
      fin_seq_ = dataEnd();
      setState(TcpState::kLastAck);
      break;
    default:
      return;
  }
  output(now);
}

void TcpEndpoint::Close(base::Time now) {
  if (app_closed_) return;
  app_closed_ = true;
  if (state_ == TcpState::kClosed || state_ == TcpState::kTimeWait) return;
  if (rcv_buf_.Size() > 0 || state_ == TcpState::kSynSent) {
    Abort(base::Error(), now);
    return;
  }
  if (state_ == TcpState::kFinWait2) timewait_at_ = now + opts_.time_wait;
  Shutdown(now);
}

void TcpEndpoint::Abort(base::Error err, base::Time now) {
  if (state_ == TcpState::kClosed) return;
  if (synchronized() && state_ != TcpState::kTimeWait)
    sendRst(static_cast<uint32_t>(snd_max_), static_cast<uint32_t>(rcv_nxt_), true);
  err_ = std::move(err);
  setState(TcpState::kClosed);
}

bool TcpEndpoint::AcceptsReopen(const wire::TcpRepr& seg) const {
  if (state_ != TcpState::kTimeWait || !seg.Has(wire::kTcpSyn) || seg.Has(wire::kTcpAck) ||
      seg.Has(wire::kTcpRst))
    return false;
  if (ts_ok_ && seg.timestamp) {
    int32_t age = static_cast<int32_t>(seg.timestamp->first - ts_recent_);
    if (age < 0) return false;  // PAWS: an old duplicate
    if (age > 0) return true;
  }
  return unwrapRcv(seg.seq) > rcv_nxt_;
}

// A window past the old incarnation's last sequence number, as Linux does,
// so that none of its segments can fall into the new one's window.
uint32_t TcpEndpoint::ReopenIss() const { return static_cast<uint32_t>(snd_max_ + 65535 + 2); }

}  // namespace netstack
