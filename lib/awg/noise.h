// The Noise_IKpsk2 handshake state of one peer (whitepaper section 5.4) and
// the TAI64N timestamps that order initiations. The message functions
// themselves are DeviceImpl's (noise.cpp), since they need the device's
// identity and index table.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "lib/awg/crypto.h"
#include "lib/base/clock.h"

namespace awg {

enum class HandshakeState {
  kZeroed,
  kInitiationCreated,
  kInitiationConsumed,
  kResponseCreated,
  kResponseConsumed,
};

using Tai64n = std::array<uint8_t, 12>;
// Nanoseconds are rounded down to 2^24 ns so that the timestamp does not
// reveal the sender's clock precisely.
Tai64n Tai64nOf(base::Time t);
inline bool TimestampAfter(const Tai64n& a, const Tai64n& b) {
  return memcmp(a.data(), b.data(), a.size()) > 0;
}

struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  Key hash{};
  Key chain_key{};
  Key preshared_key{};
  Key local_ephemeral{};
  Key remote_static{};
  Key remote_ephemeral{};
  Key precomputed_static_static{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Tai64n last_timestamp{};
  base::Time last_initiation_consumed{};
  base::Time last_sent_handshake{};

  // Forgets the session in progress (not the keys, the timestamps or the
  // time of the last initiation sent).
  void Clear();
};

// The fixed start of every handshake: HASH(construction) and
// HASH(that ‖ identifier).
const Key& InitialChainKey();
const Key& InitialHash();

}  // namespace awg
