// VLESS (see protocols/proxy-protocols.md, section 1): a request header with
// the user's UUID and the destination before the first payload, a two-byte
// (plus addons) response header before the first answer. UDP runs one
// destination per connection, each datagram behind a two-byte length.
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "lib/proxy/handshake.h"
#include "lib/proxy/mux.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/protocol_util.h"
#include "lib/proxy/stream.h"
#include "lib/proxy/vision.h"

namespace proxy {
namespace {

struct VlessSettings {
  ServerAddress server;
  std::array<uint8_t, 16> id{};
  std::string flow;  // "", or one of vision's two names
  vision::Seed seed;
};

// The two-byte length before a datagram or an XUDP frame's metadata; none at
// a clean end of stream in its place.
base::Result<std::optional<size_t>> readLength(netio::Conn& c) {
  uint8_t len[2];
  ASSIGN_OR_RETURN(size_t got, c.Read(std::span(len, 1)));
  if (got == 0) return std::optional<size_t>();
  RETURN_IF_ERROR(netio::ReadFull(c, std::span(len + 1, 1)));
  return std::optional<size_t>(size_t{len[0]} << 8 | len[1]);
}

// UDP under the Vision flow: one XUDP session (id 0) on a Mux.Cool
// connection, each datagram in its own frame. The first frame opens the
// session and names the destination.
class XudpConn : public netio::Conn {
 public:
  XudpConn(netio::ConnPtr inner, Destination dest) : inner_(std::move(inner)), dest_(std::move(dest)) {}

  // The largest datagram a server's single-session writer passes.
  static constexpr size_t kMaxDatagram = 8192 - 666;

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (buf.size() > kMaxDatagram)
      return base::Fail(base::Errorf("proxy: vless: a datagram of {} bytes is over the {} that "
                                     "XUDP carries",
                                     buf.size(), kMaxDatagram));
    std::vector<uint8_t> f = {0, 0, 0, 0};
    std::lock_guard lk(wmu_);
    if (!opened_) {
      f.insert(f.end(), {1, 1, 2});  // New, with data, UDP
      PutVlessAddress(f, dest_);
    } else {
      f.insert(f.end(), {2, 1});  // Keep, with data
    }
    size_t meta = f.size() - 2;
    f[0] = static_cast<uint8_t>(meta >> 8);
    f[1] = static_cast<uint8_t>(meta);
    f.push_back(static_cast<uint8_t>(buf.size() >> 8));
    f.push_back(static_cast<uint8_t>(buf.size()));
    f.insert(f.end(), buf.begin(), buf.end());
    RETURN_IF_ERROR(inner_->Write(f));
    opened_ = true;
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ASSIGN_OR_RETURN(std::optional<size_t> n, readLength(*inner_));
      if (!n) return size_t{0};
      if (*n < 4 || *n > 512)
        return base::Fail(base::Errorf("proxy: vless: an XUDP frame's metadata is {} bytes", *n));
      std::vector<uint8_t> meta(*n);
      RETURN_IF_ERROR(netio::ReadFull(*inner_, meta));
      uint8_t status = meta[2], option = meta[3];
      std::vector<uint8_t> d;
      if (option & 1) {
        uint8_t len[2];
        RETURN_IF_ERROR(netio::ReadFull(*inner_, std::span(len, 2)));
        d.resize(size_t{len[0]} << 8 | len[1]);
        RETURN_IF_ERROR(netio::ReadFull(*inner_, d));
      }
      if (status == 3) {
        if (option & 2)
          return base::Fail(base::Errorf("proxy: vless: the server ended the UDP session with an "
                                         "error"));
        return size_t{0};
      }
      // A keep-alive, or nothing to hand out: an empty datagram read as 0
      // would end the association.
      if (status == 4 || !(option & 1) || d.empty()) continue;
      if (status != 1 && status != 2)
        return base::Fail(base::Errorf("proxy: vless: an XUDP frame of unknown status {}", status));
      size_t m = std::min(d.size(), buf.size());  // a short buffer truncates, as a socket does
      std::copy_n(d.begin(), m, buf.begin());
      return m;
    }
  }

  base::Status Close() override { return inner_->Close(); }
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  base::Status SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  using netio::Conn::Write;

 private:
  netio::ConnPtr inner_;
  Destination dest_;
  std::mutex wmu_;
  bool opened_ = false;
};

class VlessConn : public ForwardingConn {
 public:
  VlessConn(netio::ConnPtr inner, std::vector<uint8_t> header, bool udp, std::string peer)
      : ForwardingConn(std::move(inner)),
        header_(std::move(header)),
        udp_(udp),
        peer_(std::move(peer)) {}

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(wmu_);
    // Past the header a stream's bytes go as they are, without a copy.
    if (sent_ && !udp_) return inner_->Write(buf);
    std::vector<uint8_t> out;
    if (!sent_) out = header_;
    if (udp_) {
      if (buf.size() > 0xffff) return base::Fail(base::Errorf("proxy: vless: datagram too large"));
      out.push_back(static_cast<uint8_t>(buf.size() >> 8));
      out.push_back(static_cast<uint8_t>(buf.size()));
    }
    out.insert(out.end(), buf.begin(), buf.end());
    sent_ = true;
    RETURN_IF_ERROR(inner_->Write(out));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!answered_) {
      if (!sent_) {
        // A client that listens first still has to name its destination. A
        // write under way sends it: waiting for that write could wait for
        // this very read on a carrier with bounded buffers.
        std::unique_lock lk(wmu_, std::try_to_lock);
        if (lk.owns_lock() && !sent_) {
          sent_ = true;
          RETURN_IF_ERROR(inner_->Write(header_));
        }
      }
      uint8_t head[2];
      auto r = netio::ReadFull(*inner_, head);
      // The server sends its header with the first bytes of the answer, so
      // its wait is the destination's: no handshake limit applies here.
      if (!r) {
        const base::Error& e = r.error();
        // A carrier that failed on its own (a handshake stage, a broken
        // call) says so; only a server that hung up is blamed for the id.
        if (base::As<HandshakeStage>(e)) return base::Fail(e);
        bool hungUp = base::Is(e, netio::ErrUnexpectedEOF) || base::ErrnoOf(e) == ECONNRESET;
        return base::Fail(
            base::Errorf("proxy: vless response header from {}{}", peer_,
                         hungUp ? ": the server closed the connection without answering (wrong "
                                  "id, or the destination failed)"
                                : "")
                .Wrap(e));
      }
      if (head[0] != 0)
        return base::Fail(
            base::Errorf("proxy: vless response header from {}: the server "
                         "answered version {} (not a VLESS server?)",
                         peer_, head[0]));
      std::vector<uint8_t> addons(head[1]);
      RETURN_IF_ERROR(netio::ReadFull(*inner_, addons));
      answered_ = true;
    }
    if (!udp_) return inner_->Read(buf);
    // An empty datagram is passed over: read as 0 it would end the association.
    for (;;) {
      ASSIGN_OR_RETURN(std::optional<size_t> n, readLength(*inner_));
      if (!n) return size_t{0};
      if (*n == 0) continue;
      std::vector<uint8_t> d(*n);
      RETURN_IF_ERROR(netio::ReadFull(*inner_, d));
      size_t m = std::min(*n, buf.size());  // a short buffer truncates, as a datagram socket does
      std::copy_n(d.begin(), m, buf.begin());
      return m;
    }
  }

  // A client that ends before it writes (the server speaks first) still
  // names its destination: the header goes before the carrier's end, or its
  // later write would fail and the server never learn where to connect.
  base::Status CloseWrite() override {
    {
      std::lock_guard lk(wmu_);
      if (!sent_) {
        sent_ = true;
        RETURN_IF_ERROR(inner_->Write(header_));
      }
    }
    return inner_->CloseWrite();
  }

 private:
  std::vector<uint8_t> header_;
  bool udp_;
  std::string peer_;
  std::mutex wmu_;  // orders writes; sent_ changes under it
  std::atomic<bool> sent_{false};
  bool answered_ = false;  // read side only
};

class Vless : public Outbound {
 public:
  Vless(VlessSettings s, StreamOpener opener, base::Clock* clock)
      : s_(std::move(s)), opener_(std::move(opener)), clock_(clock) {}

  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) override {
    bool udp = dest.network == Network::kUDP;
    bool vision = !s_.flow.empty();
    if (vision && udp && dest.port == 443 && s_.flow != vision::kFlowUDP443)
      return base::Fail(base::Errorf(
          "proxy: vless: UDP to port 443 is refused with the xtls-rprx-vision flow (a browser "
          "then falls back from QUIC to TLS over TCP; the flow xtls-rprx-vision-udp443 lets it "
          "through)"));
    ASSIGN_OR_RETURN(netio::ConnPtr c, opener_.Open(ctx, s_.server.host, s_.server.port));
    std::vector<uint8_t> h;
    h.reserve(56 + dest.host.size());
    h.push_back(0);
    for (uint8_t b : s_.id) h.push_back(b);
    if (vision) {
      // Only the flow's first 16 characters go: the server knows no suffix.
      h.insert(h.end(), {18, 0x0a, 16});
      h.insert(h.end(), vision::kFlow.begin(), vision::kFlow.end());
    } else {
      h.push_back(0);  // no addons: no flow
    }
    if (dest.host == kMuxHost || (vision && udp)) {
      h.push_back(3);  // Mux (XUDP for UDP): no destination of its own
    } else {
      h.push_back(udp ? 2 : 1);
      PutVlessAddress(h, dest);
    }
    if (!vision)
      return netio::ConnPtr(std::make_unique<VlessConn>(
          std::move(c), std::move(h), udp, JoinHostPort(s_.server.host, s_.server.port)));
    std::unique_ptr<netio::TLSConn> outer(dynamic_cast<netio::TLSConn*>(c.get()));
    if (!outer)
      return base::Fail(base::Errorf("proxy: vless: the xtls-rprx-vision flow needs TLS or "
                                     "REALITY directly over TCP"));
    (void)c.release();
    vision::Options o;
    o.uuid = s_.id;
    o.seed = s_.seed;
    o.clock = clock_;
    ASSIGN_OR_RETURN(netio::ConnPtr v, vision::Client(std::move(outer), std::move(h), o));
    if (udp && dest.host != kMuxHost)
      return netio::ConnPtr(std::make_unique<XudpConn>(std::move(v), dest));
    return v;
  }

 private:
  VlessSettings s_;
  StreamOpener opener_;
  base::Clock* clock_;
};

std::optional<std::array<uint8_t, 16>> parseUUID(std::string_view s) {
  std::string hex;
  for (char c : s)
    if (c != '-') hex.push_back(c);
  if (hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; i++) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

// Where the Vision flow can run, and its padding parameters.
base::Status checkVision(const OutboundConfig& config, const nlohmann::json& user,
                         const std::string& uw, VlessSettings& s) {
  const StreamConfig& st = config.stream;
  if ((st.network != "tcp" && st.network != "raw") ||
      (st.security != "tls" && st.security != "reality"))
    return base::Fail(base::Errorf(
        "proxy: {}.flow: {} runs only over raw TCP with TLS or REALITY (this stream is {} with "
        "security {})",
        uw, Quoted(s.flow), Quoted(st.network), Quoted(st.security)));
  if (config.mux.enabled && config.mux.concurrency >= 1)
    return base::Fail(base::Errorf(
        "proxy: {}.flow: TCP cannot go through mux with {} (the server ends such a connection); "
        "set mux.concurrency to -1",
        uw, Quoted(s.flow)));
  auto ts = user.find("testseed");
  if (ts == user.end() || ts->is_null()) return base::Ok();
  std::vector<uint32_t> v;
  if (ts->is_array())
    for (const auto& x : *ts)
      if (x.is_number_unsigned() && x.get<uint64_t>() <= 65535) v.push_back(x.get<uint32_t>());
  if (!ts->is_array() || v.size() != ts->size())
    return base::Fail(
        base::Errorf("proxy: {}.testseed: must be a list of four whole numbers up to 65535", uw));
  // Fewer than four keeps the default.
  if (v.size() >= 4) s.seed = vision::Seed{v[0], v[1], v[2], v[3]};
  return base::Ok();
}

}  // namespace

base::Result<OutboundBuilder> ParseVless(const OutboundConfig& config, std::string_view where) {
  std::string w(where);
  ASSIGN_OR_RETURN(const nlohmann::json* vnext, OneServer(config.settings, "vnext", w));
  std::string sw = w + ".vnext[0]";
  VlessSettings s;
  ASSIGN_OR_RETURN(s.server, ParseServer(*vnext, sw));
  ASSIGN_OR_RETURN(const nlohmann::json* user, OneServer(*vnext, "users", sw));
  std::string uw = sw + ".users[0]";
  ASSIGN_OR_RETURN(std::string id, RequiredText(*user, "id", uw));
  auto uuid = parseUUID(id);
  if (!uuid) return base::Fail(base::Errorf("proxy: {}.id: {} is not a UUID", uw, Quoted(id)));
  s.id = *uuid;
  auto enc = user->find("encryption");
  if (enc != user->end() && !(enc->is_string() && (*enc == "none" || *enc == "")))
    return base::Fail(
        base::Errorf("proxy: {}.encryption: {} is not supported (VLESS encryption; only \"none\")",
                     uw, Quoted(enc->is_string() ? enc->get<std::string>() : enc->dump())));
  auto flow = user->find("flow");
  if (flow != user->end() && !flow->is_null()) {
    std::string f = flow->is_string() ? flow->get<std::string>() : flow->dump();
    if (!flow->is_string() || (!f.empty() && f != vision::kFlow && f != vision::kFlowUDP443))
      return base::Fail(base::Errorf(
          "proxy: {}.flow: {} is not supported (only \"xtls-rprx-vision\" and "
          "\"xtls-rprx-vision-udp443\")",
          uw, Quoted(f)));
    s.flow = f;
  }
  if (!s.flow.empty()) RETURN_IF_ERROR(checkVision(config, *user, uw, s));
  StreamConfig stream = config.stream;
  return OutboundBuilder([s, stream](
                             const OutboundEnv& env) -> base::Result<std::unique_ptr<Outbound>> {
    ASSIGN_OR_RETURN(StreamOpener opener, StreamOpener::New(stream, env.dial, nullptr, &env.clock));
    return std::make_unique<Vless>(s, std::move(opener), &env.clock);
  });
}

}  // namespace proxy
