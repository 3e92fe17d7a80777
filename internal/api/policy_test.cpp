/*
 * Exercises the client's policy, notices, support and reporting calls against a scripted site,
 * checking both what a call gives back and what it sent. Most cases are table rows: the answers
 * are scripted, a lambda makes the call and flattens its outcome into one string, and the requests
 * recorded since then are matched in order. Requests from earlier rows may still be on record, so
 * the count is taken before the call and used as the offset. Two tests loop by themselves: one
 * swaps hooks between calls, the other checks just the start of error messages.
 */
#include "internal/api/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/api/testing/endpoints.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"

namespace jux::api {
namespace {

const base::Context policyBg = base::Context::Background();
// Joined into the script keys as well as the expected paths, so both sides of a row name the same
// endpoint.
const std::string kPolicyApp = "/api/public/app";

// One row of a table. An empty site with an empty sent list describes a call that must be settled
// locally, without any request.
struct PolicyCase {
  std::string name;
  // Keyed by method and path without the query: "GET /api/public/app/hints" also answers a request
  // for "/hints?network=home+wifi".
  std::map<std::string, Scripted> site;
  // Turns success and failure alike into text, so a single comparison with want covers both.
  std::function<std::string(Client&)> call;
  // Order matters: entry i is compared with the i-th request made by this row's call.
  std::vector<Sent> sent;
  std::string want;
};

// The literals must stay equal to the "hw-1" and "tok" that the calls pass. Being a lambda, it
// builds the expectation when a row asks for it, not during static initialisation.
const auto kHeaders = [] { return noDevice({{"x-hwid", "hw-1"}, {"x-app-token", "tok"}}); };

// Prints the typing flag, then id/from/text/at for each message, and adds an error after them
// instead of in their place. Decoded carries value and error side by side, so a refusal that still
// brought a message reads "typing=false 1/a/x/t | error: ...".
std::string chat(const Decoded<SupportChat>& d) {
  std::string s = fmt::format("typing={}", d.value.AgentTyping);
  for (const auto& m : d.value.Messages)
    s += fmt::format(" {}/{}/{}/{}", m.ID.value, m.From, m.Text, m.At);
  return d.err ? s + " | " + show(d.err) : s;
}

// Events differ only in time and host: event(0) is 2026-01-01T00:00:00Z on n0.example, event(59)
// is 59 seconds later on n59.example. Other fields keep their defaults, which the row about
// left-out keys depends on.
TelemetryEvent event(int i) {
  TelemetryEvent e;
  e.At = base::Time(std::chrono::seconds(1'767'225'600 + i));
  e.Host = "n" + std::to_string(i) + ".example";
  e.Protocol = "vless";
  e.Transport = "reality";
  e.Outcome = "ok";
  return e;
}

class PolicyEndpointTest : public EndpointTest {
 protected:
  // Plays the rows in order on one client. The count is taken after scripting and right before the
  // call, so only this call's requests are compared. A row expecting none fails if anything went
  // out: with 4 requests before and 5 after, 1 is not 0.
  void run(const std::vector<PolicyCase>& cases) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      script(tc.site);
      size_t before = requests();
      // A wrong result is recorded without stopping, so the requests of the same row are still
      // compared.
      EXPECT_EQ(tc.call(client_), tc.want);
      auto s = seen();
      // Must stop here on a mismatch, because the loop below indexes s[before + i] for each
      // expected request and could run past the end. The remaining rows are then not tried.
      ASSERT_EQ(s.size() - before, tc.sent.size());
      for (size_t i = 0; i < tc.sent.size(); i++) expectSent(s[before + i], tc.sent[i]);
    }
  }
};

// Edits here must be carried over to the want string of the first row. The "future" key is not
// looked at by any expectation; it makes decoding cope with a member the client does not know.
const char* kPolicy = R"({
  "version": 12, "note": "весна",
  "settings": {"tunnel": {"dns": "", "mux": false, "dpi": "auto"}, "lanAllowed": true},
  "split": {"enabled": false, "domains": ["a.ru"], "aiDomains": ["openai.com"]},
  "doh": [{"url": "https://dns.example/dns-query", "ip": "192.0.2.1"}],
  "versions": {"windows": {"min": "0.1.0", "latest": "0.3.0", "rollout": 50}},
  "lists": {"ru-ranges": {"url": "/lists/ru", "sha256": "ab", "version": "7", "kind": "cidr"}},
  "store": {"ms": {"pay_links": true}},
  "signed": {"payload": "eyJraW5kIjoianV4LXBvbGljeSJ9", "sig": "c2ln"},
  "future": {"x": 1}
})";

// GetPolicy gives either a value or an error, Notices gives both together, PushToken only a
// status; the lambdas differ accordingly. The successful push token row answers with 102400
// spaces, which is no JSON, and still expects "ok": success there does not depend on the body.
TEST_P(PolicyEndpointTest, PolicyNoticesAndPushToken) {
  std::vector<PolicyCase> cases = {
      {"policy: every member, raw answer kept",
       {{"GET " + kPolicyApp + "/policy", {200, kPolicy}}},
       [](Client& c) {
         auto r = GetPolicy(c, policyBg, "tok", "hw-1");
         if (!r) return show(r.error());
         const Policy& p = r->Policy;
         // Relies on kPolicy having both settings and settings.tunnel; the members are
         // dereferenced without a check.
         const auto& t = *p.Settings->Tunnel;
         // Optional members are printed so that absent differs from empty or false. DNS falls back
         // to "-", so dns=[] means the key was there; Mux falls back to true, so mux=false can
         // only come from the answer. The last field requires Raw to equal the body byte for byte,
         // unknown members included.
         return fmt::format(
             "v={} note={} dns=[{}] custom={} mux={} dpi={} auto={} lan={} split={} ru={} dom={} "
             "ai={} doh={} win={}/{}/{} list={}/{}/{} store={} signed={}/{} raw={}",
             p.Version, p.Note, t.DNS.value_or("-"), t.DNSCustom.has_value(), t.Mux.value_or(true),
             *t.DPI, p.Settings->AutoConnect.has_value(), *p.Settings->LanAllowed,
             *p.Split->Enabled, p.Split->RussiaDirect.has_value(), p.Split->Domains.size(),
             p.Split->AIDomains.at(0), p.DoH.at(0).IP, p.Versions.at("windows").Min,
             p.Versions.at("windows").Latest, p.Versions.at("windows").Rollout,
             p.Lists.at("ru-ranges").SHA256, p.Lists.at("ru-ranges").Version,
             p.Lists.at("ru-ranges").Kind, p.Store.at("ms").PayLinks, p.Signed->Payload,
             p.Signed->Sig, r->Raw == kPolicy);
       },
       {{"GET", kPolicyApp + "/policy", withDevice({{"x-hwid", "hw-1"}, {"x-app-token", "tok"}}),
         std::nullopt}},
       "v=12 note=весна dns=[] custom=false mux=false dpi=auto auto=false lan=true split=false "
       "ru=false dom=1 ai=openai.com doh=192.0.2.1 win=0.1.0/0.3.0/50 list=ab/7/cidr store=true "
       "signed=eyJraW5kIjoianV4LXBvbGljeSJ9/c2ln raw=true"},
      {"policy without optional members",
       {{"GET " + kPolicyApp + "/policy", {200, R"({"version":3})"}}},
       [](Client& c) {
         auto r = GetPolicy(c, policyBg, "tok", "hw-1");
         if (!r) return show(r.error());
         const Policy& p = r->Policy;
         // Members missing from the answer must stay without a value instead of becoming empty
         // objects, so a caller can tell "not said" from "said to be empty".
         return fmt::format("v={} settings={} split={} signed={}", p.Version,
                            p.Settings.has_value(), p.Split.has_value(), p.Signed.has_value());
       },
       {{"GET", kPolicyApp + "/policy", {}, std::nullopt}},
       "v=3 settings=false split=false signed=false"},
      {"policy whose signed part is not an object",
       {{"GET " + kPolicyApp + "/policy", {200, R"({"version":3,"signed":"abc"})"}}},
       [](Client& c) {
         // Leaving signed out is allowed, as the row above shows, but a string in its place fails
         // the whole answer, and the version that did decode is not handed out.
         auto r = GetPolicy(c, policyBg, "tok", "hw-1");
         return r ? std::string("decoded") : r.error().Message();
       },
       {{"GET", kPolicyApp + "/policy", {}, std::nullopt}},
       "политика: не разобрать ответ: json: cannot unmarshal string into Policy.signed of type "
       "object"},
      {"policy refused",
       {{"GET " + kPolicyApp + "/policy", {401, R"({"error":"expired"})"}}},
       [](Client& c) {
         // The site's own error text ends up in brackets behind the client's message: "expired"
         // gives "... (expired)".
         auto r = GetPolicy(c, policyBg, "tok", "hw-1");
         return r ? std::string("decoded") : show(r.error());
       },
       {{"GET", kPolicyApp + "/policy", {}, std::nullopt}},
       "error: api: неверный или отозванный токен (expired)"},
      {"notices with a tag",
       {{"GET " + kPolicyApp + "/notices",
         {200,
          R"({"notices":[{"id":"n1","at":"2026-01-02T03:04:05Z","until":"2026-02-01T00:00:00+03:00","title":"Т","text":"Текст","level":"warn"},
                         {"id":"n2","at":"2026-01-03T00:00:00Z","title":"","text":""}]})",
          {{"ETag", "\"v2\""}}}}},
       [](Client& c) {
         // The caller's tag has to go out as if-none-match with its quotes kept, and the value
         // must then carry the tag of the answer: "v1" is sent, "v2" comes back.
         auto d = Notices(c, policyBg, "tok", "hw-1", "\"v1\"");
         std::string s = d.value.ETag;
         for (const auto& n : d.value.Notices) {
           // Until is printed only as present or not. The second notice lacks until and level and
           // has a blank title, hence its ending "false//".
           s += fmt::format(" {}@{}/{}/{}/{}", n.ID, base::FormatRFC3339(n.At), n.Until.has_value(),
                            n.Title, n.Level);
         }
         return d.err ? s + " | " + show(d.err) : s;
       },
       {{"GET", kPolicyApp + "/notices",
         withDevice({{"x-hwid", "hw-1"}, {"x-app-token", "tok"}, {"if-none-match", "\"v1\""}}),
         std::nullopt}},
       "\"v2\" n1@2026-01-02T03:04:05Z/true/Т/warn n2@2026-01-03T00:00:00Z/false//"},
      {"notices unchanged",
       {{"GET " + kPolicyApp + "/notices", {304, ""}}},
       [](Client& c) {
         // The 304 brings neither body nor ETag, yet the value holds the tag that was passed in,
         // so storing the returned tag does not lose the known one. The unchanged state itself is
         // reported through the error, ErrNotModified, with no notices.
         auto d = Notices(c, policyBg, "tok", "hw-1", "\"v1\"");
         return fmt::format("{} {} not_modified={}", d.value.ETag, d.value.Notices.size(),
                            base::Is(d.err, ErrNotModified));
       },
       {{"GET", kPolicyApp + "/notices", {{"if-none-match", "\"v1\""}}, std::nullopt}},
       "\"v1\" 0 not_modified=true"},
      {"notices without a tag send none",
       {{"GET " + kPolicyApp + "/notices", {200, R"({"notices":[]})"}}},
       [](Client& c) {
         auto d = Notices(c, policyBg, "tok", "hw-1", "");
         // The space at the end of want belongs there: show prints nothing for an absent error,
         // while a successful status prints "ok", as in the push token row.
         return fmt::format("[{}] {}", d.value.ETag, show(d.err));
       },
       {{"GET", kPolicyApp + "/notices", {{"if-none-match", std::nullopt}}, std::nullopt}},
       "[] "},
      {"notices damaged",
       {{"GET " + kPolicyApp + "/notices", {200, R"({"notices":[{"id":"n1","at":"yesterday"}]})"}}},
       [](Client& c) {
         auto d = Notices(c, policyBg, "tok", "hw-1", "");
         // The message must name the field, Notice.at, and quote the text that could not be read
         // as a time.
         return d.err.Message();
       },
       {{"GET", kPolicyApp + "/notices", {}, std::nullopt}},
       "объявления: не разобрать ответ: json: Notice.at: time: cannot parse \"yesterday\" as RFC "
       "3339"},
      {"push token",
       {{"POST " + kPolicyApp + "/push-token", {200, std::string(100 << 10, ' ')}}},
       [](Client& c) { return show(PushToken(c, policyBg, "tok", "hw-1", "windows", "push-1")); },
       {{"POST", kPolicyApp + "/push-token",
         withDevice({{"x-hwid", "hw-1"}, {"x-app-token", "tok"}}),
         R"({"platform":"windows","token":"push-1"})"}},
       "ok"},
      {"push token refused",
       {{"POST " + kPolicyApp + "/push-token", {403, R"({"error":{"code":"no_subscription"}})"}}},
       [](Client& c) {
         auto st = PushToken(c, policyBg, "tok", "hw-1", "windows", "p");
         // The code no_subscription in the 403 body must map to ErrNoSubscription. Matching the
         // error value leaves the wording free to change, and !st comes first so that error() is
         // read only on failure.
         return fmt::format("no_sub={}", !st && base::Is(st.error(), ErrNoSubscription));
       },
       {{"POST", kPolicyApp + "/push-token", {}, R"({"platform":"windows","token":"p"})"}},
       "no_sub=true"},
  };
  run(cases);
}

// Message ids may arrive as a number or a text and both end up as text: 17 and "m-2". The id to
// continue after is form-encoded, so "a b&c" becomes "after=a+b%26c"; a bare "&" would start
// another parameter. The 404 row shows that messages in a refused answer are kept next to the
// error.
TEST_P(PolicyEndpointTest, SupportCalls) {
  std::vector<PolicyCase> cases = {
      {"support code",
       {{"GET " + kPolicyApp + "/support/code", {200, R"({"code":"S-1","expires_in":600})"}}},
       [](Client& c) {
         auto r = GetSupportCode(c, policyBg, "tok", "hw-1");
         return r ? fmt::format("{} {}", r->Code, r->ExpiresIn) : show(r.error());
       },
       {{"GET", kPolicyApp + "/support/code", kHeaders(), std::nullopt}},
       "S-1 600"},
      {"support code missing",
       {{"GET " + kPolicyApp + "/support/code", {200, R"({"expires_in":600})"}}},
       [](Client& c) {
         // A 200 is not enough: without a code the call fails with the client's own message, even
         // though expires_in was present.
         auto r = GetSupportCode(c, policyBg, "tok", "hw-1");
         return r ? r->Code : show(r.error());
       },
       {{"GET", kPolicyApp + "/support/code", kHeaders(), std::nullopt}},
       "error: api: сайт не вернул код поддержки"},
      {"messages, ids as texts and numbers",
       {{"GET " + kPolicyApp + "/support/messages",
         {200,
          R"({"messages":[{"id":17,"from":"agent","text":"Здравствуйте","at":"t1"},{"id":"m-2","from":"user","text":"?","at":"t2"}],"agent_typing":true})"}}},
       [](Client& c) { return chat(SupportMessages(c, policyBg, "tok", "hw-1", "")); },
       {{"GET", kPolicyApp + "/support/messages", kHeaders(), std::nullopt}},
       "typing=true 17/agent/Здравствуйте/t1 m-2/user/?/t2"},
      {"messages after one",
       {{"GET " + kPolicyApp + "/support/messages", {200, R"({"messages":[]})"}}},
       [](Client& c) { return chat(SupportMessages(c, policyBg, "tok", "hw-1", "a b&c")); },
       {{"GET", kPolicyApp + "/support/messages?after=a+b%26c", kHeaders(), std::nullopt}},
       "typing=false"},
      {"messages with a refusal keep what came",
       {{"GET " + kPolicyApp + "/support/messages",
         {404, R"({"messages":[{"id":1,"from":"a","text":"x","at":"t"}]})"}}},
       [](Client& c) { return chat(SupportMessages(c, policyBg, "tok", "hw-1", "")); },
       {{"GET", kPolicyApp + "/support/messages", kHeaders(), std::nullopt}},
       "typing=false 1/a/x/t | error: api: не найдено ()"},
      {"send a message",
       {{"POST " + kPolicyApp + "/support/messages",
         {200, R"({"messages":[{"id":2,"from":"user","text":"Привет","at":"t"}]})"}}},
       [](Client& c) {
         // "cm-1" is picked by the caller and travels as client_msg_id. The answer is a message
         // list like the one for reading, so chat can print it too.
         return chat(SendSupportMessage(c, policyBg, "tok", "hw-1", "Привет", "cm-1"));
       },
       {{"POST", kPolicyApp + "/support/messages", kHeaders(),
         R"({"text":"Привет","client_msg_id":"cm-1"})"}},
       "typing=false 2/user/Привет/t"},
  };
  run(cases);
}

// The limit of 60 events is tried from both sides: 60 go out in one request, 61 are refused before
// anything is sent, and an empty batch yields 0 without a request.
TEST_P(PolicyEndpointTest, ReportCalls) {
  std::vector<TelemetryEvent> sixty;
  for (int i = 0; i < 60; i++) sixty.push_back(event(i));
  std::vector<TelemetryEvent> sixtyOne = sixty;
  sixtyOne.push_back(event(60));
  // Fills in what event() leaves at its defaults, so that each key of the encoded event shows up
  // in the expected body.
  TelemetryEvent full = event(0);
  full.Masked = true;
  full.RttMs = 42;
  full.LossPct = 1.5;
  full.Network = "wifi";
  full.ASN = 12389;
  full.Country = "RU";
  full.ClientVersion = "0.2.0";
  full.Platform = "windows";
  // Builds the call for a row. The events are captured by value because the inner lambda is stored
  // in the table and runs long after this one has returned.
  auto telemetry = [](std::vector<TelemetryEvent> events) {
    return [events](Client& c) {
      auto r = SendTelemetry(c, policyBg, "tok", "hw-1", events);
      // The result is the number the site accepted. An answer of 200 with "accepted":0 and an
      // error text therefore gives "0", not a failure.
      return r ? std::to_string(*r) : show(r.error());
    };
  };
  // FetchHints takes the token but no hwid, unlike the other calls in this test. The query is
  // copied for the same reason as the events above.
  auto hints = [](HintQuery q) {
    return [q](Client& c) {
      auto r = FetchHints(c, policyBg, "tok", q);
      if (!r) return show(r.error());
      // An answer of "{}" is valid and prints " /  / 0 / 0": empty lists join to nothing and
      // missing numbers stay zero.
      return fmt::format("{} / {} / {} / {}", base::Join(r->Order, ","), base::Join(r->Avoid, ","),
                         r->TTLSec, r->BasedOn);
    };
  };
  const std::string hintsJSON =
      R"({"order":["awg","vless"],"avoid":["hy2"],"ttlSec":600,"basedOn":31})";
  UnreachableInfo info{"mobile", "25001", 8359, {"awg", "vless"}, "timeout"};

  // In the hint rows a zero asn and blank texts are left out of the query: {0, "", "home wifi"}
  // gives only "network=home+wifi". With all three set the order is asn, country, network.
  std::vector<PolicyCase> cases = {
      {"no telemetry: nothing sent", {}, telemetry({}), {}, "0"},
      {"61 events: nothing sent",
       {},
       telemetry(sixtyOne),
       {},
       "error: api: в запросе не больше 60 событий"},
      {"60 events are sent",
       {{"POST " + kPolicyApp + "/telemetry", {200, R"({"accepted":60})"}}},
       telemetry(sixty),
       {{"POST", kPolicyApp + "/telemetry", kHeaders(),
         base::EncodeJSON(base::Json{{"events",
                                      [&] {
                                        // The body for sixty events is computed from the events
                                        // themselves; the exact key names are pinned by the two
                                        // single-event rows that follow.
                                        base::Json j;
                                        (void)base::ToJSONValue(sixty, j);
                                        return j;
                                      }()}})}},
       "60"},
      {"an event's every key",
       {{"POST " + kPolicyApp + "/telemetry", {200, R"({"accepted":1})"}}},
       telemetry({full}),
       {{"POST", kPolicyApp + "/telemetry", kHeaders(),
         R"({"events":[{"at":"2026-01-01T00:00:00Z","host":"n0.example","protocol":"vless","transport":"reality",
             "masked":true,"outcome":"ok","rttMs":42,"lossPct":1.5,"network":"wifi","asn":12389,"country":"RU",
             "clientVersion":"0.2.0","platform":"windows"}]})"}},
       "1"},
      {"an event's empty keys are left out",
       {{"POST " + kPolicyApp + "/telemetry", {200, R"({"accepted":0,"error":"late"})"}}},
       telemetry({event(0)}),
       {{"POST", kPolicyApp + "/telemetry", kHeaders(),
         R"({"events":[{"at":"2026-01-01T00:00:00Z","host":"n0.example","protocol":"vless","transport":"reality",
             "masked":false,"outcome":"ok"}]})"}},
       "0"},
      {"hints without a query",
       {{"GET " + kPolicyApp + "/hints", {200, hintsJSON}}},
       hints({}),
       {{"GET", kPolicyApp + "/hints", noDevice({{"x-app-token", "tok"}, {"x-hwid", std::nullopt}}),
         std::nullopt}},
       "awg,vless / hy2 / 600 / 31"},
      {"hints for a network only",
       {{"GET " + kPolicyApp + "/hints", {200, hintsJSON}}},
       hints({0, "", "home wifi"}),
       {{"GET", kPolicyApp + "/hints?network=home+wifi", {{"x-hwid", std::nullopt}}, std::nullopt}},
       "awg,vless / hy2 / 600 / 31"},
      {"hints with every parameter",
       {{"GET " + kPolicyApp + "/hints", {200, "{}"}}},
       hints({12389, "RU", "lte&5g"}),
       {{"GET", kPolicyApp + "/hints?asn=12389&country=RU&network=lte%265g", {}, std::nullopt}},
       " /  / 0 / 0"},
      {"network report",
       {{"POST " + kPolicyApp + "/network-report", {200, ""}}},
       [](Client& c) {
         // The caller's JSON is the body as it stands, with no wrapper around it, in contrast to
         // telemetry, which puts its list under "events".
         return show(
             SendNetworkReport(c, policyBg, "tok", "hw-1", base::Json{{"dns", "ok"}, {"n", 1}}));
       },
       {{"POST", kPolicyApp + "/network-report", kHeaders(), R"({"dns":"ok","n":1})"}},
       "ok"},
      {"relay report",
       {{"POST " + kPolicyApp + "/relay-report", {200, ""}}},
       [](Client& c) {
         return show(SendRelayReport(c, policyBg, "tok", "hw-1", base::Json{{"relay", "r1"}}));
       },
       {{"POST", kPolicyApp + "/relay-report", kHeaders(), R"({"relay":"r1"})"}},
       "ok"},
      {"unreachable, no details",
       {{"POST " + kPolicyApp + "/servers/unreachable", {200, R"({"replaced":true})"}}},
       [](Client& c) {
         // Without details the body has just hwid and servers. The hwid is expected in the body as
         // well as among the headers.
         auto d = ReportUnreachable(c, policyBg, "tok", "hw-1", {"nl-1", "de-2"});
         return fmt::format("{} {}", d.value, show(d.err));
       },
       {{"POST", kPolicyApp + "/servers/unreachable", kHeaders(),
         R"({"hwid":"hw-1","servers":["nl-1","de-2"]})"}},
       "true "},
      {"unreachable with every detail",
       {{"POST " + kPolicyApp + "/servers/unreachable", {429, R"({"replaced":true})"}}},
       [&](Client& c) {
         // info is captured by reference, which holds because run() finishes while this test's
         // locals are alive.
         auto d = ReportUnreachableInfo(c, policyBg, "tok", "hw-1", {"nl-1"}, info);
         // A 429 is an error, but replaced is still decoded from its body, so the text starts with
         // "true" and goes on with the error.
         return fmt::format("{} {}", d.value, show(d.err));
       },
       {{"POST", kPolicyApp + "/servers/unreachable", kHeaders(),
         R"({"hwid":"hw-1","servers":["nl-1"],"net":"mobile","mcc":"25001","asn":8359,"protos":["awg","vless"],"reason":"timeout"})"}},
       "true error: api: превышен лимит запросов"},
      {"bug report",
       {{"POST " + kPolicyApp + "/bug-report", {200, R"({"id":"BR-7"})"}}},
       [](Client& c) {
         auto r = SendBugReport(c, policyBg, "tok", "hw-1", base::Json{{"text", "не работает"}});
         return r ? *r : show(r.error());
       },
       {{"POST", kPolicyApp + "/bug-report", kHeaders(), R"({"text":"не работает"})"}},
       "BR-7"},
  };
  run(cases);
}

// policy_rev and lists join the body only when the hooks have something to say: a revision of 0 or
// an empty map must give the same body as no hook at all.
TEST_P(PolicyEndpointTest, NetReportCarriesThePolicyAndListVersions) {
  script({{"POST " + kPolicyApp + "/net-report", {200, ""}}});
  const base::Json events = base::Json::array({base::Json{{"outcome", "fail"}}});
  struct {
    const char* name;
    std::function<int64_t()> rev;
    std::function<std::map<std::string, std::string>()> lists;
    const char* body;
  } cases[] = {
      {"no hooks", nullptr, nullptr, R"({"events":[{"outcome":"fail"}]})"},
      {"hooks give nothing", [] { return int64_t{0}; },
       [] { return std::map<std::string, std::string>{}; }, R"({"events":[{"outcome":"fail"}]})"},
      {"both", [] { return int64_t{9}; },
       [] {
         // Written out of order on purpose of the check: std::map sorts its keys, so "apps"
         // precedes "ru-ranges" in the body.
         return std::map<std::string, std::string>{{"ru-ranges", "7"}, {"apps", "2"}};
       },
       R"({"events":[{"outcome":"fail"}],"policy_rev":9,"lists":{"apps":"2","ru-ranges":"7"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both hooks are replaced before the call on each round, so nothing from the previous row
    // leaks in; a nullptr row leaves them empty.
    PolicyRevHook = c.rev;
    ListVersionsHook = c.lists;
    size_t before = requests();
    auto st = NetReport(client_, policyBg, "tok", "hw-1", events);
    EXPECT_TRUE(st) << show(st);
    auto s = seen();
    // Guards s[before] below and also proves that the report took exactly one request.
    ASSERT_EQ(s.size(), before + 1);
    expectSent(s[before], {"POST", kPolicyApp + "/net-report", kHeaders(), c.body});
  }
  PolicyRevHook = nullptr;
}

// Damaged answers to the calls that read their bodies themselves.
TEST_P(PolicyEndpointTest, BadAnswersGiveTheirMessages) {
  // Well-formed JSON whose note alone is 1048576 letters, so the whole is just over 1 MiB and the
  // failure has to come from the size, not the syntax.
  const std::string huge = R"({"version":1,"note":")" + std::string(1 << 20, 'a') + R"("})";
  struct {
    const char* name;
    std::string body;
  } bodies[] = {
      {"wrong type", R"({"version":"12"})"},
      {"truncated", R"({"version":12,"lists":{)"},
      {"empty", ""},
      {"over 1 MiB", huge},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    // The same body is damaged for notices too once wrapped: "wrong type" puts an object where the
    // list belongs, "empty" leaves {"notices":} without a value, and "truncated" stays unclosed,
    // as the added brace ends only the inner object.
    script({{"GET " + kPolicyApp + "/policy", {200, b.body}},
            {"GET " + kPolicyApp + "/notices", {200, R"({"notices":)" + b.body + "}"}},
            {"GET " + kPolicyApp + "/hints", {200, b.body}}});
    auto p = GetPolicy(client_, policyBg, "tok", "hw");
    ASSERT_FALSE(p);
    // Only the prefix is compared, since what follows depends on how the particular body is
    // broken.
    EXPECT_TRUE(p.error().Message().starts_with("политика: не разобрать ответ: "))
        << p.error().Message();
    auto n = Notices(client_, policyBg, "tok", "hw", "");
    EXPECT_TRUE(n.err.Message().starts_with("объявления: не разобрать ответ: ")) << n.err.Message();
  }
}

}  // namespace
// Bool() runs each TEST_P above once with false and once with true; protocolName supplies the
// ending of the test names.
INSTANTIATE_TEST_SUITE_P(Protocols, PolicyEndpointTest, ::testing::Bool(), protocolName);

}  // namespace jux::api
