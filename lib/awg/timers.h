// One peer timer on a base::Clock. Mod re-arms, Del disarms; a firing that
// lost a race with Mod or Del is ignored (each arming has a generation).
// The callback holds the peer alive while it runs and does nothing once the
// device is closing. Mod and Del run per packet, so they only move the
// deadline: the clock's timer is touched when the deadline moves earlier than
// it, and otherwise finds out when it fires and arms again for the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base/clock.h"

namespace awg {

class Peer;

// A random 0..334 ms added to handshake retries so that peers do not retry in
// lockstep.
base::Duration RekeyJitter();

class PeerTimer {
 public:
  using Expired = void (*)(Peer&);
  PeerTimer(Peer& peer, Expired fn) : peer_(peer), fn_(fn) {}
  ~PeerTimer() { Stop(); }
  void Mod(base::Duration d);
  void Del();
  // Del that also lets the clock's timer go, for the peer's end.
  void Stop();
  bool IsPending();

 private:
  void armLocked(base::Duration now, base::Duration d);
  void fire(uint64_t gen);
  Peer& peer_;
  const Expired fn_;
  std::mutex mu_;  // guards everything below
  std::shared_ptr<base::Timer> timer_;
  uint64_t gen_ = 0;                     // the arming timer_ belongs to
  std::optional<base::Duration> armed_;  // when timer_ fires, on the clock's Monotonic line
  base::Duration deadline_{0};           // when the expiry is due, on the same line
  bool pending_ = false;
};

}  // namespace awg
