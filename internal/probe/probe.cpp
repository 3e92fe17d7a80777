/*
 * Makes requests through a local SOCKS5 port and measures them. Check and ExitIP build a client
 * whose transport dials with socksDial, which connects to the loopback port, runs the handshake
 * under a deadline and hands back a bare connection for the HTTP traffic. Each dial can report its
 * duration through a callback, which is how Check learns the set-up time without seeing the
 * connection. The default pages are shared state, copied in and out under a mutex, so a request
 * works on its own copy.
 */
#include "internal/probe/probe.h"

#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include "lib/base/text.h"
#include "lib/netio/http_client.h"
#include "lib/netio/socket.h"

namespace jux::probe {

bool Result::OK() const { return !Err && Status >= 1 && Status <= 499; }

namespace {

std::mutex pagesMu;  // guards pages
Pages pages;

base::Duration orDefault(base::Duration limit) {
  return limit > base::Duration::zero() ? limit : kDefaultLimit;
}

base::Duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
}

base::Status writeAll(netio::Conn& c, std::span<const uint8_t> b) {
  auto n = c.Write(b);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Status readFull(netio::Conn& c, uint8_t* buf, size_t n) {
  return netio::ReadFull(c, std::span<uint8_t>(buf, n));
}

// The SOCKS5 exchange on an open connection to the port.
base::Status handshake(netio::Conn& c, std::string_view host, uint16_t port) {
  // Version 5, one method offered, method 0: no authentication. The server has to pick that same
  // method below, or the exchange ends.
  static constexpr std::array<uint8_t, 3> kGreeting = {0x05, 0x01, 0x00};
  RETURN_IF_ERROR(writeAll(c, kGreeting));
  uint8_t reply[4];
  RETURN_IF_ERROR(readFull(c, reply, 2));
  if (reply[0] != 0x05 || reply[1] != 0x00) {
    return base::Fail(base::Error::New("probe: SOCKS5 отказал в методе авторизации"));
  }
  // The length goes out as one byte, so 256 would wrap to 0 and the name itself would be read as
  // the port and beyond.
  if (host.size() > 255) return base::Fail(base::Error::New("probe: слишком длинное имя хоста"));

  // The explicit length 4 keeps the zero byte; built from the literal alone, the string would end
  // after two bytes. The port follows the name high byte first: 443 goes as 0x01 0xbb.
  std::string req("\x05\x01\x00\x03", 4);
  req.push_back(static_cast<char>(host.size()));
  req.append(host);
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  RETURN_IF_ERROR(writeAll(
      c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size())));

  RETURN_IF_ERROR(readFull(c, reply, 4));
  if (reply[1] != 0x00)
    return base::Fail(base::Errorf("probe: SOCKS5 вернул ошибку 0x{:02x}", reply[1]));
  // The bound address is not used, but it has to be read off to its last byte, or what is left
  // would appear as the start of the caller's data. The + 2 is the port.
  size_t rest = 0;
  switch (reply[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x03: {
      uint8_t len = 0;
      RETURN_IF_ERROR(readFull(c, &len, 1));
      rest = size_t{len} + 2;
      break;
    }
    case 0x04:
      rest = 16 + 2;
      break;
    default:
      return base::Fail(base::Errorf("probe: неизвестный тип адреса 0x{:02x}", reply[3]));
  }
  // 257 is the largest rest: a name of 255 bytes and its port.
  std::array<uint8_t, 257> bound;
  return readFull(c, bound.data(), rest);
}

// A client whose only way out is the SOCKS port, one connection per request,
// no proxy of the system. onDial sees each dial's duration.
netio::Client throughSocks(int64_t socksPort, base::Duration limit,
                           std::function<void(base::Duration)> onDial) {
  netio::TransportOptions to;
  to.dial = [socksPort, limit, onDial = std::move(onDial)](
                const base::Context& ctx, std::string_view, std::string_view address) {
    auto start = std::chrono::steady_clock::now();
    auto c = socksDial(ctx, socksPort, address, limit);
    if (onDial) onDial(since(start));
    return c;
  };
  to.disable_keep_alives = true;
  return netio::Client(
      {.transport = std::make_shared<netio::Transport>(std::move(to)), .timeout = limit});
}

// Reads up to max bytes of the body, stopping at its end.
base::Result<std::string> readUpTo(netio::Body& body, size_t max) {
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    auto n = body.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, max - got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

Pages DefaultPages() {
  std::lock_guard lk(pagesMu);
  return pages;
}

void SetDefaultPages(Pages p) {
  std::lock_guard lk(pagesMu);
  pages = std::move(p);
}

base::Result<netio::ConnPtr> socksDial(const base::Context& ctx, int64_t socksPort,
                                       std::string_view dest, base::Duration limit) {
  ASSIGN_OR_RETURN(auto hostPort, netio::SplitHostPort(dest));
  const std::string& portText = hostPort.second;
  unsigned port = 0;
  // The whole text must be a number up to 65535: http, 80x and 65536 are refused here, before a
  // connection is opened.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() ||
      port > 65535) {
    return base::Fail(base::Errorf("probe: порт {} не число", base::Quote(portText)));
  }

  auto conn = netio::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(socksPort), {.timeout = limit});
  if (!conn) return base::Fail(base::Error::New("probe: ядро не слушает SOCKS").Wrap(conn.error()));
  netio::Conn& c = **conn;

  base::Time deadline = ctx.Deadline().value_or(base::RealClock().Now() + limit);
  base::Status s = c.SetDeadline(deadline);
  // Each step runs if the one before it succeeded, so a failure in any of the three arrives at the
  // one place that closes the connection.
  if (s) s = handshake(c, hostPort.first, static_cast<uint16_t>(port));
  if (s) s = c.SetDeadline(base::Time{});
  if (!s) {
    (void)c.Close();
    return base::Fail(s.error());
  }
  return std::move(*conn);
}

Result Check(const base::Context& ctx, int64_t socksPort, std::string_view url,
             base::Duration limit) {
  limit = orDefault(limit);
  // DefaultPages returns a temporary; the view into it is copied into target before the statement
  // ends.
  std::string target(url.empty() ? std::string_view(DefaultPages().Check) : url);
  // Written by the dial, which may run on another task than this one.
  auto handshake = std::make_shared<std::atomic<int64_t>>(0);
  // The callback holds its own reference to the counter, so a dial that finishes after Check has
  // returned still writes to live memory. With a redirect, the later dial overwrites the earlier
  // one's time.
  netio::Client client = throughSocks(
      socksPort, limit, [handshake](base::Duration d) { handshake->store(d.count()); });

  Result r;
  auto req = netio::Request::New(ctx, "GET", target);
  if (!req) {
    r.Err = req.error();
    return r;
  }
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(std::move(*req));
  // Read before the error check: failed dials report their time too, so a refused request keeps
  // its set-up time while Status and TTFB stay 0.
  r.Handshake = base::Duration(handshake->load());
  if (!resp) {
    r.Err = resp.error();
    return r;
  }
  (void)readUpTo(*resp->body, kBodyBytes);  // how much came does not matter
  resp->body->Close();
  r.TTFB = since(start);
  r.Status = resp->status;
  return r;
}

base::Result<std::string> ExitIP(const base::Context& ctx, int64_t socksPort,
                                 base::Duration limit) {
  limit = orDefault(limit);
  netio::Client client = throughSocks(socksPort, limit, nullptr);
  ASSIGN_OR_RETURN(auto req, netio::Request::New(ctx, "GET", DefaultPages().ExitIP));
  ASSIGN_OR_RETURN(auto resp, client.Do(std::move(req)));
  auto text = readUpTo(*resp.body, kExitIPBytes);
  resp.body->Close();
  return text;
}

std::string shortErr(const base::Error& err) {
  if (!err) return "";
  std::string text = err.Message();
  constexpr size_t kMax = 90;
  if (text.size() <= kMax) return text;
  // A cut inside a character would print a broken one: end at the last
  // character that fits whole.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) cut--;
  // cut is the first byte dropped. With one ASCII letter before two-byte characters, byte 90 is a
  // second half, so the cut moves back to 89.
  return text.substr(0, cut) + "…";
}

}  // namespace jux::probe
