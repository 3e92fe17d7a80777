/*
 * Turns the text of a tunnel configuration into a Profile. ParseAWGConf goes through the lines
 * once, remembers the current section and passes each key to that section's setter, which fills a
 * single AWGConfig. Checks wait until the whole text is read and run in a fixed order, ranges,
 * required values, endpoint, which decides the error a caller sees. The finished config is then
 * moved into a shared const object held by the profile.
 */
#include "internal/core/awg_config.h"

#include <charconv>
#include <memory>

#include "internal/core/profile.h"
#include "lib/base/ip.h"
#include "lib/base/text.h"

namespace jux::core {
namespace {

// Go's strconv.Atoi: an optional sign and decimal digits; anything else,
// overflow included, is not a number.
bool parseInt(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // The magnitude is read unsigned so that the lowest int64_t fits too. from_chars takes no sign
  // for an unsigned type, so "+-5" fails.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must reach the end of the text: "12ab" stops after the 2 and is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // The negative side reaches one further than the positive one, down to -9223372036854775808.
    if (v > uint64_t(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    if (v > uint64_t(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

// An unreadable number becomes 0, the same as a value not given, so "MTU = abc" passes sane()
// instead of failing.
int64_t intValue(std::string_view s) {
  int64_t v = 0;
  return parseInt(s, &v) ? v : 0;
}

std::vector<std::string> listValue(std::string_view s) {
  std::vector<std::string> out;
  for (const std::string& item : base::Split(s, ",")) {
    std::string_view t = base::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Expects the key in lower case. Unknown keys are ignored, and a repeated key replaces the earlier
// value, lists included.
void setInterfaceKey(AWGConfig& c, const std::string& key, std::string_view v) {
  if (key == "privatekey")
    c.PrivateKey = v;
  else if (key == "address")
    c.Address = listValue(v);
  else if (key == "dns")
    c.DNS = listValue(v);
  else if (key == "mtu")
    c.MTU = intValue(v);
  else if (key == "jc")
    c.Jc = intValue(v);
  else if (key == "jmin")
    c.Jmin = intValue(v);
  else if (key == "jmax")
    c.Jmax = intValue(v);
  else if (key == "s1")
    c.S1 = intValue(v);
  else if (key == "s2")
    c.S2 = intValue(v);
  else if (key == "s3")
    c.S3 = intValue(v);
  else if (key == "s4")
    c.S4 = intValue(v);
  else if (key == "h1")
    c.H1 = v;
  else if (key == "h2")
    c.H2 = v;
  else if (key == "h3")
    c.H3 = v;
  else if (key == "h4")
    c.H4 = v;
  else if (key == "i1")
    c.I1 = v;
  else if (key == "i2")
    c.I2 = v;
  else if (key == "i3")
    c.I3 = v;
  else if (key == "i4")
    c.I4 = v;
  else if (key == "i5")
    c.I5 = v;
}

// Follows the same rules as setInterfaceKey. Several [Peer] sections write to the same fields, so
// they merge, with the later value winning.
void setPeerKey(AWGConfig& c, const std::string& key, std::string_view v) {
  if (key == "publickey")
    c.PublicKey = v;
  else if (key == "presharedkey")
    c.PresharedKey = v;
  else if (key == "endpoint")
    c.Endpoint = v;
  else if (key == "allowedips")
    c.AllowedIPs = listValue(v);
  else if (key == "persistentkeepalive")
    c.Keepalive = intValue(v);
}

}  // namespace

bool AWGConfig::Masked() const { return Jc > 0 || S1 > 0 || !H1.empty() || !I1.empty(); }

base::Status AWGConfig::sane() const {
  struct Range {
    const char* key;
    int64_t value, lo, hi;
  };
  const Range ranges[] = {
      {"MTU", MTU, 576, 9000}, {"Jc", Jc, 1, 128},  {"Jmin", Jmin, 1, 1280},
      {"Jmax", Jmax, 1, 1280}, {"S1", S1, 1, 1400}, {"S2", S2, 1, 1400},
      {"S3", S3, 1, 1400},     {"S4", S4, 1, 1400}, {"PersistentKeepalive", Keepalive, 1, 65535},
  };
  for (const Range& r : ranges) {
    // Zero stands for "not given" and is not checked; a negative value falls below lo and is
    // refused.
    if (r.value != 0 && (r.value < r.lo || r.value > r.hi)) {
      return base::Fail(base::Errorf("core: в конфиге AmneziaWG {} = {} — вне {}…{}", r.key,
                                     r.value, r.lo, r.hi));
    }
  }
  // Compared only when both are given; otherwise Jmin = 50 alone would fail against a Jmax of 0.
  if (Jmin != 0 && Jmax != 0 && Jmax < Jmin)
    return base::Fail(base::Errorf("core: в конфиге AmneziaWG Jmin {} больше Jmax {}", Jmin, Jmax));
  return base::Ok();
}

base::Result<Profile> ParseAWGConf(std::string_view text, std::string_view givenName) {
  AWGConfig c;
  std::string name(givenName);
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view raw = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Measured before trimming, so blanks count towards the limit, but the line ending does not.
    if (raw.size() > kMaxAWGLine) {
      return base::Fail(base::Error::New("core: конфиг AmneziaWG не разобрался")
                            .Wrap(base::Error::New("строка длиннее 1 МиБ")));
    }
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (line[0] == '#') {
      // The prefix is 7 bytes long. A blank name leaves name empty, so a later comment can still
      // supply one.
      if (line.starts_with("# Name:") && name.empty()) name = base::TrimSpace(line.substr(7));
      continue;
    }
    if (line[0] == '[') {
      // Strips runs of brackets at both ends: "[[interface]]" gives "interface". Blanks inside
      // stay, so "[ Peer ]" matches neither section and its keys are ignored.
      size_t b = line.find_first_not_of("[]");
      size_t e = line.find_last_not_of("[]");
      section = b == std::string_view::npos ? "" : base::ToLowerASCII(line.substr(b, e - b + 1));
      continue;
    }
    // Only the first "=" divides the line, which keeps the "=" padding at the end of a base64 key.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::ToLowerASCII(base::TrimSpace(line.substr(0, eq)));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (section == "interface")
      setInterfaceKey(c, key, value);
    else if (section == "peer")
      setPeerKey(c, key, value);
  }

  RETURN_IF_ERROR(c.sane());
  if (c.PrivateKey.empty() || c.PublicKey.empty() || c.Endpoint.empty() || c.Address.empty())
    return base::Fail(
        base::Error::New("core: в конфиге AmneziaWG нет ключей, адреса или endpoint"));
  auto hp = base::SplitHostPort(c.Endpoint);
  if (!hp) {
    return base::Fail(base::Errorf("core: endpoint {}", base::Quote(c.Endpoint)).Wrap(hp.error()));
  }
  int64_t port = 0;
  if (!parseInt(hp->second, &port) || port < 1 || port > 65535)
    return base::Fail(base::Errorf("core: endpoint {}: неверный порт", base::Quote(c.Endpoint)));
  if (name.empty()) name = "AmneziaWG " + hp->first;

  Profile p;
  p.Name = std::move(name);
  p.Protocol = "awg";
  // Agrees with Masked(), which tests > 0: after sane() a value other than zero is at least 1.
  p.Transport = (c.Jc != 0 || c.S1 != 0 || !c.H1.empty() || !c.I1.empty()) ? "awg" : "wireguard";
  p.Address = hp->first;
  p.Port = port;
  // The move comes last because the lines above still read c.
  p.AWG = std::make_shared<const AWGConfig>(std::move(c));
  return p;
}

}  // namespace jux::core
