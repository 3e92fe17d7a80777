// The race's plain sources: the operating system's resolver and DNS over TCP.
#include <netdb.h>
#include <sys/socket.h>

#include <random>

#include "internal/resolve/dns_wire.h"
#include "internal/resolve/resolve.h"
#include "lib/base/chan.h"
#include "lib/base/task.h"

namespace jux::resolve {
namespace {

uint16_t randomID() {
  thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<uint16_t>(gen());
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
  return
      [server, dialer](const base::Context& ctx, const std::string& name) -> base::Result<Addrs> {
        auto fail = [&](base::Error e) {
          return base::Fail(base::Errorf("resolve: DNS через TCP {}", server).Wrap(e));
        };
        uint16_t id = randomID();
        auto query = buildQuery(name, id);
        if (!query) return fail(query.error());
        auto dialed = dialer(kConnectTimeout)(ctx, "tcp", server);
        if (!dialed) return fail(dialed.error());
        std::shared_ptr<netio::Conn> conn(std::move(*dialed));
        uint64_t hook = ctx.OnDone([conn] { (void)conn->Close(); });
        auto exchange = [&]() -> base::Result<std::string> {
          std::string msg;
          msg.push_back(static_cast<char>(query->size() >> 8));
          msg.push_back(static_cast<char>(query->size() & 0xff));
          msg += *query;
          RETURN_IF_ERROR(conn->Write(msg));
          uint8_t lenBuf[2];
          RETURN_IF_ERROR(netio::ReadFull(*conn, lenBuf));
          size_t n = (size_t(lenBuf[0]) << 8) | lenBuf[1];
          std::string body(n, '\0');
          RETURN_IF_ERROR(netio::ReadFull(
              *conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size())));
          return body;
        };
        auto body = exchange();
        ctx.RemoveOnDone(hook);
        (void)conn->Close();
        if (!body) return fail(ctx.Done() ? ctx.Err() : body.error());
        auto ans = parseAnswer(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body->data()), body->size()));
        if (!ans) return fail(ans.error());
        if (auto m = matchAnswer(*ans, name, id); !m) return fail(m.error());
        if (ans->rcode != 0) {
          return fail(base::Errorf("resolve: сервер ответил кодом {}", ans->rcode));
        }
        return ans->a;
      };
}

}  // namespace jux::resolve
