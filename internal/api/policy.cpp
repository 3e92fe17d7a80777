#include "internal/api/policy.h"

#include <utility>

#include "internal/api/internal.h"
#include "lib/base/url.h"

namespace jux::api {

namespace {

base::Json object() { return base::Json::object(); }

template <typename W>
base::Json done(W& w) {
  return w.Done().value_or(object());
}

// An answer read by the calls that skip Do.
struct rawAnswer {
  int status = 0;
  netio::Header header;
  std::string body;
};

// Sends a request built by Client::request with the device headers and reads
// at most limit bytes of the answer. A 304 comes back unread when asked.
// The body is closed in every case.
base::Result<rawAnswer> sendRaw(const Client& c, netio::Request req, size_t limit,
                                bool readFailureCounts, bool stopAtNotModified) {
  c.deviceHeaders(req);
  auto resp = c.HTTP->Do(std::move(req));
  if (!resp) return base::Fail(unavailable(resp.error()));
  rawAnswer a{resp->status, resp->header, {}};
  if (stopAtNotModified && a.status == 304) {
    resp->body->Close();
    return a;
  }
  auto body = readUpTo(*resp->body, limit);
  if (body) {
    a.body = std::move(*body);
  } else if (readFailureCounts) {
    return base::Fail(unavailable(body.error()));
  }
  return a;
}

}  // namespace

// ---- records ----

base::Json PolicyTunnel::ToJSON() const {
  base::JSONWriter w;
  w.Opt("dns", DNS)
      .Opt("dnsCustom", DNSCustom)
      .Opt("ipMode", IPMode)
      .Opt("mux", Mux)
      .Opt("dpi", DPI);
  return done(w);
}
base::Status PolicyTunnel::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "PolicyTunnel");
  r.Get("dns", DNS)
      .Get("dnsCustom", DNSCustom)
      .Get("ipMode", IPMode)
      .Get("mux", Mux)
      .Get("dpi", DPI);
  return r.Done();
}

base::Json PolicySettings::ToJSON() const {
  base::JSONWriter w;
  w.Opt("tunnel", Tunnel).Opt("autoConnect", AutoConnect).Opt("lanAllowed", LanAllowed);
  return done(w);
}
base::Status PolicySettings::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "PolicySettings");
  r.Get("tunnel", Tunnel).Get("autoConnect", AutoConnect).Get("lanAllowed", LanAllowed);
  return r.Done();
}

base::Json PolicySplit::ToJSON() const {
  base::JSONWriter w;
  w.Opt("enabled", Enabled)
      .Opt("russiaDirect", RussiaDirect)
      .Opt("domains", Domains)
      .Opt("cidrs", CIDRs)
      .Opt("apps", Apps)
      .Opt("aiDomains", AIDomains);
  return done(w);
}
base::Status PolicySplit::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "PolicySplit");
  r.Get("enabled", Enabled)
      .Get("russiaDirect", RussiaDirect)
      .Get("domains", Domains)
      .Get("cidrs", CIDRs)
      .Get("apps", Apps)
      .Get("aiDomains", AIDomains);
  return r.Done();
}

base::Json PolicyDoH::ToJSON() const { return base::Json{{"url", URL}, {"ip", IP}}; }
base::Status PolicyDoH::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "PolicyDoH");
  r.Get("url", URL).Get("ip", IP);
  return r.Done();
}

base::Json PolicyVersion::ToJSON() const {
  base::JSONWriter w;
  w.Opt("min", Min)
      .Opt("latest", Latest)
      .Opt("url", URL)
      .Opt("note", Note)
      .Opt("file", File)
      .Opt("sha256", SHA256)
      .Opt("sig", Sig)
      .Opt("rollout", Rollout);
  return done(w);
}
base::Status PolicyVersion::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "PolicyVersion");
  r.Get("min", Min)
      .Get("latest", Latest)
      .Get("url", URL)
      .Get("note", Note)
      .Get("file", File)
      .Get("sha256", SHA256)
      .Get("sig", Sig)
      .Get("rollout", Rollout);
  return r.Done();
}

base::Json PolicyList::ToJSON() const {
  base::JSONWriter w;
  w.Put("url", URL)
      .Put("sha256", SHA256)
      .Opt("version", Version)
      .Opt("kind", Kind)
      .Opt("route", Route);
  return done(w);
}
base::Status PolicyList::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "PolicyList");
  r.Get("url", URL)
      .Get("sha256", SHA256)
      .Get("version", Version)
      .Get("kind", Kind)
      .Get("route", Route);
  return r.Done();
}

base::Json PolicyStore::ToJSON() const { return base::Json{{"pay_links", PayLinks}}; }
base::Status PolicyStore::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "PolicyStore");
  r.Get("pay_links", PayLinks);
  return r.Done();
}

base::Json Policy::ToJSON() const {
  base::JSONWriter w;
  w.Put("version", Version)
      .Put("note", Note)
      .Opt("settings", Settings)
      .Opt("split", Split)
      .Opt("doh", DoH)
      .Opt("versions", Versions)
      .Opt("lists", Lists)
      .Opt("store", Store)
      .Opt("signed", Signed);
  return done(w);
}
base::Status Policy::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "Policy");
  r.Get("version", Version)
      .Get("note", Note)
      .Get("settings", Settings)
      .Get("split", Split)
      .Get("doh", DoH)
      .Get("versions", Versions)
      .Get("lists", Lists)
      .Get("store", Store)
      .Get("signed", Signed);
  return r.Done();
}

base::Json Notice::ToJSON() const {
  base::JSONWriter w;
  w.Put("id", ID)
      .Put("at", At)
      .Opt("until", Until)
      .Put("title", Title)
      .Put("text", Text)
      .Opt("url", URL)
      .Opt("level", Level);
  return done(w);
}
base::Status Notice::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "Notice");
  r.Get("id", ID)
      .Get("at", At)
      .Get("until", Until)
      .Get("title", Title)
      .Get("text", Text)
      .Get("url", URL)
      .Get("level", Level);
  return r.Done();
}

base::Json SupportCode::ToJSON() const {
  return base::Json{{"code", Code}, {"expires_in", ExpiresIn}};
}
base::Status SupportCode::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "SupportCode");
  r.Get("code", Code).Get("expires_in", ExpiresIn);
  return r.Done();
}

base::Json SupportMessage::ToJSON() const {
  base::JSONWriter w;
  w.Put("id", ID).Put("from", From).Put("text", Text).Put("at", At);
  return done(w);
}
base::Status SupportMessage::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "SupportMessage");
  r.Get("id", ID).Get("from", From).Get("text", Text).Get("at", At);
  return r.Done();
}

base::Json SupportChat::ToJSON() const {
  base::JSONWriter w;
  w.Put("messages", Messages).Opt("agent_typing", AgentTyping);
  return done(w);
}
base::Status SupportChat::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "SupportChat");
  r.Get("messages", Messages).Get("agent_typing", AgentTyping);
  return r.Done();
}

base::Json TelemetryEvent::ToJSON() const {
  base::JSONWriter w;
  w.Put("at", At)
      .Put("host", Host)
      .Put("protocol", Protocol)
      .Put("transport", Transport)
      .Put("masked", Masked)
      .Put("outcome", Outcome)
      .Opt("rttMs", RttMs)
      .Opt("lossPct", LossPct)
      .Opt("network", Network)
      .Opt("asn", ASN)
      .Opt("country", Country)
      .Opt("clientVersion", ClientVersion)
      .Opt("platform", Platform);
  return done(w);
}
base::Status TelemetryEvent::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "TelemetryEvent");
  r.Get("at", At)
      .Get("host", Host)
      .Get("protocol", Protocol)
      .Get("transport", Transport)
      .Get("masked", Masked)
      .Get("outcome", Outcome)
      .Get("rttMs", RttMs)
      .Get("lossPct", LossPct)
      .Get("network", Network)
      .Get("asn", ASN)
      .Get("country", Country)
      .Get("clientVersion", ClientVersion)
      .Get("platform", Platform);
  return r.Done();
}

base::Json Hints::ToJSON() const {
  base::JSONWriter w;
  w.Put("order", Order).Put("avoid", Avoid).Put("ttlSec", TTLSec).Put("basedOn", BasedOn);
  return done(w);
}
base::Status Hints::FromJSON(const base::Json& j) {
  base::JSONReader r(j, "Hints");
  r.Get("order", Order).Get("avoid", Avoid).Get("ttlSec", TTLSec).Get("basedOn", BasedOn);
  return r.Done();
}

base::Json UnreachableInfo::ToJSON() const {
  base::JSONWriter w;
  w.Opt("net", Net).Opt("mcc", MCCMNC).Opt("asn", ASN).Opt("protos", Protos).Opt("reason", Reason);
  return done(w);
}

// ---- what the site tells ----

base::Result<PolicyAnswer> GetPolicy(const Client& c, const base::Context& ctx,
                                     std::string_view token, std::string_view hwid) {
  ASSIGN_OR_RETURN(netio::Request req,
                   c.request(ctx, "GET", "/api/public/app/policy", token, hwid, std::nullopt));
  ASSIGN_OR_RETURN(rawAnswer a, sendRaw(c, std::move(req), kPolicyLimit, true, false));
  if (base::Error err = statusError(a.status, a.body)) return base::Fail(err);
  PolicyAnswer out;
  if (auto st = base::DecodeJSON(a.body, out.Policy); !st) {
    return base::Fail(base::Errorf("политика: не разобрать ответ").Wrap(st.error()));
  }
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
  if (!tag.empty()) req->header.Set("If-None-Match", tag);
  auto a = sendRaw(c, std::move(*req), kNoticesLimit, true, true);
  if (!a) {
    out.err = a.error();
    return out;
  }
  if (a->status == 304) {
    out.value.ETag = std::string(tag);
    out.err = ErrNotModified;
    return out;
  }
  if (base::Error err = statusError(a->status, a->body)) {
    out.err = err;
    return out;
  }
  struct answer {
    std::vector<Notice> notices;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "noticesAnswer");
      r.Get("notices", notices);
      return r.Done();
    }
  } decoded;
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
  if (base::Error err = statusError(a.status, a.body)) return base::Fail(err);
  return base::Ok();
}

// ---- support ----

base::Result<SupportCode> GetSupportCode(const Client& c, const base::Context& ctx,
                                         std::string_view token, std::string_view hwid) {
  SupportCode sc;
  RETURN_IF_ERROR(
      c.Do(ctx, "GET", "/api/public/app/support/code", token, hwid, std::nullopt, Into(sc)));
  if (sc.Code.empty()) return base::Fail(base::Errorf("api: сайт не вернул код поддержки"));
  return sc;
}

Decoded<SupportChat> SupportMessages(const Client& c, const base::Context& ctx,
                                     std::string_view token, std::string_view hwid,
                                     std::string_view after) {
  std::string path = "/api/public/app/support/messages";
  if (!after.empty()) path += "?after=" + base::QueryEscape(after);
  Decoded<SupportChat> out;
  out.err = base::ErrOf(c.Do(ctx, "GET", path, token, hwid, std::nullopt, Into(out.value)));
  return out;
}

Decoded<SupportChat> SendSupportMessage(const Client& c, const base::Context& ctx,
                                        std::string_view token, std::string_view hwid,
                                        std::string_view text, std::string_view clientMsgID) {
  Decoded<SupportChat> out;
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
  if (events.size() > kMaxTelemetryEvents) {
    return base::Fail(base::Errorf("api: в запросе не больше {} событий", kMaxTelemetryEvents));
  }
  base::Json list;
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
  if (q.ASN > 0) params.push_back("asn=" + std::to_string(q.ASN));
  if (!q.Country.empty()) params.push_back("country=" + base::QueryEscape(q.Country));
  if (!q.Network.empty()) params.push_back("network=" + base::QueryEscape(q.Network));
  std::string path = "/api/public/app/hints";
  for (size_t i = 0; i < params.size(); i++) path += (i == 0 ? "?" : "&") + params[i];
  Hints h;
  RETURN_IF_ERROR(c.Do(ctx, "GET", path, token, "", std::nullopt, Into(h)));
  return h;
}

base::Status NetReport(const Client& c, const base::Context& ctx, std::string_view token,
                       std::string_view hwid, const base::Json& events) {
  base::Json body{{"events", events}};
  if (auto hook = ListVersionsHook) {
    if (auto lists = hook(); !lists.empty()) {
      base::Json j;
      RETURN_IF_ERROR(base::ToJSONValue(lists, j));
      body["lists"] = std::move(j);
    }
  }
  if (auto hook = PolicyRevHook) {
    if (int64_t rev = hook(); rev > 0) body["policy_rev"] = rev;
  }
  return c.Do(ctx, "POST", "/api/public/app/net-report", token, hwid, body);
}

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
  base::Json body = info.ToJSON();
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
  base::ScopedCancel guard(cancel);
  auto st =
      c.Do(limited, "POST", "/api/public/app/servers/unreachable", token, hwid, body, Into(a));
  return {a.replaced, base::ErrOf(st)};
}

Decoded<bool> ReportUnreachable(const Client& c, const base::Context& ctx, std::string_view token,
                                std::string_view hwid, const std::vector<std::string>& servers) {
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
  return std::move(a.id);
}

}  // namespace jux::api
