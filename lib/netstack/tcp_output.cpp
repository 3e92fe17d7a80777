// What a TCP endpoint sends and when: the send loop (new data, go-back-N
// after a timeout, SACK hole retransmission in recovery), ACKs with their
// options, and the timers (retransmission, delayed ACK, persist, keepalive,
// TIME-WAIT).
#include "lib/netstack/tcp_endpoint.h"

#include <tuple>

#include "lib/netstack/errors.h"

namespace netstack {

uint32_t TcpEndpoint::tsNow(base::Time now) const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

uint16_t TcpEndpoint::advertisedWindow() {
  uint64_t edge = rcv_nxt_ + receiveRoom();
  if (edge > rcv_adv_) rcv_adv_ = edge;
  uint64_t w = (rcv_adv_ - rcv_nxt_) >> rcv_wscale_;
  return static_cast<uint16_t>(std::min<uint64_t>(w, 65535));
}

void TcpEndpoint::maybeWindowUpdate(base::Time now) {
  if (state_ != TcpState::kEstablished && state_ != TcpState::kFinWait1 &&
      state_ != TcpState::kFinWait2)
    return;
  uint64_t edge = rcv_nxt_ + receiveRoom();
  uint64_t old_wnd = rcv_adv_ > rcv_nxt_ ? rcv_adv_ - rcv_nxt_ : 0;
  if (edge <= rcv_adv_) return;
  uint64_t grow = edge - rcv_adv_;
  // Tell the peer once the window opened by two segments or half the buffer
  // (receiver-side silly window avoidance), or at once from a closed window.
  if (grow >= std::min<uint64_t>(2ull * our_mss_, rcv_buf_.Limit() / 2) || old_wnd < our_mss_)
    sendAck(now);
}

void TcpEndpoint::fillCommon(wire::TcpRepr& r, base::Time now) {
  r.src_port = local_port_;
  r.dst_port = remote_port_;
  r.flags |= wire::kTcpAck;
  r.ack = static_cast<uint32_t>(rcv_nxt_);
  r.window = advertisedWindow();
  if (ts_ok_) r.timestamp = std::pair{tsNow(now), ts_recent_};
  if (sack_ok_ && !ooo_.Empty()) {
    size_t max_blocks = ts_ok_ ? 3 : 4;
    std::erase_if(sack_recent_, [&](uint64_t s) { return s < rcv_nxt_; });
    const RangeSet& ranges = ooo_.Ranges();
    auto add = [&](uint64_t s, uint64_t e) {
      wire::SackBlock b{static_cast<uint32_t>(s), static_cast<uint32_t>(e)};
      if (r.sack.size() < max_blocks && std::find(r.sack.begin(), r.sack.end(), b) == r.sack.end())
        r.sack.push_back(b);
    };
    // The block of the newest arrival first (RFC 2018 4), then older ones.
    for (uint64_t s : sack_recent_)
      if (auto* rg = ranges.Find(s)) add(rg->first, rg->second);
    for (const auto& [s, e] : ranges.Ranges()) add(s, e);
  }
}

void TcpEndpoint::emit(wire::TcpRepr& r, base::Time now) {
  fillCommon(r, now);
  unacked_segments_ = 0;
  ack_owed_ = false;
  delack_at_.reset();
  last_send_ = now;
  out_(r);
}

void TcpEndpoint::sendSyn(base::Time now) {
  wire::TcpRepr r;
  bool passive = state_ == TcpState::kSynReceived;
  r.src_port = local_port_;
  r.dst_port = remote_port_;
  r.flags = wire::kTcpSyn;
  r.seq = static_cast<uint32_t>(iss_);
  if (passive) {
    r.flags |= wire::kTcpAck;
    r.ack = static_cast<uint32_t>(rcv_nxt_);
  }
  r.window = static_cast<uint16_t>(std::min<size_t>(rcv_buf_.Free(), 65535));
  if (passive) rcv_adv_ = rcv_nxt_ + r.window;
  r.mss = static_cast<uint16_t>(our_mss_);
  if (passive ? ws_ok_ : opts_.window_scaling) r.window_scale = rcv_wscale_;
  r.sack_permitted = passive ? sack_ok_ : opts_.sack;
  if (passive ? ts_ok_ : opts_.timestamps)
    r.timestamp = std::pair{tsNow(now), passive ? ts_recent_ : 0u};
  snd_nxt_ = std::max(snd_nxt_, iss_ + 1);
  snd_max_ = std::max(snd_max_, iss_ + 1);
  last_send_ = now;
  out_(r);
}

void TcpEndpoint::sendEarlyFin(base::Time now) {
  sendDataSegment(iss_ + 1, 0, true, now);
  fin_sent_ = true;
  snd_nxt_ = snd_max_ = iss_ + 2;
}

void TcpEndpoint::resendSyn(base::Time now) {
  sendSyn(now);
  if (fin_sent_) sendDataSegment(iss_ + 1, 0, true, now);
}

void TcpEndpoint::ackData(base::Time now) {
  // Without SACK a burst of losses costs the sender a round trip per hole,
  // so it is kept smooth with an ACK every second segment; with SACK one ACK
  // per batch serves.
  if (held_ && (sack_ok_ || unacked_segments_ < 2)) {
    ack_owed_ = true;
    return;
  }
  sendAck(now);
}

void TcpEndpoint::changed() {
  if (held_) {
    change_owed_ = true;
    return;
  }
  if (on_change_) on_change_();
}

void TcpEndpoint::Release(base::Time now) {
  held_ = false;
  if (ack_owed_ && state_ != TcpState::kClosed) sendAck(now);
  ack_owed_ = false;
  if (change_owed_ && on_change_) on_change_();
  change_owed_ = false;
}

void TcpEndpoint::sendAck(base::Time now) {
  if (state_ == TcpState::kSynReceived) {
    resendSyn(now);
    return;
  }
  if (!synchronized()) return;
  wire::TcpRepr r;
  // snd_max, not snd_nxt: after a timeout snd_nxt moves back, and a pure ACK
  // below the peer's rcv_nxt would be refused as an old duplicate.
  r.seq = static_cast<uint32_t>(snd_max_);
  emit(r, now);
}

void TcpEndpoint::sendRst(uint32_t seq, uint32_t ack, bool with_ack) {
  wire::TcpRepr r;
  r.src_port = local_port_;
  r.dst_port = remote_port_;
  r.flags = wire::kTcpRst | (with_ack ? wire::kTcpAck : 0);
  r.seq = seq;
  r.ack = ack;
  out_(r);
}

bool TcpEndpoint::sendDataSegment(uint64_t seq, size_t len, bool fin, base::Time now) {
  wire::TcpRepr r;
  r.seq = static_cast<uint32_t>(seq);
  if (len > 0) {
    uint64_t buf_start = std::max(snd_una_, iss_ + 1);
    // Straight from the send buffer, in two pieces where the bytes wrap
    // around it: a copy kept for those cost each connection its largest
    // segment's size for its whole life.
    std::tie(r.payload, r.payload_tail) = snd_buf_.View(seq - buf_start, len);
    if (seq + len == dataEnd()) r.flags |= wire::kTcpPsh;
  }
  if (fin) r.flags |= wire::kTcpFin;
  bool retransmission = seq < snd_max_;
  if (retransmission) {
    retransmits_++;
    rtt_probe_.reset();  // Karn: no samples from retransmitted data
  } else if (!ts_ok_ && !rtt_probe_ && len > 0) {
    rtt_probe_ = std::pair{seq + len, now};
  }
  emit(r, now);
  return true;
}

uint64_t TcpEndpoint::pipe() const {
  uint64_t out = snd_max_ - snd_una_;
  uint64_t sacked = sacked_.Total();
  uint64_t lo = std::max(rexmit_next_, snd_una_);
  uint64_t lost = 0;
  if (rexmit_high_ > lo) lost = (rexmit_high_ - lo) - sacked_.CoveredIn(lo, rexmit_high_);
  uint64_t gone = sacked + lost;
  return out > gone ? out - gone : 0;
}

void TcpEndpoint::output(base::Time now) {
  bool can_send = state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait ||
                  ((state_ == TcpState::kFinWait1 || state_ == TcpState::kClosing ||
                    state_ == TcpState::kLastAck) &&
                   !(fin_sent_ && snd_una_ > fin_seq_));
  if (!can_send) return;
  uint64_t right_edge = snd_una_ + snd_wnd_;
  for (int guard = 0; guard < 100000; guard++) {
    uint64_t cwnd = cc_.Cwnd();
    if (in_recovery_) {
      // The first hole goes out at once, whatever the pipe (RFC 6675 5 (3)).
      if (pipe() >= cwnd && !force_rexmit_) break;
      uint64_t s = std::max(rexmit_next_, snd_una_);
      while (auto* r = sacked_.Find(s)) s = r->second;
      if (s < rexmit_high_ && s < snd_max_) {
        uint64_t end = std::min({s + snd_mss_, rexmit_high_, snd_max_});
        if (auto* nx = sacked_.NextAfter(s)) end = std::min(end, nx->first);
        bool fin = fin_sent_ && end > fin_seq_;
        if (fin) end = fin_seq_;
        sendDataSegment(s, end - s, fin, now);
        force_rexmit_ = false;
        rexmit_next_ = end + (fin ? 1 : 0);
        continue;
      }
    } else if (snd_nxt_ - snd_una_ >= cwnd) {
      break;
    }
    uint64_t s = snd_nxt_;
    while (auto* r = sacked_.Find(s)) s = r->second;
    uint64_t dend = dataEnd();
    uint64_t avail = dend > s ? dend - s : 0;
    uint64_t room = right_edge > s ? right_edge - s : 0;
    uint64_t seg = snd_mss_;
    if (seg_max_ > snd_mss_ && !in_recovery_) {
      // A large segment: as much as the congestion window has room for.
      uint64_t flight = snd_nxt_ - snd_una_;
      uint64_t cwnd_room = cwnd > flight ? cwnd - flight : 0;
      seg = std::max<uint64_t>(snd_mss_, std::min<uint64_t>(seg_max_, cwnd_room));
    }
    uint64_t len = std::min<uint64_t>({avail, seg, room});
    // Only whole pieces, unless it is the end of the data.
    if (len > snd_mss_ && len < avail) len -= len % snd_mss_;
    if (s < snd_max_) {
      if (auto* nx = sacked_.NextAfter(s)) len = std::min(len, nx->first - s);
    }
    bool fin = fin_queued_ && s + len == fin_seq_;
    if (len == 0 && !fin) break;
    if (deferShortSegment(s, len, cwnd)) break;
    // Sender-side silly window avoidance: a short segment only when it is
    // all we have, or nothing is in flight.
    if (len < snd_mss_ && len < avail && snd_nxt_ > snd_una_) break;
    sendDataSegment(s, len, fin, now);
    snd_nxt_ = s + len + (fin ? 1 : 0);
    snd_max_ = std::max(snd_max_, snd_nxt_);
    if (fin) fin_sent_ = true;
    if (fin) break;
  }
  bool pending = dataEnd() > snd_nxt_ || (fin_queued_ && !fin_sent_);
  if (snd_wnd_ == 0 && pending && snd_nxt_ == snd_una_ && !persist_at_) {
    persist_at_ = now + rtt_.Rto();
  }
  if (snd_max_ > snd_una_ && !rexmit_at_) armRetransmit(now);
}

// On a link that takes large segments, a bulk flow holds a short piece of
// new data for the next ACK, so that it leaves with what is written
// meanwhile. A segment costs the device, the kernel and the receiving
// application about as much whatever its length, and sending each write as
// it came made segments of the writer's length: under the buffer budget,
// with writers let in as ACKs make room, 19 KB on average. It waits only
// while `goal` (two segments or more) is in flight: the receiver
// acknowledges that at once (RFC 5681 4.2), and the retransmission timer
// stands meanwhile. A request, an answer's first bytes, the end of the data
// and what recovery resends go at once.
bool TcpEndpoint::deferShortSegment(uint64_t seq, uint64_t len, uint64_t cwnd) const {
  if (seg_max_ <= snd_mss_ || in_recovery_ || fin_queued_ || seq < snd_max_) return false;
  uint64_t goal = std::min<uint64_t>({seg_max_, cwnd / 2, snd_buf_.Reach() / 2, snd_wnd_ / 2});
  goal -= goal % snd_mss_;
  return goal >= 2ull * snd_mss_ && len < goal && snd_nxt_ - snd_una_ >= goal;
}

void TcpEndpoint::armRetransmit(base::Time now) { rexmit_at_ = now + rtt_.Rto(); }

std::optional<base::Time> TcpEndpoint::PollAt() const {
  std::optional<base::Time> t;
  for (const auto& x : {rexmit_at_, delack_at_, persist_at_, keepalive_at_, timewait_at_})
    if (x && (!t || *x < *t)) t = x;
  return t;
}

void TcpEndpoint::OnTimer(base::Time now) {
  if (timewait_at_ && now >= *timewait_at_) {
    setState(TcpState::kClosed);
    return;
  }
  if (rexmit_at_ && now >= *rexmit_at_) {
    rexmit_at_.reset();
    onRetransmitTimeout(now);
    if (state_ == TcpState::kClosed) return;
  }
  if (delack_at_ && now >= *delack_at_) {
    delack_at_.reset();
    sendAck(now);
  }
  if (persist_at_ && now >= *persist_at_) {
    persist_at_.reset();
    bool pending = dataEnd() > snd_nxt_ || (fin_queued_ && !fin_sent_);
    if (snd_wnd_ == 0 && pending) {
      // A zero-window probe: an old sequence number makes the peer answer
      // with its current window (as Linux probes).
      wire::TcpRepr r;
      r.seq = static_cast<uint32_t>(snd_una_ - 1);
      emit(r, now);
      if (persist_backoff_ < 10) persist_backoff_++;
      base::Duration d = rtt_.Rto() * (1 << persist_backoff_);
      persist_at_ = now + std::min<base::Duration>(d, base::seconds(60));
    }
  }
  if (keepalive_at_ && now >= *keepalive_at_) {
    keepalive_at_.reset();
    if (opts_.keepalive && Established()) {
      if (keepalive_sent_ >= opts_.keepalive_count) {
        Abort(ErrTimedOut, now);
        return;
      }
      wire::TcpRepr r;
      r.seq = static_cast<uint32_t>(snd_una_ - 1);
      emit(r, now);
      keepalive_sent_++;
      keepalive_at_ = now + opts_.keepalive_interval;
    }
  }
}

void TcpEndpoint::onRetransmitTimeout(base::Time now) {
  if (state_ == TcpState::kSynSent || state_ == TcpState::kSynReceived) {
    if (++rto_count_ > opts_.syn_retries) {
      Abort(ErrTimedOut, now);
      return;
    }
    rtt_.Backoff();
    rtt_probe_.reset();
    resendSyn(now);
    armRetransmit(now);
    return;
  }
  if (snd_max_ <= snd_una_) return;
  if (++rto_count_ > opts_.max_retries) {
    Abort(ErrTimedOut, now);
    return;
  }
  // The first timeout of a run keeps the window it cut and the timestamp
  // of its retransmission; later ones of the same run keep that record: an
  // ACK that echoes a transmission from before it proves every timeout of
  // the run spurious. A busy tunnel held ACKs back past a second, backed-off
  // timeout, and a flow then started again from one segment.
  if (rto_count_ == 1) {
    if (ts_ok_)
      timeout_undo_ = TimeoutUndo{tsNow(now), cc_.Cwnd(), cc_.Ssthresh()};
    else
      timeout_undo_.reset();
  }
  cc_.OnRto(snd_max_ - snd_una_);
  rtt_.Backoff();
  rtt_probe_.reset();
  in_recovery_ = false;
  force_rexmit_ = false;
  recover_ = snd_max_;
  dupacks_ = 0;
  // The receiver may have reneged; resend everything from snd_una (RFC 2018 8).
  sacked_.Clear();
  snd_nxt_ = snd_una_;
  armRetransmit(now);
  output(now);
}

}  // namespace netstack
