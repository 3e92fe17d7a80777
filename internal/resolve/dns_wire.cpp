/*
 * Turns a host name into the bytes of an A query and turns reply bytes back into a checked answer.
 * Building and matching both pass the name through queryName, so the question sent and the
 * question expected have the same form. Decoding does not judge whether a reply fits the query; a
 * caller that needs this runs matchAnswer on the result.
 */
#include "internal/resolve/dns_wire.h"

#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::resolve {
namespace {

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> queryName(std::string_view name) {
  std::string n(name);
  if (!isASCII(n)) {
    auto ascii = base::ToASCII(n);
    if (!ascii) {
      return base::Fail(base::Errorf("resolve: имя {} не годится для DNS", base::Quote(name))
                            .Wrap(ascii.error()));
    }
    n = *ascii;
  }
  // An empty name becomes ".", the root.
  if (n.empty() || n.back() != '.') n += '.';
  return n;
}

base::Result<std::string> buildQuery(std::string_view name, uint16_t id) {
  ASSIGN_OR_RETURN(std::string fq, queryName(name));
  // The added dot counts: 254 characters without a final dot just pass, 255 do not.
  if (fq.size() > 255) {
    return base::Fail(base::Errorf("resolve: имя длиннее 255 байт: {}", base::Quote(name)));
  }
  auto q = dns::NewQuery(fq, dns::kTypeA, id);
  if (!q) {
    return base::Fail(
        base::Errorf("resolve: имя {} не годится для DNS", base::Quote(name)).Wrap(q.error()));
  }
  return std::string(q->begin(), q->end());
}

base::Result<dnsAnswer> parseAnswer(std::span<const uint8_t> msg) {
  auto m = dns::Parse(msg);
  if (!m) return base::Fail(base::Errorf("resolve: ответ DNS не разобран").Wrap(m.error()));
  dnsAnswer out;
  out.id = m->header.id;
  out.response = m->header.Response();
  out.authoritative = m->header.Authoritative();
  out.rcode = m->header.Rcode();
  for (const dns::Question& q : m->questions) {
    out.questions.push_back(base::ToLowerASCII(q.name.String()));
  }
  for (const dns::Record& r : m->answers) {
    // Other types, such as the CNAME records of an alias chain, are skipped and remain only in
    // msg.
    if (r.type == dns::kTypeA) out.a.push_back(r.addr);
  }
  // Must come last, since the move empties the message that the loops above read.
  out.msg = std::move(*m);
  return out;
}

base::Status matchAnswer(const dnsAnswer& ans, std::string_view name, uint16_t id) {
  ASSIGN_OR_RETURN(std::string fq, queryName(name));
  auto n = dns::ParseName(fq);
  if (!n) return base::Fail(base::Errorf("resolve: ответ DNS не на тот вопрос"));
  if (auto s = dns::CheckReply(ans.msg, id, {*n, dns::kTypeA, dns::kClassIN}); !s) {
    return base::Fail(base::Errorf("resolve: ответ DNS не подходит к запросу").Wrap(s.error()));
  }
  return base::Ok();
}

}  // namespace jux::resolve
