/*
 * Runs the device's life cycle: construction, the moves between down and up, and the final close,
 * along with the threads behind them. Callers and packet-device events meet at state_mu_, which
 * the helpers ending in Locked expect to be held already. Going up opens the sockets before
 * starting the peers, and going down stops the peers before closing the sockets. Close sets
 * closed_ first, so that later Up, Down and BindUpdate calls are refused, then takes the parts
 * down in a fixed order.
 */
#include "lib/awg/device.h"

#include <cerrno>

#include "lib/awg/constants.h"
#include "lib/base/base64.h"

namespace awg {

const base::Error ErrHandshakeDidNotComplete =
    base::Error::New(fmt::format("awg: {}", kTextHandshakeDidNotComplete));
const base::Error ErrBindClosed = base::Error::New(std::string(kTextBindClosed));
const base::Error ErrDeviceClosed = base::Error::New(std::string(kTextDeviceClosed));

int IpcErrno(const base::Error& err) {
  // Finds the code that bindUpdateLocked attaches as a detail; an error without one maps to the
  // unknown code.
  if (const IpcErrorCode* c = base::As<IpcErrorCode>(err)) return c->code;
  return kIpcErrorUnknown;
}

KeyPair GenerateKeyPair() {
  Key priv = NewPrivateKey();
  Key pub = PublicKeyOf(priv);
  return {base::HexEncode(priv), base::HexEncode(pub)};
}

base::Result<std::string> PublicKeyHex(std::string_view private_hex) {
  auto b = base::HexDecodeBytes(private_hex);
  if (!b || b->size() != kKeySize) return base::Fail(base::Errorf("invalid private key"));
  Key k;
  std::copy(b->begin(), b->end(), k.begin());
  return base::HexEncode(PublicKeyOf(k));
}

std::unique_ptr<Device> NewDevice(std::unique_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind,
                                  Logger logger, DeviceOptions options) {
  return std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger), options);
}

DeviceImpl::DeviceImpl(std::unique_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind, Logger logger,
                       DeviceOptions options)
    : clock(options.clock != nullptr ? *options.clock : base::RealClock()),
      life(std::make_shared<Lifetime>()),
      cookie_checker(clock),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      logger_(std::move(logger)),
      under_load_rate_(options.under_load_rate),
      events_ctx_(base::WithCancel(base::Context::Background())),
      rate_limiter_(clock) {
  // A device that reports no positive MTU leaves the default of 1420 in place.
  if (int mtu = tun_->MTU(); mtu > 0) mtu_ = mtu;
  // The threads use this object at once, so they start only after all members are initialised.
  tun_reader_ = std::thread([this] { RunReadFromTun(); });
  event_reader_ = std::thread([this] { RunEvents(); });
}

DeviceImpl::~DeviceImpl() { Close(); }

void DeviceImpl::RunEvents() {
  for (;;) {
    // Empty once Close cancels the context, which ends the thread.
    std::optional<Event> ev = tun_->Events().Recv(events_ctx_.first);
    if (!ev) return;
    // Once closed, always closed: an event still queued at Close is moot.
    auto failed = [](const base::Status& st) {
      return !st && !base::Is(st.error(), ErrDeviceClosed);
    };
    switch (*ev) {
      case Event::kUp:
        if (auto st = Up(); failed(st)) Errorf("failed to bring device up: {}", st.error());
        break;
      case Event::kDown:
        if (auto st = Down(); failed(st)) Errorf("failed to bring device down: {}", st.error());
        break;
      case Event::kMTUUpdate:
        if (int mtu = tun_->MTU(); mtu > 0) mtu_ = mtu;
        break;
    }
  }
}

base::Status DeviceImpl::Up() {
  std::lock_guard lk(state_mu_);
  if (closed_) return base::Fail(ErrDeviceClosed);
  if (up_) return base::Ok();
  return upLocked();
}

base::Status DeviceImpl::upLocked() {
  // Opening comes first so that a failure returns with up_ still false and no peer started.
  RETURN_IF_ERROR(bindUpdateLocked(listen_port_));
  up_ = true;
  Verbosef("device up");
  std::shared_lock pk(peers_mu_);
  for (auto& [key, peer] : peers_) {
    peer->Start();
    // An interval of 0 means the keepalive is off; otherwise one goes out at once instead of after
    // the first interval.
    if (peer->persistent_keepalive_interval.load() > 0) peer->SendKeepalive();
  }
  return base::Ok();
}

base::Status DeviceImpl::Down() {
  std::lock_guard lk(state_mu_);
  if (closed_) return base::Fail(ErrDeviceClosed);
  if (!up_) return base::Ok();
  downLocked();
  return base::Ok();
}

void DeviceImpl::downLocked() {
  up_ = false;
  Verbosef("device down");
  {
    // The inner block releases peers_mu_ before closeBindLocked waits for the receiving threads.
    std::shared_lock pk(peers_mu_);
    for (auto& [key, peer] : peers_) peer->Stop();
  }
  closeBindLocked();
}

base::Status DeviceImpl::BindUpdate() {
  std::lock_guard lk(state_mu_);
  if (closed_) return base::Fail(ErrDeviceClosed);
  // Nothing to rebind while down; the next Up opens the sockets with the current settings.
  if (!up_) return base::Ok();
  return bindUpdateLocked(listen_port_);
}

base::Status DeviceImpl::bindUpdateLocked(uint16_t port) {
  // Closing first lets the same port be bound again. If Open then fails, no sockets are left open.
  closeBindLocked();
  auto opened = bind_->Open(port);
  if (!opened) {
    // A taken port gets its own code so that the caller can tell it from other socket errors.
    int code = base::ErrnoOf(opened.error()) == EADDRINUSE ? kIpcErrorPortInUse : kIpcErrorIO;
    return base::Fail(base::Errorf("failed to open sockets on port {}", port)
                          .Wrap(opened.error())
                          .WithDetail(IpcErrorCode{code}));
  }
  bind_open_ = true;
  // Differs from the requested port when that is 0, which lets any port be chosen.
  bound_port_ = opened->port;
  if (fwmark_ != 0) {
    // A mark that cannot be set is only logged; the sockets stay in use.
    if (auto st = bind_->SetMark(fwmark_); !st) Errorf("failed to set fwmark: {}", st.error());
  }
  for (ReceiveFunc& fn : opened->fns)
    receivers_.emplace_back([this, fn = std::move(fn)] { RunReceive(fn); });
  Verbosef("sockets bound on port {}", bound_port_);
  return base::Ok();
}

void DeviceImpl::closeBindLocked() {
  if (!bind_open_) return;
  // The sockets must close before the joins, because that is what ends the receiving threads. For
  // the same reason this must not run on a receiving thread, which would be joining itself.
  if (auto st = bind_->Close(); !st) Errorf("failed to close sockets: {}", st.error());
  for (std::thread& t : receivers_) t.join();
  receivers_.clear();
  bind_open_ = false;
  bound_port_ = 0;
}

void DeviceImpl::Close() {
  {
    std::lock_guard lk(state_mu_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
  }
  {
    // Waits for timer callbacks in flight; none starts after this.
    std::unique_lock lk(life->mu);
    life->closed = true;
  }
  events_ctx_.second();
  // Joined without state_mu_: the event thread may be waiting for that lock in Up or Down, and
  // holding it here would deadlock. Such a call then sees closed_ and fails with ErrDeviceClosed.
  if (event_reader_.joinable()) event_reader_.join();
  std::map<Key, std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lk(state_mu_);
    if (up_) downLocked();
    // Does nothing if downLocked has already closed the bind.
    closeBindLocked();
    std::unique_lock pk(peers_mu_);
    // Emptying the map under the lock makes later lookups fail, while the local copy keeps the
    // peers alive for the teardown below.
    peers.swap(peers_);
  }
  for (auto& [key, peer] : peers) {
    // Peers of a device that was up were already stopped by downLocked, so Stop has to tolerate a
    // second call.
    peer->Stop();
    peer->StopTimers();
    allowed_ips.RemoveByPeer(peer.get());
  }
  // Closing the packet device has to come before the join, as it releases a reader blocked waiting
  // for packets.
  tun_->Close();
  if (tun_reader_.joinable()) tun_reader_.join();
  Verbosef("device closed");
}

base::Error DeviceImpl::HandshakeError() {
  std::lock_guard lk(handshake_error_mu_);
  return handshake_error_;
}

void DeviceImpl::SetHandshakeError(base::Error err) {
  std::lock_guard lk(handshake_error_mu_);
  handshake_error_ = std::move(err);
}

std::shared_ptr<const Obfuscation> DeviceImpl::Obf() {
  std::lock_guard lk(obf_mu_);
  // The caller gets its own reference, so its values stay consistent even if the configuration is
  // replaced meanwhile.
  return obf_;
}

base::Status DeviceImpl::SendTo(std::span<const std::span<const uint8_t>> bufs,
                                const Endpoint& ep) {
  return bind_->Send(bufs, ep);
}

// Null for an unknown key. The returned reference keeps the peer alive after the lock is gone,
// even if it is removed from the map.
std::shared_ptr<Peer> DeviceImpl::LookupPeer(const Key& public_key) {
  std::shared_lock lk(peers_mu_);
  auto it = peers_.find(public_key);
  return it == peers_.end() ? nullptr : it->second;
}

// Copies both keys under one lock so that they belong together; on false the outputs are left
// untouched.
bool DeviceImpl::Identity(Key* private_key, Key* public_key) {
  std::shared_lock lk(identity_mu_);
  if (!has_private_key_) return false;
  *private_key = private_key_;
  *public_key = public_key_;
  return true;
}

}  // namespace awg
