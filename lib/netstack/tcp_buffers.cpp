/*
 * Allocates and frees a ring's heap bytes; size zero allocates nothing.
 */
#include "lib/netstack/tcp_buffers.h"

namespace netstack {

RingStorage::RingStorage(size_t n) : p_(n ? new uint8_t[n] : nullptr), n_(n) {}

void RingStorage::free() {
  delete[] p_;
  p_ = nullptr;
  n_ = 0;
}

}  // namespace netstack
