// Random numbers for choices that keep no secret: a port to hop to, a
// padding length, a query's id, a page to probe.
#pragma once

#include <cstdint>
#include <limits>

namespace base {

// xoshiro256**: 32 bytes of state, a std::uniform_random_bit_generator.
// Each task's own comes from ThreadRandom(); a generator kept per thread in
// the program's static thread storage is laid out, and its pages touched,
// in every task the process starts, used there or not: a std::mt19937 is 5
// KB of it, and the flows of a busy tunnel run on thousands of tasks.
class FastRandom {
 public:
  using result_type = uint64_t;
  // Seeded from the system's random source.
  FastRandom();
  explicit FastRandom(uint64_t seed);
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() {
    uint64_t out = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return out;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// The calling task's generator, seeded on its first use.
FastRandom& ThreadRandom();

}  // namespace base
