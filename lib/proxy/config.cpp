/*
 * Turns the JSON text of a configuration into a Config, or into an error for the first setting
 * that is malformed or not supported. LoadConfig drives the work: it hands the parsed document to
 * one function per section, and these fill a shared Config using small typed readers that fetch a
 * key, check its type and supply a default. Each reader also gets the path of the enclosing
 * object, so an error can name the exact setting. Order matters: the dialer chains are checked
 * after the whole outbound list is loaded, and the trial Router is built last, from the finished
 * Config. Within a stream, the security settings come before the transport's, because the XHTTP
 * checks depend on them.
 */
#include "lib/proxy/config.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "lib/base/text.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/protocol_util.h"
#include "lib/proxy/router.h"
#include "lib/proxy/security.h"
#include "lib/proxy/xhttp.h"

namespace proxy {

using json = nlohmann::json;

// A level that the configuration doesn't list is no error: it gets a default-built PolicyLevel.
// The result is a copy, so a caller may keep it without regard to the map.
PolicyLevel PolicyConfig::ForLevel(uint32_t level) const {
  auto it = levels.find(level);
  return it == levels.end() ? PolicyLevel{} : it->second;
}

// Returns the first match in list order. The pointer leads into outbounds, so it must not be kept
// across a change to that list. An empty tag would match the first outbound without one, so
// callers test for empty before they ask.
const OutboundConfig* Config::FindOutbound(std::string_view tag) const {
  for (const auto& o : outbounds)
    if (o.tag == tag) return &o;
  return nullptr;
}

namespace {

// Only builds the error; the caller still has to wrap it in base::Fail. The value is quoted as the
// user wrote it, and the reason in brackets is left out when there is none.
base::Error notSupported(std::string_view where, std::string_view value,
                         std::string_view why = {}) {
  if (why.empty()) return SettingError(where, fmt::format("{} is not supported", Quoted(value)));
  return SettingError(where, fmt::format("{} is not supported ({})", Quoted(value), why));
}

// Names a list element in error paths: index("inbounds", 2) gives "inbounds[2]".
std::string index(std::string_view where, size_t i) { return fmt::format("{}[{}]", where, i); }

// A null pointer inside a successful result means the key is absent, so callers must test it
// before they dereference it. Otherwise it points into obj and is good only as long as the JSON
// document lives.
base::Result<const json*> object(const json& obj, std::string_view k, std::string_view where) {
  const json* v = SettingMember(obj, k);
  if (v && !v->is_object())
    return base::Fail(SettingError(SettingPath(where, k), "must be an object"));
  return v;
}

// The default applies only when the key is absent. A written "" comes back as "", which is why
// several callers test for empty again and put their default in by hand.
base::Result<std::string> text(const json& obj, std::string_view k, std::string_view where,
                               std::string def = {}) {
  const json* v = SettingMember(obj, k);
  if (!v) return def;
  if (!v->is_string()) return base::Fail(SettingError(SettingPath(where, k), "must be a string"));
  return v->get<std::string>();
}

// Strict about the type: 1 or "true" in place of true is an error, not a conversion.
base::Result<bool> flag(const json& obj, std::string_view k, std::string_view where, bool def) {
  const json* v = SettingMember(obj, k);
  if (!v) return def;
  if (!v->is_boolean())
    return base::Fail(SettingError(SettingPath(where, k), "must be true or false"));
  return v->get<bool>();
}

// An integer written as a number or as a decimal string.
base::Result<int64_t> integer(const json& obj, std::string_view k, std::string_view where,
                              int64_t def, int64_t min, int64_t max) {
  const json* v = SettingMember(obj, k);
  // The default is returned without the range check. Callers use this to tell an absent key from a
  // written one: with a default of -1 and a minimum of 0, a result of -1 can only mean that the
  // key is missing.
  if (!v) return def;
  int64_t n = 0;
  if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else if (v->is_number_float() && v->get<double>() == static_cast<double>(v->get<int64_t>())) {
    // A float is taken if it has no fraction: 8.0 gives 8, while 8.5 fails the comparison, is no
    // string either, and ends in the "must be a number" error.
    n = v->get<int64_t>();
  } else if (v->is_string()) {
    std::string s = v->get<std::string>();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops quietly at the first character it can't use, so the end pointer must be
    // checked too: "80x" yields 80 with p at the "x" and is refused. ec catches text with no
    // leading number and values too large for 64 bits.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
      return base::Fail(
          SettingError(SettingPath(where, k), fmt::format("{} is not a number", Quoted(s))));
  } else {
    return base::Fail(SettingError(SettingPath(where, k), "must be a number"));
  }
  // Both bounds are inclusive. Callers choose them so that their later narrowing cast can't lose
  // bits, such as 0..65535 before a cast to uint16_t.
  if (n < min || n > max)
    return base::Fail(
        SettingError(SettingPath(where, k), fmt::format("{} is out of range {}..{}", n, min, max)));
  return n;
}

// A list of strings; a single string counts as a list of one.
base::Result<std::vector<std::string>> texts(const json& obj, std::string_view k,
                                             std::string_view where) {
  std::vector<std::string> out;
  const json* v = SettingMember(obj, k);
  // An absent key and a written empty list give the same empty result; a caller that must tell
  // them apart has to look the key up itself.
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array())
    return base::Fail(SettingError(SettingPath(where, k), "must be a list of strings"));
  for (size_t i = 0; i < v->size(); i++) {
    // A single element of the wrong type fails the whole list, and the error names its position.
    if (!(*v)[i].is_string())
      return base::Fail(SettingError(index(SettingPath(where, k), i), "must be a string"));
    out.push_back((*v)[i].get<std::string>());
  }
  return out;
}

// A port list written as a number, "80", "1000-2000" or "53,443".
base::Result<std::string> portList(const json& obj, std::string_view k, std::string_view where) {
  const json* v = SettingMember(obj, k);
  if (!v) return std::string();
  // The result is the text, not the parsed list: PortList::Parse serves here only as a check, so a
  // bad list is reported with its setting's path. The number 443 becomes "443" and then takes the
  // same route as a string.
  std::string s;
  if (v->is_number_integer()) {
    s = std::to_string(v->get<int64_t>());
  } else if (v->is_string()) {
    s = v->get<std::string>();
  } else {
    return base::Fail(SettingError(SettingPath(where, k), "must be a port, a range or a list"));
  }
  if (!PortList::Parse(s))
    return base::Fail(
        SettingError(SettingPath(where, k), fmt::format("{} is not a port list", Quoted(s))));
  return s;
}

base::Result<LogLevel> parseLogLevel(std::string_view s, std::string_view where) {
  if (s == "debug") return LogLevel::kDebug;
  if (s == "info") return LogLevel::kInfo;
  // The empty string stands for "warning" because text() returns "" when loglevel is absent. The
  // names are matched exactly, so "Warning" is an unknown level.
  if (s == "warning" || s.empty()) return LogLevel::kWarning;
  if (s == "error") return LogLevel::kError;
  if (s == "none") return LogLevel::kNone;
  return base::Fail(SettingError(where, fmt::format("unknown log level {}", Quoted(s))));
}

base::Status parseLog(const json& doc, Config& cfg) {
  ASSIGN_OR_RETURN(const json* log, object(doc, "log", ""));
  if (!log) return base::Ok();
  ASSIGN_OR_RETURN(std::string level, text(*log, "loglevel", "log"));
  ASSIGN_OR_RETURN(cfg.log.level, parseLogLevel(level, "log.loglevel"));
  // Both keys are read only to refuse a log file. An absent key, "" and "none" pass; anything else
  // is an error, so a configuration that counts on a file doesn't load and then write none.
  for (const char* k : {"access", "error"}) {
    ASSIGN_OR_RETURN(std::string path, text(*log, k, "log"));
    if (!path.empty() && path != "none")
      return base::Fail(SettingError(SettingPath("log", k),
                                     "log files are not supported; lines go to the process log"));
  }
  return base::Ok();
}

base::Status parsePolicy(const json& doc, Config& cfg) {
  ASSIGN_OR_RETURN(const json* policy, object(doc, "policy", ""));
  if (!policy) return base::Ok();
  ASSIGN_OR_RETURN(const json* levels, object(*policy, "levels", "policy"));
  if (!levels) return base::Ok();
  for (const auto& [name, body] : levels->items()) {
    std::string where = fmt::format("policy.levels.{}", name);
    uint32_t level = 0;
    // The key itself is the level, so it must be a decimal number to its last character and fit 32
    // bits. "1" and "01" both mean level 1; the entry visited later then replaces the earlier one
    // whole.
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), level);
    if (name.empty() || ec != std::errc() || p != name.data() + name.size())
      return base::Fail(SettingError(where, "a level is a decimal number"));
    if (!body.is_object()) return base::Fail(SettingError(where, "must be an object"));
    // Starts from the defaults of PolicyLevel, and only keys that are present overwrite them.
    PolicyLevel pl;
    // Reads one time in whole seconds, up to 365 days. The default of -1 lies outside the accepted
    // range, so it marks an absent key and leaves the field alone, while a written 0 does set the
    // field to zero.
    auto secs = [&](const char* k, base::Duration& out) -> base::Status {
      ASSIGN_OR_RETURN(int64_t s, integer(body, k, where, -1, 0, 86400 * 365));
      if (s >= 0) out = base::seconds(s);
      return base::Ok();
    };
    RETURN_IF_ERROR(secs("handshake", pl.handshake));
    RETURN_IF_ERROR(secs("connIdle", pl.connIdle));
    RETURN_IF_ERROR(secs("uplinkOnly", pl.uplinkOnly));
    RETURN_IF_ERROR(secs("downlinkOnly", pl.downlinkOnly));
    // The setting is in KiB, at most 1048576 (1 GiB), and the field is in bytes: 4 gives 4096. The
    // floor below lifts 0 to 2048, and also 1, which would be 1024. As with the times, -1 means
    // absent and keeps the default.
    ASSIGN_OR_RETURN(int64_t kib, integer(body, "bufferSize", where, -1, 0, 1 << 20));
    // 0 asks for no buffering; a relay still needs a few bytes to move data.
    if (kib >= 0) pl.bufferSize = std::max<size_t>(static_cast<size_t>(kib) * 1024, 2048);
    cfg.policy.levels[level] = pl;
  }
  return base::Ok();
}

// With no "sniffing" object, out keeps the values it came with. The destOverride list is checked
// and its flags are set even when "enabled" is false, so a bad name there is an error in either
// case.
base::Status parseSniffing(const json& in, std::string_view where, SniffingConfig& out) {
  ASSIGN_OR_RETURN(const json* s, object(in, "sniffing", where));
  if (!s) return base::Ok();
  std::string w = SettingPath(where, "sniffing");
  ASSIGN_OR_RETURN(out.enabled, flag(*s, "enabled", w, false));
  ASSIGN_OR_RETURN(out.routeOnly, flag(*s, "routeOnly", w, false));
  ASSIGN_OR_RETURN(out.domainsExcluded, texts(*s, "domainsExcluded", w));
  ASSIGN_OR_RETURN(auto overrides, texts(*s, "destOverride", w));
  for (size_t i = 0; i < overrides.size(); i++) {
    // Each name switches on one flag, so order and repeats don't matter. An unknown name is an
    // error and is not skipped.
    const std::string& o = overrides[i];
    if (o == "http") {
      out.http = true;
    } else if (o == "tls") {
      out.tls = true;
    } else if (o == "quic") {
      out.quic = true;
    } else if (o == "fakedns" || o == "fakedns+others") {
      return base::Fail(notSupported(index(SettingPath(w, "destOverride"), i), o, "no fake DNS"));
    } else {
      return base::Fail(SettingError(index(SettingPath(w, "destOverride"), i),
                                     fmt::format("unknown protocol {}", Quoted(o))));
    }
  }
  return base::Ok();
}

base::Result<InboundConfig> parseInbound(const json& in, std::string_view where) {
  if (!in.is_object()) return base::Fail(SettingError(where, "must be an object"));
  InboundConfig ib;
  ASSIGN_OR_RETURN(ib.tag, text(in, "tag", where));
  ASSIGN_OR_RETURN(ib.protocol, text(in, "protocol", where));
  if (ib.protocol.empty())
    return base::Fail(SettingError(SettingPath(where, "protocol"), "is missing"));
  // An unsupported protocol stops the load at once, before its settings are read, since those
  // would be laid out differently.
  if (ib.protocol != "socks")
    return base::Fail(
        notSupported(SettingPath(where, "protocol"), ib.protocol, "the only inbound is \"socks\""));
  // The default is the loopback address, so an inbound that names none takes connections only from
  // this machine. Host names are refused here: the value must parse as an IP address.
  ASSIGN_OR_RETURN(ib.listen, text(in, "listen", where, "127.0.0.1"));
  if (!IP::Parse(ib.listen))
    return base::Fail(SettingError(SettingPath(where, "listen"),
                                   fmt::format("{} is not an IP address", Quoted(ib.listen))));
  // An absent port becomes 0, and a written 0 passes as well.
  ASSIGN_OR_RETURN(int64_t port, integer(in, "port", where, 0, 0, 65535));
  ib.port = static_cast<uint16_t>(port);
  // Nothing from streamSettings is stored for an inbound. It is read only to make sure that it
  // asks for plain TCP without a security layer; any other network or security value is an error.
  if (const json* ss = SettingMember(in, "streamSettings")) {
    std::string w = SettingPath(where, "streamSettings");
    if (!ss->is_object()) return base::Fail(SettingError(w, "must be an object"));
    ASSIGN_OR_RETURN(std::string net, text(*ss, "network", w, "tcp"));
    ASSIGN_OR_RETURN(std::string sec, text(*ss, "security", w, "none"));
    if (net != "tcp" && net != "raw")
      return base::Fail(notSupported(SettingPath(w, "network"), net));
    if (sec != "none" && !sec.empty())
      return base::Fail(notSupported(SettingPath(w, "security"), sec));
  }
  ASSIGN_OR_RETURN(const json* settings, object(in, "settings", where));
  // Stands in for absent settings, so the reads below get their defaults without a null test at
  // each one. It must stay in the function's scope, because settings may point to it until the
  // end.
  json empty = json::object();
  if (!settings) settings = &empty;
  std::string sw = SettingPath(where, "settings");
  ASSIGN_OR_RETURN(std::string auth, text(*settings, "auth", sw, "noauth"));
  ASSIGN_OR_RETURN(ib.udp, flag(*settings, "udp", sw, false));
  // Empty means that no address was given, so only a non-empty value is checked.
  ASSIGN_OR_RETURN(ib.udpReplyIp, text(*settings, "ip", sw));
  if (!ib.udpReplyIp.empty() && !IP::Parse(ib.udpReplyIp))
    return base::Fail(SettingError(SettingPath(sw, "ip"),
                                   fmt::format("{} is not an IP address", Quoted(ib.udpReplyIp))));
  // The level needn't be listed under policy.levels: PolicyConfig::ForLevel answers an unknown
  // level with the defaults.
  ASSIGN_OR_RETURN(int64_t level, integer(*settings, "userLevel", sw, 0, 0, UINT32_MAX));
  ib.userLevel = static_cast<uint32_t>(level);
  // Accounts are read only for "password". With "noauth" they are neither checked nor stored, so
  // ib.accounts is empty exactly when no password is asked for.
  if (auth == "password") {
    const json* accounts = SettingMember(*settings, "accounts");
    if (!accounts || !accounts->is_array() || accounts->empty())
      return base::Fail(
          SettingError(SettingPath(sw, "accounts"), "password authentication needs accounts"));
    for (size_t i = 0; i < accounts->size(); i++) {
      std::string aw = index(SettingPath(sw, "accounts"), i);
      const json& a = (*accounts)[i];
      if (!a.is_object()) return base::Fail(SettingError(aw, "must be an object"));
      SocksAccount acc;
      ASSIGN_OR_RETURN(acc.user, text(a, "user", aw));
      ASSIGN_OR_RETURN(acc.pass, text(a, "pass", aw));
      // SOCKS5 username/password authentication (RFC 1929) sends each length in a single byte and
      // wants at least one character, hence 1 to 255. The sizes count bytes, not characters, so
      // non-ASCII text reaches the limit sooner.
      if (acc.user.empty() || acc.user.size() > 255 || acc.pass.empty() || acc.pass.size() > 255)
        return base::Fail(SettingError(aw, "user and pass must be 1 to 255 bytes"));
      ib.accounts.push_back(std::move(acc));
    }
  } else if (auth != "noauth") {
    return base::Fail(
        SettingError(SettingPath(sw, "auth"), fmt::format("unknown method {}", Quoted(auth))));
  }
  // "sniffing" sits beside "settings" in the inbound, not inside it, so the whole inbound is
  // passed on.
  RETURN_IF_ERROR(parseSniffing(in, where, ib.sniffing));
  return ib;
}

base::Status parseHTTPSettings(const json& ss, std::string_view w, HTTPConfig& h) {
  ASSIGN_OR_RETURN(const json* hs, object(ss, "httpSettings", w));
  if (!hs) return base::Ok();
  std::string hw = SettingPath(w, "httpSettings");
  ASSIGN_OR_RETURN(h.host, texts(*hs, "host", hw));
  ASSIGN_OR_RETURN(h.path, text(*hs, "path", hw, "/"));
  // The path must start with a slash: "" becomes "/" and "a/b" becomes "/a/b".
  if (h.path.empty() || h.path[0] != '/') h.path = "/" + h.path;
  ASSIGN_OR_RETURN(h.method, text(*hs, "method", hw, "PUT"));
  if (h.method.empty()) h.method = "PUT";
  // An HTTP method is a single token, which can't hold blanks, line breaks or a colon. Other
  // characters are not checked.
  if (h.method.find_first_of(" \t\r\n:") != std::string::npos)
    return base::Fail(SettingError(SettingPath(hw, "method"),
                                   fmt::format("{} is not a method", Quoted(h.method))));
  ASSIGN_OR_RETURN(const json* headers, object(*hs, "headers", hw));
  if (headers) {
    for (const auto& [name, v] : headers->items()) {
      // Looks the header up again by its name, not through v, because texts() takes an object and
      // a key. That way a header may be one string or a list of them, and an error names the
      // header.
      ASSIGN_OR_RETURN(auto values, texts(*headers, name, SettingPath(hw, "headers")));
      h.headers[name] = std::move(values);
    }
  }
  ASSIGN_OR_RETURN(int64_t idle, integer(*hs, "read_idle_timeout", hw, 0, 0, 86400));
  ASSIGN_OR_RETURN(int64_t check, integer(*hs, "health_check_timeout", hw, 15, 0, 86400));
  h.readIdleTimeout = static_cast<int>(idle);
  // A written 0 means the default of 15 here, while the idle time above keeps its 0.
  h.healthCheckTimeout = check == 0 ? 15 : static_cast<int>(check);
  return base::Ok();
}

base::Status parseGRPCSettings(const json& ss, std::string_view w, GRPCConfig& g) {
  ASSIGN_OR_RETURN(const json* gs, object(ss, "grpcSettings", w));
  // The older key "gunSettings" counts only when "grpcSettings" is absent; the two are never
  // merged.
  if (!gs) {
    ASSIGN_OR_RETURN(gs, object(ss, "gunSettings", w));
  }
  if (!gs) return base::Ok();
  std::string gw = SettingPath(w, "grpcSettings");
  ASSIGN_OR_RETURN(g.serviceName, text(*gs, "serviceName", gw));
  ASSIGN_OR_RETURN(g.multiMode, flag(*gs, "multiMode", gw, false));
  ASSIGN_OR_RETURN(g.authority, text(*gs, "authority", gw));
  // Not stored as it stands: further down, 0 stays 0, 1 to 9 are raised to 10, and 10 or more is
  // kept. So 5 gives 10 and 30 gives 30.
  ASSIGN_OR_RETURN(int64_t idle, integer(*gs, "idle_timeout", gw, 0, 0, 86400));
  ASSIGN_OR_RETURN(int64_t check, integer(*gs, "health_check_timeout", gw, 20, 0, 86400));
  ASSIGN_OR_RETURN(g.permitWithoutStream, flag(*gs, "permit_without_stream", gw, false));
  // The upper bound keeps the value within an int, so the cast below can't overflow.
  ASSIGN_OR_RETURN(int64_t window, integer(*gs, "initial_windows_size", gw, 0, 0, INT32_MAX));
  ASSIGN_OR_RETURN(g.userAgent, text(*gs, "user_agent", gw));
  // Below 10 s a keep-alive PING would be refused as abuse by gRPC servers.
  g.idleTimeout = idle > 0 && idle < 10 ? 10 : static_cast<int>(idle);
  g.healthCheckTimeout = check == 0 ? 20 : static_cast<int>(check);
  g.initialWindowsSize = static_cast<int>(window);
  return base::Ok();
}

// Text that goes into a request line as it stands.
bool plainURLText(std::string_view s) {
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative, count
  // as below 0x20 and make UTF-8 text fail. A space or line break would end the request target
  // early, and "#" would start a fragment, which isn't part of a request.
  return std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#';
  });
}

// Takes the whole StreamConfig, not only its xhttp part, because the checks at the end also look
// at the security settings. st.security and the TLS settings must therefore be filled in before
// the call. Host, path and mode come from the section itself; the remaining keys may come from its
// "extra" object.
base::Status parseXHTTPSettings(const json& ss, std::string_view w, StreamConfig& st) {
  XHTTPConfig& x = st.xhttp;
  std::string xw = SettingPath(w, "xhttpSettings");
  ASSIGN_OR_RETURN(const json* xs, object(ss, "xhttpSettings", w));
  // The older section name is tried only when the newer one is absent. xw changes along with it,
  // so errors name the key that was read.
  if (!xs) {
    xw = SettingPath(w, "splithttpSettings");
    ASSIGN_OR_RETURN(xs, object(ss, "splithttpSettings", w));
  }
  const json empty = json::object();
  // An absent section doesn't end the function as it does for other transports: the defaults for
  // path and mode must still be stored, and the check that the mode fits the security layer must
  // still run.
  if (!xs) xs = &empty;
  ASSIGN_OR_RETURN(x.host, text(*xs, "host", xw));
  ASSIGN_OR_RETURN(std::string path, text(*xs, "path", xw, "/"));
  // Splits at the first "?" before the slashes are added, so the closing slash goes onto the path
  // and not the query: "/up?a=1" gives the path "/up/" and the query "a=1".
  if (size_t q = path.find('?'); q != std::string::npos) {
    x.query = path.substr(q + 1);
    path.resize(q);
  }
  if (!plainURLText(path) || !plainURLText(x.query))
    return base::Fail(SettingError(SettingPath(xw, "path"),
                                   fmt::format("{} cannot go into a request line", Quoted(path))));
  // The stored path starts and ends with a slash: "up" becomes "/up/". An empty path becomes "/"
  // in the first step, so the second adds nothing.
  if (!path.starts_with('/')) path.insert(0, "/");
  if (!path.ends_with('/')) path += '/';
  x.path = path;
  ASSIGN_OR_RETURN(x.mode, text(*xs, "mode", xw, "auto"));
  // A written "" means the same as an absent key. The names are matched exactly below.
  if (x.mode.empty()) x.mode = "auto";
  if (x.mode != "auto" && x.mode != "packet-up" && x.mode != "stream-up" &&
      x.mode != "stream-one")
    return base::Fail(SettingError(SettingPath(xw, "mode"),
                                   fmt::format("unknown mode {} (auto, packet-up, stream-up or "
                                               "stream-one)",
                                               Quoted(x.mode))));

  // With "extra" the other keys come from it alone.
  const json* rest = xs;
  // rest and rw must change together: rest is where the keys are read, rw is the path that errors
  // report.
  std::string rw = xw;
  ASSIGN_OR_RETURN(const json* extra, object(*xs, "extra", xw));
  if (extra) {
    rest = extra;
    rw = SettingPath(xw, "extra");
  }
  ASSIGN_OR_RETURN(const json* headers, object(*rest, "headers", rw));
  if (headers) {
    for (const auto& [name, v] : headers->items()) {
      std::string hw = SettingPath(SettingPath(rw, "headers"), name);
      if (!v.is_string()) return base::Fail(SettingError(hw, "must be a string"));
      // Header names ignore case, so "Host" and "HOST" are caught too. Refusing the header leaves
      // x.host as the single place for the host.
      if (base::EqualFoldASCII(name, "host"))
        return base::Fail(SettingError(hw, "the host goes in \"host\", not in the headers"));
      std::string value = v.get<std::string>();
      // A blank or colon in a name would break the "name: value" form, and a CR or LF in either
      // part could end the line and begin another header. Blanks and colons are fine in a value.
      if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        return base::Fail(SettingError(hw, "is not a header field"));
      x.headers.emplace_back(name, std::move(value));
    }
  }
  // Reads one range. An absent key leaves the default in out, and out is assigned only after the
  // checks, so a refused range is never stored. The minimum is compared with the lower end of the
  // range.
  auto range = [&](const char* k, Int32Range& out, int32_t least) -> base::Status {
    const json* v = SettingMember(*rest, k);
    if (!v) return base::Ok();
    ASSIGN_OR_RETURN(Int32Range r, Int32Range::Parse(*v, SettingPath(rw, k)));
    if (r.from < least)
      return base::Fail(
          SettingError(SettingPath(rw, k), fmt::format("must be at least {}", least)));
    out = r;
    return base::Ok();
  };
  RETURN_IF_ERROR(range("xPaddingBytes", x.xPaddingBytes, 1));
  RETURN_IF_ERROR(range("scMaxEachPostBytes", x.scMaxEachPostBytes, 1));
  // The interval may be 0, which asks for no pause between posts. The other ranges are sizes or
  // counts, for which 0 makes no sense, so they start at 1.
  RETURN_IF_ERROR(range("scMinPostsIntervalMs", x.scMinPostsIntervalMs, 0));
  RETURN_IF_ERROR(range("scMaxConcurrentPosts", x.scMaxConcurrentPosts, 1));
  ASSIGN_OR_RETURN(x.noGRPCHeader, flag(*rest, "noGRPCHeader", rw, false));
  // Server-side keys (noSSEHeader, scMaxBufferedPosts, scStreamUpServerSecs)
  // and the connection reuse of "xmux" change nothing here.
  ASSIGN_OR_RETURN(const json* xmux, object(*rest, "xmux", rw));
  (void)xmux;
  // Refused by its presence; the value isn't read.
  if (SettingMember(*rest, "downloadSettings"))
    return base::Fail(SettingError(SettingPath(rw, "downloadSettings"),
                                   "a separate download path is not supported"));
  // The request shapes other than the default one.
  static const std::pair<const char*, std::vector<json>> kShapes[] = {
      {"xPaddingObfsMode", {false}},
      {"xPaddingKey", {""}},
      {"xPaddingHeader", {""}},
      {"xPaddingPlacement", {""}},
      {"xPaddingMethod", {"", "repeat-x"}},
      {"uplinkHTTPMethod", {"", "POST"}},
      {"sessionIDPlacement", {"", "path"}},
      {"sessionIDKey", {""}},
      {"sessionIDTable", {""}},
      {"sessionIDLength", {0}},
      {"seqPlacement", {"", "path"}},
      {"seqKey", {""}},
      {"uplinkDataPlacement", {"", "body"}},
      {"uplinkDataKey", {""}},
      {"uplinkChunkSize", {0}},
  };
  // Goes through the keys that would alter the shape of a request and lets each pass only if it is
  // absent or holds a value listed for it. The comparison is between JSON values, so the type
  // counts: for sessionIDLength the number 0 passes and the string "0" doesn't.
  for (const auto& [k, accepted] : kShapes) {
    const json* v = SettingMember(*rest, k);
    if (v && std::find(accepted.begin(), accepted.end(), *v) == accepted.end())
      return base::Fail(notSupported(SettingPath(rw, k),
                                     v->is_string() ? v->get<std::string>() : v->dump(),
                                     "only the default request shape"));
  }

  // Only a list that is exactly "h3" is refused here. One that offers "h2" as well goes on to the
  // HTTP/2 check below.
  if (st.security == "tls" && st.tls.alpn == std::vector<std::string>{"h3"})
    return base::Fail(notSupported(SettingPath(w, "tlsSettings.alpn"), "h3", "XHTTP over HTTP/3"));
  // The check uses what XHTTPMode gives for the whole stream, not the text in x.mode, and the
  // error quotes that result. Of the modes, only packet-up passes without HTTP/2, since the others
  // send the upload as one long stream.
  std::string mode = XHTTPMode(st);
  if (mode != "packet-up" && !XHTTPOverHTTP2(st))
    return base::Fail(SettingError(SettingPath(xw, "mode"),
                                   fmt::format("{} streams the upload, which needs HTTP/2: use TLS "
                                               "that offers \"h2\", or \"packet-up\"",
                                               Quoted(mode))));
  return base::Ok();
}

// Fills st from "streamSettings" in a fixed order: network name, security, then the transport's
// own section, which is read only for the chosen network. A section for a different transport is
// ignored, even if it is malformed. proxyTag is handed back separately, so that the caller decides
// how it ranks against sockopt.dialerProxy.
base::Status parseStream(const json& out, std::string_view where, StreamConfig& st,
                         std::string& proxyTag) {
  ASSIGN_OR_RETURN(const json* ss, object(out, "streamSettings", where));
  if (!ss) return base::Ok();
  std::string w = SettingPath(where, "streamSettings");
  ASSIGN_OR_RETURN(std::string net, text(*ss, "network", w, "tcp"));
  // Each transport has more than one accepted spelling, apart from "hysteria". They are folded
  // into one name here, so the rest of the code compares a single value: "websocket" is stored as
  // "ws".
  if (net == "tcp" || net == "raw" || net.empty()) {
    st.network = "tcp";
  } else if (net == "ws" || net == "websocket") {
    st.network = "ws";
  } else if (net == "kcp" || net == "mkcp") {
    st.network = "kcp";
  } else if (net == "h2" || net == "http") {
    st.network = "h2";
  } else if (net == "grpc" || net == "gun") {
    st.network = "grpc";
  } else if (net == "xhttp" || net == "splithttp") {
    st.network = "xhttp";
  } else if (net == "hysteria") {
    st.network = "hysteria";
  } else {
    // Serves only the error message, by naming the transport that was asked for. A name that isn't
    // in the table is still refused, as unknown.
    static const std::map<std::string, std::string, std::less<>> kWhy = {
        {"quic", "QUIC"},
        {"httpupgrade", "HTTPUpgrade"},
        {"domainsocket", "Unix sockets"},
    };
    auto it = kWhy.find(net);
    return base::Fail(
        notSupported(SettingPath(w, "network"), net,
                     it != kWhy.end() ? it->second + " transport" : "unknown transport"));
  }
  ASSIGN_OR_RETURN(std::string sec, text(*ss, "security", w, "none"));
  if (sec == "none" || sec.empty()) {
    st.security = "none";
  } else if (sec == "tls") {
    st.security = "tls";
  } else if (sec == "reality") {
    st.security = "reality";
    RETURN_IF_ERROR(ParseRealitySettings(*ss, w, st));
  } else if (sec == "xtls") {
    return base::Fail(notSupported(SettingPath(w, "security"), sec, "XTLS"));
  } else {
    return base::Fail(notSupported(SettingPath(w, "security"), sec, "unknown security"));
  }
  // tlsSettings is read only when the security is "tls". With "none" or "reality" the section is
  // ignored.
  if (st.security == "tls") {
    ASSIGN_OR_RETURN(const json* tls, object(*ss, "tlsSettings", w));
    if (tls) {
      std::string tw = SettingPath(w, "tlsSettings");
      ASSIGN_OR_RETURN(st.tls.serverName, text(*tls, "serverName", tw));
      ASSIGN_OR_RETURN(st.tls.allowInsecure, flag(*tls, "allowInsecure", tw, false));
      ASSIGN_OR_RETURN(st.tls.sessionResumption, flag(*tls, "enableSessionResumption", tw, true));
      ASSIGN_OR_RETURN(st.tls.alpn, texts(*tls, "alpn", tw));
      ASSIGN_OR_RETURN(std::string pins, text(*tls, "pinnedPeerCertSha256", tw));
      // Walks a comma-separated list. A comma at the very end is harmless, as start then equals
      // the size and the loop stops, but an empty item between two commas fails the length check.
      for (size_t start = 0; start < pins.size();) {
        size_t comma = pins.find(',', start);
        std::string pin =
            pins.substr(start, comma == std::string::npos ? pins.npos : comma - start);
        // Accepts the usual printed forms of a digest: colons and spaces are dropped and letters
        // lowered, so "AB:CD:…" is stored as "abcd…". What remains must be 64 hex digits, the 32
        // bytes of a SHA-256 digest, and what is stored is always in this one form.
        std::erase_if(pin, [](char c) { return c == ':' || c == ' '; });
        std::transform(pin.begin(), pin.end(), pin.begin(), ::tolower);
        if (pin.size() != 64 || pin.find_first_not_of("0123456789abcdef") != std::string::npos)
          return base::Fail(
              SettingError(SettingPath(tw, "pinnedPeerCertSha256"),
                           fmt::format("{} is not a hex SHA-256 digest", Quoted(pin))));
        st.tls.pinnedPeerCertSha256.push_back(pin);
        // Needed to end the loop: npos + 1 wraps round to 0, so without the break the list would
        // be read again from the start.
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // An error and not a silent skip, because ignoring the key would drop a certificate check
      // that the profile asked for.
      if (SettingMember(*tls, "pinnedPeerCertificateChainSha256"))
        return base::Fail(SettingError(SettingPath(tw, "pinnedPeerCertificateChainSha256"),
                                       "is not supported; use pinnedPeerCertSha256"));
      // One name, names separated by commas, or a list of them.
      ASSIGN_OR_RETURN(auto byName, texts(*tls, "verifyPeerCertByName", tw));
      for (const auto& entry : byName) {
        for (size_t start = 0; start <= entry.size();) {
          // Taking the smaller of npos and the size makes the last name end at the end of the
          // text. start then becomes size + 1, which is what ends the loop. An empty entry runs
          // once with start at 0 and yields no name.
          size_t comma = std::min(entry.find(',', start), entry.size());
          std::string name = entry.substr(start, comma - start);
          // Trims both ends: " a , b" gives "a" and "b". A name of blanks only is safe to handle:
          // the first erase gets npos and empties it, and in the second npos + 1 is 0, which
          // erases nothing more. The empty name is then skipped.
          name.erase(0, name.find_first_not_of(" \t"));
          name.erase(name.find_last_not_of(" \t") + 1);
          if (!name.empty()) st.tls.verifyPeerCertByName.push_back(name);
          start = comma + 1;
        }
      }
      ASSIGN_OR_RETURN(std::string fp, text(*tls, "fingerprint", tw));
      ASSIGN_OR_RETURN(st.tls.fingerprint,
                       ParseFingerprint(fp, SettingPath(tw, "fingerprint"), false));
      // Only an empty string passes. A value of any other type is refused as well, so ECH can't be
      // asked for and then quietly not used.
      if (const json* ech = SettingMember(*tls, "echConfigList"))
        if (!ech->is_string() || !ech->get<std::string>().empty())
          return base::Fail(SettingError(SettingPath(tw, "echConfigList"), "ECH is not supported"));
      if (const json* certs = SettingMember(*tls, "certificates")) {
        std::string cw = SettingPath(tw, "certificates");
        if (!certs->is_array()) return base::Fail(SettingError(cw, "must be a list"));
        for (size_t i = 0; i < certs->size(); i++) {
          const json& c = (*certs)[i];
          std::string iw = index(cw, i);
          if (!c.is_object()) return base::Fail(SettingError(iw, "must be an object"));
          // The default is "encipherment", so an entry that gives no usage is refused: an outbound
          // must say "verify" outright.
          ASSIGN_OR_RETURN(std::string usage, text(c, "usage", iw, "encipherment"));
          if (usage != "verify")
            return base::Fail(SettingError(SettingPath(iw, "usage"),
                                           "an outbound takes only certificates to verify with"));
          ASSIGN_OR_RETURN(auto lines, texts(c, "certificate", iw));
          std::string pem;
          // The certificate may be a list with one PEM line per element or a single string holding
          // them all. A newline after each element restores the line structure that PEM needs; the
          // extra one after a single string does no harm.
          for (const auto& l : lines) pem += l + "\n";
          if (pem.empty()) {
            // A profile from elsewhere must not name files on this machine.
            ASSIGN_OR_RETURN(std::string file, text(c, "certificateFile", iw));
            if (!file.empty())
              return base::Fail(SettingError(
                  SettingPath(iw, "certificateFile"),
                  "a certificate file is not supported; give the certificate's PEM lines in "
                  "\"certificate\""));
            return base::Fail(SettingError(SettingPath(iw, "certificate"), "is missing"));
          }
          st.tls.trustedCertificates.push_back(std::move(pem));
        }
      }
    }
  }
  if (st.network == "tcp") {
    ASSIGN_OR_RETURN(const json* tcp, object(*ss, "tcpSettings", w));
    // "rawSettings" is the other name of this section and counts only when "tcpSettings" is
    // absent. Nothing is stored from it: it is read only to refuse any header type except "none".
    if (!tcp) {
      ASSIGN_OR_RETURN(tcp, object(*ss, "rawSettings", w));
    }
    if (tcp) {
      if (const json* header = SettingMember(*tcp, "header")) {
        std::string hw = SettingPath(w, "tcpSettings.header");
        if (!header->is_object()) return base::Fail(SettingError(hw, "must be an object"));
        ASSIGN_OR_RETURN(std::string type, text(*header, "type", hw, "none"));
        if (type != "none")
          return base::Fail(notSupported(SettingPath(hw, "type"), type, "header obfuscation"));
      }
    }
  }
  if (st.network == "ws") {
    ASSIGN_OR_RETURN(const json* ws, object(*ss, "wsSettings", w));
    if (ws) {
      std::string ww = SettingPath(w, "wsSettings");
      ASSIGN_OR_RETURN(st.ws.path, text(*ws, "path", ww, "/"));
      if (st.ws.path.empty() || st.ws.path[0] != '/') st.ws.path = "/" + st.ws.path;
      ASSIGN_OR_RETURN(st.ws.host, text(*ws, "host", ww));
      ASSIGN_OR_RETURN(const json* headers, object(*ws, "headers", ww));
      if (headers) {
        for (const auto& [hk, hv] : headers->items()) {
          if (!hv.is_string())
            return base::Fail(
                SettingError(SettingPath(SettingPath(ww, "headers"), hk), "must be a string"));
          std::string lower = hk;
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          // Header names ignore case, so the comparison uses a lowered copy, while other headers
          // keep their spelling. A Host header goes to ws.host instead of ws.headers, and only if
          // the "host" key is absent or empty: that key wins when both are given.
          if (lower == "host") {
            if (st.ws.host.empty()) st.ws.host = hv.get<std::string>();
          } else {
            st.ws.headers[hk] = hv.get<std::string>();
          }
        }
      }
      ASSIGN_OR_RETURN(int64_t ed, integer(*ws, "maxEarlyData", ww, 0, 0, 65536));
      st.ws.maxEarlyData = static_cast<size_t>(ed);
      ASSIGN_OR_RETURN(st.ws.earlyDataHeaderName, text(*ws, "earlyDataHeaderName", ww));
    }
  }
  if (st.network == "h2") RETURN_IF_ERROR(parseHTTPSettings(*ss, w, st.http));
  if (st.network == "grpc") RETURN_IF_ERROR(parseGRPCSettings(*ss, w, st.grpc));
  if (st.network == "xhttp") RETURN_IF_ERROR(parseXHTTPSettings(*ss, w, st));
  ASSIGN_OR_RETURN(const json* so, object(*ss, "sockopt", w));
  if (so) {
    std::string sw = SettingPath(w, "sockopt");
    ASSIGN_OR_RETURN(st.sockopt.iface, text(*so, "interface", sw));
    ASSIGN_OR_RETURN(int64_t mark, integer(*so, "mark", sw, 0, 0, UINT32_MAX));
    st.sockopt.mark = static_cast<uint32_t>(mark);
    ASSIGN_OR_RETURN(st.sockopt.dialerProxy, text(*so, "dialerProxy", sw));
    // Both keep-alive times accept -1 besides 0 and positive seconds, and are passed on unchanged.
    // An absent key gives 0.
    ASSIGN_OR_RETURN(int64_t idle, integer(*so, "tcpKeepAliveIdle", sw, 0, -1, 86400));
    ASSIGN_OR_RETURN(int64_t interval, integer(*so, "tcpKeepAliveInterval", sw, 0, -1, 86400));
    st.sockopt.tcpKeepAliveIdle = static_cast<int>(idle);
    st.sockopt.tcpKeepAliveInterval = static_cast<int>(interval);
    ASSIGN_OR_RETURN(st.sockopt.tcpNoDelay, flag(*so, "tcpNoDelay", sw, true));
  }
  // Must come before the KCP settings, since ParseKcpSettings is given st.finalmask.
  if (const json* fm = SettingMember(*ss, "finalmask")) {
    ASSIGN_OR_RETURN(st.finalmask, ParseFinalMask(*fm, SettingPath(w, "finalmask")));
  }
  if (st.network == "kcp") {
    ASSIGN_OR_RETURN(st.kcp, ParseKcpSettings(*ss, w, st.finalmask));
  }
  if (st.network == "hysteria") {
    ASSIGN_OR_RETURN(const json* hs, object(*ss, "hysteriaSettings", w));
    // Copies the raw JSON without checking its keys here. Being a copy, it stays valid after the
    // document is gone.
    if (hs) st.hysteria = *hs;
  }
  // The older spelling of dialerProxy.
  ASSIGN_OR_RETURN(const json* ps, object(out, "proxySettings", where));
  if (ps) {
    ASSIGN_OR_RETURN(proxyTag, text(*ps, "tag", SettingPath(where, "proxySettings")));
  }
  return base::Ok();
}

base::Result<OutboundConfig> parseOutbound(const json& out, std::string_view where) {
  if (!out.is_object()) return base::Fail(SettingError(where, "must be an object"));
  OutboundConfig ob;
  ASSIGN_OR_RETURN(ob.tag, text(out, "tag", where));
  ASSIGN_OR_RETURN(ob.protocol, text(out, "protocol", where));
  if (ob.protocol.empty())
    return base::Fail(SettingError(SettingPath(where, "protocol"), "is missing"));
  ASSIGN_OR_RETURN(ob.sendThrough, text(out, "sendThrough", where));
  if (!ob.sendThrough.empty() && !IP::Parse(ob.sendThrough))
    return base::Fail(SettingError(SettingPath(where, "sendThrough"),
                                   fmt::format("{} is not an IP address", Quoted(ob.sendThrough))));
  const json* settings = SettingMember(out, "settings");
  if (settings && !settings->is_object())
    return base::Fail(SettingError(SettingPath(where, "settings"), "must be an object"));
  // Holds an object even when the key is absent, so the protocol's parse function needn't deal
  // with a missing one. It is a copy and doesn't depend on the document.
  ob.settings = settings ? *settings : json::object();
  std::string proxyTag;
  RETURN_IF_ERROR(parseStream(out, where, ob.stream, proxyTag));
  // When both spellings name an outbound, sockopt.dialerProxy wins and the older one is ignored.
  // Later code, such as checkChains, then has to look in one place only.
  if (!proxyTag.empty() && ob.stream.sockopt.dialerProxy.empty())
    ob.stream.sockopt.dialerProxy = proxyTag;
  ASSIGN_OR_RETURN(const json* mux, object(out, "mux", where));
  if (mux) {
    std::string mw = SettingPath(where, "mux");
    ASSIGN_OR_RETURN(ob.mux.enabled, flag(*mux, "enabled", mw, false));
    // Both counts run from -1 to 1024. A 0 means the default, 8 here and 16 for xudpConcurrency,
    // the same as leaving the key out; -1 is kept as it is.
    ASSIGN_OR_RETURN(int64_t c, integer(*mux, "concurrency", mw, 8, -1, 1024));
    ASSIGN_OR_RETURN(int64_t u, integer(*mux, "xudpConcurrency", mw, 16, -1, 1024));
    ob.mux.concurrency = c == 0 ? 8 : static_cast<int>(c);
    ob.mux.xudpConcurrency = u == 0 ? 16 : static_cast<int>(u);
    ASSIGN_OR_RETURN(ob.mux.xudpProxyUDP443, text(*mux, "xudpProxyUDP443", mw, "reject"));
    const std::string& p443 = ob.mux.xudpProxyUDP443;
    // Checked even when mux is not enabled, so a wrong word here fails the load either way.
    if (p443 != "reject" && p443 != "allow" && p443 != "skip")
      return base::Fail(SettingError(SettingPath(mw, "xudpProxyUDP443"),
                                     fmt::format("unknown value {}", Quoted(p443))));
  }
  const OutboundProtocol* proto = nullptr;
  // Keeps a pointer into the protocol table that is used after the loop, so the table must outlive
  // this statement.
  for (const auto& p : OutboundProtocols())
    if (p.name == ob.protocol) proto = &p;
  if (!proto) {
    static const std::map<std::string, std::string, std::less<>> kWhy = {
        {"hysteria2", "Hysteria2 (as \"hysteria\")"}, {"hy2", "Hysteria2 (as \"hysteria\")"},
        {"vmess", "VMess"},        {"wireguard", "WireGuard"}, {"dns", "DNS outbound"},
    };
    auto it = kWhy.find(ob.protocol);
    return base::Fail(notSupported(SettingPath(where, "protocol"), ob.protocol,
                                   it != kWhy.end() ? it->second : "unknown protocol"));
  }
  // Only this direction is checked here: the network "hysteria" with another protocol. The
  // protocol's own parse function, called next, gets the complete outbound with its stream.
  if (ob.stream.network == "hysteria" && ob.protocol != "hysteria")
    return base::Fail(SettingError(SettingPath(where, "streamSettings.network"),
                                   "\"hysteria\" carries only the protocol \"hysteria\""));
  // Must stay last, as the parse function is given ob with its tag, stream, mux and settings
  // already filled in. An error from it fails the outbound.
  ASSIGN_OR_RETURN(ob.build, proto->parse(ob, SettingPath(where, "settings")));
  return ob;
}

// Accepts "localhost", an IP address, or an IP address with a port, the last two with an optional
// udp or tcp scheme. Without a port in the text, srv.port keeps the default of DNSServerConfig.
base::Result<DNSServerConfig> parseDNSServerAddress(std::string s, std::string_view where) {
  DNSServerConfig srv;
  if (s == "localhost") {
    srv.address = s;
    return srv;
  }
  // rest is a view into s and is only shortened from the front, so s must not change below; the
  // errors still quote the full text.
  std::string_view rest = s;
  // The schemes known but not supported are tested first, to give a precise reason. Otherwise they
  // would end at the general "://" test below as an unknown kind.
  for (std::string_view scheme : {"https://", "https+local://", "h2c://"})
    if (rest.starts_with(scheme)) return base::Fail(notSupported(where, s, "DNS over HTTPS"));
  for (std::string_view scheme : {"quic://", "quic+local://"})
    if (rest.starts_with(scheme)) return base::Fail(notSupported(where, s, "DNS over QUIC"));
  if (rest == "fakedns") return base::Fail(notSupported(where, s, "fake DNS"));
  if (rest.starts_with("udp://")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("tcp://")) {
    rest.remove_prefix(6);
    srv.tcp = true;
  } else if (rest.starts_with("tcp+local://")) {
    rest.remove_prefix(12);
    srv.tcp = true;
  } else if (rest.find("://") != std::string_view::npos) {
    return base::Fail(notSupported(where, s, "unknown DNS server kind"));
  }
  // A bare address is tried before the split into host and port, because the colons within an IPv6
  // address could be taken for the one before a port.
  if (auto ip = IP::Parse(rest)) {
    srv.address = ip->String();
    return srv;
  }
  auto hp = SplitHostPort(rest);
  // The host part must itself be an IP address. A host name is refused, since finding its address
  // would already need a DNS server.
  if (!hp || !IP::Parse(hp->first))
    return base::Fail(
        SettingError(where, fmt::format("{} is not a DNS server address", Quoted(s))));
  srv.address = IP::Parse(hp->first)->String();
  srv.port = hp->second;
  return srv;
}

base::Status parseDNS(const json& doc, Config& cfg) {
  ASSIGN_OR_RETURN(const json* dns, object(doc, "dns", ""));
  if (!dns) return base::Ok();
  ASSIGN_OR_RETURN(cfg.dns.tag, text(*dns, "tag", "dns"));
  // "UseIP" applies only when the key is absent; a written "" is refused as an unknown strategy.
  ASSIGN_OR_RETURN(cfg.dns.queryStrategy, text(*dns, "queryStrategy", "dns", "UseIP"));
  if (cfg.dns.queryStrategy != "UseIP" && cfg.dns.queryStrategy != "UseIPv4" &&
      cfg.dns.queryStrategy != "UseIPv6")
    return base::Fail(SettingError(
        "dns.queryStrategy", fmt::format("unknown strategy {}", Quoted(cfg.dns.queryStrategy))));
  ASSIGN_OR_RETURN(cfg.dns.disableCache, flag(*dns, "disableCache", "dns", false));
  ASSIGN_OR_RETURN(cfg.dns.disableFallback, flag(*dns, "disableFallback", "dns", false));
  ASSIGN_OR_RETURN(const json* hosts, object(*dns, "hosts", "dns"));
  if (hosts) {
    // Each entry maps a name pattern to one string or a list of them, and both forms are stored as
    // a list. An empty list is refused, so a stored entry has at least one value.
    for (const auto& [name, v] : hosts->items()) {
      std::string hw = fmt::format("dns.hosts.{}", name);
      if (name.starts_with("geosite:") || name.starts_with("ext:"))
        return base::Fail(notSupported(hw, name, "no geosite lists"));
      std::vector<std::string> values;
      if (v.is_string()) {
        values.push_back(v.get<std::string>());
      } else if (v.is_array()) {
        for (const auto& e : v) {
          if (!e.is_string()) return base::Fail(SettingError(hw, "must be strings"));
          values.push_back(e.get<std::string>());
        }
      } else {
        return base::Fail(SettingError(hw, "must be an address or a list of addresses"));
      }
      if (values.empty()) return base::Fail(SettingError(hw, "is empty"));
      RETURN_IF_ERROR(CheckDomainPattern(name, hw));
      cfg.dns.hosts[name] = std::move(values);
    }
  }
  if (const json* servers = SettingMember(*dns, "servers")) {
    if (!servers->is_array()) return base::Fail(SettingError("dns.servers", "must be a list"));
    for (size_t i = 0; i < servers->size(); i++) {
      const json& s = (*servers)[i];
      std::string sw = index("dns.servers", i);
      if (s.is_string()) {
        ASSIGN_OR_RETURN(auto srv, parseDNSServerAddress(s.get<std::string>(), sw));
        cfg.dns.servers.push_back(std::move(srv));
        continue;
      }
      if (!s.is_object()) return base::Fail(SettingError(sw, "must be an address or an object"));
      ASSIGN_OR_RETURN(std::string addr, text(s, "address", sw));
      if (addr.empty()) return base::Fail(SettingError(SettingPath(sw, "address"), "is missing"));
      ASSIGN_OR_RETURN(auto srv, parseDNSServerAddress(addr, SettingPath(sw, "address")));
      // The port found in the address serves as the default, so a "port" key overrides it: an
      // address ending in ":5353" with "port": 53 gives 53. A written 0 is out of range.
      ASSIGN_OR_RETURN(int64_t port, integer(s, "port", sw, srv.port, 1, 65535));
      srv.port = static_cast<uint16_t>(port);
      ASSIGN_OR_RETURN(srv.domains, texts(s, "domains", sw));
      for (size_t j = 0; j < srv.domains.size(); j++)
        RETURN_IF_ERROR(CheckDomainPattern(srv.domains[j], index(SettingPath(sw, "domains"), j)));
      ASSIGN_OR_RETURN(srv.expectIPs, texts(s, "expectIPs", sw));
      // "expectedIPs" is another spelling, read only if "expectIPs" is absent or empty. The two
      // lists are not joined.
      if (srv.expectIPs.empty()) {
        ASSIGN_OR_RETURN(srv.expectIPs, texts(s, "expectedIPs", sw));
      }
      for (size_t j = 0; j < srv.expectIPs.size(); j++)
        RETURN_IF_ERROR(CheckIPPattern(srv.expectIPs[j], index(SettingPath(sw, "expectIPs"), j)));
      ASSIGN_OR_RETURN(srv.skipFallback, flag(s, "skipFallback", sw, false));
      cfg.dns.servers.push_back(std::move(srv));
    }
  }
  return base::Ok();
}

// Reads balancers and rules in the order written and checks each one by itself. Whether the tags
// they name exist is left to the Router that LoadConfig builds afterwards.
base::Status parseRouting(const json& doc, Config& cfg) {
  ASSIGN_OR_RETURN(const json* r, object(doc, "routing", ""));
  if (!r) return base::Ok();
  ASSIGN_OR_RETURN(cfg.routing.domainStrategy, text(*r, "domainStrategy", "routing", "AsIs"));
  const std::string& ds = cfg.routing.domainStrategy;
  if (ds != "AsIs" && ds != "IPIfNonMatch" && ds != "IPOnDemand")
    return base::Fail(
        SettingError("routing.domainStrategy", fmt::format("unknown strategy {}", Quoted(ds))));
  if (const json* bs = SettingMember(*r, "balancers")) {
    if (!bs->is_array()) return base::Fail(SettingError("routing.balancers", "must be a list"));
    for (size_t i = 0; i < bs->size(); i++) {
      const json& b = (*bs)[i];
      std::string bw = index("routing.balancers", i);
      if (!b.is_object()) return base::Fail(SettingError(bw, "must be an object"));
      BalancerConfig bc;
      ASSIGN_OR_RETURN(bc.tag, text(b, "tag", bw));
      // A balancer needs a tag, as rules refer to it by that tag, and at least one selector, as it
      // would otherwise have nothing to choose from.
      if (bc.tag.empty()) return base::Fail(SettingError(SettingPath(bw, "tag"), "is missing"));
      ASSIGN_OR_RETURN(bc.selector, texts(b, "selector", bw));
      if (bc.selector.empty())
        return base::Fail(SettingError(SettingPath(bw, "selector"), "is empty"));
      ASSIGN_OR_RETURN(bc.fallbackTag, text(b, "fallbackTag", bw));
      ASSIGN_OR_RETURN(const json* st, object(b, "strategy", bw));
      if (st) {
        ASSIGN_OR_RETURN(bc.strategy, text(*st, "type", SettingPath(bw, "strategy"), "random"));
      }
      // Runs also when there is no "strategy" object; the value tested is then the default of
      // BalancerConfig.
      if (bc.strategy != "random" && bc.strategy != "roundRobin")
        return base::Fail(notSupported(SettingPath(bw, "strategy.type"), bc.strategy,
                                       "only \"random\" and \"roundRobin\"; no observatory"));
      cfg.routing.balancers.push_back(std::move(bc));
    }
  }
  if (const json* rules = SettingMember(*r, "rules")) {
    if (!rules->is_array()) return base::Fail(SettingError("routing.rules", "must be a list"));
    for (size_t i = 0; i < rules->size(); i++) {
      const json& rj = (*rules)[i];
      std::string rw = index("routing.rules", i);
      if (!rj.is_object()) return base::Fail(SettingError(rw, "must be an object"));
      RuleConfig rc;
      ASSIGN_OR_RETURN(std::string type, text(rj, "type", rw, "field"));
      if (type != "field") return base::Fail(notSupported(SettingPath(rw, "type"), type));
      // An error and not a skip: a rule that lost one of its conditions would match more traffic
      // than was written.
      if (SettingMember(rj, "attrs"))
        return base::Fail(SettingError(SettingPath(rw, "attrs"), "is not supported"));
      ASSIGN_OR_RETURN(rc.domains, texts(rj, "domain", rw));
      // "domain" and "domains" are both accepted, and their lists are joined, not chosen between.
      // "source" and "sourceIP" are treated the same way below.
      ASSIGN_OR_RETURN(auto more, texts(rj, "domains", rw));
      rc.domains.insert(rc.domains.end(), more.begin(), more.end());
      ASSIGN_OR_RETURN(rc.ips, texts(rj, "ip", rw));
      ASSIGN_OR_RETURN(rc.port, portList(rj, "port", rw));
      ASSIGN_OR_RETURN(rc.sourcePort, portList(rj, "sourcePort", rw));
      ASSIGN_OR_RETURN(rc.sourceIps, texts(rj, "source", rw));
      ASSIGN_OR_RETURN(auto sourceIps, texts(rj, "sourceIP", rw));
      rc.sourceIps.insert(rc.sourceIps.end(), sourceIps.begin(), sourceIps.end());
      if (const json* n = SettingMember(rj, "network")) {
        ASSIGN_OR_RETURN(auto nets, texts(rj, "network", rw));
        (void)n;
        // Joins the names with commas, so the list "tcp", "udp" becomes "tcp,udp", the same text
        // as when it is written as a single string.
        std::string joined;
        for (const auto& s : nets) joined += (joined.empty() ? "" : ",") + s;
        rc.network = joined;
      }
      ASSIGN_OR_RETURN(rc.inboundTags, texts(rj, "inboundTag", rw));
      ASSIGN_OR_RETURN(rc.protocols, texts(rj, "protocol", rw));
      ASSIGN_OR_RETURN(rc.users, texts(rj, "user", rw));
      ASSIGN_OR_RETURN(rc.outboundTag, text(rj, "outboundTag", rw));
      ASSIGN_OR_RETURN(rc.balancerTag, text(rj, "balancerTag", rw));
      ASSIGN_OR_RETURN(rc.ruleTag, text(rj, "ruleTag", rw));
      // Comparing the two tests for emptiness catches both mistakes at once: they are equal when
      // neither tag is given and when both are.
      if (rc.outboundTag.empty() == rc.balancerTag.empty())
        return base::Fail(
            SettingError(rw, "a rule names exactly one of outboundTag and balancerTag"));
      cfg.routing.rules.push_back(std::move(rc));
    }
  }
  return base::Ok();
}

// Every dialerProxy names an outbound, and no chain loops back on itself.
base::Status checkChains(const Config& cfg) {
  // Follows the chain from each outbound in turn with a fresh set of visited tags. If A dials
  // through B and B through A, the walk from A records A, moves to B, records B, then finds that
  // the next tag, A, is already in the set. where names the outbound the walk began at, even if
  // the broken link is further along.
  for (size_t i = 0; i < cfg.outbounds.size(); i++) {
    std::set<std::string> seen;
    const OutboundConfig* o = &cfg.outbounds[i];
    std::string where = fmt::format("outbounds[{}].streamSettings.sockopt.dialerProxy", i);
    while (!o->stream.sockopt.dialerProxy.empty()) {
      // The tag is recorded before the next one is looked up, so an outbound that names itself is
      // caught at the first step. The walk must end, because each step either reaches a tag not
      // seen before or fails.
      seen.insert(o->tag);
      const std::string& next = o->stream.sockopt.dialerProxy;
      const OutboundConfig* n = cfg.FindOutbound(next);
      if (!n) return base::Fail(SettingError(where, fmt::format("no outbound {}", Quoted(next))));
      if (seen.contains(n->tag))
        return base::Fail(
            SettingError(where, fmt::format("{} leads back to itself", Quoted(next))));
      o = n;
    }
  }
  return base::Ok();
}

}  // namespace

// The result holds its own copies of the settings, so neither the text nor the parsed document has
// to outlive the call. JSON exceptions are caught in both stages and returned as errors: the first
// try covers syntax, the second the reading of values.
base::Result<Config> LoadConfig(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("proxy: the configuration is not JSON: {}", e.what()));
  }
  if (!doc.is_object())
    return base::Fail(base::Errorf("proxy: the configuration is not an object"));
  try {
    Config cfg;
    RETURN_IF_ERROR(parseLog(doc, cfg));
    RETURN_IF_ERROR(parsePolicy(doc, cfg));
    // Inbounds are optional, unlike outbounds.
    if (const json* ins = SettingMember(doc, "inbounds")) {
      if (!ins->is_array()) return base::Fail(SettingError("inbounds", "must be a list"));
      std::set<std::string> tags;
      for (size_t i = 0; i < ins->size(); i++) {
        ASSIGN_OR_RETURN(auto ib, parseInbound((*ins)[i], index("inbounds", i)));
        // Only non-empty tags must be unique, so several inbounds may go without one. Inbounds and
        // outbounds use separate sets, so an inbound and an outbound may share a tag.
        if (!ib.tag.empty() && !tags.insert(ib.tag).second)
          return base::Fail(SettingError(index("inbounds", i) + ".tag",
                                         fmt::format("{} is used twice", Quoted(ib.tag))));
        cfg.inbounds.push_back(std::move(ib));
      }
    }
    const json* outs = SettingMember(doc, "outbounds");
    if (!outs || !outs->is_array() || outs->empty())
      return base::Fail(SettingError("outbounds", "at least one outbound is needed"));
    std::set<std::string> tags;
    for (size_t i = 0; i < outs->size(); i++) {
      ASSIGN_OR_RETURN(auto ob, parseOutbound((*outs)[i], index("outbounds", i)));
      // Unique tags are what make FindOutbound, which returns the first match, unambiguous for
      // dialer chains.
      if (!ob.tag.empty() && !tags.insert(ob.tag).second)
        return base::Fail(SettingError(index("outbounds", i) + ".tag",
                                       fmt::format("{} is used twice", Quoted(ob.tag))));
      cfg.outbounds.push_back(std::move(ob));
    }
    // Has to wait until the list is complete, because a dialerProxy may name an outbound that
    // comes later in it.
    RETURN_IF_ERROR(checkChains(cfg));
    RETURN_IF_ERROR(parseDNS(doc, cfg));
    RETURN_IF_ERROR(parseRouting(doc, cfg));
    // Compiling the rules checks patterns and the tags they name.
    RETURN_IF_ERROR(Router::New(cfg));
    // The router built just above served only as a check and isn't kept; the caller gets the
    // Config alone.
    return cfg;
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("proxy: the configuration is malformed: {}", e.what()));
  }
}

}  // namespace proxy
