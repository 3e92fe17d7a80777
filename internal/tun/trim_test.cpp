#include "internal/tun/trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "lib/base/clock.h"

namespace jux::tun {
namespace {

// The freed memory of a burst of flows goes back once, a little after at
// least half of them have ended; a handful of flows, or a stop, never
// costs a release.
TEST(BurstTrim, ReleasesOnceAfterABurstEnds) {
  struct Case {
    const char* name;
    size_t burst, endTo;
    bool stop;
    int releases;
  };
  const Case cases[] = {
      {"a burst that ends", 40, 0, false, 1},
      {"half of it ends", 40, 20, false, 1},
      {"less than half ends", 40, 21, false, 0},
      {"too few flows", burstTrim::kBurst - 1, 0, false, 0},
      {"stopped before the release", 40, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    auto released = std::make_shared<std::atomic<int>>(0);
    burstTrim t([released] { (*released)++; });
    for (size_t i = 1; i <= c.burst; i++) t.started(i);
    for (size_t live = c.burst; live-- > c.endTo;) t.ended(live, clock);
    clock.Advance(burstTrim::kTrimDelay - base::milliseconds(1));
    EXPECT_EQ(*released, 0) << "released before the delay";
    if (c.stop) t.Stop();
    clock.Advance(base::milliseconds(1));
    clock.Advance(base::minutes(1));
    EXPECT_EQ(*released, c.releases);
  }
}

// After a release the next burst is counted from the flows left then: as
// a long burst drains, memory goes back again once half of those end too.
TEST(BurstTrim, ALongBurstReleasesAsItDrains) {
  base::ManualClock clock;
  auto released = std::make_shared<std::atomic<int>>(0);
  burstTrim t([released] { (*released)++; });
  for (size_t i = 1; i <= 200; i++) t.started(i);
  for (size_t live = 200; live-- > 100;) t.ended(live, clock);
  clock.Advance(burstTrim::kTrimDelay);
  ASSERT_EQ(*released, 1);
  for (size_t live = 100; live-- > 51;) t.ended(live, clock);
  clock.Advance(burstTrim::kTrimDelay);
  EXPECT_EQ(*released, 1);
  t.ended(50, clock);  // half of what was left at the release
  clock.Advance(burstTrim::kTrimDelay);
  EXPECT_EQ(*released, 2);
}

}  // namespace
}  // namespace jux::tun
