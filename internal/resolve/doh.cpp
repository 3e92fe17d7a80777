// DNS over HTTPS: the public resolvers' JSON form (a GET with the name in the
// query) and RFC 8484's wire form (a POST of the DNS message), the latter for
// the site's own points, whose connections go to a fixed IP.
#include <algorithm>
#include <sstream>

#include "internal/resolve/dns_wire.h"
#include "internal/resolve/resolve.h"
#include "lib/base/json.h"
#include "lib/base/text.h"
#include "lib/base/url.h"
#include "lib/netio/http_client.h"

namespace jux::resolve {
namespace {

std::shared_ptr<netio::Client> newClient(netio::Dialer dial, netio::TLSConfig tls,
                                         base::Clock* clock, bool http2 = false) {
  netio::TransportOptions to;
  to.attempt_http2 = http2;
  to.dial = std::move(dial);
  to.tls = std::move(tls);
  to.clock = clock;
  netio::ClientOptions co;
  co.transport = std::make_shared<netio::Transport>(std::move(to));
  co.timeout = kHTTPTimeout;
  co.clock = clock;
  return std::make_shared<netio::Client>(std::move(co));
}

// At most limit bytes of the body; the rest is not read.
base::Result<std::string> readUpTo(netio::Response& resp, size_t limit) {
  std::string out;
  uint8_t buf[16384];
  while (out.size() < limit) {
    auto n = resp.body->Read(std::span<uint8_t>(buf, std::min(sizeof buf, limit - out.size())));
    if (!n) {
      resp.body->Close();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  resp.body->Close();
  return out;
}

// The first JSON value of text; what follows it is not looked at.
base::Result<base::Json> firstValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  base::Json j;
  try {
    in >> j;
  } catch (const base::Json::exception&) {
    auto whole = base::ParseJSON(text);  // the same fault, in the parser's words
    if (!whole) return base::Fail(whole.error());
    return base::Fail(base::Errorf("json: ответ не разобран"));
  }
  return j;
}

// {"Status": int, "Answer": [{"type": int, "data": text}, ...]}: every
// type-1 answer whose data is an address gives it; null members are empty.
base::Result<Addrs> parseJSONAnswer(std::string_view body) {
  auto j = firstValue(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::Errorf("ответ не объект JSON"));
  if (auto st = j->find("Status"); st != j->end() && !st->is_null() && !st->is_number_integer()) {
    return base::Fail(base::Errorf("поле Status не число"));
  }
  Addrs out;
  auto ans = j->find("Answer");
  if (ans == j->end() || ans->is_null()) return out;
  if (!ans->is_array()) return base::Fail(base::Errorf("поле Answer не список"));
  for (const auto& a : *ans) {
    if (a.is_null()) continue;
    if (!a.is_object()) return base::Fail(base::Errorf("запись Answer не объект"));
    int64_t type = 0;
    std::string data;
    if (auto t = a.find("type"); t != a.end() && !t->is_null()) {
      if (!t->is_number_integer()) return base::Fail(base::Errorf("поле type не число"));
      type = t->get<int64_t>();
    }
    if (auto d = a.find("data"); d != a.end() && !d->is_null()) {
      if (!d->is_string()) return base::Fail(base::Errorf("поле data не текст"));
      data = d->get<std::string>();
    }
    if (type != 1) continue;
    if (auto ip = base::ParseAddr(base::TrimSpace(data)); ip) out.push_back(*ip);
  }
  return out;
}

}  // namespace

LookupFunc dohJSON(std::string base, netio::Dialer dial, netio::TLSConfig tls, base::Clock* clock) {
  auto client = newClient(std::move(dial), std::move(tls), clock);
  return [client, base](const base::Context& ctx, const std::string& name) -> base::Result<Addrs> {
    auto fail = [&](base::Error e) {
      return base::Fail(base::Errorf("resolve: DoH {}", base).Wrap(e));
    };
    auto req = netio::Request::New(ctx, "GET", base + base::QueryEscape(name));
    if (!req) return fail(req.error());
    req->header.Set("accept", "application/dns-json");
    auto resp = client->Do(std::move(*req));
    if (!resp) return fail(resp.error());
    auto body = readUpTo(*resp, kJSONLimit);
    if (!body) return fail(body.error());
    auto addrs = parseJSONAnswer(*body);
    if (!addrs) return fail(addrs.error());
    return addrs;
  };
}

LookupFunc dohWire(std::string url, base::IPAddr ip,
                   std::function<netio::Dialer(base::Duration)> dialer, netio::TLSConfig tls,
                   base::Clock* clock) {
  // The URL's host is never resolved: every connection goes to ip, at the
  // port the request names. TLS still checks the certificate against the host.
  netio::Dialer connect = dialer(kConnectTimeout);
  netio::Dialer toIP = [connect, ip](const base::Context& ctx, std::string_view,
                                     std::string_view address) -> base::Result<netio::ConnPtr> {
    ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(address));
    return connect(ctx, "tcp", base::JoinHostPort(ip.String(), hp.second));
  };
  auto client = newClient(std::move(toIP), std::move(tls), clock, /*http2=*/true);
  return [client, url](const base::Context& ctx, const std::string& name) -> base::Result<Addrs> {
    auto query = buildQuery(name, 0);
    if (!query) return base::Fail(query.error());
    auto req = netio::Request::New(ctx, "POST", url, *query);
    if (!req) return base::Fail(req.error());
    req->header.Set("Content-Type", "application/dns-message");
    req->header.Set("Accept", "application/dns-message");
    auto resp = client->Do(std::move(*req));
    if (!resp) return base::Fail(resp.error());
    if (resp->status != 200) {
      resp->body->Close();
      return base::Fail(base::Errorf("doh {}: код {}", url, resp->status));
    }
    // Whatever its content type: TLS already proved the point's host, and a
    // body that is no DNS message fails to decode.
    auto body = readUpTo(*resp, kWireLimit);
    if (!body) return base::Fail(base::Errorf("doh {}", url).Wrap(body.error()));
    auto ans = parseAnswer(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body->data()), body->size()));
    if (!ans) return base::Fail(base::Errorf("doh {}", url).Wrap(ans.error()));
    return ans->a;
  };
}

}  // namespace jux::resolve
