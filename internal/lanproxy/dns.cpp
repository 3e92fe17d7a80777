// Name lookup for the proxy's clients: DNS over TCP (two-byte length prefix)
// to one server, every connection dialled through the node's path, so names
// resolve as the node sees them and nothing leaks past the tunnel.

#include "internal/lanproxy/lanproxy.h"
#include "lib/base/rand.h"
#include "lib/dns/dns.h"

namespace jux::lanproxy {

namespace {

// Each call dials its own connection, sends one question and closes. A reply with code 0 and no
// matching record gives an empty list, not an error; lookupVia decides what that means.
base::Result<std::vector<base::IPAddr>> ask(const base::Context& ctx, const netio::Dialer& d,
                                            std::string_view server, std::string_view name,
                                            uint16_t qtype) {
  auto bad = base::Error::New("lanproxy: неверное имя");
  auto n = dns::ParseName(name);
  // A name that parses to no labels is refused here, before any connection is dialled.
  if (!n || n->labels.empty()) return base::Fail(bad);
  auto q = dns::NewQuery(name, qtype, static_cast<uint16_t>(base::ThreadRandom()()));
  if (!q) return base::Fail(bad);
  ASSIGN_OR_RETURN(netio::ConnPtr dialed, d(ctx, "tcp", server));
  std::shared_ptr<netio::Conn> c(std::move(dialed));
  auto reply = dns::ExchangeTCP(ctx, c, *q);
  (void)c->Close();
  if (!reply) {
    if (!base::As<dns::BadReply>(reply.error())) return base::Fail(reply.error());
    return base::Fail(base::Error::New("lanproxy: испорченный ответ DNS").Wrap(reply.error()));
  }
  int rcode = reply->header.Rcode();
  if (rcode == dns::kRcodeNameError) return base::Fail(base::Error::New("no such host"));
  if (rcode != 0) return base::Fail(base::Errorf("lanproxy: сервер DNS ответил кодом {}", rcode));
  std::vector<base::IPAddr> out;
  for (const dns::Record& r : reply->answers) {
    // An answer may also hold other records, such as the CNAME leading to the address; they are
    // skipped.
    if (r.type == qtype && (r.type == dns::kTypeA || r.type == dns::kTypeAAAA)) {
      out.push_back(r.addr);
    }
  }
  return out;
}

}  // namespace

// One family is enough: if A fails but AAAA gives addresses, those are returned and the error is
// dropped. IPv4 addresses come first. When both fail, the A error is reported.
base::Result<std::vector<base::IPAddr>> lookupVia(const base::Context& ctx, const netio::Dialer& d,
                                                  std::string_view server, std::string_view name) {
  auto v4 = ask(ctx, d, server, name, dns::kTypeA);
  auto v6 = ask(ctx, d, server, name, dns::kTypeAAAA);
  std::vector<base::IPAddr> out;
  if (v4) out = *v4;
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  if (!out.empty()) return out;
  if (!v4) return base::Fail(v4.error());
  if (!v6) return base::Fail(v6.error());
  // Both questions were answered, but neither with an address.
  return base::Fail(base::Error::New("no such host"));
}

}  // namespace jux::lanproxy
