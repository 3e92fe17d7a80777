// Session keys of one completed handshake, and the sliding window that drops
// replayed transport counters (RFC 6479 layout, as wireguard-go's replay
// package: a ring of 128 64-bit blocks, 8128 usable counters).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "lib/awg/constants.h"
#include "lib/awg/crypto.h"
#include "lib/base/clock.h"

namespace awg {

class ReplayFilter {
 public:
  static constexpr uint64_t kWindowSize = (kReplayBlocks - 1) * 64;
  // True when counter is fresh (and records it); false for a replay, a
  // counter too far behind, or one at or above limit. Call only for packets
  // that authenticated.
  bool ValidateCounter(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kReplayBlocks> ring_{};
};

// Shared by the peer's key slots, the index table and packets in flight;
// immutable after creation except for the counters.
struct Keypair {
  Key send_key{};
  Key recv_key{};
  std::atomic<uint64_t> send_nonce{0};
  bool is_initiator = false;
  base::Time created;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  std::mutex replay_mu;  // guards replay
  ReplayFilter replay;
};

}  // namespace awg
