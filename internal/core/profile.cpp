/*
 * Derives one profile from another by editing the engine's outbound JSON, and answers questions
 * about a profile: masking, TLS target, country, selection. A JSON rewrite parses the outbound
 * into a fresh tree, changes the address or port there, and encodes the tree into a copy, so the
 * input profile keeps its text. For a chain, address rewrites recurse into the entry hop, while
 * the port-hopping rewrite works on the profile's own outbound. Input that does not parse gives
 * back the profile as it was, or an empty optional. The random generator is the one piece of state
 * that outlives a call.
 */
#include "internal/core/profile.h"

#include <charconv>
#include <mutex>
#include <random>

#include "lib/base/ip.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::core {
namespace {

using base::Json;

// Arrays and scalars are refused like broken text, so callers can look up keys in the result
// without testing its type again.
std::optional<Json> decodeObject(const base::RawJSON& raw) {
  if (raw.empty()) return std::nullopt;
  auto j = base::ParseJSON(raw.text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// The member key of obj when it is an object, else nullptr.
Json* objectMember(Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

const Json* objectMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// from_chars accepts no leading plus, so one is stripped first. The whole text must be consumed:
// "12x" fails, yet *out already holds 12 by then, so callers must go by the return value.
bool parseDecimal(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Needs n > 0, since the distribution's upper bound is n - 1. The lock is there because a draw
// changes the generator's state.
int64_t defaultRandom(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace

bool Profile::Masked() const {
  // IsAWG is also true for protocol "awg" without a configuration, hence the null test.
  if (IsAWG()) return AWG && AWG->Masked();
  auto o = decodeObject(Outbound);
  if (!o) return false;
  const Json* stream = objectMember(*o, "streamSettings");
  if (!stream) return false;
  const Json* mask = objectMember(*stream, "finalmask");
  if (!mask) return false;
  auto it = mask->find("udp");
  return it != mask->end() && it->is_array() && !it->empty();
}

Profile Profile::WithResolved(std::string_view addr) const {
  // The hop is rebuilt as a new object because other copies may share the old one. The outer
  // Address and Outbound stay as they are.
  if (Via) {
    Profile out = *this;
    out.Via = std::make_shared<const Profile>(Via->WithResolved(addr));
    return out;
  }
  auto o = decodeObject(Outbound);
  if (!o) return *this;
  Json* settings = objectMember(*o, "settings");
  if (!settings) return *this;
  bool found = false;
  // Both lists are tried, and in each the first element alone is rewritten.
  for (const char* key : {"vnext", "servers"}) {
    auto it = settings->find(key);
    if (it != settings->end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
      (*it)[0]["address"] = std::string(addr);
      found = true;
    }
  }
  // Flat settings: the address is replaced but never added, so an outbound without a server does
  // not gain one.
  if (!found) {
    if (!settings->contains("address")) return *this;
    (*settings)["address"] = std::string(addr);
  }
  Profile out = *this;
  // The original text goes in as well so that untouched numbers keep their spelling, such as 1.10.
  out.Outbound = base::RawJSON{base::EncodeJSONKeepingNumbers(*o, Outbound.text)};
  out.Address = std::string(addr);
  return out;
}

Profile Profile::WithRelay(std::string_view host) const {
  if (Via) {
    Profile out = *this;
    out.Via = std::make_shared<const Profile>(Via->WithRelay(host));
    return out;
  }
  if (AWG) {
    auto hp = base::SplitHostPort(AWG->Endpoint);
    if (!hp) return *this;
    // The configuration is shared with other copies, so the new endpoint goes into a clone. The
    // old port is kept.
    auto cfg = std::make_shared<AWGConfig>(*AWG);
    cfg->Endpoint = base::JoinHostPort(host, hp->second);
    Profile out = *this;
    out.AWG = std::move(cfg);
    out.Address = std::string(host);
    return out;
  }
  return WithResolved(host);
}

std::optional<Profile> Chain(const Profile& entry, const Profile& exit) {
  if (entry.IsAWG() || exit.IsAWG()) return std::nullopt;
  if (entry.Outbound.empty() || exit.Outbound.empty()) return std::nullopt;
  if (exit.Transport == "hysteria" || exit.Protocol == "hysteria") return std::nullopt;
  if (entry.Name == exit.Name) return std::nullopt;
  Profile hop = entry;
  // Dropping the entry's own hop keeps the chain at two hops.
  hop.Via.reset();
  Profile out = exit;
  out.Via = std::make_shared<const Profile>(std::move(hop));
  // The name and outbound stay the exit's, but the address and port become the entry's, the host
  // that is connected to first.
  out.Address = entry.Address;
  out.Port = entry.Port;
  return out;
}

// Treats the valid ranges as one long row of ports and draws an index into it. "443,20000-30000"
// has 1 + 10001 = 10002 ports; index 5 passes 443, leaving 4, and gives 20004.
int64_t pickPort(std::string_view list, const RandomFunc& randn) {
  struct Span {
    int64_t lo, hi;
  };
  std::vector<Span> spans;
  int64_t total = 0;
  for (const std::string& piece : base::Split(list, ",")) {
    std::string_view t = base::TrimSpace(piece);
    std::string_view loText = t, hiText = t;
    if (size_t dash = t.find('-'); dash != std::string_view::npos) {
      loText = base::TrimSpace(t.substr(0, dash));
      hiText = base::TrimSpace(t.substr(dash + 1));
    }
    int64_t lo = 0, hi = 0;
    if (!parseDecimal(loText, &lo) || !parseDecimal(hiText, &hi)) continue;
    // A range partly out of bounds is dropped whole, not clipped. Past this check its size lies
    // between 1 and 65535.
    if (lo < 1 || hi > 65535 || hi < lo) continue;
    spans.push_back({lo, hi});
    total += hi - lo + 1;
  }
  // Must come before the draw, because randn requires n > 0.
  if (total == 0) return 0;
  int64_t r = randn(total);
  if (r < 0 || r >= total) r = 0;  // a broken source must not walk off the list
  for (const Span& s : spans) {
    int64_t size = s.hi - s.lo + 1;
    if (r < size) return s.lo + r;
    r -= size;
  }
  return 0;
}

Profile RandomHopStart(const Profile& p) { return RandomHopStart(p, defaultRandom); }

Profile RandomHopStart(const Profile& p, const RandomFunc& randn) {
  // The text search spares most profiles a JSON parse. It may also hit inside a string value, so
  // the path is still walked below.
  if (p.Protocol != "hysteria" || p.Outbound.empty() ||
      p.Outbound.text.find("udpHop") == std::string::npos)
    return p;
  auto o = decodeObject(p.Outbound);
  if (!o) return p;
  std::string ports;
  const Json* cur = objectMember(*o, "streamSettings");
  for (const char* key : {"finalmask", "quicParams", "udpHop"}) {
    if (!cur) break;
    cur = objectMember(*cur, key);
  }
  if (cur) {
    auto it = cur->find("ports");
    if (it != cur->end() && it->is_string()) ports = it->get<std::string>();
  }
  // With no hop list found, ports is empty and this gives 0 without a draw.
  int64_t port = pickPort(ports, randn);
  Json* settings = objectMember(*o, "settings");
  if (!settings || port <= 0) return p;
  (*settings)["port"] = port;
  // The new port goes into the outbound; the copy's Port field keeps its value.
  Profile out = p;
  out.Outbound = base::RawJSON{base::EncodeJSONKeepingNumbers(*o, p.Outbound.text)};
  return out;
}

std::optional<TLSTargetInfo> TLSTarget(const Profile& p) {
  if (p.IsAWG() || p.Via) return std::nullopt;
  if (p.Protocol == "hysteria" || p.Transport == "hysteria") return std::nullopt;
  if (p.Outbound.empty() || p.Address.empty() || p.Port == 0) return std::nullopt;
  auto o = base::ParseJSON(p.Outbound.text);
  if (!o || !o->is_object()) return std::nullopt;
  std::string security, tlsName, realityName;
  auto it = o->find("streamSettings");
  if (it != o->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    // Returns false for a wrong type alone; a missing or null member counts as not given and
    // leaves *out empty.
    auto readName = [](const Json& stream, const char* key, std::string* out) {
      auto s = stream.find(key);
      if (s == stream.end() || s->is_null()) return true;
      if (!s->is_object()) return false;
      auto n = s->find("serverName");
      if (n == s->end() || n->is_null()) return true;
      if (!n->is_string()) return false;
      *out = n->get<std::string>();
      return true;
    };
    auto sec = it->find("security");
    if (sec != it->end() && !sec->is_null()) {
      if (!sec->is_string()) return std::nullopt;
      security = sec->get<std::string>();
    }
    // Both blocks are checked whichever one is in use, so a malformed unused block also gives no
    // target.
    if (!readName(*it, "tlsSettings", &tlsName) || !readName(*it, "realitySettings", &realityName))
      return std::nullopt;
  }
  std::string name;
  if (security == "tls") {
    name = tlsName;
  } else if (security == "reality") {
    name = realityName;
  } else {
    return std::nullopt;
  }
  if (name.empty()) name = p.Address;
  return TLSTargetInfo{base::JoinHostPort(p.Address, std::to_string(p.Port)), std::move(name)};
}

// ---- country and selection ----

std::string CountryOfName(std::string_view name) {
  std::string code;
  for (int i = 0; i < 2; ++i) {
    base::DecodedRune d = base::DecodeRune(name);
    if (d.size == 0 || d.rune < 0x1F1E6 || d.rune > 0x1F1FF) return "";
    // U+1F1E9 is 3 past the first symbol and gives 'D'.
    code.push_back(static_cast<char>('A' + (d.rune - 0x1F1E6)));
    name.remove_prefix(d.size);
  }
  return code;
}

Selector ParseSelector(std::string_view text) {
  Selector s;
  if (text.empty()) return s;
  if (text.size() >= 9 && text.starts_with("country:")) {
    s.kind = Selector::Kind::kCountry;
    s.country = std::string(text.substr(8));
    return s;
  }
  if (text.size() > 3 && text.starts_with("own:")) {
    s.kind = Selector::Kind::kOwn;
    int64_t id = 0;
    // For "17x" id already holds 17 when the parse fails, so the 0 is chosen explicitly.
    s.ownID = parseDecimal(text.substr(4), &id) ? id : 0;
    return s;
  }
  s.kind = Selector::Kind::kName;
  s.name = std::string(text);
  return s;
}

// Two passes, so that a full match late in the list wins over a partial match before it.
std::optional<Profile> FindByName(const std::vector<Profile>& list, std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const Profile& p : list) {
    if (base::EqualFold(p.Name, name)) return p;
  }
  std::string lower = base::ToLower(name);
  for (const Profile& p : list) {
    if (base::ToLower(p.Name).find(lower) != std::string::npos) return p;
  }
  return std::nullopt;
}

std::vector<Profile> ForCountry(const std::vector<Profile>& list, std::string_view code) {
  std::vector<Profile> out;
  // Profiles without a flag have the country "", so an empty code would select them all.
  if (code.empty()) return out;
  for (const Profile& p : list) {
    if (!p.Own && Country(p) == code) out.push_back(p);
  }
  return out;
}

}  // namespace jux::core
