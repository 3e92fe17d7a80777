// The receiving side.
//
// - RunReceive (one task per socket) takes datagrams from the Bind.
// - handleDatagram sorts them by size and type value (obfuscation.h), strips
//   the random prefix; anything else (junk, special packets, garbage) is
//   dropped without a word back.
// - Handshake messages: mac1 first; under load a valid mac2 (or else a
//   cookie reply) and the per-address rate limit; then the Noise step under
//   the peer's handshake_mu (noise.cpp).
// - Transport messages: the keypair by receiver index, decrypt in place
//   outside every lock, the replay window under the keypair's replay_mu, key
//   rotation under keypairs_mu, then the source address must belong to the
//   peer (allowed IPs) before the packet goes to the packet device.
#include <cstring>

#include "lib/awg/constants.h"
#include "lib/awg/device.h"
#include "lib/awg/peer.h"
#include "lib/awg/wire.h"

namespace awg {
namespace {

// The port follows the address, low byte first: 0x1234 becomes 34 12. Making a cookie and checking
// mac2 both use these bytes, so a cookie is tied to one address and port.
std::vector<uint8_t> sourceBytes(const Endpoint& ep) {
  std::vector<uint8_t> b(ep.addr.bytes.begin(), ep.addr.bytes.begin() + ep.addr.Len());
  b.push_back(uint8_t(ep.port));
  b.push_back(uint8_t(ep.port >> 8));
  return b;
}

}  // namespace

void DeviceImpl::RunReceive(ReceiveFunc fn) {
  size_t batch = std::max<size_t>(1, bind_->BatchSize());
  PacketBuffers storage(batch, kMaxMessageSize);
  std::span<const std::span<uint8_t>> bufs = storage.Spans();
  std::vector<size_t> sizes(batch);
  std::vector<Endpoint> eps(batch);
  ToTun to_tun;
  int failures = 0;
  for (;;) {
    auto n = fn(bufs, sizes, eps);
    if (!n) {
      if (base::Is(n.error(), ErrBindClosed) || closing_.load()) return;
      Verbosef("failed to receive packet: {}", n.error());
      // A socket that keeps failing is gone; the next BindUpdate replaces it.
      if (++failures >= 10) {
        Errorf("stopped receiving on a socket after repeated failures: {}", n.error());
        return;
      }
      continue;
    }
    // Only failures in a row count towards the limit of 10.
    failures = 0;
    // Both bounds keep a count or size reported by the Bind within the buffers.
    for (size_t i = 0; i < *n && i < batch; i++)
      handleDatagram(bufs[i].first(std::min(sizes[i], bufs[i].size())), eps[i], to_tun);
    // to_tun holds spans into storage, so it must be written out before the next receive reuses
    // the buffers.
    writeToTun(to_tun);
  }
}

void DeviceImpl::handleDatagram(std::span<uint8_t> data, const Endpoint& from) {
  ToTun to_tun;
  handleDatagram(data, from, to_tun);
  writeToTun(to_tun);
}

void DeviceImpl::writeToTun(ToTun& to_tun) {
  if (to_tun.empty()) return;
  if (auto n = tun_->Write(to_tun, 0); !n)
    Errorf("failed to write packet to packet device: {}", n.error());
  // Cleared after a failed write too: the packets are dropped, not retried, since their spans are
  // about to go stale.
  to_tun.clear();
}

void DeviceImpl::handleDatagram(std::span<uint8_t> data, const Endpoint& from, ToTun& to_tun) {
  if (data.size() < kMessageKeepaliveSize) return;
  Obfuscation::Classified c = Obf()->Classify(data);
  // msg still starts with the type value as sent; only c.type is canonical.
  std::span<uint8_t> msg = data.subspan(c.offset);
  switch (c.type) {
    case kMessageInitiationType:
    case kMessageResponseType:
    case kMessageCookieReplyType:
      handleHandshake(msg, c.type, from);
      return;
    case kMessageTransportType:
      handleTransport(msg, from, to_tun);
      return;
    default:
      return;
  }
}

bool DeviceImpl::underLoad() {
  std::lock_guard lk(load_mu_);
  if (under_load_rate_ <= 0) return true;
  base::Time now = clock.Now();
  if (now - load_window_start_ >= base::seconds(1)) {
    load_window_start_ = now;
    load_count_ = 0;
  }
  // With a rate of 128, the 129th message within a window marks the device as loaded for
  // kUnderLoadAfterTime, and each further one extends that. The state therefore outlasts the
  // window that caused it.
  if (++load_count_ > under_load_rate_) under_load_until_ = now + kUnderLoadAfterTime;
  return now < under_load_until_;
}

void DeviceImpl::handleHandshake(std::span<uint8_t> msg, uint32_t type, const Endpoint& from) {
  // Cookie replies carry no mac1, so they are handled before that check. The receiver index leads
  // to the peer whose generator can decrypt the reply.
  if (type == kMessageCookieReplyType) {
    IndexTable::Entry entry = index_table.Lookup(ReadLE32(msg.data() + 4));
    if (!entry.peer) return;
    if (!entry.peer->cookie_generator.ConsumeReply(msg)) {
      Verbosef("could not decrypt invalid cookie reply from {}", from.ToString());
      return;
    }
    Verbosef("{} - received cookie reply", entry.peer->name);
    return;
  }
  // Comes before underLoad() so that messages without a valid mac1 don't add to the load count.
  if (!cookie_checker.CheckMAC1(msg)) {
    Verbosef("received invalid handshake message from {}", from.ToString());
    return;
  }
  if (underLoad()) {
    std::vector<uint8_t> src = sourceBytes(from);
    if (!cookie_checker.CheckMAC2(msg, src)) {
      uint8_t reply[kMessageCookieReplySize];
      cookie_checker.CreateReply(msg, ReadLE32(msg.data() + 4), src, reply);
      std::shared_ptr<const Obfuscation> obf = Obf();
      // Frame copies the type field as it stands, so the H3 value has to be written first.
      WriteLE32(reply, obf->Header(kMessageCookieReplyType).Pick());
      std::vector<uint8_t> framed = obf->Frame(kMessageCookieReplyType, reply);
      std::span<const uint8_t> bufs[] = {framed};
      if (auto st = SendTo(bufs, from); !st)
        Verbosef("failed to send cookie reply to {}: {}", from.ToString(), st.error());
      return;
    }
    // Tokens are spent only after a valid mac2, that is, once the sender has shown that it
    // receives datagrams at this address.
    if (!rate_limiter_.Allow(from.addr)) return;
  }
  // The macs covered the type as sent; the Noise step wants the canonical one.
  WriteLE32(msg.data(), type);

  if (type == kMessageInitiationType) {
    std::shared_ptr<Peer> peer = ConsumeMessageInitiation(msg);
    if (!peer) {
      Verbosef("received invalid initiation message from {}", from.ToString());
      return;
    }
    peer->OnAnyAuthenticatedPacketTraversal();
    peer->OnAnyAuthenticatedPacketReceived();
    // Set before the response is sent, so that the response goes to where this initiation came
    // from.
    peer->SetEndpointFromPacket(from);
    peer->rx_bytes += msg.size();
    Verbosef("{} - received handshake initiation", peer->name);
    peer->SendHandshakeResponse();
    return;
  }

  std::shared_ptr<Peer> peer = ConsumeMessageResponse(msg);
  if (!peer) {
    Verbosef("received invalid response message from {}", from.ToString());
    return;
  }
  peer->OnAnyAuthenticatedPacketTraversal();
  peer->OnAnyAuthenticatedPacketReceived();
  peer->SetEndpointFromPacket(from);
  peer->rx_bytes += msg.size();
  Verbosef("{} - received handshake response", peer->name);
  if (!BeginSymmetricSession(*peer)) {
    Errorf("{} - failed to derive keypair", peer->name);
    return;
  }
  peer->OnSessionDerived();
  peer->OnHandshakeComplete();
  // The responder keeps the new keypair in its next slot until a transport message arrives under
  // it; this keepalive lets it switch even when there is no data to send.
  peer->SendKeepalive();
}

void DeviceImpl::handleTransport(std::span<uint8_t> msg, const Endpoint& from, ToTun& to_tun) {
  IndexTable::Entry entry = index_table.Lookup(ReadLE32(msg.data() + 4));
  // An index without a keypair belongs to a handshake still under way, which cannot decrypt
  // transport data.
  if (!entry.peer || !entry.keypair) return;
  std::shared_ptr<Peer> peer = entry.peer;
  std::shared_ptr<Keypair> kp = entry.keypair;
  if (clock.Since(kp->created) >= kRejectAfterTime) return;

  uint64_t counter = ReadLE64(msg.data() + 8);
  std::span<uint8_t> body = msg.subspan(kMessageTransportHeaderSize);
  if (!AeadOpen(kp->recv_key, counter, body, {}, body.data())) return;
  std::span<uint8_t> packet = body.first(body.size() - kPoly1305TagSize);
  {
    // The counter enters the window only after decryption has authenticated it. Otherwise a forged
    // high counter could move the window on and shut out genuine packets.
    std::lock_guard lk(kp->replay_mu);
    if (!kp->replay.ValidateCounter(counter, kRejectAfterMessages)) return;
  }

  peer->SetEndpointFromPacket(from);
  // On the first packet under a new keypair the responder's handshake is complete, and packets
  // staged meanwhile can go out.
  if (peer->ReceivedWithKeypair(kp)) {
    peer->OnHandshakeComplete();
    peer->SendStagedPackets();
  }
  peer->KeepKeyFreshReceiving();
  peer->OnAnyAuthenticatedPacketTraversal();
  peer->OnAnyAuthenticatedPacketReceived();
  // Counts the header and tag but not the random prefix, which was cut off before.
  peer->rx_bytes += msg.size();

  if (packet.empty()) {
    Verbosef("{} - receiving keepalive packet", peer->name);
    return;
  }
  peer->OnDataReceived();

  IPAddr src;
  size_t length = 0;
  switch (packet[0] >> 4) {
    case 4:
      if (packet.size() < 20) return;
      // The IPv4 total length includes the header, hence the minimum of 20. It also shows where
      // the padding starts: an 84-byte packet arrives as 96 bytes, and only the first 84 are
      // passed on.
      length = size_t(packet[2]) << 8 | packet[3];
      if (length > packet.size() || length < 20) return;
      src = AddrFromV4(packet.data() + 12);
      break;
    case 6:
      if (packet.size() < 40) return;
      // The IPv6 length field leaves out the fixed 40-byte header, so a field of 20 means a packet
      // of 60 bytes.
      length = (size_t(packet[4]) << 8 | packet[5]) + 40;
      if (length > packet.size()) return;
      src = AddrFromV6(packet.data() + 8);
      break;
    default:
      Verbosef("{} - packet with invalid IP version", peer->name);
      return;
  }
  // The source must map to the very peer whose key opened the packet, so one peer cannot send from
  // another's addresses.
  if (allowed_ips.Lookup(src) != peer) {
    Verbosef("{} - packet with disallowed source address {}", peer->name, src.ToString());
    return;
  }
  to_tun.push_back(packet.first(length));
}

}  // namespace awg
