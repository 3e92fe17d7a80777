// Request bodies of the local API, read as the routes read them (the first
// JSON value, the rest ignored). The first byte picks the record. A body
// that reads writes back to JSON that reads to the same record.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/apiserver/bugreport.h"
#include "internal/apiserver/records.h"
#include "internal/apiserver/status.h"
#include "lib/base/json.h"

namespace {

template <class T>
void roundTrip(std::string_view body) {
  T rec;
  if (!base::DecodeFirstJSON(body, rec)) return;
  auto text = base::MarshalJSON(rec);
  FUZZ_CHECK(text.has_value(), "a record read from a body does not write");
  T again;
  FUZZ_CHECK(bool(base::DecodeJSON(*text, again)), "a written record does not read");
  auto text2 = base::MarshalJSON(again);
  FUZZ_CHECK(text2.has_value() && *text2 == *text, "a record does not round-trip");
}

}  // namespace

FUZZ_ENTRY {
  if (size == 0) return 0;
  auto body = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      roundTrip<jux::apiserver::LoginRequest>(body);
      break;
    case 1:
      roundTrip<jux::apiserver::ConnectRequest>(body);
      break;
    default:
      roundTrip<jux::apiserver::BugRequest>(body);
      break;
  }
  return 0;
}
