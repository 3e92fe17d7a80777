/*
 * Turns a profile into a running AmneziaWG tunnel and dials through it. Opening goes from the
 * parsed addresses and MTU to a user-space stack, a device on that stack, the configuration text
 * set on the device, and Up; a transport then takes over both. A dial to a host name first asks
 * the in-tunnel resolver, which dials over the same stack, and then connects by IP. The node's own
 * endpoint is resolved outside the tunnel, because it must be known before the tunnel can come up.
 * Closing goes through the device, and a flag under a mutex makes later dials and rebinds fail
 * early.
 */
#include "internal/transport/awg_transport.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/transport/pq.h"
#include "lib/awg/udp_bind.h"
#include "lib/base/base64.h"
#include "lib/base/ip.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::transport {

namespace {

bool isTCP(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

// The first IPv4 address (mapped ones written as IPv4), else the first.
base::IPAddr preferV4(const std::vector<base::IPAddr>& addrs) {
  for (const auto& a : addrs) {
    if (a.Is4() || a.Is4In6()) return a.Unmap();
  }
  return addrs.front();
}

// The operating system's resolver, any family, given up at ctx's end (the
// lookup itself then finishes on its own task).
base::Result<std::vector<base::IPAddr>> osLookup(const base::Context& ctx,
                                                 const std::string& host) {
  // Held by shared_ptr from both the waiting caller and the detached thread, so a lookup that
  // outlives the wait still writes to live memory.
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::vector<base::IPAddr>> out = base::Fail(base::Error::New(""));
  };
  auto st = std::make_shared<shared>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    base::Result<std::vector<base::IPAddr>> out;
    if (rc != 0) {
      out = base::Fail(base::Errorf("lookup {}: {}", host, gai_strerror(rc)));
    } else {
      std::vector<base::IPAddr> addrs;
      for (auto* ai = res; ai; ai = ai->ai_next) {
        auto ap = base::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
        if (ap) addrs.push_back(ap->Addr());
      }
      freeaddrinfo(res);
      // A successful lookup can still leave nothing usable if no entry converts to an address, so
      // callers get either an error or a non-empty list.
      if (addrs.empty()) {
        out = base::Fail(base::Errorf("lookup {}: no such host", host));
      } else {
        out = std::move(addrs);
      }
    }
    std::lock_guard lk(st->mu);
    st->out = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lk(st->mu);
  // A context without a deadline is still bounded, by kEndpointLookup. The predicate handles both
  // a thread that finishes before the wait begins and a spurious wakeup.
  auto remaining = ctx.Remaining().value_or(kEndpointLookup);
  if (!st->cv.wait_for(lk, remaining, [&] { return st->done; })) {
    return base::Fail(base::ErrDeadlineExceeded);
  }
  return st->out;
}

}  // namespace

// ---- configuration text ----

base::Result<std::string> keyHex(std::string_view key) {
  ASSIGN_OR_RETURN(auto raw, base::Base64Decode(base::TrimSpace(key)));
  // The length is checked on the decoded bytes, so valid base64 of the wrong size stops here and
  // never reaches the device.
  if (raw.size() != 32) return base::Fail(base::Errorf("длина ключа {}, ждали 32", raw.size()));
  return base::HexEncode(raw);
}

// Sources are tried in order and the first hit wins: an IP literal in the endpoint, an IP literal
// as the profile's address, an override for the name, our own resolver, then the system's. The
// first three need no lookup. The port is taken from the endpoint in every case, even when the IP
// comes from the profile.
base::Result<std::string> resolveEndpoint(std::string_view endpoint, std::string_view profileAddr) {
  auto hp = base::SplitHostPort(endpoint);
  if (!hp) {
    return base::Fail(base::Errorf("awg: endpoint {}", base::Quote(endpoint)).Wrap(hp.error()));
  }
  const auto& [host, port] = *hp;
  auto out = [&](const base::IPAddr& ip) { return base::JoinHostPort(ip.String(), port); };
  if (auto ip = base::ParseAddr(host)) return out(*ip);
  if (auto ip = base::ParseAddr(profileAddr)) return out(*ip);
  if (auto ov = resolve::Override(host); ov && !ov->empty()) return out(preferV4(*ov));

  // Both lookups share this one 8-second limit: if ours takes 5 seconds, the system resolver has
  // about 3 left.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEndpointLookup);
  base::ScopedCancel stop(cancel);
  base::Error last;
  auto ours = resolve::Lookup(ctx, host);
  if (ours && !ours->empty()) return out(preferV4(*ours));
  // An empty answer carries no error of its own, so one is supplied. If the system resolver fails
  // as well, its error replaces this one in the message.
  last = ours ? resolve::ErrNotFound : ours.error();
  auto sys = osLookup(ctx, host);
  if (sys && !sys->empty()) return out(preferV4(*sys));
  if (!sys) last = sys.error();
  return base::Fail(base::Errorf("awg: не разрешить имя ноды {}: {}", host, last));
}

// Only the two keys decide; endpoint, addresses and preshared key may differ. A profile without an
// AWG part matches nothing, not even itself.
bool SamePeer(const core::Profile& a, const core::Profile& b) {
  if (!a.AWG || !b.AWG) return false;
  // A key as its bytes, so that its written forms compare equal.
  auto key = [](std::string_view k) {
    auto hex = keyHex(k);
    // A key that does not decode is compared as trimmed text, so two identical malformed keys
    // still count as equal.
    return hex ? *hex : std::string(base::TrimSpace(k));
  };
  return key(a.AWG->PrivateKey) == key(b.AWG->PrivateKey) &&
         key(a.AWG->PublicKey) == key(b.AWG->PublicKey);
}

bool awg2(const core::AWGConfig& c) {
  if (c.S3 > 0 || c.S4 > 0) return true;
  for (const auto* h : {&c.H1, &c.H2, &c.H3, &c.H4}) {
    // The H values are text because each may be a single number or a range such as "5-9"; the dash
    // tells them apart.
    if (h->find('-') != std::string::npos) return true;
  }
  return false;
}

// The order of lines matters: device settings come first, public_key opens the peer, and what
// follows it belongs to that peer. Unset values are left out, and the first bad key or unresolved
// endpoint ends the build with an error.
base::Result<std::string> uapiConfig(const core::AWGConfig& c, std::string_view profileAddr,
                                     const OpenOptions& opts) {
  std::string out;
  auto line = [&out](std::string_view key, const auto& value) {
    out += fmt::format("{}={}\n", key, value);
  };
  auto priv = keyHex(c.PrivateKey);
  if (!priv) return base::Fail(base::Error::New("awg: закрытый ключ").Wrap(priv.error()));
  line("private_key", *priv);
  if (opts.Mark != 0) line("fwmark", opts.Mark);
  // Strong mode replaces the junk values but does not switch junk on. With Jc 4 it writes jc=10,
  // while with Jc 0 no junk line is written in either mode.
  if (c.Jc > 0) {
    // The strong values are the same on every node that accepts junk.
    line("jc", opts.DPIStrong ? 10 : c.Jc);
    line("jmin", opts.DPIStrong ? 100 : c.Jmin);
    line("jmax", opts.DPIStrong ? 900 : c.Jmax);
  }
  // The two values travel as a pair: S1 15 with S2 0 writes s1=15 and s2=0.
  if (c.S1 > 0 || c.S2 > 0) {
    line("s1", c.S1);
    line("s2", c.S2);
  }
  if (c.S3 > 0 || c.S4 > 0) {
    line("s3", c.S3);
    line("s4", c.S4);
  }
  const std::string* hs[] = {&c.H1, &c.H2, &c.H3, &c.H4};
  for (int i = 0; i < 4; i++) {
    // Copied as text, so a range reaches the device unchanged.
    if (!hs[i]->empty()) line(fmt::format("h{}", i + 1), *hs[i]);
  }
  const std::string* is[] = {&c.I1, &c.I2, &c.I3, &c.I4, &c.I5};
  for (int i = 0; i < 5; i++) {
    if (!is[i]->empty()) line(fmt::format("i{}", i + 1), *is[i]);
  }
  auto pub = keyHex(c.PublicKey);
  if (!pub) return base::Fail(base::Error::New("awg: открытый ключ ноды").Wrap(pub.error()));
  line("public_key", *pub);
  if (!c.PresharedKey.empty()) {
    auto psk = keyHex(c.PresharedKey);
    if (!psk) return base::Fail(base::Error::New("awg: preshared key").Wrap(psk.error()));
    line("preshared_key", *psk);
  }
  // This can wait on the network, so it comes after the key checks and a bad key fails without a
  // lookup.
  ASSIGN_OR_RETURN(auto ep, resolveEndpoint(c.Endpoint, profileAddr));
  line("endpoint", ep);
  // Low-memory mode drops the keepalive even when the profile sets one.
  if (c.Keepalive > 0 && !opts.LowMem) line("persistent_keepalive_interval", c.Keepalive);
  // A WireGuard peer without allowed addresses carries no traffic, so an empty list is widened to
  // everything in both families.
  if (c.AllowedIPs.empty()) {
    line("allowed_ip", "0.0.0.0/0");
    line("allowed_ip", "::/0");
  } else {
    for (const auto& a : c.AllowedIPs) line("allowed_ip", a);
  }
  return out;
}

// The scan ignores peer boundaries, so with several peers the last values found win. Seconds 100
// and nanoseconds 500000000 give 100.5 seconds after the zero time.
base::Time lastHandshake(std::string_view state) {
  int64_t sec = 0, nsec = 0;
  auto num = [](std::string_view v) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a number: "12x" counts as 0, not 12.
    return ec == std::errc() && p == v.data() + v.size() ? n : 0;
  };
  for (const auto& l : base::Split(state, "\n")) {
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(l.data(), eq), value(l.data() + eq + 1, l.size() - eq - 1);
    if (key == "last_handshake_time_sec") sec = num(value);
    if (key == "last_handshake_time_nsec") nsec = num(value);
  }
  if (sec == 0 && nsec == 0) return base::Time{};
  return base::Time{} + base::seconds(sec) + base::nanoseconds(nsec);
}

// S4 takes room from every packet, so it lowers the ceiling to 1420 - S4. With MTU unset, S4 200
// gives 1220, while S4 100 allows 1320 and the default 1280 stands.
int awgMTU(const core::AWGConfig& c) {
  int64_t mtu = c.MTU != 0 ? c.MTU : kAWGDefaultMTU;
  if (c.S4 > 0 && 1420 - c.S4 < mtu) mtu = 1420 - c.S4;
  return static_cast<int>(mtu);
}

// Entries may be prefixes or bare addresses, and their order is kept. One bad entry fails the
// whole list, while an empty list gives an empty result and no error.
base::Result<std::vector<base::IPAddr>> awgAddresses(const core::AWGConfig& c) {
  std::vector<base::IPAddr> out;
  for (const auto& entry : c.Address) {
    auto pfx = base::ParsePrefix(entry);
    if (pfx) {
      out.push_back(pfx->Addr());
      continue;
    }
    auto ip = base::ParseAddr(entry);
    if (!ip) return base::Fail(base::Errorf("awg: адрес {}", base::Quote(entry)).Wrap(pfx.error()));
    out.push_back(*ip);
  }
  return out;
}

// ---- the binder ----

base::Result<awg::Bind::Opened> protectedBind::Open(uint16_t port) {
  // The sockets must exist before protect can be asked about them, so the inner binder opens first
  // and is closed again on a refusal.
  ASSIGN_OR_RETURN(auto opened, inner_->Open(port));
  auto* handles = dynamic_cast<awg::SocketHandles*>(inner_.get());
  if (handles == nullptr) return opened;
  int vetted = 0;
  for (auto h : {handles->IPv4Handle(), handles->IPv6Handle()}) {
    // A missing address family is skipped, so a machine with only one family passes with one
    // vetted socket.
    if (!h || *h < 0) continue;
    if (!protect_(*h)) {
      (void)inner_->Close();
      return base::Fail(base::Errorf("awg: protect сокета {} отказал", *h));
    }
    vetted++;
  }
  // If protect was asked about no socket at all, opening fails; otherwise the device would send
  // through sockets nobody had approved.
  if (vetted == 0) {
    (void)inner_->Close();
    return base::Fail(ErrNoProtectSocket);
  }
  return opened;
}

// ---- the in-tunnel resolver ----

std::string tunnelDNSServer(const std::vector<std::string>& dns) {
  for (const auto& d : dns) {
    auto ip = base::ParseAddr(base::TrimSpace(d));
    if (ip && ip->Is4()) return base::JoinHostPort(ip->String(), "53");
  }
  return std::string(kDefaultTunnelDNS);
}

tunnelResolver::tunnelResolver(std::shared_ptr<AWGStack> stack, std::string server)
    : server_(std::move(server)) {
  // Whatever the resolver asks to dial, it gets a TCP stream through the
  // tunnel to the one server.
  auto dialer = [stack, server = server_](base::Duration limit) -> netio::Dialer {
    return [stack, server, limit](const base::Context& ctx, std::string_view,
                                  std::string_view) -> base::Result<netio::ConnPtr> {
      // The resolver's limit is added to the caller's context, and whichever ends first stops the
      // dial.
      auto [dctx, cancel] = base::WithTimeout(ctx, limit);
      base::ScopedCancel stop(cancel);
      return stack->DialContext(dctx, "tcp", server);
    };
  };
  lookup_ = resolve::tcpDNS(server_, dialer);
}

base::Result<resolve::Addrs> tunnelResolver::LookupIPv4(const base::Context& ctx,
                                                        const std::string& name) {
  ASSIGN_OR_RETURN(auto addrs, lookup_(ctx, name));
  resolve::Addrs out;
  for (const auto& a : addrs) {
    // A name with only IPv6 answers yields success with an empty list, so callers must check for
    // empty as well as for an error, as Dial does.
    if (a.Is4() || a.Is4In6()) out.push_back(a.Unmap());
  }
  return out;
}

// ---- the transport ----

AWGTransport::AWGTransport(std::unique_ptr<awg::Device> dev, std::shared_ptr<AWGStack> net,
                           std::string dnsServer)
    : dev_(std::move(dev)), net_(net), dns_(std::move(net), std::move(dnsServer)) {}

AWGTransport::~AWGTransport() { (void)Close(); }

bool AWGTransport::closed() {
  std::lock_guard lk(mu_);
  return done_;
}

// Only the first call closes the device; later ones, including the destructor's, return Ok at
// once. The lock is released before the device closes, so closed() never waits for the shutdown.
base::Status AWGTransport::Close() {
  {
    std::lock_guard lk(mu_);
    if (done_) return base::Ok();
    done_ = true;
  }
  dev_->Close();  // closes the stack too
  return base::Ok();
}

base::Result<netio::ConnPtr> AWGTransport::Dial(const base::Context& ctx, std::string_view network,
                                                std::string_view address) {
  if (closed()) return base::Fail(ErrClosed);
  std::string addr(address);
  // Only a host:port whose host is not an IP literal is looked up. Anything else, including text
  // that does not split, goes to the stack unchanged.
  if (auto hp = base::SplitHostPort(address); hp && !base::ParseAddr(hp->first)) {
    auto ips = dns_.LookupIPv4(ctx, hp->first);
    if (!ips || ips->empty()) {
      base::Error why = ips ? resolve::ErrNotFound : ips.error();
      return base::Fail(base::Errorf("awg: имя {}: {}", hp->first, why));
    }
    // Only the first address is dialled; the others are not tried if it fails.
    addr = base::JoinHostPort(ips->front().String(), hp->second);
  }
  if (isTCP(network)) {
    // The 10 seconds start after the name lookup, so a slow resolver does not eat into the connect
    // time. UDP runs on the caller's context alone.
    auto [dctx, cancel] = base::WithTimeout(ctx, kAWGDialTCP);
    base::ScopedCancel stop(cancel);
    return net_->DialContext(dctx, network, addr);
  }
  return net_->DialContext(ctx, network, addr);
}

base::Time AWGTransport::LastHandshake() {
  if (closed()) return base::Time{};
  auto state = dev_->IpcGet();
  if (!state) return base::Time{};
  return lastHandshake(*state);
}

base::Status AWGTransport::Rebind() {
  if (closed()) return base::Fail(ErrClosed);
  return dev_->BindUpdate();
}

// Blocks the caller: one datagram into the tunnel gives the device a reason to start a handshake,
// which is then polled for every 20 ms for up to 3 seconds. With the closing sends the worst case
// is a little over 3 seconds, and openAWGDevice waits for it.
void AWGTransport::prime(base::Clock& clock) {
  auto conn = net_->DialContext(base::Context::Background(), "udp", kPrimeTarget);
  if (!conn) return;
  const uint8_t zero[1] = {0};
  (void)(*conn)->Write(std::span<const uint8_t>(zero, 1));
  auto sent = clock.Now();
  while (clock.Now() - sent < kPrimeWait) {
    if (LastHandshake() != base::Time{}) break;
    base::SleepFor(base::Context::Background(), base::milliseconds(20), clock);
  }
  // These two datagrams go out whether the handshake was seen or the wait ran out.
  for (int i = 0; i < 2; i++) {
    (void)(*conn)->Write(std::span<const uint8_t>(zero, 1));
    base::SleepFor(base::Context::Background(), base::milliseconds(40), clock);
  }
  (void)(*conn)->Close();
}

// ---- opening ----

base::Result<std::unique_ptr<AWGTransport>> openAWGDevice(const core::Profile& p,
                                                          const OpenOptions& opts) {
  // The profile must have its AWG part set, since it is dereferenced unchecked.
  const core::AWGConfig& c = *p.AWG;
  ASSIGN_OR_RETURN(auto addrs, awgAddresses(c));
  ASSIGN_OR_RETURN(auto net, newAWGStack(addrs, awgMTU(c), opts.LowMem));

  awg::Logger logger;
  logger.error = [](std::string_view l) { base::Logf("awg: {}", l); };
  const char* debug = std::getenv("JUX_AWG_DEBUG");
  if (debug != nullptr && std::string_view(debug) == "1") logger.verbose = logger.error;

  std::unique_ptr<awg::Bind> bind = awg::NewUDPBind();
  // The wrapper is used only when a protect function is given; otherwise the device uses the plain
  // UDP binder.
  if (opts.Protect) bind = std::make_unique<protectedBind>(std::move(bind), opts.Protect);

  // From here the device shares the stack, so each failure below closes the device, which closes
  // the stack with it.
  auto dev = awg::NewDevice(net->Device(net), std::move(bind), logger);
  auto text = uapiConfig(c, p.Address, opts);
  if (!text) {
    dev->Close();
    return base::Fail(text.error());
  }
  if (auto st = dev->IpcSet(*text); !st) {
    dev->Close();
    return base::Fail(base::Error::New("awg: конфигурация").Wrap(st.error()));
  }
  if (auto st = dev->Up(); !st) {
    dev->Close();
    return base::Fail(base::Error::New("awg: не поднять устройство").Wrap(st.error()));
  }
  auto t = std::make_unique<AWGTransport>(std::move(dev), std::move(net), tunnelDNSServer(c.DNS));
  // Runs before the transport is handed out, so the first dial of such a tunnel comes after the
  // wake-up attempt.
  if (awg2(c)) t->prime();
  return t;
}

// The classic tunnel is opened first because the upgrade works from it. It stays open until the
// outcome is known and is then closed, or returned as the fallback.
base::Result<TransportPtr> openAWG(const core::Profile& p, const OpenOptions& opts) {
  ASSIGN_OR_RETURN(auto classic, openAWGDevice(p, opts));
  if (!opts.PQ || p.Own) return TransportPtr(std::move(classic));
  auto up = upgradePQ(*classic, p, opts);
  if (up) {
    (void)classic->Close();
    (*up)->SetPostQuantum(true);
    base::Logf("awg: квантово-устойчивый туннель (ML-KEM-768)");
    return TransportPtr(std::move(*up));
  }
  // Strict mode prefers no tunnel to one on ordinary keys, so the working classic tunnel is closed
  // and the cause is wrapped in ErrPQ.
  if (opts.PQStrict) {
    (void)classic->Close();
    base::Logf(
        "awg: квантово-устойчивый обмен не вышел ({}) — сервер не подходит (квантовый режим)",
        up.error());
    return base::Fail(ErrPQ.Wrap(up.error()));
  }
  // Without strict mode a failed upgrade costs only the time spent: the classic tunnel is
  // returned, and its PostQuantum() stays false.
  base::Logf("awg: квантово-устойчивый обмен не вышел ({}) — обычный ключ", up.error());
  return TransportPtr(std::move(classic));
}

}  // namespace jux::transport
