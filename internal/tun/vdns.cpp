#include "internal/tun/vdns.h"

#include <algorithm>

#include "internal/split/dns_answers.h"

namespace jux::tun {

namespace {

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

std::string typeName(uint16_t t) {
  switch (t) {
    case 1:
      return "A";
    case 2:
      return "NS";
    case 5:
      return "CNAME";
    case 6:
      return "SOA";
    case 12:
      return "PTR";
    case 15:
      return "MX";
    case 16:
      return "TXT";
    case 28:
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
      return "TYPE" + std::to_string(t);
  }
}

// Reads a name at off (following compression pointers, with a bound on
// them); off moves past the name as written. Empty on damage.
std::optional<std::string> readName(std::span<const uint8_t> b, size_t& off) {
  std::string out;
  size_t at = off;
  bool jumped = false;
  for (int hops = 0;;) {
    if (at >= b.size()) return std::nullopt;
    uint8_t len = b[at];
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= b.size() || ++hops > 16) return std::nullopt;
      if (!jumped) off = at + 2;
      jumped = true;
      at = static_cast<size_t>(get16(b, at) & 0x3FFF);
      continue;
    }
    if (len & 0xC0) return std::nullopt;
    if (len == 0) {
      if (!jumped) off = at + 1;
      break;
    }
    if (at + 1 + len > b.size()) return std::nullopt;
    for (size_t i = 0; i < len; i++) {
      uint8_t ch = b[at + 1 + i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<uint8_t>(ch - 'A' + 'a');
      if (ch == '.' || ch == '\\') {
        out += '\\';
        out += static_cast<char>(ch);
      } else if (ch < 0x21 || ch > 0x7E) {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\%03u", ch);
        out += esc;
      } else {
        out += static_cast<char>(ch);
      }
    }
    out += '.';
    at += 1 + len;
    if (out.size() > 1024) return std::nullopt;
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

dnsRewriteResult dnsRewriteFor(const base::IPAddr& virt, const std::string& upstream,
                               const base::AddrPort& dst) {
  dnsRewriteResult r;
  if (!virt.IsValid() || upstream.empty() || dst.Addr().Unmap() != virt.Unmap()) return r;
  r.matched = true;
  if (dst.Port() == 53)
    r.upstream = upstream;
  else
    r.refuse = true;
  return r;
}

dnsQuestionResult dnsQuestion(std::span<const uint8_t> msg) {
  dnsQuestionResult r;
  if (msg.size() < 12) return r;
  r.id = get16(msg, 0);
  uint16_t flags = get16(msg, 2);
  if (flags & 0x8000) return r;              // a response
  if (((flags >> 11) & 0xF) != 0) return r;  // not a standard query
  if (get16(msg, 4) != 1) return r;
  size_t off = 12;
  auto name = readName(msg, off);
  if (!name || off + 4 > msg.size()) return r;
  r.key = *name + "/" + typeName(get16(msg, off));
  r.valid = true;
  return r;
}

std::optional<std::vector<uint8_t>> dnsCache::lookup(std::span<const uint8_t> query,
                                                     base::Time now) {
  if (query.size() < 12) return std::nullopt;
  auto q = dnsQuestion(query);
  if (!q.valid) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = entries_.find(q.key);
  if (it == entries_.end()) return std::nullopt;
  if (now >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  std::vector<uint8_t> out(query.begin(), query.begin() + 2);
  out.insert(out.end(), it->second.resp.begin(), it->second.resp.end());
  return out;
}

void dnsCache::store(std::span<const uint8_t> query, std::span<const uint8_t> answer,
                     base::Time now) {
  if (query.size() < 12 || answer.size() < 12) return;
  auto q = dnsQuestion(query);
  if (!q.valid) return;
  uint16_t flags = get16(answer, 2);
  if (!(flags & 0x8000) || get16(answer, 0) != q.id) return;
  if ((flags & 0x000F) != 0 || (flags & 0x0200)) return;  // an error, or truncated
  split::dnsAnswers m;
  if (split::parseDNSAnswers(answer, m) != split::dnsStage::kDone || m.answers.empty()) return;
  uint32_t ttl = m.answers.front().ttl;
  for (const auto& rec : m.answers) ttl = std::min(ttl, rec.ttl);
  base::Duration life = std::clamp<base::Duration>(base::seconds(ttl), kMinTTL, kMaxTTL);

  std::lock_guard lock(mu_);
  if (entries_.size() >= kTrimAt) {
    for (auto it = entries_.begin(); it != entries_.end() && entries_.size() >= kTrimTo;) {
      if (it->second.expires < now || entries_.size() >= kTrimAt)
        it = entries_.erase(it);
      else
        ++it;
    }
  }
  entries_[q.key] = dnsEntry{std::vector<uint8_t>(answer.begin() + 2, answer.end()), now + life};
}

void dnsCache::Flush() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

size_t dnsCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace jux::tun
