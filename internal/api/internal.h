// The client's inner steps, shared by the package's files and its tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "lib/base/clock.h"
#include "lib/base/ip.h"
#include "lib/netio/http_client.h"

namespace jux::api {

// The site's busy time and the silence start, in Unix nanoseconds (0: none).
void resetSiteState();
void noteSilent(const base::Error& err);
// Retry-After: seconds or an HTTP date, capped at 300 s; 0 when none or past.
base::Duration retryAfter(std::string_view value, base::Time now);

// The error for a status and body; nil for 2xx.
base::Error statusError(int status, std::string_view body);
// The code and message of the raw "error" member (null when absent).
std::pair<std::string, std::string> siteErrorBody(const base::Json* raw);
base::Status decodeResponse(netio::Response& resp, std::string_view path, const Decoder& answer);

// The redirect policy: at most four redirects, same host, never off https.
base::Status sameOrigin(const netio::Request& next, const std::vector<netio::Request>& via);

void setPolicyRev(netio::Request& req);
void noticePolicyRev(const netio::Response& resp);

// An error recognised as sentinel whose whole text is text (the "%w (%s)"
// forms), optionally wrapping cause after it.
base::Error sentinelWith(const base::Error& sentinel, std::string text,
                         const base::Error& cause = {});
// "%w: %v" with ErrUnavailable.
base::Error unavailable(const base::Error& cause);

// Reads at most n bytes of the body; the body is closed.
base::Result<std::string> readUpTo(netio::Body& body, size_t n);

// Refuses at once while the site is busy; notes silence; takes Retry-After of a 503.
class busyTransport final : public netio::RoundTripper {
 public:
  explicit busyTransport(std::shared_ptr<netio::RoundTripper> base) : base(std::move(base)) {}
  base::Result<netio::Response> RoundTrip(const netio::Request& req) override;
  std::shared_ptr<netio::RoundTripper> base;
};

// Sends a failed body-less GET once more when StallHook says so.
class stallTransport final : public netio::RoundTripper {
 public:
  explicit stallTransport(std::shared_ptr<netio::RoundTripper> base) : base(std::move(base)) {}
  base::Result<netio::Response> RoundTrip(const netio::Request& req) override;
  std::shared_ptr<netio::RoundTripper> base;
};

// The domain failover's place in the chain. Until the failover lands it only
// hands the policy-revision notice every answer that is not a gateway-down status.
class failoverTransport final : public netio::RoundTripper {
 public:
  explicit failoverTransport(std::shared_ptr<netio::RoundTripper> base) : base(std::move(base)) {}
  base::Result<netio::Response> RoundTrip(const netio::Request& req) override;
  std::shared_ptr<netio::RoundTripper> base;
};

// The proxy settings of the environment, read when a client is made.
struct envProxy {
  std::string https;    // HTTPS_PROXY
  std::string http;     // HTTP_PROXY
  std::string noProxy;  // NO_PROXY
};
envProxy envProxyNow();
// The proxy address for a request's URL, or none.
std::optional<std::string> proxyFor(const netio::URL& target, const envProxy& env);
// A tunnel to address through an http proxy, opened with CONNECT over dial.
base::Result<netio::ConnPtr> dialConnect(const base::Context& ctx, const DialFunc& dial,
                                         const std::string& proxyURL, std::string_view address);
// The dial of the HTTP transport: SiteDialHook, through the proxy that
// proxyTransport chose for the request.
base::Result<netio::ConnPtr> siteDial(const base::Context& ctx, std::string_view network,
                                      std::string_view address);

// Innermost layer: marks each request with the environment's proxy for it.
class proxyTransport final : public netio::RoundTripper {
 public:
  proxyTransport(envProxy env, std::shared_ptr<netio::RoundTripper> base)
      : env(std::move(env)), base(std::move(base)) {}
  base::Result<netio::Response> RoundTrip(const netio::Request& req) override;
  envProxy env;
  std::shared_ptr<netio::RoundTripper> base;
};

// Whether a client of this base gets the failover layer.
bool autoBase(std::string_view base);
// 502, 504 and 520 to 524.
bool gatewayDown(int status);
// The current site address.
std::string currentSite();

// ---- the subscription's headers ----
std::string decodeHeader(std::string_view value);
std::optional<base::Time> parseUntil(std::string_view value);
std::optional<std::map<std::string, std::vector<std::string>>> relaysHeader(std::string_view value);
std::optional<NetInfo> netHeader(std::string_view value);
std::optional<SpecialQuota> specialHeader(std::string_view value);
std::vector<OwnServer> ownHeader(std::string_view value);
std::vector<std::string> scoutHeader(std::string_view value);
// The resolver's seed; the default is the resolver's Seed (tests watch it).
extern std::function<void(const std::string& name, const std::vector<base::IPAddr>& addrs)>
    seedHook;
void seedNodeIPs(std::string_view value);

}  // namespace jux::api
