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

// Decides the fate of each packet: lost, held back, doubled or passed on.
// T: what moves (a Packet, or a Segment with its gso_size).
template <typename T = Packet>
class FaultInjector {
 public:
  explicit FaultInjector(Faults f = {}) : f_(f), rng_(f.seed) {}

  // Passes p (and any held packets that are due) to deliver.
  template <typename Deliver>
  void Process(T p, Deliver&& deliver) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (--it->first <= 0) {
        T h = std::move(it->second);
        it = held_.erase(it);
        deliver(h);
      } else {
        ++it;
      }
    }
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
  // Releases every held packet (the link went idle).
  template <typename Deliver>
  void Flush(Deliver&& deliver) {
    while (!held_.empty()) {
      T h = std::move(held_.front().second);
      held_.pop_front();
      deliver(h);
    }
  }
  size_t Held() const { return held_.size(); }
  uint64_t Dropped() const { return dropped_; }

 private:
  bool chance(double prob) {
    return prob > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < prob;
  }
  Faults f_;
  std::mt19937_64 rng_;
  std::deque<std::pair<int, T>> held_;
  uint64_t dropped_ = 0;
};

class Pipe {
 public:
  Pipe(LinkEndpoint& from, LinkEndpoint& to, Faults f = {}) : from_(from), to_(to), inj_(f) {}

  // Moves every packet queued now; when none was queued, releases held
  // ones. Returns the number of packets read from `from`.
  size_t Pump() {
    size_t n = 0;
    auto deliver = [this](const Packet& p) { to_.Inject(p); };
    while (auto p = from_.TryRead()) {
      n++;
      inj_.Process(std::move(*p), deliver);
    }
    if (n == 0) inj_.Flush(deliver);
    return n;
  }
  size_t Held() const { return inj_.Held(); }
  uint64_t Dropped() const { return inj_.Dropped(); }

 private:
  LinkEndpoint& from_;
  LinkEndpoint& to_;
  FaultInjector<> inj_;
};

}  // namespace netstack::testing
