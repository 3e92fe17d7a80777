// The layers of the site client's transport chain and the process-wide busy
// time and silence start they keep.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "internal/api/internal.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"

namespace jux::api {

namespace {

// Unix nanoseconds; written by exchange or compare-and-set, never under a lock.
std::atomic<int64_t> busyUntil{0};
// Zero stands for no silence; otherwise the moment the current run of failures began.
std::atomic<int64_t> silentSince{0};
std::atomic<base::Clock*> packageClock{nullptr};

int64_t unixNanos(base::Time t) { return t.time_since_epoch().count(); }

// The longest wait a Retry-After header can impose; larger values are cut down to it.
constexpr int64_t kRetryAfterCapSeconds = 300;
constexpr base::Duration kRetryAfterCap = base::seconds(kRetryAfterCapSeconds);

// Takes 1 to 18 ASCII digits, with no sign or space. Eighteen nines stay under the int64 limit of
// about 9.2e18, so v cannot overflow. out is written only on success.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

void SetClock(base::Clock* clock) { packageClock.store(clock); }

// The clock that was set, or the real one after SetClock(nullptr).
base::Clock& PackageClock() {
  base::Clock* c = packageClock.load();
  return c ? *c : base::RealClock();
}

// Clears the two times but leaves the clock and the hooks as they are.
void resetSiteState() {
  busyUntil.store(0);
  silentSince.store(0);
}

// A deadline that has passed is not reset; it simply yields zero from then on.
base::Duration SiteBusyFor() {
  int64_t until = busyUntil.load();
  if (until == 0) return {};
  int64_t now = unixNanos(PackageClock().Now());
  return until > now ? base::Duration(until - now) : base::Duration{};
}

base::Duration SiteSilentFor() {
  int64_t since = silentSince.load();
  if (since == 0) return {};
  return base::Duration(unixNanos(PackageClock().Now()) - since);
}

// An empty error ends the silence. A failure starts one only if none is running: after failures at
// 10 s and 25 s the start is still 10 s.
void noteSilent(const base::Error& err) {
  if (!err) {
    silentSince.exchange(0);
    return;
  }
  int64_t zero = 0;
  silentSince.compare_exchange_strong(zero, unixNanos(PackageClock().Now()));
}

// Reads both forms of Retry-After, a count of seconds and an HTTP date. Zero means no wait: an
// empty, unreadable or past value.
base::Duration retryAfter(std::string_view value, base::Time now) {
  value = base::TrimSpace(value);
  if (value.empty()) return {};
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Seconds are held to the cap before they become nanoseconds: ten
    // digits of them already overflow a duration.
    int64_t secs = 0;
    for (char c : value) {
      secs = secs * 10 + (c - '0');
      // Leaving here keeps secs small: "299" gives 299 s, while "1000" returns the cap at its last
      // digit.
      if (secs >= kRetryAfterCapSeconds) return kRetryAfterCap;
    }
    return base::seconds(secs);
  }
  // Read as seconds of any year: a date past the span of a time (2262) is
  // as far off as any other far date, not a header to ignore.
  auto secs = base::ParseHTTPDateUnix(value);
  if (!secs) return {};
  // The product for a far year does not fit 64 bits. Once d is known to lie between zero and the
  // cap, narrowing it loses nothing.
  __int128 d = __int128(*secs) * 1'000'000'000 - now.time_since_epoch().count();
  if (d <= 0) return {};
  if (d >= kRetryAfterCap.count()) return kRetryAfterCap;
  return base::Duration(int64_t(d));
}

// While the site is busy the request fails here and never reaches the inner transport.
base::Result<netio::Response> busyTransport::RoundTrip(const netio::Request& req) {
  if (base::Duration left = SiteBusyFor(); left > base::Duration::zero()) {
    // Whole seconds rounded to the nearest, a half up.
    int64_t secs =
        (std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 500) / 1000;
    return base::Fail(base::Errorf("сайт просил повторить через {} с", secs));
  }
  auto resp = base->RoundTrip(req);
  // A request whose context has ended says nothing about the site, so it is not counted. Any
  // reply, even a 503, ends the silence.
  if (!req.ctx.Done()) noteSilent(resp ? base::Error() : resp.error());
  if (resp && resp->status == 503) {
    base::Time now = PackageClock().Now();
    if (base::Duration d = retryAfter(resp->header.Get("Retry-After"), now);
        d > base::Duration::zero()) {
      // The newest header wins, even if its deadline is earlier than the stored one.
      busyUntil.exchange(unixNanos(now + d));
    }
  }
  return resp;
}

// Repeats a failed request at most once, and only a GET without a body whose context is still live
// and for which StallHook returns true.
base::Result<netio::Response> stallTransport::RoundTrip(const netio::Request& req) {
  auto resp = base->RoundTrip(req);
  if (resp || req.method != "GET" || !req.body.empty() || req.ctx.Done()) return resp;
  std::function<bool()> hook = StallHook;
  if (!hook || !hook()) return resp;
  return base->RoundTrip(req);
}

// Compares with the first request, not the previous hop; via must not be empty. Going from https
// to http is refused, while http to https passes if host and port match.
base::Status sameOrigin(const netio::Request& next, const std::vector<netio::Request>& via) {
  if (via.size() >= 5) return base::Fail(base::Errorf("слишком много редиректов"));
  const netio::URL& first = via.front().url;
  bool sameHost = base::EqualFoldASCII(first.host, next.url.host) && first.port == next.url.port;
  if (!sameHost || (first.scheme == "https" && next.url.scheme != "https")) {
    return base::Fail(netio::ErrUseLastResponse);
  }
  return base::Ok();
}

void setPolicyRev(netio::Request& req) {
  std::function<int64_t()> hook = PolicyRevHook;
  if (!hook) return;
  // A revision below 1 sends no header.
  if (int64_t rev = hook(); rev >= 1) req.header.Set("x-jux-policy-rev", std::to_string(rev));
}

// Reads the "v" entries of a list parted by semicolons: "a=1; v=42" calls the hook with 42. Parts
// without "=", other names and values that are not positive decimals are skipped.
void noticePolicyRev(const netio::Response& resp) {
  std::function<void(int64_t)> hook = PolicyRevNotifyHook;
  if (!hook) return;
  std::string value = resp.header.Get("x-jux-policy");
  if (value.empty()) return;
  for (const std::string& part : base::Split(value, ";")) {
    std::string_view p = base::TrimSpace(part);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::TrimSpace(p.substr(0, eq)) != "v") continue;
    int64_t v = 0;
    if (parseDecimal(base::TrimSpace(p.substr(eq + 1)), v) && v > 0) hook(v);
  }
}

}  // namespace jux::api
