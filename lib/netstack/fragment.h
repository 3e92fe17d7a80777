// IP fragmentation: reassembly of incoming fragments (IPv4 RFC 791/815,
// IPv6 RFC 8200 4.5) and the split of an outgoing packet to fit the link.
//
// Reassembly keeps at most max_bytes of fragment data across all datagrams
// (the oldest datagram is dropped to make room) and drops a datagram that is
// not whole within the time-out. Overlapping fragments drop their datagram
// (RFC 5722); an exact repeat of a fragment is ignored.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/clock.h"
#include "lib/netstack/link.h"
#include "lib/netstack/wire/address.h"

namespace netstack {

struct FragmentKey {
  Address src, dst;
  uint32_t ident = 0;
  uint8_t protocol = 0;  // IPv4 only; 0 for IPv6
  bool operator==(const FragmentKey&) const = default;
};

class Reassembler {
 public:
  static constexpr size_t kMaxDatagram = 65535;

  Reassembler(size_t max_bytes, base::Duration timeout)
      : max_bytes_(max_bytes), timeout_(timeout) {}

  // Takes one fragment (offset in bytes). Returns the whole payload once
  // every fragment is in; nullopt while incomplete or when it was dropped.
  std::optional<std::vector<uint8_t>> Add(const FragmentKey& key, uint32_t offset, bool more,
                                          std::span<const uint8_t> data, base::Time now);
  size_t Datagrams() const { return pending_.size(); }
  size_t Bytes() const { return bytes_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  struct Pending {
    FragmentKey key;
    base::Time started;
    std::map<uint32_t, std::vector<uint8_t>> parts;  // by offset
    std::optional<uint32_t> total;                   // known once the last fragment came
    size_t bytes = 0;
  };
  void expire(base::Time now);
  void drop(std::list<Pending>::iterator it);

  const size_t max_bytes_;
  const base::Duration timeout_;
  std::list<Pending> pending_;  // oldest first
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

// Splits a whole IPv4 or IPv6 packet into fragments of at most mtu bytes
// (the packet itself when it fits). IPv6 fragments carry ident.
std::vector<Packet> Fragment(Packet p, uint32_t mtu, uint32_t ident);

}  // namespace netstack
