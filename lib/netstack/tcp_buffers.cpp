#include "lib/netstack/tcp_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace netstack {

namespace {

// Under the sanitizers every block comes from the heap at its exact size:
// neither tracks mapped memory, so a byte written past a mapped ring (into
// the rest of its last page, or the next mapping) would go unreported.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMaps = false;
#else
constexpr bool kMaps = true;
#endif

bool mapped(size_t n) { return kMaps && n >= RingStorage::kMapped; }

size_t pageRounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

RingStorage::RingStorage(size_t n) : n_(n) {
  if (n == 0) return;
  if (!mapped(n)) {
    p_ = new uint8_t[n];
    return;
  }
  void* p =
      ::mmap(nullptr, pageRounded(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<uint8_t*>(p);
}

void RingStorage::free() {
  if (!p_) return;
  if (!mapped(n_)) {
    delete[] p_;
  } else {
    ::munmap(p_, pageRounded(n_));
  }
  p_ = nullptr;
  n_ = 0;
}

}  // namespace netstack
