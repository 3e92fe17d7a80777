// What the tests of a client's half-close share: a destination that reads an
// HTTP/1.0 request to its blank line and then answers in one of four ways
// (or speaks first, as a banner protocol's server does), an ss-server of a
// method of the test's choice, and the client's side of an exchange that
// ends its sending after the request, as `nc -N` does, through a SOCKS
// inbound.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"
#include "lib/proxy/test_peers.h"

namespace proxy::testing {

inline constexpr std::string_view kHalfCloseRequest = "GET / HTTP/1.0\r\n\r\n";
inline constexpr std::string_view kHalfCloseAnswer =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nanswered after the client's end\n";
inline constexpr std::string_view kBanner = "220 the server speaks first\r\n";

class Destination {
 public:
  enum class Mode {
    kAnswer,  // the answer above, then the end
    kFlood,   // `flood` bytes, then the end
    kHangUp,  // the end without a word, once released
    kSilent,  // nothing, and the connection stays open until its client ends it
    kBanner,  // kBanner before any request, then the end
  };

  explicit Destination(Mode mode, size_t flood = 0) : mode_(mode), flood_(flood) {}
  // A hang-up still waiting goes ahead; then the server closes what is open.
  ~Destination() { Release(); }
  std::string Address() const { return server_.Address(); }
  uint16_t Port() const { return server_.Port(); }
  // Lets a hang-up go ahead, for every request from now on.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    releasedCv_.notify_all();
  }
  // The bytes of the flood: a counter, so that a lost or repeated piece shows.
  static char FloodByte(size_t i) { return static_cast<char>('a' + (i / 7) % 26); }

  std::atomic<int> requests{0};  // whole requests read

  // Waits up to `limit` of real time for the end of the silent connection
  // of the request numbered n (from 1): when it came, after the request.
  std::optional<base::Duration> AwaitEnd(int n, base::Duration limit = base::seconds(10)) {
    std::unique_lock lk(mu_);
    if (!endedCv_.wait_for(lk, limit, [&] { return ends_.size() >= size_t(n); }))
      return std::nullopt;
    return ends_[n - 1];
  }

 private:
  void serve(netio::Conn& c) {
    if (mode_ == Mode::kBanner) {
      (void)c.Write(std::string(kBanner));
      (void)c.Close();
      return;
    }
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
      if (!n || *n == 0) return;
      got.append(buf, *n);
    }
    requests++;
    switch (mode_) {
      case Mode::kAnswer:
        (void)c.Write(std::string(kHalfCloseAnswer));
        break;
      case Mode::kFlood: {
        std::string piece(1 << 20, '\0');
        for (size_t at = 0; at < flood_;) {
          size_t n = std::min(piece.size(), flood_ - at);
          for (size_t i = 0; i < n; i++) piece[i] = FloodByte(at + i);
          if (!c.Write(std::string_view(piece.data(), n))) return;
          at += n;
        }
        break;
      }
      case Mode::kHangUp: {
        std::unique_lock lk(mu_);
        releasedCv_.wait(lk, [this] { return released_; });
        break;
      }
      case Mode::kSilent: {
        // Reads on, to the end of the connection, without a word.
        auto since = base::RealClock().Monotonic();
        while (true) {
          auto n = c.Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
          if (!n || *n == 0) break;
        }
        std::lock_guard lk(mu_);
        ends_.push_back(base::RealClock().Monotonic() - since);
        endedCv_.notify_all();
        return;
      }
      case Mode::kBanner:
        break;
    }
    (void)c.Close();
  }

  Mode mode_;
  size_t flood_;
  std::mutex mu_;  // guards released_ and ends_
  std::condition_variable releasedCv_, endedCv_;
  bool released_ = false;
  std::vector<base::Duration> ends_;  // of silent connections, in the order they ended
  TcpServer server_{[this](netio::Conn& c) { serve(c); }};  // last: its tasks use the above
};

// shadowsocks-libev's ss-server on a free loopback port, for TCP.
class SsServer {
 public:
  SsServer(const std::string& method, const std::string& password) {
    port_ = netio::nettest::FreePort();
    auto p = netio::nettest::Process::Start({"ss-server", "-s", "127.0.0.1", "-p",
                                             std::to_string(port_), "-k", password, "-m", method});
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    proc_.emplace(std::move(*p));
    auto up = netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", port_));
    EXPECT_TRUE(up) << up.error().Message() << proc_->Output();
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  std::optional<netio::nettest::Process> proc_;
};

// Asks for port on loopback through the SOCKS inbound at `socks`: the
// request (none when empty), then the end of the client's sending unless
// `end` is false. With atOnce the greeting, the connect and the request go
// in one write before any reply. The connection past the replies.
inline base::Result<netio::ConnPtr> SocksAsk(const std::string& socks, uint16_t port, bool atOnce,
                                             bool end = true, netio::DialOptions opts = {},
                                             std::string_view request = kHalfCloseRequest) {
  ASSIGN_OR_RETURN(netio::ConnPtr c, netio::Dial(base::Context(), "tcp", socks, opts));
  RETURN_IF_ERROR(c->SetDeadline(base::RealClock().Now() + base::seconds(10)));
  const std::string greeting("\5\1\0", 3);
  const std::string connect = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  auto replies = [&](bool method, bool reply) -> base::Status {
    uint8_t m[2];
    if (method) RETURN_IF_ERROR(netio::ReadFull(*c, m));
    if (!reply) return base::Ok();
    uint8_t r[10];  // an IPv4 bound address
    RETURN_IF_ERROR(netio::ReadFull(*c, r));
    if (r[1] != 0 || r[3] != 1) return base::Fail(base::Errorf("SOCKS reply {}", r[1]));
    return base::Ok();
  };
  if (atOnce) {
    RETURN_IF_ERROR(c->Write(greeting + connect + std::string(request)));
  } else {
    RETURN_IF_ERROR(c->Write(greeting));
    RETURN_IF_ERROR(replies(true, false));
    RETURN_IF_ERROR(c->Write(connect));
    RETURN_IF_ERROR(replies(false, true));
    if (!request.empty()) RETURN_IF_ERROR(c->Write(request));
  }
  if (end) RETURN_IF_ERROR(c->CloseWrite());
  if (atOnce) RETURN_IF_ERROR(replies(true, true));
  RETURN_IF_ERROR(c->SetDeadline(base::Time{}));
  return c;
}

// Everything c gives until its end, a failure, or `limit` of real time;
// whether it ended (rather than failed or ran out of time) in ended.
inline std::string ReadToEnd(netio::Conn& c, bool* ended = nullptr,
                             base::Duration limit = std::chrono::seconds(10)) {
  (void)c.SetReadDeadline(base::RealClock().Now() + limit);
  std::string out;
  char buf[16384];
  while (true) {
    auto n = c.Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n || *n == 0) {
      if (ended) *ended = n.has_value();
      return out;
    }
    out.append(buf, *n);
  }
}

// A destination's flood read from c to its end, each byte checked against
// its place; `tick` runs after every `step` bytes (a clock moved on, so that
// a limit that should not cut the flood would). A failed read fails the test.
struct FloodRead {
  size_t got = 0;
  bool same = true;  // every byte where it belongs
};
inline FloodRead ReadFlood(netio::Conn& c, size_t step, const std::function<void()>& tick) {
  (void)c.SetReadDeadline(base::RealClock().Now() + base::seconds(60));
  std::vector<uint8_t> buf(64 << 10);
  FloodRead r;
  for (size_t next = step;;) {
    auto n = c.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().Message() << " after " << r.got << " bytes";
      return r;
    }
    if (*n == 0) return r;
    for (size_t i = 0; i < *n && r.same; i++)
      r.same = buf[i] == uint8_t(Destination::FloodByte(r.got + i));
    r.got += *n;
    if (r.got >= next) {
      tick();
      next += step;
    }
  }
}

}  // namespace proxy::testing
