/*
 * Rebuilds datagrams from fragments that come in any order, and cuts outgoing IP packets into
 * fragments. Add expires old entries, checks the new fragment against the parts held for its key,
 * makes room, stores a copy and joins the parts once their sizes reach the total. New entries go
 * to the back of pending_; expiry and eviction work from its front. bytes_ sums the pending
 * entries' bytes, so removing an entry must subtract them.
 */
#include "lib/netstack/fragment.h"

#include <algorithm>
#include <cstring>

#include "lib/netstack/wire/checksum.h"

namespace netstack {

// The iterator is dead afterwards, so callers return at once or take begin() again.
void Reassembler::drop(std::list<Pending>::iterator it) {
  bytes_ -= it->bytes;
  dropped_++;
  pending_.erase(it);
}

// Age runs from a datagram's first fragment. Stopping at the first young entry relies on callers'
// times not going backwards.
void Reassembler::expire(base::Time now) {
  while (!pending_.empty() && now - pending_.front().started >= timeout_) drop(pending_.begin());
}

std::optional<std::vector<uint8_t>> Reassembler::Add(const FragmentKey& key, uint32_t offset,
                                                     bool more, std::span<const uint8_t> data,
                                                     base::Time now) {
  expire(now);
  // Summed in 64 bits, since an offset near 2^32 would wrap in 32 and pass the size check.
  uint64_t end = uint64_t(offset) + data.size();
  // Every fragment but the last carries a multiple of 8 bytes.
  bool bad = end > kMaxDatagram || (more && data.size() % 8 != 0) || (more && data.empty());
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.key == key; });
  if (bad) {
    if (it != pending_.end()) drop(it);
    return std::nullopt;
  }
  if (data.size() > max_bytes_) return std::nullopt;
  if (it == pending_.end()) {
    pending_.push_back(Pending{key, now, {}, std::nullopt, 0});
    it = std::prev(pending_.end());
  }
  Pending& p = *it;
  if (!more) {
    // Parts are sorted and don't overlap, so the last one reaches furthest: a part at 1200 of 1208
    // bytes ends at 2408 and contradicts an end of 2400.
    if ((p.total && *p.total != end) ||
        (!p.parts.empty() && p.parts.rbegin()->first + p.parts.rbegin()->second.size() > end)) {
      drop(it);
      return std::nullopt;
    }
    p.total = static_cast<uint32_t>(end);
  } else if (p.total && end > *p.total) {
    drop(it);
    return std::nullopt;
  }
  // Overlap with a neighbour drops the datagram; an exact repeat is ignored.
  auto next = p.parts.lower_bound(offset);
  if (next != p.parts.end() && next->first == offset) {
    if (next->second.size() == data.size() &&
        std::equal(data.begin(), data.end(), next->second.begin()))
      return std::nullopt;
    drop(it);
    return std::nullopt;
  }
  if (next != p.parts.end() && next->first < end) {
    drop(it);
    return std::nullopt;
  }
  if (next != p.parts.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > offset) {
      drop(it);
      return std::nullopt;
    }
  }
  // Room: the oldest other datagrams go first.
  while (bytes_ + data.size() > max_bytes_ && pending_.begin() != it) drop(pending_.begin());
  // Eviction stops at this datagram, so newer ones are spared and this one goes instead.
  if (bytes_ + data.size() > max_bytes_) {
    drop(it);
    return std::nullopt;
  }
  p.parts.emplace(offset, std::vector<uint8_t>(data.begin(), data.end()));
  p.bytes += data.size();
  bytes_ += data.size();
  if (!p.total || p.bytes != *p.total) return std::nullopt;
  // No overlaps and the sizes add up: the parts are contiguous.
  std::vector<uint8_t> whole;
  whole.reserve(*p.total);
  for (auto& [off, d] : p.parts) whole.insert(whole.end(), d.begin(), d.end());
  // Not done through drop(), which would count a finished datagram as dropped.
  bytes_ -= p.bytes;
  pending_.erase(it);
  return whole;
}

// An empty result means mtu can't hold the headers plus 8 payload bytes. IPv4 fragments keep the
// ident already in their copied header.
std::vector<Packet> Fragment(Packet p, uint32_t mtu, uint32_t ident) {
  std::vector<Packet> out;
  if (p.size() <= mtu || p.empty()) {
    out.push_back(std::move(p));
    return out;
  }
  if ((p[0] >> 4) == 4) {
    size_t hl = (p[0] & 0x0f) * 4u;
    if (mtu < hl + 8) return out;
    size_t chunk = (mtu - hl) / 8 * 8;
    std::span<const uint8_t> payload = std::span<const uint8_t>(p).subspan(hl);
    for (size_t off = 0; off < payload.size(); off += chunk) {
      size_t n = std::min(chunk, payload.size() - off);
      bool more = off + n < payload.size();
      Packet f(hl + n);
      std::memcpy(f.data(), p.data(), hl);
      std::memcpy(f.data() + hl, payload.data() + off, n);
      wire::Store16(&f[2], static_cast<uint16_t>(hl + n));
      // Offsets go out in 8-byte units: 1400 becomes 175, or 0x20af with the more flag.
      wire::Store16(&f[6], static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8)));
      // The copied header still holds the old checksum, which must not enter the new sum.
      wire::Store16(&f[10], 0);
      wire::Store16(&f[10], wire::ChecksumFinish(wire::ChecksumAdd(0, std::span(f).first(hl))));
      out.push_back(std::move(f));
    }
    return out;
  }
  // IPv6: a fragment header after the fixed header; the rest of the
  // packet (any extension headers included) is the fragmentable part.
  constexpr size_t kHl = 40, kFh = 8;
  if (mtu < kHl + kFh + 8) return out;
  size_t chunk = (mtu - kHl - kFh) / 8 * 8;
  uint8_t next = p[6];
  std::span<const uint8_t> payload = std::span<const uint8_t>(p).subspan(kHl);
  for (size_t off = 0; off < payload.size(); off += chunk) {
    size_t n = std::min(chunk, payload.size() - off);
    bool more = off + n < payload.size();
    Packet f(kHl + kFh + n);
    std::memcpy(f.data(), p.data(), kHl);
    f[6] = 44;
    wire::Store16(&f[4], static_cast<uint16_t>(kFh + n));
    uint8_t* fh = f.data() + kHl;
    fh[0] = next;
    fh[1] = 0;
    // chunk is a multiple of 8, so the byte offset leaves the low three bits free for the flag:
    // 1368 with more gives 0x0559.
    wire::Store16(fh + 2, static_cast<uint16_t>(off | (more ? 1 : 0)));
    wire::Store32(fh + 4, ident);
    std::memcpy(fh + kFh, payload.data() + off, n);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace netstack
