/*
 * Turns a subscription body into profiles through parseAll, which tries the JSON form when the
 * trimmed body opens with a bracket or the content type mentions json, and reads a list of links
 * otherwise. Both readers skip entries that give no profile and fail when none remain. The JSON
 * path then runs prepareProfiles, which attaches entry fallbacks before names are settled, while
 * the list path needs just uniqueNames. ParseSubscription and ParseAI each parse the body afresh
 * and filter the result by the marks that markProfile copied from the element.
 */
#include "internal/core/subscription.h"

#include <map>
#include <set>
#include <string>

#include "internal/core/awg_config.h"
#include "internal/core/links.h"
#include "lib/base/base64.h"
#include "lib/base/json.h"
#include "lib/base/text.h"
#include "lib/base/url.h"

namespace jux::core {

const base::Error ErrNoConnections = base::Error::New("core: подписка не содержит подключений");

namespace {

// The label of the JSON form in its decoding error.
constexpr std::string_view kJSONLabel = "SUBSCRIPTION_JSON";

// An outbound exactly as the body wrote it: its numbers and escapes are not
// re-encoded (1.10 stays 1.10, "\u00e9" stays escaped).
struct writtenRaw {
  std::string text;
};

base::Status FromJSONValue(const base::Json& j, writtenRaw& out, std::string_view) {
  // A null leaves the text empty. Otherwise the source span is preferred, and dump() steps in when
  // SourceText has none to give, at the price of re-encoding.
  if (j.is_null()) return base::Ok();
  auto text = base::SourceText(j);
  out.text = text ? std::string(*text) : j.dump();
  return base::Ok();
}

// One element of the JSON form; keys it does not name (a complete
// configuration's "inbounds", "log", ...) are ignored.
struct Element {
  std::string remarks;
  std::vector<writtenRaw> outbounds;
  base::RawJSON routing;
  base::RawJSON dns;
  std::string awg;
  std::string link;
  std::string entryID;
  std::string entryFor;
  bool ruOnly = false;
  std::string nodeID;
  bool wlOnly = false;
  bool ai = false;
  bool aiOnly = false;
  bool own = false;

  template <class F>
  void Fields(F& f) {
    f.Record("subscription")
        .Opt("remarks", remarks)
        .Opt("outbounds", outbounds)
        .Opt("routing", routing)
        .Opt("dns", dns)
        .Opt("jux_awg", awg)
        .Opt("jux_link", link)
        .Opt("jux_entry_id", entryID)
        .Opt("jux_entry_for", entryFor)
        .Opt("jux_ru_only", ruOnly)
        .Opt("jux_node_id", nodeID)
        .Opt("jux_wl_only", wlOnly)
        .Opt("jux_ai", ai)
        .Opt("jux_ai_only", aiOnly)
        .Opt("jux_own", own);
  }

  // Runs for whichever source the profile came from and overwrites these fields even where the
  // element left the keys out, so the element decides them and not the link or configuration.
  void markProfile(Profile& p) const {
    p.entryID = entryID;
    p.entryFor = entryFor;
    p.ruOnly = ruOnly;
    p.NodeID = nodeID;
    p.WLOnly = wlOnly;
    p.AI = ai;
    p.AIOnly = aiOnly;
    p.Private = own;
  }
};

// The parts of an outbound the profile reads.
struct Server {
  std::string address;
  int64_t port = 0;
  template <class F>
  void Fields(F& f) {
    f.Record("server").Opt("address", address).Opt("port", port);
  }
};

// The address comes in three shapes: a vnext list, a servers list, or address and port directly in
// the settings. The keys are optional, so fromOutbounds tells the shapes apart by which list is
// filled.
struct OutboundSettings {
  std::vector<Server> vnext;
  std::vector<Server> servers;
  std::string address;
  int64_t port = 0;
  template <class F>
  void Fields(F& f) {
    f.Record("settings")
        .Opt("vnext", vnext)
        .Opt("servers", servers)
        .Opt("address", address)
        .Opt("port", port);
  }
};

struct StreamSettings {
  std::string network;
  template <class F>
  void Fields(F& f) {
    f.Record("streamSettings").Opt("network", network);
  }
};

struct OutboundHead {
  std::string tag;
  std::string protocol;
  OutboundSettings settings;
  StreamSettings stream;
  template <class F>
  void Fields(F& f) {
    f.Record("outbound")
        .Opt("tag", tag)
        .Opt("protocol", protocol)
        .Opt("settings", settings)
        .Opt("streamSettings", stream);
  }
};

// The profile of the first outbound tagged "proxy" that decodes.
std::optional<Profile> fromOutbounds(const Element& e) {
  for (const writtenRaw& raw : e.outbounds) {
    OutboundHead h;
    // A wrong type in a field that OutboundHead names, such as the port written as the text "443",
    // fails the decode. The search goes on, so a later outbound tagged "proxy" can still be used.
    if (!base::DecodeJSON(raw.text, h)) continue;
    if (h.tag != "proxy") continue;
    Profile p;
    p.Name = std::string(base::TrimSpace(e.remarks));
    p.Protocol = h.protocol;
    p.Transport = h.stream.network;
    // Takes the written text and not h, which would lose the users, security and other keys that
    // OutboundHead does not name.
    p.Outbound.text = raw.text;
    p.Routing = e.routing;
    p.DNS = e.dns;
    if (!h.settings.vnext.empty()) {
      p.Address = h.settings.vnext[0].address;
      p.Port = h.settings.vnext[0].port;
    } else if (!h.settings.servers.empty()) {
      p.Address = h.settings.servers[0].address;
      p.Port = h.settings.servers[0].port;
    } else {
      p.Address = h.settings.address;
      p.Port = h.settings.port;
    }
    return p;
  }
  return std::nullopt;
}

void removeAll(std::string& s, std::string_view chars) {
  std::erase_if(s, [&](char c) { return chars.find(c) != std::string_view::npos; });
}

}  // namespace

base::Result<std::string> decodeBase64(std::string_view text) {
  std::string t(text);
  removeAll(t, "\n\r ");
  for (const base::Base64Encoding* enc :
       {&base::StdEncoding, &base::RawStdEncoding, &base::URLEncoding, &base::RawURLEncoding}) {
    auto d = enc->Decode(t);
    if (d && d->find("://") != std::string::npos) return std::move(*d);
  }
  return base::Fail(base::Error::New("не base64"));
}

base::Result<std::vector<Profile>> parseLinks(std::string_view body) {
  std::string text;
  if (auto d = decodeBase64(body)) {
    // A plain list holds ':', which no base64 alphabet has, so its decoding fails and the branch
    // below reads the body as it stands.
    text = std::move(*d);
  } else {
    text = std::string(body);
  }
  std::vector<Profile> out;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // Dropped ahead of profileFromLink, since such a line can be a well-formed link and would end
    // up among the servers.
    if (auto u = base::ParseURL(line); u && u->Hostname() == "0.0.0.0") continue;  // a placeholder
    auto p = profileFromLink(line);
    if (!p) continue;
    out.push_back(std::move(*p));
  }
  if (out.empty()) return base::Fail(ErrNoConnections);
  return out;
}

base::Result<std::vector<Profile>> parseEngineJSON(std::string_view body) {
  std::vector<Element> elements;
  // The array decodes as a whole: one wrongly typed key, such as "jux_ru_only":"yes", fails the
  // entire body. The skipping below is for elements that decoded but give no profile.
  if (auto s = base::DecodeJSON(body, elements); !s) {
    return base::Fail(base::Errorf("core: не разобрать {}", kJSONLabel).Wrap(s.error()));
  }
  std::vector<Profile> out;
  for (const Element& e : elements) {
    std::string name(base::TrimSpace(e.remarks));
    std::optional<Profile> p;
    // The choice rests on which key is filled, not on which one parses: a broken awg text drops
    // the element even if it also has a usable link or outbounds.
    if (!e.awg.empty()) {
      auto r = ParseAWGConf(e.awg, name);
      if (!r) continue;
      p = std::move(*r);
    } else if (!e.link.empty()) {
      auto r = profileFromLink(base::TrimSpace(e.link));
      if (!r) continue;
      p = std::move(*r);
      // A link's own name stays unless it is empty or begins with the protocol and a space, as in
      // "trojan t.example.com:443". With remarks "Fast3", the name "vless k" becomes "Fast3",
      // while "Mine" is kept.
      if (!name.empty() && (p->Name.empty() || p->Name.starts_with(p->Protocol + " "))) {
        p->Name = name;
      }
    } else {
      p = fromOutbounds(e);
      if (!p) continue;
    }
    // Must follow the assignments above, which replace the whole profile.
    e.markProfile(*p);
    out.push_back(std::move(*p));
  }
  if (out.empty()) return base::Fail(ErrNoConnections);
  return out;
}

// The first holder of a name keeps it. Three profiles "NL" over tcp become "NL", "NL tcp" and "NL
// 2": the third finds "NL tcp" taken and counts on from the old name. Without a transport, "A"
// yields "A" again, so numbering starts at once.
void uniqueNames(std::vector<Profile>& list) {
  std::set<std::string> taken;
  for (Profile& p : list) {
    if (taken.contains(p.Name)) {
      std::string old = p.Name;
      p.Name = std::string(base::TrimSpace(old + " " + p.Transport));
      for (int n = 2; taken.contains(p.Name); n++) p.Name = old + " " + std::to_string(n);
    }
    taken.insert(p.Name);
  }
}

void prepareProfiles(std::vector<Profile>& list) {
  // Holds indexes into list, so list must not shrink or be reordered until the next loop is done.
  // Profiles marked ruOnly stay out, so a fallback is never hung on another fallback.
  std::map<std::string, size_t> byID;
  for (size_t i = 0; i < list.size(); i++) {
    if (!list[i].ruOnly && !list[i].entryID.empty()) byID[list[i].entryID] = i;  // later wins
  }
  for (const Profile& p : list) {
    if (!p.ruOnly) continue;
    auto it = byID.find(p.entryFor);
    if (it == byID.end()) continue;  // names nothing: dropped
    Profile& target = list[it->second];
    Profile fb = p;
    fb.entryID.clear();
    fb.entryFor.clear();
    fb.ruOnly = false;
    fb.EntryFallbacks.clear();
    fb.Name = target.Name;
    fb.NodeID = target.NodeID;
    target.EntryFallbacks.push_back(std::move(fb));
  }
  // Erased before naming, so that a folded profile does not use up a name.
  std::erase_if(list, [](const Profile& p) { return p.ruOnly; });
  uniqueNames(list);
  for (Profile& p : list) {
    // uniqueNames may have renamed the holder after the fallback copied its name.
    for (Profile& fb : p.EntryFallbacks) fb.Name = p.Name;
  }
}

base::Result<std::vector<Profile>> parseAll(std::string_view body, std::string_view contentType) {
  std::string_view b = base::TrimSpace(body);
  bool bracket = b.starts_with('[');
  if (bracket || contentType.find("json") != std::string_view::npos) {
    auto r = parseEngineJSON(b);
    if (r) {
      prepareProfiles(*r);
      return r;
    }
    // An opening bracket settles the form: the error stands, even ErrNoConnections, and the body
    // is not tried as links.
    if (bracket) return r;
    // Only the content type said JSON: read the body as links.
  }
  auto r = parseLinks(b);
  if (r) uniqueNames(*r);
  return r;
}

base::Result<std::vector<Profile>> ParseSubscription(std::string_view body,
                                                     std::string_view contentType) {
  ASSIGN_OR_RETURN(std::vector<Profile> all, parseAll(body, contentType));
  std::vector<Profile> out;
  for (Profile& p : all) {
    // Filtering comes after naming, so a kept profile can carry a suffix caused by one left out
    // here.
    if (!p.WLOnly && !p.AIOnly) out.push_back(std::move(p));
  }
  if (out.empty()) return base::Fail(ErrNoConnections);
  return out;
}

std::vector<Profile> ParseAI(std::string_view body, std::string_view contentType) {
  auto all = parseAll(body, contentType);
  if (!all) return {};
  std::vector<Profile> out;
  for (const Profile& p : *all) {
    if (p.AIOnly && !p.WLOnly) {
      // Copied, not moved, because the second pass reads the same list. AI is set by hand since an
      // element may carry jux_ai_only without jux_ai.
      out.push_back(p);
      out.back().AI = true;
    }
  }
  for (const Profile& p : *all) {
    if (p.AI && !p.AIOnly && !p.WLOnly) out.push_back(p);
  }
  return out;
}

}  // namespace jux::core
