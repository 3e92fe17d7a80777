#include "internal/guard/lock_order.h"

#include <cstdio>
#include <cstdlib>

namespace jux::guard {

namespace {

thread_local uint8_t held = 0;  // bit r: a lock of rank r is held

uint8_t bit(LockRank r) { return uint8_t(1u << uint8_t(r)); }

}  // namespace

void RankedMutex::lock() {
  // This rank or any later one already held: the order is broken.
  if (held >= bit(rank_)) {
    std::fprintf(stderr, "guard: lock of rank %d taken while holding ranks 0x%x\n", int(rank_),
                 unsigned(held));
    std::abort();
  }
  mu_.lock();
  held |= bit(rank_);
}

void RankedMutex::unlock() {
  held &= uint8_t(~bit(rank_));
  mu_.unlock();
}

bool lockHeld(LockRank rank) { return (held & bit(rank)) != 0; }

}  // namespace jux::guard
