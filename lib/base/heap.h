// The process's heap as the system sees it.
#pragma once

#include <cstdint>

namespace base {

// Gives the allocator's free memory back to the system. What many tasks
// allocate and free stays in the allocator's arenas, one per few tasks, and
// counts as the process's own until it is given back or used again.
void ReleaseFreeMemory();
// How many times ReleaseFreeMemory ran in this process.
uint64_t FreeMemoryReleases();

}  // namespace base
