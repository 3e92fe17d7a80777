// Base64 in its four forms and hex: decoding what was encoded gives the
// bytes back, and a decoded text encodes to something that decodes the same.
#include "fuzz/fuzz.h"
#include "lib/base/base64.h"

FUZZ_ENTRY {
  auto text = fuzz::Text(data, size);
  for (const auto* enc :
       {&base::StdEncoding, &base::URLEncoding, &base::RawStdEncoding, &base::RawURLEncoding}) {
    std::string e = enc->Encode(text);
    FUZZ_CHECK(e.size() == enc->EncodedLen(text.size()), "EncodedLen disagrees with Encode");
    auto back = enc->Decode(e);
    FUZZ_CHECK(back.has_value() && *back == text, "Encode does not round-trip");
    if (auto d = enc->Decode(text)) {
      auto again = enc->Decode(enc->Encode(*d));
      FUZZ_CHECK(again.has_value() && *again == *d, "a decoded text does not round-trip");
    }
  }
  auto back = base::HexDecode(base::HexEncode(text));
  FUZZ_CHECK(back.has_value() && *back == text, "hex does not round-trip");
  if (auto d = base::HexDecode(text)) {
    FUZZ_CHECK(base::HexDecode(base::HexEncode(*d)) == *d, "decoded hex does not round-trip");
  }
  return 0;
}
