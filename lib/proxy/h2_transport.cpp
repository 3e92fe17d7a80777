/*
 * Carries proxied connections as streams on shared HTTP/2 sessions, either as plain bodies or as
 * gRPC messages. HTTP2Client and GRPCClient each build a request head and session options, then
 * call H2Carrier::Open, which reuses a session or dials a new one. The h2 path checks the response
 * status before it hands out the connection, while the gRPC path returns at once and GRPCConn
 * checks the answer on the first Read. Outgoing bytes are framed by EncodeHunk; incoming messages
 * go through readMessage and DecodeHunks into a buffer that Read drains. Calls on one carrier
 * share its session lists and per-server gates, both used under mu_.
 */
#include "lib/proxy/h2_transport.h"

#include <random>

#include "lib/base/rand.h"
#include "lib/base/text.h"
#include "lib/netio/tls.h"
#include "lib/proxy/address.h"
#include "lib/proxy/handshake.h"

namespace proxy {

namespace {

// Sessions without a stream for this long are closed at the next dial.
constexpr base::Duration kIdleSession = base::minutes(5);
// Larger gRPC messages are refused (gRPC's own default limit is 4 MiB).
constexpr size_t kMaxMessage = 4 << 20;
// Writes go out as messages of at most this size.
constexpr size_t kMaxHunk = 32 << 10;

// Requires n > 0: with zero, n - 1 would wrap to the largest size_t. Both callers test for an
// empty list first.
size_t randomIndex(size_t n) {
  return std::uniform_int_distribution<size_t>(0, n - 1)(base::ThreadRandom());
}

// Characters that may stand unescaped within one path segment. "/" and "%" are left out, so a
// slash in a name can't split the segment and a literal percent can't be read as an escape.
bool unreservedInSegment(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
}

// Percent-escapes a path segment (a "/" inside becomes %2F).
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (unreservedInSegment(c)) {
      out.push_back(c);
    } else {
      // The cast keeps bytes from 0x80 up from being formatted as negative numbers where char is
      // signed. For example, "a/b c" becomes "a%2Fb%20c".
      out += fmt::format("%{:02X}", static_cast<uint8_t>(c));
    }
  }
  return out;
}

// Lenient decoder: an escape that is cut short or not hexadecimal is kept as it stands rather than
// refused. "%41%zz" gives "A%zz".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment steps past the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The position in the table is the status code, so the order of the names must not change. Codes
// outside 0 to 16 give "?".
std::string_view grpcCodeName(int code) {
  static constexpr std::string_view names[] = {
      "OK",        "CANCELLED",          "UNKNOWN",          "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",  "ALREADY_EXISTS",   "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",       "UNAVAILABLE",      "DATA_LOSS",
      "UNAUTHENTICATED"};
  if (code >= 0 && static_cast<size_t>(code) < std::size(names)) return names[code];
  return "?";
}

// What a gRPC status says went wrong; empty for OK.
std::string grpcStatusText(const netio::Header& h) {
  // A missing status counts as OK here, so callers can pass any header block and treat a non-empty
  // result as a failure.
  std::string code = h.Get("grpc-status");
  if (code.empty() || code == "0") return "";
  // std::stoi throws on text that isn't a number or doesn't fit an int. n then stays -1, which
  // grpcCodeName shows as "?", while the message still prints the raw code.
  int n = -1;
  try {
    n = std::stoi(code);
  } catch (...) {
  }
  // The server's own words, quoted so that they bring no control characters
  // into our logs: Go's quoting also escapes DEL, C1 controls and invisible
  // format characters, which JSON's leaves raw.
  std::string msg = percentDecode(h.Get("grpc-message"));
  return fmt::format("the server ended the call with status {} ({}){}", code, grpcCodeName(n),
                     msg.empty() ? "" : ": " + base::Quote(msg));
}

// Protobuf base-128 encoding: seven bits per byte, lowest group first, with the high bit set on
// all but the last byte. 300 becomes 0xAC 0x02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads one varint at pos and moves pos past the bytes consumed, even on failure. Returns false
// when the input ends early or when ten bytes in a row have the continuation bit set.
bool getVarint(std::span<const uint8_t> b, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= b.size()) return false;
    uint8_t c = b[pos++];
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

// The stream of an "h2" proxied connection.
class HTTP2Conn final : public netio::Conn {
 public:
  explicit HTTP2Conn(netio::H2StreamPtr st) : st_(std::move(st)) {}
  // The bytes go through unframed, unlike in GRPCConn, so the stream's body is exactly the proxied
  // data.
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return st_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return st_->Write(buf); }
  base::Status Close() override { return st_->Close(); }
  base::Status CloseWrite() override { return st_->CloseWrite(); }
  base::Status SetReadDeadline(base::Time t) override { return st_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return st_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return st_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return st_->RemoteAddr(); }
  using netio::Conn::Write;

 private:
  netio::H2StreamPtr st_;
};

// A gRPC tunnel call: writes become Hunk messages, messages read become bytes.
class GRPCConn final : public netio::Conn {
 public:
  GRPCConn(netio::H2StreamPtr st, std::string server)
      : st_(std::move(st)), server_(std::move(server)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Returning early keeps an empty buffer from waiting on the network.
    if (buf.empty()) return size_t{0};
    // Loops because a message may carry no data, and returning zero bytes for it would look like
    // the end of the stream to the caller.
    while (pos_ >= pending_.size()) {
      if (ended_) return size_t{0};
      if (!answered_) {
        RETURN_IF_ERROR(checkAnswer());
        if (ended_) continue;
      }
      // Must be emptied before readMessage, since DecodeHunks appends to what is there.
      pending_.clear();
      pos_ = 0;
      RETURN_IF_ERROR(readMessage());
    }
    // Hands out what is already decoded and never waits to fill buf; the rest stays in pending_
    // for the next Read.
    size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::copy_n(pending_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // A write of 70000 bytes goes out as three messages with 32768, 32768 and 4464 data bytes. An
    // empty write sends nothing. If a later piece fails, the caller gets an error although earlier
    // pieces may have been sent.
    for (size_t at = 0; at < buf.size(); at += kMaxHunk) {
      std::string msg = EncodeHunk(buf.subspan(at, std::min(kMaxHunk, buf.size() - at)));
      if (auto w = st_->Write(msg); !w)
        return base::Fail(base::Errorf("proxy: grpc stream to {}", server_).Wrap(w.error()));
    }
    return buf.size();
  }
  base::Status Close() override { return st_->Close(); }
  base::Status CloseWrite() override { return st_->CloseWrite(); }
  base::Status SetReadDeadline(base::Time t) override { return st_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return st_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return st_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return st_->RemoteAddr(); }
  using netio::Conn::Write;

 private:
  // Every failure names its stage and the server: the response's head, or
  // the stream of messages and the status that ends it.
  base::Error responseError(std::string_view what) const {
    return base::Errorf("proxy: grpc response from {}: {}", server_, what);
  }
  base::Error streamError(std::string_view what) const {
    return base::Errorf("proxy: grpc stream from {}: {}", server_, what);
  }

  base::Status checkAnswer() {
    // Read receives no context, so the wait runs under an empty one rather than under that of the
    // dial.
    auto answer = st_->AwaitResponse(base::Context());
    if (!answer)
      return base::Fail(base::Errorf("proxy: grpc response from {}", server_).Wrap(answer.error()));
    const netio::H2Head& head = *answer;
    // Set only once a response has arrived, so a failed wait is tried again by the next Read.
    answered_ = true;
    // A refusal may come as a response of headers only.
    if (std::string status = grpcStatusText(head.header); !status.empty())
      return base::Fail(responseError(status));
    // Checked after the gRPC status, which says more about the cause when the server sends both.
    if (head.status != 200)
      return base::Fail(responseError(fmt::format("the server answered HTTP {}", head.status)));
    std::string ct = head.header.Get("content-type");
    // A prefix test, so variants such as "application/grpc+proto" pass too.
    if (!ct.starts_with("application/grpc"))
      return base::Fail(
          responseError(fmt::format("the server answered with content type {}", base::Quote(ct))));
    return base::Ok();
  }

  // Reads one message; at the end of the call, checks its status.
  base::Status readMessage() {
    // The gRPC message prefix: one compression flag byte, then the body length as four bytes,
    // highest first.
    uint8_t hdr[5];
    size_t got = 0;
    // A stream read may return fewer than five bytes, so the prefix is gathered piece by piece.
    while (got < sizeof hdr) {
      auto n = st_->Read(std::span(hdr + got, sizeof hdr - got));
      if (!n)
        return base::Fail(base::Errorf("proxy: grpc stream from {}", server_).Wrap(n.error()));
      if (*n == 0) {
        // Zero bytes mean the stream has ended. That is a proper end only between messages; after
        // part of a prefix the call was cut off.
        if (got != 0) return base::Fail(streamError("the call ended inside a message"));
        if (std::string status = grpcStatusText(st_->Trailers()); !status.empty())
          return base::Fail(streamError(status));
        // Makes later Reads return zero without touching the stream again.
        ended_ = true;
        return base::Ok();
      }
      got += *n;
    }
    if (hdr[0] != 0) return base::Fail(streamError("the server sent a compressed message"));
    size_t len = static_cast<size_t>(hdr[1]) << 24 | static_cast<size_t>(hdr[2]) << 16 |
                 static_cast<size_t>(hdr[3]) << 8 | hdr[4];
    // Checked before the buffer is allocated, so the length the server announces can't demand up
    // to 4 GiB of memory. A message of exactly 4 MiB still passes.
    if (len > kMaxMessage)
      return base::Fail(streamError(fmt::format("a message of {} bytes is over the limit", len)));
    std::vector<uint8_t> msg(len);
    auto r = netio::ReadFull(*st_, msg);
    if (!r)
      return base::Fail(
          base::Errorf("proxy: grpc stream from {}: the call ended inside a message", server_)
              .Wrap(r.error()));
    if (!DecodeHunks(msg, pending_)) return base::Fail(streamError("a malformed tunnel message"));
    return base::Ok();
  }

  // Stream first, then the name used in errors, then the read state: bytes of pending_ before pos_
  // have already been delivered.
  netio::H2StreamPtr st_;
  std::string server_;
  bool answered_ = false;
  bool ended_ = false;
  std::string pending_;
  size_t pos_ = 0;
};

}  // namespace

// Closes the sessions explicitly, because they are shared pointers and dropping the lists alone
// would leave open one that is still referenced elsewhere.
H2Carrier::~H2Carrier() {
  std::lock_guard lk(mu_);
  for (auto& [k, v] : sessions_)
    for (auto& s : v) s->Close();
}

// Existing sessions keep the options they were created with; opts shapes only a new session and
// supplies the clock for the idle test.
base::Result<netio::H2StreamPtr> H2Carrier::Open(const base::Context& ctx,
                                                 const std::string& server, const DialFn& dial,
                                                 const netio::H2Head& head,
                                                 const netio::H2Options& opts,
                                                 bool end_stream) {
  // Drops dead and long-idle sessions of this server and returns the first that can take a stream,
  // or null. The scan continues after a match so that the rest of the list is pruned too. It takes
  // mu_ itself, so it must not be called with mu_ held.
  auto usable = [&]() -> std::shared_ptr<netio::H2Session> {
    std::lock_guard lk(mu_);
    auto& v = sessions_[server];
    std::shared_ptr<netio::H2Session> found;
    base::Clock& clock = opts.clock ? *opts.clock : base::RealClock();
    for (auto it = v.begin(); it != v.end();) {
      auto& s = *it;
      // Idle time counts only without active streams, so a quiet but open stream keeps its
      // session.
      if (s->Ended() ||
          (s->ActiveStreams() == 0 && clock.Now() - s->IdleSince() > kIdleSession)) {
        s->Close();
        it = v.erase(it);
        continue;
      }
      if (!found && s->CanTakeNewStream()) found = s;
      ++it;
    }
    return found;
  };
  for (int attempt = 0;; attempt++) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto s = usable();
    if (!s) {
      std::shared_ptr<std::mutex> gate;
      {
        // mu_ is held only to find or create the gate and is released before waiting on it.
        // Waiting with mu_ held would stall dials to other servers.
        std::lock_guard lk(mu_);
        auto& g = gates_[server];
        if (!g) g = std::make_shared<std::mutex>();
        gate = g;
      }
      std::lock_guard g(*gate);
      // Looks again, because another call may have added a session while this one waited for the
      // gate.
      s = usable();
      if (!s) {
        // Runs under this server's gate but without mu_, so a slow dial delays only calls that
        // need a new session to the same server. If it fails, the gate is released and the next
        // waiter dials for itself.
        ASSIGN_OR_RETURN(netio::ConnPtr c, dial(ctx));
        ASSIGN_OR_RETURN(s, netio::H2Session::Client(std::move(c), opts));
        std::lock_guard lk(mu_);
        // The session is listed before the gate opens, so the calls waiting there find it in their
        // second look.
        sessions_[server].push_back(s);
      }
    }
    auto st = s->Open(head, end_stream);
    if (st) return std::move(*st);
    // A session can become unusable between the lookup and the opening of the stream. Such a
    // failure is retried with a fresh lookup, for three attempts in all; other errors return at
    // once.
    if (attempt < 2 && base::Is(st.error(), netio::ErrH2Unusable)) continue;
    return base::Fail(st.error());
  }
}

base::Result<netio::ConnPtr> HTTP2Client(const base::Context& ctx, H2Carrier& carrier,
                                         const H2Carrier::DialFn& dial, const StreamConfig& cfg,
                                         const std::string& server, bool tls, base::Clock* clock) {
  const HTTPConfig& h = cfg.http;
  netio::H2Head head;
  head.method = h.method;
  head.scheme = tls ? "https" : "http";
  // The servers compare the host exactly; their own default is this name.
  head.authority = h.host.empty() ? "www.example.com" : h.host[randomIndex(h.host.size())];
  head.path = h.path;
  // Defaults go in before the configured headers, so that the loop below can replace them.
  head.header.Set("user-agent", "Go-http-client/2.0");
  head.header.Set("accept-encoding", "identity");
  for (const auto& [name, values] : h.headers) {
    // HTTP/2 carries the host in the authority, so a configured host header overrides http.host
    // there and isn't sent as a field. An empty list leaves the authority alone.
    if (base::EqualFoldASCII(name, "host")) {
      if (!values.empty()) head.authority = values[randomIndex(values.size())];
      continue;
    }
    // Removes any default first, so configured values replace it instead of joining it. A name
    // with an empty list therefore just drops the header.
    head.header.Del(name);
    for (const auto& v : values) head.header.Add(name, v);
  }
  netio::H2Options o;
  // A server that never sends its SETTINGS ends the connection within the
  // handshake limit.
  o.settings_timeout = kHandshakeLimit;
  o.clock = clock;
  // The ping timeout matters only with idle pings, so healthCheckTimeout has no effect while
  // readIdleTimeout is zero.
  if (h.readIdleTimeout > 0) {
    o.idle_ping = base::seconds(h.readIdleTimeout);
    o.ping_timeout = base::seconds(h.healthCheckTimeout);
  }
  ASSIGN_OR_RETURN(netio::H2StreamPtr st, carrier.Open(ctx, server, dial, head, o));
  // Waits under the dial's context, so cancelling the dial also ends the wait for the server's
  // answer.
  auto answer = st->AwaitResponse(ctx);
  // The caller names the stage; the error of the HTTP/2 session names itself.
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200)
    return base::Fail(base::Errorf("proxy: http2: the server answered {} to {} {}",
                                   answer->status, head.method, Quoted(head.authority + head.path)));
  return netio::ConnPtr(std::make_unique<HTTP2Conn>(std::move(st)));
}

base::Result<netio::ConnPtr> GRPCClient(const base::Context& ctx, H2Carrier& carrier,
                                        const H2Carrier::DialFn& dial, const StreamConfig& cfg,
                                        const std::string& server, const std::string& host,
                                        bool tls, base::Clock* clock) {
  const GRPCConfig& g = cfg.grpc;
  netio::H2Head head;
  head.method = "POST";
  head.scheme = tls ? "https" : "http";
  // A configured authority wins, then the TLS server name if TLS is on, then the host passed in.
  head.authority = !g.authority.empty()                                ? g.authority
                   : tls && !cfg.tls.serverName.empty()                ? cfg.tls.serverName
                                                                       : host;
  head.path = GRPCPath(g.serviceName, g.multiMode);
  head.header.Set("content-type", "application/grpc");
  head.header.Set("te", "trailers");
  head.header.Set("user-agent", GRPCUserAgent(g.userAgent));
  netio::H2Options o;
  o.settings_timeout = kHandshakeLimit;
  o.clock = clock;
  if (g.idleTimeout > 0) {
    o.idle_ping = base::seconds(g.idleTimeout);
    o.ping_timeout = base::seconds(g.healthCheckTimeout);
    o.ping_without_streams = g.permitWithoutStream;
  }
  // Zero or a negative value keeps the session's own default window.
  if (g.initialWindowsSize > 0) o.stream_window = static_cast<uint32_t>(g.initialWindowsSize);
  ASSIGN_OR_RETURN(netio::H2StreamPtr st, carrier.Open(ctx, server, dial, head, o));
  // No response is awaited here, so success means only that the stream was opened. The server name
  // goes along for error messages.
  return netio::ConnPtr(std::make_unique<GRPCConn>(std::move(st), server));
}

// A plain name is a single segment, so a slash inside it is escaped: "a/b" gives "/a%2Fb/Tun". In
// a custom path the slashes separate segments, and each segment is escaped by itself.
std::string GRPCPath(const std::string& serviceName, bool multi) {
  if (!serviceName.starts_with("/")) {
    return "/" + escapeSegment(serviceName) + (multi ? "/TunMulti" : "/Tun");
  }
  size_t last = serviceName.rfind('/');
  // Takes the text between the first and the last slash. For "/a/b/x|y", service is "a/b" and
  // method is "x|y", giving "/a/b/x", or "/a/b/y" in multi mode. With a single slash the service
  // is empty.
  std::string service = serviceName.substr(1, last == 0 ? 0 : last - 1);
  std::string method = serviceName.substr(last + 1);
  if (size_t bar = method.find('|'); bar != std::string::npos) {
    // Without a bar, both modes use the same method name.
    method = multi ? method.substr(bar + 1) : method.substr(0, bar);
  }
  std::string path;
  for (const std::string& seg : base::Split(service, "/")) path += "/" + escapeSegment(seg);
  // Splitting an empty service may still yield one empty segment; clearing the path keeps "/x"
  // from becoming "//x".
  if (service.empty()) path.clear();
  return path + "/" + escapeSegment(method);
}

// Known keywords expand to full strings and an empty value acts as "chrome". Anything else is sent
// as given.
std::string GRPCUserAgent(const std::string& value) {
  if (value.empty() || value == "chrome")
    return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/131.0.0.0 Safari/537.36";
  if (value == "firefox")
    return "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0";
  if (value == "edge")
    return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0";
  if (value == "golang") return "grpc-go/1.68.0";
  return value;
}

// Builds one complete gRPC message. A Hunk encodes the same as a MultiHunk with one element, so
// writes need no separate form for multi mode. The bytes "hi" become 00 00 00 00 04, then 0a 02 68
// 69.
std::string EncodeHunk(std::span<const uint8_t> data) {
  std::string body;
  // The protobuf tag of field 1 with a length prefix: 1 << 3 | 2.
  body.push_back(0x0a);
  putVarint(body, data.size());
  body.append(reinterpret_cast<const char*>(data.data()), data.size());
  // Five zero bytes: the first stays zero to mark the message as uncompressed, the others take the
  // body length, highest byte first.
  std::string msg(5, '\0');
  msg[1] = static_cast<char>(body.size() >> 24);
  msg[2] = static_cast<char>(body.size() >> 16);
  msg[3] = static_cast<char>(body.size() >> 8);
  msg[4] = static_cast<char>(body.size());
  return msg + body;
}

// Walks the fields of one body, without the gRPC prefix. Fields before a malformed one have
// already been appended when it fails, so the caller must discard out on error. An empty body is
// valid and adds nothing.
base::Status DecodeHunks(std::span<const uint8_t> msg, std::string& out) {
  auto bad = [] { return base::Fail(base::Errorf("proxy: grpc: a malformed tunnel message")); };
  size_t pos = 0;
  while (pos < msg.size()) {
    uint64_t tag = 0;
    if (!getVarint(msg, pos, tag)) return bad();
    uint64_t v = 0;
    // The low three bits of the tag give the wire type, which tells how far to skip even for
    // unknown fields.
    switch (tag & 7) {
      case 0:
        if (!getVarint(msg, pos, v)) return bad();
        break;
      case 1:
        if (msg.size() - pos < 8) return bad();
        pos += 8;
        break;
      case 5:
        if (msg.size() - pos < 4) return bad();
        pos += 4;
        break;
      case 2:
        // Compares with the bytes left rather than computing pos + v, which could overflow for a
        // huge length.
        if (!getVarint(msg, pos, v) || v > msg.size() - pos) return bad();
        if (tag >> 3 == 1) out.append(reinterpret_cast<const char*>(msg.data() + pos), v);
        pos += v;
        break;
      // Group markers and undefined wire types have no length to skip by, so they fail the whole
      // message.
      default:
        return bad();
    }
  }
  return base::Ok();
}

}  // namespace proxy
