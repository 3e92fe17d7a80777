/*
 * Keeps one token bucket per source address, refilled lazily from the time elapsed whenever that
 * address sends again.
 */
#include "lib/awg/ratelimiter.h"

#include <algorithm>
#include <chrono>

#include "lib/awg/constants.h"

namespace awg {

bool RateLimiter::Allow(const IPAddr& addr) {
  base::Time now = clock_.Now();
  std::lock_guard lk(mu_);
  // Idle addresses have a full bucket anyway: forget them to bound the map.
  if (buckets_.size() > 4096) {
    std::erase_if(buckets_,
                  [&](const auto& kv) { return now - kv.second.last > base::seconds(1); });
  }
  auto [it, fresh] = buckets_.try_emplace(addr, Bucket{double(kRateLimitBurst), now});
  Bucket& b = it->second;
  if (!fresh) {
    double secs = std::chrono::duration<double>(now - b.last).count();
    // Half a second of silence adds half of kRateLimitPacketsPerSecond, capped at the burst;
    // fractions are kept for the next call.
    b.tokens = std::min<double>(kRateLimitBurst, b.tokens + secs * kRateLimitPacketsPerSecond);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace awg
