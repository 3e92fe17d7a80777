#include "lib/base/rand.h"

#include <gtest/gtest.h>

#include <concepts>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

static_assert(std::uniform_random_bit_generator<FastRandom>);

// Each task draws its own sequence: tasks seeded alike would pick the same
// ports and ids together. Draws cover the range (no word stuck at zero).
TEST(FastRandom, EachTaskDrawsItsOwnSequence) {
  constexpr int kTasks = 8;
  std::vector<std::vector<uint64_t>> drawn(kTasks);
  std::vector<std::thread> ts;
  for (int i = 0; i < kTasks; i++) {
    ts.emplace_back([&drawn, i] {
      for (int k = 0; k < 4; k++) drawn[i].push_back(ThreadRandom()());
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::vector<uint64_t>> distinct(drawn.begin(), drawn.end());
  EXPECT_EQ(distinct.size(), size_t(kTasks));

  FastRandom r(0);  // a zero seed still gives a working state
  uint64_t orAll = 0, andAll = ~uint64_t(0);
  std::vector<int> buckets(16);
  for (int i = 0; i < 16000; i++) {
    uint64_t x = r();
    orAll |= x;
    andAll &= x;
    buckets[std::uniform_int_distribution<int>(0, 15)(r)]++;
  }
  EXPECT_EQ(orAll, ~uint64_t(0));
  EXPECT_EQ(andAll, 0u);
  for (int b : buckets) EXPECT_NEAR(b, 1000, 200);
}

}  // namespace
}  // namespace base
