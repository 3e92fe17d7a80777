// The site client: construction, requests, answers and the mapping of the
// site's statuses and error bodies to errors.
#include <algorithm>

#include "internal/api/internal.h"
#include "internal/platform/platform.h"
#include "internal/resolve/resolve.h"
#include "internal/trust/trust.h"
#include "lib/base/text.h"

namespace jux::api {

namespace {

// A sentinel is an empty-text node that carries the identity, wrapping the
// text: the "%w (%s)" forms then keep the identity while their whole text
// replaces the sentinel's own (see sentinelWith).
// The identity is the key node's address, so every key lives for the process.
base::Error keyNode() {
  // Built on first use, because the sentinels below are made during static initialisation. The
  // vector is never freed, so a key's address cannot be reused by a later error and mistaken for
  // the sentinel.
  static auto* keys = new std::vector<base::Error>();
  keys->push_back(base::Error::New(""));
  return keys->back();
}

base::Error makeSentinel(std::string text) {
  return keyNode().Wrap(base::Error::New(std::move(text)));
}

}  // namespace

const base::Error ErrUnauthorized = makeSentinel("api: неверный или отозванный токен");
const base::Error ErrRevoked = makeSentinel("api: устройство отозвано");
const base::Error ErrNotProvisioned = makeSentinel("api: подписка ещё не выдана");
const base::Error ErrDeviceLimit = makeSentinel("api: в подписке уже предел устройств");
const base::Error ErrNoSubscription = makeSentinel("api: нет подписки");
const base::Error ErrRateLimited = makeSentinel("api: превышен лимит запросов");
const base::Error ErrSendFailed = makeSentinel("api: сайт не смог отправить письмо");
const base::Error ErrUnavailable = makeSentinel("api: сервис временно недоступен");
const base::Error ErrAccountDeleted = makeSentinel("api: аккаунт удалён");
const base::Error ErrMethodNotAllowed = makeSentinel("api: код 405 (метод не принят)");
const base::Error ErrLoginPending = makeSentinel("api: вход ещё не подтверждён");
const base::Error ErrLoginExpired = makeSentinel("api: код входа истёк");
const base::Error ErrNotModified = makeSentinel("api: не изменилось");
const base::Error ErrNotFound = makeSentinel("api: не найдено");
// ErrRateLimited must be defined above this line, since initialisers run in order within a file.
// The code gets a key of its own around ErrRateLimited, so base::Is(ErrCodeSent, ErrRateLimited)
// holds while the reverse does not. Wrapping replaces the inner sentinel's text, which is why its
// message is spelled out again in the new one.
const base::Error ErrCodeSent = keyNode().Wrap(
    ErrRateLimited.Wrap(base::Error::New(ErrRateLimited.Message() + ": код уже отправлен")));

DialFunc SiteDialHook = [](const base::Context& ctx, std::string_view network,
                           std::string_view address) {
  return resolve::DialContext(ctx, network, address);
};
// Asked anew for each request, so a changed revision goes out without building another client.
std::function<int64_t()> PolicyRevHook;
std::function<void(int64_t)> PolicyRevNotifyHook;
std::function<std::map<std::string, std::string>()> ListVersionsHook;
// Returning true lets a bodyless GET that stalled be sent once more.
std::function<bool()> StallHook;

// The sentinel's own text is lost here, so a caller that wants to keep it has to put it into text.
// The cause stays in the chain, where base::Is can still find it.
base::Error sentinelWith(const base::Error& sentinel, std::string text, const base::Error& cause) {
  return sentinel.Wrap(base::Error::New(std::move(text)).Wrap(cause));
}

// Gives "api: сервис временно недоступен: <cause>", and base::Is matches both ErrUnavailable and
// the cause.
base::Error unavailable(const base::Error& cause) {
  return sentinelWith(ErrUnavailable, ErrUnavailable.Message(), cause);
}

// Takes over the body: it is closed on success and on failure alike. A result of exactly n bytes
// does not tell whether more followed, so a caller that must know asks for one byte extra.
base::Result<std::string> readUpTo(netio::Body& body, size_t n) {
  std::string out;
  uint8_t buf[16 << 10];
  while (out.size() < n) {
    // Capping each read by what is left keeps out from growing past n: with n = 20000 the reads
    // ask for at most 16384 bytes and then the remainder.
    size_t want = std::min(sizeof buf, n - out.size());
    auto got = body.Read(std::span<uint8_t>(buf, want));
    if (!got) {
      body.Close();
      return base::Fail(got.error());
    }
    if (*got == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *got);
  }
  body.Close();
  return out;
}

Client New(std::string_view base, std::string_view userAgent) { return New(base, userAgent, {}); }

Client New(std::string_view base, std::string_view userAgent, const Options& opts) {
  // Decided from the address as the caller gave it: an empty one or the current site gets the
  // failover layer, while a different explicit address stays fixed.
  bool failover = autoBase(base);
  Client c;
  std::string b = base.empty() ? currentSite() : std::string(base);
  c.UserAgent = userAgent.empty() ? platform::UserAgent("0.2.0-dev") : std::string(userAgent);
  const platform::Facts& info = platform::Info();
  c.OS = info.os;
  c.OSVersion = info.version;
  c.Model = info.model;
  while (b.ends_with('/')) b.pop_back();
  c.BaseURL = std::move(b);

  // One clock drives the transport's limits and the client's timeout, so a test clock moves them
  // together. It is handed on as a bare pointer, so a clock in opts must outlive the client.
  base::Clock* clock = opts.clock ? opts.clock : &PackageClock();
  netio::TransportOptions t;
  // The hook is read at every dial, so one set after the client was made counts.
  t.dial = siteDial;
  netio::TLSConfig tlsBase;
  tlsBase.roots = opts.roots;
  t.tls = trust::Config(tlsBase);
  t.max_idle_conns = 10;
  t.max_idle_conns_per_host = 10;
  t.idle_conn_timeout = base::seconds(90);
  t.tls_handshake_timeout = base::seconds(10);
  // Shorter than the 25 s client timeout below, which leaves time for a stalled request to fail
  // and be sent again within the same call.
  t.response_header_timeout = base::seconds(8);
  t.clock = clock;
  // "h2" and "http/1.1" in ALPN: HTTP/2 when the site takes it.
  t.attempt_http2 = true;
  // Each wrapper goes around the previous one, so a request passes failover (if present), stall,
  // busy and proxy before the real transport. The order matters: a repeat made by the stall layer
  // goes through the busy check again.
  std::shared_ptr<netio::RoundTripper> chain = std::make_shared<proxyTransport>(
      envProxyNow(), std::make_shared<netio::Transport>(std::move(t)));
  chain = std::make_shared<busyTransport>(chain);
  chain = std::make_shared<stallTransport>(chain);
  if (failover) chain = std::make_shared<failoverTransport>(chain);

  netio::ClientOptions co;
  co.transport = std::move(chain);
  co.timeout = base::seconds(25);
  // Keeps a redirect from carrying the request to another origin; the refused redirect then comes
  // back as the answer, and statusError turns its 3xx into an error.
  co.check_redirect = sameOrigin;
  co.clock = clock;
  c.HTTP = std::make_shared<netio::Client>(std::move(co));
  return c;
}

base::Result<netio::Request> Client::request(const base::Context& ctx, std::string_view method,
                                             std::string_view path, std::string_view token,
                                             std::string_view hwid,
                                             const std::optional<base::Json>& body) const {
  std::string payload;
  if (body) {
    // Encoding can throw; the exception becomes an error value here, so callers have one way to
    // see a failure.
    try {
      payload = base::EncodeJSON(*body);
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("api: {}", e.what()));
    }
  }
  ASSIGN_OR_RETURN(netio::Request req,
                   netio::Request::New(ctx, std::string(method), BaseURL + std::string(path),
                                       std::move(payload)));
  req.header.Set("user-agent", UserAgent);
  req.header.Set("accept", "application/json");
  // Depends on whether a body was given, not on what it holds: an empty JSON object still gets its
  // content type.
  if (body) req.header.Set("content-type", "application/json");
  // An empty token or hwid means no header at all, rather than a header with an empty value.
  if (!token.empty()) req.header.Set("x-app-token", token);
  if (!hwid.empty()) req.header.Set("x-hwid", hwid);
  setPolicyRev(req);
  return req;
}

// Do() does not add these. A call that needs them builds its request with request(), passes it
// here and then hands it to send().
void Client::deviceHeaders(netio::Request& req) const {
  if (!OS.empty()) req.header.Set("x-device-os", OS);
  if (!OSVersion.empty()) req.header.Set("x-ver-os", OSVersion);
  if (!Model.empty()) req.header.Set("x-device-model", Model);
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        std::string_view token, std::string_view hwid,
                        const std::optional<base::Json>& body, const Decoder& answer) const {
  ASSIGN_OR_RETURN(netio::Request req, request(ctx, method, path, token, hwid, body));
  return send(std::move(req), path, answer);
}

base::Status Client::send(netio::Request req, std::string_view path, const Decoder& answer) const {
  auto resp = HTTP->Do(std::move(req));
  if (!resp) return base::Fail(unavailable(resp.error()));
  return decodeResponse(*resp, path, answer);
}

// Turns an answer into a status, checking the HTTP status before the record. A body over
// kJSONLimit is cut there without notice, so it normally shows up as a decoding failure.
base::Status decodeResponse(netio::Response& resp, std::string_view path, const Decoder& answer) {
  auto body = readUpTo(*resp.body, kJSONLimit);
  if (!body) return base::Fail(unavailable(body.error()));
  if (base::Error err = statusError(resp.status, *body)) {
    // Callers may need fields sent along with an error, such as an id beside a 429. The decoder's
    // own result is dropped, so a body that does not fit the record cannot hide the status error.
    if (answer && !body->empty()) (void)answer(*body);
    return base::Fail(err);
  }
  // An empty successful answer, such as a 204, leaves the record as it was and still counts as
  // success.
  if (!answer || body->empty()) return base::Ok();
  if (auto st = answer(*body); !st) {
    return base::Fail(base::Errorf("api: не разобрать ответ {}: {}", path, st.error().Message()));
  }
  return base::Ok();
}

// Accepts both shapes of "error": the string "x" gives the code "x" and no message, while
// {"code":"c1","message":"M"} gives both. Anything else, or a part that is not a string, comes
// back empty.
std::pair<std::string, std::string> siteErrorBody(const base::Json* raw) {
  if (!raw) return {};
  if (raw->is_string()) return {raw->get<std::string>(), ""};
  if (raw->is_object()) {
    std::string code, message;
    base::JSONReader r(*raw, "error");  // keys in any case, as every answer's
    if (const base::Json* v = r.Find("code"); v && v->is_string()) code = v->get<std::string>();
    if (const base::Json* v = r.Find("message"); v && v->is_string()) {
      message = v->get<std::string>();
    }
    return {code, message};
  }
  return {};
}

namespace {

base::Error siteError(int status, std::string code, std::string message) {
  // The message is copied into the error before it is moved into the detail: the call to New is
  // complete before the arguments of WithDetail are evaluated.
  return base::Error::New(message).WithDetail(
      SiteError{status, std::move(code), std::move(message)});
}

}  // namespace

base::Error statusError(int status, std::string_view body) {
  if (status >= 200 && status <= 299) return {};
  const base::Json* raw = nullptr;
  bool revoked = false;
  std::string reason;
  // Declared outside the if because raw points into it and is read further down. A body that is
  // not a JSON object leaves raw null, and the status alone decides.
  base::Json doc;
  if (auto parsed = base::ParseJSON(body); parsed && parsed->is_object()) {
    doc = std::move(*parsed);
    base::JSONReader r(doc, "errorBody");  // keys in any case, as every answer's
    raw = r.Find("error");
    if (const base::Json* v = r.Find("revoked"); v && v->is_boolean()) revoked = v->get<bool>();
    if (const base::Json* v = r.Find("reason"); v && v->is_string()) reason = v->get<std::string>();
  }
  // With a reason present, "error" is text for the user and the reason is the code. For 403 this
  // holds just for "banned"; {"error":"other","reason":"x"} goes on to ErrRevoked.
  if (!reason.empty() &&
      (status == 400 || status == 409 || status == 503 || (status == 403 && reason == "banned"))) {
    if (raw && raw->is_string() && !raw->get<std::string>().empty()) {
      return siteError(status, reason, raw->get<std::string>());
    }
  }
  auto [code, message] = siteErrorBody(raw);
  // Tested before the switch, so it wins under any failing status, 410 and 500 alike.
  if (code == "account_deleted") return ErrAccountDeleted;
  auto with = [&](const base::Error& sentinel) {
    return sentinelWith(sentinel, fmt::format("{} ({})", sentinel.Message(), code));
  };
  switch (status) {
    case 401:
      return with(ErrUnauthorized);
    case 403:
      if (code == "device_limit") return ErrDeviceLimit;
      if (code == "no_subscription") return ErrNoSubscription;
      return with(ErrRevoked);
    case 404:
      return revoked ? with(ErrRevoked) : with(ErrNotFound);
    case 405:
      return ErrMethodNotAllowed;
    case 429:
      return ErrRateLimited;
    case 503:
      if (code == "not_provisioned") return ErrNotProvisioned;
      if (!code.empty()) return with(ErrUnavailable);
      return ErrUnavailable;
    default:
      break;
  }
  // A message from the site becomes the error's whole text, with status and code in the detail.
  // Without one the result is a plain error with no sentinel identity: an empty 409 gives "api:
  // код 409 ()".
  if (status < 500) {
    if (!message.empty()) return siteError(status, code, message);
    return base::Errorf("api: код {} ({})", status, code);
  }
  return sentinelWith(ErrUnavailable,
                      fmt::format("{}: код {} ({})", ErrUnavailable.Message(), status, code));
}

base::Result<std::string> Client::FetchFile(const base::Context& ctx, std::string_view where,
                                            size_t limit) const {
  std::string url;
  if (where.starts_with("/")) {
    // The slash after BaseURL is part of the test. Without it, BaseURL + "evil/lists" would pass
    // as an address on the site while naming another host.
    url = BaseURL + std::string(where);
  } else if (where.starts_with(BaseURL + "/")) {
    url = std::string(where);
  } else {
    return base::Fail(base::Errorf("api: список не с сайта JUX: {}", where));
  }
  ASSIGN_OR_RETURN(netio::Request req, netio::Request::New(ctx, "GET", url));
  req.header.Set("user-agent", UserAgent);
  auto resp = HTTP->Do(std::move(req));
  if (!resp) return base::Fail(unavailable(resp.error()));
  if (resp->status != 200) {
    resp->body->Close();
    return base::Fail(base::Errorf("api: список {}: код {}", url, resp->status));
  }
  // One byte past the limit tells an oversized file; SIZE_MAX has no past.
  size_t readLimit = limit == SIZE_MAX ? limit : limit + 1;
  ASSIGN_OR_RETURN(std::string data, readUpTo(*resp->body, readLimit));
  if (data.size() > limit) {
    return base::Fail(base::Errorf("api: список {} больше {} байт", url, limit));
  }
  return data;
}

// The text is searched as well as the identity, because such an answer can arrive under another
// status, for example as "api: код 400 (Only HTML requests allowed)".
bool IsNotFound(const base::Error& err) {
  if (!err) return false;
  return base::Is(err, ErrNotFound) ||
         err.Message().find("Only HTML requests") != std::string::npos;
}

base::Status FromJSONValue(const base::Json& j, FlexID& out, std::string_view where) {
  if (j.is_null()) return base::Ok();  // null decodes as an empty text does
  if (j.is_string()) {
    out.value = j.get<std::string>();
    return base::Ok();
  }
  if (j.is_number()) {  // as written: 1.10 stays 1.10, 30 digits stay 30 digits
    // A number that was not parsed from text may have no source text; it is then printed from its
    // value.
    auto text = base::SourceText(j);
    out.value = text ? std::string(*text) : j.dump();
    return base::Ok();
  }
  return base::Fail(
      base::Errorf("json: cannot unmarshal {} into {} of type FlexID", j.type_name(), where));
}

// Writes a string even when the id was read from a number: 123 goes back as "123".
base::Status ToJSONValue(const FlexID& v, base::Json& out) {
  out = v.value;
  return base::Ok();
}

}  // namespace jux::api
