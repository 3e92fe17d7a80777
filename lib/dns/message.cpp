/*
 * Decodes DNS messages into structs, builds queries and checks a reply against its query. Decoding
 * moves one offset over the header, the questions and, if asked, the answers; this must go in
 * order, since names have no fixed length and a field's place is known only once the one before it
 * is read. A failed read returns false and leaves its reason in the reader, and parse wraps that
 * into an error naming the question or record at fault.
 */
#include <fmt/format.h>

#include "lib/base/text.h"
#include "lib/dns/dns.h"

namespace dns {
namespace {

// Enough for any name whose every label is reached through a pointer of its
// own; more can only be a loop.
constexpr int kMaxPointers = 126;
// A length byte keeps its top two bits for the kind of label, which leaves six for the length.
constexpr size_t kMaxLabel = 63;
constexpr size_t kHeaderLen = 12;

// Reads fields of one message at offsets the caller moves along. A failed
// read leaves its reason in why.
class reader {
 public:
  explicit reader(std::span<const uint8_t> m) : m_(m) {}

  bool u16(size_t& off, uint16_t& v) {
    if (off + 2 > m_.size()) return fail("обрывается");
    v = static_cast<uint16_t>(m_[off] << 8 | m_[off + 1]);
    off += 2;
    return true;
  }

  bool u32(size_t& off, uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    if (!u16(off, hi) || !u16(off, lo)) return false;
    v = uint32_t(hi) << 16 | lo;
    return true;
  }

  // A name, possibly compressed; off moves past it as written.
  bool name(size_t& off, Name& out) {
    out.labels.clear();
    // pos follows pointers around the message, while off marks the place where the name was
    // written, so that the caller can go on right after it.
    size_t pos = off;
    bool jumped = false;
    int pointers = 0;
    size_t wire = 1;  // the final zero byte
    for (;;) {
      if (pos >= m_.size()) return fail("имя обрывается");
      uint8_t len = m_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= m_.size()) return fail("имя обрывается");
        if (++pointers > kMaxPointers) return fail("указатели сжатия в имени ходят по кругу");
        // The first pointer ends the name as written: two bytes, whatever it leads to.
        if (!jumped) off = pos + 2;
        jumped = true;
        // The offset has 14 bits: C0 0C gives 12, the first byte after the header.
        pos = size_t(len & 0x3F) << 8 | m_[pos + 1];
        continue;
      }
      if ((len & 0xC0) != 0) return fail("метка неизвестного вида в имени");
      if (len == 0) {
        if (!jumped) off = pos + 1;
        return true;
      }
      wire += size_t(len) + 1;
      // Also stops a loop that passes through a label: a five-byte label adds 6 each time round,
      // so the count goes from 1 to 259 in 43 turns. Loops of bare pointers are stopped by
      // kMaxPointers.
      if (wire > kMaxNameWire) return fail("имя длиннее 255 байт");
      if (pos + 1 + len > m_.size()) return fail("имя обрывается");
      out.labels.emplace_back(reinterpret_cast<const char*>(m_.data() + pos + 1), len);
      pos += 1 + size_t(len);
    }
  }

  bool question(size_t& off, Question& q) {
    return name(off, q.name) && u16(off, q.type) && u16(off, q.cls);
  }

  bool record(size_t& off, Record& r) {
    uint16_t rdlen = 0;
    if (!name(off, r.name) || !u16(off, r.type) || !u16(off, r.cls) || !u32(off, r.ttl) ||
        !u16(off, rdlen)) {
      return false;
    }
    if (off + rdlen > m_.size()) return fail("данные записи обрываются");
    size_t end = off + rdlen;
    r.data.assign(m_.begin() + off, m_.begin() + end);
    switch (r.type) {
      case kTypeA:
      case kTypeAAAA:
        if (rdlen != (r.type == kTypeA ? 4 : 16)) {
          return fail(fmt::format("адрес {} длиной {} байт", TypeString(r.type), rdlen));
        }
        r.addr = base::IPAddr::FromBytes(r.data);
        break;
      case kTypeCNAME: {
        // The name is read from the whole message, not from r.data, because its pointers count
        // from the message's start. t is a copy, so off still marks the data.
        size_t t = off;
        if (!name(t, r.target)) return false;
        // t stops after the name as written, so this catches both spare bytes and a name that runs
        // over the end of the data.
        if (t != end) return fail("имя CNAME не совпадает с длиной данных");
        break;
      }
      case kTypeTXT:
        // Empty data gives no strings; a length byte of 0 gives one empty string and moves on by
        // one.
        for (size_t at = off; at < end;) {
          size_t n = m_[at];
          if (at + 1 + n > end) return fail("строки TXT выходят за данные записи");
          r.texts.emplace_back(reinterpret_cast<const char*>(m_.data() + at + 1), n);
          at += 1 + n;
        }
        break;
      default:
        break;
    }
    off = end;
    return true;
  }

  const std::string& why() const { return why_; }

 private:
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

  // Only a view: the message must outlive the reader. Decoded fields are copies and do not depend
  // on it.
  std::span<const uint8_t> m_;
  std::string why_;
};

base::Result<Message> parse(std::span<const uint8_t> msg, bool answers) {
  if (msg.size() < kHeaderLen) {
    return base::Fail(base::Errorf("dns: сообщение короче заголовка ({} байт)", msg.size()));
  }
  reader r(msg);
  Message m;
  size_t off = 0;
  // The length check above covers all six fields, so these reads cannot fail and their results are
  // dropped.
  Header& h = m.header;
  (void)(r.u16(off, h.id) && r.u16(off, h.flags) && r.u16(off, h.qdcount) &&
         r.u16(off, h.ancount) && r.u16(off, h.nscount) && r.u16(off, h.arcount));
  // The count comes from the sender, so nothing is reserved by it; one that is too large fails
  // when the bytes run out.
  for (uint16_t i = 0; i < h.qdcount; i++) {
    Question q;
    if (!r.question(off, q)) {
      return base::Fail(base::Errorf("dns: вопрос {} из {}: {}", i + 1, h.qdcount, r.why()));
    }
    m.questions.push_back(std::move(q));
  }
  if (!answers) return m;
  for (uint16_t i = 0; i < h.ancount; i++) {
    Record rec;
    if (!r.record(off, rec)) {
      return base::Fail(base::Errorf("dns: запись ответа {} из {}: {}", i + 1, h.ancount, r.why()));
    }
    m.answers.push_back(std::move(rec));
  }
  return m;
}

}  // namespace

std::string TypeString(uint16_t type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypeNS:
      return "NS";
    case kTypeCNAME:
      return "CNAME";
    case kTypeSOA:
      return "SOA";
    case 12:
      return "PTR";
    case 15:
      return "MX";
    case kTypeTXT:
      return "TXT";
    case kTypeAAAA:
      return "AAAA";
    case 33:
      return "SRV";
    case 64:
      return "SVCB";
    case 65:
      return "HTTPS";
    case 255:
      return "ANY";
    default:
      return "TYPE" + std::to_string(type);
  }
}

std::string Name::String() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const std::string& l : labels) {
    // The unsigned type matters: as a negative char, 0xD0 would not be written as \208.
    for (unsigned char c : l) {
      if (c == '.' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7E) {
        out += fmt::format("\\{:03}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '.';
  }
  return out;
}

std::string Name::Text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const std::string& l : labels) {
    out += l;
    out += '.';
  }
  return out;
}

bool EqualFold(const Name& a, const Name& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); i++) {
    if (!base::EqualFoldASCII(a.labels[i], b.labels[i])) return false;
  }
  return true;
}

base::Result<Name> ParseName(std::string_view text) {
  Name n;
  std::string_view rest = text;
  // Only one dot goes: ".." becomes "." and then fails on its empty label.
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return n;  // the root
  size_t wire = 1;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty()) {
      return base::Fail(base::Errorf("dns: пустая метка в имени {}", base::Quote(text)));
    }
    if (label.size() > kMaxLabel) {
      return base::Fail(base::Errorf("dns: метка длиннее 63 байт в имени {}", base::Quote(text)));
    }
    wire += label.size() + 1;
    if (wire > kMaxNameWire) {
      return base::Fail(base::Errorf("dns: имя длиннее 255 байт: {}", base::Quote(text)));
    }
    n.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return n;
}

base::Result<Message> Parse(std::span<const uint8_t> msg) { return parse(msg, true); }

base::Result<Message> ParseQuestions(std::span<const uint8_t> msg) { return parse(msg, false); }

// ParseName's limits keep the bytes below well formed: a label of at most 63 bytes fits its length
// byte with the top two bits clear.
base::Result<std::vector<uint8_t>> NewQuery(std::string_view name, uint16_t type, uint16_t id) {
  ASSIGN_OR_RETURN(Name n, ParseName(name));
  std::vector<uint8_t> b;
  auto put16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  };
  put16(id);
  put16(0x0100);  // recursion desired
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  for (const std::string& l : n.labels) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  put16(type);
  put16(kClassIN);
  return b;
}

// The response code and the truncated flag are not looked at, so a name error passes here and is
// left for the caller to check.
base::Status CheckReply(const Message& reply, uint16_t id, const Question& question) {
  if (!reply.header.Response()) return base::Fail(base::Errorf("dns: пришёл запрос, а не ответ"));
  if (reply.header.id != id) {
    return base::Fail(
        base::Errorf("dns: ответ с чужим номером запроса ({} вместо {})", reply.header.id, id));
  }
  if (reply.questions.size() != 1 || !EqualFold(reply.questions[0].name, question.name) ||
      reply.questions[0].type != question.type || reply.questions[0].cls != question.cls) {
    return base::Fail(base::Errorf("dns: ответ не на тот вопрос"));
  }
  return base::Ok();
}

}  // namespace dns
