// One TCP connection's state machine (RFC 9293), with window scaling and
// timestamps (RFC 7323), SACK (RFC 2018) and SACK-based loss recovery
// (RFC 6675, simplified), RTO (RFC 6298), NewReno (RFC 5681/6582), delayed
// ACKs, zero-window probes and keepalive.
//
// The endpoint never reads a clock and never locks: its owner (the stack)
// calls every method with its lock held and the current time, sends what
// the endpoint hands to its output, and arms a timer for PollAt(). Input is
// Process (a segment), OnTimer (time passed), and the application calls
// (Write, Read, Shutdown, Close). Every state change goes through setState.
//
// Sequence numbers are widened to 64 bits around snd_una and rcv_nxt, so
// comparisons inside the endpoint are plain integer comparisons.
//
//   CLOSED --Connect/SYN--> SYN-SENT --SYN+ACK--> ESTABLISHED
//   LISTEN(stack) --SYN--> SYN-RECEIVED --ACK--> ESTABLISHED (FIN-WAIT-1 if shut already)
//   ESTABLISHED --Shutdown--> FIN-WAIT-1 --ACK--> FIN-WAIT-2 --FIN--> TIME-WAIT
//   FIN-WAIT-1 --FIN--> CLOSING --ACK--> TIME-WAIT --2MSL--> CLOSED
//   ESTABLISHED --FIN--> CLOSE-WAIT --Shutdown--> LAST-ACK --ACK--> CLOSED
//   any --RST / abort / retries exhausted--> CLOSED
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/netstack/options.h"
#include "lib/netstack/tcp_buffers.h"
#include "lib/netstack/tcp_congestion.h"
#include "lib/netstack/tcp_rtt.h"
#include "lib/netstack/wire/tcp.h"

namespace netstack {

enum class TcpState {
  kClosed,
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
};
const char* TcpStateName(TcpState s);

class TcpEndpoint {
 public:
  // Receives each segment to send; the payload span is valid for the call.
  using Output = std::function<void(const wire::TcpRepr&)>;

  // mss: the largest payload our link carries (MTU minus IP and TCP headers).
  TcpEndpoint(const TcpOptions& opts, uint16_t local_port, uint16_t remote_port, uint16_t mss,
              uint32_t iss, Output out);

  // Active open: sends SYN.
  void Connect(base::Time now);
  // Passive open from a listener: takes the peer's SYN, answers SYN-ACK.
  void AcceptSyn(const wire::TcpRepr& syn, base::Time now);

  void Process(const wire::TcpRepr& seg, base::Time now);
  void OnTimer(base::Time now);
  // The earliest time OnTimer has work, if any.
  std::optional<base::Time> PollAt() const;

  // Application side. Write takes what fits in the send buffer and returns
  // the count; Read copies readable bytes out. In SYN-RECEIVED written data
  // waits for the handshake to finish, and so does a Shutdown behind it; a
  // Shutdown with nothing written sends its FIN at once.
  size_t Write(std::span<const uint8_t> data, base::Time now);
  size_t Read(std::span<uint8_t> out, base::Time now);
  size_t Readable() const { return rcv_buf_.Size(); }
  // Room for a Write: within the buffer's reach, and no more queued than
  // the peer's window and kReadyPastWindow past it.
  size_t WriteSpace() const;
  static constexpr uint64_t kReadyPastWindow = 64 << 10;
  // Bytes written and not yet acknowledged.
  size_t SendQueued() const { return snd_buf_.Size(); }
  // Nothing sent is unacknowledged and nothing waits to be sent.
  bool SendIdle() const { return snd_una_ == snd_max_ && snd_buf_.Size() == 0; }
  // The peer's FIN was received and every byte before it read.
  bool ReadClosed() const { return fin_received_ && rcv_buf_.Size() == 0; }
  bool WriteClosed() const { return fin_queued_; }
  bool PeerFinReceived() const { return fin_received_; }
  // Half-close: queue FIN after the buffered data.
  void Shutdown(base::Time now);
  // Full close. Unread received data makes it abortive (RST), as RFC 2525
  // asks; otherwise a graceful FIN.
  void Close(base::Time now);
  // Sends RST (when synchronized) and moves to CLOSED with err.
  void Abort(base::Error err, base::Time now);
  // In TIME-WAIT, whether seg is a SYN that may open a new incarnation of
  // this connection (RFC 1122 4.2.2.13, RFC 6191): it starts past
  // everything the old one received, or carries a newer timestamp. The new
  // incarnation then starts at ReopenIss, past everything the old one sent.
  bool AcceptsReopen(const wire::TcpRepr& seg) const;
  uint32_t ReopenIss() const;

  TcpState State() const { return state_; }
  bool Established() const;  // data may flow (ESTABLISHED or later, before CLOSED)
  // Why the connection ended, nil while open or after a clean close.
  const base::Error& Err() const { return err_; }
  // Called after every change an application may wait for.
  void SetOnChange(std::function<void()> f) { on_change_ = std::move(f); }
  // Between Hold and Release the ACK that arriving data asks for and the
  // change calls wait, so that segments delivered together get one ACK and
  // one wake-up, as a receiver that coalesces them would send.
  void Hold() { held_ = true; }
  void Release(base::Time now);

  // The stack's budget for buffer storage; set before the connection opens.
  void SetMemory(std::shared_ptr<TcpMemory> m);

  // A link that cuts large segments itself takes up to bytes of payload in
  // one segment; the endpoint then sends up to that much at once, in whole
  // MSS-sized pieces, as far as the windows allow.
  void SetMaxSegment(uint32_t bytes) { seg_max_ = bytes; }
  // The payload of a full-sized segment on the wire.
  uint32_t SendMss() const { return snd_mss_; }

  // Introspection for tests and stats.
  uint64_t Cwnd() const { return cc_.Cwnd(); }
  base::Duration Srtt() const { return rtt_.Srtt(); }
  base::Duration Rto() const { return rtt_.Rto(); }
  size_t ReceiveBufferSize() const { return rcv_buf_.Limit(); }
  bool SackEnabled() const { return sack_ok_; }
  uint8_t SendWindowScale() const { return snd_wscale_; }
  uint64_t Retransmits() const { return retransmits_; }
  uint64_t SpuriousTimeouts() const { return spurious_timeouts_; }

 private:
  // State.
  void setState(TcpState s);
  bool synchronized() const;

  // Input.
  void processSegment(const wire::TcpRepr& seg, base::Time now);
  // Buffers that no more bytes will pass through let go of their storage.
  void shedBuffers();
  void processSynSent(const wire::TcpRepr& seg, base::Time now);
  bool acceptable(uint64_t seq, uint32_t len) const;
  bool processAck(const wire::TcpRepr& seg, uint64_t ack, base::Time now);
  void processSack(const wire::TcpRepr& seg);
  void processData(const wire::TcpRepr& seg, uint64_t seq, base::Time now);
  void negotiate(const wire::TcpRepr& syn);
  uint64_t unwrapRcv(uint32_t seq) const;
  uint64_t unwrapSnd(uint32_t ack) const;

  // Output.
  void output(base::Time now);  // sends what window and data allow
  bool sendDataSegment(uint64_t seq, size_t len, bool fin, base::Time now);
  void sendSyn(base::Time now);
  // A close in SYN-RECEIVED with nothing written: the FIN right behind the
  // SYN-ACK. resendSyn sends the SYN (or SYN-ACK) again, and that FIN with it.
  void sendEarlyFin(base::Time now);
  void resendSyn(base::Time now);
  void sendAck(base::Time now);
  void ackData(base::Time now);  // sendAck, or owed until Release
  void changed();
  void sendRst(uint32_t seq, uint32_t ack, bool with_ack);
  void emit(wire::TcpRepr& r, base::Time now);
  void fillCommon(wire::TcpRepr& r, base::Time now);
  uint16_t advertisedWindow();
  void maybeWindowUpdate(base::Time now);
  uint64_t pipe() const;
  // What the receiver may still offer: the buffer's room, within the window
  // scale's reach and the budget's share.
  size_t receiveRoom() const;
  uint64_t dataEnd() const;  // sequence after the last queued data byte
  // Whether output holds back len bytes of new data at seq for the next ACK.
  bool deferShortSegment(uint64_t seq, uint64_t len, uint64_t cwnd) const;

  // Timers.
  void armRetransmit(base::Time now);
  void onRetransmitTimeout(base::Time now);
  uint32_t tsNow(base::Time now) const;
  void autotune(base::Time now);

  const TcpOptions opts_;
  // Before the buffers, which count their storage in it.
  std::shared_ptr<TcpMemory> mem_;
  Output out_;
  std::function<void()> on_change_;
  TcpState state_ = TcpState::kClosed;
  base::Error err_;
  uint16_t local_port_, remote_port_;

  // Send side.
  uint64_t iss_;
  uint64_t snd_una_, snd_nxt_, snd_max_;
  uint64_t snd_wnd_ = 0;
  uint64_t snd_wl1_ = 0, snd_wl2_ = 0;
  uint8_t snd_wscale_ = 0;
  uint32_t our_mss_;        // what our link carries
  uint32_t snd_mss_ = 536;  // what we may send (peer's MSS, less options)
  uint32_t seg_max_ = 0;    // payload of one large segment the link cuts; 0: none
  ByteRing snd_buf_;        // data from snd_una (or iss+1 before the SYN is acked)
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  uint64_t fin_seq_ = 0;     // valid once fin_queued_
  bool app_closed_ = false;  // Close was called: data arriving now is refused with RST
  RangeSet sacked_;
  bool in_recovery_ = false;
  bool force_rexmit_ = false;  // entering recovery: the first hole goes out now
  uint64_t recover_ = 0;
  uint64_t rexmit_next_ = 0, rexmit_high_ = 0;
  int dupacks_ = 0;
  NewReno cc_;
  RttEstimator rtt_;
  std::optional<std::pair<uint64_t, base::Time>> rtt_probe_;  // timed segment without timestamps
  uint64_t retransmits_ = 0;
  int rto_count_ = 0;
  // The first timeout of a run, until new data is acknowledged: the
  // timestamp its retransmission carries and the window it cut.
  struct TimeoutUndo {
    uint32_t tsval;
    uint64_t cwnd, ssthresh;
  };
  std::optional<TimeoutUndo> timeout_undo_;
  uint64_t spurious_timeouts_ = 0;

  // Receive side.
  uint64_t irs_ = 0;
  uint64_t rcv_nxt_ = 0;
  uint64_t rcv_adv_ = 0;  // right edge advertised; never moves left
  uint8_t rcv_wscale_ = 0;
  ByteRing rcv_buf_;
  Reassembly ooo_;
  bool fin_received_ = false;
  std::optional<uint64_t> ooo_fin_;
  std::vector<uint64_t> sack_recent_;  // starts of recent out-of-order arrivals, newest first
  int unacked_segments_ = 0;
  bool held_ = false, ack_owed_ = false, change_owed_ = false;
  // Receive-buffer tuning: bytes read by the application in this RTT window.
  uint64_t tune_copied_ = 0;
  base::Time tune_start_{};

  // Negotiated options.
  bool sack_ok_ = false;
  bool ts_ok_ = false;
  bool ws_ok_ = false;
  uint32_t ts_recent_ = 0;

  // Timers (nullopt = not armed).
  std::optional<base::Time> rexmit_at_, delack_at_, persist_at_, keepalive_at_, timewait_at_;
  int persist_backoff_ = 0;
  int keepalive_sent_ = 0;
  base::Time last_recv_{};
  base::Time last_send_{};
  base::Time epoch_{};  // for timestamp values
};

}  // namespace netstack
