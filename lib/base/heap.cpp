#include "lib/base/heap.h"

#include <malloc.h>

#include <atomic>

namespace base {

namespace {
std::atomic<uint64_t> releases{0};
}  // namespace

void ReleaseFreeMemory() {
  // Every arena, and the free pages inside them, not only their tops.
  ::malloc_trim(0);
  releases.fetch_add(1, std::memory_order_relaxed);
}

uint64_t FreeMemoryReleases() { return releases.load(std::memory_order_relaxed); }

}  // namespace base
