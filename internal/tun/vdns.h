// The virtual DNS's own pieces: the address rewrite that sends port 53 of the
// virtual address to the upstream resolver (and refuses every other port),
// the question key of a query, and the short answer cache that every UDP flow
// to port 53 shares.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/ip.h"

namespace jux::tun {

struct dnsRewriteResult {
  std::string upstream;  // new destination when matched and not refused
  bool refuse = false;
  bool matched = false;
};
// virt and upstream as the tunnel holds them; an invalid address or an empty
// upstream turns rewriting off.
dnsRewriteResult dnsRewriteFor(const base::IPAddr& virt, const std::string& upstream,
                               const base::AddrPort& dst);

struct dnsQuestionResult {
  uint16_t id = 0;
  std::string key;  // "name./TYPE", name lower-cased
  bool valid = false;
};
// A standard query with exactly one question.
dnsQuestionResult dnsQuestion(std::span<const uint8_t> msg);

class dnsCache {
 public:
  static constexpr base::Duration kMaxTTL = base::seconds(3600);
  static constexpr base::Duration kMinTTL = base::seconds(5);
  static constexpr size_t kTrimAt = 2000;
  static constexpr size_t kTrimTo = 1000;

  // The cached answer with the query's ID, or none.
  std::optional<std::vector<uint8_t>> lookup(std::span<const uint8_t> query, base::Time now);
  // Keeps only clean answers: matching ID, no error, not truncated, at
  // least one answer record.
  void store(std::span<const uint8_t> query, std::span<const uint8_t> answer, base::Time now);
  void Flush();
  size_t size();

 private:
  struct dnsEntry {
    std::vector<uint8_t> resp;  // without the ID
    base::Time expires;
  };
  std::mutex mu_;  // guards entries_
  std::unordered_map<std::string, dnsEntry> entries_;
};

}  // namespace jux::tun
