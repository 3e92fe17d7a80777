// Byte stores behind a TCP endpoint: a growable ring for the send and receive
// queues, the out-of-order segment store of the receiver, and the sender's
// SACK scoreboard. Sequence numbers here are 64-bit and never wrap (the
// endpoint widens the 32-bit wire values around its own edges).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

namespace netstack {

// A FIFO of bytes with a limit; the storage grows on demand up to the limit,
// so that idle connections cost little.
class ByteRing {
 public:
  explicit ByteRing(size_t limit = 0) : limit_(limit) {}
  size_t Size() const { return size_; }
  size_t Limit() const { return limit_; }
  size_t Free() const { return limit_ > size_ ? limit_ - size_ : 0; }
  void SetLimit(size_t l) { limit_ = l; }

  // Appends as much as fits; returns the count taken.
  size_t Push(std::span<const uint8_t> in) {
    size_t n = std::min(in.size(), Free());
    if (n == 0) return 0;
    reserve(size_ + n);
    size_t cap = buf_.size();
    size_t tail = (head_ + size_) % cap;
    size_t first = std::min(n, cap - tail);
    std::memcpy(&buf_[tail], in.data(), first);
    if (n > first) std::memcpy(&buf_[0], in.data() + first, n - first);
    size_ += n;
    return n;
  }
  // Copies out.size() bytes starting `off` bytes past the head.
  void Peek(size_t off, std::span<uint8_t> out) const {
    size_t cap = buf_.size();
    size_t start = (head_ + off) % cap;
    size_t first = std::min(out.size(), cap - start);
    std::memcpy(out.data(), &buf_[start], first);
    if (out.size() > first) std::memcpy(out.data() + first, &buf_[0], out.size() - first);
  }
  // The n bytes `off` past the head in place, or an empty span where they
  // wrap around the end of the buffer. Valid until the ring changes.
  std::span<const uint8_t> View(size_t off, size_t n) const {
    if (n == 0 || off + n > size_) return {};
    size_t start = (head_ + off) % buf_.size();
    if (start + n > buf_.size()) return {};
    return std::span<const uint8_t>(&buf_[start], n);
  }
  void Consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % buf_.size();
  }
  size_t Pop(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    Peek(0, out.first(n));
    Consume(n);
    return n;
  }

 private:
  void reserve(size_t need) {
    if (need <= buf_.size()) return;
    size_t cap = std::max<size_t>({need, buf_.size() * 2, 4096});
    cap = std::min(cap, std::max(limit_, need));
    std::vector<uint8_t> nb(cap);
    if (size_ > 0) Peek(0, std::span<uint8_t>(nb.data(), size_));
    buf_ = std::move(nb);
    head_ = 0;
  }
  std::vector<uint8_t> buf_;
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
    bytes_ = 0;
  }

 private:
  std::map<uint64_t, std::vector<uint8_t>> segs_;
  RangeSet ranges_;
  size_t bytes_ = 0;
};

}  // namespace netstack
