// The DNS client's query (DnsQuery_W) for A, AAAA and TXT records through the
// system's resolver configuration, and the flush of its cache
// (DnsFlushResolverCache). EmulatedDnsClient answers from records that tests
// seed: a name with no record of the type answers kDnsInfoNoRecords when it
// has others and kDnsErrorRcodeNameError when it has none; it counts flushes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/ip.h"
#include "lib/win/win_errors.h"

namespace win {

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeTxt = 16;
constexpr uint16_t kDnsTypeAaaa = 28;

// One DNS_RECORD of the answer list.
struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  base::IPAddr address;              // A, AAAA
  std::vector<std::string> strings;  // TXT: the character strings in order
};

class DnsClient {
 public:
  virtual ~DnsClient() = default;
  // Blocks until the answer; callers that need a limit run it in a task of
  // their own.
  virtual uint32_t DnsQuery(const std::string& name, uint16_t type,
                            std::vector<DnsRecord>* out) = 0;
  // Empties the resolver's cache; false when the client refused.
  virtual bool DnsFlushResolverCache() = 0;
};

// Safe for use from several tasks.
class EmulatedDnsClient : public DnsClient {
 public:
  uint32_t DnsQuery(const std::string& name, uint16_t type, std::vector<DnsRecord>* out) override;
  bool DnsFlushResolverCache() override;

  // Seeding; names compare without regard to case and a trailing dot.
  void AddA(const std::string& name, const std::string& address, uint32_t ttl = 300);
  void AddTxt(const std::string& name, std::vector<std::string> strings, uint32_t ttl = 300);
  // Every query of this name fails with code (kNoError stops it).
  void Fail(const std::string& name, uint32_t code);
  // Runs at the start of each query, without the lock held (a test can block
  // here to stand for a resolver that does not answer).
  void OnQuery(std::function<void(const std::string& name, uint16_t type)> fn);
  void Clear();

  // Inspection: the names asked so far, in order.
  std::vector<std::string> Queries();
  // The number of cache flushes so far.
  int Flushes();

 private:
  std::mutex mu_;                                          // guards everything below
  std::map<std::string, std::vector<DnsRecord>> records_;  // by canonical name
  std::map<std::string, uint32_t> faults_;
  std::vector<std::string> queries_;
  int flushes_ = 0;
  std::function<void(const std::string&, uint16_t)> onQuery_;
};

DnsClient& SystemDnsClient();
EmulatedDnsClient& EmulatedHostDnsClient();

}  // namespace win
