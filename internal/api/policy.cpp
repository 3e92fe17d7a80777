/*
 * Makes the site calls for policy, notices, push tokens, support chat and reports: each function
 * builds a path or a JSON body, sends it through the Client and returns a typed value or an error.
 * GetPolicy, Notices and PushToken go through sendRaw, which hands them status, headers and bytes
 * to judge themselves; the others leave that to Client::Do and, where they want an answer, pass it
 * a decoder. A Result holds either a value or an error, while a Decoded carries both side by side,
 * so its err has to be looked at first. No state is kept here between calls.
 */
#include "internal/api/policy.h"

#include <utility>

#include "internal/api/internal.h"
#include "lib/base/url.h"

namespace jux::api {

namespace {

// An answer read by the calls that skip Do.
struct rawAnswer {
  int status = 0;
  netio::Header header;
  // Empty after an unread 304, and also after a failed read that the caller chose to tolerate.
  std::string body;
};

// Sends a request built by Client::request with the device headers and reads
// at most limit bytes of the answer. A 304 comes back unread when asked.
// The body is closed in every case.
base::Result<rawAnswer> sendRaw(const Client& c, netio::Request req, size_t limit,
                                bool readFailureCounts, bool stopAtNotModified) {
  // Has to come before Do, which takes the request by move.
  c.deviceHeaders(req);
  auto resp = c.HTTP->Do(std::move(req));
  // Only a failed exchange becomes an error here. An answer with a bad status is returned as a
  // normal rawAnswer, so each caller must run statusError on it.
  if (!resp) return base::Fail(unavailable(resp.error()));
  // Status and headers are taken before the body is read, so they survive a read that fails.
  rawAnswer a{resp->status, resp->header, {}};
  if (stopAtNotModified && a.status == 304) {
    // readUpTo would close the body, but this path skips it and has to do so itself.
    resp->body->Close();
    return a;
  }
  auto body = readUpTo(*resp->body, limit);
  if (body) {
    a.body = std::move(*body);
  } else if (readFailureCounts) {
    // Without readFailureCounts the error is dropped and the caller gets the status with an empty
    // body.
    return base::Fail(unavailable(body.error()));
  }
  return a;
}

}  // namespace

// ---- what the site tells ----

base::Result<PolicyAnswer> GetPolicy(const Client& c, const base::Context& ctx,
                                     std::string_view token, std::string_view hwid) {
  ASSIGN_OR_RETURN(netio::Request req,
                   c.request(ctx, "GET", "/api/public/app/policy", token, hwid, std::nullopt));
  ASSIGN_OR_RETURN(rawAnswer a, sendRaw(c, std::move(req), kPolicyLimit, true, false));
  // Checked before decoding, so that an error answer is reported by its status and not as a policy
  // that does not parse.
  if (base::Error err = statusError(a.status, a.body)) return base::Fail(err);
  PolicyAnswer out;
  if (auto st = base::DecodeJSON(a.body, out.Policy); !st) {
    return base::Fail(base::Errorf("политика: не разобрать ответ").Wrap(st.error()));
  }
  // The move comes after decoding, which still needs the bytes.
  out.Raw = std::move(a.body);
  return out;
}

Decoded<NoticesAnswer> Notices(const Client& c, const base::Context& ctx, std::string_view token,
                               std::string_view hwid, std::string_view tag) {
  Decoded<NoticesAnswer> out;
  auto req = c.request(ctx, "GET", "/api/public/app/notices", token, hwid, std::nullopt);
  if (!req) {
    out.err = req.error();
    return out;
  }
  // The tag goes out exactly as given, so it should be the ETag of an earlier answer, unchanged.
  if (!tag.empty()) req->header.Set("If-None-Match", tag);
  auto a = sendRaw(c, std::move(*req), kNoticesLimit, true, true);
  if (!a) {
    out.err = a.error();
    return out;
  }
  // Must stand before statusError, which passes only 2xx and would turn "not modified" into an
  // ordinary status error.
  if (a->status == 304) {
    out.value.ETag = std::string(tag);
    out.err = ErrNotModified;
    return out;
  }
  if (base::Error err = statusError(a->status, a->body)) {
    out.err = err;
    return out;
  }
  // FromJSON is written out by hand because a local struct cannot have a member template such as
  // the Fields of the header's types.
  struct answer {
    std::vector<Notice> notices;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "noticesAnswer");
      r.Get("notices", notices);
      return r.Done();
    }
  } decoded;
  // Decoding goes into a local, so a body that fails halfway leaves no partial notices in
  // out.value.
  if (auto st = base::DecodeJSON(a->body, decoded); !st) {
    out.err = base::Errorf("объявления: не разобрать ответ").Wrap(st.error());
    return out;
  }
  out.value.Notices = std::move(decoded.notices);
  out.value.ETag = a->header.Get("ETag");
  return out;
}

base::Status PushToken(const Client& c, const base::Context& ctx, std::string_view token,
                       std::string_view hwid, std::string_view platform,
                       std::string_view pushToken) {
  ASSIGN_OR_RETURN(netio::Request req,
                   c.request(ctx, "POST", "/api/public/app/push-token", token, hwid,
                             base::Json{{"platform", platform}, {"token", pushToken}}));
  // The answer matters only for its status.
  ASSIGN_OR_RETURN(rawAnswer a, sendRaw(c, std::move(req), kPushTokenLimit, false, false));
  // The body serves only to detail the error; it may be empty after a failed read, and the status
  // still decides.
  if (base::Error err = statusError(a.status, a.body)) return base::Fail(err);
  return base::Ok();
}

// ---- support ----

base::Result<SupportCode> GetSupportCode(const Client& c, const base::Context& ctx,
                                         std::string_view token, std::string_view hwid) {
  SupportCode sc;
  RETURN_IF_ERROR(
      c.Do(ctx, "GET", "/api/public/app/support/code", token, hwid, std::nullopt, Into(sc)));
  // A successful answer without a code counts as a failure, so a caller that gets a value can rely
  // on a non-empty code.
  if (sc.Code.empty()) return base::Fail(base::Errorf("api: сайт не вернул код поддержки"));
  return sc;
}

Decoded<SupportChat> SupportMessages(const Client& c, const base::Context& ctx,
                                     std::string_view token, std::string_view hwid,
                                     std::string_view after) {
  std::string path = "/api/public/app/support/messages";
  // An after of "41" gives "/api/public/app/support/messages?after=41"; escaping keeps special
  // characters from breaking the query.
  if (!after.empty()) path += "?after=" + base::QueryEscape(after);
  Decoded<SupportChat> out;
  out.err = base::ErrOf(c.Do(ctx, "GET", path, token, hwid, std::nullopt, Into(out.value)));
  return out;
}

Decoded<SupportChat> SendSupportMessage(const Client& c, const base::Context& ctx,
                                        std::string_view token, std::string_view hwid,
                                        std::string_view text, std::string_view clientMsgID) {
  Decoded<SupportChat> out;
  // The message id is sent as the caller gave it; none is made up here.
  out.err = base::ErrOf(c.Do(ctx, "POST", "/api/public/app/support/messages", token, hwid,
                             base::Json{{"client_msg_id", clientMsgID}, {"text", text}},
                             Into(out.value)));
  return out;
}

// ---- reports ----

base::Result<int64_t> SendTelemetry(const Client& c, const base::Context& ctx,
                                    std::string_view token, std::string_view hwid,
                                    const std::vector<TelemetryEvent>& events) {
  if (events.empty()) return 0;
  // Too many events are refused whole, not split or cut: 150 events take three calls by the
  // caller, of 60, 60 and 30.
  if (events.size() > kMaxTelemetryEvents) {
    return base::Fail(base::Errorf("api: в запросе не больше {} событий", kMaxTelemetryEvents));
  }
  base::Json list;
  // A conversion failure returns here, before anything is sent.
  RETURN_IF_ERROR(base::ToJSONValue(events, list));
  struct answer {
    int64_t accepted = 0;
    std::string error;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "telemetryAnswer");
      r.Get("accepted", accepted).Get("error", error);
      return r.Done();
    }
  } a;
  RETURN_IF_ERROR(c.Do(ctx, "POST", "/api/public/app/telemetry", token, hwid,
                       base::Json{{"events", std::move(list)}}, Into(a)));
  return a.accepted;
}

base::Result<Hints> FetchHints(const Client& c, const base::Context& ctx, std::string_view token,
                               const HintQuery& q) {
  // Keys in alphabetical order, as the site's caches expect one spelling.
  std::vector<std::string> params;
  // Zero or a negative number means the ASN is unknown and leaves the parameter out.
  if (q.ASN > 0) params.push_back("asn=" + std::to_string(q.ASN));
  if (!q.Country.empty()) params.push_back("country=" + base::QueryEscape(q.Country));
  if (!q.Network.empty()) params.push_back("network=" + base::QueryEscape(q.Network));
  std::string path = "/api/public/app/hints";
  // The first parameter present gets the "?", whichever it is: no ASN, country "DE" and network
  // "wifi" give "?country=DE&network=wifi". With none the path stays bare.
  for (size_t i = 0; i < params.size(); i++) path += (i == 0 ? "?" : "&") + params[i];
  Hints h;
  // The hwid is passed empty, unlike in the other calls here.
  RETURN_IF_ERROR(c.Do(ctx, "GET", path, token, "", std::nullopt, Into(h)));
  return h;
}

base::Status NetReport(const Client& c, const base::Context& ctx, std::string_view token,
                       std::string_view hwid, const base::Json& events) {
  base::Json body{{"events", events}};
  // The hook is copied first, so the one tested is the one called. An unset hook just leaves its
  // member out of the body.
  if (auto hook = ListVersionsHook) {
    if (auto lists = hook(); !lists.empty()) {
      base::Json j;
      RETURN_IF_ERROR(base::ToJSONValue(lists, j));
      body["lists"] = std::move(j);
    }
  }
  if (auto hook = PolicyRevHook) {
    // A revision of zero or less is not sent.
    if (int64_t rev = hook(); rev > 0) body["policy_rev"] = rev;
  }
  return c.Do(ctx, "POST", "/api/public/app/net-report", token, hwid, body);
}

// The report is the whole request body, whereas NetReport wraps its events in an object and adds
// to it.
base::Status SendNetworkReport(const Client& c, const base::Context& ctx, std::string_view token,
                               std::string_view hwid, const base::Json& report) {
  return c.Do(ctx, "POST", "/api/public/app/network-report", token, hwid, report);
}

base::Status SendRelayReport(const Client& c, const base::Context& ctx, std::string_view token,
                             std::string_view hwid, const base::Json& report) {
  return c.Do(ctx, "POST", "/api/public/app/relay-report", token, hwid, report);
}

Decoded<bool> ReportUnreachableInfo(const Client& c, const base::Context& ctx,
                                    std::string_view token, std::string_view hwid,
                                    const std::vector<std::string>& servers,
                                    const UnreachableInfo& info) {
  // If info cannot be converted, the report still goes out, with only the hwid and the servers.
  base::Json body = base::ToJSON(info).value_or(base::Json::object());
  body["hwid"] = hwid;
  body["servers"] = servers;
  struct answer {
    bool replaced = false;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "unreachableAnswer");
      r.Get("replaced", replaced);
      return r.Done();
    }
  } a;
  auto [limited, cancel] = base::WithTimeout(ctx, base::seconds(5));
  // Keeps the cancel until the function returns, after Do is finished with the limited context.
  base::ScopedCancel guard(cancel);
  auto st =
      c.Do(limited, "POST", "/api/public/app/servers/unreachable", token, hwid, body, Into(a));
  // When err is set, false may only be the initial value, so it does not show that no earlier
  // report was replaced.
  return {a.replaced, base::ErrOf(st)};
}

Decoded<bool> ReportUnreachable(const Client& c, const base::Context& ctx, std::string_view token,
                                std::string_view hwid, const std::vector<std::string>& servers) {
  // The default info adds no details of the network or the reason; the time limit is the same.
  return ReportUnreachableInfo(c, ctx, token, hwid, servers, {});
}

base::Result<std::string> SendBugReport(const Client& c, const base::Context& ctx,
                                        std::string_view token, std::string_view hwid,
                                        const base::Json& report) {
  struct answer {
    std::string id;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "bugReportAnswer");
      r.Get("id", id);
      return r.Done();
    }
  } a;
  RETURN_IF_ERROR(c.Do(ctx, "POST", "/api/public/app/bug-report", token, hwid, report, Into(a)));
  // The explicit move is needed because id is a member of a local, which a plain return would
  // copy.
  return std::move(a.id);
}

}  // namespace jux::api
