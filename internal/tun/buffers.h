// Copy buffers of the relays in low-memory mode: 16 KiB each, taken from one
// of two process-wide pools (TCP, UDP) and given back when the copier stops,
// so that many quiet flows do not each hold their own buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace jux::tun {

inline constexpr size_t kPooledBuffer = 16 << 10;

class bufferPool {
 public:
  class lease {
   public:
    lease(bufferPool* pool, std::vector<uint8_t> buf) : pool_(pool), buf_(std::move(buf)) {}
    lease(lease&& o) noexcept : pool_(o.pool_), buf_(std::move(o.buf_)) { o.pool_ = nullptr; }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    lease& operator=(lease&&) = delete;
    ~lease() {
      if (pool_) pool_->put(std::move(buf_));
    }
    std::span<uint8_t> span() { return buf_; }

   private:
    bufferPool* pool_;
    std::vector<uint8_t> buf_;
  };

  lease get();
  // Buffers waiting for reuse (tests).
  size_t idle();

 private:
  void put(std::vector<uint8_t> buf);
  std::mutex mu_;  // guards free_
  std::vector<std::vector<uint8_t>> free_;
};

bufferPool& tcpBuffers();
bufferPool& udpBuffers();

// A copier's buffer: its own of `size` bytes, or a pooled one in low-memory
// mode. Its own is not cleared: every read fills what is sent on, and the
// pages a quiet flow's reads never reach stay out of the process's memory.
class copyBuffer {
 public:
  copyBuffer(size_t size, bool lowMemory, bufferPool& pool);
  std::span<uint8_t> span() {
    return lease_ ? lease_->span() : std::span<uint8_t>(own_.get(), size_);
  }

 private:
  std::unique_ptr<uint8_t[]> own_;
  size_t size_ = 0;
  std::optional<bufferPool::lease> lease_;
};

}  // namespace jux::tun
