/*
 * Answers a client's app requests to the test site from memory: tests fill the state through the
 * setters, and request handling reads it or adds to it. Serve takes policy, notices, the registry
 * and lists; ServeApp takes the remaining app calls, building the server list from the
 * subscription it is handed. Each returns false for a request it has no answer to, leaving that to
 * its caller. Serve also puts the announcement headers on the response, so a response passes
 * through it first if it is to carry them. The state that changes is shared under mu_, and the
 * setters that sign or hash do so before locking.
 */
#include "tests/e2e/site_extras.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/clock.h"
#include "lib/base/digest.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"
#include "lib/base/url.h"

namespace jux::e2e {

using json = nlohmann::json;

namespace {

constexpr const char* kApp = "/api/public/app/";

// The policy of a site with nothing to tell its devices: a signed part of
// revision 1 that changes no setting, no split rule and no list.
constexpr int64_t kQuietPolicyVersion = 1;

// The countries the bed's nodes are named after, by the first word of a
// node's name.
const std::map<std::string, std::string>& countryCodes() {
  static const std::map<std::string, std::string> codes = {
      {"Австрия", "AT"},  {"Германия", "DE"}, {"Латвия", "LV"},    {"Нидерланды", "NL"},
      {"Норвегия", "NO"}, {"Польша", "PL"},   {"Финляндия", "FI"}, {"Чехия", "CZ"},
      {"Швеция", "SE"},   {"Эстония", "EE"}};
  return codes;
}

// The names of a subscription's links: one link a line, or the JSON array
// of documents whose "jux_link" each names one.
std::vector<std::string> linkNames(const std::string& subscription) {
  // A JSON body that fails to parse, or an array element without a string "jux_link", adds no
  // links and raises no error.
  std::vector<std::string> links;
  std::string_view body = base::TrimSpace(subscription);
  if (body.starts_with("[")) {
    json doc = json::parse(body, nullptr, false);
    if (doc.is_array()) {
      for (const json& d : doc) {
        if (d.is_object() && d.contains("jux_link") && d["jux_link"].is_string())
          links.push_back(d["jux_link"].get<std::string>());
      }
    }
  } else {
    links = base::Split(std::string(body), "\n");
  }
  std::vector<std::string> names;
  for (const std::string& l : links) {
    size_t hash = l.find('#');
    if (hash == std::string::npos) continue;
    std::string name(base::TrimSpace(l.substr(hash + 1)));
    // A name whose percent-encoding cannot be decoded is kept as written. A link with no '#', or
    // with nothing after it, has no name and is skipped.
    if (auto plain = base::PathUnescape(name)) name = *plain;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The site's servers: the places its nodes stand, one for each first word
// of the nodes' names ("Германия VLESS" and "Германия VLESS TLS" are two
// ways into one server), in the subscription's order.
json servers(const std::string& subscription) {
  json out = json::array();
  std::vector<std::string> seen;
  for (const std::string& name : linkNames(subscription)) {
    std::vector<std::string> words = base::Fields(name);
    if (words.empty() || std::find(seen.begin(), seen.end(), words[0]) != seen.end()) continue;
    seen.push_back(words[0]);
    auto code = countryCodes().find(words[0]);
    std::string cc = code == countryCodes().end() ? "" : code->second;
    // The word is already in seen here, so the fallback id is its 1-based place among the servers:
    // an unlisted country met third gets "s3" and an empty country_code, while "Польша" gets "pl"
    // wherever it stands.
    out.push_back({{"id", cc.empty() ? fmt::format("s{}", seen.size()) : base::ToLowerASCII(cc)},
                   {"name", words[0]},
                   {"country_code", cc}});
  }
  return out;
}

// The free plan of an account that pays for its subscription.
json freePlan() {
  return {{"available", false}, {"active", false}, {"limit_bytes", 0}, {"used_bytes", 0}};
}

// The time n days from now as the site writes it.
std::string daysFromNow(int n) {
  // Days are spans of 24 hours, and the fraction of a second is dropped before formatting.
  base::Time t = std::chrono::floor<std::chrono::seconds>(base::RealClock().Now()) +
                 std::chrono::hours(24 * n);
  return base::FormatRFC3339Nano(t);
}

}  // namespace

SiteExtras& SiteExtras::Get() {
  // Created on first use and not deleted, so it stays valid during static destruction. Tests in
  // one process share it, hence Clear.
  static SiteExtras* s = new SiteExtras;
  return *s;
}

std::map<std::string, std::string> SiteExtras::Env(const std::string& siteURL) const {
  // Only the public halves of the genuine keys are given out, so whatever is signed with the
  // forged keys does not match them. The policy key is Base64-encoded here; the registry key goes
  // as Public() returns it.
  return {{"JUX_E2E_POLICY_KEY", base::Base64Encode(policyKey_.Public())},
          {"JUX_E2E_DOMAINS_KEY", registryKey_.Public()},
          {"JUX_E2E_SITE", siteURL}};
}

bool SiteExtras::Serve(netio::ResponseWriter& w, const netio::ServerRequest& r) {
  std::optional<std::string> body;
  std::string etag;
  if (r.path == "/api/public/app/device/register") {
    json d = json::parse(r.body, nullptr, false);
    if (d.is_object() && d.value("hwid", "") != "") {
      std::lock_guard lk(mu_);
      // Registration is only noted here, for the "devices" answer later; registering the same hwid
      // again replaces its name and type. An empty hwid is not stored.
      devices_[d.value("hwid", "")] = {d.value("deviceName", ""), d.value("deviceType", "")};
    }
  }
  {
    std::lock_guard lk(mu_);
    // Set before the path is looked at, so the headers are on the response even when this method
    // returns false. Zero means nothing is announced.
    if (announced_ > 0) w.header().Set("x-jux-domains", "v=" + std::to_string(announced_));
    if (policyRev_ > 0) w.header().Set("x-jux-policy", "v=" + std::to_string(policyRev_));
    if (r.path == "/api/public/app/policy") {
      // With no policy set by a test, a quiet one is signed on the spot with the genuine key.
      body = policy_;
      if (!body) {
        json payload = {{"kind", "jux-policy"}, {"rev", 1}, {"note", "политика стенда"}};
        policysig::Signed part = policyKey_.SignedPart(payload.dump());
        body = json{{"version", kQuietPolicyVersion},
                    {"note", "политика стенда"},
                    {"signed", {{"payload", part.Payload}, {"sig", part.Sig}}}}
                   .dump();
      }
    } else if (r.path == "/api/public/app/notices") {
      body = notices_ ? *notices_ : json{{"notices", json::array()}}.dump();
      etag = notices_ ? etag_ : "\"e2e-none\"";
    } else if (r.path == "/.well-known/jux-domains.json") {
      body = registry_;
    } else if (auto it = lists_.find(r.path); it != lists_.end()) {
      // Lists are matched by exact path and come last, so a list stored under one of the fixed
      // paths above is not reached.
      body = it->second;
    }
  }
  if (!body) return false;
  if (!etag.empty()) {
    // The comparison is of whole strings, so the tag given to SetNotices needs its quotes if the
    // client sends them back. An empty tag skips this step and the full body goes out. body is a
    // copy, so mu_ is no longer needed here.
    if (r.header.Get("if-none-match") == etag) {
      w.WriteHeader(304);
      return true;
    }
    w.header().Set("ETag", etag);
  }
  w.header().Set("content-type", r.path.starts_with("/api/") ? "application/json" : "text/plain");
  (void)w.Write(*body);
  return true;
}

bool SiteExtras::ServeApp(netio::ResponseWriter& w, const netio::ServerRequest& r,
                          const std::string& subscription) {
  if (!r.path.starts_with(kApp)) return false;
  const std::string what = r.path.substr(std::string_view(kApp).size());
  const std::string site = "https://" + r.host;
  const std::string hwid = r.header.Get("x-hwid");
  json in = json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
  // value() throws on anything but an object; with this, a malformed or non-object body reads as
  // one with no fields and the defaults below apply.
  if (!in.is_object()) in = json::object();
  json out;
  int status = 200;
  // Held until the answer is written, so nothing called below may lock mu_ again; SiteNow does
  // not.
  std::lock_guard lk(mu_);
  if (what == "servers") {
    out = {{"servers", servers(subscription)}};
  } else if (what == "account") {
    // Signed in by the access key: the account has no e-mail address.
    out = {{"account", {{"email", nullptr}}}};
  } else if (what == "hints") {
    // The site has no reports from the bed's network yet.
    out = {{"order", json::array()}, {"avoid", json::array()}, {"ttlSec", 3600}, {"basedOn", 0}};
  } else if (what == "devices") {
    out = {{"devices", json::array()}, {"limit", 5}};
    for (const auto& [id, d] : devices_) {
      // last_seen is the time of this answer, not of the device's last request. Only the device
      // whose hwid equals the x-hwid header is marked current.
      json one = {{"hwid", id}, {"name", d.name}, {"type", d.type}, {"last_seen", SiteNow()}};
      if (id == hwid) one["current"] = true;
      out["devices"].push_back(std::move(one));
    }
  } else if (what == "devices/remove") {
    devices_.erase(in.value("hwid", ""));
    out = json::object();
  } else if (what == "free" || what == "free/activate" || what == "free/trial") {
    out = freePlan();
  } else if (what == "referral") {
    out = {{"url", site + "/r/E2E2026"}, {"code", "E2E2026"}, {"invited", 0}, {"activated", 0}};
  } else if (what == "cabinet-link") {
    out = {{"url", site + in.value("redirect", "/cabinet")}};
  } else if (what == "support/code") {
    out = {{"code", "E2E-4242"}, {"expires_in", 600}};
  } else if (what == "support/messages") {
    if (r.method == "POST") {
      std::string at = SiteNow();
      int n = static_cast<int>(chat_.size());
      // Ids follow the chat's length: the first post makes messages 1 and 2, the second 3 and 4.
      // The reply to a post already holds both new messages.
      chat_.push_back({n + 1, "user", in.value("text", ""), at});
      chat_.push_back({n + 2, "agent", "Получили, ответим здесь.", at});
    }
    out = {{"messages", json::array()}};
    for (const Message& m : chat_) {
      out["messages"].push_back({{"id", m.id}, {"from", m.from}, {"text", m.text}, {"at", m.at}});
    }
  } else if (what == "device-login") {
    // One flag serves every login code, so starting a new login withdraws an earlier approval.
    // Once approved, each poll gets the token until the next start or Clear.
    approved_ = false;
    out = {{"code", "E2E4-DEMO"},
           {"url", site + "/d?c=E2E4DEMO"},
           {"expires_in", 600},
           {"interval", 5}};
  } else if (what == "device-login/poll") {
    // Pending until a signed-in device approves the code.
    if (approved_) {
      out = {{"token", "e2e-app-token"}};
    } else {
      status = 428;
      out = {{"error", "pending"}};
    }
  } else if (what == "device-login/approve") {
    approved_ = true;
    out = json::object();
  } else if (what == "device-login/info") {
    out = {{"device_name", "Ноутбук"},
           {"device_type", "windows"},
           {"country", "RU"},
           {"created_at", SiteNow()}};
  } else if (what == "otp/request") {
    out = {{"retryAfter", 60}};
  } else if (what == "otp/verify") {
    out = {{"token", "e2e-app-token"}};
  } else if (what == "signup/anon") {
    out = {{"words", "берег ветер гора дом ель жук зима ива кот луна мост нота"}};
  } else if (what == "account/delete") {
    out = {{"purge_after", daysFromNow(30)}};
  } else if (what == "servers/unreachable") {
    out = {{"replaced", false}};
  } else if (what == "bug-report") {
    // Clear does not reset this counter, so report ids keep growing across tests.
    out = {{"id", fmt::format("E2E-{}", ++bugReports_)}};
  } else if (what == "logout" || what == "free/nudge" || what == "push-token" ||
             what == "net-report" || what == "network-report" || what == "relay-report") {
    out = json::object();
  } else {
    // Nothing has been written to w at this point, so the caller can still answer.
    return false;
  }
  w.header().Set("content-type", "application/json");
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(out.dump());
  return true;
}

void SiteExtras::SetPolicy(json outer, std::optional<json> payload, bool forged) {
  // Without a payload, outer is served as given and forged has no effect. With one, any "signed"
  // already in outer is replaced; a forged part is signed too, but by a key other than the one Env
  // hands out.
  if (payload) {
    std::string doc = payload->dump();
    policysig::Signed part = (forged ? forgedPolicyKey_ : policyKey_).SignedPart(doc);
    outer["signed"] = {{"payload", part.Payload}, {"sig", part.Sig}};
  }
  std::lock_guard lk(mu_);
  policy_ = outer.dump();
}

std::string SiteExtras::SetList(const std::string& path, std::string body) {
  // The digest must be taken before body is moved into the map.
  std::string sum = base::SHA256Hex(body);
  std::lock_guard lk(mu_);
  lists_[path] = std::move(body);
  return sum;
}

void SiteExtras::SetNotices(json notices, std::string etag) {
  std::lock_guard lk(mu_);
  notices_ = json{{"notices", std::move(notices)}}.dump();
  etag_ = std::move(etag);
}

void SiteExtras::SetRegistry(int64_t v, const std::vector<std::string>& sites, bool forged) {
  std::string doc = (forged ? forgedRegistryKey_ : registryKey_).Registry(v, sites);
  std::lock_guard lk(mu_);
  registry_ = std::move(doc);
}

void SiteExtras::AnnounceRegistry(int64_t v) {
  std::lock_guard lk(mu_);
  // Independent of SetRegistry: a test can announce a version that differs from the document
  // served, or announce one while none is set.
  announced_ = v;
}

void SiteExtras::AnnouncePolicy(int64_t v) {
  std::lock_guard lk(mu_);
  policyRev_ = v;
}

void SiteExtras::Clear() {
  // Names from AddName and the keys survive, so hosts still resolve and the values Env gave out
  // stay right.
  std::lock_guard lk(mu_);
  policyRev_ = 0;
  policy_.reset();
  notices_.reset();
  registry_.reset();
  etag_.clear();
  announced_ = 0;
  lists_.clear();
  devices_.clear();
  chat_.clear();
  approved_ = false;
}

void SiteExtras::AddName(const std::string& name, const std::string& ip) {
  std::lock_guard lk(mu_);
  // Stored as given, while Resolve looks up a lower-case name exactly, so name has to be
  // lower-case to be found. Adding it again replaces the address.
  names_[name] = ip;
}

std::optional<std::string> SiteExtras::Resolve(const std::string& lowerName) {
  std::lock_guard lk(mu_);
  auto it = names_.find(lowerName);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::string SiteNow() {
  base::Time now = std::chrono::floor<std::chrono::seconds>(base::RealClock().Now());
  return base::FormatRFC3339Nano(now);
}

}  // namespace jux::e2e
