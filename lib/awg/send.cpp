// The sending side.
//
// - RunReadFromTun (one task) reads packets from the packet device, finds the
//   peer by destination (allowed IPs) and stages the packet on it.
// - SendStagedPackets (any task) takes the current keypair under
//   keypairs_mu, or asks for a handshake and leaves the packets staged;
//   otherwise it reserves one counter per packet (atomic), seals each outside
//   every lock and sends them in one Bind call.
// - Handshake messages are built under handshake_mu (noise.cpp), get their
//   type value and macs, and go out at once; an initiation after its
//   special and junk packets (obfuscation.h).
// Timer events follow each send, as in timers.cpp.
#include <algorithm>
#include <cstring>

#include "lib/awg/constants.h"
#include "lib/awg/device.h"
#include "lib/awg/peer.h"
#include "lib/awg/wire.h"

namespace awg {
namespace {

// Bytes to add so that the plaintext ends on a multiple of kPaddingMultiple, which must be a power
// of two for the mask to work. The cap keeps padding from pushing a packet over the mtu: with a
// multiple of 16 and an mtu of 1420, 1415 bytes round to 1424, so 5 bytes are added and not 9.
// Size 0 gives 0, so a keepalive stays empty.
size_t paddingSize(size_t size, size_t mtu) {
  size_t last = size;
  if (mtu == 0) return ((last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1)) - last;
  // Only the part past the last full mtu is padded. Without this, the cap below could make padded
  // smaller than last, and the unsigned subtraction would wrap.
  if (last > mtu) last %= mtu;
  size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (padded > mtu) padded = mtu;
  return padded - last;
}

}  // namespace

void DeviceImpl::RunReadFromTun() {
  size_t batch = std::max<size_t>(1, tun_->BatchSize());
  PacketBuffers storage(batch, kMaxMessageSize);
  std::span<const std::span<uint8_t>> bufs = storage.Spans();
  std::vector<size_t> sizes(batch);
  std::vector<std::shared_ptr<Peer>> peers;
  for (;;) {
    auto n = tun_->Read(bufs, sizes, 0);
    if (!n) {
      // A read error ends the task in either case; during shutdown it is expected and not logged.
      if (!closing_.load()) Errorf("failed to read packet from packet device: {}", n.error());
      return;
    }
    for (size_t i = 0; i < *n && i < batch; i++)
      routeFromTun(bufs[i].first(std::min(sizes[i], bufs[i].size())), peers);
    // Sending waits until the whole batch is staged, so packets for one peer can share a single
    // SendBuffers call.
    for (auto& peer : peers) peer->SendStagedPackets();
    // Drops the references too, so a removed peer is not kept alive while the next Read blocks.
    peers.clear();
  }
}

void DeviceImpl::routeFromTun(std::span<const uint8_t> p,
                              std::vector<std::shared_ptr<Peer>>& peers) {
  if (p.empty() || !IsUp()) return;
  IPAddr dst;
  switch (p[0] >> 4) {
    case 4:
      // The destination fills bytes 16 to 19 of an IPv4 header and 24 to 39 of an IPv6 one, so the
      // minimum header sizes make both reads below stay in bounds.
      if (p.size() < 20) return;
      dst = AddrFromV4(p.data() + 16);
      break;
    case 6:
      if (p.size() < 40) return;
      dst = AddrFromV6(p.data() + 24);
      break;
    default:
      Verbosef("received packet with unknown IP version");
      return;
  }
  std::shared_ptr<Peer> peer = allowed_ips.Lookup(dst);
  if (!peer || !peer->running.load()) return;
  // The packet is copied because p points into the read buffers, which the next Read fills again.
  peer->StagePacket(std::vector<uint8_t>(p.begin(), p.end()));
  // Lists a peer once however many packets it got in this batch.
  if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(std::move(peer));
}

// Queues a packet without sending it. When the queue is full the oldest packet is dropped, which
// bounds memory while a handshake is pending and favours newer traffic.
void Peer::StagePacket(std::vector<uint8_t> packet) {
  std::lock_guard lk(staged_mu);
  if (staged.size() >= kMaxStagedPackets) staged.pop_front();
  staged.push_back(std::move(packet));
}

void Peer::SendKeepalive() {
  {
    std::lock_guard lk(staged_mu);
    // An empty packet stands for a keepalive. If something is already staged, sending that does
    // the same job and nothing is added.
    if (staged.empty()) staged.emplace_back();
  }
  SendStagedPackets();
}

// Sends what is staged, and is safe to call from several tasks at once because each lock is held
// only for a short copy or swap. It goes round again only when the keypair runs out of counters
// partway through a batch.
void Peer::SendStagedPackets() {
  for (;;) {
    {
      std::lock_guard lk(staged_mu);
      if (staged.empty()) return;
    }
    std::shared_ptr<Keypair> kp;
    {
      std::lock_guard lk(keypairs_mu);
      kp = current;
    }
    base::Time now = device.clock.Now();
    // The keypair is unusable when missing, out of counters or too old. The packets have not been
    // taken off the queue yet, so they simply wait for a later call.
    if (!kp || kp->send_nonce.load() >= kRejectAfterMessages ||
        now - kp->created >= kRejectAfterTime) {
      SendHandshakeInitiation(false);
      return;
    }
    std::deque<std::vector<uint8_t>> batch;
    {
      std::lock_guard lk(staged_mu);
      // Taking the whole queue gives this task sole ownership of the packets, so sealing needs no
      // lock.
      batch.swap(staged);
    }
    size_t mtu = size_t(std::max(0, device.MTU()));
    std::shared_ptr<const Obfuscation> obf = device.Obf();
    const size_t prefix = obf->Padding(kMessageTransportType);
    const MagicHeader type = obf->Header(kMessageTransportType);
    std::vector<std::vector<uint8_t>> out;
    bool data = false, exhausted = false;
    while (!batch.empty()) {
      // The atomic increment gives concurrent senders different counters. A counter used twice
      // with one key would break the AEAD.
      uint64_t nonce = kp->send_nonce.fetch_add(1);
      if (nonce >= kRejectAfterMessages) {
        // Writes the limit back so that repeated attempts do not push the counter ever higher. It
        // never goes below the limit, so no counter can be issued again.
        kp->send_nonce = kRejectAfterMessages;
        exhausted = true;
        // Leaves before the packet is popped, so it is still in batch and is put back below.
        break;
      }
      std::vector<uint8_t> pkt = std::move(batch.front());
      batch.pop_front();
      if (!pkt.empty()) data = true;
      size_t padded = pkt.size() + paddingSize(pkt.size(), mtu);
      // Layout: random prefix, 16-byte header (type, receiver index, counter), padded body, tag.
      // The vector starts zeroed, so the padding bytes are zero.
      std::vector<uint8_t> msg(prefix + kMessageTransportHeaderSize + padded + kPoly1305TagSize);
      if (prefix > 0) RandomBytes(std::span(msg.data(), prefix));
      uint8_t* header = msg.data() + prefix;
      WriteLE32(header, type.Pick());
      WriteLE32(header + 4, kp->remote_index);
      WriteLE64(header + 8, nonce);
      uint8_t* body = header + kMessageTransportHeaderSize;
      if (!pkt.empty()) memcpy(body, pkt.data(), pkt.size());
      // Seals in place: body is both input and output, and the tag lands in the space reserved
      // after the padded bytes.
      AeadSeal(kp->send_key, nonce, Bytes(body, padded), {}, body);
      out.push_back(std::move(msg));
    }
    if (exhausted) {
      std::lock_guard lk(staged_mu);
      // Walking backwards while pushing to the front keeps the order: for a, b, c left over, c
      // goes first and a ends up at the head, ahead of packets staged meanwhile.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) staged.push_front(std::move(*it));
    }
    if (!out.empty()) {
      std::vector<std::span<const uint8_t>> bufs(out.begin(), out.end());
      // Timers first: an answer may arrive before SendBuffers returns.
      OnAnyAuthenticatedPacketTraversal();
      OnAnyAuthenticatedPacketSent();
      // A batch of keepalives alone does not count as data for the timers.
      if (data) OnDataSent();
      if (auto st = SendBuffers(bufs); !st)
        device.Verbosef("{} - failed to send data packets: {}", name, st.error());
      KeepKeyFreshSending();
    }
    // After exhaustion the next pass either finds a newer current keypair and sends the rest, or
    // asks for a handshake and leaves them staged.
    if (!exhausted) return;
  }
}

void Peer::SendHandshakeInitiation(bool is_retry) {
  // A fresh request restarts the attempt count, even if the rate limit below then suppresses the
  // message.
  if (!is_retry) handshake_attempts = 0;
  {
    std::lock_guard lk(handshake_mu);
    base::Time now = device.clock.Now();
    if (now - handshake.last_sent_handshake < kRekeyTimeout) return;
    // Stamped under the same lock as the check, so of two tasks arriving together only one sends.
    // The lock ends here because the message is built under handshake_mu as well.
    handshake.last_sent_handshake = now;
  }
  device.Verbosef("{} - sending handshake initiation", name);
  uint8_t msg[kMessageInitiationSize];
  if (!device.CreateMessageInitiation(*this, msg)) {
    device.Errorf("{} - failed to create initiation message", name);
    return;
  }
  // The macs cover the type as sent, so it is set first.
  std::shared_ptr<const Obfuscation> obf = device.Obf();
  WriteLE32(msg, obf->Header(kMessageInitiationType).Pick());
  cookie_generator.AddMacs(std::span<uint8_t>(msg, sizeof msg));
  // Special and junk packets go first, on every attempt.
  std::vector<std::vector<uint8_t>> out = obf->PreludePackets(device.clock.Now());
  out.push_back(obf->Frame(kMessageInitiationType, msg));
  // Timers first: the response may be handled before SendBuffers returns,
  // and its completion must find the retry armed to disarm it.
  OnAnyAuthenticatedPacketTraversal();
  OnAnyAuthenticatedPacketSent();
  OnHandshakeInitiated();
  retransmit_handshake.Mod(kRekeyTimeout + RekeyJitter());
  std::vector<std::span<const uint8_t>> bufs(out.begin(), out.end());
  // A failed send is only logged; the retry timer is already armed.
  if (auto st = SendBuffers(bufs); !st)
    device.Verbosef("{} - failed to send handshake initiation: {}", name, st.error());
}

// Answers an initiation. There is no rate check here, but the stamp holds back our own initiation
// for kRekeyTimeout, so the two sides do not start competing handshakes.
void Peer::SendHandshakeResponse() {
  {
    std::lock_guard lk(handshake_mu);
    handshake.last_sent_handshake = device.clock.Now();
  }
  device.Verbosef("{} - sending handshake response", name);
  uint8_t msg[kMessageResponseSize];
  if (!device.CreateMessageResponse(*this, msg)) {
    device.Errorf("{} - failed to create response message", name);
    return;
  }
  std::shared_ptr<const Obfuscation> obf = device.Obf();
  WriteLE32(msg, obf->Header(kMessageResponseType).Pick());
  cookie_generator.AddMacs(std::span<uint8_t>(msg, sizeof msg));
  std::vector<uint8_t> framed = obf->Frame(kMessageResponseType, msg);
  // The keys are derived before the response leaves, since the peer may send data as soon as it
  // has it. If this fails, nothing is sent.
  if (!device.BeginSymmetricSession(*this)) {
    device.Errorf("{} - failed to derive keypair", name);
    return;
  }
  OnSessionDerived();
  OnAnyAuthenticatedPacketTraversal();
  OnAnyAuthenticatedPacketSent();
  std::span<const uint8_t> bufs[] = {framed};
  if (auto st = SendBuffers(bufs); !st)
    device.Verbosef("{} - failed to send handshake response: {}", name, st.error());
}

// Copies the endpoint so that no lock is held during the send. tx_bytes grows only on success and
// counts bytes on the wire, including prefixes, tags and junk packets.
base::Status Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs) {
  std::optional<Endpoint> ep;
  {
    std::lock_guard lk(endpoint_mu);
    ep = endpoint;
  }
  if (!ep) return base::Fail(base::Errorf("no known endpoint for {}", name));
  uint64_t total = 0;
  for (auto b : bufs) total += b.size();
  RETURN_IF_ERROR(device.SendTo(bufs, *ep));
  tx_bytes += total;
  return base::Ok();
}

void Peer::KeepKeyFreshSending() {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(keypairs_mu);
    kp = current;
  }
  if (!kp) return;
  // Either side renews a key that has sent many messages, but only the initiator renews by age, so
  // that both do not start at the same moment.
  if (kp->send_nonce.load() > kRekeyAfterMessages ||
      (kp->is_initiator && device.clock.Since(kp->created) > kRekeyAfterTime))
    SendHandshakeInitiation(false);
}

void Peer::KeepKeyFreshReceiving() {
  if (sent_last_minute_handshake.load()) return;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(keypairs_mu);
    kp = current;
  }
  if (!kp || !kp->is_initiator) return;
  // Renews early enough for a handshake to finish before the key is refused. With WireGuard's
  // usual 180, 10 and 5 seconds, that is once the key is older than 165 seconds.
  if (device.clock.Since(kp->created) > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    // Set before sending, so later packets return at the top instead of asking again.
    sent_last_minute_handshake = true;
    SendHandshakeInitiation(false);
  }
}

}  // namespace awg
