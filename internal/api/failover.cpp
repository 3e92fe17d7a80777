/*
 * Sends requests for registry sites to the current address and to another one when that fails;
 * requests for other hosts pass straight through. RoundTrip decides, using siteOf to name where a
 * request went and moved to readdress a copy. The domain store gets clients built over the inner
 * transport, so its own fetches do not enter this layer again.
 */
#include "internal/api/failover.h"

#include "internal/api/internal.h"
#include "internal/domains/domains.h"
#include "lib/base/text.h"

namespace jux::api {

std::string siteOf(const netio::URL& url) {
  return "https://" + base::ToLowerASCII(url.HostHeader());
}

netio::Request moved(const netio::Request& req, std::string_view site) {
  netio::Request out = req;
  std::string_view host = site;
  if (host.starts_with("https://")) host.remove_prefix(8);
  out.url.scheme = "https";
  if (auto u = netio::URL::Parse("https://" + std::string(host) + "/")) {
    out.url.host = u->host;
    out.url.port = u->port;
  }
  out.host.clear();
  return out;
}

std::shared_ptr<netio::Client> storeClient(std::shared_ptr<netio::RoundTripper> rt) {
  netio::ClientOptions co;
  co.transport = std::move(rt);
  co.timeout = kFailoverFetchTimeout;
  return std::make_shared<netio::Client>(std::move(co));
}

std::string currentSite() { return domains::Current(); }

bool gatewayDown(int status) {
  // 500 and 503 are left out, so they count as answers from a working site.
  return status == 502 || status == 504 || (status >= 520 && status <= 524);
}

bool autoBase(std::string_view base) {
  if (base.empty()) return true;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!base.starts_with("https://")) return false;
  base.remove_prefix(8);
  return domains::IsSite(base);
}

base::Result<netio::Response> failoverTransport::RoundTrip(const netio::Request& in) {
  if (!domains::IsSite(in.url.HostHeader())) return base->RoundTrip(in);

  // Request bodies are kept whole, so every request can be sent again.
  netio::Request req = in;
  std::string cur = domains::Current();
  if (siteOf(req.url) != cur) req = moved(req, cur);

  auto resp = base->RoundTrip(req);
  std::string sent = siteOf(req.url);

  // A site other than the primary may refuse writes; the request then goes once to the primary,
  // and that answer is final.
  if (resp && resp->status == 405 && req.method != "GET" && sent != domains::Primary()) {
    netio::Request again = moved(req, domains::Primary());
    resp->body->Close();
    return base->RoundTrip(again);
  }

  if (resp && !gatewayDown(resp->status)) {
    noticePolicyRev(*resp);
    if (std::string v = resp->header.Get("x-jux-domains"); !v.empty()) {
      domains::Notice(v, storeClient(base));
    }
    domains::Refresh(storeClient(base));
    if (sent != domains::Primary()) domains::ProbeBack(storeClient(base));
    return resp;
  }

  // A cancelled request also looks like a failure, but it must not change the site.
  if (!req.ctx.Done()) {
    auto [addr, ok] = domains::Failover(req.ctx, storeClient(base), sent);
    if (ok && !addr.empty()) {
      if (resp) resp->body->Close();
      return base->RoundTrip(moved(req, addr));
    }
  }
  // With no other address the first failure or gateway answer is returned, its body still open.
  return resp;
}

}  // namespace jux::api
