// The proxy engine's JSON document: it loads, or the error names the
// engine and the key.
#include "fuzz/fuzz.h"
#include "lib/proxy/config.h"

FUZZ_ENTRY {
  auto c = proxy::LoadConfig(fuzz::Text(data, size));
  if (!c) {
    FUZZ_CHECK(c.error().Message().starts_with("proxy: "), "an engine error that names no engine");
  } else {
    for (const auto& o : c->outbounds)
      FUZZ_CHECK(bool(o.build), "an outbound loaded without a builder");
  }
  return 0;
}
