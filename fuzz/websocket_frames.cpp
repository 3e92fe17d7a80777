// What a WebSocket server sends back to the ws transport: the upgrade's
// answer and then frames (data, fragments, pings, pongs, close, masked or
// not, every length form). The first byte picks: bit 0, early data in the
// upgrade (the handshake waits for the first write); bit 1, the answer is
// the input's own instead of a valid "101" with the right accept; the rest,
// the size of the pieces the connection hands out. A read never yields more
// than the input held, an error has words, and every frame we sent is
// masked and unmasks to what we wrote.
#include <algorithm>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"
#include "lib/proxy/stream.h"

namespace {

// The server: its bytes are the input, with a valid answer to the upgrade
// before them when the harness gives one (it needs the request's key).
class Server final : public proxy::ForwardingConn {
 public:
  Server(std::string in, size_t piece, bool answer, std::string* out)
      : ForwardingConn(std::make_unique<fuzz::MemConn>(in, piece, out)),
        in_(std::move(in)),
        piece_(piece),
        answer_(answer),
        out_(out) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (answer_) {
      answer_ = false;
      size_t at = out_->find("Sec-WebSocket-Key: ");
      FUZZ_CHECK(at != std::string::npos, "a read before the upgrade request");
      at += 19;
      std::string key = out_->substr(at, out_->find("\r\n", at) - at);
      inner_ = std::make_unique<fuzz::MemConn>(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
              proxy::WebSocketAccept(key) + "\r\n\r\n" + in_,
          piece_, out_);
    }
    return inner_->Read(buf);
  }

 private:
  std::string in_;
  size_t piece_;
  bool answer_;
  std::string* out_;
};

// Our frames after the upgrade request: masked, of a known type; returns
// the binary frames' payloads in order.
std::string ourFrames(std::string_view s) {
  size_t head = s.find("\r\n\r\n");
  FUZZ_CHECK(head != std::string::npos, "no upgrade request before our frames");
  s.remove_prefix(head + 4);
  std::string data;
  while (!s.empty()) {
    FUZZ_CHECK(s.size() >= 2, "a cut frame of ours");
    uint8_t op = uint8_t(s[0]) & 0x0f;
    FUZZ_CHECK(uint8_t(s[0]) & 0x80, "a fragmented frame of ours");
    FUZZ_CHECK(uint8_t(s[1]) & 0x80, "an unmasked frame of ours");
    FUZZ_CHECK(op == 0x2 || op == 0x8 || op == 0xa, "a frame of ours of an odd type");
    uint64_t len = uint8_t(s[1]) & 0x7f;
    size_t at = 2;
    if (len >= 126) {
      size_t w = len == 126 ? 2 : 8;
      FUZZ_CHECK(s.size() >= 2 + w, "a cut frame of ours");
      len = 0;
      for (size_t i = 0; i < w; i++) len = len << 8 | uint8_t(s[2 + i]);
      at += w;
    }
    FUZZ_CHECK(s.size() >= at + 4 + len, "a frame of ours shorter than its length");
    if (op == 0x2)
      for (size_t i = 0; i < len; i++) data.push_back(char(s[at + 4 + i] ^ s[at + i % 4]));
    FUZZ_CHECK(op == 0x2 || len <= 125, "an oversized control frame of ours");
    s.remove_prefix(at + 4 + len);
  }
  return data;
}

}  // namespace

FUZZ_ENTRY {
  if (size == 0) return 0;
  bool early = data[0] & 1, answer = !(data[0] & 2);
  size_t piece = 1 + (data[0] >> 2);
  std::string in(fuzz::Text(data + 1, size - 1));
  std::string out;
  proxy::WebSocketConfig cfg;
  cfg.path = early ? "/ws?ed=2048" : "/ws";
  auto ws = proxy::WebSocketClient(base::Context::Background(),
                                   std::make_unique<Server>(in, piece, answer, &out), cfg,
                                   "example.test");
  if (!ws) {
    FUZZ_CHECK(!ws.error().Message().empty(), "an error without words");
    return 0;
  }
  std::string sent;
  if (auto w = (*ws)->Write(std::string("first bytes")); w) {
    sent += "first bytes";
  } else {
    FUZZ_CHECK(!w.error().Message().empty(), "an error without words");
    // A failed upgrade is tried again by the next read: two requests.
    if (early) return 0;
  }
  size_t total = 0;
  uint8_t buf[1000];
  for (;;) {
    auto n = (*ws)->Read(std::span(buf, 1 + data[0] % sizeof buf));
    if (!n) {
      FUZZ_CHECK(!n.error().Message().empty(), "an error without words");
      break;
    }
    if (*n == 0) break;
    total += *n;
    FUZZ_CHECK(total <= in.size(), "more payload than the server sent");
  }
  if (auto w = (*ws)->Write(std::string("later")); w) sent += "later";
  (void)(*ws)->Close();
  ws->reset();
  std::string framed = ourFrames(out);
  // Early data the server did not take goes again as the first frame.
  FUZZ_CHECK(framed == sent || (early && "first bytes" + framed == sent),
             "our frames do not carry what we wrote");
  return 0;
}
