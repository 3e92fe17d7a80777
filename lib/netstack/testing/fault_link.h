// Test and benchmark links between stack instances. A Pipe moves the
// packets one link sends into another link's Inject, through a fault
// injector that drops, duplicates, reorders and delays; wrap any pair of
// links with it. Pump is explicit so that tests on a manual clock decide
// when packets move and when time passes.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <utility>

#include "lib/netstack/link.h"

namespace netstack::testing {

struct Faults {
  double drop = 0;       // probability a packet is lost
  double duplicate = 0;  // probability a packet is delivered twice
  double reorder = 0;    // probability a packet is held back behind later ones
  int max_hold = 4;      // a held packet is released after at most this many pumps
  uint64_t seed = 1;
};

class Pipe {
 public:
  Pipe(LinkEndpoint& from, LinkEndpoint& to, Faults f = {})
      : from_(from), to_(to), f_(f), rng_(f.seed) {}

  // Moves every packet queued now (and releases held ones that are due).
  // Returns the number of packets read from `from`.
  size_t Pump() {
    size_t n = 0;
    while (auto p = from_.TryRead()) {
      n++;
      handle(std::move(*p));
    }
    for (auto it = held_.begin(); it != held_.end();) {
      if (--it->first <= 0 || n == 0) {
        Packet p = std::move(it->second);
        it = held_.erase(it);
        deliver(p);
      } else {
        ++it;
      }
    }
    return n;
  }
  size_t Held() const { return held_.size(); }
  uint64_t Dropped() const { return dropped_; }
  uint64_t Delivered() const { return delivered_; }

 private:
  void handle(Packet p) {
    if (chance(f_.drop)) {
      dropped_++;
      return;
    }
    if (chance(f_.reorder)) {
      held_.emplace_back(1 + static_cast<int>(rng_() % f_.max_hold), std::move(p));
      return;
    }
    if (chance(f_.duplicate)) deliver(p);
    deliver(p);
  }
  void deliver(const Packet& p) {
    delivered_++;
    to_.Inject(p);
  }
  bool chance(double prob) {
    return prob > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < prob;
  }

  LinkEndpoint& from_;
  LinkEndpoint& to_;
  Faults f_;
  std::mt19937_64 rng_;
  std::deque<std::pair<int, Packet>> held_;
  uint64_t dropped_ = 0;
  uint64_t delivered_ = 0;
};

}  // namespace netstack::testing
