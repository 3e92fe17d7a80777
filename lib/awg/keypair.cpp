/*
 * Remembers which packet counters were seen, one bit each, in a ring of 64-bit blocks that slides
 * forward as higher counters arrive.
 */
#include "lib/awg/keypair.h"

namespace awg {

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  constexpr uint64_t kBlockMask = kReplayBlocks - 1;
  if (counter >= limit) return false;
  uint64_t index_block = counter >> 6;
  if (counter > last_) {
    uint64_t current = last_ >> 6;
    uint64_t diff = index_block - current;
    if (diff > kReplayBlocks) diff = kReplayBlocks;
    // Blocks newly entered hold stale bits: going from counter 60 to 130 moves from block 0 to 2,
    // so blocks 1 and 2 are zeroed.
    for (uint64_t i = current + 1; i <= current + diff; i++) ring_[i & kBlockMask] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  index_block &= kBlockMask;
  uint64_t bit = uint64_t{1} << (counter & 63);
  uint64_t old = ring_[index_block];
  ring_[index_block] = old | bit;
  return (old & bit) == 0;
}

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace awg
