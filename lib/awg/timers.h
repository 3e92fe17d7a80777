// One peer timer on a base::Clock. Mod re-arms, Del disarms; a firing that
// lost a race with Mod or Del is ignored (each arming has a generation).
// The callback holds the peer alive while it runs and does nothing once the
// device is closing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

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
  ~PeerTimer() { Del(); }
  void Mod(base::Duration d);
  void Del();
  bool IsPending();

 private:
  void fire(uint64_t gen);
  Peer& peer_;
  const Expired fn_;
  std::mutex mu_;  // guards everything below
  std::shared_ptr<base::Timer> timer_;
  uint64_t gen_ = 0;
  bool pending_ = false;
};

}  // namespace awg
