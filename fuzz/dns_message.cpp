// DNS messages: a message parses or fails whole; what parses whole also
// parses as questions alone, to the same questions, and each question makes
// a query that parses back to it.
#include "fuzz/fuzz.h"
#include "lib/dns/dns.h"

FUZZ_ENTRY {
  std::span<const uint8_t> msg(data, size);
  auto q = dns::ParseQuestions(msg);
  auto m = dns::Parse(msg);
  if (!m) return 0;
  FUZZ_CHECK(q.has_value(), "a message that parses whole fails as questions");
  FUZZ_CHECK(q->questions.size() == m->questions.size(), "the two readers disagree on questions");
  for (size_t i = 0; i < m->questions.size(); i++) {
    const auto& one = m->questions[i];
    FUZZ_CHECK(q->questions[i].name == one.name, "the two readers disagree on a name");
    one.name.String();
    auto name = dns::ParseName(one.name.Text());
    bool dotted = false;
    for (const auto& l : one.name.labels) dotted |= l.find('.') != std::string::npos;
    if (!name || dotted) continue;  // a dot inside a label has no text form to query with
    auto query = dns::NewQuery(one.name.Text(), one.type, m->header.id);
    FUZZ_CHECK(query.has_value(), "a parsed name makes no query");
    auto back = dns::ParseQuestions(*query);
    FUZZ_CHECK(back.has_value() && back->questions.size() == 1 &&
                   back->questions[0].name == one.name && back->questions[0].type == one.type,
               "a query does not parse back to its question");
  }
  for (const auto& r : m->answers) r.name.String();
  return 0;
}
