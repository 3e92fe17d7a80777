// The client of the site's application API: JSON over HTTPS under
// "/api/public/app/" on the current site address. A Client is made per piece
// of work, used from any number of tasks and dropped; it holds no lock. The
// site's busy time and the silence start are process-wide and shared by all
// clients. Every request passes, outermost first: the domain failover, the
// stall retry, the busy gate, then the HTTP transport whose connections come
// from SiteDialHook.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nodestate/nodestate.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/netio/conn.h"
#include "lib/netio/http_client.h"
#include "lib/netio/tls.h"

namespace jux::api {

// ---- errors callers recognise with base::Is (also when wrapped) ----
extern const base::Error ErrUnauthorized;      // 401
extern const base::Error ErrRevoked;           // 403 with another code; 404 with revoked
extern const base::Error ErrNotProvisioned;    // 503 "not_provisioned"
extern const base::Error ErrDeviceLimit;       // 403 "device_limit"
extern const base::Error ErrNoSubscription;    // 403 "no_subscription"
extern const base::Error ErrRateLimited;       // 429
extern const base::Error ErrSendFailed;        // the e-mail code was not sent
extern const base::Error ErrUnavailable;       // transport failures, 503, 5xx
extern const base::Error ErrAccountDeleted;    // "account_deleted", any status
extern const base::Error ErrMethodNotAllowed;  // 405
extern const base::Error ErrLoginPending;      // device sign-in not approved yet
extern const base::Error ErrLoginExpired;      // device sign-in code expired
extern const base::Error ErrNotModified;       // notices unchanged
extern const base::Error ErrNotFound;          // 404 without revoked
extern const base::Error ErrCodeSent;          // also counts as ErrRateLimited

// The site's own words, attached as a detail: base::As<SiteError>(err).
// The error's text is Message alone.
struct SiteError {
  int Status = 0;
  std::string Code;
  std::string Message;
  const std::string& Error() const { return Message; }
};

// Size limits of answers.
inline constexpr size_t kJSONLimit = 4 << 20;
inline constexpr size_t kConfigLimit = 8 << 20;

// ---- hooks: set once at start, read afresh at every use; unset is skipped ----
using DialFunc = std::function<base::Result<netio::ConnPtr>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;
// Every new connection of every site client. Default: the resolver's DialContext.
extern DialFunc SiteDialHook;
// The policy version applied on this device (sent when 1 or more).
extern std::function<int64_t()> PolicyRevHook;
// Told of a policy version a response announces; must return at once.
extern std::function<void(int64_t)> PolicyRevNotifyHook;
// List name -> version of the site's lists held here (net reports).
extern std::function<std::map<std::string, std::string>()> ListVersionsHook;
// Whether a failed body-less GET is sent once more.
extern std::function<bool()> StallHook;

// What tests change: the clock of the busy time, the silence start and the
// HTTP limits, and the roots the TLS check trusts.
struct Options {
  base::Clock* clock = nullptr;                  // the package clock when null
  std::shared_ptr<const netio::CertPool> roots;  // the system's when null
};

// The package clock (real unless a test set another); process-wide.
void SetClock(base::Clock* clock);
base::Clock& PackageClock();

// A text identifier from a JSON string or number (the number's text as written).
struct FlexID {
  std::string value;
  bool operator==(const FlexID&) const = default;
};
// UnmarshalJSON of FlexID, found by the JSON readers of base.
base::Status FromJSONValue(const base::Json& j, FlexID& out, std::string_view where);
base::Status ToJSONValue(const FlexID& v, base::Json& out);

// ---- the subscription fetch and its headers ----
struct SubscriptionInfo {
  base::Time Expire{};
  int64_t Used = 0;
  int64_t Total = 0;
  template <class F>
  void Fields(F& f) {
    f.Record("SubscriptionInfo").Put("expire", Expire).Put("used", Used).Put("total", Total);
  }
};

struct NetInfo {
  int64_t ASN = 0;
  std::string Org;
  std::string Country;
  std::string Region;
  template <class F>
  void Fields(F& f) {
    f.Record("NetInfo")
        .Put("asn", ASN)
        .Put("org", Org)
        .Put("country", Country)
        .Opt("region", Region);
  }
  bool operator==(const NetInfo&) const = default;
};

struct SpecialQuota {
  std::string State;  // "ok" or "limit"
  int64_t Used = 0;
  int64_t Limit = 0;
  base::Time Reset{};  // never in JSON
  template <class F>
  void Fields(F& f) {
    f.Record("SpecialQuota").Put("state", State).Put("usedBytes", Used).Put("limitBytes", Limit);
  }
  bool operator==(const SpecialQuota&) const = default;
};

struct OwnSocks5 {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  template <class F>
  void Fields(F& f) {
    f.Record("OwnSocks5")
        .Put("host", Host)
        .Put("port", Port)
        .Opt("user", User)
        .Opt("password", Password);
  }
  bool operator==(const OwnSocks5&) const = default;
};

struct OwnServer {
  int64_t NodeID = 0;
  std::string Name;
  std::string Country;
  std::string Host;
  std::optional<OwnSocks5> Socks;
  template <class F>
  void Fields(F& f) {
    f.Record("OwnServer")
        .Put("node_id", NodeID)
        .Put("name", Name)
        .Opt("country", Country)
        .Opt("host", Host)
        .Opt("socks", Socks);
  }
  bool operator==(const OwnServer&) const = default;
};

struct Config {
  std::string Body;
  std::string ContentType;
  std::string Announce;
  std::string Title;
  SubscriptionInfo Info;
  std::string UserName;
  std::string UserID;
  std::string UserAvatar;
  std::string UserAvatarEmoji;
  std::string NewToken;
  std::optional<std::map<std::string, std::vector<std::string>>> Relays;
  std::string SpecialMode;
  std::vector<nodestate::Node> Nodes;
  std::optional<NetInfo> Net;
  std::optional<SpecialQuota> Special;
  std::vector<OwnServer> Own;
  std::vector<std::string> Scout;
};

// A decoder of an answer body into the caller's record.
using Decoder = std::function<base::Status(std::string_view body)>;

template <typename T>
Decoder Into(T& record) {
  return [&record](std::string_view body) { return base::DecodeJSON(body, record); };
}

class Client {
 public:
  std::string BaseURL;
  std::string UserAgent;
  std::shared_ptr<netio::Client> HTTP;
  std::string OS;
  std::string OSVersion;
  std::string Model;
  std::string LoginHwid;

  // The request, then send: the one way the endpoints call the site. body is
  // encoded as compact JSON; answer, when given, receives the body.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  std::string_view token, std::string_view hwid,
                  const std::optional<base::Json>& body, const Decoder& answer = {}) const;
  base::Result<netio::Request> request(const base::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view token,
                                       std::string_view hwid,
                                       const std::optional<base::Json>& body) const;
  void deviceHeaders(netio::Request& req) const;
  base::Status send(netio::Request req, std::string_view path, const Decoder& answer) const;

  // A file the site hosts: a path, or an address under BaseURL; at most limit bytes.
  base::Result<std::string> FetchFile(const base::Context& ctx, std::string_view where,
                                      size_t limit) const;

  // The subscription with everything its response headers tell.
  base::Result<::jux::api::Config> Config(const base::Context& ctx, std::string_view token,
                                          std::string_view hwid) const;
};

// A client of base (empty: the current site) with this user agent (empty:
// the system's own).
Client New(std::string_view base, std::string_view userAgent);
Client New(std::string_view base, std::string_view userAgent, const Options& opts);

bool IsNotFound(const base::Error& err);
// How long the site asked not to be called; 0 when not.
base::Duration SiteBusyFor();
// How long the current run of transport failures has lasted; 0 when the last
// attempt got an answer.
base::Duration SiteSilentFor();

SubscriptionInfo ParseUserInfo(std::string_view value);

}  // namespace jux::api
