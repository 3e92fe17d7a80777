/*
 * Builds the engine's document as a chain of text-to-text steps. prepareOutbound passes an
 * outbound's text through the socket, gRPC, mux and mask steps, each of which parses it, changes
 * its own keys and encodes it again, or hands the text back as it came. BuildConfig runs that
 * chain for the entry hop, if there is one, and then for the profile's own outbound, and sets the
 * results beside the direct and block outbounds, the inbound and the policy. The functions share
 * no state, and the first error ends the build.
 */
#include "internal/core/document.h"

#include <optional>

#include "lib/base/text.h"

namespace jux::core {
namespace {

using base::Json;

// Both failures open with the same "core: не разобрать outbound", and the cause is wrapped behind
// it: the parser's error, or the JSON type found in place of an object.
base::Result<Json> decodeOutbound(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(base::Error::New("core: не разобрать outbound").Wrap(j.error()));
  if (!j->is_object()) {
    return base::Fail(base::Error::New("core: не разобрать outbound")
                          .Wrap(base::Errorf("ожидался объект JSON, а не {}", j->type_name())));
  }
  return std::move(*j);
}

std::string encode(const Json& j) { return base::EncodeJSON(j); }

// obj[key] as an object, replacing anything else there.
Json& objectAt(Json& obj, const char* key) {
  // operator[] inserts null for a missing key, so a missing member and one of the wrong type both
  // end up as an empty object. The reference points into obj, which lets calls be nested.
  Json& v = obj[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

std::string textAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const Json* memberAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string network(const Json& outbound) {
  const Json* ss = memberAt(outbound, "streamSettings");
  return ss ? textAt(*ss, "network") : "";
}

// Appends item to obj[key] as a list; a list already there keeps its items.
void appendTo(Json& obj, const char* key, Json item) {
  Json& list = obj[key];
  if (!list.is_array()) list = Json::array();
  list.push_back(std::move(item));
}

std::string orDefault(const std::string& v, const char* def) { return v.empty() ? def : v; }

Json directOutbound(const EngineOptions& opts, const Json& sockopt) {
  // IPv4Only is tested first, so it wins when IPv6 is set as well.
  const char* strategy = opts.IPv4Only ? "UseIPv4" : opts.IPv6 ? "UseIPv6v4" : "UseIP";
  Json d = {
      {"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", strategy}}}};
  if (!sockopt.empty()) d["streamSettings"] = {{"sockopt", sockopt}};
  return d;
}

}  // namespace

Json sockoptFor(const EngineOptions& opts) {
  Json s = Json::object();
  if (!opts.Iface.empty()) s["interface"] = opts.Iface;
  if (opts.Mark != 0) s["mark"] = opts.Mark;
  if (opts.LowMem) {
    s["tcpKeepAliveIdle"] = 300;
    s["tcpKeepAliveInterval"] = 75;
  }
  return s;
}

base::Result<std::string> withTag(std::string_view outbound, std::string_view tag) {
  ASSIGN_OR_RETURN(Json o, decodeOutbound(outbound));
  o["tag"] = std::string(tag);
  return encode(o);
}

base::Result<std::string> withSockopt(std::string_view outbound, const Json& sockopt) {
  // The text is not parsed on this path, so a malformed outbound passes here and fails in the next
  // step, withGRPCKeepalive.
  if (!sockopt.is_object() || sockopt.empty()) return std::string(outbound);
  ASSIGN_OR_RETURN(Json o, decodeOutbound(outbound));
  Json& so = objectAt(objectAt(o, "streamSettings"), "sockopt");
  // Members given here win over those of the same name, others stay: a "mark" of 1 merged with
  // 3166 becomes 3166, while "tcpFastOpen" is kept.
  for (const auto& [k, v] : sockopt.items()) so[k] = v;
  return encode(o);
}

base::Result<std::string> withGRPCKeepalive(std::string_view outbound) {
  ASSIGN_OR_RETURN(Json o, decodeOutbound(outbound));
  if (network(o) != "grpc") return std::string(outbound);
  // network() has just read "grpc" out of "streamSettings", so that member is known to be an
  // object here.
  Json& g = objectAt(o["streamSettings"], "grpcSettings");
  if (!g.contains("idle_timeout")) g["idle_timeout"] = 60;
  if (!g.contains("health_check_timeout")) g["health_check_timeout"] = 20;
  if (!g.contains("permit_without_stream")) g["permit_without_stream"] = false;
  return encode(o);
}

bool visionFlow(const Json& outbound) {
  auto vision = [](const Json* flow) {
    if (!flow) return false;
    // A value that is not a string cannot match: its dump starts with a digit, a bracket, a quote
    // or the like, not with "x".
    std::string text = flow->is_string() ? flow->get<std::string>() : flow->dump();
    // A prefix test, so that "xtls-rprx-vision-udp443" counts too.
    return text.starts_with("xtls-rprx-vision");
  };
  const Json* settings = memberAt(outbound, "settings");
  if (!settings || !settings->is_object()) return false;
  if (const Json* vnext = memberAt(*settings, "vnext"); vnext && vnext->is_array()) {
    for (const Json& server : *vnext) {
      const Json* users = memberAt(server, "users");
      if (!users || !users->is_array()) continue;
      for (const Json& u : *users) {
        if (vision(memberAt(u, "flow"))) return true;
      }
    }
  }
  // Reached when no user under "vnext" matched; the flow may also stand directly in "settings".
  return vision(memberAt(*settings, "flow"));
}

base::Result<std::string> withMux(std::string_view outbound) {
  ASSIGN_OR_RETURN(Json o, decodeOutbound(outbound));
  std::string proto = textAt(o, "protocol");
  if (proto != "vless" && proto != "trojan" && proto != "vmess") return std::string(outbound);
  std::string net = network(o);
  if (net == "xhttp" || net == "splithttp") return std::string(outbound);
  // Replaces a "mux" the outbound already had, even one with "enabled" false. Concurrency is -1
  // with a Vision flow and 8 without.
  o["mux"] = {{"enabled", true},
              {"concurrency", visionFlow(o) ? -1 : 8},
              {"xudpConcurrency", 16},
              {"xudpProxyUDP443", "reject"}};
  return encode(o);
}

base::Result<std::string> withMasks(std::string_view outbound, const EngineOptions& opts) {
  ASSIGN_OR_RETURN(Json o, decodeOutbound(outbound));
  // Creates "streamSettings" if need be, and it stays in the result even when no mask is added.
  Json& stream = objectAt(o, "streamSettings");
  Json mask = Json::object();
  // Works on a copy of the masks already present. A "finalmask" that is not an object is ignored
  // here, and is replaced only if a mask comes out below.
  if (auto it = stream.find("finalmask"); it != stream.end() && it->is_object()) mask = *it;
  std::string net = textAt(stream, "network");
  // A missing or unknown network counts as TCP-based.
  bool udp = net == "hysteria" || net == "kcp" || net == "mkcp" || net == "quic";
  if (net == "hysteria") {
    // Depends on the network alone, not on Frag or Noise; values the outbound already has are
    // kept.
    Json& quic = objectAt(mask, "quicParams");
    if (!quic.contains("keepAlivePeriod")) quic["keepAlivePeriod"] = 10;
    if (!quic.contains("maxIdleTimeout")) quic["maxIdleTimeout"] = 60;
  }
  if (opts.Frag && !udp) {
    appendTo(mask, "tcp",
             {{"type", "fragment"},
              {"settings",
               {{"packets", orDefault(opts.FragPackets, "tlshello")},
                {"length", orDefault(opts.FragLength, "100-200")},
                {"delay", orDefault(opts.FragInterval, "10-20")}}}});
  }
  if (opts.Noise && udp) {
    appendTo(mask, "udp",
             {{"type", "noise"},
              {"settings", {{"noise", Json::array({{{"rand", "10-20"}, {"delay", "10-16"}}})}}}});
  }
  if (!mask.empty()) stream["finalmask"] = std::move(mask);
  return encode(o);
}

base::Result<std::string> prepareOutbound(std::string_view outbound, const Json& sockopt,
                                          bool masksAllowed, const EngineOptions& opts) {
  ASSIGN_OR_RETURN(std::string o, withSockopt(outbound, sockopt));
  ASSIGN_OR_RETURN(o, withGRPCKeepalive(o));
  if (opts.Mux) {
    ASSIGN_OR_RETURN(o, withMux(o));
  }
  // With both options off withMasks does not run, so a hysteria outbound then gets no "quicParams"
  // defaults either.
  if (masksAllowed && (opts.Frag || opts.Noise)) {
    ASSIGN_OR_RETURN(o, withMasks(o, opts));
  }
  return o;
}

base::Result<std::string> BuildConfig(const Profile& p, const EngineOptions& opts) {
  if (p.Outbound.empty()) {
    return base::Fail(base::Errorf("core: в профиле {} нет outbound", base::Quote(p.Name)));
  }
  Json iface = sockoptFor(opts);
  Json direct = directOutbound(opts, iface);
  Json block = {{"tag", "block"}, {"protocol", "blackhole"}};

  std::optional<std::string> entry;
  Json proxySockopt = iface;
  // A Via with an empty outbound counts as no entry. Only this one hop is read; a Via of the entry
  // itself is not followed.
  if (p.Via && !p.Via->Outbound.empty()) {
    // The exit's connections run through the entry, which alone is bound to
    // the interface and carries the masks.
    ASSIGN_OR_RETURN(std::string e, prepareOutbound(p.Via->Outbound.text, iface, true, opts));
    ASSIGN_OR_RETURN(entry, withTag(e, "entry"));
    // Takes the place of the interface options: the exit gets neither "interface" nor "mark" from
    // opts, only the tag of the outbound to dial through.
    proxySockopt = {{"dialerProxy", "entry"}};
  }
  // Masks are allowed here only without an entry, so they are put on one hop of a chain, not on
  // both.
  ASSIGN_OR_RETURN(std::string proxy,
                   prepareOutbound(p.Outbound.text, proxySockopt, !entry.has_value(), opts));

  Json level = {{"uplinkOnly", 30}, {"downlinkOnly", 30}};
  if (opts.LowMem) level["bufferSize"] = 16;

  Json inbounds = Json::array();
  if (opts.SocksPort > 0) {
    inbounds.push_back({{"tag", "socks"},
                        {"listen", "127.0.0.1"},
                        {"port", opts.SocksPort},
                        {"protocol", "socks"},
                        {"settings", {{"udp", true}, {"auth", "noauth"}}},
                        {"sniffing",
                         {{"enabled", true},
                          {"routeOnly", false},
                          {"destOverride", Json::array({"http", "tls", "quic"})}}}});
  }

  // The order matters: the first outbound is the default route, so the entry goes last. withTag is
  // not run on the first one, which keeps the tag its profile text carries.
  Json outbounds = Json::array();
  ASSIGN_OR_RETURN(Json proxyObj, decodeOutbound(proxy));
  outbounds.push_back(std::move(proxyObj));
  outbounds.push_back(std::move(direct));
  outbounds.push_back(std::move(block));
  if (entry) {
    ASSIGN_OR_RETURN(Json e, decodeOutbound(*entry));
    outbounds.push_back(std::move(e));
  }

  Json doc = {{"log", {{"loglevel", opts.LogLevel}}},
              {"policy", {{"levels", {{"0", level}}}}},
              {"inbounds", std::move(inbounds)},
              {"outbounds", std::move(outbounds)}};
  if (opts.UseProfileRouting) {
    for (const auto& [key, raw] : {std::pair{"routing", &p.Routing}, std::pair{"dns", &p.DNS}}) {
      // An empty section leaves its key out of the document. Any other text must parse, but its
      // JSON type is not checked.
      if (raw->empty()) continue;
      auto j = base::ParseJSON(raw->text);
      if (!j) return base::Fail(base::Errorf("core: не разобрать {}", key).Wrap(j.error()));
      doc[key] = std::move(*j);
    }
  }
  return base::EncodeJSON(doc, {.indent = 2});
}

}  // namespace jux::core
