#include "lib/proxy/stream.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/netio/context_watch.h"
#include "lib/proxy/address.h"
#include "lib/proxy/h2_transport.h"
#include "lib/proxy/handshake.h"
#include "lib/proxy/security.h"
#include "lib/proxy/tls_names.h"
#include "lib/proxy/xhttp.h"

namespace proxy {

namespace {

// A TLS server that picked another protocol cannot speak HTTP/2 to us.
base::Status checkH2(netio::Conn& conn) {
  if (auto* t = dynamic_cast<netio::TLSConn*>(&conn)) {
    const std::string& p = t->State().negotiated_protocol;
    if (!p.empty() && p != "h2")
      return base::Fail(
          base::Errorf("proxy: http2: the server chose {} instead of h2 in ALPN", Quoted(p)));
  }
  return base::Ok();
}

}  // namespace

base::Result<StreamOpener> StreamOpener::New(const StreamConfig& cfg, netio::Dialer dial,
                                             base::Clock* clock, base::Clock* limitClock) {
  StreamOpener s;
  s.cfg_ = cfg;
  s.dial_ = std::move(dial);
  s.clock_ = clock ? clock : &base::RealClock();
  s.limitClock_ = limitClock ? limitClock : &base::RealClock();
  if (!cfg.tls.trustedCertificates.empty()) {
    std::string pem;
    for (const auto& c : cfg.tls.trustedCertificates) pem += c;
    auto pool = netio::CertPool::FromPEM(pem);
    if (!pool)
      return base::Fail(base::Errorf("proxy: tlsSettings.certificates").Wrap(pool.error()));
    s.roots_ = *pool;
  }
  if (cfg.network == "h2" || cfg.network == "grpc") s.h2_ = std::make_shared<H2Carrier>();
  if (cfg.network == "xhttp") {
    // The carrier connections are made by a plain opener of this one's TLS.
    StreamOpener plain = s;
    plain.cfg_.network = "tcp";
    bool h2 = XHTTPOverHTTP2(cfg);
    if (plain.cfg_.tls.alpn.empty()) plain.cfg_.tls.alpn = {h2 ? "h2" : "http/1.1"};
    auto dial = [plain, h2](const base::Context& ctx, const std::string& host,
                            uint16_t port) -> base::Result<netio::ConnPtr> {
      ASSIGN_OR_RETURN(netio::ConnPtr conn, plain.Open(ctx, host, port));
      if (h2) RETURN_IF_ERROR(checkH2(*conn));
      return conn;
    };
    s.xhttp_ = XHTTPCarrier::New(cfg, std::move(dial), *s.clock_);
  }
  return s;
}

netio::TLSConfig StreamOpener::tlsConfig(const std::string& host) const {
  netio::TLSConfig t;
  t.server_name = cfg_.tls.serverName.empty() ? host : cfg_.tls.serverName;
  t.alpn = cfg_.tls.alpn;
  // A WebSocket upgrade needs HTTP/1.1.
  if (t.alpn.empty() && cfg_.network == "ws") t.alpn = {"http/1.1"};
  t.roots = roots_;
  t.insecure_skip_verify = cfg_.tls.allowInsecure;
  t.resume_sessions = cfg_.tls.sessionResumption;
  // Every carrier writes its header or request at once.
  t.hold_last_flight = true;
  if (!cfg_.tls.pinnedPeerCertSha256.empty()) {
    // A pinned certificate stands in for the chain check.
    t.insecure_skip_verify = true;
    auto pins = cfg_.tls.pinnedPeerCertSha256;
    t.verify_connection = [pins](const netio::ConnectionState& st) -> base::Status {
      for (const auto& cert : st.peer_certificates) {
        uint8_t md[32];
        unsigned len = 0;
        EVP_Digest(cert.der.data(), cert.der.size(), md, &len, EVP_sha256(), nullptr);
        std::string hex = base::HexEncode(std::span<const uint8_t>(md, len));
        if (std::find(pins.begin(), pins.end(), hex) != pins.end()) return base::Ok();
      }
      return base::Fail(
          base::Errorf("proxy: tls: the server's certificate is not the pinned one"));
    };
  } else if (!cfg_.tls.verifyPeerCertByName.empty() && !t.insecure_skip_verify) {
    // The chain is checked as usual, the name against these instead.
    t.insecure_skip_verify = true;
    t.verify_connection = [names = cfg_.tls.verifyPeerCertByName,
                           roots = roots_](const netio::ConnectionState& st) {
      return VerifyCertNames(st, names, roots);
    };
  }
  return t;
}

base::Result<netio::ConnPtr> StreamOpener::Open(const base::Context& ctx, const std::string& host,
                                                uint16_t port) const {
  auto [hctx, cancel] = HandshakeContext(ctx, *limitClock_);
  base::ScopedCancel guard(cancel);
  const std::string peer = JoinHostPort(host, port);
  if (h2_) return openH2(hctx, host, port);
  if (xhttp_)
    return RunStage("xhttp request", peer, hctx, [&] { return xhttp_->Open(hctx, host, port); });
  netio::ConnPtr c;
  // OpenSSL's client (no browser fingerprint) builds its ClientHello while
  // the TCP connect is in flight.
  std::optional<netio::PreparedTLSClient> early;
  if (cfg_.security == "tls" && cfg_.tls.fingerprint.empty() && cfg_.network != "kcp")
    early.emplace(tlsConfig(host));
  if (cfg_.network == "kcp") {
    ASSIGN_OR_RETURN(c, RunStage("mkcp dial", peer, hctx, [&] {
                       return DialKcp(hctx, cfg_.kcp, cfg_.finalmask, dial_, peer, *clock_,
                                      limitClock_);
                     }));
  } else {
    ASSIGN_OR_RETURN(c, RunStage("tcp connect", peer, hctx, [&] {
                       return dial_(early ? early->Dialling(hctx) : hctx, "tcp", peer);
                     }));
    c = cfg_.finalmask.WrapTcp(std::move(c), *clock_);
  }
  if (early) {
    ASSIGN_OR_RETURN(netio::TLSConnPtr t, RunStage("tls handshake", peer, hctx, [&] {
                       return early->Finish(hctx, std::move(c));
                     }));
    c = std::move(t);
  } else if (cfg_.security == "tls") {
    ASSIGN_OR_RETURN(c, RunStage("tls handshake", peer, hctx, [&] {
                       return SecureClient(hctx, std::move(c), tlsConfig(host),
                                           cfg_.tls.fingerprint);
                     }));
  } else if (cfg_.security == "reality") {
    ASSIGN_OR_RETURN(c, RunStage("reality handshake", peer, hctx, [&] {
                       return RealityClient(hctx, std::move(c), cfg_.reality, host);
                     }));
  }
  if (cfg_.network == "ws") {
    std::string wsHost = cfg_.ws.host;
    if (wsHost.empty())
      wsHost = cfg_.security == "tls" && !cfg_.tls.serverName.empty() ? cfg_.tls.serverName : host;
    return RunStage("websocket upgrade", peer, hctx, [&] {
      return WebSocketClient(hctx, std::move(c), cfg_.ws, wsHost, limitClock_, peer);
    });
  }
  return c;
}

base::Result<netio::ConnPtr> StreamOpener::openH2(const base::Context& ctx,
                                                  const std::string& host, uint16_t port) const {
  // The shared connections are made by a plain opener of this one's TLS.
  StreamOpener carrier = *this;
  carrier.h2_.reset();
  carrier.cfg_.network = "tcp";
  if (carrier.cfg_.tls.alpn.empty()) carrier.cfg_.tls.alpn = {"h2"};
  bool tls = cfg_.security != "none";
  H2Carrier::DialFn dial = [carrier, host, port](const base::Context& c)
      -> base::Result<netio::ConnPtr> {
    ASSIGN_OR_RETURN(netio::ConnPtr conn, carrier.Open(c, host, port));
    RETURN_IF_ERROR(checkH2(*conn));
    return conn;
  };
  std::string server = JoinHostPort(host, port);
  if (cfg_.network == "grpc")
    return RunStage("grpc request", server, ctx, [&] {
      return GRPCClient(ctx, *h2_, dial, cfg_, server, host, tls, limitClock_);
    });
  return RunStage("http/2 request", server, ctx,
                  [&] { return HTTP2Client(ctx, *h2_, dial, cfg_, server, tls, limitClock_); });
}

namespace {

constexpr uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8,
                  kOpPing = 0x9, kOpPong = 0xa;

// Binary frames out (masked), any data frames in; pings are answered.
class WebSocketConn : public ForwardingConn {
 public:
  WebSocketConn(netio::ConnPtr raw, WebSocketConfig cfg, std::string host, base::Clock* clock,
                std::string peer)
      : ForwardingConn(std::move(raw)),
        cfg_(std::move(cfg)),
        host_(std::move(host)),
        clock_(clock ? clock : &base::RealClock()),
        peer_(std::move(peer)) {
    // "?ed=N" in the path asks for early data in Sec-WebSocket-Protocol.
    size_t q = cfg_.path.find('?');
    if (q != std::string::npos) {
      std::string query = cfg_.path.substr(q + 1);
      size_t ed = query.find("ed=");
      if (ed == 0 || (ed != std::string::npos && query[ed - 1] == '&')) {
        size_t n = 0;
        std::from_chars(query.data() + ed + 3, query.data() + query.size(), n);
        if (n > 0) {
          cfg_.maxEarlyData = n;
          cfg_.earlyDataHeaderName = "Sec-WebSocket-Protocol";
        }
      }
    }
  }

  base::Status Handshake(std::span<const uint8_t> early) {
    uint8_t nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    std::string key = base::StdEncoding.Encode(std::span<const uint8_t>(nonce, 16));
    std::string path = cfg_.path;
    std::string extra;
    if (!early.empty()) {
      std::string ed = base::RawURLEncoding.Encode(early);
      if (cfg_.earlyDataHeaderName.empty()) {
        path += ed;  // the older form: appended to the path
      } else {
        extra = fmt::format("{}: {}\r\n", cfg_.earlyDataHeaderName, ed);
      }
    }
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n{}",
        path, host_, key, extra);
    for (const auto& [k, v] : cfg_.headers) req += fmt::format("{}: {}\r\n", k, v);
    req += "\r\n";
    RETURN_IF_ERROR(inner_->Write(req));
    // The answer's head up to its blank line, as it comes; what follows it
    // in the same read begins the frames.
    std::string head;
    size_t headEnd;
    while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
      RETURN_IF_ERROR(checkAnswerSoFar(head));
      if (head.size() >= kMaxHead)
        return base::Fail(base::Errorf(
            "proxy: websocket handshake: the server's answer has no end within {} bytes",
            kMaxHead));
      char buf[4096];
      auto n = inner_->Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
      if (!n) return base::Fail(base::Errorf("proxy: websocket handshake").Wrap(n.error()));
      if (*n == 0)
        return base::Fail(
            base::Errorf("proxy: websocket handshake: the server closed the connection{}",
                         head.empty() ? "" : " after " + whatCame(head)));
      head.append(buf, *n);
    }
    early_ = head.substr(headEnd + 4);
    head.resize(headEnd + 4);
    RETURN_IF_ERROR(checkAnswerSoFar(head));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t at = lower.find("\r\nsec-websocket-accept:");
    if (at == std::string::npos)
      return base::Fail(base::Errorf("proxy: websocket handshake: no Sec-WebSocket-Accept"));
    size_t start = at + 23, end = head.find("\r\n", start);
    std::string accept = head.substr(start, end - start);
    accept.erase(0, accept.find_first_not_of(" \t"));
    accept.erase(accept.find_last_not_of(" \t") + 1);
    if (accept != WebSocketAccept(key))
      return base::Fail(base::Errorf("proxy: websocket handshake: wrong Sec-WebSocket-Accept"));
    // A server that takes early data from Sec-WebSocket-Protocol echoes the
    // header; one without early data ignores it and waits for frames.
    if (!early.empty() && base::EqualFoldASCII(cfg_.earlyDataHeaderName, kProtocolHeader) &&
        headerValue(head, lower, kProtocolHeader).empty())
      RETURN_IF_ERROR(writeFrame(kOpBinary, early));
    return base::Ok();
  }

  // Runs a handshake put off until the first write or read under a limit of
  // its own: the dial that made this connection has returned long ago.
  base::Status deferredHandshake(std::span<const uint8_t> early) {
    auto [hctx, cancel] = HandshakeContext(base::Context::Background(), *clock_);
    base::ScopedCancel guard(cancel);
    netio::ContextWatch watch(hctx, *inner_);
    auto st = Handshake(early);
    watch.Stop();
    if (!st) return base::Fail(StageError("websocket upgrade", peer_, hctx, st.error()));
    return base::Ok();
  }

  bool DefersHandshake() const { return cfg_.maxEarlyData > 0; }
  netio::Conn* Inner() { return inner_.get(); }
  base::Status HandshakeNow() {
    RETURN_IF_ERROR(Handshake({}));
    handshaken_ = true;
    return base::Ok();
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (!handshaken_) {
      std::lock_guard lk(hsMu_);
      if (!handshaken_) {
        size_t n = std::min(buf.size(), cfg_.maxEarlyData);
        RETURN_IF_ERROR(deferredHandshake(buf.first(n)));
        handshaken_ = true;
        if (n == buf.size()) return buf.size();
        RETURN_IF_ERROR(writeFrame(kOpBinary, buf.subspan(n)));
        return buf.size();
      }
    }
    RETURN_IF_ERROR(writeFrame(kOpBinary, buf));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!handshaken_) {
      std::lock_guard lk(hsMu_);
      if (!handshaken_) {
        RETURN_IF_ERROR(deferredHandshake({}));
        handshaken_ = true;
      }
    }
    while (left_ == 0) {
      if (closed_) return size_t{0};
      uint8_t h[2];
      RETURN_IF_ERROR(readFull(h));
      uint8_t op = h[0] & 0x0f;
      uint64_t len = h[1] & 0x7f;
      if (len == 126) {
        uint8_t e[2];
        RETURN_IF_ERROR(readFull(e));
        len = static_cast<uint64_t>(e[0]) << 8 | e[1];
      } else if (len == 127) {
        uint8_t e[8];
        RETURN_IF_ERROR(readFull(e));
        len = 0;
        for (uint8_t x : e) len = len << 8 | x;
      }
      bool masked = h[1] & 0x80;
      if (masked) {
        RETURN_IF_ERROR(readFull(std::span(mask_, 4)));
      }
      masked_ = masked;
      maskPos_ = 0;
      if (op == kOpBinary || op == kOpText || op == kOpContinuation) {
        left_ = len;
        continue;
      }
      if (len > 125) return base::Fail(base::Errorf("proxy: websocket: oversized control frame"));
      std::vector<uint8_t> payload(len);
      RETURN_IF_ERROR(readFull(payload));
      if (masked)
        for (size_t i = 0; i < payload.size(); i++) payload[i] ^= mask_[i % 4];
      if (op == kOpPing) {
        RETURN_IF_ERROR(writeFrame(kOpPong, payload));
      } else if (op == kOpClose) {
        closed_ = true;
        (void)writeFrame(kOpClose, payload.size() >= 2 ? std::span<const uint8_t>(payload).first(2)
                                                       : std::span<const uint8_t>());
        return size_t{0};
      } else if (op != kOpPong) {
        return base::Fail(base::Errorf("proxy: websocket: unknown frame type {}", op));
      }
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
    ASSIGN_OR_RETURN(size_t got, readSome(buf.first(n)));
    if (got == 0)
      return base::Fail(base::Errorf("proxy: websocket: the stream ended inside a frame"));
    if (masked_)
      for (size_t i = 0; i < got; i++) buf[i] ^= mask_[maskPos_++ % 4];
    left_ -= got;
    return got;
  }

  // The inner stream has no half-close of its own; the far end learns of
  // the end when the connection closes.
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }

 private:
  static constexpr size_t kMaxHead = 16384;
  static constexpr std::string_view kProtocolHeader = "Sec-WebSocket-Protocol";

  // The start of what a server sent, quoted, for an error.
  static std::string whatCame(std::string_view got) {
    constexpr size_t kShown = 64;
    return base::Quote(got.substr(0, kShown)) + (got.size() > kShown ? "..." : "");
  }

  // Whether a line of the head (without its line feed; `whole` once that
  // came) is, or may still become, a header: a name of token characters,
  // then a colon. A folded line goes on the header above it; a carriage
  // return at the end of an unfinished one may start its line end, or the
  // blank line's.
  static bool headerLine(std::string_view line, bool whole, bool first) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first && !line.empty() && (line[0] == ' ' || line[0] == '\t')) return true;
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == 0 || (whole && colon == std::string_view::npos)) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
  }

  // Fails as soon as the answer's start shows it is no switch to WebSocket:
  // it is not HTTP, its status line says other than 101, or a line after it
  // cannot be a header (a server that sends frames at once, without ending
  // its head, is not waited on for a line end that may never come). A
  // server that answers so says nothing more worth waiting for.
  static base::Status checkAnswerSoFar(std::string_view head) {
    constexpr std::string_view kHTTP = "HTTP/";
    constexpr size_t kMaxStatusLine = 1024;
    if (head.substr(0, kHTTP.size()) != kHTTP.substr(0, std::min(head.size(), kHTTP.size())))
      return base::Fail(base::Errorf("proxy: websocket handshake: the server answered {}, not HTTP",
                                     whatCame(head)));
    size_t eol = head.find('\n');
    if (eol == std::string_view::npos) {
      if (head.size() <= kMaxStatusLine) return base::Ok();
      return base::Fail(base::Errorf(
          "proxy: websocket handshake: the server answered {}, not an HTTP status line",
          whatCame(head)));
    }
    std::string_view status = head.substr(0, head.find_first_of("\r\n"));
    if (!head.starts_with("HTTP/1.1 101"))
      return base::Fail(
          base::Errorf("proxy: websocket handshake: the server answered {}", whatCame(status)));
    for (size_t at = eol + 1; at < head.size();) {
      size_t end = head.find('\n', at);
      bool whole = end != std::string_view::npos;
      std::string_view line = head.substr(at, whole ? end - at : std::string_view::npos);
      if (whole && (line.empty() || line == "\r")) break;  // the head's blank line
      if (!headerLine(line, whole, at == eol + 1)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        return base::Fail(
            base::Errorf("proxy: websocket handshake: the server answered {} and then {}, not a "
                         "header",
                         whatCame(status), whatCame(line)));
      }
      if (!whole) break;
      at = end + 1;
    }
    return base::Ok();
  }

  // Reads what followed the answer's head first, then the stream.
  base::Result<size_t> readSome(std::span<uint8_t> buf) {
    if (earlyAt_ == early_.size()) return inner_->Read(buf);
    size_t n = std::min(buf.size(), early_.size() - earlyAt_);
    std::memcpy(buf.data(), early_.data() + earlyAt_, n);
    earlyAt_ += n;
    return n;
  }
  base::Status readFull(std::span<uint8_t> buf) {
    for (size_t got = 0; got < buf.size();) {
      ASSIGN_OR_RETURN(size_t n, readSome(buf.subspan(got)));
      if (n == 0) return base::Fail(netio::ErrUnexpectedEOF);
      got += n;
    }
    return base::Ok();
  }

  base::Status writeFrame(uint8_t op, std::span<const uint8_t> payload) {
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 14);
    f.push_back(static_cast<uint8_t>(0x80 | op));
    if (payload.size() < 126) {
      f.push_back(static_cast<uint8_t>(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
      f.push_back(0x80 | 126);
      f.push_back(static_cast<uint8_t>(payload.size() >> 8));
      f.push_back(static_cast<uint8_t>(payload.size()));
    } else {
      f.push_back(0x80 | 127);
      for (int i = 7; i >= 0; i--)
        f.push_back(static_cast<uint8_t>(uint64_t{payload.size()} >> (8 * i)));
    }
    uint8_t m[4];
    RAND_bytes(m, 4);
    f.insert(f.end(), m, m + 4);
    for (size_t i = 0; i < payload.size(); i++) f.push_back(payload[i] ^ m[i % 4]);
    std::lock_guard lk(writeMu_);  // pongs and data frames do not interleave
    RETURN_IF_ERROR(inner_->Write(f));
    return base::Ok();
  }

  // A header's value in the answer's head (lower: the head in lower case).
  static std::string headerValue(const std::string& head, const std::string& lower,
                                 std::string_view name) {
    std::string want = "\r\n" + std::string(name) + ":";
    std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    size_t at = lower.find(want);
    if (at == std::string::npos) return "";
    size_t start = at + want.size(), end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    return v;
  }

  WebSocketConfig cfg_;
  std::string host_;
  base::Clock* clock_;
  std::string peer_;
  std::mutex hsMu_;
  std::atomic<bool> handshaken_{false};
  std::mutex writeMu_;
  // Read side, used by the one reading task (the handshake fills early_
  // before handshaken_).
  std::string early_;  // what came after the answer's head
  size_t earlyAt_ = 0;
  uint64_t left_ = 0;
  bool masked_ = false;
  uint8_t mask_[4] = {};
  size_t maskPos_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t md[20];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base::StdEncoding.Encode(std::span<const uint8_t>(md, len));
}

base::Result<netio::ConnPtr> WebSocketClient(const base::Context& ctx, netio::ConnPtr raw,
                                             const WebSocketConfig& cfg, const std::string& host,
                                             base::Clock* clock, const std::string& peer) {
  std::string p = peer.empty() ? raw->RemoteAddr().address : peer;
  auto ws = std::make_unique<WebSocketConn>(std::move(raw), cfg, host, clock, std::move(p));
  if (!ws->DefersHandshake()) {
    // The handshake runs now, so that a refusing server fails the dial.
    netio::Conn* inner = ws->Inner();
    uint64_t hook = ctx.OnDone([inner] { (void)inner->Close(); });
    auto st = ws->HandshakeNow();
    ctx.RemoveOnDone(hook);
    if (!st) return base::Fail(ctx.Err() ? ctx.Err() : st.error());
  }
  return netio::ConnPtr(std::move(ws));
}

}  // namespace proxy
