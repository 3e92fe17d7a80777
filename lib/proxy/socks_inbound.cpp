#include "lib/proxy/socks_inbound.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lib/netio/peer_socket.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/relay.h"
#include "lib/proxy/sniff.h"

namespace proxy {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0x00, kPassword = 0x02, kNoMethod = 0xff;
constexpr uint8_t kConnect = 1, kBind = 2, kAssociate = 3;
constexpr uint8_t kAtypIPv4 = 1, kAtypDomain = 3, kAtypIPv6 = 4;
enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetUnreachable = 3,
  kHostUnreachable = 4,
  kRefused = 5,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};
// How long a CONNECT waits for the client's first bytes when sniffing.
constexpr base::Duration kSniffWait = base::milliseconds(300);
// How long a CONNECT answered before its dial waits for the client's first
// bytes, to send them with the protocol's header; a client that waits for the
// server to speak first is that much later.
constexpr base::Duration kFirstWait = base::milliseconds(100);

// Outbounds whose dial only opens the carrier to their server and whose
// header waits for the first payload: the dial says nothing of the
// destination, so the success reply need not wait for it.
bool answersAfterPayload(std::string_view protocol) {
  return protocol == "vless" || protocol == "trojan" || protocol == "shadowsocks";
}

base::Error protoError(std::string_view what) { return base::Errorf("proxy: socks: {}", what); }

// Appends ATYP, address and port.
void putAddress(std::vector<uint8_t>& out, std::string_view host, uint16_t port) {
  if (auto ip = IP::Parse(host)) {
    out.push_back(ip->v4 ? kAtypIPv4 : kAtypIPv6);
    out.insert(out.end(), ip->bytes.begin(), ip->bytes.begin() + ip->Len());
  } else {
    out.push_back(kAtypDomain);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

base::Status sendReply(netio::Conn& c, uint8_t code, std::string_view host, uint16_t port) {
  std::vector<uint8_t> out{kVersion, code, 0};
  putAddress(out, host, port);
  RETURN_IF_ERROR(c.Write(out));
  return base::Ok();
}

// A reply bound to 0.0.0.0:0.
base::Status sendReply(netio::Conn& c, uint8_t code) {
  const uint8_t out[10] = {kVersion, code, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  RETURN_IF_ERROR(c.Write(out));
  return base::Ok();
}

uint8_t replyFor(const base::Error& e) {
  if (base::Is(e, ErrBlocked)) return kNotAllowed;
  switch (base::ErrnoOf(e)) {
    case ECONNREFUSED:
      return kRefused;
    case ENETUNREACH:
      return kNetUnreachable;
    case EHOSTUNREACH:
    case ETIMEDOUT:
      return kHostUnreachable;
    default:
      return kGeneralFailure;
  }
}

}  // namespace

// The client's greeting and request, read as they come rather than field by
// field: a request takes one read, not four. What a client sends after its
// request without waiting for the reply stays for its first bytes.
class SocksHandshakeReader {
 public:
  explicit SocksHandshakeReader(netio::Conn& c) : c_(c) {}
  base::Status ReadFull(std::span<uint8_t> out) {
    if (out.empty()) return base::Ok();  // a zero count's field may have no storage at all
    while (end_ - begin_ < out.size()) {
      std::memmove(buf_, buf_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      ASSIGN_OR_RETURN(size_t n, c_.Read(std::span(buf_ + end_, sizeof buf_ - end_)));
      if (n == 0) return base::Fail(netio::ErrUnexpectedEOF);
      end_ += n;
    }
    std::memcpy(out.data(), buf_ + begin_, out.size());
    begin_ += out.size();
    return base::Ok();
  }
  // What came after the fields read.
  std::span<const uint8_t> Rest() const { return {buf_ + begin_, end_ - begin_}; }

 private:
  netio::Conn& c_;
  uint8_t buf_[1024];  // room for the longest field (255 bytes) and more
  size_t begin_ = 0, end_ = 0;
};

namespace {

// Reads ATYP, address and port from a stream.
base::Result<std::pair<std::string, uint16_t>> readAddress(SocksHandshakeReader& c) {
  uint8_t atyp = 0;
  RETURN_IF_ERROR(c.ReadFull(std::span(&atyp, 1)));
  std::string host;
  if (atyp == kAtypIPv4 || atyp == kAtypIPv6) {
    IP ip;
    ip.v4 = atyp == kAtypIPv4;
    RETURN_IF_ERROR(c.ReadFull(std::span(ip.bytes.data(), ip.Len())));
    host = ip.String();
  } else if (atyp == kAtypDomain) {
    uint8_t len = 0;
    RETURN_IF_ERROR(c.ReadFull(std::span(&len, 1)));
    host.resize(len);
    RETURN_IF_ERROR(c.ReadFull(std::span(reinterpret_cast<uint8_t*>(host.data()), len)));
    // "." is the empty name too: no host, never the local machine.
    if (host.empty() || host == ".") return base::Fail(protoError("empty domain"));
  } else {
    return base::Fail(
        protoError(fmt::format("address type {}", atyp)).WithDetail(Reply{kAddressNotSupported}));
  }
  uint8_t port[2];
  RETURN_IF_ERROR(c.ReadFull(port));
  return std::pair<std::string, uint16_t>(host, static_cast<uint16_t>(port[0] << 8 | port[1]));
}

// Parses ATYP, address and port at the start of a datagram; the rest is payload.
std::optional<std::pair<Destination, size_t>> parseDatagramAddress(std::span<const uint8_t> d) {
  if (d.empty()) return std::nullopt;
  std::string host;
  size_t p = 1;
  if (d[0] == kAtypIPv4 || d[0] == kAtypIPv6) {
    IP ip;
    ip.v4 = d[0] == kAtypIPv4;
    if (d.size() < p + ip.Len() + 2) return std::nullopt;
    std::memcpy(ip.bytes.data(), &d[p], ip.Len());
    p += ip.Len();
    host = ip.String();
  } else if (d[0] == kAtypDomain) {
    if (d.size() < 2) return std::nullopt;
    size_t len = d[1];
    p = 2;
    if (len == 0 || d.size() < p + len + 2) return std::nullopt;
    host.assign(reinterpret_cast<const char*>(&d[p]), len);
    p += len;
  } else {
    return std::nullopt;
  }
  uint16_t port = static_cast<uint16_t>(d[p] << 8 | d[p + 1]);
  p += 2;
  auto dest = Destination::Parse(Network::kUDP, JoinHostPort(host, port));
  if (!dest) return std::nullopt;
  return std::pair<Destination, size_t>(*dest, p);
}

bool sameHost(const std::string& a, const std::string& b) {
  auto x = IP::Parse(a), y = IP::Parse(b);
  return x && y && *x == *y;
}

}  // namespace

base::Result<std::unique_ptr<SocksInbound>> SocksInbound::Start(const InboundConfig& cfg,
                                                                InboundEnv env) {
  std::unique_ptr<SocksInbound> in(new SocksInbound(cfg, std::move(env)));
  auto l = netio::Listen("tcp", JoinHostPort(cfg.listen, cfg.port));
  if (!l)
    return base::Fail(base::Errorf("proxy: inbound {}: listen on {}", Quoted(cfg.tag),
                                   JoinHostPort(cfg.listen, cfg.port))
                          .Wrap(l.error()));
  in->listener_ = std::move(*l);
  std::tie(in->ctx_, in->cancel_) = base::WithCancel(base::Context::Background());
  if (!in->workers_.Run([p = in.get()] { p->acceptOne(); }))
    return base::Fail(base::Errorf("proxy: inbound {}: closed", Quoted(cfg.tag)));
  return in;
}

SocksInbound::~SocksInbound() { Close(); }

void SocksInbound::Close() {
  closeOnce_.Do([&] {
    // A failed Start destroys the inbound before it has a listener or a task.
    if (cancel_) cancel_();
    if (listener_) (void)listener_->Close();
    workers_.Close();
  });
}

void SocksInbound::acceptOne() {
  while (true) {
    auto c = listener_->Accept(ctx_);
    if (!c) {
      if (ctx_.Done() || base::Is(c.error(), netio::ErrClosed)) return;
      env_.log->Logf(LogLevel::kWarning, "inbound {}: accept: {}", cfg_.tag, c.error());
      if (base::SleepFor(ctx_, base::milliseconds(50))) continue;
      return;
    }
    auto tracked = TrackedConn::Wrap(std::move(*c), env_.registry);
    if (!tracked) return;  // the instance is closing
    // Another task takes the listener while this one serves the client: the
    // wake-up of a parked thread then overlaps the client's handshake
    // instead of delaying its first bytes.
    if (!workers_.Run([this] { acceptOne(); })) return;
    serve(std::move(*tracked));
    return;
  }
}

base::Status SocksInbound::handshake(SocksHandshakeReader& r, netio::Conn& c, std::string& user) {
  uint8_t head[2];
  RETURN_IF_ERROR(r.ReadFull(head));
  if (head[0] != kVersion) return base::Fail(protoError(fmt::format("version {}", head[0])));
  std::vector<uint8_t> methods(head[1]);
  RETURN_IF_ERROR(r.ReadFull(methods));
  uint8_t want = cfg_.accounts.empty() ? kNoAuth : kPassword;
  if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
    uint8_t refuse[2] = {kVersion, kNoMethod};
    (void)c.Write(refuse);
    return base::Fail(protoError("no acceptable authentication method"));
  }
  uint8_t choice[2] = {kVersion, want};
  RETURN_IF_ERROR(c.Write(choice));
  if (want == kNoAuth) return base::Ok();

  uint8_t ver[2];
  RETURN_IF_ERROR(r.ReadFull(ver));
  if (ver[0] != 1) return base::Fail(protoError("bad authentication version"));
  std::string name(ver[1], '\0');
  RETURN_IF_ERROR(r.ReadFull(std::span(reinterpret_cast<uint8_t*>(name.data()), name.size())));
  uint8_t plen = 0;
  RETURN_IF_ERROR(r.ReadFull(std::span(&plen, 1)));
  std::string pass(plen, '\0');
  RETURN_IF_ERROR(r.ReadFull(std::span(reinterpret_cast<uint8_t*>(pass.data()), pass.size())));
  bool ok = false;
  for (const auto& a : cfg_.accounts) {
    // Constant time in the secret: both fields are compared whatever the first gives.
    bool u =
        a.user.size() == name.size() && CRYPTO_memcmp(a.user.data(), name.data(), name.size()) == 0;
    bool p =
        a.pass.size() == pass.size() && CRYPTO_memcmp(a.pass.data(), pass.data(), pass.size()) == 0;
    ok |= u & p;
    if (u && p) user = a.user;
  }
  uint8_t status[2] = {1, static_cast<uint8_t>(ok ? 0 : 1)};
  (void)c.Write(status);
  if (!ok) return base::Fail(protoError("wrong user or password"));
  return base::Ok();
}

void SocksInbound::serve(netio::ConnPtr client) {
  base::Time deadline = base::RealClock().Now() + env_.policy.handshake;
  (void)client->SetDeadline(deadline);
  RouteRequest req;
  req.inboundTag = cfg_.tag;
  if (auto hp = SplitHostPort(client->RemoteAddr().address); hp) {
    req.source = IP::Parse(hp->first);
    req.sourcePort = hp->second;
  }
  SocksHandshakeReader r(*client);
  if (auto s = handshake(r, *client, req.user); !s) {
    env_.log->Logf(LogLevel::kInfo, "inbound {}: {}", cfg_.tag, s.error());
    return;
  }
  uint8_t head[3];
  if (!r.ReadFull(head) || head[0] != kVersion) return;
  auto addr = readAddress(r);
  if (!addr) {
    const Reply* r = base::As<Reply>(addr.error());
    if (r) (void)sendReply(*client, *r);
    return;
  }
  if (head[1] == kConnect) {
    auto dest = Destination::Parse(Network::kTCP, JoinHostPort(addr->first, addr->second));
    if (!dest) {
      (void)sendReply(*client, kAddressNotSupported);
      return;
    }
    req.dest = *dest;
    if (dest->IsDomain()) req.domain = dest->host;
    connect(std::move(client), std::move(req), r.Rest());
  } else if (head[1] == kAssociate) {
    if (!cfg_.udp) {
      (void)sendReply(*client, kCommandNotSupported);
      return;
    }
    associate(std::move(client), std::move(req));
  } else {
    (void)head[1];
    static_assert(kBind == 2);
    (void)sendReply(*client, kCommandNotSupported);
  }
}

void SocksInbound::connect(netio::ConnPtr client, RouteRequest req, std::span<const uint8_t> sent) {
  // The client's first bytes: those it sent with its request, else a read
  // into a room made when one is needed (after the reply when it goes
  // first); the room is not cleared, only what a read fills is used.
  std::span<const uint8_t> first = sent;
  std::unique_ptr<uint8_t[]> room;
  auto makeRoom = [&] { room = std::make_unique_for_overwrite<uint8_t[]>(env_.policy.bufferSize); };
  const SniffingConfig& sn = cfg_.sniffing;
  bool sniff =
      sn.enabled && (sn.http || sn.tls) && (!req.dest.IsDomain() || env_.sniffWithoutDomain);
  if (sniff) {
    // The client sends its first bytes only after a success reply, so the
    // route is chosen after replying; a failed dial then closes the client.
    if (!sendReply(*client, kSucceeded)) return;
    if (first.empty()) {
      makeRoom();
      (void)client->SetReadDeadline(base::RealClock().Now() + kSniffWait);
      auto n = client->Read(std::span(room.get(), std::min<size_t>(env_.policy.bufferSize, 16384)));
      if (!n && !base::Is(n.error(), netio::ErrTimeout)) return;
      first = std::span(room.get(), n ? *n : 0);
      if (n && *n == 0) return;  // the client left without a word
    }
    if (auto s = Sniff(first)) {
      bool wanted = (s->protocol == "http" && sn.http) || (s->protocol == "tls" && sn.tls);
      req.protocol = s->protocol;
      bool excluded = false;
      for (const auto& d : sn.domainsExcluded)
        if (s->domain == d || (d.starts_with("domain:") && s->domain.ends_with(d.substr(7))))
          excluded = true;
      if (wanted && !s->domain.empty() && !excluded) {
        req.domain = s->domain;
        if (!sn.routeOnly) req.dest.host = s->domain;
      }
    }
  }
  (void)client->SetDeadline(base::Time{});
  // Through a protocol whose dial cannot fail on the destination the reply
  // goes first, and the client's first bytes come in while the carrier opens.
  // Elsewhere the reply waits for the dial, to tell why it failed.
  bool replied = sniff, early = false, gone = false;
  auto onRoute = [&](std::string_view protocol) {
    if (replied || !answersAfterPayload(protocol)) return;
    replied = early = true;
    gone = !sendReply(*client, kSucceeded);
  };
  // The client's socket goes with the dial: a connection that cannot pass
  // the client's end on tells a half-close from a close by it.
  base::Context dctx = ctx_;
  if (auto peer = netio::PeerOf(*client)) dctx = netio::WithClientSocket(ctx_, *peer);
  auto remote = env_.dial(dctx, req, onRoute);
  if (!remote) {
    env_.log->Logf(LogLevel::kInfo, "inbound {}: {}", cfg_.tag, remote.error());
    if (!replied) (void)sendReply(*client, replyFor(remote.error()));
    return;
  }
  if (gone) return;
  if (!replied) {
    std::string host = "0.0.0.0";
    uint16_t port = 0;
    if (auto hp = SplitHostPort((*remote)->LocalAddr().address); hp && IP::Parse(hp->first)) {
      host = hp->first;
      port = hp->second;
    }
    if (!sendReply(*client, kSucceeded, host, port)) return;
  }
  if (early && first.empty()) {
    // The first bytes go out with the protocol's header, in one write.
    makeRoom();
    (void)client->SetReadDeadline(base::RealClock().Now() + kFirstWait);
    auto n = client->Read(std::span(room.get(), env_.policy.bufferSize));
    if (!n && !base::Is(n.error(), netio::ErrTimeout)) return;
    first = std::span(room.get(), n ? *n : 0);  // an end the relay reads again and passes on
    (void)client->SetReadDeadline(base::Time{});
  }
  if (!first.empty() && !(*remote)->Write(first)) return;
  room.reset();  // the relay has buffers of its own
  env_.log->Logf(LogLevel::kInfo, "inbound {}: accepted {}", cfg_.tag, req.dest.String());
  Relay(*client, **remote, env_.policy, *env_.clock, &workers_);
}

void SocksInbound::associate(netio::ConnPtr client, RouteRequest req) {
  auto pc = netio::ListenPacket("udp", JoinHostPort(cfg_.listen, 0));
  if (!pc) {
    env_.log->Logf(LogLevel::kWarning, "inbound {}: UDP: {}", cfg_.tag, pc.error());
    (void)sendReply(*client, kGeneralFailure);
    return;
  }
  std::shared_ptr<netio::PacketConn> udp(std::move(*pc));
  uint16_t port = 0;
  if (auto hp = SplitHostPort(udp->LocalAddr().address)) port = hp->second;
  std::string replyHost = cfg_.udpReplyIp.empty() ? cfg_.listen : cfg_.udpReplyIp;
  if (!sendReply(*client, kSucceeded, replyHost, port)) return;
  (void)client->SetDeadline(base::Time{});
  std::string clientHost = req.source ? req.source->String() : "";

  struct Flow {
    netio::ConnPtr conn;
    std::thread reader;
  };
  std::mutex mu;  // guards flows, peer and closing
  std::map<std::string, std::unique_ptr<Flow>> flows;
  std::optional<netio::Addr> peer;
  bool closing = false;

  auto runReplies = [&, udp](netio::Conn* conn, Destination dest) {
    std::vector<uint8_t> buf(65536);
    std::string srcHost = dest.host;
    uint16_t srcPort = dest.port;
    if (auto hp = SplitHostPort(conn->RemoteAddr().address); hp && IP::Parse(hp->first)) {
      srcHost = hp->first;
      srcPort = hp->second;
    }
    while (true) {
      auto n = conn->Read(buf);
      if (!n || *n == 0) return;
      std::vector<uint8_t> out{0, 0, 0};
      putAddress(out, srcHost, srcPort);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      std::optional<netio::Addr> to;
      {
        std::lock_guard lk(mu);
        to = peer;
      }
      if (to) (void)udp->WriteTo(out, *to);
    }
  };

  std::thread receiver([&] {
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto r = udp->ReadFrom(buf);
      if (!r) return;
      auto [n, from] = *r;
      auto hp = SplitHostPort(from.address);
      // Only the client that asked may use the association.
      if (!hp || !sameHost(hp->first, clientHost)) continue;
      std::span<const uint8_t> d(buf.data(), n);
      if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) continue;  // fragments are dropped
      auto parsed = parseDatagramAddress(d.subspan(3));
      if (!parsed) continue;
      auto [dest, off] = *parsed;
      std::span<const uint8_t> payload = d.subspan(3 + off);
      netio::Conn* conn = nullptr;
      {
        std::lock_guard lk(mu);
        if (closing) return;
        peer = from;
        auto it = flows.find(dest.Address());
        if (it != flows.end()) conn = it->second->conn.get();
      }
      if (!conn) {
        RouteRequest fr = req;
        fr.dest = dest;
        fr.domain = dest.IsDomain() ? dest.host : "";
        auto c = env_.dial(ctx_, fr, {});
        if (!c) {
          env_.log->Logf(LogLevel::kInfo, "inbound {}: UDP: {}", cfg_.tag, c.error());
          continue;
        }
        auto flow = std::make_unique<Flow>();
        flow->conn = std::move(*c);
        conn = flow->conn.get();
        std::lock_guard lk(mu);
        if (closing) return;
        flow->reader = std::thread(runReplies, conn, dest);
        flows[dest.Address()] = std::move(flow);
      }
      (void)conn->Write(payload);
    }
  });

  // The association lives as long as the control connection.
  std::vector<uint8_t> sink(512);
  while (true) {
    auto n = client->Read(sink);
    if (!n || *n == 0) break;
  }
  {
    std::lock_guard lk(mu);
    closing = true;
    for (auto& [k, f] : flows) (void)f->conn->Close();
  }
  (void)udp->Close();
  receiver.join();
  for (auto& [k, f] : flows)
    if (f->reader.joinable()) f->reader.join();
}

}  // namespace proxy
