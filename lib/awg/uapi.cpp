// The cross-platform UAPI text (https://www.wireguard.com/xplatform/), with
// the AmneziaWG keys at device level. Unlike wireguard-go, which applies each
// line as it reads it, a set is parsed and checked whole first: a bad line
// anywhere leaves the device as it was.
#include <cerrno>
#include <charconv>

#include "lib/awg/constants.h"
#include "lib/awg/device.h"
#include "lib/base/base64.h"
#include "lib/base/text.h"

namespace awg {

// One peer section of a set. An empty optional means that the line was not given, and
// applySetLocked then leaves that property of the peer alone.
struct DeviceImpl::PeerPlan {
  Key public_key{};
  bool dummy = false;  // our own key: wireguard-go accepts and ignores it
  bool remove = false;
  bool update_only = false;
  std::optional<Key> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<uint32_t> keepalive;
  bool replace_allowed_ips = false;
  // Kept in the order of the text, because adding and then removing a prefix ends differently from
  // the reverse.
  std::vector<std::pair<bool, Prefix>> allowed_ips;  // (remove, prefix)
};

// What a whole set asks for, checked but not yet applied. obf holds the full group of values, not
// only the changed ones, since parseSet edits a copy of those in force.
struct DeviceImpl::SetPlan {
  std::optional<Key> private_key;
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::optional<Obfuscation> obf;
  std::vector<PeerPlan> peers;
};

namespace {

base::Error ipcError(int code, base::Error err) { return err.WithDetail(IpcErrorCode{code}); }

template <typename... Args>
std::unexpected<base::Error> ipcFail(int code, fmt::format_string<Args...> f, Args&&... args) {
  return base::Fail(ipcError(code, base::Errorf(f, std::forward<Args>(args)...)));
}

base::Result<Key> parseKey(std::string_view hex) {
  auto b = base::HexDecodeBytes(hex);
  if (!b) return base::Fail(b.error());
  // Checked before the copy below, which would run past the fixed-size Key if given more bytes.
  if (b->size() != kKeySize)
    return base::Fail(base::Errorf("hex key has {} bytes, want {}", b->size(), kKeySize));
  Key k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

template <typename T>
base::Result<T> parseUint(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so the end pointer is compared as
  // well: 12x would otherwise pass as 12. A value too large for T, such as 70000 for uint16_t,
  // shows up in ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return base::Fail(base::Errorf("invalid number {}", s));
  return v;
}

}  // namespace

// Turns the text into a plan without changing the device, and stops at the first bad line. Device
// keys come first; the first public_key line sets peer, and from then on only peer keys are
// accepted, each applying to the latest public_key. Called with state_mu_ held.
base::Result<DeviceImpl::SetPlan> DeviceImpl::parseSet(std::string_view text) {
  SetPlan plan;
  PeerPlan* peer = nullptr;
  Obfuscation obf = *Obf();
  bool obf_changed = false;
  Key own_public{};
  bool has_own = false;
  {
    std::shared_lock lk(identity_mu_);
    own_public = public_key_;
    has_own = has_private_key_;
  }

  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A blank line ends the set, and what follows it is not looked at.
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return ipcFail(kIpcErrorProtocol, "failed to parse line {}", base::Quote(line));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto pk = parseKey(value);
      if (!pk)
        return base::Fail(ipcError(
            kIpcErrorInvalid, base::Errorf("failed to get peer by public key").Wrap(pk.error())));
      plan.peers.emplace_back();
      // Taken again after each emplace_back, because a growing vector may move its elements and
      // leave an older pointer dangling.
      peer = &plan.peers.back();
      peer->public_key = *pk;
      continue;
    }

    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = parseKey(value);
        if (!k)
          return base::Fail(ipcError(kIpcErrorInvalid,
                                     base::Errorf("failed to set private_key").Wrap(k.error())));
        plan.private_key = *k;
        if (IsZero(*k)) {
          has_own = false;
        } else {
          own_public = PublicKeyOf(*k);
          has_own = true;
        }
      } else if (key == "listen_port") {
        auto p = parseUint<uint16_t>(value);
        if (!p)
          return base::Fail(ipcError(kIpcErrorInvalid,
                                     base::Errorf("failed to parse listen_port").Wrap(p.error())));
        plan.listen_port = *p;
      } else if (key == "fwmark") {
        auto m = parseUint<uint32_t>(value);
        if (!m)
          return base::Fail(
              ipcError(kIpcErrorInvalid, base::Errorf("invalid fwmark").Wrap(m.error())));
        plan.fwmark = *m;
      } else if (key == "replace_peers") {
        if (value != "true")
          return ipcFail(kIpcErrorInvalid, "failed to set replace_peers, invalid value: {}", value);
        plan.replace_peers = true;
      } else if (Obfuscation::IsKey(key)) {
        // Changes only the local copy, so a later bad line discards this value with the rest.
        if (auto st = obf.Set(key, value); !st)
          return base::Fail(
              ipcError(kIpcErrorInvalid, base::Errorf("failed to set {}", key).Wrap(st.error())));
        obf_changed = true;
      } else {
        return ipcFail(kIpcErrorInvalid, "invalid UAPI device key: {}", key);
      }
      continue;
    }

    if (key == "update_only") {
      if (value != "true")
        return ipcFail(kIpcErrorInvalid, "failed to set update only, invalid value: {}", value);
      peer->update_only = true;
    } else if (key == "remove") {
      if (value != "true")
        return ipcFail(kIpcErrorInvalid, "failed to set remove, invalid value: {}", value);
      peer->remove = true;
    } else if (key == "preshared_key") {
      auto k = parseKey(value);
      if (!k)
        return base::Fail(ipcError(kIpcErrorInvalid,
                                   base::Errorf("failed to set preshared key").Wrap(k.error())));
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto ep = bind_->ParseEndpoint(value);
      if (!ep)
        return base::Fail(ipcError(
            kIpcErrorInvalid, base::Errorf("failed to set endpoint {}", value).Wrap(ep.error())));
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      // Parsed as 16 bits although the plan stores 32, so 65535 is the largest interval accepted.
      auto s = parseUint<uint16_t>(value);
      if (!s)
        return base::Fail(
            ipcError(kIpcErrorInvalid,
                     base::Errorf("failed to set persistent keepalive interval").Wrap(s.error())));
      peer->keepalive = *s;
    } else if (key == "replace_allowed_ips") {
      if (value != "true")
        return ipcFail(kIpcErrorInvalid, "failed to replace allowedips, invalid value: {}", value);
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      bool remove = !value.empty() && value[0] == '-';
      auto pf = ParsePrefix(remove ? value.substr(1) : value);
      if (!pf)
        return base::Fail(
            ipcError(kIpcErrorInvalid, base::Errorf("failed to set allowed ip").Wrap(pf.error())));
      peer->allowed_ips.emplace_back(remove, *pf);
    } else if (key == "protocol_version") {
      if (value != "1") return ipcFail(kIpcErrorInvalid, "invalid protocol version: {}", value);
    } else {
      return ipcFail(kIpcErrorInvalid, "invalid UAPI peer key: {}", key);
    }
  }

  // Validate sees the values only after the last line, so the keys may come in any order and pass
  // through combinations that would be refused as a final result.
  if (obf_changed) {
    if (auto st = obf.Validate(); !st)
      return base::Fail(
          ipcError(kIpcErrorInvalid, base::Errorf("invalid obfuscation values").Wrap(st.error())));
    plan.obf = obf;
  }
  // Done last, against the identity this set will leave in force: own_public followed any
  // private_key line above, so a new key and a section for its own public key can come in one
  // text.
  for (PeerPlan& p : plan.peers) p.dummy = has_own && p.public_key == own_public;
  return plan;
}

base::Status DeviceImpl::IpcSet(std::string_view text) {
  // Parsed under the lock too: the plan starts from the values in force.
  std::lock_guard lk(state_mu_);
  if (closed_) return base::Fail(ipcError(kIpcErrorIO, ErrDeviceClosed));
  ASSIGN_OR_RETURN(SetPlan plan, parseSet(text));
  return applySetLocked(plan);
}

// Carries out a plan with state_mu_ held by the caller. The private key goes before the peers,
// because a new peer's static secret is computed from the identity in force. Existing peers are
// cleared before the sections run, so with replace_peers only the peers named in this set remain.
base::Status DeviceImpl::applySetLocked(SetPlan& plan) {
  // The port first: it is the one step that can fail, and nothing else has
  // changed yet when it does.
  if (plan.listen_port && *plan.listen_port != listen_port_) {
    // bindUpdateLocked runs only while the device is up; otherwise the port is just recorded. If
    // the new port fails, the old one is restored and bound again. The caller gets the first
    // error, and a failure of the second bind is only logged.
    uint16_t old = listen_port_;
    listen_port_ = *plan.listen_port;
    if (up_) {
      if (auto st = bindUpdateLocked(listen_port_); !st) {
        listen_port_ = old;
        if (auto again = bindUpdateLocked(old); !again)
          Errorf("failed to reopen sockets on port {}: {}", old, again.error());
        return st;
      }
    }
  }
  if (plan.fwmark && *plan.fwmark != fwmark_) {
    fwmark_ = *plan.fwmark;
    if (bind_open_) {
      // A failure here is logged and the rest of the plan still applies, with the new mark kept in
      // fwmark_.
      if (auto st = bind_->SetMark(fwmark_); !st) Errorf("failed to set fwmark: {}", st.error());
    }
  }
  if (plan.obf) {
    std::lock_guard lk(obf_mu_);
    // A new const object takes the place of the old one, so code still holding the earlier shared
    // pointer keeps one consistent group of values.
    obf_ = std::make_shared<const Obfuscation>(*plan.obf);
  }
  if (plan.private_key) setPrivateKeyLocked(*plan.private_key);
  if (plan.replace_peers) {
    // Copied out first: removePeerLocked takes peers_mu_ exclusively, which would deadlock under
    // the shared lock, and it erases from the map this loop walks.
    std::vector<std::shared_ptr<Peer>> all;
    {
      std::shared_lock pk(peers_mu_);
      for (auto& [k, p] : peers_) all.push_back(p);
    }
    for (auto& p : all) removePeerLocked(p);
  }

  for (PeerPlan& pp : plan.peers) {
    if (pp.dummy) continue;
    // Looked up for each section, so a key named twice in one set meets the result of its earlier
    // section, whether created or removed.
    std::shared_ptr<Peer> peer = LookupPeer(pp.public_key);
    if (pp.remove) {
      if (peer) removePeerLocked(peer);
      continue;
    }
    if (!peer) {
      if (pp.update_only) continue;
      peer = std::make_shared<Peer>(*this, pp.public_key);
      {
        Key priv, pub;
        std::lock_guard hk(peer->handshake_mu);
        // A failed SharedSecret leaves a zero secret behind. With no identity yet nothing is
        // computed, and setPrivateKeyLocked fills the secret in for existing peers when a key
        // arrives.
        if (Identity(&priv, &pub) &&
            !SharedSecret(priv, pp.public_key, &peer->handshake.precomputed_static_static))
          peer->handshake.precomputed_static_static = Key{};
      }
      {
        // The peer enters the map only after the static secret step, so a lookup does not find it
        // before that was done.
        std::unique_lock pk(peers_mu_);
        peers_[pp.public_key] = peer;
      }
      if (up_) peer->Start();
      Verbosef("{} - created", peer->name);
    }
    if (pp.preshared_key) {
      std::lock_guard hk(peer->handshake_mu);
      peer->handshake.preshared_key = *pp.preshared_key;
    }
    if (pp.endpoint) {
      std::lock_guard ek(peer->endpoint_mu);
      peer->endpoint = *pp.endpoint;
    }
    bool keepalive_on = false;
    if (pp.keepalive) {
      // Only a change from 0 to a positive interval counts as switching on. Going from 0 to 25
      // sends a keepalive below, while 25 to 30 does not.
      uint32_t old = peer->persistent_keepalive_interval.exchange(*pp.keepalive);
      keepalive_on = old == 0 && *pp.keepalive > 0;
    }
    // Runs before the section's own prefixes are applied, wherever the replace_allowed_ips line
    // stood among them.
    if (pp.replace_allowed_ips) allowed_ips.RemoveByPeer(peer.get());
    for (auto& [remove, prefix] : pp.allowed_ips) {
      if (remove) {
        allowed_ips.Remove(prefix, peer.get());
      } else {
        allowed_ips.Insert(prefix, peer);
      }
    }
    // Last in the section, so the keepalive goes out with the new preshared key and endpoint
    // already in place.
    if (keepalive_on && up_) peer->SendKeepalive();
  }
  return base::Ok();
}

// Changes the identity and then all that is derived from it here: the cookie checker, and each
// peer's static secret and current keypairs. Setting the key already in force returns early, so
// repeating a configuration does not expire running sessions. An all-zero key clears the identity.
// Called with state_mu_ held.
void DeviceImpl::setPrivateKeyLocked(const Key& key) {
  Key pub{};
  {
    std::unique_lock lk(identity_mu_);
    if (has_private_key_ && Equal(private_key_, key)) return;
    if (IsZero(key)) {
      has_private_key_ = false;
      private_key_ = Key{};
      public_key_ = Key{};
    } else {
      private_key_ = key;
      public_key_ = pub = PublicKeyOf(key);
      has_private_key_ = true;
    }
  }
  cookie_checker.Init(pub);
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::shared_lock pk(peers_mu_);
    for (auto& [k, p] : peers_) all.push_back(p);
  }
  for (auto& p : all) {
    // A peer whose key equals our new public key would be ourselves, so it is dropped. The zero
    // test keeps a cleared identity from matching anything.
    if (!IsZero(pub) && p->public_key == pub) {
      removePeerLocked(p);
      continue;
    }
    {
      std::lock_guard hk(p->handshake_mu);
      if (IsZero(key) || !SharedSecret(key, p->public_key, &p->handshake.precomputed_static_static))
        p->handshake.precomputed_static_static = Key{};
    }
    p->ExpireCurrentKeypairs();
  }
}

// Takes the peer out of the map and the prefix table before stopping it, so that new lookups do
// not find it meanwhile. The argument must not refer to the map's own element: erase would destroy
// that pointer while it is still used below. The callers pass copies.
void DeviceImpl::removePeerLocked(const std::shared_ptr<Peer>& peer) {
  {
    std::unique_lock pk(peers_mu_);
    peers_.erase(peer->public_key);
  }
  allowed_ips.RemoveByPeer(peer.get());
  peer->Stop();
  peer->StopTimers();
  Verbosef("{} - removed", peer->name);
}

// Writes the device's lines and then one section per peer. state_mu_ is held throughout, so no set
// can come in between, but traffic goes on: the counters and handshake time are each read at their
// own moment.
base::Result<std::string> DeviceImpl::IpcGet() {
  std::string out;
  std::lock_guard lk(state_mu_);
  if (closed_) return base::Fail(ipcError(kIpcErrorIO, ErrDeviceClosed));
  {
    std::shared_lock ik(identity_mu_);
    if (has_private_key_) out += fmt::format("private_key={}\n", base::HexEncode(private_key_));
  }
  // While the sockets are open this is the port really in use, which matters when listen_port_ is
  // 0 and the bind chose one. A port of 0 gives no line.
  uint16_t port = bind_open_ ? bound_port_ : listen_port_;
  if (port != 0) out += fmt::format("listen_port={}\n", port);
  if (fwmark_ != 0) out += fmt::format("fwmark={}\n", fwmark_);
  out += Obf()->UapiLines();

  std::vector<std::shared_ptr<Peer>> all;
  {
    std::shared_lock pk(peers_mu_);
    for (auto& [k, p] : peers_) all.push_back(p);
  }
  for (auto& p : all) {
    out += fmt::format("public_key={}\n", base::HexEncode(p->public_key));
    {
      std::lock_guard hk(p->handshake_mu);
      out += fmt::format("preshared_key={}\n", base::HexEncode(p->handshake.preshared_key));
    }
    out += "protocol_version=1\n";
    {
      std::lock_guard ek(p->endpoint_mu);
      if (p->endpoint) out += fmt::format("endpoint={}\n", p->endpoint->ToString());
    }
    // One count of nanoseconds split in two: 1500000000 is written as 1 second and 500000000
    // nanoseconds.
    int64_t nanos = p->last_handshake_nanos.load();
    out += fmt::format("last_handshake_time_sec={}\n", nanos / 1000000000);
    out += fmt::format("last_handshake_time_nsec={}\n", nanos % 1000000000);
    out += fmt::format("tx_bytes={}\n", p->tx_bytes.load());
    out += fmt::format("rx_bytes={}\n", p->rx_bytes.load());
    out +=
        fmt::format("persistent_keepalive_interval={}\n", p->persistent_keepalive_interval.load());
    for (const Prefix& pf : allowed_ips.EntriesForPeer(p.get()))
      out += fmt::format("allowed_ip={}\n", pf.ToString());
  }
  return out;
}

// Answers one whole request as text. A set returns only the errno line; a successful get returns
// the configuration followed by errno=0. Each answer ends with a blank line, and failures come
// back as text too, through the code that ipcError attached.
std::string DeviceImpl::IpcHandle(std::string_view request) {
  auto answer = [](const base::Status& st) {
    return fmt::format("errno={}\n\n", st ? 0 : IpcErrno(st.error()));
  };
  if (request.starts_with("set=1\n")) {
    auto st = IpcSet(request.substr(6));
    if (!st) Errorf("UAPI set failed: {}", st.error());
    return answer(st);
  }
  if (request.starts_with("get=1\n")) {
    // Index 6 is the first character after the get=1 line. The request may end there or go on with
    // a newline; any other character is refused.
    if (request.size() > 6 && request[6] != '\n')
      return answer(
          base::Fail(ipcError(kIpcErrorInvalid, base::Errorf("trailing character in UAPI get"))));
    auto text = IpcGet();
    if (!text) return answer(base::Fail(text.error()));
    return *text + answer(base::Ok());
  }
  Errorf("invalid UAPI operation: {}", base::Quote(request.substr(0, request.find('\n'))));
  return answer(base::Fail(ipcError(kIpcErrorInvalid, base::Errorf("invalid UAPI operation"))));
}

}  // namespace awg
