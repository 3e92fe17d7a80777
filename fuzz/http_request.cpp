// HTTP/1.1 requests into the server, over loopback: the bytes go in, the
// sending side closes, and whatever comes back is read to the end. What comes
// back is nothing or HTTP responses.
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "lib/base/clock.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"

namespace {

struct Site {
  std::unique_ptr<netio::Server> server;
  Site() {
    netio::ServerOptions o;
    o.read_header_timeout = base::seconds(5);
    o.max_header_bytes = 64 << 10;
    o.max_body_bytes = 64 << 10;
    auto s = netio::Server::Bind("tcp", "127.0.0.1:0", o);
    if (!s) std::abort();
    server = std::move(*s);
    server->Start([](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      w.header().Set("Content-Type", "text/plain");
      w.WriteHeader(r.path == "/missing" ? 404 : 200);
      (void)w.Write(r.method + " " + r.target + " " + std::to_string(r.body.size()));
    });
  }
};

std::string sendAndRead(const Site& site, std::string_view in) {
  auto c = netio::Dial(base::Context::Background(), "tcp", site.server->Addr().address);
  if (!c) std::abort();
  (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(8));
  if (!in.empty()) (void)(*c)->Write(in);
  (void)(*c)->CloseWrite();
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

}  // namespace

FUZZ_ENTRY {
  static Site site;
  std::string out = sendAndRead(site, fuzz::Text(data, size));
  FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 "),
             "the server answered with something that is not HTTP");
  return 0;
}
