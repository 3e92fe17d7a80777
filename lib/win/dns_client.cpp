/*
 * Answers DNS queries from seeded records held in a map keyed by a canonical name, so seeding,
 * faults and lookups agree on spelling. A query runs the hook, logs the name, then lets a fault
 * win over records. One mutex guards the state, and the system's client is the same process-wide
 * object that tests seed.
 */
#include "lib/win/dns_client.h"

#include "lib/base/text.h"

namespace win {

namespace {

// Lower-cases the name and drops one trailing dot: Example.COM. and example.com share the key
// example.com.
std::string canonical(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ToLowerASCII(name);
}

}  // namespace

uint32_t EmulatedDnsClient::DnsQuery(const std::string& name, uint16_t type,
                                     std::vector<DnsRecord>* out) {
  std::function<void(const std::string&, uint16_t)> hook;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called after it is released, so a hook that blocks or calls back
    // into this object cannot deadlock it.
    hook = onQuery_;
  }
  if (hook) hook(name, type);

  std::lock_guard lock(mu_);
  // Logged before the checks below, so failed and invalid queries are listed too, spelled as
  // asked.
  queries_.push_back(name);
  if (out == nullptr || name.empty()) return kErrorInvalidParameter;
  out->clear();
  std::string key = canonical(name);
  if (auto f = faults_.find(key); f != faults_.end()) return f->second;
  auto it = records_.find(key);
  if (it == records_.end()) return kDnsErrorRcodeNameError;
  for (const auto& r : it->second) {
    if (r.type == type) out->push_back(r);
  }
  // Reaching this line means the name has an entry; one with just an A record, asked for TXT,
  // gives kDnsInfoNoRecords.
  return out->empty() ? kDnsInfoNoRecords : kNoError;
}

bool EmulatedDnsClient::DnsFlushResolverCache() {
  std::lock_guard lock(mu_);
  // Only counts; the seeded records stay.
  flushes_++;
  return true;
}

int EmulatedDnsClient::Flushes() {
  std::lock_guard lock(mu_);
  return flushes_;
}

void EmulatedDnsClient::AddA(const std::string& name, const std::string& address, uint32_t ttl) {
  DnsRecord r;
  r.name = name;
  r.ttl = ttl;
  auto ip = base::ParseAddr(address);
  r.address = ip ? *ip : base::IPAddr();
  r.type = r.address.Is6() ? kDnsTypeAaaa : kDnsTypeA;
  std::lock_guard lock(mu_);
  records_[canonical(name)].push_back(std::move(r));
}

void EmulatedDnsClient::AddTxt(const std::string& name, std::vector<std::string> strings,
                               uint32_t ttl) {
  DnsRecord r;
  r.name = name;
  r.type = kDnsTypeTxt;
  r.ttl = ttl;
  r.strings = std::move(strings);
  std::lock_guard lock(mu_);
  records_[canonical(name)].push_back(std::move(r));
}

void EmulatedDnsClient::Fail(const std::string& name, uint32_t code) {
  std::lock_guard lock(mu_);
  if (code == kNoError) {
    faults_.erase(canonical(name));
  } else {
    faults_[canonical(name)] = code;
  }
}

void EmulatedDnsClient::OnQuery(std::function<void(const std::string&, uint16_t)> fn) {
  std::lock_guard lock(mu_);
  onQuery_ = std::move(fn);
}

void EmulatedDnsClient::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
  faults_.clear();
  queries_.clear();
  flushes_ = 0;
  onQuery_ = nullptr;
}

std::vector<std::string> EmulatedDnsClient::Queries() {
  std::lock_guard lock(mu_);
  return queries_;
}

EmulatedDnsClient& EmulatedHostDnsClient() {
  static EmulatedDnsClient* host = new EmulatedDnsClient();  // lives for the whole process
  return *host;
}

DnsClient& SystemDnsClient() { return EmulatedHostDnsClient(); }

}  // namespace win
