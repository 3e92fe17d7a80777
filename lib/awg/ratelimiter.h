// Handshake messages per source address while under load: a token bucket of
// kRateLimitPacketsPerSecond with a burst of kRateLimitBurst per address, as
// wireguard-go's ratelimiter. Safe from any task.
#pragma once

#include <map>
#include <mutex>

#include "lib/awg/netaddr.h"
#include "lib/base/clock.h"

namespace awg {

class RateLimiter {
 public:
  explicit RateLimiter(base::Clock& clock) : clock_(clock) {}
  bool Allow(const IPAddr& addr);

 private:
  struct Bucket {
    double tokens;
    base::Time last;
  };
  base::Clock& clock_;
  std::mutex mu_;  // guards buckets_
  std::map<IPAddr, Bucket> buckets_;
};

}  // namespace awg
