// One configured peer: its keys, handshake, the three key slots (previous,
// current, next), endpoint, counters, packets waiting for a session, and its
// timers. Owned by the device's peer map (shared with allowed IPs, the index
// table's weak references and timer callbacks while they run). Methods are
// called from the device's tasks and timer callbacks; each member group names
// the mutex that guards it.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/awg/awg.h"
#include "lib/awg/cookie.h"
#include "lib/awg/crypto.h"
#include "lib/awg/keypair.h"
#include "lib/awg/noise.h"
#include "lib/awg/timers.h"

namespace awg {

class DeviceImpl;

// Shared by the device and every timer callback: once closed is set (under
// the exclusive lock), no callback touches the device again.
struct Lifetime {
  std::shared_mutex mu;
  bool closed = false;  // guarded by mu
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(DeviceImpl& device, const Key& public_key);
  ~Peer();

  DeviceImpl& device;
  const Key public_key;
  const std::string name;  // "peer(AbCd…WxYz)" for log lines
  const std::shared_ptr<Lifetime> life;

  std::mutex handshake_mu;  // guards handshake
  Handshake handshake;

  std::mutex keypairs_mu;  // guards previous, current, next
  std::shared_ptr<Keypair> previous, current, next;

  std::mutex endpoint_mu;  // guards endpoint
  std::optional<Endpoint> endpoint;

  std::mutex staged_mu;  // guards staged
  std::deque<std::vector<uint8_t>> staged;

  CookieGenerator cookie_generator;

  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_nanos{0};  // since the Unix epoch; 0 = never
  std::atomic<uint32_t> persistent_keepalive_interval{0};
  std::atomic<bool> running{false};

  // Timers (timers.cpp) and their state.
  PeerTimer retransmit_handshake;
  PeerTimer send_keepalive;
  PeerTimer new_handshake;
  PeerTimer zero_key_material;
  PeerTimer persistent_keepalive;
  std::atomic<int> handshake_attempts{0};
  std::atomic<bool> need_another_keepalive{false};
  std::atomic<bool> sent_last_minute_handshake{false};

  void Start();
  void Stop();

  // send.cpp
  void StagePacket(std::vector<uint8_t> packet);
  void SendStagedPackets();
  void SendKeepalive();
  void SendHandshakeInitiation(bool is_retry);
  void SendHandshakeResponse();
  base::Status SendBuffers(std::span<const std::span<const uint8_t>> bufs);
  void KeepKeyFreshSending();
  void KeepKeyFreshReceiving();

  // peer.cpp
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& keypair);
  void SetEndpointFromPacket(const Endpoint& ep);
  void ExpireCurrentKeypairs();
  void ZeroAndFlushAll();
  void FlushStagedPackets();

  // Timer events (timers.cpp), named for what happened.
  void OnAnyAuthenticatedPacketTraversal();
  void OnAnyAuthenticatedPacketReceived();
  void OnAnyAuthenticatedPacketSent();
  void OnDataSent();
  void OnDataReceived();
  void OnHandshakeInitiated();
  void OnHandshakeComplete();
  void OnSessionDerived();
  void StopTimers();

  static void ExpiredRetransmitHandshake(Peer& p);
  static void ExpiredSendKeepalive(Peer& p);
  static void ExpiredNewHandshake(Peer& p);
  static void ExpiredZeroKeyMaterial(Peer& p);
  static void ExpiredPersistentKeepalive(Peer& p);
};

}  // namespace awg
