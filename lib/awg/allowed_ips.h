// Cryptokey routing: which peer owns an inner address. Outgoing packets go to
// the peer with the longest prefix that holds their destination; incoming
// ones are dropped unless their source belongs to the peer that sent them. A
// prefix belongs to one peer at a time: inserting it again moves it.
// Lookups take a shared lock; changes come from the UAPI task.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "lib/awg/netaddr.h"

namespace awg {

class Peer;

class AllowedIPs {
 public:
  void Insert(const Prefix& prefix, const std::shared_ptr<Peer>& peer);
  // Removes prefix when peer owns it.
  void Remove(const Prefix& prefix, const Peer* peer);
  void RemoveByPeer(const Peer* peer);
  std::shared_ptr<Peer> Lookup(const IPAddr& addr) const;
  // The peer's prefixes in the order they were added.
  std::vector<Prefix> EntriesForPeer(const Peer* peer) const;

 private:
  struct Entry {
    Prefix prefix;
    std::shared_ptr<Peer> peer;
    uint64_t seq;
  };
  mutable std::shared_mutex mu_;  // guards everything below
  // Per family, longest prefix first, so the first match is the answer.
  std::vector<Entry> v4_, v6_;
  uint64_t seq_ = 0;
};

}  // namespace awg
