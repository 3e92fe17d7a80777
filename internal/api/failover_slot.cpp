// The domain failover's slot at the top of the chain, for a client of the
// site's own address. Until the failover fills it, requests pass through and
// every answer that is not a gateway-down status goes to the policy-revision
// notice; the current site is the build's primary address.
#include "internal/api/internal.h"
#include "lib/base/text.h"

namespace jux::api {

bool gatewayDown(int status) {
  return status == 502 || status == 504 || (status >= 520 && status <= 524);
}

base::Result<netio::Response> failoverTransport::RoundTrip(const netio::Request& req) {
  auto resp = base->RoundTrip(req);
  if (resp && !gatewayDown(resp->status)) noticePolicyRev(*resp);
  return resp;
}

bool autoBase(std::string_view base) {
  if (base.empty()) return true;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!base.starts_with("https://")) return false;
  base.remove_prefix(8);
  std::string want = base::ToLowerASCII(currentSite().substr(8));
  return base::ToLowerASCII(base) == want;
}

std::string currentSite() { return "https://" JUX_SITE_PRIMARY_DOMAIN; }

}  // namespace jux::api
