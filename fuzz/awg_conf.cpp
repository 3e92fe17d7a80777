// AmneziaWG and WireGuard ".conf" files: a profile or an error.
#include "fuzz/fuzz.h"
#include "internal/core/awg_config.h"
#include "internal/core/profile.h"

FUZZ_ENTRY {
  auto p = jux::core::ParseAWGConf(fuzz::Text(data, size), "");
  if (!p) {
    FUZZ_CHECK(!p.error().Message().empty(), "a file refused without a reason");
  } else {
    FUZZ_CHECK(p->Protocol == "awg", "a configuration file gave a profile of another protocol");
  }
  return 0;
}
