#include "internal/tun/buffers.h"

namespace jux::tun {

namespace {
// More idle buffers than this are freed: a burst of flows must not pin its
// peak memory for the life of the process.
constexpr size_t kMaxIdle = 256;
}  // namespace

bufferPool::lease bufferPool::get() {
  std::vector<uint8_t> buf;
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      buf = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (buf.size() != kPooledBuffer) buf.assign(kPooledBuffer, 0);
  return lease(this, std::move(buf));
}

void bufferPool::put(std::vector<uint8_t> buf) {
  std::lock_guard lk(mu_);
  if (free_.size() < kMaxIdle) free_.push_back(std::move(buf));
}

size_t bufferPool::idle() {
  std::lock_guard lk(mu_);
  return free_.size();
}

bufferPool& tcpBuffers() {
  static bufferPool* p = new bufferPool();
  return *p;
}

bufferPool& udpBuffers() {
  static bufferPool* p = new bufferPool();
  return *p;
}

copyBuffer::copyBuffer(size_t size, bool lowMemory, bufferPool& pool) {
  if (lowMemory)
    lease_.emplace(pool.get());
  else
    own_ = std::make_unique_for_overwrite<uint8_t[]>(size_ = size);
}

}  // namespace jux::tun
