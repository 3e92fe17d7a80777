// JSON: a parsed document encodes to text that parses to the same document;
// the first-value reader agrees with the whole-text reader.
#include "fuzz/fuzz.h"
#include "lib/base/json.h"

FUZZ_ENTRY {
  auto text = fuzz::Text(data, size);
  auto j = base::ParseJSON(text);
  if (j) {
    std::string s = base::EncodeJSON(*j);
    auto again = base::ParseJSON(s);
    FUZZ_CHECK(again.has_value(), "encoded JSON does not parse");
    FUZZ_CHECK(base::EncodeJSON(*again) == s, "JSON does not round-trip");
    base::EncodeJSONKeepingNumbers(*j, text);
    auto first = base::ParseFirstJSON(text);
    FUZZ_CHECK(first.has_value() && base::EncodeJSON(*first) == s,
               "the first value of a whole document differs from the document");
  } else {
    base::ParseFirstJSON(text);
  }
  return 0;
}
