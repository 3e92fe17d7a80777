// The proxy the environment names: HTTPS_PROXY for https addresses,
// HTTP_PROXY for http ones, NO_PROXY for exceptions; loopback hosts never go
// through it. The tunnel is opened with CONNECT over a connection of the site
// dial, so the proxy itself is reached the way the site would be.
#include <cstdlib>

#include "internal/api/internal.h"
#include "internal/resolve/resolve.h"
#include "lib/base/base64.h"
#include "lib/base/text.h"

namespace jux::api {

namespace {

// The context key under which proxyTransport hands the chosen proxy to the dial.
const int kProxyKey = 0;

std::string envValue(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

bool isLoopback(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = base::ParseAddr(host);
  return ip && ip->IsLoopback();
}

// One NO_PROXY entry against host and port: "*", an IP, a CIDR range, or a
// domain that also covers its subdomains ("example.com", ".example.com"),
// each optionally with ":port".
bool noProxyMatch(std::string_view entry, std::string_view host, std::string_view port) {
  entry = base::TrimSpace(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (auto pfx = base::ParsePrefix(entry)) {
    auto ip = base::ParseAddr(host);
    return ip && pfx->Contains(*ip);
  }
  std::string name(entry);
  std::string wantPort;
  if (!base::ParseAddr(entry)) {
    if (auto hp = base::SplitHostPort(entry)) {
      name = hp->first;
      wantPort = hp->second;
    }
  }
  if (!wantPort.empty() && wantPort != port) return false;
  if (auto ip = base::ParseAddr(name)) {
    auto h = base::ParseAddr(host);
    return h && *h == *ip;
  }
  std::string h = base::ToLowerASCII(host);
  std::string n = base::ToLowerASCII(name);
  if (n.starts_with("*.")) n = n.substr(1);
  if (n.starts_with(".")) return h.ends_with(n) || h == n.substr(1);
  return h == n || h.ends_with("." + n);
}

}  // namespace

envProxy envProxyNow() {
  return {envValue("HTTPS_PROXY", "https_proxy"), envValue("HTTP_PROXY", "http_proxy"),
          envValue("NO_PROXY", "no_proxy")};
}

std::optional<std::string> proxyFor(const netio::URL& target, const envProxy& env) {
  const std::string& raw = target.scheme == "https" ? env.https : env.http;
  if (raw.empty() || isLoopback(target.host)) return std::nullopt;
  std::string port = target.port.empty() ? (target.scheme == "https" ? "443" : "80") : target.port;
  for (const std::string& entry : base::Split(env.noProxy, ",")) {
    if (noProxyMatch(entry, target.host, port)) return std::nullopt;
  }
  // A bare "host:port" means an http proxy.
  return raw.find("://") == std::string::npos ? "http://" + raw : raw;
}

base::Result<netio::ConnPtr> dialConnect(const base::Context& ctx, const DialFunc& dial,
                                         const std::string& proxyURL, std::string_view address) {
  // scheme "://" [user:password "@"] host [":" port] ["/"...]
  size_t sep = proxyURL.find("://");
  std::string_view scheme = std::string_view(proxyURL).substr(0, sep);
  std::string_view rest = std::string_view(proxyURL).substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string_view userinfo;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  if (!base::EqualFoldASCII(scheme, "http")) {
    return base::Fail(base::Errorf("api: прокси {}: нужен http://", rest));
  }
  auto hp = base::SplitHostPort(rest);
  std::string hostport = hp ? std::string(rest) : base::JoinHostPort(rest, "80");
  ASSIGN_OR_RETURN(netio::ConnPtr conn, dial(ctx, "tcp", hostport));
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", address);
  if (!userinfo.empty()) {
    req += "Proxy-Authorization: Basic " + base::Base64Encode(userinfo) + "\r\n";
  }
  req += "\r\n";
  if (auto w = conn->Write(req); !w) return base::Fail(w.error());
  // The reply's head, byte by byte so that nothing of the tunnel is taken.
  std::string head;
  uint8_t b = 0;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 8192)
      return base::Fail(base::Errorf("api: прокси {}: слишком длинный ответ", hostport));
    auto n = conn->Read(std::span<uint8_t>(&b, 1));
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      return base::Fail(base::Errorf("api: прокси {} закрыл соединение", hostport));
    }
    head.push_back(static_cast<char>(b));
  }
  std::string_view status = std::string_view(head).substr(0, head.find("\r\n"));
  auto parts = base::Fields(status);
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.") || parts[1] != "200") {
    return base::Fail(base::Errorf("api: прокси {} отказал: {}", hostport, status));
  }
  return conn;
}

base::Result<netio::Response> proxyTransport::RoundTrip(const netio::Request& req) {
  auto proxy = proxyFor(req.url, env);
  if (!proxy) return base->RoundTrip(req);
  netio::Request r = req;
  r.ctx = req.ctx.WithValue(&kProxyKey, *proxy);
  return base->RoundTrip(r);
}

base::Result<netio::ConnPtr> siteDial(const base::Context& ctx, std::string_view network,
                                      std::string_view address) {
  DialFunc hook = SiteDialHook;
  if (!hook) hook = resolve::DialContext;
  if (const std::any* v = ctx.Value(&kProxyKey)) {
    if (const std::string* proxy = std::any_cast<std::string>(v)) {
      return dialConnect(ctx, hook, *proxy, address);
    }
  }
  return hook(ctx, network, address);
}

}  // namespace jux::api
