#include "internal/tun/splitters.h"

#include <gtest/gtest.h>

#include "lib/base/clock.h"

namespace jux::tun {
namespace {

// The user's address rules decide the route through the wrapped table.
TEST(Splitters, SplitTableDecidesDirect) {
  base::ManualClock clock;
  auto table = std::make_shared<split::Table>("", clock);
  split::Rules r;
  r.Enabled = true;
  r.CIDRs = std::vector<std::string>{"203.0.113.0/24"};
  ASSERT_TRUE(table->SetQuiet(r));
  SplitterPtr s = SplitterOf(table);
  EXPECT_TRUE(s->Direct(*base::ParseAddr("203.0.113.9")));
  EXPECT_FALSE(s->Direct(*base::ParseAddr("198.51.100.1")));
  EXPECT_EQ(SplitterOf(nullptr), nullptr);
  EXPECT_EQ(FlowSplitterOf(nullptr), nullptr);
}

}  // namespace
}  // namespace jux::tun
