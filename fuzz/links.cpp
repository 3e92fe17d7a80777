// Share links: a link becomes a profile with a name and, but for AmneziaWG,
// an outbound that is JSON; anything else is an error with words in it.
#include "internal/core/links.h"
#include "fuzz/fuzz.h"
#include "lib/base/json.h"

FUZZ_ENTRY {
  auto text = fuzz::Text(data, size);
  auto p = jux::core::profileFromLink(text);
  if (!p) {
    FUZZ_CHECK(!p.error().Message().empty(), "a link was refused without a reason");
    return 0;
  }
  FUZZ_CHECK(!p->Name.empty(), "a profile without a name");
  if (!p->Outbound.empty()) {
    FUZZ_CHECK(base::ParseJSON(p->Outbound.text).has_value(), "an outbound that is not JSON");
  }
  jux::core::hy2PortList(text);
  jux::core::ssLegacy(text);
  return 0;
}
