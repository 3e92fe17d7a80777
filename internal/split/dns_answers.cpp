/*
 * Decodes a DNS message in one forward pass: header, questions, answer records. The reader only
 * views the caller's bytes; its reads check bounds and move the caller's offset on. Results are
 * appended to out, so whatever was decoded before a damaged spot stays there.
 */
#include "internal/split/dns_answers.h"

namespace jux::split {
namespace {

class reader {
 public:
  explicit reader(std::span<const uint8_t> m) : m_(m) {}

  bool u16(size_t& off, uint16_t& v) const {
    if (off + 2 > m_.size()) return false;
    v = uint16_t(m_[off] << 8 | m_[off + 1]);
    off += 2;
    return true;
  }
  bool u32(size_t& off, uint32_t& v) const {
    uint16_t hi, lo;
    if (!u16(off, hi) || !u16(off, lo)) return false;
    v = uint32_t(hi) << 16 | lo;
    return true;
  }

  // A possibly compressed name; off moves past it in the message. Labels are
  // written with their bytes as they are, joined and ended by ".".
  bool name(size_t& off, std::string& out) const {
    out.clear();
    size_t pos = off;
    bool jumped = false;
    int hops = 0;
    size_t total = 0;
    for (;;) {
      if (pos >= m_.size()) return false;
      uint8_t len = m_[pos];
      if ((len & 0xC0) == 0xC0) {
        // Pointers can form a loop; the limit of 32 hops ends it.
        if (pos + 1 >= m_.size() || ++hops > 32) return false;
        // The low 14 bits are an offset from the message start: C0 0C gives 12, the first byte
        // after the header.
        size_t ptr = size_t(len & 0x3F) << 8 | m_[pos + 1];
        // Only the first pointer sets off, since the name's own bytes end right after it.
        if (!jumped) off = pos + 2;
        jumped = true;
        pos = ptr;
        continue;
      }
      if ((len & 0xC0) != 0) return false;
      pos++;
      if (len == 0) break;
      if (pos + len > m_.size()) return false;
      // Counts the length byte too: "a.example." takes 2 + 8 = 10.
      total += len + 1;
      if (total > 255) return false;
      out.append(reinterpret_cast<const char*>(m_.data() + pos), len);
      out.push_back('.');
      pos += len;
    }
    if (out.empty()) out.push_back('.');
    if (!jumped) off = pos;
    return true;
  }

  size_t size() const { return m_.size(); }

 private:
  std::span<const uint8_t> m_;
};

}  // namespace

dnsStage parseDNSAnswers(std::span<const uint8_t> msg, dnsAnswers& out) {
  reader r(msg);
  size_t off = 0;
  uint16_t id, flags, qd, an, ns, ar;
  if (!r.u16(off, id) || !r.u16(off, flags) || !r.u16(off, qd) || !r.u16(off, an) ||
      !r.u16(off, ns) || !r.u16(off, ar)) {
    return dnsStage::kHeader;
  }
  out.response = (flags & 0x8000) != 0;
  for (uint16_t i = 0; i < qd; i++) {
    std::string n;
    uint16_t type, cls;
    if (!r.name(off, n) || !r.u16(off, type) || !r.u16(off, cls)) return dnsStage::kQuestions;
    out.questions.push_back(std::move(n));
  }
  for (uint16_t i = 0; i < an; i++) {
    dnsRecord rec;
    uint16_t cls, rdlen;
    if (!r.name(off, rec.name) || !r.u16(off, rec.type) || !r.u16(off, cls) ||
        !r.u32(off, rec.ttl) || !r.u16(off, rdlen) || off + rdlen > r.size()) {
      return dnsStage::kAnswers;
    }
    size_t end = off + rdlen;
    rec.rdata.assign(msg.begin() + off, msg.begin() + end);
    // Fixed lengths let users of rdata rely on 4 or 16 bytes.
    if (rec.type == kTypeA && rdlen != 4) return dnsStage::kAnswers;
    if (rec.type == kTypeAAAA && rdlen != 16) return dnsStage::kAnswers;
    if (rec.type == kTypeCNAME) {
      // The target may point outside rdata, so it is read from the whole message, yet its own
      // bytes must end exactly at end.
      size_t t = off;
      if (!r.name(t, rec.target) || t != end) return dnsStage::kAnswers;
    }
    off = end;
    out.answers.push_back(std::move(rec));
  }
  return dnsStage::kDone;
}

}  // namespace jux::split
