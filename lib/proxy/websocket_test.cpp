// The WebSocket client against a scripted server: early data in
// Sec-WebSocket-Protocol (the "?ed=" form), masking, pings, close, and a
// server that answers the handshake wrongly. The v2ray of this machine
// predates early data, so the format is checked here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"
#include "lib/proxy/stream.h"
#include "lib/proxy/test_peers.h"

namespace proxy {
namespace {

std::string header(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string acceptFor(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t md[20];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base::StdEncoding.Encode(std::span<const uint8_t>(md, len));
}

// Reads one client frame: it must be masked; returns opcode and payload.
std::pair<int, std::string> readFrame(netio::Conn& c) {
  uint8_t h[2];
  if (!netio::ReadFull(c, h)) return {-1, ""};
  EXPECT_TRUE(h[1] & 0x80) << "client frames must be masked";
  size_t len = h[1] & 0x7f;
  uint8_t mask[4];
  if (!netio::ReadFull(c, mask)) return {-1, ""};
  std::string p(len, '\0');
  if (!netio::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(p.data()), len))) return {-1, ""};
  for (size_t i = 0; i < len; i++) p[i] ^= static_cast<char>(mask[i % 4]);
  return {h[0] & 0x0f, p};
}

std::string frame(int op, const std::string& payload) {
  std::string f{static_cast<char>(0x80 | op), static_cast<char>(payload.size())};
  return f + payload;
}

TEST(WebSocket, EarlyDataPingAndClose) {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string seenHead, seenPong, seenData;
  std::thread server([&] {
    auto c = (*l)->Accept(base::Context());
    ASSERT_TRUE(c);
    seenHead = testing::ReadHead(**c);
    std::string resp = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\nSec-WebSocket-Protocol: {}\r\n\r\n",
        acceptFor(header(seenHead, "Sec-WebSocket-Key")),
        header(seenHead, "Sec-WebSocket-Protocol"));
    ASSERT_TRUE((*c)->Write(resp + frame(0x9, "are you there") + frame(0x2, "answer")));
    seenPong = readFrame(**c).second;
    seenData = readFrame(**c).second;
    ASSERT_TRUE((*c)->Write(frame(0x8, "\x03\xe8")));
    (void)readFrame(**c);  // the echoed close
  });
  auto raw = netio::Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(raw);
  WebSocketConfig cfg;
  cfg.path = "/ws?ed=2048";
  auto ws = WebSocketClient(base::Context(), std::move(*raw), cfg, "example.test");
  ASSERT_TRUE(ws) << ws.error().Message();
  // The first write rides in the handshake.
  ASSERT_TRUE((*ws)->Write(std::string("first bytes")));
  uint8_t buf[64];
  auto n = (*ws)->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "answer");
  ASSERT_TRUE((*ws)->Write(std::string("later bytes")));
  auto end = (*ws)->Read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  server.join();
  EXPECT_TRUE(seenHead.starts_with("GET /ws?ed=2048 HTTP/1.1\r\n")) << seenHead;
  EXPECT_EQ(header(seenHead, "Host"), "example.test");
  EXPECT_EQ(header(seenHead, "Sec-WebSocket-Protocol"),
            base::RawURLEncoding.Encode(std::string_view("first bytes")));
  EXPECT_EQ(seenPong, "are you there");
  EXPECT_EQ(seenData, "later bytes");
}

// A server without early data answers "101" without the header and waits for
// frames: the bytes the upgrade carried go again as the first frame. One
// that takes them echoes the header and gets them only once (above).
TEST(WebSocket, EarlyDataNotTakenGoesAsTheFirstFrame) {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string seenHead;
  std::vector<std::string> frames;
  std::thread server([&] {
    auto c = (*l)->Accept(base::Context());
    ASSERT_TRUE(c);
    seenHead = testing::ReadHead(**c);
    std::string resp = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        acceptFor(header(seenHead, "Sec-WebSocket-Key")));
    ASSERT_TRUE((*c)->Write(resp));
    frames.push_back(readFrame(**c).second);
    frames.push_back(readFrame(**c).second);
  });
  auto raw = netio::Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(raw);
  WebSocketConfig cfg;
  cfg.path = "/ws";
  cfg.maxEarlyData = 5;
  cfg.earlyDataHeaderName = "Sec-WebSocket-Protocol";
  auto ws = WebSocketClient(base::Context(), std::move(*raw), cfg, "example.test");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write(std::string("first bytes")));
  server.join();
  EXPECT_EQ(header(seenHead, "Sec-WebSocket-Protocol"),
            base::RawURLEncoding.Encode(std::string_view("first")));
  EXPECT_EQ(frames, (std::vector<std::string>{"first", " bytes"}));
}

TEST(WebSocket, WrongAcceptIsRefused) {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread server([&] {
    auto c = (*l)->Accept(base::Context());
    ASSERT_TRUE(c);
    testing::ReadHead(**c);
    (void)(*c)->Write(
        std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: bogus\r\n\r\n"));
    uint8_t b[1];
    (void)(*c)->Read(b);
  });
  auto raw = netio::Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(raw);
  auto ws = WebSocketClient(base::Context(), std::move(*raw), WebSocketConfig{}, "example.test");
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Message().find("wrong Sec-WebSocket-Accept"), std::string::npos)
      << ws.error().Message();
  server.join();
}

// A head that comes a byte at a time, a folded header and all, is taken:
// each unfinished line is judged by what it may still become.
TEST(WebSocket, AHeadThatComesAByteAtATimeIsTaken) {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread server([&] {
    auto c = (*l)->Accept(base::Context());
    ASSERT_TRUE(c);
    std::string head = testing::ReadHead(**c);
    std::string resp = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Note: one\r\n two\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        acceptFor(header(head, "Sec-WebSocket-Key")));
    for (char ch : resp + frame(0x2, "after")) {
      if (!(*c)->Write(std::string(1, ch))) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    uint8_t b[1];
    (void)(*c)->Read(b);
  });
  auto raw = netio::Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(raw);
  auto ws = WebSocketClient(base::Context(), std::move(*raw), WebSocketConfig{}, "example.test");
  ASSERT_TRUE(ws) << ws.error().Message();
  uint8_t buf[16];
  ASSERT_TRUE(netio::ReadFull(**ws, std::span(buf, 5)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "after");
  (void)(*ws)->Close();
  server.join();
}

// A server that answers anything but a switch to WebSocket fails the
// handshake as soon as its answer shows it, saying what came (quoted: the
// text goes into logs), however long the server then keeps still.
TEST(WebSocket, AnswersOtherThanASwitchFailAtOnce) {
  struct {
    const char* name;
    std::string says;
    std::string want;
  } cases[] = {
      {"an SSH server", "SSH-2.0-OpenSSH_9.2\r\n",
       R"(the server answered "SSH-2.0-OpenSSH_9.2\r\n", not HTTP)"},
      {"a TLS alert", std::string("\x15\x03\x01\x00\x02\x02\x46", 7),
       R"(the server answered "\x15\x03\x01\x00\x02\x02F", not HTTP)"},
      {"terminal escapes", "\x1b[31mforged\x7f line\x1b[0m",
       R"(the server answered "\x1b[31mforged\x7f line\x1b[0m", not HTTP)"},
      {"a refusal whose head never ends", "HTTP/1.1 403 Forbidden\r\nServer: x\r\n",
       R"(the server answered "HTTP/1.1 403 Forbidden")"},
      {"a status line without end", "HTTP/1.1 " + std::string(3000, 'x'),
       R"(the server answered "HTTP/1.1 xxxxx)"},
      // A switch whose head never ends: frames follow the status line.
      {"a switch and then frames", "HTTP/1.1 101 Switching Protocols\r\n\x82\x05hello",
       R"(the server answered "HTTP/1.1 101 Switching Protocols" and then "\x82\x05hello", not a header)"},
      {"a switch, a header and then frames",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\x82\x05hello",
       R"(and then "\x82\x05hello", not a header)"},
      {"a header line without a colon",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection Upgrade\r\n",
       R"(and then "Connection Upgrade", not a header)"},
      {"a head that starts folded", "HTTP/1.1 101 Switching Protocols\r\n  Upgrade: websocket\r\n",
       R"(and then "  Upgrade: websocket", not a header)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    bool clientWaited = false;
    std::thread server([&] {
      auto s = (*l)->Accept(base::Context());
      ASSERT_TRUE(s);
      testing::ReadHead(**s);
      ASSERT_TRUE((*s)->Write(c.says));
      // Keeps still until the client gives up.
      (void)(*s)->SetReadDeadline(base::RealClock().Now() + base::seconds(5));
      uint8_t b[1];
      auto n = (*s)->Read(b);
      clientWaited = !n && base::Is(n.error(), netio::ErrTimeout);
    });
    auto raw = netio::Dial(base::Context(), "tcp", (*l)->Addr().address);
    ASSERT_TRUE(raw);
    auto ws = WebSocketClient(base::Context(), std::move(*raw), WebSocketConfig{}, "example.test");
    ASSERT_FALSE(ws);
    std::string text = ws.error().Message();
    server.join();
    EXPECT_FALSE(clientWaited) << "the client waited for more";
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    std::erase_if(text, [](char ch) { return ch == '"' || ch == '\\'; });
    EXPECT_EQ(base::Quote(text), "\"" + text + "\"") << "unquoted bytes in the error";
  }
}

}  // namespace
}  // namespace proxy
