#include <openssl/crypto.h>

#include "internal/apiserver/server.h"
#include "lib/base/ip.h"
#include "lib/base/text.h"
#include "lib/base/url.h"
#include "lib/netio/socket.h"

namespace jux::apiserver {
namespace {

bool sameToken(std::string_view want, std::string_view got) {
  if (want.empty() || want.size() != got.size()) return false;
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace

netio::ServerOptions LocalServerOptions() {
  netio::ServerOptions o;
  o.max_body_bytes = kMaxBodyBytes;
  o.oversize_to_handler = true;
  o.defer_body = true;
  o.read_header_timeout = std::chrono::seconds(10);
  // Enough for every route to run at once, long connects included; the
  // user interface's polls never wait behind a flood.
  o.max_workers = 32;
  o.max_conns = 512;
  return o;
}

bool loopbackHost(std::string_view host) {
  std::string h(host);
  if (auto hp = netio::SplitHostPort(host)) h = hp->first;
  while (h.starts_with('[')) h.erase(0, 1);
  while (h.ends_with(']')) h.pop_back();
  if (base::EqualFoldASCII(h, "localhost")) return true;
  // A zone ("::1%lo") names an interface, not an address of ours.
  if (h.find('%') != std::string::npos) return false;
  auto ip = base::ParseAddr(h);
  return ip && ip->IsLoopback();
}

bool loopbackOrigin(std::string_view origin) {
  auto u = base::ParseURL(origin);
  if (!u) return false;
  if (u->Scheme != "http" && u->Scheme != "https") return false;
  return loopbackHost(u->Host);
}

netio::Handler Guard(TokenFunc token, netio::Handler next) {
  return [token = std::move(token), next = std::move(next)](netio::ResponseWriter& w,
                                                            const netio::ServerRequest& r) {
    // Two Hosts could name two hosts to two readers: neither is trusted.
    if (r.header.Values("Host").size() > 1)
      return WriteJSON(w, 400, Obj{{"error", "некорректный запрос"}});
    if (!loopbackHost(r.host)) return WriteJSON(w, 403, Obj{});
    if (std::string origin = r.header.Get("Origin"); !origin.empty() && !loopbackOrigin(origin))
      return WriteJSON(w, 403, Obj{});
    if (!sameToken(token ? token() : std::string(), r.header.Get("X-Jux-Token")))
      return WriteJSON(w, 401, Obj{});
    auto tooLarge = [&] { WriteJSON(w, 413, Obj{{"error", "слишком большой запрос"}}); };
    if (r.content_length && *r.content_length > kMaxBodyBytes) return tooLarge();
    // Only now is the body taken off the connection, and a handler sees it
    // only when it arrived whole.
    if (r.read_body) {
      auto body = r.read_body();
      if (!body && base::Is(body.error(), netio::ErrBodyTooLarge)) return tooLarge();
      if (!body) return WriteJSON(w, 400, Obj{{"error", "некорректный запрос"}});
      if (body->size() > kMaxBodyBytes) return tooLarge();
      netio::ServerRequest whole = r;
      whole.read_body = nullptr;
      whole.body = std::move(*body);
      return next(w, whole);
    }
    if (r.body_error || r.body.size() > kMaxBodyBytes) return tooLarge();
    next(w, r);
  };
}

netio::Handler postOnly(netio::Handler next) {
  return [next = std::move(next)](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.method != "POST") return WriteJSON(w, 405, Obj{{"error", "нужен POST"}});
    next(w, r);
  };
}

}  // namespace jux::apiserver
