// What arrives by UDP for mKCP. The first byte picks the reader.
// Below 0x80: segments into a session (A) in simulated time, read as a
// script of steps: a datagram in, time passing (A and a well-behaved peer B
// flush and trade their segments), bytes pushed into A, reads of A and B,
// closes. A reads no more than the datagrams carried, B reads a prefix of
// what A was given, and every segment either side sends is well formed.
// From 0x80: datagrams (each a two-byte length and its bytes) through one
// of the mkcp-legacy wrappers or headers; what decodes is no longer than
// what came, and what we encode decodes to itself.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "lib/proxy/kcp.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kConv = 0x1234;

// The data bytes a datagram's segments carry, read as the session reads
// them (it stops at the first segment it cannot take).
size_t carried(std::span<const uint8_t> d) {
  size_t total = 0;
  while (d.size() >= 4 && (d[0] << 8 | d[1]) == kConv) {
    uint8_t cmd = d[2];
    d = d.subspan(4);
    size_t need;
    if (cmd == 1) {
      if (d.size() < 14) break;
      size_t len = size_t(d[12]) << 8 | d[13];
      need = 14 + len;
      if (d.size() < need) break;
      total += len;
    } else if (cmd == 0) {
      if (d.size() < 13) break;
      need = 13 + 4 * size_t(d[12]);
    } else if (cmd == 2 || cmd == 3) {
      need = 12;
    } else {
      break;
    }
    if (d.size() < need) break;
    d = d.subspan(need);
  }
  return total;
}

// One segment we send: our conversation, a known command, exact lengths.
void checkSegment(std::span<const uint8_t> s) {
  FUZZ_CHECK(s.size() >= 4 && (s[0] << 8 | s[1]) == kConv, "a segment of another conversation");
  FUZZ_CHECK(s[3] <= 1, "a segment with an unknown option");
  size_t body = s.size() - 4;
  switch (s[2]) {
    case 1:
      FUZZ_CHECK(body >= 14 && body == 14 + size_t(s[4 + 12] << 8 | s[4 + 13]),
                 "a data segment of the wrong length");
      break;
    case 0:
      FUZZ_CHECK(body >= 13 && body == 13 + 4 * size_t(s[4 + 12]),
                 "an acknowledgement of the wrong length");
      break;
    case 2:
    case 3:
      FUZZ_CHECK(body == 12, "a ping of the wrong length");
      break;
    default:
      FUZZ_CHECK(false, "a segment with an unknown command");
  }
}

uint8_t pattern(size_t at) { return uint8_t(at * 31 % 251); }

struct Script {
  std::span<const uint8_t> in;
  uint8_t next() {
    if (in.empty()) return 0;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
};

void sessions(uint8_t flags, Script s) {
  proxy::KcpConfig cfg;
  cfg.congestion = flags & 1;
  if (flags & 2) cfg.readBuffer = 4096;  // a slow reader holds back the window
  std::deque<Bytes> toA, toB;
  proxy::KcpSession a(kConv, cfg, 0, [&](std::span<const uint8_t> seg) {
    checkSegment(seg);
    toB.emplace_back(seg.begin(), seg.end());
  });
  proxy::KcpSession b(kConv, cfg, 0, [&](std::span<const uint8_t> seg) {
    checkSegment(seg);
    toA.emplace_back(seg.begin(), seg.end());
  });
  uint32_t now = 0;
  size_t pushed = 0, fed = 0, readA = 0, readB = 0;
  Bytes buf(70000);
  auto readB_ = [&] {
    while (size_t n = b.Read(buf)) {
      for (size_t i = 0; i < n; i++)
        FUZZ_CHECK(buf[i] == pattern(readB + i), "the peer read bytes that were never pushed");
      readB += n;
      FUZZ_CHECK(readB <= pushed, "the peer read more than was pushed");
    }
  };
  auto exchange = [&] {
    a.Flush(now);
    b.Flush(now);
    for (int round = 0; round < 2; round++) {
      while (!toB.empty()) {
        b.Input(toB.front(), now);
        toB.pop_front();
      }
      while (!toA.empty()) {
        a.Input(toA.front(), now);
        toA.pop_front();
      }
    }
  };
  int steps = 0;
  while (!s.in.empty() && steps++ < 2000) {
    switch (s.next() % 6) {
      case 0: {  // a datagram from the network
        size_t n = size_t(s.next()) << 8 | s.next();
        n = std::min(n, s.in.size());
        auto d = s.in.first(n);
        s.in = s.in.subspan(n);
        fed += carried(d);
        a.Input(d, now);
        break;
      }
      case 1:
        now += uint32_t(s.next()) * 8;
        exchange();
        break;
      case 2: {
        Bytes data(size_t(s.next()) * 64);
        for (size_t i = 0; i < data.size(); i++) data[i] = pattern(pushed + i);
        pushed += a.Push(data);
        break;
      }
      case 3: {
        size_t n = a.Read(std::span(buf).first(1 + s.next() * 16));
        readA += n;
        FUZZ_CHECK(readA <= fed, "a session read more than the datagrams carried");
        break;
      }
      case 4:
        readB_();
        break;
      default: {
        uint8_t what = s.next() % 4;
        if (what == 0) a.Close(now);
        if (what == 1) b.Close(now);
        if (what == 2) a.Abort(now);
        if (what == 3) (void)a.Rto();
        break;
      }
    }
  }
  // Time runs on: the closing exchange and retransmissions play out.
  for (int i = 0; i < 40; i++) {
    now += 500;
    exchange();
    readB_();
    while (size_t n = a.Read(buf)) {
      readA += n;
      FUZZ_CHECK(readA <= fed, "a session read more than the datagrams carried");
    }
  }
}

// Datagrams in memory: ReadFrom hands out the queue, WriteTo keeps.
class Datagrams final : public netio::PacketConn {
 public:
  Datagrams(std::deque<Bytes> in, std::vector<Bytes>* out) : in_(std::move(in)), out_(out) {}
  base::Result<std::pair<size_t, netio::Addr>> ReadFrom(std::span<uint8_t> buf) override {
    if (in_.empty()) return base::Fail(netio::ErrClosed);
    Bytes d = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    return std::pair{n, netio::Addr{"udp", "127.0.0.1:2"}};
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const netio::Addr&) override {
    out_->emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  base::Status Close() override { return {}; }
  base::Status SetReadDeadline(base::Time) override { return {}; }
  base::Status SetWriteDeadline(base::Time) override { return {}; }
  netio::Addr LocalAddr() const override { return {"udp", "127.0.0.1:1"}; }

 private:
  std::deque<Bytes> in_;
  std::vector<Bytes>* out_;
};

void layers(uint8_t flags, std::span<const uint8_t> in) {
  static const nlohmann::json kSettings[] = {
      nlohmann::json::object(),         {{"value", "s3cret"}}, {{"header", "srtp"}},
      {{"header", "utp"}},              {{"header", "wechat"}}, {{"header", "dtls"}},
      {{"header", "wireguard"}},
  };
  const auto& settings = kSettings[(flags & 0x7f) % std::size(kSettings)];
  auto mask = proxy::ParseMkcpLegacyMask(settings, "m");
  FUZZ_CHECK(mask, "a mask of the harness did not parse");
  std::deque<Bytes> dgrams;
  size_t largest = 0;
  while (in.size() >= 2) {
    size_t n = std::min<size_t>(size_t(in[0]) << 8 | in[1], in.size() - 2);
    dgrams.emplace_back(in.begin() + 2, in.begin() + 2 + ptrdiff_t(n));
    largest = std::max(largest, n);
    in = in.subspan(2 + n);
  }
  std::vector<Bytes> sent;
  auto pc = mask->wrap(std::make_unique<Datagrams>(dgrams, &sent), base::RealClock());
  Bytes buf(70000);
  std::vector<Bytes> decoded;
  for (;;) {
    auto r = pc->ReadFrom(buf);
    if (!r) {
      FUZZ_CHECK(!r.error().Message().empty(), "an error without words");
      break;
    }
    FUZZ_CHECK(r->first <= largest, "a datagram grew in decoding");
    decoded.emplace_back(buf.begin(), buf.begin() + ptrdiff_t(r->first));
  }
  // What we send decodes, at the other end, to what we sent.
  for (const auto& d : decoded) FUZZ_CHECK(pc->WriteTo(d, {}), "a write failed");
  std::vector<Bytes> none;
  auto back = mask->wrap(std::make_unique<Datagrams>(std::deque<Bytes>(sent.begin(), sent.end()), &none),
                         base::RealClock());
  for (const auto& d : decoded) {
    auto r = back->ReadFrom(buf);
    FUZZ_CHECK(r, "our own datagram did not decode");
    FUZZ_CHECK(Bytes(buf.begin(), buf.begin() + ptrdiff_t(r->first)) == d,
               "our own datagram decoded to other bytes");
  }
}

}  // namespace

FUZZ_ENTRY {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    layers(data[0], std::span(data + 1, size - 1));
  } else {
    sessions(data[0], Script{std::span(data + 1, size - 1)});
  }
  return 0;
}
