/*
 * Decides where traffic for the virtual address goes and remembers DNS answers between flows.
 * lookup and store both take their key from dnsQuestion, so a query it rejects is neither served
 * nor kept. Messages are parsed before the mutex is taken, and the lock covers only the work on
 * the map.
 */
#include "internal/tun/vdns.h"

#include <algorithm>

#include "lib/base/text.h"
#include "lib/dns/dns.h"

namespace jux::tun {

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
  auto m = dns::ParseQuestions(msg);
  if (!m || m->header.Response() || m->header.Opcode() != 0 || m->questions.size() != 1) return r;
  const dns::Question& q = m->questions.front();
  r.id = m->header.id;
  r.key = base::ToLowerASCII(q.name.String()) + "/" + dns::TypeString(q.type);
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
  // The ID comes from this query, since the stored body begins at byte 2. An answer fetched under
  // ID 7 goes out as 0x4242 to a query with that ID.
  std::vector<uint8_t> out(query.begin(), query.begin() + 2);
  out.insert(out.end(), it->second.resp.begin(), it->second.resp.end());
  return out;
}

void dnsCache::store(std::span<const uint8_t> query, std::span<const uint8_t> answer,
                     base::Time now) {
  if (query.size() < 12 || answer.size() < 12) return;
  auto q = dnsQuestion(query);
  if (!q.valid) return;
  auto m = dns::Parse(answer);
  if (!m || !m->header.Response() || m->header.id != q.id) return;
  if (m->header.Rcode() != 0 || m->header.Truncated() || m->answers.empty()) return;
  uint32_t ttl = m->answers.front().ttl;
  // The shortest record decides: TTLs of 300 and 60 give 60 seconds. The clamp then lifts 0 to 5
  // and cuts 86400 to 3600.
  for (const auto& rec : m->answers) ttl = std::min(ttl, rec.ttl);
  base::Duration life = std::clamp<base::Duration>(base::seconds(ttl), kMinTTL, kMaxTTL);

  std::lock_guard lock(mu_);
  // At 2000 entries the walk drops the first one it meets, fresh or not, and after that only
  // expired ones, stopping early once fewer than 1000 remain.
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
