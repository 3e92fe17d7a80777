// Times and durations: what the formatters write parses back to the same
// instant or length.
#include "fuzz/fuzz.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"

FUZZ_ENTRY {
  auto text = fuzz::Text(data, size);
  if (auto t = base::ParseRFC3339(text)) {
    auto again = base::ParseRFC3339(base::FormatRFC3339Nano(*t));
    FUZZ_CHECK(again.has_value() && *again == *t, "an RFC 3339 time does not round-trip");
  }
  if (auto z = base::ParseZonedRFC3339(text)) {
    auto again = base::ParseZonedRFC3339(base::FormatRFC3339Nano(*z));
    // The zero time is always written in UTC.
    FUZZ_CHECK(again.has_value() && again->time == z->time &&
                   (base::IsZero(*z) || again->offset == z->offset),
               "a zoned RFC 3339 time does not round-trip");
  }
  if (auto t = base::ParseHTTPDate(text)) {
    auto again = base::ParseHTTPDate(base::FormatHTTPDate(*t));
    FUZZ_CHECK(again.has_value() && *again == *t, "an HTTP date does not round-trip");
  }
  if (auto d = base::ParseDuration(text)) {
    auto again = base::ParseDuration(base::FormatDuration(*d));
    FUZZ_CHECK(again.has_value() && *again == *d, "a duration does not round-trip");
  }
  return 0;
}
