// URLs and query strings: what String() writes parses back to the same URL.
#include "fuzz/fuzz.h"
#include "lib/base/url.h"

FUZZ_ENTRY {
  auto text = fuzz::Text(data, size);
  if (auto u = base::ParseURL(text)) {
    std::string s = u->String();
    auto again = base::ParseURL(s);
    FUZZ_CHECK(again.has_value(), "String() of a parsed URL does not parse");
    FUZZ_CHECK(again->String() == s, "String() does not round-trip");
    FUZZ_CHECK(again->Host == u->Host, "the host changed on the round trip");
    // A relative path whose first segment holds a colon is written after
    // "./", so that the segment does not read as a scheme.
    FUZZ_CHECK(again->Path == u->Path || again->Path == "./" + u->Path,
               "the path changed on the round trip");
    u->Redacted();
    u->RequestURI();
    u->Hostname();
    u->Port();
    u->Query();
  }
  base::ParseQuery(text);
  if (auto v = base::QueryUnescape(text)) {
    FUZZ_CHECK(base::QueryUnescape(base::QueryEscape(*v)) == *v, "QueryEscape does not round-trip");
  }
  if (auto v = base::PathUnescape(text)) {
    FUZZ_CHECK(base::PathUnescape(base::PathEscape(*v)) == *v, "PathEscape does not round-trip");
  }
  return 0;
}
