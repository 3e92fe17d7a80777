// The node-state header's value: nodes or nothing, never a crash; a value
// in base64 reads as its decoded text does.
#include "fuzz/fuzz.h"
#include "internal/nodestate/nodestate.h"
#include "lib/base/base64.h"

FUZZ_ENTRY {
  auto text = fuzz::Text(data, size);
  auto nodes = jux::nodestate::Parse(text);
  if (nodes) {
    for (const auto& n : *nodes) FUZZ_CHECK(!n.ID.empty(), "a node without an id was kept");
  }
  auto plain = jux::nodestate::Parse(base::StdEncoding.Encode(text));
  if (nodes && text.starts_with('[')) {
    FUZZ_CHECK(plain.has_value() && plain->size() == nodes->size(),
               "the base64 form reads differently from the text");
  }
  return 0;
}
