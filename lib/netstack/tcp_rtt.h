// Round-trip time estimation and the retransmission timeout (RFC 6298).
// The floor is 200 ms rather than the RFC's 1 s, as Linux does, since the
// stack's links are tunnels with RTTs far below a second.
#pragma once

#include <algorithm>

#include "lib/base/clock.h"

namespace netstack {

class RttEstimator {
 public:
  static constexpr base::Duration kInitialRto = base::seconds(1);
  static constexpr base::Duration kMinRto = base::milliseconds(200);
  static constexpr base::Duration kMaxRto = base::seconds(120);
  static constexpr base::Duration kGranularity = base::milliseconds(1);

  void Sample(base::Duration r) {
    if (r < base::Duration::zero()) return;
    if (!have_) {
      srtt_ = r;  // (2.2)
      rttvar_ = r / 2;
      have_ = true;
    } else {  // (2.3): beta 1/4, alpha 1/8
      base::Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
      rttvar_ = (rttvar_ * 3 + diff) / 4;
      srtt_ = (srtt_ * 7 + r) / 8;
    }
    base_ = std::clamp(srtt_ + std::max(kGranularity, rttvar_ * 4), kMinRto, kMaxRto);
    backoff_ = 0;
  }
  // Timer expiry doubles the timeout (5.5) until a new sample arrives.
  void Backoff() {
    if (backoff_ < 16) backoff_++;
  }
  base::Duration Rto() const {
    base::Duration r = base_;
    for (int i = 0; i < backoff_ && r < kMaxRto; i++) r *= 2;
    return std::min(r, kMaxRto);
  }
  bool HaveSample() const { return have_; }
  base::Duration Srtt() const { return have_ ? srtt_ : kInitialRto; }
  base::Duration RttVar() const { return rttvar_; }
  int Backoffs() const { return backoff_; }

 private:
  bool have_ = false;
  base::Duration srtt_{};
  base::Duration rttvar_{};
  base::Duration base_ = kInitialRto;
  int backoff_ = 0;
};

}  // namespace netstack
