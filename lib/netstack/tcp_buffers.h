// Byte stores behind a TCP endpoint: a growable ring for the send and receive
// queues, the out-of-order segment store of the receiver, and the sender's
// SACK scoreboard. Sequence numbers here are 64-bit and never wrap (the
// endpoint widens the 32-bit wire values around its own edges).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace netstack {

// The storage that one stack's TCP buffers hold, against one budget, as the
// kernel's tcp_mem does for its sockets. Below `pressure` every buffer
// follows its own sizes. Above it, each buffer that holds data, or storage
// past `floor`, is held to an even share of what of `limit` the idle ones
// leave (never below `floor`): the window it offers and what it takes from
// the application shrink to that share, it grows no further, and what it
// holds past the share goes back as it drains. An empty buffer of `floor`
// or less (the quiet way of a connection, say a request read long ago)
// holds no share: counted, it halved the share of every busy buffer at a
// thousand downloads. Shared by the stack and its endpoints; atomic, since
// an endpoint may be freed on any task.
class TcpMemory {
 public:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
  TcpMemory(size_t pressure, size_t limit, size_t floor)
      : pressure_(pressure), limit_(limit), floor_(floor) {}

  // The storage one buffer may hold once `adding` more bytes are taken;
  // kUnlimited without pressure.
  size_t Share(size_t adding = 0) const {
    if (limit_ == 0) return kUnlimited;
    size_t used = used_.load(std::memory_order_relaxed);
    if (used + adding <= pressure_) return kUnlimited;
    size_t idle = idle_.load(std::memory_order_relaxed);
    size_t left = limit_ > idle ? limit_ - idle : 0;
    size_t holders = std::max<size_t>(holders_.load(std::memory_order_relaxed), 1);
    return std::max(floor_, left / holders);
  }
  // Of what `held` bytes of a buffer may still hold under the share.
  size_t Room(size_t held) const {
    size_t share = Share();
    return share > held ? share - held : 0;
  }
  // The storage a buffer that holds `cur` may grow to, of the `want` it
  // asks for: the limit is never passed, but for a buffer's first `floor`
  // bytes, so that every connection still moves.
  size_t Allowed(size_t cur, size_t want) const {
    if (limit_ == 0 || want <= cur) return want;
    size_t used = used_.load(std::memory_order_relaxed);
    if (used + (want - cur) <= limit_) return want;
    size_t room = limit_ > used ? limit_ - used : 0;
    return std::max({cur + room, std::min(want, floor_), cur});
  }
  // Past the limit: out-of-order data is not kept.
  bool Over() const { return limit_ != 0 && used_.load(std::memory_order_relaxed) >= limit_; }
  size_t Floor() const { return floor_; }
  void Grow(size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  void Shrink(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  // A buffer became a holder of a share or stopped being one; `idle` is its
  // storage while it is none.
  void Restate(bool was, size_t was_idle, bool is, size_t idle) {
    if (is && !was) holders_.fetch_add(1, std::memory_order_relaxed);
    if (was && !is) holders_.fetch_sub(1, std::memory_order_relaxed);
    if (idle > was_idle) idle_.fetch_add(idle - was_idle, std::memory_order_relaxed);
    if (was_idle > idle) idle_.fetch_sub(was_idle - idle, std::memory_order_relaxed);
  }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Holders() const { return holders_.load(std::memory_order_relaxed); }

 private:
  const size_t pressure_, limit_, floor_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> holders_{0};
  std::atomic<size_t> idle_{0};  // the storage of buffers that hold no share
};

// The storage of a ring, uninitialised, from the heap. Not mapped from the
// system block by block: rings shrink and grow again as the budget's share
// moves, hundreds of times a second at a thousand connections, under the
// stack's lock, and each munmap waits for every CPU the process runs on to
// flush its TLB (milliseconds in a virtual machine), while the task that
// carries the peers' ACKs waited for that lock. What the heap keeps after a
// burst of connections goes back with the tunnel's trim (malloc_trim).
class RingStorage {
 public:
  RingStorage() = default;
  explicit RingStorage(size_t n);
  ~RingStorage() { free(); }
  RingStorage(RingStorage&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  RingStorage& operator=(RingStorage&& o) noexcept {
    if (this != &o) {
      free();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  uint8_t& operator[](size_t i) const { return p_[i]; }

 private:
  void free();
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// A FIFO of bytes with a limit; the storage grows on demand up to the limit,
// so that idle connections cost little. With a TcpMemory, the storage is
// counted there and kept within the share it allows.
class ByteRing {
 public:
  explicit ByteRing(size_t limit = 0) : limit_(limit) {}
  ~ByteRing() { release(); }
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  size_t Size() const { return size_; }
  size_t Limit() const { return limit_; }
  size_t Free() const { return limit_ > size_ ? limit_ - size_ : 0; }
  void SetLimit(size_t l) { limit_ = l; }
  // Set before the first Push.
  void SetMemory(TcpMemory* m) { mem_ = m; }
  // Bytes of storage held, full or not.
  size_t Storage() const { return buf_.size(); }
  // What the ring may hold now: its limit, within the budget's share, and,
  // past the budget's limit, no more than its storage may still grow to.
  // Counting room by the share alone, a writer before a ring that could not
  // grow saw room that a Push would not take, and woke on every ACK.
  size_t Reach() const {
    if (!mem_) return limit_;
    return mem_->Allowed(buf_.size(), std::min(limit_, mem_->Share()));
  }
  // Lets go of the storage when nothing is queued.
  void Shed() {
    if (size_ == 0) release();
  }

  // Appends as much as fits, at most `most`, and no more than the budget's
  // limit lets the storage grow unless `force`; returns the count taken.
  size_t Push(std::span<const uint8_t> in, size_t most = TcpMemory::kUnlimited,
              bool force = false) {
    size_t n = std::min({in.size(), Free(), most});
    if (n == 0) return 0;
    reserve(size_ + n, force);
    n = std::min(n, buf_.size() - size_);
    if (n == 0) return 0;
    size_t cap = buf_.size();
    size_t tail = (head_ + size_) % cap;
    size_t first = std::min(n, cap - tail);
    std::memcpy(&buf_[tail], in.data(), first);
    if (n > first) std::memcpy(&buf_[0], in.data() + first, n - first);
    size_ += n;
    if (mem_ && size_ == n) restate();
    return n;
  }
  // Copies out.size() bytes starting `off` bytes past the head.
  void Peek(size_t off, std::span<uint8_t> out) const {
    auto [first, rest] = View(off, out.size());
    if (!first.empty()) std::memcpy(out.data(), first.data(), first.size());
    if (!rest.empty()) std::memcpy(out.data() + first.size(), rest.data(), rest.size());
  }
  // The n bytes `off` past the head in place, in two pieces where they wrap
  // around the end of the storage (the second empty where they do not).
  // Valid until the ring changes.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> View(size_t off, size_t n) const {
    if (n == 0 || off + n > size_) return {};
    size_t cap = buf_.size();
    size_t start = (head_ + off) % cap;
    size_t first = std::min(n, cap - start);
    return {std::span<const uint8_t>(&buf_[start], first),
            std::span<const uint8_t>(buf_.data(), n - first)};
  }
  void Consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % buf_.size();
    if (mem_ && n > 0) {
      if (size_ == 0) restate();
      giveBack();
    }
  }
  size_t Pop(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    Peek(0, out.first(n));
    Consume(n);
    return n;
  }

 private:
  void reserve(size_t need, bool force) {
    if (need <= buf_.size()) return;
    size_t cap = std::max<size_t>({need, buf_.size() * 2, 4096});
    size_t most = limit_;
    if (mem_) most = std::min(most, mem_->Share(cap - buf_.size()));
    cap = std::min(cap, std::max(most, need));
    // Forced, it takes what it needs and no more past the limit.
    if (mem_)
      cap =
          force ? std::max(mem_->Allowed(buf_.size(), cap), need) : mem_->Allowed(buf_.size(), cap);
    if (cap > buf_.size()) resize(cap);
  }
  // Under pressure a ring holding over twice its share gives storage back:
  // all of it once it is empty, or down to the share once three quarters
  // of it are free. Short of that it keeps its storage, so that rings that
  // fill and drain all the time, under shares that move as connections
  // come and go, do not take and give it back each time.
  void giveBack() {
    size_t share = mem_->Share();
    if (share >= buf_.size() / 2) return;
    if (size_ == 0) {
      release();
    } else if (size_ <= buf_.size() / 4) {
      resize(std::max(share, size_));
    }
  }
  void resize(size_t cap) {
    RingStorage nb(cap);
    if (size_ > 0) Peek(0, std::span<uint8_t>(nb.data(), size_));
    size_t before = buf_.size();
    buf_ = std::move(nb);
    head_ = 0;
    account(before);
  }
  void release() {
    if (buf_.empty()) return;
    size_t before = buf_.size();
    buf_ = RingStorage();
    head_ = 0;
    account(before);
  }
  void account(size_t before) {
    if (!mem_) return;
    size_t after = buf_.size();
    if (after > before) mem_->Grow(after - before);
    if (after < before) mem_->Shrink(before - after);
    restate();
  }
  // Tells the budget whether the ring holds a share: called where its
  // storage changes and where it turns empty or not.
  void restate() {
    bool holder = !buf_.empty() && (size_ > 0 || buf_.size() > mem_->Floor());
    size_t idle = holder ? 0 : buf_.size();
    if (holder == holder_ && idle == idle_) return;
    mem_->Restate(holder_, idle_, holder, idle);
    holder_ = holder;
    idle_ = idle;
  }
  TcpMemory* mem_ = nullptr;
  bool holder_ = false;  // as the budget counts it
  size_t idle_ = 0;
  RingStorage buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t limit_;
};

// Disjoint, non-adjacent ranges [start, end) of sequence space.
class RangeSet {
 public:
  // Adds [s, e); returns the number of bytes that were new.
  uint64_t Add(uint64_t s, uint64_t e) {
    if (s >= e) return 0;
    uint64_t before = total_;
    auto it = m_.upper_bound(s);
    if (it != m_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= s) {
        s = prev->first;
        e = std::max(e, prev->second);
        total_ -= prev->second - prev->first;
        m_.erase(prev);
      }
    }
    it = m_.lower_bound(s);
    while (it != m_.end() && it->first <= e) {
      e = std::max(e, it->second);
      total_ -= it->second - it->first;
      it = m_.erase(it);
    }
    m_[s] = e;
    total_ += e - s;
    return total_ - before;
  }
  // Forgets everything below s.
  void TrimBelow(uint64_t s) {
    while (!m_.empty() && m_.begin()->first < s) {
      auto it = m_.begin();
      uint64_t a = it->first, b = it->second;
      total_ -= b - a;
      m_.erase(it);
      if (b > s) {
        m_[s] = b;
        total_ += b - s;
        break;
      }
    }
  }
  void Clear() {
    m_.clear();
    total_ = 0;
  }
  bool Empty() const { return m_.empty(); }
  uint64_t Total() const { return total_; }
  uint64_t Highest() const { return m_.empty() ? 0 : m_.rbegin()->second; }
  // The range holding s, or nullptr.
  const std::pair<const uint64_t, uint64_t>* Find(uint64_t s) const {
    auto it = m_.upper_bound(s);
    if (it == m_.begin()) return nullptr;
    --it;
    return s < it->second ? &*it : nullptr;
  }
  // First range starting at or after s; end() sentinel as nullptr.
  const std::pair<const uint64_t, uint64_t>* NextAfter(uint64_t s) const {
    auto it = m_.lower_bound(s);
    return it == m_.end() ? nullptr : &*it;
  }
  // Bytes covered inside [s, e).
  uint64_t CoveredIn(uint64_t s, uint64_t e) const {
    if (s >= e) return 0;
    uint64_t n = 0;
    auto it = m_.upper_bound(s);
    if (it != m_.begin()) --it;
    for (; it != m_.end() && it->first < e; ++it) {
      uint64_t a = std::max(it->first, s), b = std::min(it->second, e);
      if (b > a) n += b - a;
    }
    return n;
  }
  const std::map<uint64_t, uint64_t>& Ranges() const { return m_; }

 private:
  std::map<uint64_t, uint64_t> m_;
  uint64_t total_ = 0;
};

// Out-of-order data held by a receiver until the gap before it fills.
class Reassembly {
 public:
  // Stores the parts of [seq, seq+data) not held yet; returns the bytes added.
  size_t Insert(uint64_t seq, std::span<const uint8_t> data) {
    if (mem_ && mem_->Over()) return 0;
    size_t added = 0;
    uint64_t s = seq, e = seq + data.size();
    while (s < e) {
      // Skip what an existing segment already covers.
      auto it = segs_.upper_bound(s);
      if (it != segs_.begin()) {
        auto prev = std::prev(it);
        uint64_t pend = prev->first + prev->second.size();
        if (pend > s) {
          s = pend;
          continue;
        }
      }
      uint64_t stop = e;
      if (it != segs_.end()) stop = std::min(stop, it->first);
      if (stop > s) {
        auto part = data.subspan(s - seq, stop - s);
        segs_.emplace(s, std::vector<uint8_t>(part.begin(), part.end()));
        ranges_.Add(s, stop);
        added += stop - s;
        bytes_ += stop - s;
        if (mem_) mem_->Grow(stop - s);
      }
      s = stop;
      if (it != segs_.end() && s == it->first) s = it->first + it->second.size();
    }
    return added;
  }
  // Hands segments that start at or before `next` to fn(seq, bytes) in order
  // and forgets them; returns the new edge.
  template <typename F>
  uint64_t Drain(uint64_t next, F&& fn) {
    while (!segs_.empty() && segs_.begin()->first <= next) {
      auto it = segs_.begin();
      uint64_t end = it->first + it->second.size();
      if (end > next) {
        fn(std::span<const uint8_t>(it->second).subspan(next - it->first));
        next = end;
      }
      bytes_ -= it->second.size();
      if (mem_) mem_->Shrink(it->second.size());
      segs_.erase(it);
    }
    ranges_.TrimBelow(next);
    return next;
  }
  size_t Bytes() const { return bytes_; }
  bool Empty() const { return segs_.empty(); }
  const RangeSet& Ranges() const { return ranges_; }
  void Clear() {
    segs_.clear();
    ranges_.Clear();
    if (mem_) mem_->Shrink(bytes_);
    bytes_ = 0;
  }
  // Set before the first Insert; what is held is counted there.
  void SetMemory(TcpMemory* m) { mem_ = m; }
  Reassembly() = default;
  ~Reassembly() { Clear(); }
  Reassembly(const Reassembly&) = delete;
  Reassembly& operator=(const Reassembly&) = delete;

 private:
  TcpMemory* mem_ = nullptr;
  std::map<uint64_t, std::vector<uint8_t>> segs_;
  RangeSet ranges_;
  size_t bytes_ = 0;
};

}  // namespace netstack
