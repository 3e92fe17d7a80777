// The peer timers of the whitepaper, section 6, as wireguard-go's
// device/timers.go arranges them: events (On…) arm and disarm five timers,
// and each timer's expiry (Expired…) sends what the protocol asks for.
#include "lib/awg/timers.h"

#include "lib/awg/constants.h"
#include "lib/awg/crypto.h"
#include "lib/awg/device.h"
#include "lib/awg/peer.h"

namespace awg {
namespace {

// The On… events check this before they touch a timer, so a late packet does not arm one for a
// stopped peer or a device that is down.
bool active(Peer& p) { return p.running.load() && p.device.IsUp(); }

}  // namespace

base::Duration RekeyJitter() {
  return base::Duration(RandomUint32() % uint32_t(base::Duration(kRekeyJitterMax).count()));
}

void PeerTimer::Mod(base::Duration d) {
  base::Duration now = peer_.device.clock.Monotonic();
  std::lock_guard lk(mu_);
  pending_ = true;
  deadline_ = now + d;
  // With the clock's timer due at 10 s, a move to 15 s returns here, and fire later arms for the
  // missing 5 s. A move to 7 s goes on and replaces the timer.
  if (armed_ && *armed_ <= deadline_) return;  // fires early and arms again for the rest
  armLocked(now, d);
}

// Called with mu_ held. The new generation makes a callback of the replaced timer return early in
// fire, even if it had already started when Stop was called.
void PeerTimer::armLocked(base::Duration now, base::Duration d) {
  if (timer_) timer_->Stop();
  uint64_t gen = ++gen_;
  armed_ = now + d;
  // Weak, so that a waiting timer does not keep the peer alive. The strong pointer taken in the
  // callback also keeps this valid, since the timer is a member of the peer.
  std::weak_ptr<Peer> wp = peer_.weak_from_this();
  timer_ = peer_.device.clock.AfterFunc(d, [wp, this, gen] {
    std::shared_ptr<Peer> self = wp.lock();
    if (!self) return;
    std::shared_lock life(self->life->mu);
    if (self->life->closed) return;
    fire(gen);
  });
}

// Leaves armed_ and the clock's timer as they are: fire finds pending_ false and returns, and a
// Mod before that can still use the running timer.
void PeerTimer::Del() {
  std::lock_guard lk(mu_);
  pending_ = false;
}

void PeerTimer::Stop() {
  std::lock_guard lk(mu_);
  ++gen_;
  pending_ = false;
  armed_.reset();
  if (timer_) timer_->Stop();
  timer_ = nullptr;
}

bool PeerTimer::IsPending() {
  std::lock_guard lk(mu_);
  return pending_;
}

void PeerTimer::fire(uint64_t gen) {
  {
    std::lock_guard lk(mu_);
    if (gen != gen_) return;
    // This timer is spent, even if the expiry was disarmed. With armed_ left set, a later Mod
    // would rely on a timer that no longer fires.
    armed_.reset();
    if (!pending_) return;
    base::Duration now = peer_.device.clock.Monotonic();
    if (now < deadline_) {
      armLocked(now, deadline_ - now);
      return;
    }
    pending_ = false;
  }
  // Called with mu_ released and pending_ already false, because an expiry may arm its own timer
  // again, as ExpiredSendKeepalive does.
  fn_(peer_);
}

void Peer::ExpiredRetransmitHandshake(Peer& p) {
  // The test comes before the increment. With a maximum of N and a count from 0, it lets N + 1
  // retries through; with the first initiation that makes the N + 2 attempts logged below.
  if (p.handshake_attempts.load() > kMaxTimerHandshakes) {
    p.device.Errorf("{} - {} after {} attempts, giving up", p.name, kTextHandshakeDidNotComplete,
                    kMaxTimerHandshakes + 2);
    p.device.SetHandshakeError(ErrHandshakeDidNotComplete);
    if (active(p)) p.send_keepalive.Del();
    p.FlushStagedPackets();
    if (!p.zero_key_material.IsPending()) p.zero_key_material.Mod(kRejectAfterTime * 3);
    return;
  }
  int attempt = ++p.handshake_attempts;
  p.device.Verbosef("{} - {} after {} seconds, retrying (try {})", p.name,
                    kTextHandshakeDidNotComplete,
                    std::chrono::duration_cast<base::seconds>(kRekeyTimeout).count(), attempt + 1);
  p.SendHandshakeInitiation(true);
}

void Peer::ExpiredSendKeepalive(Peer& p) {
  p.SendKeepalive();
  // exchange reads and clears the flag in one step, so data received while a keepalive was pending
  // leads to one further keepalive, however many packets there were.
  if (p.need_another_keepalive.exchange(false) && active(p))
    p.send_keepalive.Mod(kKeepaliveTimeout);
}

void Peer::ExpiredNewHandshake(Peer& p) {
  p.device.Verbosef(
      "{} - retrying handshake because we stopped hearing back after {} seconds", p.name,
      std::chrono::duration_cast<base::seconds>(kKeepaliveTimeout + kRekeyTimeout).count());
  p.SendHandshakeInitiation(false);
}

void Peer::ExpiredZeroKeyMaterial(Peer& p) {
  p.device.Verbosef("{} - removing all keys, since we haven't received a new one in {} seconds",
                    p.name,
                    std::chrono::duration_cast<base::seconds>(kRejectAfterTime * 3).count());
  p.ZeroAndFlushAll();
}

void Peer::ExpiredPersistentKeepalive(Peer& p) {
  if (p.persistent_keepalive_interval.load() > 0) p.SendKeepalive();
}

void Peer::OnAnyAuthenticatedPacketTraversal() {
  uint32_t interval = persistent_keepalive_interval.load();
  if (interval > 0 && active(*this)) persistent_keepalive.Mod(base::seconds(interval));
}

void Peer::OnAnyAuthenticatedPacketReceived() {
  if (active(*this)) new_handshake.Del();
}

void Peer::OnAnyAuthenticatedPacketSent() {
  if (active(*this)) send_keepalive.Del();
}

void Peer::OnDataSent() {
  // Armed only when idle. If each packet sent moved the deadline, a steady sender would never
  // notice that the peer had gone silent.
  if (active(*this) && !new_handshake.IsPending())
    new_handshake.Mod(kKeepaliveTimeout + kRekeyTimeout + RekeyJitter());
}

void Peer::OnDataReceived() {
  if (!active(*this)) return;
  if (!send_keepalive.IsPending()) {
    send_keepalive.Mod(kKeepaliveTimeout);
  } else {
    need_another_keepalive = true;
  }
}

void Peer::OnHandshakeInitiated() {
  if (active(*this)) send_keepalive.Del();
}

void Peer::OnHandshakeComplete() {
  if (active(*this)) retransmit_handshake.Del();
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
  last_handshake_nanos = device.clock.Now().time_since_epoch().count();
  device.SetHandshakeError(base::Error());
  device.Verbosef("{} - handshake completed", name);
}

void Peer::OnSessionDerived() {
  if (active(*this)) zero_key_material.Mod(kRejectAfterTime * 3);
}

void Peer::StopTimers() {
  retransmit_handshake.Stop();
  send_keepalive.Stop();
  new_handshake.Stop();
  zero_key_material.Stop();
  persistent_keepalive.Stop();
}

}  // namespace awg
