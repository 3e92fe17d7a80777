// What every route of the local API shares: the guard in front of each
// "/api/" route, the JSON reply writer, the mapping of failures to statuses,
// and the core routes (status, profiles, connect, disconnect, switch, live
// flows, own servers, visit history) over the backend the service hands in.
//
// The service owns the HTTP server and its router; it serves with
// LocalServerOptions, so that the guard decides on the header alone before
// any body is read and answers an oversized request in the API's own words,
// and a burst of clients takes a bounded number of tasks and buffers. Handlers keep no state between requests; requests run
// concurrently, one per connection task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiserver/status.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/text.h"
#include "lib/netio/http_server.h"

namespace jux::apiserver {

// The token requests must carry at this moment; asked on every request.
using TokenFunc = std::function<std::string()>;

// The largest request body: declared larger is refused, read larger fails.
inline constexpr uint64_t kMaxBodyBytes = 8 << 20;

// ---- the guard ----

// The HTTP server's options for the local API: bodies read through the
// guard within kMaxBodyBytes, the header within 10 s, a bounded pool of
// request tasks and a bound on the connections held.
netio::ServerOptions LocalServerOptions();

// In order: one Host (else 400), naming loopback (else 403 {}), a non-empty
// Origin is an http(s) URL naming loopback (else 403 {}), "X-Jux-Token"
// equals the current non-empty token, compared in constant time (else 401
// {}), the declared length is at most kMaxBodyBytes (else 413). Only then is
// the body read; one that does not arrive whole within kMaxBodyBytes is 413
// (past the cap) or 400 (cut short), and the handler never runs.
netio::Handler Guard(TokenFunc token, netio::Handler next);
// A loopback address or "localhost", with or without a port or brackets.
bool loopbackHost(std::string_view host);
// An http or https URL whose host passes loopbackHost.
bool loopbackOrigin(std::string_view origin);
// Anything but a POST gets 405 {"error": "нужен POST"}; install inside the
// guard (Guard(token, postOnly(h))) so that its checks come first.
netio::Handler postOnly(netio::Handler next);

// The first JSON value of the request's body into out.
template <class T>
base::Status decodeBody(const netio::ServerRequest& r, T& out) {
  if (r.body_error) return base::Fail(r.body_error);
  return base::DecodeFirstJSON(r.body, out);
}

// As decodeBody, but a body of nothing or white space leaves out as it is
// and passes: for routes whose every field may be left out.
template <class T>
base::Status decodeOptionalBody(const netio::ServerRequest& r, T& out) {
  if (!r.body_error && base::TrimSpace(r.body).empty()) return base::Ok();
  return decodeBody(r, out);
}

// ---- replies ----

// A reply built as a map: its keys come out sorted.
using Obj = std::map<std::string, base::Json>;

// v as JSON, null when it cannot be encoded.
template <class T>
base::Json jsonOf(const T& v) {
  base::Json j;
  if (!base::ToJSONValue(v, j)) return nullptr;
  return j;
}

void writeJSONText(netio::ResponseWriter& w, int status, const std::string* text);

// "Content-Type" application/json; charset=utf-8, "Cache-Control" no-store,
// the status, then v and a line break. Records keep their declared key
// order. A failure to encode leaves the body empty; one to write is ignored.
template <class T>
void WriteJSON(netio::ResponseWriter& w, int status, const T& v) {
  base::Json j;
  std::string text;
  bool ok = bool(base::ToJSONValue(v, j));
  if (ok) text = base::EncodeJSON(j) + "\n";
  writeJSONText(w, status, ok ? &text : nullptr);
}

// The Code of the first Error in err's chain when it is not 0, else def.
int errorCode(const base::Error& err, int def);
// The status for a failed call that reached the site: the site client's
// fixed errors, then its refusals with a message (409), then an Error's
// code, else 502.
int siteErrorCode(const base::Error& err);
// The error's text, but a site without the route reads as a feature not
// switched on yet.
std::string siteMessage(const base::Error& err);
// {"error": text} with the status.
void writeError(netio::ResponseWriter& w, int status, const std::string& text);
// A failed call that reached the site: siteErrorCode's status, siteMessage's text.
void writeSiteFailure(netio::ResponseWriter& w, const base::Error& err);

// ---- the backend ----

// The service's side of the core routes. Calls come from many request
// tasks at once; the backend serialises what must be.
class Backend {
 public:
  virtual ~Backend() = default;
  // The name of the profile now in use.
  virtual base::Result<std::string> Connect(const base::Context& ctx,
                                            const ConnectRequest& req) = 0;
  virtual base::Status Disconnect(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<core::Profile>> Profiles(const base::Context& ctx,
                                                            bool refresh) = 0;
  virtual apiserver::Status Status() = 0;
};

// Optional: a backend that offers one of these gets its routes.
class Switcher {
 public:
  virtual ~Switcher() = default;
  virtual base::Result<std::string> Switch(const base::Context& ctx, const std::string& name) = 0;
};
class ConnLister {
 public:
  virtual ~ConnLister() = default;
  virtual std::vector<Conn> Connections() = 0;
};
class OwnLister {
 public:
  virtual ~OwnLister() = default;
  virtual std::vector<OwnServer> OwnServers() = 0;
};
class HistoryLister {
 public:
  virtual ~HistoryLister() = default;
  virtual void ClearHistory() = 0;
  virtual std::vector<Visit> History() = 0;
};

// The context value (true) that marks a profile refresh the user asked
// for: its address is the key.
extern const char userRefreshKey;
bool IsUserRefresh(const base::Context& ctx);

// How long each backend call may take.
inline constexpr base::Duration kConnectLimit = std::chrono::seconds(180);
inline constexpr base::Duration kDisconnectLimit = std::chrono::seconds(30);
inline constexpr base::Duration kProfilesLimit = std::chrono::seconds(30);

// Installs the core routes, each behind Guard(token). The optional
// interfaces are looked for once, now; a path whose interface the backend
// lacks is left to the router's fallback. b must outlive the router.
void Register(netio::ServeMux& mux, TokenFunc token, Backend& b);

netio::Handler HandleStatus(Backend& b);
// On the request's context: a client that leaves ends the fetch.
netio::Handler HandleProfiles(Backend& b);
// Connect, switch and disconnect run detached from the request: a client
// that gives up does not stop them, only their own limits do.
netio::Handler HandleConnect(Backend& b);
netio::Handler HandleDisconnect(Backend& b);
netio::Handler HandleSwitch(Switcher& s);

}  // namespace jux::apiserver
