// The registry's format, its signature and its sources.
#include <memory>
#include <thread>

#include "internal/domains/domains.h"
#include "internal/netx/netx.h"
#include "internal/trust/trust.h"
#include "lib/base/base64.h"
#include "lib/base/chan.h"
#include "lib/base/ed25519.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"
#include "lib/base/url.h"
#include "lib/win/dns_client.h"

namespace jux::domains {
namespace {

// Turns bytes from a site, a mirror or a TXT record into a Registry, or refuses them. The outer
// JSON holds two base64 strings; Verify checks the Ed25519 signature over the decoded payload and
// only then parses that payload, so no registry field is read from unsigned data. Documents arrive
// through get, or through a txtFunc whose strings fromTXT turns back into the same format. Version
// and expiry are not judged in Verify but by the store when it adopts a document.
struct envelope {
  std::string Payload;
  std::string Sig;

  template <class F>
  void Fields(F& f) {
    f.Record("signed").Opt("payload", Payload).Opt("sig", Sig);
  }
};

// Decodes a whole JSON object into rec; the error is the decoder's text.
template <typename T>
base::Status decodeObject(std::string_view text, T& rec) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  // A JSON null passes on to FromJSON as an object does; arrays, strings and numbers are refused
  // here.
  if (!j->is_object() && !j->is_null()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a record", j->type_name()));
  }
  return base::FromJSON(*j, rec);
}

// Built on the first call and shared by the DoH functions that were given no client of their own.
std::shared_ptr<netio::Client> dohClient() {
  static std::shared_ptr<netio::Client> client = [] {
    netio::TransportOptions to;
    to.dial = netx::DialContext;
    to.tls = trust::Config();
    netio::ClientOptions co;
    co.transport = std::make_shared<netio::Transport>(std::move(to));
    co.timeout = kDoHTimeout;
    return std::make_shared<netio::Client>(std::move(co));
  }();
  return client;
}

}  // namespace

// An empty date sets no limit, and a text that does not parse as RFC 3339 counts the same way. At
// the exact moment of expiry the registry still holds.
bool Registry::expired(base::Time now) const {
  if (Expires.empty()) return false;
  auto t = base::ParseRFC3339(Expires);
  if (!t) return false;
  return now > *t;
}

base::Result<Registry> Verify(std::string_view data, std::string_view key) {
  envelope env;
  if (auto s = decodeObject(data, env); !s) {
    return base::Fail(base::Errorf("domains: не разобрать: {}", s.error().Text()));
  }
  auto pub = base::StdEncoding.Decode(key);
  if (!pub || pub->size() != 32) return base::Fail(base::Errorf("domains: плохой открытый ключ"));
  auto payload = base::StdEncoding.Decode(env.Payload);
  auto sig = base::StdEncoding.Decode(env.Sig);
  // The signature covers the decoded payload bytes, not their base64 text or a re-encoded object,
  // so the signer's spacing and field order need no canonical form.
  if (!payload || !sig ||
      base::VerifyEd25519(*pub, *payload, *sig) != base::SignatureCheck::Valid) {
    return base::Fail(base::Errorf("domains: подпись реестра не сходится"));
  }
  Registry reg;
  if (auto s = decodeObject(*payload, reg); !s) {
    return base::Fail(base::Errorf("domains: не разобрать содержимое: {}", s.error().Text()));
  }
  std::vector<std::string> sites;
  // Order is kept, because the first site is the primary one. Entries that clean refuses are
  // dropped, and a registry left with none is refused as a whole, so an adopted registry has at
  // least one site.
  for (const auto& s : reg.Site) {
    if (std::string c = clean(s); !c.empty()) sites.push_back(std::move(c));
  }
  if (sites.empty()) return base::Fail(base::Errorf("domains: в реестре нет доменов сайта"));
  reg.Site = std::move(sites);
  return reg;
}

// Reduces an address to its lower-case https origin, so that addresses can be compared as plain
// strings: host "A.Test" with path "/x" keeps just the scheme and "a.test". A port stays. The
// empty string means refused: another scheme, no host, or user info.
std::string clean(std::string_view address) {
  auto u = base::ParseURL(base::TrimSpace(address));
  if (!u || !base::EqualFoldASCII(u->Scheme, "https") || u->Host.empty() || u->User) return "";
  return "https://" + base::ToLowerASCII(u->Host);
}

std::vector<std::string> fromTXT(const std::vector<std::string>& records) {
  std::vector<std::string> docs;
  for (const auto& rec : records) {
    std::string text;
    for (char c : rec) {
      // Base64 uses neither quotes nor blanks, so dropping them joins a record that was shown in
      // pieces: "QUJD" "REVG" becomes QUJDREVG, which decodes to ABCDEF. Records of other kinds
      // then fail the prefix test.
      if (c != '"' && c != ' ' && c != '\t') text.push_back(c);
    }
    if (!text.starts_with(kTXTRecordPrefix)) continue;
    auto doc = base::StdEncoding.Decode(std::string_view(text).substr(kTXTRecordPrefix.size()));
    if (doc) docs.push_back(std::move(*doc));
  }
  return docs;
}

txtFunc dohTXT(std::string prefix, std::shared_ptr<netio::Client> client) {
  return [prefix = std::move(prefix), client = std::move(client)](
             const base::Context& ctx,
             const std::string& name) -> base::Result<std::vector<std::string>> {
    // The shared client is looked up at call time, so building the list in defaultTXT creates no
    // transport.
    auto c = client ? client : dohClient();
    ASSIGN_OR_RETURN(auto req, netio::Request::New(ctx, "GET", prefix + base::QueryEscape(name)));
    req.header.Set("accept", "application/dns-json");
    ASSIGN_OR_RETURN(auto resp, c->Do(std::move(req)));
    ASSIGN_OR_RETURN(std::string body, resp.ReadBody(kDocLimit));
    auto j = base::ParseJSON(body);
    if (!j) return base::Fail(j.error());
    if (!j->is_object()) return base::Fail(base::Errorf("domains: ответ DoH не объект"));
    std::vector<std::string> out;
    auto it = j->find("Answer");
    // A reply without Answer means that the name has no records, which is an empty result and not
    // an error.
    if (it == j->end() || it->is_null()) return out;
    if (!it->is_array()) return base::Fail(base::Errorf("domains: ответ DoH без списка Answer"));
    for (const auto& a : *it) {
      if (!a.is_object()) return base::Fail(base::Errorf("domains: ответ DoH: запись не объект"));
      auto t = a.find("type");
      auto d = a.find("data");
      // 16 is the DNS type number of TXT. A reply can also carry other types, such as the CNAME
      // records that led to the name.
      if (t == a.end() || !t->is_number_integer() || t->get<int64_t>() != 16) continue;
      if (d == a.end() || !d->is_string()) continue;
      out.push_back(d->get<std::string>());
    }
    return out;
  };
}

txtFunc systemTXT() {
  return [](const base::Context& ctx,
            const std::string& name) -> base::Result<std::vector<std::string>> {
    // The system's query blocks without a limit of its own; the caller's
    // context bounds the wait and a late answer is dropped.
    struct answer {
      uint32_t code = 0;
      std::vector<win::DnsRecord> records;
    };
    // The channel is shared and has room for one answer, so a query that ends after the caller has
    // left can still deliver without blocking. The thread is not among the store's tasks, so a
    // slow query does not hold up Store::Wait.
    auto ch = std::make_shared<base::Chan<answer>>(1);
    base::Go([ch, name] {
      answer a;
      a.code = win::SystemDnsClient().DnsQuery(name, win::kDnsTypeTxt, &a.records);
      ch->TrySend(std::move(a));
    });
    auto a = ch->Recv(ctx);
    if (!a) return base::Fail(ctx.Err() ? ctx.Err() : base::Errorf("domains: нет ответа DNS"));
    if (a->code != 0)
      return base::Fail(base::Errorf("domains: запрос TXT {}: код {}", name, a->code));
    std::vector<std::string> out;
    for (const auto& r : a->records) {
      if (r.type != win::kDnsTypeTxt) continue;
      std::string joined;
      // DNS limits one string to 255 bytes, so a longer record comes in several, joined here
      // without a separator.
      for (const auto& s : r.strings) joined += s;
      out.push_back(std::move(joined));
    }
    return out;
  };
}

std::vector<txtFunc> defaultTXT() {
  // The DoH services are addressed by IP, so reaching them needs no name lookup. Order has no
  // weight, as fetchDNS starts them all.
  return {systemTXT(), dohTXT("https://1.1.1.1/dns-query?type=TXT&name=", nullptr),
          dohTXT("https://8.8.8.8/resolve?type=TXT&name=", nullptr)};
}

std::optional<std::string> get(const base::Context& ctx, netio::Client& client,
                               const std::string& address, size_t limit) {
  auto req = netio::Request::New(ctx, "GET", address);
  if (!req) return std::nullopt;
  auto resp = client.Do(std::move(*req));
  if (!resp) return std::nullopt;
  if (resp->status != 200) {
    resp->body->Close();
    return std::nullopt;
  }
  std::string out;
  std::vector<uint8_t> buf(16 << 10);
  while (out.size() < limit) {
    // The last read is cut to what the limit leaves: a limit of 40 KiB is read in steps of at most
    // 16, 16 and 8 KiB if the reads come back full.
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = resp->body->Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      resp->body->Close();
      return std::nullopt;
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  resp->body->Close();
  return out;
}

bool alive(const base::Context& ctx, netio::Client& client, const std::string& site,
           base::Clock& clock) {
  auto [c, cancel] = base::WithTimeout(ctx, kPingTimeout, clock);
  base::ScopedCancel guard(cancel);
  auto req = netio::Request::New(c, "GET", site + std::string(kPingPath));
  if (!req) return false;
  auto resp = client.Do(std::move(*req));
  if (!resp) return false;
  resp->body->Close();
  // Any HTTP reply counts, even a 500: the question is whether the address can be reached, not
  // whether the page is well.
  return true;
}

std::string BuiltinKey() { return JUX_DOMAINS_PUBLIC_KEY; }

std::vector<std::string> BuiltinSites() {
  std::vector<std::string> out;
  for (const char* s : {JUX_SITE_PRIMARY_ADDRESS, JUX_SITE_SECOND_ADDRESS}) {
    // An address that clean refuses is left out, so the list can be shorter than two.
    if (std::string c = clean(s); !c.empty()) out.push_back(std::move(c));
  }
  return out;
}

// These are whole document addresses and do not go through clean, which would strip their paths.
std::vector<std::string> BuiltinMirrors() { return {JUX_DOMAINS_MIRROR_1, JUX_DOMAINS_MIRROR_2}; }

}  // namespace jux::domains
