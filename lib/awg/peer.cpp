/*
 * Switches a peer on and off, rotates its three key slots and wipes its session state. An atomic
 * flag makes a repeated Start or Stop do nothing; Stop halts the timers, then clears keys,
 * handshake and staged packets. Methods that need several of the peer's mutexes take them one
 * after another, not nested.
 */
#include "lib/awg/peer.h"

#include "lib/awg/device.h"
#include "lib/base/base64.h"

namespace awg {
namespace {

std::string shortName(const Key& pk) {
  std::string b64 =
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
  // A 32-byte key encodes to 44 characters, the last being '=' padding, so positions 39 to 42 are
  // the final four that carry key data.
  return "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
}

}  // namespace

Peer::Peer(DeviceImpl& d, const Key& pk)
    : device(d),
      public_key(pk),
      name(shortName(pk)),
      life(d.life),
      cookie_generator(d.clock),
      retransmit_handshake(*this, &Peer::ExpiredRetransmitHandshake),
      send_keepalive(*this, &Peer::ExpiredSendKeepalive),
      new_handshake(*this, &Peer::ExpiredNewHandshake),
      zero_key_material(*this, &Peer::ExpiredZeroKeyMaterial),
      persistent_keepalive(*this, &Peer::ExpiredPersistentKeepalive) {
  cookie_generator.Init(pk);
  handshake.remote_static = pk;
}

Peer::~Peer() = default;

void Peer::Start() {
  if (running.exchange(true)) return;
  device.Verbosef("{} - starting", name);
  {
    std::lock_guard lk(handshake_mu);
    // Allows the first initiation at once.
    handshake.last_sent_handshake = device.clock.Now() - kRekeyTimeout - base::seconds(1);
  }
  handshake_attempts = 0;
  need_another_keepalive = false;
  sent_last_minute_handshake = false;
}

void Peer::Stop() {
  if (!running.exchange(false)) return;
  device.Verbosef("{} - stopping", name);
  StopTimers();
  ZeroAndFlushAll();
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& keypair) {
  std::lock_guard lk(keypairs_mu);
  // True only for the first packet under the next keypair, which shows that the other side has the
  // new keys. Later packets find the slot empty or holding another keypair.
  if (next != keypair) return false;
  device.DeleteKeypair(previous);
  previous = current;
  current = next;
  next = nullptr;
  return true;
}

void Peer::SetEndpointFromPacket(const Endpoint& ep) {
  std::lock_guard lk(endpoint_mu);
  if (endpoint && *endpoint == ep) return;
  if (endpoint) device.Verbosef("{} - endpoint changed to {}", name, ep.ToString());
  endpoint = ep;
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard lk(handshake_mu);
    device.index_table.Delete(handshake.local_index);
    handshake.Clear();
    handshake.last_sent_handshake = device.clock.Now() - kRekeyTimeout - base::seconds(1);
  }
  std::lock_guard lk(keypairs_mu);
  // A nonce at the limit ends sending with this key, while the receive key stays in place for
  // packets still on their way.
  if (current) current->send_nonce = kRejectAfterMessages;
  if (next) next->send_nonce = kRejectAfterMessages;
}

void Peer::ZeroAndFlushAll() {
  {
    std::lock_guard lk(keypairs_mu);
    device.DeleteKeypair(previous);
    device.DeleteKeypair(current);
    device.DeleteKeypair(next);
    previous = current = next = nullptr;
  }
  {
    std::lock_guard lk(handshake_mu);
    device.index_table.Delete(handshake.local_index);
    handshake.Clear();
  }
  FlushStagedPackets();
}

void Peer::FlushStagedPackets() {
  std::lock_guard lk(staged_mu);
  staged.clear();
}

}  // namespace awg
