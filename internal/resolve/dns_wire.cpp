#include "internal/resolve/dns_wire.h"

#include <ldns/ldns.h>

#include <memory>

#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::resolve {
namespace {

struct pktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using pktPtr = std::unique_ptr<ldns_pkt, pktFree>;

std::string dnameText(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  if (s == nullptr) return {};
  std::string out = base::ToLowerASCII(s);
  free(s);
  return out;
}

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
  if (n.empty() || n.back() != '.') n += '.';
  return n;
}

base::Result<std::string> buildQuery(std::string_view name, uint16_t id) {
  ASSIGN_OR_RETURN(std::string fq, queryName(name));
  // ldns takes names up to 255 bytes; the check keeps its message ours.
  if (fq.size() > 255) {
    return base::Fail(base::Errorf("resolve: имя длиннее 255 байт: {}", base::Quote(name)));
  }
  ldns_rdf* qname = nullptr;
  if (ldns_str2rdf_dname(&qname, fq.c_str()) != LDNS_STATUS_OK || qname == nullptr) {
    return base::Fail(base::Errorf("resolve: имя {} не годится для DNS", base::Quote(name)));
  }
  pktPtr q(ldns_pkt_query_new(qname, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!q) return base::Fail(base::Errorf("resolve: запрос DNS не собран"));
  ldns_pkt_set_id(q.get(), id);
  uint8_t* wire = nullptr;
  size_t len = 0;
  ldns_status st = ldns_pkt2wire(&wire, q.get(), &len);
  if (st != LDNS_STATUS_OK) {
    return base::Fail(
        base::Errorf("resolve: запрос DNS не собран: {}", ldns_get_errorstr_by_id(st)));
  }
  std::string out(reinterpret_cast<const char*>(wire), len);
  free(wire);
  return out;
}

base::Result<dnsAnswer> parseAnswer(std::span<const uint8_t> msg) {
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, msg.data(), msg.size());
  if (st != LDNS_STATUS_OK || raw == nullptr) {
    if (raw != nullptr) ldns_pkt_free(raw);
    return base::Fail(
        base::Errorf("resolve: ответ DNS не разобран: {}", ldns_get_errorstr_by_id(st)));
  }
  pktPtr p(raw);
  dnsAnswer out;
  out.id = ldns_pkt_id(p.get());
  out.response = ldns_pkt_qr(p.get());
  out.authoritative = ldns_pkt_aa(p.get());
  out.rcode = static_cast<int>(ldns_pkt_get_rcode(p.get()));
  if (const ldns_rr_list* qs = ldns_pkt_question(p.get())) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
      out.questions.push_back(dnameText(ldns_rr_owner(ldns_rr_list_rr(qs, i))));
    }
  }
  if (const ldns_rr_list* an = ldns_pkt_answer(p.get())) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(an); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(an, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
      const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
      if (ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_A || ldns_rdf_size(rdf) != 4) continue;
      out.a.push_back(base::IPAddr::FromBytes({ldns_rdf_data(rdf), 4}));
    }
  }
  return out;
}

base::Status matchAnswer(const dnsAnswer& ans, std::string_view name, uint16_t id) {
  if (!ans.response) return base::Fail(base::Errorf("resolve: пришёл не ответ DNS, а запрос"));
  if (ans.id != id) {
    return base::Fail(
        base::Errorf("resolve: ответ DNS с чужим номером запроса ({} вместо {})", ans.id, id));
  }
  ASSIGN_OR_RETURN(std::string fq, queryName(name));
  if (ans.questions.size() != 1 || ans.questions[0] != base::ToLowerASCII(fq)) {
    return base::Fail(base::Errorf("resolve: ответ DNS не на тот вопрос"));
  }
  return base::Ok();
}

}  // namespace jux::resolve
