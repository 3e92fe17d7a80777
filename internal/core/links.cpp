#include "internal/core/links.h"

#include <charconv>

#include "lib/base/base64.h"
#include "lib/base/ip.h"
#include "lib/base/text.h"
#include "lib/base/url.h"
#include "lib/base/utf8.h"

namespace jux::core {
namespace {

using base::Json;

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The "fm" parameter as a JSON object, when it is one.
std::optional<Json> finalMask(const base::Values& q) {
  std::string fm = q.Get("fm");
  if (fm.empty()) return std::nullopt;
  auto j = base::ParseJSON(fm);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

bool isIPLiteral(std::string_view s) { return base::ParseAddr(s).has_value(); }

// The TLS settings shared by VLESS over TLS, Hysteria2 and Trojan.
Json tlsSettings(const base::Values& q, std::string_view host) {
  Json t = Json::object();
  std::string sni = q.Get("sni");
  std::string name = blank(sni) ? std::string(host) : sni;
  t["serverName"] = isIPLiteral(name) ? std::string() : name;
  if (std::string fp = q.Get("fp"); !fp.empty()) t["fingerprint"] = fp;
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) t["alpn"] = base::Split(alpn, ",");
  for (const char* key : {"pcs", "pinnedPeerCertSha256", "pinSHA256"}) {
    std::string v = q.Get(key);
    if (!blank(v)) {
      t["pinnedPeerCertSha256"] = v;
      break;
    }
  }
  if (std::string vcn = q.Get("vcn"); !vcn.empty()) t["verifyPeerCertByName"] = vcn;
  return t;
}

struct LinkParts {
  base::URL url;
  base::Values query;
  std::string host;
  int64_t port = 0;
};

base::Result<Profile> vlessProfile(const LinkParts& l) {
  const base::Values& q = l.query;
  std::string id = l.url.User ? l.url.User->Username : "";
  if (id.empty()) return base::Fail(base::Error::New("core: в ссылке vless нет идентификатора"));
  std::string network = q.Get("type");
  if (blank(network)) network = "tcp";
  Json stream = Json::object();
  stream["network"] = network;
  std::string security = q.Get("security");
  if (security == "tls") {
    stream["security"] = "tls";
    stream["tlsSettings"] = tlsSettings(q, l.host);
  } else if (security == "reality") {
    stream["security"] = "reality";
    Json r = Json::object();
    r["serverName"] = q.Get("sni");
    r["publicKey"] = q.Get("pbk");
    r["shortId"] = q.Get("sid");
    std::string fp = q.Get("fp");
    r["fingerprint"] = blank(fp) ? std::string("chrome") : fp;
    if (std::string spx = q.Get("spx"); !spx.empty()) r["spiderX"] = spx;
    stream["realitySettings"] = std::move(r);
  }
  auto pathOrRoot = [&] {
    std::string path = q.Get("path");
    return blank(path) ? std::string("/") : path;
  };
  if (network == "ws") {
    stream["wsSettings"] = Json{{"path", pathOrRoot()}, {"host", q.Get("host")}};
  } else if (network == "grpc") {
    stream["grpcSettings"] =
        Json{{"serviceName", q.Get("serviceName")}, {"multiMode", q.Get("mode") == "multi"}};
  } else if (network == "xhttp" || network == "splithttp") {
    Json x = Json{{"path", pathOrRoot()}, {"host", q.Get("host")}};
    if (std::string mode = q.Get("mode"); !mode.empty()) x["mode"] = mode;
    if (std::string extra = q.Get("extra"); !extra.empty()) {
      auto e = base::ParseJSON(extra);
      if (e && e->is_object() && !e->empty()) x["extra"] = std::move(*e);
    }
    stream["xhttpSettings"] = std::move(x);
  }
  if (auto fm = finalMask(q)) stream["finalmask"] = std::move(*fm);

  Json user = Json::object();
  user["id"] = id;
  std::string encryption = q.Get("encryption");
  user["encryption"] = blank(encryption) ? std::string("none") : encryption;
  if (std::string flow = q.Get("flow"); !flow.empty()) user["flow"] = flow;

  Json server = Json::object();
  server["address"] = l.host;
  server["port"] = l.port;
  server["users"] = Json::array({std::move(user)});
  Json out = Json::object();
  out["tag"] = "proxy";
  out["protocol"] = "vless";
  out["settings"] = Json{{"vnext", Json::array({std::move(server)})}};
  out["streamSettings"] = std::move(stream);
  ASSIGN_OR_RETURN(Profile p, buildProfile(l.url.Fragment, "vless", network, l.host, l.port, out));
  p.PQ = encryption.starts_with("mlkem768");
  return p;
}

base::Result<Profile> hysteriaProfile(const LinkParts& l) {
  const base::Values& q = l.query;
  std::string auth;
  if (l.url.User) {
    auth = l.url.User->Username;
    if (l.url.User->PasswordSet && !l.url.User->Password.empty())
      auth += ":" + l.url.User->Password;
  }
  if (auth.empty()) return base::Fail(base::Error::New("core: в ссылке hysteria2 нет пароля"));

  Json stream = Json::object();
  stream["network"] = "hysteria";
  stream["security"] = "tls";
  stream["hysteriaSettings"] = Json{{"version", 2}, {"auth", auth}};
  stream["tlsSettings"] = tlsSettings(q, l.host);

  if (base::EqualFoldASCII(q.Get("obfs"), "salamander")) {
    for (const char* key : {"obfs-password", "obfsPassword", "obfs_password"}) {
      std::string pw = q.Get(key);
      if (blank(pw)) continue;
      Json mask = Json::object();
      mask["type"] = "salamander";
      mask["settings"] = Json{{"password", pw}};
      stream["finalmask"] = Json{{"udp", Json::array({std::move(mask)})}};
      break;
    }
  }
  if (std::string mport = q.Get("mport"); !mport.empty()) {
    if (!stream.contains("finalmask")) stream["finalmask"] = Json::object();
    stream["finalmask"]["quicParams"] =
        Json{{"udpHop", Json{{"ports", mport}, {"interval", "25-45"}}}};
  }
  if (auto fm = finalMask(q)) {
    if (stream.contains("finalmask")) {
      Json& have = stream["finalmask"];
      for (auto& [k, v] : fm->items()) {
        if (!have.contains(k)) have[k] = v;
      }
    } else {
      stream["finalmask"] = std::move(*fm);
    }
  }
  // Keep-alive defaults, where the link did not set them through "fm".
  Json& mask = stream["finalmask"];
  if (!mask.is_object()) mask = Json::object();
  Json& quic = mask["quicParams"];
  if (!quic.is_object()) quic = Json::object();
  if (!quic.contains("keepAlivePeriod")) quic["keepAlivePeriod"] = 10;
  if (!quic.contains("maxIdleTimeout")) quic["maxIdleTimeout"] = 60;

  Json out = Json::object();
  out["tag"] = "proxy";
  out["protocol"] = "hysteria";
  out["settings"] = Json{{"address", l.host}, {"port", l.port}, {"version", 2}};
  out["streamSettings"] = std::move(stream);
  return buildProfile(l.url.Fragment, "hysteria", "hysteria", l.host, l.port, out);
}

base::Result<Profile> trojanProfile(const LinkParts& l) {
  const base::Values& q = l.query;
  std::string password = l.url.User ? l.url.User->Username : "";
  if (password.empty()) return base::Fail(base::Error::New("core: в ссылке trojan нет пароля"));
  std::string network = q.Get("type");
  if (blank(network)) network = "tcp";
  Json server = Json::object();
  server["address"] = l.host;
  server["port"] = l.port;
  server["password"] = password;
  Json stream = Json::object();
  stream["network"] = network;
  stream["security"] = "tls";
  stream["tlsSettings"] = tlsSettings(q, l.host);
  Json out = Json::object();
  out["tag"] = "proxy";
  out["protocol"] = "trojan";
  out["settings"] = Json{{"servers", Json::array({std::move(server)})}};
  out["streamSettings"] = std::move(stream);
  return buildProfile(l.url.Fragment, "trojan", network, l.host, l.port, out);
}

base::Result<Profile> ssProfile(const LinkParts& l) {
  std::string method, password;
  if (l.url.User && l.url.User->PasswordSet) {
    method = l.url.User->Username;
    password = l.url.User->Password;
  } else {
    auto decoded = decodeB64Any(l.url.User ? l.url.User->Username : "");
    if (!decoded) return base::Fail(base::Error::New("core: ss: не разобрать метод и пароль"));
    size_t colon = decoded->find(':');
    method = decoded->substr(0, colon);
    if (colon != std::string::npos) password = decoded->substr(colon + 1);
  }
  if (method.empty() || password.empty())
    return base::Fail(base::Error::New("core: ss: нет метода или пароля"));
  Json server = Json::object();
  server["address"] = l.host;
  server["port"] = l.port;
  server["method"] = method;
  server["password"] = password;
  Json out = Json::object();
  out["tag"] = "proxy";
  out["protocol"] = "shadowsocks";
  out["settings"] = Json{{"servers", Json::array({std::move(server)})}};
  out["streamSettings"] = Json{{"network", "tcp"}};
  return buildProfile(l.url.Fragment, "shadowsocks", "tcp", l.host, l.port, out);
}

base::Result<Profile> awgFromLink(std::string_view link) {
  std::string_view rest = link.substr(std::string_view("jux-awg://").size());
  std::string name;
  std::string_view payload = rest;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto n = base::PathUnescape(rest.substr(hash + 1));
    if (n) name = std::move(*n);
    payload = rest.substr(0, hash);
  }
  std::optional<std::string> conf;
  for (const base::Base64Encoding* enc :
       {&base::RawURLEncoding, &base::URLEncoding, &base::RawStdEncoding, &base::StdEncoding}) {
    if (auto d = enc->Decode(payload)) {
      conf = std::move(*d);
      break;
    }
  }
  if (!conf || base::ToLowerASCII(*conf).find("[interface]") == std::string::npos)
    return base::Fail(base::Error::New("core: jux-awg: внутри не конфиг AmneziaWG"));
  return ParseAWGConf(*conf, base::TrimSpace(name));
}

}  // namespace

base::Result<std::string> decodeB64Any(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (auto d = base::RawURLEncoding.Decode(text)) return d;
  return base::RawStdEncoding.Decode(text);
}

base::Result<Profile> buildProfile(std::string_view name, std::string_view protocol,
                                   std::string_view transport, std::string_view host, int64_t port,
                                   const Json& outbound) {
  std::string text;
  try {
    text = base::EncodeJSON(outbound);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("core: не закодировать outbound: {}", e.what()));
  }
  Profile p;
  p.Name = name.empty() ? fmt::format("{} {}:{}", protocol, host, port) : std::string(name);
  p.Protocol = std::string(protocol);
  p.Address = std::string(host);
  p.Port = port;
  p.Transport = std::string(transport);
  p.Outbound = base::RawJSON{std::move(text)};
  return p;
}

std::string hy2PortList(std::string_view link) {
  std::string lower = base::ToLowerASCII(link);
  if (!lower.starts_with("hysteria2://") && !lower.starts_with("hy2://")) return std::string(link);
  size_t at = link.rfind('@');
  if (at == std::string_view::npos) return std::string(link);
  std::string_view after = link.substr(at + 1);
  size_t end = after.find_first_of("/?#");
  std::string_view hostport = after.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : after.substr(end);
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::string(link);
  bool bracketed = colon > 0 && hostport[colon - 1] == ']';
  if (!bracketed && hostport.find(':') != colon) return std::string(link);
  std::string_view ports = hostport.substr(colon + 1);
  if (ports.find_first_of(",-") == std::string_view::npos) return std::string(link);

  std::string_view first = ports.substr(0, ports.find_first_of(",-"));
  std::string_view rest = tail, frag;
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) {
    rest = tail.substr(0, hash);
    frag = tail.substr(hash);
  }
  std::string out(link.substr(0, at + 1));
  out += hostport.substr(0, colon + 1);
  out += first;
  out += tail.empty() ? std::string_view("/") : rest;
  out += rest.find('?') == std::string_view::npos ? "?" : "&";
  out += "mport=";
  out += base::QueryEscape(ports);
  out += frag;
  return out;
}

std::string ssLegacy(std::string_view link) {
  std::string_view body = link.substr(5);  // after "ss://"
  std::string_view frag;
  if (size_t hash = body.find('#'); hash != std::string_view::npos) {
    frag = body.substr(hash);
    body = body.substr(0, hash);
  }
  if (body.find('@') != std::string_view::npos) return std::string(link);
  auto decoded = decodeB64Any(body);
  if (!decoded) return std::string(link);
  size_t at = decoded->find('@');
  if (at == std::string::npos) return std::string(link);
  return "ss://" + base::RawURLEncoding.Encode(std::string_view(*decoded).substr(0, at)) + "@" +
         decoded->substr(at + 1) + std::string(frag);
}

base::Result<Profile> profileFromLink(std::string_view link) {
  std::string lower = base::ToLowerASCII(link);
  if (lower.starts_with("jux-awg://")) return awgFromLink(link);
  std::string text = hy2PortList(link);
  if (base::ToLowerASCII(text).starts_with("ss://")) text = ssLegacy(text);
  ASSIGN_OR_RETURN(base::URL url, base::ParseURL(text));

  LinkParts l;
  l.host = url.Hostname();
  std::string portText = url.Port();
  if (!portText.empty()) {
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), l.port);
    if (ec != std::errc() || p != portText.data() + portText.size()) l.port = 0;
  }
  if (l.host.empty() || l.port == 0)
    return base::Fail(base::Error::New("core: в ссылке нет адреса или порта"));
  l.query = url.Query();
  l.url = std::move(url);

  const std::string& scheme = l.url.Scheme;  // lower-cased by the parser
  if (scheme == "vless") return vlessProfile(l);
  if (scheme == "hysteria2" || scheme == "hy2") return hysteriaProfile(l);
  if (scheme == "trojan") return trojanProfile(l);
  if (scheme == "ss") return ssProfile(l);
  std::string_view written = std::string_view(text).substr(0, text.find(':'));
  return base::Fail(base::Errorf("core: схема {} не поддерживается", base::Quote(written)));
}

}  // namespace jux::core
