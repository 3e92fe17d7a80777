// Subscription bodies: the first byte picks the content type the site
// claimed; the body gives profiles or an error, never a crash.
#include "internal/core/subscription.h"
#include "fuzz/fuzz.h"

FUZZ_ENTRY {
  if (size == 0) return 0;
  static const char* types[] = {"", "application/json", "text/plain",
                                "application/json; charset=utf-8", "application/octet-stream"};
  std::string_view type = types[data[0] % std::size(types)];
  auto body = fuzz::Text(data + 1, size - 1);
  auto list = jux::core::ParseSubscription(body, type);
  if (list) {
    FUZZ_CHECK(!list->empty(), "a subscription read as an empty success");
  } else {
    FUZZ_CHECK(!list.error().Message().empty(), "a subscription refused without a reason");
  }
  jux::core::ParseAI(body, type);
  return 0;
}
