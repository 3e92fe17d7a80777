// The race's plain sources: the operating system's resolver and DNS over TCP.
#include <netdb.h>
#include <sys/socket.h>


#include "internal/resolve/dns_wire.h"
#include "internal/resolve/resolve.h"
#include "lib/base/chan.h"
#include "lib/base/rand.h"
#include "lib/base/task.h"

namespace jux::resolve {
namespace {

uint16_t randomID() {
  return static_cast<uint16_t>(base::ThreadRandom()());
}

base::Result<Addrs> getaddrinfo4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return base::Fail(base::Errorf("resolve: системный DNS: {}: {}", name, gai_strerror(rc)));
  }
  Addrs out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto ap = base::FromSockaddr(ai->ai_addr, ai->ai_addrlen); ap) {
      if (std::find(out.begin(), out.end(), ap->Addr()) == out.end()) out.push_back(ap->Addr());
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

LookupFunc systemLookup() {
  return [](const base::Context& ctx, const std::string& name) -> base::Result<Addrs> {
    auto host = queryName(name);
    if (!host) return base::Fail(host.error());
    std::string h = *host;
    if (h.size() > 1) h.pop_back();  // getaddrinfo takes the name without the root dot
    // getaddrinfo cannot be cancelled: it runs on a task of its own that only
    // touches the shared channel, and the caller leaves when ctx ends.
    auto out = std::make_shared<base::Chan<std::shared_ptr<base::Result<Addrs>>>>(1);
    base::Go([out, h] { out->TrySend(std::make_shared<base::Result<Addrs>>(getaddrinfo4(h))); });
    auto r = out->Recv(ctx);
    if (!r) return base::Fail(base::Errorf("resolve: системный DNS: {}", name).Wrap(ctx.Err()));
    return **r;
  };
}

LookupFunc tcpDNS(std::string server, std::function<netio::Dialer(base::Duration)> dialer) {
  return [server, dialer](const base::Context& ctx,
                          const std::string& name) -> base::Result<Addrs> {
    auto fail = [&](base::Error e) {
      return base::Fail(base::Errorf("resolve: DNS через TCP {}", server).Wrap(e));
    };
    auto query = buildQuery(name, randomID());
    if (!query) return fail(query.error());
    auto dialed = dialer(kConnectTimeout)(ctx, "tcp", server);
    if (!dialed) return fail(dialed.error());
    std::shared_ptr<netio::Conn> conn(std::move(*dialed));
    auto reply = dns::ExchangeTCP(
        ctx, conn,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(query->data()), query->size()));
    (void)conn->Close();
    if (!reply) return fail(reply.error());
    // The response code is not looked at: a refusal simply has no addresses.
    Addrs out;
    for (const dns::Record& r : reply->answers) {
      if (r.type == dns::kTypeA) out.push_back(r.addr);
    }
    return out;
  };
}

}  // namespace jux::resolve
