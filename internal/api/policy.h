// What the site tells every device besides the subscription (the policy
// with its lists and versions, notices), the support chat, and what the
// device reports (telemetry, connection and network reports, unreachable
// servers, bug reports) with the site's path hints. Thin wrappers over the
// request machinery of Client, like those of account.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/account.h"
#include "internal/api/api.h"
#include "internal/policysig/policysig.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::api {

// Size limits of the answers read without Do.
inline constexpr size_t kPolicyLimit = 1 << 20;
inline constexpr size_t kNoticesLimit = 1 << 20;
inline constexpr size_t kPushTokenLimit = 64 << 10;
// At most this many telemetry events go in one request.
inline constexpr size_t kMaxTelemetryEvents = 60;

// Every member of the settings is optional: absent means "no change", which
// stays apart from a false or empty value.
struct PolicyTunnel {
  std::optional<std::string> DNS;
  std::optional<std::string> DNSCustom;
  std::optional<std::string> IPMode;
  std::optional<bool> Mux;
  std::optional<std::string> DPI;
  template <class F>
  void Fields(F& f) {
    f.Record("PolicyTunnel")
        .Opt("dns", DNS)
        .Opt("dnsCustom", DNSCustom)
        .Opt("ipMode", IPMode)
        .Opt("mux", Mux)
        .Opt("dpi", DPI);
  }
  bool operator==(const PolicyTunnel&) const = default;
};

struct PolicySettings {
  std::optional<PolicyTunnel> Tunnel;
  std::optional<bool> AutoConnect;
  std::optional<bool> LanAllowed;
  template <class F>
  void Fields(F& f) {
    f.Record("PolicySettings")
        .Opt("tunnel", Tunnel)
        .Opt("autoConnect", AutoConnect)
        .Opt("lanAllowed", LanAllowed);
  }
  bool operator==(const PolicySettings&) const = default;
};

struct PolicySplit {
  std::optional<bool> Enabled;
  std::optional<bool> RussiaDirect;
  std::vector<std::string> Domains;
  std::vector<std::string> CIDRs;
  std::vector<std::string> Apps;
  std::vector<std::string> AIDomains;
  template <class F>
  void Fields(F& f) {
    f.Record("PolicySplit")
        .Opt("enabled", Enabled)
        .Opt("russiaDirect", RussiaDirect)
        .Opt("domains", Domains)
        .Opt("cidrs", CIDRs)
        .Opt("apps", Apps)
        .Opt("aiDomains", AIDomains);
  }
  bool operator==(const PolicySplit&) const = default;
};

struct PolicyDoH {
  std::string URL;
  std::string IP;
  template <class F>
  void Fields(F& f) {
    f.Record("PolicyDoH").Put("url", URL).Put("ip", IP);
  }
  bool operator==(const PolicyDoH&) const = default;
};

struct PolicyVersion {
  std::string Min;
  std::string Latest;
  std::string URL;
  std::string Note;
  std::string File;
  std::string SHA256;
  std::string Sig;
  int64_t Rollout = 0;
  template <class F>
  void Fields(F& f) {
    f.Record("PolicyVersion")
        .Opt("min", Min)
        .Opt("latest", Latest)
        .Opt("url", URL)
        .Opt("note", Note)
        .Opt("file", File)
        .Opt("sha256", SHA256)
        .Opt("sig", Sig)
        .Opt("rollout", Rollout);
  }
  bool operator==(const PolicyVersion&) const = default;
};

struct PolicyList {
  std::string URL;
  std::string SHA256;
  std::string Version;
  std::string Kind;
  std::string Route;
  template <class F>
  void Fields(F& f) {
    f.Record("PolicyList")
        .Put("url", URL)
        .Put("sha256", SHA256)
        .Opt("version", Version)
        .Opt("kind", Kind)
        .Opt("route", Route);
  }
  bool operator==(const PolicyList&) const = default;
};

struct PolicyStore {
  bool PayLinks = false;
  template <class F>
  void Fields(F& f) {
    f.Record("PolicyStore").Put("pay_links", PayLinks);
  }
  bool operator==(const PolicyStore&) const = default;
};

struct Policy {
  int64_t Version = 0;
  std::string Note;
  std::optional<PolicySettings> Settings;
  std::optional<PolicySplit> Split;
  std::vector<PolicyDoH> DoH;
  std::map<std::string, PolicyVersion> Versions;  // platform ->
  std::map<std::string, PolicyList> Lists;        // list name ->
  std::map<std::string, PolicyStore> Store;       // store name ->
  // Decoded and passed on untouched; the account checks it.
  std::optional<policysig::Signed> Signed;
  template <class F>
  void Fields(F& f) {
    f.Record("Policy")
        .Put("version", Version)
        .Put("note", Note)
        .Opt("settings", Settings)
        .Opt("split", Split)
        .Opt("doh", DoH)
        .Opt("versions", Versions)
        .Opt("lists", Lists)
        .Opt("store", Store)
        .Opt("signed", Signed);
  }
};

// The policy and the answer's bytes as the site sent them.
struct PolicyAnswer {
  ::jux::api::Policy Policy;
  std::string Raw;
};

struct Notice {
  std::string ID;
  base::Time At{};
  std::optional<base::Time> Until;
  std::string Title;
  std::string Text;
  std::string URL;
  std::string Level;
  template <class F>
  void Fields(F& f) {
    f.Record("Notice")
        .Put("id", ID)
        .Put("at", At)
        .Opt("until", Until)
        .Put("title", Title)
        .Put("text", Text)
        .Opt("url", URL)
        .Opt("level", Level);
  }
};

struct NoticesAnswer {
  std::vector<Notice> Notices;
  std::string ETag;
};

struct SupportCode {
  std::string Code;
  int64_t ExpiresIn = 0;  // seconds
  template <class F>
  void Fields(F& f) {
    f.Record("SupportCode").Put("code", Code).Put("expires_in", ExpiresIn);
  }
};

struct SupportMessage {
  FlexID ID;
  std::string From;
  std::string Text;
  std::string At;
  template <class F>
  void Fields(F& f) {
    f.Record("SupportMessage").Put("id", ID).Put("from", From).Put("text", Text).Put("at", At);
  }
};

struct SupportChat {
  std::vector<SupportMessage> Messages;
  bool AgentTyping = false;
  template <class F>
  void Fields(F& f) {
    f.Record("SupportChat").Put("messages", Messages).Opt("agent_typing", AgentTyping);
  }
};

struct TelemetryEvent {
  base::Time At{};
  std::string Host;
  std::string Protocol;
  std::string Transport;
  bool Masked = false;
  std::string Outcome;
  int64_t RttMs = 0;
  double LossPct = 0;
  std::string Network;
  int64_t ASN = 0;
  std::string Country;
  std::string ClientVersion;
  std::string Platform;
  template <class F>
  void Fields(F& f) {
    f.Record("TelemetryEvent")
        .Put("at", At)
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
  }
};

struct HintQuery {
  int64_t ASN = 0;
  std::string Country;
  std::string Network;
};

struct Hints {
  std::vector<std::string> Order;
  std::vector<std::string> Avoid;
  int64_t TTLSec = 0;
  int64_t BasedOn = 0;
  template <class F>
  void Fields(F& f) {
    f.Record("Hints")
        .Put("order", Order)
        .Put("avoid", Avoid)
        .Put("ttlSec", TTLSec)
        .Put("basedOn", BasedOn);
  }
};

struct UnreachableInfo {
  std::string Net;
  std::string MCCMNC;
  int64_t ASN = 0;
  std::vector<std::string> Protos;
  std::string Reason;
  template <class F>
  void Fields(F& f) {
    f.Record("UnreachableInfo")
        .Opt("net", Net)
        .Opt("mcc", MCCMNC)
        .Opt("asn", ASN)
        .Opt("protos", Protos)
        .Opt("reason", Reason);
  }
};

// ---- what the site tells ----

// Fails with "политика: не разобрать ответ: ..." on a body that does not decode.
base::Result<PolicyAnswer> GetPolicy(const Client& c, const base::Context& ctx,
                                     std::string_view token, std::string_view hwid);
// With tag not empty the site may answer "not modified": then ErrNotModified,
// no notices and tag as it was passed in.
Decoded<NoticesAnswer> Notices(const Client& c, const base::Context& ctx, std::string_view token,
                               std::string_view hwid, std::string_view tag);
base::Status PushToken(const Client& c, const base::Context& ctx, std::string_view token,
                       std::string_view hwid, std::string_view platform,
                       std::string_view pushToken);

// ---- support ----

base::Result<SupportCode> GetSupportCode(const Client& c, const base::Context& ctx,
                                         std::string_view token, std::string_view hwid);
// Messages after the given one; all when after is empty.
Decoded<SupportChat> SupportMessages(const Client& c, const base::Context& ctx,
                                     std::string_view token, std::string_view hwid,
                                     std::string_view after);
Decoded<SupportChat> SendSupportMessage(const Client& c, const base::Context& ctx,
                                        std::string_view token, std::string_view hwid,
                                        std::string_view text, std::string_view clientMsgID);

// ---- reports ----

// The number of events the site accepted. No events: nothing is sent.
base::Result<int64_t> SendTelemetry(const Client& c, const base::Context& ctx,
                                    std::string_view token, std::string_view hwid,
                                    const std::vector<TelemetryEvent>& events);
base::Result<Hints> FetchHints(const Client& c, const base::Context& ctx, std::string_view token,
                               const HintQuery& q);
// events as the caller built them; the applied policy's version and the held
// lists' versions go with them when the hooks give any.
base::Status NetReport(const Client& c, const base::Context& ctx, std::string_view token,
                       std::string_view hwid, const base::Json& events);
base::Status SendNetworkReport(const Client& c, const base::Context& ctx, std::string_view token,
                               std::string_view hwid, const base::Json& report);
base::Status SendRelayReport(const Client& c, const base::Context& ctx, std::string_view token,
                             std::string_view hwid, const base::Json& report);
// Whether the site replaced this device's earlier report; limited to 5 s.
Decoded<bool> ReportUnreachableInfo(const Client& c, const base::Context& ctx,
                                    std::string_view token, std::string_view hwid,
                                    const std::vector<std::string>& servers,
                                    const UnreachableInfo& info);
Decoded<bool> ReportUnreachable(const Client& c, const base::Context& ctx, std::string_view token,
                                std::string_view hwid, const std::vector<std::string>& servers);
// The report's id at the site.
base::Result<std::string> SendBugReport(const Client& c, const base::Context& ctx,
                                        std::string_view token, std::string_view hwid,
                                        const base::Json& report);

}  // namespace jux::api
