// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as WireGuard uses it: the whitepaper,
// section 5.4, and wireguard-go's device/noise-protocol.go. The four message
// functions mirror each other; reading create and consume side by side is the
// way to check them.
#include "lib/awg/noise.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

#include "lib/awg/constants.h"
#include "lib/awg/device.h"
#include "lib/awg/wire.h"

namespace awg {
namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// strlen leaves out the terminating NUL; hashing it too would change the starting values and break
// interoperability.
Bytes text(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), strlen(s)); }

void mixHash(Key& hash, Bytes data) { hash = Hash({hash, data}); }
// Asks Kdf for a single output, so this advances the chain without producing a message key.
void mixKey(Key& chain, Bytes data) { Kdf(chain, data, &chain); }

// OPENSSL_cleanse is not optimised away, as a plain memset on a variable about to die can be.
void wipe(Key& k) { OPENSSL_cleanse(k.data(), k.size()); }

}  // namespace

const Key& InitialChainKey() {
  static const Key k = Hash({text(kConstruction)});
  return k;
}

const Key& InitialHash() {
  static const Key h = Hash({InitialChainKey(), text(kIdentifier)});
  return h;
}

Tai64n Tai64nOf(base::Time t) {
  auto since = t.time_since_epoch();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  int64_t nanos = (since - std::chrono::seconds(secs)).count();
  uint64_t label = 0x400000000000000aULL + uint64_t(secs);
  // Clearing 24 bits gives steps of about 16.8 ms. Two initiations within one step carry equal
  // timestamps, and the receiver rejects the second as a replay.
  uint32_t n = uint32_t(nanos) & ~uint32_t(0xffffff);
  Tai64n out;
  // Big-endian bytes make memcmp order equal time order, which TimestampAfter depends on.
  for (int i = 0; i < 8; i++) out[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = uint8_t(n >> (24 - 8 * i));
  return out;
}

// Does not touch the index table: local_index is only forgotten here, so its entry must already be
// deleted or handed to a keypair.
void Handshake::Clear() {
  wipe(local_ephemeral);
  wipe(remote_ephemeral);
  wipe(chain_key);
  wipe(hash);
  local_index = 0;
  state = HandshakeState::kZeroed;
}

// Builds the first message while advancing hash and chain_key in place; ConsumeMessageResponse
// later continues from those stored values. Fails without a local identity or when the
// static-static secret is zero.
bool DeviceImpl::CreateMessageInitiation(Peer& peer, uint8_t out[148]) {
  Key our_private, our_public;
  if (!Identity(&our_private, &our_public)) return false;
  std::lock_guard lk(peer.handshake_mu);
  Handshake& hs = peer.handshake;
  if (IsZero(hs.precomputed_static_static)) return false;

  hs.hash = InitialHash();
  hs.chain_key = InitialChainKey();
  // The responder's public key opens the transcript without being sent; ConsumeMessageInitiation
  // mixes in its own key at the same point.
  mixHash(hs.hash, hs.remote_static);
  hs.local_ephemeral = NewPrivateKey();
  Key eph_pub = PublicKeyOf(hs.local_ephemeral);

  memset(out, 0, kMessageInitiationSize);
  WriteLE32(out, kMessageInitiationType);
  memcpy(out + initiation::kEphemeral, eph_pub.data(), 32);
  mixKey(hs.chain_key, eph_pub);
  mixHash(hs.hash, eph_pub);

  Key ss, key;
  if (!SharedSecret(hs.local_ephemeral, hs.remote_static, &ss)) return false;
  Kdf(hs.chain_key, ss, &hs.chain_key, &key);
  // The fixed nonce 0 works because each key comes fresh from Kdf and seals one field. The 32-byte
  // key plus a 16-byte tag gives the 48 bytes hashed next.
  AeadSeal(key, 0, our_public, hs.hash, out + initiation::kStatic);
  mixHash(hs.hash, Bytes(out + initiation::kStatic, 48));

  Kdf(hs.chain_key, hs.precomputed_static_static, &hs.chain_key, &key);
  Tai64n ts = Tai64nOf(clock.Now());
  AeadSeal(key, 0, ts, hs.hash, out + initiation::kTimestamp);

  // Dropping the previous index first means a retry leaves no stale entry, and a late response to
  // the earlier initiation finds nothing.
  index_table.Delete(hs.local_index);
  hs.local_index = index_table.NewIndexForHandshake(peer.shared_from_this());
  WriteLE32(out + initiation::kSender, hs.local_index);
  mixHash(hs.hash, Bytes(out + initiation::kTimestamp, 28));
  hs.state = HandshakeState::kInitiationCreated;
  wipe(ss);
  wipe(key);
  return true;
}

// Works on local copies of hash and chain and writes to the handshake only after both decryptions
// and the replay and flood checks succeed, so a bad message cannot disturb a handshake in
// progress.
std::shared_ptr<Peer> DeviceImpl::ConsumeMessageInitiation(std::span<const uint8_t> msg) {
  if (msg.size() != kMessageInitiationSize || ReadLE32(msg.data()) != kMessageInitiationType)
    return nullptr;
  Key our_private, our_public;
  if (!Identity(&our_private, &our_public)) return nullptr;

  Key hash = InitialHash(), chain = InitialChainKey();
  mixHash(hash, our_public);
  Key remote_eph;
  memcpy(remote_eph.data(), msg.data() + initiation::kEphemeral, 32);
  mixHash(hash, remote_eph);
  mixKey(chain, remote_eph);

  Key ss, key;
  if (!SharedSecret(our_private, remote_eph, &ss)) return nullptr;
  Kdf(chain, ss, &chain, &key);
  Key peer_pk;
  if (!AeadOpen(key, 0, msg.subspan(initiation::kStatic, 48), hash, peer_pk.data())) return nullptr;
  mixHash(hash, msg.subspan(initiation::kStatic, 48));

  // The sender is known only now, from the static key just decrypted. Unknown and stopped peers
  // get the same null result.
  std::shared_ptr<Peer> peer = LookupPeer(peer_pk);
  if (!peer || !peer->running.load()) return nullptr;

  std::lock_guard lk(peer->handshake_mu);
  Handshake& hs = peer->handshake;
  if (IsZero(hs.precomputed_static_static)) return nullptr;
  Kdf(chain, hs.precomputed_static_static, &chain, &key);
  Tai64n ts;
  if (!AeadOpen(key, 0, msg.subspan(initiation::kTimestamp, 28), hash, ts.data())) return nullptr;
  mixHash(hash, msg.subspan(initiation::kTimestamp, 28));

  // An old timestamp is a replay; initiations faster than the rate are a flood.
  base::Time now = clock.Now();
  bool replay = !TimestampAfter(ts, hs.last_timestamp);
  // A default time means no initiation was consumed yet, so the first one is never counted as a
  // flood.
  bool flood = hs.last_initiation_consumed != base::Time{} &&
               now - hs.last_initiation_consumed <= kHandshakeInitiationRate;
  if (replay || flood) {
    Verbosef("{} - rejecting initiation: {}", peer->name, replay ? "replayed timestamp" : "flood");
    return nullptr;
  }

  hs.hash = hash;
  hs.chain_key = chain;
  hs.remote_index = ReadLE32(msg.data() + initiation::kSender);
  hs.remote_ephemeral = remote_eph;
  hs.last_timestamp = ts;
  // Moves forward only, so a clock that steps back does not pull the flood reference back with it.
  if (now > hs.last_initiation_consumed) hs.last_initiation_consumed = now;
  hs.state = HandshakeState::kInitiationConsumed;
  wipe(ss);
  wipe(key);
  return peer;
}

// Must follow a successful ConsumeMessageInitiation, whose hash, chain and remote ephemeral it
// continues from. On success the state lets BeginSymmetricSession derive the responder's keys.
bool DeviceImpl::CreateMessageResponse(Peer& peer, uint8_t out[92]) {
  std::lock_guard lk(peer.handshake_mu);
  Handshake& hs = peer.handshake;
  if (hs.state != HandshakeState::kInitiationConsumed) return false;

  index_table.Delete(hs.local_index);
  hs.local_index = index_table.NewIndexForHandshake(peer.shared_from_this());
  memset(out, 0, kMessageResponseSize);
  WriteLE32(out, kMessageResponseType);
  WriteLE32(out + response::kSender, hs.local_index);
  WriteLE32(out + response::kReceiver, hs.remote_index);

  hs.local_ephemeral = NewPrivateKey();
  Key eph_pub = PublicKeyOf(hs.local_ephemeral);
  memcpy(out + response::kEphemeral, eph_pub.data(), 32);
  mixHash(hs.hash, eph_pub);
  mixKey(hs.chain_key, eph_pub);

  Key ss;
  // The ephemeral-ephemeral secret goes in before the ephemeral-static one; ConsumeMessageResponse
  // must mix them in the same order or the chains diverge.
  if (!SharedSecret(hs.local_ephemeral, hs.remote_ephemeral, &ss)) return false;
  mixKey(hs.chain_key, ss);
  if (!SharedSecret(hs.local_ephemeral, hs.remote_static, &ss)) return false;
  mixKey(hs.chain_key, ss);

  Key tau, key;
  // Three outputs: the next chain key, tau for the transcript, and the key that authenticates the
  // empty payload. A differing preshared key therefore makes the peer's AeadOpen fail.
  Kdf(hs.chain_key, hs.preshared_key, &hs.chain_key, &tau, &key);
  mixHash(hs.hash, tau);
  // With no plaintext, the output is just the 16-byte tag, which shows that the sender derived the
  // same key.
  AeadSeal(key, 0, {}, hs.hash, out + response::kEmpty);
  mixHash(hs.hash, Bytes(out + response::kEmpty, 16));
  hs.state = HandshakeState::kResponseCreated;
  wipe(ss);
  wipe(tau);
  wipe(key);
  return true;
}

std::shared_ptr<Peer> DeviceImpl::ConsumeMessageResponse(std::span<const uint8_t> msg) {
  if (msg.size() != kMessageResponseSize || ReadLE32(msg.data()) != kMessageResponseType)
    return nullptr;
  IndexTable::Entry entry = index_table.Lookup(ReadLE32(msg.data() + response::kReceiver));
  // An index that already names a keypair belongs to a finished handshake, so a repeated response
  // stops here.
  if (!entry.peer || entry.keypair) return nullptr;
  Peer& peer = *entry.peer;
  Key our_private, our_public;
  if (!Identity(&our_private, &our_public)) return nullptr;

  std::lock_guard lk(peer.handshake_mu);
  Handshake& hs = peer.handshake;
  // The index lookup ran before this lock was taken, so the handshake may have moved on; the state
  // is only reliable from here.
  if (hs.state != HandshakeState::kInitiationCreated) return nullptr;

  // Copies again: if the tag fails to open, the stored state is intact and the genuine response
  // can still be accepted.
  Key hash = hs.hash, chain = hs.chain_key;
  Key remote_eph;
  memcpy(remote_eph.data(), msg.data() + response::kEphemeral, 32);
  mixHash(hash, remote_eph);
  mixKey(chain, remote_eph);
  Key ss;
  if (!SharedSecret(hs.local_ephemeral, remote_eph, &ss)) return nullptr;
  mixKey(chain, ss);
  // Our static key with their ephemeral gives the same secret the responder got from its ephemeral
  // and our static key.
  if (!SharedSecret(our_private, remote_eph, &ss)) return nullptr;
  mixKey(chain, ss);

  Key tau, key;
  Kdf(chain, hs.preshared_key, &chain, &tau, &key);
  mixHash(hash, tau);
  uint8_t nothing[1];
  if (!AeadOpen(key, 0, msg.subspan(response::kEmpty, 16), hash, nothing)) return nullptr;
  mixHash(hash, msg.subspan(response::kEmpty, 16));

  hs.hash = hash;
  hs.chain_key = chain;
  hs.remote_index = ReadLE32(msg.data() + response::kSender);
  hs.state = HandshakeState::kResponseConsumed;
  wipe(ss);
  wipe(tau);
  wipe(key);
  return entry.peer;
}

// Turns a finished handshake into a keypair and rotates the peer's key slots. Returns false in any
// other state, so a second call for the same handshake does nothing.
bool DeviceImpl::BeginSymmetricSession(Peer& peer) {
  auto kp = std::make_shared<Keypair>();
  {
    std::lock_guard lk(peer.handshake_mu);
    Handshake& hs = peer.handshake;
    if (hs.state == HandshakeState::kResponseConsumed) {
      // Both sides derive the same two keys in the same order; the responder takes them swapped,
      // so one side's send key is the other's receive key.
      Kdf(hs.chain_key, {}, &kp->send_key, &kp->recv_key);
      kp->is_initiator = true;
    } else if (hs.state == HandshakeState::kResponseCreated) {
      Kdf(hs.chain_key, {}, &kp->recv_key, &kp->send_key);
      kp->is_initiator = false;
    } else {
      return false;
    }
    kp->created = clock.Now();
    kp->local_index = hs.local_index;
    kp->remote_index = hs.remote_index;
    // Must come before Clear, which zeroes hs.local_index. The index stays the same, so the remote
    // side can keep using the one it was sent.
    index_table.SwapIndexForKeypair(hs.local_index, kp);
    hs.Clear();  // also zeroes local_index, which now belongs to the keypair
  }

  std::lock_guard lk(peer.keypairs_mu);
  std::shared_ptr<Keypair> previous = peer.previous, next = peer.next, current = peer.current;
  if (kp->is_initiator) {
    // A waiting next keypair is newer than current, so it becomes previous and current is dropped.
    // Without one, current itself becomes previous, so packets still in flight under it can be
    // opened.
    if (next) {
      peer.next = nullptr;
      peer.previous = next;
      DeleteKeypair(current);
    } else {
      peer.previous = current;
    }
    DeleteKeypair(previous);
    peer.current = kp;
  } else {
    // The responder has no proof yet that the initiator derived these keys, so the keypair waits
    // in next and current is left alone.
    peer.next = kp;
    DeleteKeypair(next);
    peer.previous = nullptr;
    DeleteKeypair(previous);
  }
  return true;
}

void DeviceImpl::DeleteKeypair(const std::shared_ptr<Keypair>& keypair) {
  // Removes only the index, so new packets no longer find the keypair; the object lives on while
  // anyone still holds a pointer to it.
  if (keypair) index_table.Delete(keypair->local_index);
}

}  // namespace awg
