/*
 * Serves SOCKS5 and HTTP proxy clients on one listening port and carries their traffic over a
 * replaceable dialer. The accept loop drops peers outside the local ranges and hands the other
 * connections to serve, which peeks at the first byte to pick the protocol handler. A handler
 * reads the request, checks the credentials through authOK, gets an upstream from Server::dial and
 * then relays bytes both ways. Unless allowLocal is set, dial refuses local destinations both
 * before and after the name lookup. The dialer, DNS address, lookup function and failure records
 * are shared between connections under mu_.
 */
#include "internal/lanproxy/lanproxy.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/base/base64.h"
#include "lib/base/log.h"
#include "lib/base/task.h"

namespace jux::lanproxy {

namespace {

// Set as one read deadline when serve starts, so it spans the whole greeting, login and request,
// not each read. Handlers clear it before relay; otherwise a long transfer would end after 15
// seconds.
constexpr base::Duration kHandshake = std::chrono::seconds(15);
constexpr base::Duration kDialLimit = std::chrono::seconds(20);
constexpr base::Duration kFailWindow = std::chrono::minutes(10);
constexpr int kMaxFails = 10;
constexpr size_t kMaxHead = 64 * 1024;

std::vector<base::Prefix> prefixes(std::initializer_list<const char*> list) {
  std::vector<base::Prefix> out;
  for (const char* s : list) out.push_back(*base::ParsePrefix(s));
  return out;
}

const std::vector<base::Prefix>& privatePeers() {
  static const auto list = prefixes(
      {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fc00::/7", "fe80::/10"});
  return list;
}

const std::vector<base::Prefix>& deniedNets() {
  static const auto list = prefixes(
      {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
       "192.168.0.0/16", "224.0.0.0/3", "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"});
  return list;
}

bool inAny(const std::vector<base::Prefix>& list, const base::IPAddr& ip) {
  base::IPAddr plain = ip.WithZone("");
  return std::any_of(list.begin(), list.end(),
                     [&](const base::Prefix& p) { return p.Contains(plain); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string trimBrackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return std::string(h);
}

// Reads from a connection through a buffer, so that a peeked first byte and
// bytes that came after a request head are relayed, not lost.
class Reader {
 public:
  explicit Reader(netio::Conn& c) : c_(c), buf_(4096) {}

  // Leaves the byte in the buffer, so the handler chosen by it reads the stream from its start.
  base::Result<uint8_t> Peek() {
    if (pos_ == end_) RETURN_IF_ERROR(fill());
    return buf_[pos_];
  }
  base::Result<std::string> ReadN(size_t n) {
    std::string out;
    while (out.size() < n) {
      if (pos_ == end_) RETURN_IF_ERROR(fill());
      size_t take = std::min(n - out.size(), end_ - pos_);
      out.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
      pos_ += take;
    }
    return out;
  }
  // One line without its CR LF; limit bounds the bytes read so far.
  base::Result<std::string> ReadLine(size_t& budget) {
    // budget is the caller's and shrinks across calls. The newline is not charged but the CR is:
    // "GET / HTTP/1.1" with CR LF costs 15.
    std::string out;
    for (;;) {
      if (pos_ == end_) RETURN_IF_ERROR(fill());
      uint8_t b = buf_[pos_++];
      if (b == '\n') break;
      if (budget == 0) return base::Fail(base::Error::New("lanproxy: слишком длинный запрос"));
      --budget;
      out.push_back(static_cast<char>(b));
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }
  // Whatever is buffered and not yet consumed.
  std::span<const uint8_t> Buffered() const { return {buf_.data() + pos_, end_ - pos_}; }
  void Drain() { pos_ = end_; }
  netio::Conn& conn() { return c_; }

 private:
  // Call only when the buffer is used up: new data overwrites it from the start. A read of 0 bytes
  // is the peer's end of stream and becomes an error, so the loops above cannot spin on it.
  base::Status fill() {
    ASSIGN_OR_RETURN(size_t n, c_.Read(std::span<uint8_t>(buf_)));
    if (n == 0) return base::Fail(base::Error::New("EOF"));
    pos_ = 0;
    end_ = n;
    return base::Ok();
  }
  netio::Conn& c_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

void closeWriteOrClose(netio::Conn& c) {
  if (!c.CloseWrite()) c.Close();
}

// Copies both ways until both directions have ended.
void relay(Reader& client, netio::Conn& up) {
  // From here on this thread alone reads the client and writes upstream, while the caller's thread
  // does the reverse. Bytes buffered behind the request head go first, or upstream would get the
  // stream out of order.
  std::thread toUp([&] {
    auto pending = client.Buffered();
    bool ok = pending.empty() || up.Write(pending).has_value();
    client.Drain();
    std::array<uint8_t, 32 * 1024> buf;
    while (ok) {
      auto n = client.conn().Read(buf);
      if (!n || *n == 0) break;
      if (!up.Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    closeWriteOrClose(up);
  });
  std::array<uint8_t, 32 * 1024> buf;
  bool broken = false;
  for (;;) {
    auto n = up.Read(buf);
    if (!n) broken = true;
    if (!n || *n == 0) break;
    if (!client.conn().Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  // An upstream that broke resets the client: an end of stream would pass a
  // cut-off answer for a whole one.
  if (broken) {
    client.conn().Abort();
  } else {
    closeWriteOrClose(client.conn());
  }
  // The thread holds references to client and up, which the caller closes and lets go of after
  // this returns.
  toUp.join();
}

// A dialled connection whose dial context lives until it is closed: some
// transports tie a connection to the context it was dialled with.
class ctxConn : public netio::Conn {
 public:
  ctxConn(netio::ConnPtr c, base::CancelFunc cancel)
      : c_(std::move(c)), cancel_(std::move(cancel)) {}
  ~ctxConn() override { Close(); }
  base::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  // May run twice, by the caller and again by the destructor; swapping cancel_ for null makes the
  // cancel run once. It comes after the close, as the context must outlive the connection.
  base::Status Close() override {
    auto s = c_->Close();
    if (cancel_) std::exchange(cancel_, nullptr)();
    return s;
  }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  base::Status SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  netio::ConnPtr c_;
  base::CancelFunc cancel_;
};

// The port is cut off because it differs between a client's connections, and failures are counted
// per address.
std::string peerIP(const netio::Conn& c) {
  auto a = c.RemoteAddr();
  if (auto ap = base::ParseAddrPort(a.address)) return ap->Addr().String();
  return a.address;
}

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* Header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (lower(k) == lower(name)) return &v;
    return nullptr;
  }
};

base::Result<Request> readRequest(Reader& r) {
  size_t budget = kMaxHead;
  Request req;
  ASSIGN_OR_RETURN(std::string line, r.ReadLine(budget));
  auto bad = [] { return base::Fail(base::Error::New("lanproxy: неверный запрос")); };
  auto sp1 = line.find(' ');
  // Splits at the first two spaces. With "GET a b HTTP/1.1" the version becomes "b HTTP/1.1" and
  // fails the prefix check below.
  auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return bad();
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || !req.version.starts_with("HTTP/1.")) return bad();
  for (;;) {
    ASSIGN_OR_RETURN(std::string h, r.ReadLine(budget));
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return bad();
    std::string_view v = std::string_view(h).substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    req.headers.emplace_back(h.substr(0, colon), std::string(v));
  }
  return req;
}

void writeText(netio::Conn& c, std::string_view s) { (void)c.Write(s); }

// The lengths are spelled out because a string_view built from a bare pointer stops at the first
// zero byte, here after two.
constexpr std::string_view kSocksFail =
    std::string_view("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
constexpr std::string_view kSocksOK =
    std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
constexpr std::string_view kSocksBadCmd =
    std::string_view("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
constexpr std::string_view kSocksBadAddr =
    std::string_view("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10);

}  // namespace

struct ServeAccess {
  static void socks(Server& s, Reader& r, const std::string& peer);
  static void httpProxy(Server& s, Reader& r, const std::string& peer);
};

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Same work as a match of b's length, so the time tells nothing.
    (void)CRYPTO_memcmp(b.data(), b.data(), b.size());
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool localPeer(const base::IPAddr& ip, bool allowLoopback) {
  base::IPAddr a = ip.Unmap();
  if (!a.IsValid()) return false;
  if (a.IsLoopback()) return allowLoopback;
  return inAny(privatePeers(), a);
}

// Accepts a host with or without a port. Names are judged only by their text here; dial calls this
// again on the addresses a name resolves to.
bool deniedDest(std::string_view address) {
  std::string_view host = address;
  if (auto hp = base::SplitHostPort(address)) {
    static thread_local std::string h;
    h = hp->first;
    host = h;
  }
  std::string hs = trimBrackets(host);
  if (!hs.empty() && hs.back() == '.') hs.pop_back();
  hs = lower(hs);
  // No host would reach whatever the dialer takes for the local machine.
  if (hs.empty()) return true;
  if (hs == "localhost" || endsWith(hs, ".localhost") || endsWith(hs, ".local")) return true;
  if (auto ip = base::ParseAddr(hs)) return inAny(deniedNets(), ip->Unmap());
  return false;
}

// A host that already has a port keeps it. A bare IPv6 address is bracketed: 2001:db8::1 with 443
// becomes [2001:db8::1]:443.
std::string withPort(std::string_view host, std::string_view port) {
  if (base::SplitHostPort(host)) return std::string(host);
  std::string h(host);
  if (h.find(':') != std::string::npos && !h.starts_with("[")) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

base::Result<std::shared_ptr<Server>> Start(std::string_view addr, std::string user,
                                            std::string pass, netio::Dialer d, Options opts) {
  if (user.empty() || pass.empty())
    return base::Fail(base::Error::New("lanproxy: нужны логин и пароль"));
  auto ln = netio::Listen("tcp", addr);
  if (!ln) return base::Fail(base::Error::New("lanproxy").Wrap(ln.error()));
  std::shared_ptr<Server> s(new Server());
  s->ln_ = std::move(*ln);
  s->user_ = std::move(user);
  s->pass_ = std::move(pass);
  s->opts_ = opts;
  s->clock_ = opts.clock ? opts.clock : &base::RealClock();
  s->dialer_ = std::move(d);
  s->lookup_ = lookupVia;
  // The thread starts last, once the fields it reads are set. It gets a raw pointer: a shared_ptr
  // held by the loop would keep the server alive, and the destructor would not run while it
  // listens.
  s->acceptThread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Server::~Server() {
  Close();
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == std::this_thread::get_id())
      acceptThread_.detach();
    else
      acceptThread_.join();
  }
}

void Server::SetDNS(std::string addr) {
  std::lock_guard lk(mu_);
  dns_ = std::move(addr);
}

// Affects later dials only; connections already open stay on the dialer that made them. An empty
// dialer makes dial fail with the tunnel-down error.
void Server::SetDialer(netio::Dialer d) {
  std::lock_guard lk(mu_);
  dialer_ = std::move(d);
}

void Server::setLookup(LookupFunc f) {
  std::lock_guard lk(mu_);
  lookup_ = std::move(f);
}

size_t Server::failRecords() {
  std::lock_guard lk(mu_);
  return fails_.size();
}

std::string Server::Addr() const { return ln_->Addr().address; }

base::Status Server::Close() {
  std::lock_guard lk(closeMu_);
  // Later calls return Ok, not the first result. Closing the listener must precede the join, as it
  // is what makes Accept return.
  if (closed_.exchange(true)) return base::Ok();
  closeResult_ = ln_->Close();
  if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id())
    acceptThread_.join();
  return closeResult_;
}

void Server::acceptLoop() {
  for (;;) {
    auto c = ln_->Accept(base::Context::Background());
    if (!c) return;
    auto ap = base::ParseAddrPort((*c)->RemoteAddr().address);
    if (!ap || !localPeer(ap->Addr(), opts_.allowLoopback)) {
      (*c)->Close();
      continue;
    }
    std::shared_ptr<Server> self;
    // While the destructor waits for this thread the object exists but has no owner, so
    // shared_from_this throws and the loop ends.
    try {
      self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
      return;
    }
    // The task's own reference keeps the server alive until serve returns, even if its owner has
    // dropped it.
    base::Go([self, conn = std::shared_ptr<netio::Conn>(std::move(*c))] { self->serve(conn); });
  }
}

void Server::serve(std::shared_ptr<netio::Conn> c) {
  conns_.fetch_add(1);
  (void)c->SetReadDeadline(base::RealClock().Now() + kHandshake);
  Reader r(*c);
  std::string peer = peerIP(*c);
  // SOCKS5 opens with its version byte, 5, which cannot begin an HTTP method, so one byte is
  // enough to choose.
  if (auto first = r.Peek()) {
    if (*first == 0x05)
      ServeAccess::socks(*this, r, peer);
    else
      ServeAccess::httpProxy(*this, r, peer);
  }
  c->Close();
  conns_.fetch_sub(1);
}

// The protocol fixes the order: greeting, login, request, reply, relay. A wrong version byte or a
// message cut short ends the handler without a reply, and serve closes the connection.
void ServeAccess::socks(Server& s, Reader& r, const std::string& peer) {
  netio::Conn& c = r.conn();
  auto hello = r.ReadN(2);
  if (!hello || (*hello)[0] != 0x05) return;
  auto methods = r.ReadN(static_cast<uint8_t>((*hello)[1]));
  if (!methods) return;
  // Only login with a password (method 2) is accepted; a client that offers just method 0, no
  // login, is refused.
  if (methods->find('\x02') == std::string::npos) {
    writeText(c, std::string_view("\x05\xff", 2));
    return;
  }
  writeText(c, std::string_view("\x05\x02", 2));
  auto ver = r.ReadN(1);
  if (!ver || (*ver)[0] != 0x01) return;
  auto readLV = [&]() -> base::Result<std::string> {
    // One length byte, then that many bytes. The cast to unsigned matters: as a signed char, a
    // length of 200 would turn negative.
    ASSIGN_OR_RETURN(std::string n, r.ReadN(1));
    return r.ReadN(static_cast<uint8_t>(n[0]));
  };
  auto user = readLV();
  if (!user) return;
  auto pass = readLV();
  if (!pass) return;
  if (!s.authOK(peer, *user, *pass)) {
    writeText(c, std::string_view("\x01\x01", 2));
    return;
  }
  writeText(c, std::string_view("\x01\x00", 2));
  auto req = r.ReadN(4);
  if (!req || (*req)[0] != 0x05) return;
  if ((*req)[1] != 0x01) {
    writeText(c, kSocksBadCmd);
    return;
  }
  std::string host;
  switch ((*req)[3]) {
    case 0x01: {
      auto b = r.ReadN(4);
      if (!b) return;
      host = base::IPAddr::FromBytes(std::span(reinterpret_cast<const uint8_t*>(b->data()), 4))
                 .String();
      break;
    }
    case 0x03: {
      auto n = r.ReadN(1);
      if (!n) return;
      auto name = r.ReadN(static_cast<uint8_t>((*n)[0]));
      if (!name) return;
      host = *name;
      break;
    }
    case 0x04: {
      auto b = r.ReadN(16);
      if (!b) return;
      host = base::IPAddr::FromBytes(std::span(reinterpret_cast<const uint8_t*>(b->data()), 16))
                 .String();
      break;
    }
    default:
      writeText(c, kSocksBadAddr);
      return;
  }
  auto port = r.ReadN(2);
  if (!port) return;
  // Big-endian: bytes 0x01 0xBB give 1 * 256 + 187 = 443.
  unsigned p = (static_cast<uint8_t>((*port)[0]) << 8) | static_cast<uint8_t>((*port)[1]);
  std::string dest = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(p)
                                                         : host + ":" + std::to_string(p);
  auto up = s.dial("tcp", dest);
  if (!up) {
    writeText(c, kSocksFail);
    return;
  }
  if (!c.Write(kSocksOK)) {
    (*up)->Close();
    return;
  }
  (void)c.SetReadDeadline(base::Time{});
  relay(r, **up);
  (*up)->Close();
}

void ServeAccess::httpProxy(Server& s, Reader& r, const std::string& peer) {
  netio::Conn& c = r.conn();
  auto req = readRequest(r);
  if (!req) return;
  bool ok = false;
  if (const std::string* h = req->Header("Proxy-Authorization"); h && h->starts_with("Basic ")) {
    // Credentials without a colon are malformed, like undecodable ones:
    // refused before authOK, so neither counted nor delayed.
    auto dec = base::Base64Decode(std::string_view(*h).substr(6));
    if (size_t colon = dec ? dec->find(':') : std::string::npos; colon != std::string::npos) {
      std::string_view cred(*dec);
      // Split at the first colon, so a password may contain colons: "u:a:b" is user "u" and
      // password "a:b".
      ok = s.authOK(peer, cred.substr(0, colon), cred.substr(colon + 1));
    }
  }
  if (!ok) {
    writeText(c,
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
              "realm=\"JUX\"\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
  if (req->method == "CONNECT") {
    auto up = s.dial("tcp", withPort(req->target, "443"));
    if (!up) {
      writeText(c, kBadGateway);
      return;
    }
    if (!c.Write(std::string_view("HTTP/1.1 200 Connection Established\r\n\r\n"))) {
      (*up)->Close();
      return;
    }
    (void)c.SetReadDeadline(base::Time{});
    relay(r, **up);
    (*up)->Close();
    return;
  }
  // An absolute URL: scheme://authority/path?query.
  std::string_view t = req->target;
  std::string authority, path = "/";
  if (auto sep = t.find("://"); sep != std::string_view::npos) {
    std::string_view rest = t.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    authority = std::string(rest.substr(0, end));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (end != std::string_view::npos) {
      std::string_view p = rest.substr(end);
      if (auto hash = p.find('#'); hash != std::string_view::npos) p = p.substr(0, hash);
      path = p.starts_with("/") ? std::string(p) : "/" + std::string(p);
    }
  }
  if (authority.empty()) {
    writeText(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  auto up = s.dial("tcp", withPort(authority, "80"));
  if (!up) {
    writeText(c, kBadGateway);
    return;
  }
  // Host is written from the target's authority, so the client's own Host header is dropped below;
  // Proxy-Authorization is dropped because it holds the proxy's password.
  std::string head =
      req->method + " " + path + " " + req->version + "\r\nHost: " + authority + "\r\n";
  for (auto& [k, v] : req->headers) {
    std::string lk = lower(k);
    if (lk == "proxy-authorization" || lk == "proxy-connection" || lk == "host") continue;
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  if (!(*up)->Write(head)) {
    (*up)->Close();
    return;
  }
  (void)c.SetReadDeadline(base::Time{});
  relay(r, **up);
  (*up)->Close();
}

void Server::delay() {
  if (opts_.failDelay > base::Duration::zero()) std::this_thread::sleep_for(opts_.failDelay);
}

// A blocked peer is refused before the comparison, even with the right password, and that attempt
// is not counted. Both fields are compared before either result is used, so a wrong user name
// takes the same path as a wrong password. The sleep happens without mu_ held and so delays only
// this connection.
bool Server::authOK(const std::string& peer, std::string_view user, std::string_view pass) {
  if (blocked(peer)) {
    delay();
    return false;
  }
  bool u = constantTimeEqual(user, user_);
  bool p = constantTimeEqual(pass, pass_);
  if (u && p) return true;
  failed(peer);
  delay();
  return false;
}

// The window starts at the first failure and is not moved by later ones; a failure after it has
// ended starts a new record at 0, which the last line makes 1.
void Server::failed(const std::string& peer) {
  std::lock_guard lk(mu_);
  base::Time now = clock_->Now();
  auto it = fails_.find(peer);
  if (it == fails_.end()) {
    // Rotating source addresses must not grow this without limit: forget
    // windows that have ended, then, if still full, the oldest window.
    if (fails_.size() >= opts_.maxFailRecords) {
      std::erase_if(fails_, [&](const auto& kv) { return now - kv.second.first > kFailWindow; });
      // Tested for empty as well, since a limit of 0 would otherwise erase from an empty map; the
      // new peer still gets its record then.
      while (!fails_.empty() && fails_.size() >= opts_.maxFailRecords) {
        auto oldest = std::min_element(
            fails_.begin(), fails_.end(),
            [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
        fails_.erase(oldest);
      }
    }
    it = fails_.emplace(peer, failRec{0, now}).first;
  } else if (now - it->second.first > kFailWindow) {
    it->second = failRec{0, now};
  }
  it->second.n++;
}

// Nine failures pass, the tenth blocks. A window exactly ten minutes old still counts, matching
// the test in failed.
bool Server::blocked(const std::string& peer) {
  std::lock_guard lk(mu_);
  auto it = fails_.find(peer);
  return it != fails_.end() && it->second.n >= kMaxFails &&
         clock_->Now() - it->second.first <= kFailWindow;
}

// Names are resolved here, and the chosen address is dialled instead of the name, so that the
// address checked is the one connected to. With allowLocal the checks and the lookup are skipped
// and the dialer gets the name itself.
base::Result<netio::ConnPtr> Server::dial(std::string_view network, std::string_view address) {
  if (!opts_.allowLocal && deniedDest(address))
    return base::Fail(base::Errorf("lanproxy: {} — локальный адрес, через прокси нельзя", address));
  netio::Dialer d;
  std::string dns;
  LookupFunc lookup;
  {
    // Copied so that the lock is not held during a lookup or dial that may take 20 seconds; a
    // setter called meanwhile affects the next dial.
    std::lock_guard lk(mu_);
    d = dialer_;
    dns = dns_.empty() ? "1.1.1.1:53" : dns_;
    lookup = lookup_;
  }
  if (!d) return base::Fail(base::Error::New("lanproxy: туннель не поднят"));

  // The limit covers the lookup and the dial only: the context itself lives
  // as long as the dialled connection, which some transports tie to it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto dialing = std::make_shared<std::atomic<bool>>(true);
  // The callback owns copies of the flag and cancel, since it may run after dial has returned. One
  // that starts after finish sees false and leaves the live connection's context alone.
  auto timer = clock_->AfterFunc(kDialLimit, [dialing, cancel] {
    if (dialing->load()) cancel();
  });
  auto finish = [&] {
    dialing->store(false);
    timer->Stop();
  };

  std::string dest(address);
  auto hp = base::SplitHostPort(address);
  if (!hp) {
    finish();
    cancel();
    return base::Fail(base::Error::New("lanproxy: неверный адрес").Wrap(hp.error()));
  }
  std::string host = trimBrackets(hp->first);
  if (!opts_.allowLocal && !base::ParseAddr(host)) {
    auto addrs = lookup(ctx, d, dns, host);
    if (!addrs) {
      finish();
      cancel();
      return base::Fail(base::Errorf("lanproxy: имя {} не разрешилось", host).Wrap(addrs.error()));
    }
    auto pick = std::find_if(addrs->begin(), addrs->end(), [](const base::IPAddr& ip) {
      return !deniedDest(base::AddrPort(ip, 0).String());
    });
    if (pick == addrs->end()) {
      finish();
      cancel();
      return base::Fail(
          base::Errorf("lanproxy: {} ведёт на локальный адрес, через прокси нельзя", host));
    }
    dest = base::JoinHostPort(pick->String(), hp->second);
  }
  auto c = d(ctx, network, dest);
  finish();
  // The timer may have cancelled the context just as the dial succeeded; such a connection is
  // closed, not handed out.
  if (!c || ctx.Done()) {
    if (c) (*c)->Close();
    cancel();
    if (!c) return base::Fail(c.error());
    return base::Fail(base::ErrDeadlineExceeded);
  }
  return netio::ConnPtr(new ctxConn(std::move(*c), cancel));
}

}  // namespace jux::lanproxy
