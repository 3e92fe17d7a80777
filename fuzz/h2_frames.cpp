// HTTP/2 frames from the peer, on either side of a session. The first byte
// picks the side: even, our server reads a client (preface, SETTINGS,
// HEADERS with HPACK, DATA, WINDOW_UPDATE, RST_STREAM, GOAWAY...); odd, our
// client, having sent one GET, reads a server. The rest is the peer's bytes,
// then the end of the stream; the session ends, it never crashes or hangs.
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"
#include "lib/base/clock.h"
#include "lib/netio/http2.h"

FUZZ_ENTRY {
  if (size == 0) return 0;
  std::string peer(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string sent;
  size_t piece = size_t(data[0] >> 1) * 8 + 1;
  auto conn = std::make_unique<fuzz::MemConn>(peer, piece, &sent);
  if ((data[0] & 1) == 0) {
    auto s =
        netio::H2Session::Server(std::move(conn), [](netio::H2StreamPtr st, netio::H2Head head) {
          netio::Header h;
          h.Set("content-type", "text/plain");
          (void)st->Respond(head.status ? 400 : 200, h);
          (void)st->Write(std::string_view("ok"));
          (void)st->Close();
        });
    if (s) (*s)->Wait();
    return 0;
  }
  auto s = netio::H2Session::Client(std::move(conn));
  if (!s) return 0;
  netio::H2Head head;
  head.method = "GET";
  head.scheme = "https";
  head.authority = "fuzz.test";
  head.path = "/";
  if (auto st = (*s)->Open(head, true)) {
    auto ctx = base::WithTimeout(base::Context::Background(), base::seconds(5));
    if (auto resp = (*st)->AwaitResponse(ctx.first)) {
      uint8_t buf[1024];
      while (auto n = (*st)->Read(buf)) {
        if (*n == 0) break;
      }
    }
    ctx.second();
  }
  (*s)->Close();
  (*s)->Wait();
  return 0;
}
