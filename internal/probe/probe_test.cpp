#include "internal/probe/probe.h"

#include <gtest/gtest.h>

namespace jux::probe {
namespace {

TEST(ResultTest, OKNeedsNoErrorAndAStatusBelow500) {
  struct Case {
    int status;
    bool err;
    bool ok;
  } cases[] = {
      {0, false, false}, {1, false, true},   {204, false, true},
      {499, false, true}, {500, false, false}, {204, true, false},
  };
  for (const Case& c : cases) {
    Result r;
    r.Status = c.status;
    if (c.err) r.Err = base::Error::New("probe: ядро не слушает SOCKS");
    EXPECT_EQ(r.OK(), c.ok) << c.status << " err=" << c.err;
  }
}

}  // namespace
}  // namespace jux::probe
