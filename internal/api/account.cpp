/*
 * Turns each account operation into an HTTP exchange with the site and a checked result. A call
 * builds its JSON body, passes it with path, token and hardware id to the client, and has Into
 * decode the answer into a record. Calls returning Result drop the record on failure, while those
 * returning Decoded keep it beside the error. The sign-in calls yield a token or, for anonymous
 * sign-up, a key; the caller holds it and passes it on, since nothing is stored here. Sign-in
 * through another device runs in order: start, approval elsewhere, then repeated polls until a
 * token or a final error comes.
 */
#include "internal/api/account.h"

#include <utility>

#include "internal/api/internal.h"
#include "lib/base/text.h"
#include "lib/base/url.h"
#include "lib/base/utf8.h"

namespace jux::api {

namespace {

constexpr std::string_view kTokenPath = "/api/public/app/token";

// The answer of the calls that hand out a token.
struct tokenAnswer {
  // Both fields are optional, so a refusal without a token still decodes and tokenOf can report
  // its reason.
  std::string token;
  std::string error;
  template <class F>
  void Fields(F& f) {
    f.Record("tokenAnswer").Opt("token", token).Opt("error", error);
  }
};

// Judges success by the token itself, because an answer with status 200 may carry a refusal:
// {"error":"bad_key"} fails with a message ending in "(bad_key)", and {} with one ending in "()".
base::Result<std::string> tokenOf(const tokenAnswer& a) {
  if (a.token.empty()) {
    return base::Fail(base::Errorf("api: сайт не вернул токен ({})", a.error));
  }
  return a.token;
}

// Adds the sign-in hardware id to a sign-in body.
void withHwid(const Client& c, base::Json& body) {
  // With no sign-in id the key is left out altogether, so the site never gets an empty "hwid".
  // Callers pass the same LoginHwid to the request as its header value.
  if (!c.LoginHwid.empty()) body["hwid"] = c.LoginHwid;
}

// An empty object goes out as the body "{}", unlike std::nullopt, which the GET calls pass to send
// no body.
base::Json object() { return base::Json::object(); }

}  // namespace

// The transparent comparator std::less<> lets a page be looked up by string_view without building
// a std::string.
const std::map<std::string, std::string, std::less<>> CabinetPages = {
    {"tariffs", "/tariffs"},
    {"cabinet", "/cabinet"},
    {"devices", "/cabinet/devices"},
};

// ---- local operations ----

std::string NormalizeKey(std::string_view key) {
  // The loop walks and slices this lowered copy, not key, so it must stay alive until the loop
  // ends.
  std::string lower = base::ToLower(key);
  std::string out;
  bool inWord = false;
  std::string_view rest = lower;
  while (!rest.empty()) {
    // Stepping by runes rather than bytes keeps multi-byte letters whole, so a key in Cyrillic
    // works as one in Latin does.
    base::DecodedRune d = base::DecodeRune(rest);
    if (base::IsLetter(d.rune)) {
      // The space is written when a later word begins, not when one ends, so separators at either
      // end leave nothing. "e2f" gives "e f": the digit closes the first word and is dropped.
      if (!inWord && !out.empty()) out.push_back(' ');
      out.append(rest.substr(0, d.size));
      inWord = true;
    } else {
      inWord = false;
    }
    rest.remove_prefix(d.size);
  }
  return out;
}

// Reduces either form to bare capitals and digits before splitting, so the result fed back in
// comes out the same. No length is refused: " ab-c 12d " gives "ABC12D", and text with nothing
// usable gives "".
std::string DeviceLoginCode(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // A "/" is also required before the text counts as a link. Without one "c=abcd1234" is taken as
  // typed and gives "CABCD1234".
  if (size_t at = s.find("c=");
      at != std::string_view::npos && s.find('/') != std::string_view::npos) {
    s = s.substr(at + 2);
    // Cuts at the next parameter or the fragment. When neither follows, find_first_of gives npos
    // and substr keeps the whole rest.
    s = s.substr(0, s.find_first_of("&#"));
  }
  std::string kept;
  for (char ch : base::ToUpperASCII(s)) {
    // The bytes of a non-ASCII character fall outside both ranges, so such characters vanish along
    // with spaces and hyphens.
    if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) kept.push_back(ch);
  }
  if (kept.size() == 8) return kept.substr(0, 4) + "-" + kept.substr(4);
  return kept;
}

// Compares host names alone, without regard to case, port or path. CabinetLink relies on it before
// handing a link out.
bool OwnSiteURL(const Client& c, std::string_view address) {
  auto u = base::ParseURL(address);
  if (!u || u->Scheme != "https" || u->User.has_value()) return false;
  auto b = base::ParseURL(c.BaseURL);
  // A base address that does not parse matches nothing, so every link is then refused.
  if (!b) return false;
  std::string host = base::ToLowerASCII(u->Hostname());
  std::string site = base::ToLowerASCII(b->Hostname());
  // A link without a host names no site at all.
  if (host.empty() || site.empty()) return false;
  // The added dot puts the match on a label boundary: for "site.example", "a.site.example" passes,
  // while "mysite.example" ends with the name but not with the dot before it.
  return host == site || host.ends_with("." + site);
}

// Trailing slashes come off the base because path brings its own leading one. Just the exact path
// "/tariffs" is replaced; any other is appended as given.
std::string CabinetFallback(const Client& c, std::string_view path) {
  std::string_view base = c.BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view to = path == "/tariffs" ? std::string_view("/pricing") : path;
  return std::string(base) + std::string(to);
}

// ---- sign-in ----

base::Result<std::string> Login(const Client& c, const base::Context& ctx, base::Json body) {
  // The body was taken by value, so adding the id leaves the caller's object alone. When LoginHwid
  // is set it replaces a "hwid" already in the body.
  withHwid(c, body);
  tokenAnswer a;
  // The token argument is empty because a sign-in has none yet.
  RETURN_IF_ERROR(c.Do(ctx, "POST", kTokenPath, "", c.LoginHwid, body, Into(a)));
  return tokenOf(a);
}

base::Result<std::string> LoginKey(const Client& c, const base::Context& ctx,
                                   std::string_view words) {
  // Normalizing here means that case, punctuation and line breaks in a pasted key do not change
  // what is sent.
  return Login(c, ctx, base::Json{{"method", "key"}, {"words", NormalizeKey(words)}});
}

base::Result<std::string> LoginEmail(const Client& c, const base::Context& ctx,
                                     std::string_view email, std::string_view password) {
  // Address and password go out exactly as given, with no trimming or change of case.
  return Login(c, ctx, base::Json{{"method", "email"}, {"email", email}, {"password", password}});
}

// The answers below are records local to their call, which cannot hold the
// Fields template; they are only read, so their one list is the reader's.
Decoded<int64_t> RequestEmailCode(const Client& c, const base::Context& ctx,
                                  std::string_view email) {
  struct answer {
    int64_t retryAfter = 0;
    std::string error;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "otpAnswer");
      r.Get("retryAfter", retryAfter).Get("error", error);
      return r.Done();
    }
  } a;
  // The status is held rather than returned at once, because a refusal's body also carries the
  // wait: a 429 with "retryAfter" 42 must still yield 42.
  auto st = c.Do(ctx, "POST", "/api/public/app/otp/request", "", "", base::Json{{"email", email}},
                 Into(a));
  Decoded<int64_t> out{a.retryAfter, {}};
  if (st) return out;
  // Cooldown needs both the rate-limit status and the site's word for it. A 429 with another
  // reason, such as "slow_down", falls through to the last branch and stays a plain rate limit.
  if (base::Is(st.error(), ErrRateLimited) && base::EqualFold(a.error, "cooldown")) {
    out.err = ErrCodeSent;
  } else if (base::EqualFold(a.error, "send_failed")) {
    // Chosen by the reason alone, whatever the failing status was; letter case is ignored.
    out.err = ErrSendFailed;
  } else {
    out.err = st.error();
  }
  return out;
}

base::Result<std::string> VerifyEmailCode(const Client& c, const base::Context& ctx,
                                          std::string_view email, std::string_view code) {
  base::Json body{{"code", code}, {"email", email}};
  withHwid(c, body);
  tokenAnswer a;
  RETURN_IF_ERROR(c.Do(ctx, "POST", "/api/public/app/otp/verify", "", c.LoginHwid, body, Into(a)));
  return tokenOf(a);
}

// Gives a key, not a token: the caller still has to sign in with it through LoginKey.
base::Result<std::string> SignupAnon(const Client& c, const base::Context& ctx) {
  base::Json body = object();
  withHwid(c, body);
  struct answer {
    std::string words;
    std::string error;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "signupAnswer");
      r.Get("words", words).Get("error", error);
      return r.Done();
    }
  } a;
  RETURN_IF_ERROR(c.Do(ctx, "POST", "/api/public/app/signup/anon", "", c.LoginHwid, body, Into(a)));
  // Splitting on white space and joining again removes doubled spaces and line breaks from the
  // site's text.
  std::vector<std::string> words = base::Fields(a.words);
  // The count is checked so that a partial key is never returned as a usable one; eleven words
  // fail with the site's reason in the message.
  if (words.size() != 12) {
    return base::Fail(base::Errorf("api: сайт не вернул ключ из 12 слов ({})", a.error));
  }
  return base::Join(words, " ");
}

// ---- devices ----

base::Status RegisterDevice(const Client& c, const base::Context& ctx, std::string_view token,
                            const DeviceInfo& info) {
  base::Json body{{"deviceName", info.DeviceName},
                  {"deviceType", info.DeviceType},
                  {"hwid", info.Hwid},
                  {"token", token}};
  constexpr std::string_view path = "/api/public/app/device/register";
  // The request is built and sent in two steps, where Do would take one, because the device
  // headers must be added in between.
  ASSIGN_OR_RETURN(netio::Request req, c.request(ctx, "POST", path, "", info.Hwid, body));
  c.deviceHeaders(req);
  struct answer {
    std::string error;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "registerAnswer");
      r.Get("error", error);
      return r.Done();
    }
  } a;
  return c.send(std::move(req), path, Into(a));
}

base::Result<DeviceLogin> StartDeviceLogin(const Client& c, const base::Context& ctx,
                                           const DeviceInfo& info) {
  base::Json body{
      {"device_name", info.DeviceName}, {"device_type", info.DeviceType}, {"hwid", info.Hwid}};
  DeviceLogin dl;
  RETURN_IF_ERROR(c.Do(ctx, "POST", "/api/public/app/device-login", "", "", body, Into(dl)));
  // Both parts are needed to go on: the code is what gets polled, and the link is where the
  // sign-in is approved.
  if (dl.Code.empty() || dl.URL.empty()) {
    return base::Fail(base::Errorf("api: сайт не вернул код входа"));
  }
  // Keeps a missing or tiny interval from making the caller poll without pause: 0 and 1 become 5,
  // while 2 stays.
  if (dl.Interval < 2) dl.Interval = 5;
  return dl;
}

// Makes one attempt and does not wait; the caller repeats it at the interval from StartDeviceLogin
// while the error is ErrLoginPending.
base::Result<std::string> PollDeviceLogin(const Client& c, const base::Context& ctx,
                                          std::string_view code) {
  constexpr std::string_view path = "/api/public/app/device-login/poll";
  base::Json body{{"code", code}};
  withHwid(c, body);
  ASSIGN_OR_RETURN(netio::Request req, c.request(ctx, "POST", path, "", c.LoginHwid, body));
  // Sent through the transport directly, so that 410 and 428 can be read as states of the sign-in
  // before decodeResponse maps the status.
  auto resp = c.HTTP->Do(std::move(req));
  if (!resp) return base::Fail(unavailable(resp.error()));
  if (resp->status == 410 || resp->status == 428) {
    // Drained so that the connection goes back to the pool.
    (void)readUpTo(*resp->body, 4096);
    return base::Fail(resp->status == 410 ? ErrLoginExpired : ErrLoginPending);
  }
  tokenAnswer a;
  RETURN_IF_ERROR(decodeResponse(*resp, path, Into(a)));
  return tokenOf(a);
}

base::Status ApproveDeviceLogin(const Client& c, const base::Context& ctx, std::string_view token,
                                std::string_view hwid, std::string_view code) {
  // The token and hwid belong to the approving device, not to the one waiting to sign in.
  return c.Do(ctx, "POST", "/api/public/app/device-login/approve", token, hwid,
              base::Json{{"code", DeviceLoginCode(code)}});
}

Decoded<DeviceLoginInfo> GetDeviceLoginInfo(const Client& c, const base::Context& ctx,
                                            std::string_view token, std::string_view hwid,
                                            std::string_view code) {
  // The code is put in canonical form first and escaped after, so a pasted link with "c=abcd1234"
  // asks for "ABCD-1234".
  std::string path =
      "/api/public/app/device-login/info?code=" + base::QueryEscape(DeviceLoginCode(code));
  Decoded<DeviceLoginInfo> out;
  out.err = base::ErrOf(c.Do(ctx, "GET", path, token, hwid, std::nullopt, Into(out.value)));
  return out;
}

base::Result<DeviceList> Devices(const Client& c, const base::Context& ctx, std::string_view token,
                                 std::string_view hwid) {
  struct answer {
    DeviceList list;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "devicesAnswer");
      r.Get("devices", list.Devices).Get("limit", list.Limit);
      return r.Done();
    }
  } a;
  RETURN_IF_ERROR(c.Do(ctx, "GET", "/api/public/app/devices", token, hwid, std::nullopt, Into(a)));
  // Moved explicitly, since a member of a local is not moved by a plain return and the list would
  // be copied.
  return std::move(a.list);
}

base::Status RemoveDevice(const Client& c, const base::Context& ctx, std::string_view token,
                          std::string_view hwid, std::string_view device) {
  // Two ids are in play: hwid names the calling device in the header, device the one to remove in
  // the body.
  return c.Do(ctx, "POST", "/api/public/app/devices/remove", token, hwid,
              base::Json{{"hwid", device}});
}

// ---- account ----

Decoded<FreePlan> Free(const Client& c, const base::Context& ctx, std::string_view token,
                       std::string_view hwid) {
  Decoded<FreePlan> out;
  out.err = base::ErrOf(
      c.Do(ctx, "GET", "/api/public/app/free", token, hwid, std::nullopt, Into(out.value)));
  return out;
}

Decoded<FreePlan> ActivateFree(const Client& c, const base::Context& ctx, std::string_view token,
                               std::string_view hwid) {
  constexpr std::string_view path = "/api/public/app/free/activate";
  Decoded<FreePlan> out;
  out.err = base::ErrOf(c.Do(ctx, "POST", path, token, hwid, object(), Into(out.value)));
  // Success and refusals with a meaning of their own, such as 403, end here; asking again could
  // not change them.
  if (!out.err || !(base::Is(out.err, ErrUnavailable) || base::Is(out.err, ErrMethodNotAllowed))) {
    return out;
  }
  // Older sites take the activation as a GET with the token as bearer.
  auto req = c.request(ctx, "GET", path, token, hwid, std::nullopt);
  // If the second request cannot even be built, the first answer and its error stand.
  if (!req) return out;
  req->header.Set("authorization", "Bearer " + std::string(token));
  // Decoded into a fresh record, so a failed GET cannot spoil what the POST brought back.
  FreePlan again;
  if (c.send(std::move(*req), path, Into(again))) return {std::move(again), {}};
  return out;
}

Decoded<FreePlan> StartTrial(const Client& c, const base::Context& ctx, std::string_view token,
                             std::string_view hwid) {
  Decoded<FreePlan> out;
  out.err = base::ErrOf(
      c.Do(ctx, "POST", "/api/public/app/free/trial", token, hwid, object(), Into(out.value)));
  return out;
}

base::Status FreeNudge(const Client& c, const base::Context& ctx, std::string_view token,
                       std::string_view hwid, std::string_view stage, std::string_view action) {
  return c.Do(ctx, "POST", "/api/public/app/free/nudge", token, hwid,
              base::Json{{"action", action}, {"stage", stage}});
}

base::Result<Referral> GetReferral(const Client& c, const base::Context& ctx,
                                   std::string_view token, std::string_view hwid) {
  Referral r;
  RETURN_IF_ERROR(c.Do(ctx, "GET", "/api/public/app/referral", token, hwid, std::nullopt, Into(r)));
  // An invitation without its link is of no use, so it counts as a failure even though the rest
  // decoded.
  if (r.URL.empty()) return base::Fail(base::Errorf("api: сайт не вернул ссылку приглашения"));
  return r;
}

base::Result<std::string> CabinetLink(const Client& c, const base::Context& ctx,
                                      std::string_view token, std::string_view hwid,
                                      std::string_view path) {
  struct answer {
    std::string url;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "cabinetAnswer");
      r.Get("url", url);
      return r.Done();
    }
  } a;
  RETURN_IF_ERROR(c.Do(ctx, "POST", "/api/public/app/cabinet-link", token, hwid,
                       base::Json{{"redirect", path}}, Into(a)));
  // The link comes from the answer, so its host is checked before the caller can open it.
  if (!OwnSiteURL(c, a.url)) {
    return base::Fail(base::Errorf("api: сайт вернул чужую ссылку кабинета"));
  }
  return a.url;
}

base::Status Logout(const Client& c, const base::Context& ctx, std::string_view token,
                    std::string_view hwid) {
  return c.Do(ctx, "POST", "/api/public/app/logout", token, hwid, base::Json{{"hwid", hwid}});
}

Decoded<std::string> DeleteAccount(const Client& c, const base::Context& ctx,
                                   std::string_view token, std::string_view hwid) {
  struct answer {
    std::string purge_after;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "deleteAnswer");
      r.Get("purge_after", purge_after);
      return r.Done();
    }
  } a;
  // "confirm" is sent as true unconditionally, so the user must have agreed before this is called.
  // The status is kept to return the purge date even with a refusal.
  auto st = c.Do(ctx, "POST", "/api/public/app/account/delete", token, hwid,
                 base::Json{{"confirm", true}, {"hwid", hwid}}, Into(a));
  return {std::move(a.purge_after), base::ErrOf(st)};
}

base::Result<std::string> AccountEmail(const Client& c, const base::Context& ctx,
                                       std::string_view token, std::string_view hwid) {
  struct account {
    std::string email;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "account");
      r.Get("email", email);
      return r.Done();
    }
  };
  // The address sits one level down, under "account". A null address or a missing account leaves
  // the string empty and is not an error.
  struct answer {
    account acc;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "accountAnswer");
      r.Get("account", acc);
      return r.Done();
    }
  } a;
  RETURN_IF_ERROR(c.Do(ctx, "GET", "/api/public/app/account", token, hwid, std::nullopt, Into(a)));
  return std::move(a.acc.email);
}

base::Result<std::vector<Server>> Servers(const Client& c, const base::Context& ctx,
                                          std::string_view token) {
  struct answer {
    std::vector<Server> servers;
    std::string error;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "serversAnswer");
      r.Get("servers", servers).Get("error", error);
      return r.Done();
    }
  } a;
  RETURN_IF_ERROR(c.Do(ctx, "GET", "/api/public/app/servers", token, "", std::nullopt, Into(a)));
  return std::move(a.servers);
}

}  // namespace jux::api
