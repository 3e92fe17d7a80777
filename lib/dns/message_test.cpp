/*
 * Checks the DNS reader and writer against captured replies and against copies of them damaged on
 * purpose. A capture is decoded from hex, a case may edit its bytes at known offsets, and what
 * Parse makes of it is rendered to one line per record for comparison. The offsets rest on the
 * captures' layout: a 12-byte header, a 24-byte question and A records of 16 bytes. Other tests
 * cover header flags, cut messages, the text forms of names, query bytes and the matching of a
 * reply to its query.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/dns/dns.h"
#include "lib/dns/testing/captures.h"

namespace dns {
namespace {

using testdata::Bytes;
using testdata::Hex;

// One line per record: owner, TTL, type and what the reader made of the data.
std::string render(const Record& r) {
  std::string out = r.name.String() + " " + std::to_string(r.ttl) + " " + TypeString(r.type);
  switch (r.type) {
    case kTypeA:
    case kTypeAAAA:
      return out + " " + r.addr.String();
    case kTypeCNAME:
      return out + " " + r.target.String();
    case kTypeTXT:
      // Quotes show where one string ends and the next begins, which a joined text would hide.
      for (const auto& t : r.texts) out += " \"" + t + "\"";
      return out;
    default:
      return out + " (" + std::to_string(r.data.size()) + " bytes)";
  }
}

// Offsets in the captures: the first answer record of a reply to
// multi.example.test starts right after its 24-byte question.
constexpr size_t kMultiFirstAnswer = 12 + 24;

// Each row starts from a captured reply. Damage behind the last answer must leave the result as it
// was; damage in a question or an answer must fail the whole message with the right reason.
TEST(DNSParse, CapturedReplies) {
  using Mutate = std::function<void(Bytes&)>;
  struct Case {
    std::string name;
    std::string_view hex;
    Mutate mutate;
    std::string question;  // "name TYPE", empty when decoding must fail
    std::vector<std::string> answers;
    std::string err;  // a part of the error when decoding fails
  } cases[] = {
      {"CNAME chain to an address in another zone",
       testdata::kAliasA,
       nullptr,
       "alias.example.test. A",
       {"alias.example.test. 300 CNAME www.example.test.",
        "www.example.test. 300 CNAME edge.cdn.example.net.",
        "edge.cdn.example.net. 300 A 198.51.100.7"}},
      {"CNAME chain with no address at its end (read over TCP)",
       testdata::kAliasAAAA,
       nullptr,
       "alias.example.test. AAAA",
       {"alias.example.test. 300 CNAME www.example.test.",
        "www.example.test. 300 CNAME edge.cdn.example.net."}},
      {"several A records, owners compressed",
       testdata::kMultiA,
       nullptr,
       "multi.example.test. A",
       {"multi.example.test. 300 A 192.0.2.12", "multi.example.test. 300 A 192.0.2.11",
        "multi.example.test. 300 A 192.0.2.13"}},
      {"several AAAA records",
       testdata::kMultiAAAA,
       nullptr,
       "multi.example.test. AAAA",
       {"multi.example.test. 300 AAAA 2001:db8::11", "multi.example.test. 300 AAAA 2001:db8::12"}},
      {"TXT split into strings",
       testdata::kTXT,
       nullptr,
       "txt.example.test. TXT",
       {"txt.example.test. 300 TXT \"v=spf1 -all\" \"second string\" \" with a comma\""}},
      {"letter case kept as sent",
       testdata::kMixedCaseA,
       nullptr,
       "MuLtI.example.test. A",
       {"MuLtI.example.test. 300 A 192.0.2.11", "MuLtI.example.test. 300 A 192.0.2.13",
        "MuLtI.example.test. 300 A 192.0.2.12"}},
      {"name error with the zone's SOA in the authority section",
       testdata::kNXDomainSOA,
       nullptr,
       "soa.example.test. A",
       {}},
      {"authoritative answers before an NS authority record",
       testdata::kAuthMultiA,
       nullptr,
       "multi.example.test. A",
       {"multi.example.test. 600 A 192.0.2.12", "multi.example.test. 600 A 192.0.2.11",
        "multi.example.test. 600 A 192.0.2.13"}},
      {"authority record cut short after good answers",
       testdata::kAuthMultiA,
       [](Bytes& b) { b.resize(b.size() - 5); },
       "multi.example.test. A",
       {"multi.example.test. 600 A 192.0.2.12", "multi.example.test. 600 A 192.0.2.11",
        "multi.example.test. 600 A 192.0.2.13"}},
      {"authority owner a pointer to itself after good answers",
       testdata::kAuthMultiA,
       [](Bytes& b) {
         // Three answers of 16 bytes each (2 owner, 2 type, 2 class, 4 TTL, 2 length, 4 address)
         // put the authority record at 36 + 48 = 84.
         size_t ns = kMultiFirstAnswer + 3 * 16;
         b[ns] = 0xC0;
         // 84 fits in the low byte, so C0 54 points at itself. Parse returns before it gets there.
         b[ns + 1] = static_cast<uint8_t>(ns);
       },
       "multi.example.test. A",
       {"multi.example.test. 600 A 192.0.2.12", "multi.example.test. 600 A 192.0.2.11",
        "multi.example.test. 600 A 192.0.2.13"}},
      {"additional count with nothing behind it",
       testdata::kMultiA,
       [](Bytes& b) { b[11] = 4; },
       "multi.example.test. A",
       {"multi.example.test. 300 A 192.0.2.12", "multi.example.test. 300 A 192.0.2.11",
        "multi.example.test. 300 A 192.0.2.13"}},
      {"answer owner a pointer to itself",
       testdata::kMultiA,
       [](Bytes& b) { b[kMultiFirstAnswer + 1] = kMultiFirstAnswer; },
       "",
       {},
       "запись ответа 1 из 3: указатели сжатия в имени ходят по кругу"},
      {"two pointers to each other",
       testdata::kMultiA,
       [](Bytes& b) {
         // The first owner, at 36, now points to 52, and the second, at 52, back to 36. Only the
         // low bytes are set, so the high ones must already hold the pointer mark.
         b[kMultiFirstAnswer + 1] = kMultiFirstAnswer + 16;
         b[kMultiFirstAnswer + 17] = kMultiFirstAnswer;
       },
       "",
       {},
       "указатели сжатия в имени ходят по кругу"},
      {"a loop through a label grows past 255 bytes",
       testdata::kMultiA,
       [](Bytes& b) {
         // The question's first label, then a pointer back to it.
         b[12 + 6] = 0xC0;
         // Offset 12 holds the label "multi", so each turn adds 6 to the name's length, and the
         // 255-byte limit is passed after 43 turns, well before the 126 pointers allowed.
         b[12 + 7] = 12;
       },
       "",
       {},
       "вопрос 1 из 1: имя длиннее 255 байт"},
      {"pointer past the end",
       testdata::kMultiA,
       [](Bytes& b) { b[kMultiFirstAnswer + 1] = 0xFF; },
       "",
       {},
       "имя обрывается"},
      {"last record cut in its address",
       testdata::kMultiA,
       [](Bytes& b) { b.resize(b.size() - 2); },
       "",
       {},
       "запись ответа 3 из 3: данные записи обрываются"},
      {"last record cut in its fixed fields",
       testdata::kMultiA,
       [](Bytes& b) { b.resize(b.size() - 9); },
       "",
       {},
       "запись ответа 3 из 3: обрывается"},
      {"A record of five bytes",
       testdata::kMultiA,
       [](Bytes& b) {
         // Offset 11 of the record is the low byte of its data length.
         b[kMultiFirstAnswer + 11] = 5;
         // The fifth byte is really there, right behind the address, so the record fits the
         // message and only its size is wrong for the type.
         b.insert(b.begin() + kMultiFirstAnswer + 16, 0);
       },
       "",
       {},
       "адрес A длиной 5 байт"},
      {"TXT string longer than its record",
       testdata::kTXT,
       [](Bytes& b) { b[b.size() - 0x28] = 0x30; },
       "",
       {},
       "строки TXT выходят за данные записи"},
      {"CNAME target shorter than its data",
       testdata::kAliasA,
       [](Bytes& b) {
         // The first CNAME's data length, one more than its name.
         size_t rdlen = 12 + 24 + 10;
         // 0x13 is 19, one more than the 18 bytes of the target: 4 for www, 8 for example, 5 for
         // test and the zero byte.
         b[rdlen + 1] = 0x13;
         // The data starts right after the two length bytes, so the spare zero lands behind the
         // target name and the reader stops one byte before the data ends.
         b.insert(b.begin() + rdlen + 2 + 0x12, 0);
         b[7] = 1;  // only this record, so the extra byte does not shift the next
       },
       "",
       {},
       "имя CNAME не совпадает с длиной данных"},
      {"label of the reserved kind",
       testdata::kMultiA,
       [](Bytes& b) { b[12] = 0x45; },
       "",
       {},
       "метка неизвестного вида"},
      {"question cut", testdata::kMultiA, [](Bytes& b) { b.resize(30); }, "", {}, "вопрос 1 из 1"},
      {"shorter than a header",
       testdata::kMultiA,
       [](Bytes& b) { b.resize(11); },
       "",
       {},
       "сообщение короче заголовка (11 байт)"},
  };
  for (const Case& c : cases) {
    // Decoded anew for each row, so one row's damage cannot reach the next.
    Bytes msg = Hex(c.hex);
    if (c.mutate) c.mutate(msg);
    auto m = Parse(msg);
    if (c.question.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_NE(m.error().Message().find(c.err), std::string::npos)
          << c.name << ": " << m.error().Message();
      // A backward search from position 0 can match only there, so this tests for a prefix.
      EXPECT_EQ(m.error().Message().rfind("dns: ", 0), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    // The captures in this table share one id, the same that BytesAndNameLimits puts in its query.
    EXPECT_EQ(m->header.id, 0x4a5b) << c.name;
    EXPECT_TRUE(m->header.Response()) << c.name;
    ASSERT_EQ(m->questions.size(), 1u) << c.name;
    EXPECT_EQ(m->questions[0].name.String() + " " + TypeString(m->questions[0].type), c.question)
        << c.name;
    EXPECT_EQ(m->questions[0].cls, kClassIN) << c.name;
    std::vector<std::string> got;
    for (const Record& r : m->answers) got.push_back(render(r));
    EXPECT_EQ(got, c.answers) << c.name;
  }
}

TEST(DNSParse, HeaderFlags) {
  auto nx = Parse(Hex(testdata::kNXDomainSOA));
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->header.Rcode(), kRcodeNameError);
  EXPECT_TRUE(nx->header.Authoritative());
  // The count comes from the header alone; the SOA record itself is not decoded.
  EXPECT_EQ(nx->header.nscount, 1);
  auto a = Parse(Hex(testdata::kMultiA));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header.Rcode(), kRcodeSuccess);
  EXPECT_TRUE(a->header.Authoritative());  // the server's own hosts data
  EXPECT_FALSE(a->header.Truncated());
  EXPECT_TRUE(a->header.RecursionDesired());
  EXPECT_EQ(a->header.Opcode(), 0);
  Bytes tc = Hex(testdata::kMultiA);
  // Byte 2 is the high half of the flags, so 0x02 there is 0x0200, the truncated bit.
  tc[2] |= 0x02;
  EXPECT_TRUE(Parse(tc)->header.Truncated());
}

TEST(DNSParse, EveryCutOfAReplyFailsWithoutReadingPastIt) {
  // Each prefix lives in a buffer of its own size, so a read past the end
  // would show under the sanitizers.
  Bytes whole = Hex(testdata::kAliasA);
  // Every proper prefix is tried, from empty to one byte short. This needs a capture that ends
  // with its last answer, as a cut in a later section would still parse.
  for (size_t n = 0; n < whole.size(); n++) {
    Bytes cut(whole.begin(), whole.begin() + n);
    EXPECT_FALSE(Parse(cut)) << n;
  }
}

TEST(DNSParse, QuestionsOnlyLeavesTheAnswersUnread) {
  Bytes msg = Hex(testdata::kMultiA);
  // 39 bytes: the header, the whole question and the first three bytes of an answer, its owner
  // pointer and half of its type.
  msg.resize(kMultiFirstAnswer + 3);  // answers cut
  EXPECT_FALSE(Parse(msg));
  auto q = ParseQuestions(msg);
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].name.Text(), "multi.example.test.");
  EXPECT_TRUE(q->answers.empty());
}

TEST(DNSName, TextForms) {
  struct Case {
    std::vector<std::string> labels;
    std::string str, text;
  } cases[] = {
      {{}, ".", "."},
      {{"Www", "Example", "com"}, "Www.Example.com.", "Www.Example.com."},
      {{"a.b", "c\\d"}, "a\\.b.c\\\\d.", "a.b.c\\d."},
      {{std::string("sp ace\x7f\x01", 8), "x"},
       "sp\\032ace\\127\\001.x.",
       std::string("sp ace\x7f\x01.x.", 11)},
      {{"\xd0\xbf"}, "\\208\\191.", "\xd0\xbf."},
  };
  for (const auto& c : cases) {
    // Built from labels directly, because ParseName would split "a.b" at its dot.
    Name n{c.labels};
    EXPECT_EQ(n.String(), c.str);
    EXPECT_EQ(n.Text(), c.text);
  }
  EXPECT_TRUE(EqualFold(Name{{"WWW", "Example"}}, Name{{"www", "example"}}));
  // The first two labels match, so only the label count tells these names apart.
  EXPECT_FALSE(EqualFold(Name{{"www", "example"}}, Name{{"www", "example", "com"}}));
  EXPECT_FALSE(EqualFold(Name{{"wwx"}}, Name{{"www"}}));
}

TEST(DNSQuery, BytesAndNameLimits) {
  auto q = NewQuery("multi.example.test", kTypeA, 0x4a5b);
  ASSERT_TRUE(q);
  // The query that drew the captured replies, byte for byte.
  EXPECT_EQ(*q, Hex("4a5b01000001000000000000056d756c7469076578616d706c6504746573740000010001"));
  EXPECT_EQ(*NewQuery("multi.example.test.", kTypeA, 0x4a5b), *q);
  auto back = ParseQuestions(*q);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->header.Response());
  EXPECT_TRUE(back->header.RecursionDesired());
  EXPECT_EQ(back->questions[0].type, kTypeA);
  EXPECT_EQ(back->questions[0].cls, kClassIN);

  auto root = NewQuery(".", kTypeNS, 1);
  ASSERT_TRUE(root);
  // 12 header bytes, the single zero byte of the root name, then 2 for the type and 2 for the
  // class.
  EXPECT_EQ(root->size(), 12u + 1 + 4);

  std::string label(63, 'a');
  // Three labels of 1 + 63 bytes, one of 1 + 61 and the final zero byte: 192 + 62 + 1 = 255.
  std::string longest =
      label + "." + label + "." + label + "." + label.substr(0, 61);  // 255 on the wire
  EXPECT_TRUE(NewQuery(longest, kTypeA, 1));
  EXPECT_TRUE(NewQuery(longest + ".", kTypeA, 1));
  // One more letter makes the last label 62 bytes, still allowed, so the first row trips only the
  // limit on the whole name.
  struct Bad {
    std::string name, err;
  } bad[] = {
      {longest + "a", "имя длиннее 255 байт"},
      {std::string(64, 'a') + ".example", "метка длиннее 63 байт"},
      {"a..example", "пустая метка"},
      {".example", "пустая метка"},
      {"..", "пустая метка"},
  };
  for (const auto& b : bad) {
    auto r = NewQuery(b.name, kTypeA, 1);
    ASSERT_FALSE(r) << b.name;
    EXPECT_NE(r.error().Message().find(b.err), std::string::npos) << r.error().Message();
  }
}

TEST(DNSCheckReply, IDQuestionTypeAndClass) {
  auto reply = *Parse(Hex(testdata::kMultiA));
  // Upper case on purpose: the reply has "multi", and the comparison must ignore case.
  Question want{*ParseName("MULTI.example.test"), kTypeA, kClassIN};
  EXPECT_TRUE(CheckReply(reply, 0x4a5b, want));
  struct Case {
    std::string name;
    std::function<void(Message&, uint16_t&, Question&)> change;
    // A part of the error. The id row also fixes the order of the numbers: the reply's 0x4a5b
    // (19035) comes before the expected 19036.
    std::string err;
  } cases[] = {
      {"a query", [](Message& m, uint16_t&, Question&) { m.header.flags &= 0x7FFF; }, "запрос"},
      {"other id", [](Message&, uint16_t& id, Question&) { id = 0x4a5c; },
       "чужим номером запроса (19035 вместо 19036)"},
      {"other name", [](Message&, uint16_t&, Question& q) { q.name.labels[0] = "other"; },
       "не на тот вопрос"},
      {"other type", [](Message&, uint16_t&, Question& q) { q.type = kTypeAAAA; },
       "не на тот вопрос"},
      {"other class", [](Message&, uint16_t&, Question& q) { q.cls = 3; }, "не на тот вопрос"},
      {"no question", [](Message& m, uint16_t&, Question&) { m.questions.clear(); },
       "не на тот вопрос"},
      {"two questions",
       [](Message& m, uint16_t&, Question&) { m.questions.push_back(m.questions[0]); },
       "не на тот вопрос"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row, so the changes do not pile up.
    Message m = reply;
    uint16_t id = 0x4a5b;
    Question q = want;
    c.change(m, id, q);
    auto s = CheckReply(m, id, q);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().Message().find(c.err), std::string::npos) << s.error().Message();
  }
}

}  // namespace
}  // namespace dns
