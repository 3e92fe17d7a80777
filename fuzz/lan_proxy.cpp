// The LAN proxy's readers: SOCKS5 (greeting, login, request) and the HTTP
// proxy forms (CONNECT and absolute URLs), fed a client's bytes over
// loopback; the client then closes its sending side and reads what comes
// back to the end. Names resolve to a public address, but the root and names
// starting "lan" to local ones, which must never be dialled.
#include <atomic>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"
#include "internal/lanproxy/lanproxy.h"
#include "lib/base/clock.h"
#include "lib/base/ip.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"

namespace {

// Judged here, not by the proxy's own check: no host, the root, a name of
// this machine, or a loopback, private, link-local or unspecified address.
bool local(std::string_view address) {
  auto hp = netio::SplitHostPort(address);
  std::string host = hp ? hp->first : std::string(address);
  while (host.ends_with('.')) host.pop_back();
  if (host.empty() || base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = base::ParseAddr(host);
  if (!ip) return false;
  auto a = ip->Unmap();
  return a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast() || a.IsUnspecified() ||
         a.IsMulticast();
}

}  // namespace

FUZZ_ENTRY {
  using namespace jux::lanproxy;
  std::atomic<bool> localDialled{false};
  netio::Dialer dial = [&](const base::Context&, std::string_view,
                           std::string_view address) -> base::Result<netio::ConnPtr> {
    if (local(address)) localDialled = true;
    return std::make_unique<fuzz::MemConn>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 7,
                                           nullptr);
  };
  Options o;
  o.failDelay = base::Duration::zero();
  o.allowLoopback = true;
  auto s = Start("127.0.0.1:0", "user", "secret", dial, o);
  if (!s) std::abort();
  (*s)->setLookup([](const base::Context&, const netio::Dialer&, std::string_view,
                     std::string_view host) -> base::Result<std::vector<base::IPAddr>> {
    // A lying resolver: the root and names starting "lan" are local.
    if (host.empty() || host == ".")
      return std::vector<base::IPAddr>{base::IPAddr::V4(127, 0, 0, 1)};
    if (host.starts_with("lan")) return std::vector<base::IPAddr>{base::IPAddr::V4(192, 168, 7, 7)};
    return std::vector<base::IPAddr>{base::IPAddr::V4(203, 0, 113, 5)};
  });
  auto c = netio::Dial(base::Context::Background(), "tcp", (*s)->Addr());
  if (!c) std::abort();
  (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(8));
  if (size) (void)(*c)->Write(fuzz::Text(data, size));
  (void)(*c)->CloseWrite();
  uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
  }
  FUZZ_CHECK(!localDialled, "a local destination was dialled");
  (void)(*s)->Close();
  return 0;
}
