/*
 * Keeps one list of prefixes per address family, sorted from longest to shortest, and answers
 * lookups by scanning for the first match. Insert alone maintains that order, and removals keep
 * it.
 */
#include "lib/awg/allowed_ips.h"

#include <algorithm>
#include <mutex>

namespace awg {

void AllowedIPs::Insert(const Prefix& prefix, const std::shared_ptr<Peer>& peer) {
  std::unique_lock lk(mu_);
  auto& list = prefix.addr.v6 ? v6_ : v4_;
  for (Entry& e : list) {
    if (e.prefix == prefix) {
      e.peer = peer;
      // A fresh number makes a moved or repeated prefix the newest in EntriesForPeer.
      e.seq = ++seq_;
      return;
    }
  }
  // Goes before the first shorter prefix: with lengths 32, 24, 8, a new 24 lands between 24 and 8.
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const Entry& e) { return e.prefix.len < prefix.len; });
  list.insert(at, Entry{prefix, peer, ++seq_});
}

void AllowedIPs::Remove(const Prefix& prefix, const Peer* peer) {
  std::unique_lock lk(mu_);
  auto& list = prefix.addr.v6 ? v6_ : v4_;
  std::erase_if(list, [&](const Entry& e) { return e.prefix == prefix && e.peer.get() == peer; });
}

void AllowedIPs::RemoveByPeer(const Peer* peer) {
  std::unique_lock lk(mu_);
  std::erase_if(v4_, [&](const Entry& e) { return e.peer.get() == peer; });
  std::erase_if(v6_, [&](const Entry& e) { return e.peer.get() == peer; });
}

std::shared_ptr<Peer> AllowedIPs::Lookup(const IPAddr& addr) const {
  std::shared_lock lk(mu_);
  for (const Entry& e : addr.v6 ? v6_ : v4_) {
    // The returned shared_ptr keeps the peer alive after the lock is released.
    if (e.prefix.Contains(addr)) return e.peer;
  }
  return nullptr;
}

std::vector<Prefix> AllowedIPs::EntriesForPeer(const Peer* peer) const {
  std::shared_lock lk(mu_);
  // These pointers into the lists hold only while the lock is held.
  std::vector<const Entry*> mine;
  for (const auto* list : {&v4_, &v6_}) {
    for (const Entry& e : *list) {
      if (e.peer.get() == peer) mine.push_back(&e);
    }
  }
  std::sort(mine.begin(), mine.end(),
            [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  std::vector<Prefix> out;
  for (const Entry* e : mine) out.push_back(e->prefix);
  return out;
}

}  // namespace awg
