#include "lib/base/rand.h"

#include <sys/random.h>

#include <random>

namespace base {

namespace {

// SplitMix64, to spread one seed over the four words (none may be all zero).
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t systemSeed() {
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  std::random_device rd;
  return (uint64_t(rd()) << 32) ^ rd();
}

}  // namespace

FastRandom::FastRandom() : FastRandom(systemSeed()) {}

FastRandom::FastRandom(uint64_t seed) {
  for (auto& w : s_) w = splitmix(seed);
}

FastRandom& ThreadRandom() {
  thread_local FastRandom r;
  return r;
}

}  // namespace base
