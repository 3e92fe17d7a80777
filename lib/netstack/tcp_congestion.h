// NewReno congestion control (RFC 5681, RFC 6582) with appropriate byte
// counting (RFC 3465, L = 2 SMSS). Loss recovery itself (which bytes to
// resend) is the sender's business; this class only sizes the window.
#pragma once

#include <algorithm>
#include <cstdint>

namespace netstack {

class NewReno {
 public:
  explicit NewReno(uint32_t mss) {
    SetMss(mss);
    cwnd_ = initialWindow();
  }
  void SetMss(uint32_t mss) { mss_ = std::max<uint32_t>(mss, 64); }
  uint64_t Cwnd() const { return cwnd_; }
  uint64_t Ssthresh() const { return ssthresh_; }

  // New data acknowledged outside recovery.
  void OnAck(uint64_t acked) {
    if (cwnd_ < ssthresh_) {
      cwnd_ += std::min<uint64_t>(acked, 2ull * mss_);
    } else {
      acc_ += acked;
      if (acc_ >= cwnd_) {
        acc_ -= cwnd_;
        cwnd_ += mss_;
      }
    }
  }
  // Entering fast recovery with `flight` bytes outstanding.
  void OnEnterRecovery(uint64_t flight) {
    ssthresh_ = std::max<uint64_t>(flight / 2, 2ull * mss_);
    cwnd_ = ssthresh_;
    acc_ = 0;
  }
  void OnExitRecovery() { cwnd_ = ssthresh_; }
  // Retransmission timeout (RFC 5681 (4) and loss window).
  void OnRto(uint64_t flight) {
    ssthresh_ = std::max<uint64_t>(flight / 2, 2ull * mss_);
    cwnd_ = mss_;
    acc_ = 0;
  }
  // A timeout found spurious: the window and threshold it cut come back.
  void Restore(uint64_t cwnd, uint64_t ssthresh) {
    cwnd_ = cwnd;
    ssthresh_ = ssthresh;
    acc_ = 0;
  }
  // After an idle period longer than the RTO (RFC 5681 4.1).
  void OnIdleRestart() { cwnd_ = std::min<uint64_t>(cwnd_, initialWindow()); }

 private:
  uint64_t initialWindow() const { return 10ull * mss_; }  // RFC 6928
  uint32_t mss_ = 536;
  uint64_t cwnd_ = 0;
  uint64_t ssthresh_ = UINT64_MAX;
  uint64_t acc_ = 0;
};

}  // namespace netstack
