// The subscription fetch: its body is the profile list, and its response
// headers carry everything else the site tells a signed-in device. No header
// makes the call fail: an absent or malformed one leaves its field empty.
#include <chrono>
#include <ctime>

#include "internal/api/internal.h"
#include "internal/resolve/resolve.h"
#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"

namespace jux::api {

// Goes through a replaceable function so a test can record the seeded addresses without touching
// the resolver. seedNodeIPs takes a copy at each call, and an empty function turns seeding off.
std::function<void(const std::string& name, const std::vector<base::IPAddr>& addrs)> seedHook =
    [](const std::string& name, const std::vector<base::IPAddr>& addrs) {
      resolve::Seed(name, addrs);
    };

namespace {

// Accepts an optional sign followed by decimal digits and nothing else, so "", "+" and "12x" fail.
// out is written only on success, which lets callers keep their own default.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // The sum is wider than 64 bits, and the check after each digit stops it at 2^63, so the next
  // multiplication by ten cannot overflow.
  __int128 v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // One above INT64_MAX still passes here because -9223372036854775808 has that magnitude; the
    // range check after the sign is applied refuses it when positive.
    if (v > (static_cast<__int128>(INT64_MAX) + 1)) return false;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// Key and value of "key=value", each trimmed; no "=" gives nothing.
std::optional<std::pair<std::string_view, std::string_view>> cutPair(std::string_view part) {
  part = base::TrimSpace(part);
  // The first "=" splits, so "a=b=c" gives key "a" and value "b=c".
  size_t eq = part.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(base::TrimSpace(part.substr(0, eq)), base::TrimSpace(part.substr(eq + 1)));
}

// JSON as it is when it opens with open, else URL-alphabet base64 without
// padding (trailing "=" cut); nothing when that does not decode.
std::optional<std::string> jsonOrBase64(std::string_view v, char open) {
  if (!v.empty() && v.front() == open) return std::string(v);
  while (v.ends_with('=')) v.remove_suffix(1);
  // An opening bracket or brace is outside the base64 alphabet, so the first character alone tells
  // the two forms apart.
  auto raw = base::RawURLEncoding.Decode(v);
  if (!raw) return std::nullopt;
  return *raw;
}

base::Time fromUnix(int64_t secs) { return base::Time(base::seconds(secs)); }

// Whether secs (Unix seconds) lies before the instant 30 calendar years after
// now. Compared in seconds: a far value must not overflow into a time.
bool withinThirtyYears(int64_t secs, base::Time now) {
  // Years can be added only to a calendar date, so the time of day is set aside here and added
  // back to form the limit.
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day date{day};
  date += std::chrono::years(30);
  // 29 February of a common year counts on into 1 March.
  base::Time limit = std::chrono::sys_days(date) + (now - day);
  // Rounding up keeps the comparison strict: with a limit of 100.5 s, 100 passes (100 < 101) and
  // 101 does not.
  return secs < std::chrono::ceil<std::chrono::seconds>(limit.time_since_epoch()).count();
}

}  // namespace

// Only a value with the prefix is decoded, first as padded base64, then as unpadded. One that is
// neither comes back whole, prefix included, so the caller still has some text.
std::string decodeHeader(std::string_view value) {
  constexpr std::string_view kPrefix = "base64:";
  if (!value.starts_with(kPrefix)) return std::string(value);
  std::string_view rest = value.substr(kPrefix.size());
  if (auto d = base::StdEncoding.Decode(rest)) return *d;
  if (auto d = base::RawStdEncoding.Decode(rest)) return *d;
  return std::string(value);
}

// Items may come in any order and a later one replaces an earlier one: "total=5;total=7" gives 7.
// An item whose number does not parse is skipped and leaves the earlier value standing.
SubscriptionInfo ParseUserInfo(std::string_view value) {
  SubscriptionInfo info;
  int64_t upload = 0, download = 0;
  for (const std::string& part : base::Split(value, ";")) {
    auto kv = cutPair(part);
    if (!kv) continue;
    int64_t n = 0;
    if (!parseInt64(kv->second, n)) continue;
    if (kv->first == "upload") {
      upload = n;
    } else if (kv->first == "download") {
      download = n;
    } else if (kv->first == "total") {
      info.Total = n;
    } else if (kv->first == "expire") {
      // The range is checked before the conversion because a far value would overflow a time.
      // Zero, a negative or a too distant expiry gives the zero time, even if an earlier item had
      // set one.
      bool ok = n > 0 && withinThirtyYears(n, PackageClock().Now());
      info.Expire = ok ? fromUnix(n) : base::Time{};
    }
  }
  // Two counts near the limit wrap rather than overflow.
  info.Used = static_cast<int64_t>(static_cast<uint64_t>(upload) + static_cast<uint64_t>(download));
  return info;
}

// Tries a full RFC 3339 instant first, which carries its own zone, and then a bare date, which is
// read in the device's zone. Anything else gives nothing, and Config then keeps the expiry from
// the user info.
std::optional<base::Time> parseUntil(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (auto t = base::ParseRFC3339(value)) return *t;
  // A calendar date: the last second of that day in the local zone.
  if (value.size() != 10 || value[4] != '-' || value[7] != '-') return std::nullopt;
  // num does no checking of its own, so the eight digit positions must be proved before it runs.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (value[i] - '0');
    return v;
  };
  // "2031-05-17" gives 2031 from offset 0, 5 from offset 5 and 17 from offset 8.
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // The day must exist in that month.
  std::tm probe{};
  probe.tm_year = year - 1900;
  probe.tm_mon = month - 1;
  probe.tm_mday = day;
  probe.tm_hour = 12;
  probe.tm_isdst = -1;
  std::tm check = probe;
  // timegm normalises a day that does not exist: 2031-02-30 turns into 2 March, so the day and
  // month no longer match. Noon UTC is never one second before the epoch, so -1 here can only mean
  // failure.
  if (timegm(&check) == -1 || check.tm_mday != day || check.tm_mon != month - 1) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // A negative value makes mktime work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  time_t secs = mktime(&tm);
  if (secs == -1) return std::nullopt;
  return fromUnix(secs);
}

// An empty map and no value mean different things: JSON null gives the empty map, while an absent
// or malformed header gives nothing. One wrong element, as in {"a":[1]}, refuses the whole header.
std::optional<std::map<std::string, std::vector<std::string>>> relaysHeader(
    std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  auto j = base::ParseJSON(value);
  if (!j) return std::nullopt;
  if (j->is_null()) return std::map<std::string, std::vector<std::string>>{};
  if (!j->is_object()) return std::nullopt;
  std::map<std::string, std::vector<std::string>> out;
  if (!base::FromJSONValue(*j, out, "relays")) return std::nullopt;
  return out;
}

// Takes a JSON object, plain or in base64, and needs a positive ASN; without one the other fields
// are dropped too.
std::optional<NetInfo> netHeader(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  auto text = jsonOrBase64(value, '{');
  if (!text) return std::nullopt;
  NetInfo n;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object() || !base::FromJSON(*j, n) || n.ASN <= 0) return std::nullopt;
  return n;
}

// A part without "=" is read as the state, so the bare word "LIMIT" gives state "limit" with zero
// counts. Unknown keys are ignored.
std::optional<SpecialQuota> specialHeader(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  SpecialQuota q;
  for (const std::string& part : base::Split(value, ";")) {
    std::string key, val;
    if (auto kv = cutPair(part)) {
      key = base::ToLowerASCII(kv->first);
      val = std::string(kv->second);
    } else {
      key = "state";
      val = base::ToLowerASCII(base::TrimSpace(part));
    }
    if (key == "state") {
      q.State = base::ToLowerASCII(val);
    } else if (key == "used") {
      int64_t n = 0;
      // Text that is no number counts as 0, but a negative number is kept here so that the final
      // check refuses the whole header.
      q.Used = parseInt64(val, n) ? n : 0;
    } else if (key == "limit") {
      int64_t n = 0;
      q.Limit = parseInt64(val, n) ? n : 0;
    } else if (key == "reset") {
      auto t = base::ParseRFC3339(val);
      q.Reset = t ? *t : base::Time{};
    }
  }
  // Checked after the loop, so for a repeated key the last value decides.
  if ((q.State != "ok" && q.State != "limit") || q.Used < 0 || q.Limit < 0) return std::nullopt;
  return q;
}

// Works entry by entry once the list has decoded: one without a node ID or with a blank name is
// dropped, and the rest keep their order.
std::vector<OwnServer> ownHeader(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return {};
  auto text = jsonOrBase64(value, '[');
  if (!text) return {};
  std::vector<OwnServer> list;
  if (!base::DecodeJSON(*text, list)) return {};
  std::vector<OwnServer> kept;
  for (OwnServer& s : list) {
    if (s.NodeID == 0 || base::TrimSpace(s.Name).empty()) continue;
    // A bad proxy address costs the server only its proxy: with port 70000 the entry stays and
    // Socks is emptied.
    if (s.Socks && (s.Socks->Host.empty() || s.Socks->Port < 1 || s.Socks->Port > 65535)) {
      s.Socks.reset();
    }
    kept.push_back(std::move(s));
  }
  return kept;
}

namespace {

// The defaults, an empty host and port 0, are both values that scoutHeader skips.
struct scoutEntry {
  std::string host;
  int64_t port = 0;
  template <class F>
  void Fields(F& f) {
    f.Record("scout").Opt("host", host).Opt("port", port);
  }
};

}  // namespace

// Gives at most two "host:port" strings in the header's order, with hosts trimmed and lower-cased.
std::vector<std::string> scoutHeader(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return {};
  auto text = jsonOrBase64(value, '[');
  if (!text) return {};
  std::vector<scoutEntry> list;
  if (!base::DecodeJSON(*text, list)) return {};
  std::vector<std::string> out;
  for (const scoutEntry& e : list) {
    std::string host = base::ToLowerASCII(base::TrimSpace(e.host));
    if (host.empty() || host.size() > 253) continue;
    // A colon or other separator is allowed only if the whole host is an IP address: "2001:db8::1"
    // passes, "bad:name" does not.
    bool odd = host.find_first_of(" /:@[]") != std::string::npos;
    if (odd && !base::ParseAddr(host)) continue;
    if (e.port < 1 || e.port > 65535) continue;
    out.push_back(base::JoinHostPort(host, std::to_string(e.port)));
    // The limit counts kept entries, so skipped ones do not use up a place.
    if (out.size() == 2) break;
  }
  return out;
}

// Unlike the other JSON headers with an object, this one is read as plain JSON only. A malformed
// value seeds nothing.
void seedNodeIPs(std::string_view value) {
  if (value.empty()) return;
  auto j = base::ParseJSON(value);
  if (!j || !j->is_object()) return;
  std::map<std::string, std::vector<std::string>> names;
  if (!base::FromJSONValue(*j, names, "node-ips")) return;
  auto seed = seedHook;
  if (!seed) return;
  for (const auto& [name, texts] : names) {
    std::vector<base::IPAddr> addrs;
    for (const std::string& t : texts) {
      auto ip = base::ParseAddr(base::TrimSpace(t));
      // Only plain IPv4 goes on; IPv6 and texts that do not parse are dropped one by one.
      if (ip && ip->Is4()) addrs.push_back(*ip);
    }
    // Called even when no address was kept, so the hook then gets the name with an empty list.
    seed(name, addrs);
  }
}

// A failed request, an unreadable body or an error status returns before any header is looked at,
// so such an answer seeds no addresses.
base::Result<Config> Client::Config(const base::Context& ctx, std::string_view token,
                                    std::string_view hwid) const {
  ASSIGN_OR_RETURN(netio::Request req,
                   request(ctx, "GET", "/api/public/app/config", token, hwid, std::nullopt));
  deviceHeaders(req);
  auto resp = HTTP->Do(std::move(req));
  if (!resp) return base::Fail(unavailable(resp.error()));
  // The body is read before the status is judged because statusError needs its text, and it has
  // its own size limit.
  auto body = readUpTo(*resp->body, kConfigLimit);
  if (!body) return base::Fail(unavailable(body.error()));
  if (base::Error err = statusError(resp->status, *body)) return base::Fail(err);

  const netio::Header& h = resp->header;
  ::jux::api::Config c;
  c.Body = std::move(*body);
  c.ContentType = h.Get("content-type");
  c.Announce = decodeHeader(h.Get("announce"));
  c.Title = decodeHeader(h.Get("profile-title"));
  c.Info = ParseUserInfo(h.Get("subscription-userinfo"));
  c.UserName = decodeHeader(h.Get("x-jux-user-name"));
  c.UserID = decodeHeader(h.Get("x-jux-user-id"));
  c.UserAvatar = decodeHeader(h.Get("x-jux-user-avatar"));
  c.UserAvatarEmoji = decodeHeader(h.Get("x-jux-user-avatar-emoji"));
  c.NewToken = std::string(base::TrimSpace(h.Get("x-jux-token")));
  c.Relays = relaysHeader(h.Get("x-jux-relays"));
  c.SpecialMode = base::ToLowerASCII(base::TrimSpace(h.Get("x-jux-special-mode")));
  if (auto nodes = nodestate::Parse(h.Get("x-jux-nodes"))) c.Nodes = std::move(*nodes);
  c.Net = netHeader(h.Get("x-jux-net"));
  c.Special = specialHeader(h.Get("x-jux-cdn"));
  c.Own = ownHeader(h.Get("x-jux-own"));
  c.Scout = scoutHeader(h.Get("x-jux-scout"));
  // Must follow ParseUserInfo, whose expiry it replaces. When this header gives nothing, the
  // earlier expiry stays.
  if (auto until = parseUntil(h.Get("x-jux-subscription-until"))) c.Info.Expire = *until;
  // The one header that ends up outside the returned Config: its addresses go to seedHook.
  seedNodeIPs(h.Get("x-jux-node-ips"));
  return c;
}

}  // namespace jux::api
