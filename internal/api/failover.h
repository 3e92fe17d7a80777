// The failover layer at the top of the site client's chain: requests to a
// site host go to the current site address, move to another address of the
// signed registry when the current one stops answering, and their answers
// start the registry's notice fetch, its daily refresh and the probe back to
// the primary. The class itself (failoverTransport, over `base`) is declared
// with the chain's other layers in internal.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/netio/http_client.h"

namespace jux::api {

// Limit of the clients handed to the domain store for pings and fetches.
inline constexpr base::Duration kFailoverFetchTimeout = base::seconds(20);

// A copy of req for another site address ("https://host[:port]"): same
// context, path, query, headers and body; the Host override cleared.
netio::Request moved(const netio::Request& req, std::string_view site);

// "https://" and the lower-cased host (with its port) of a request.
std::string siteOf(const netio::URL& url);

// A client that sends through rt with the fetch limit and the usual redirects.
std::shared_ptr<netio::Client> storeClient(std::shared_ptr<netio::RoundTripper> rt);

}  // namespace jux::api
