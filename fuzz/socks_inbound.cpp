// The proxy engine's SOCKS5 inbound: a client's bytes over loopback
// (greeting, the optional login, CONNECT, UDP ASSOCIATE, BIND, any address
// form), then the end of its sending side; the answer is read to the end.
// The first byte picks whether the inbound asks for a login and whether the
// route is a protocol answered before its dial; the rest is the client. Dials reach a stand-in that answers a few bytes, and never for
// an empty host.
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"
#include "lib/base/clock.h"
#include "lib/netio/socket.h"
#include "lib/proxy/socks_inbound.h"

FUZZ_ENTRY {
  if (size == 0) return 0;
  static const proxy::Logger quiet(proxy::LogLevel::kNone);
  proxy::InboundConfig cfg;
  cfg.tag = "socks";
  cfg.protocol = "socks";
  cfg.udp = true;
  if (data[0] & 1) cfg.accounts.push_back({"user", "secret"});
  proxy::InboundEnv env;
  bool early = data[0] & 2;
  env.dial = [early](const base::Context&, const proxy::RouteRequest& r,
                     const proxy::InboundEnv::RouteFn& onRoute) -> base::Result<netio::ConnPtr> {
    // An empty host names no destination; a dialer may read it as this machine.
    FUZZ_CHECK(!r.dest.host.empty() && r.dest.host != ".", "a dial to no host");
    if (onRoute) onRoute(early ? "vless" : "freedom");
    return std::make_unique<fuzz::MemConn>("HTTP/1.1 200 OK\r\n\r\n", 5, nullptr);
  };
  env.registry = std::make_shared<proxy::ConnRegistry>();
  env.clock = &base::RealClock();
  env.log = &quiet;
  auto in = proxy::SocksInbound::Start(cfg, env);
  if (!in) std::abort();
  auto c = netio::Dial(base::Context::Background(), "tcp", (*in)->Addr().address);
  if (!c) std::abort();
  (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(8));
  if (size > 1) (void)(*c)->Write(fuzz::Text(data + 1, size - 1));
  (void)(*c)->CloseWrite();
  uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
  }
  (void)(*c)->Close();
  env.registry->CloseAll();
  (*in)->Close();
  return 0;
}
