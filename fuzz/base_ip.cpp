// Addresses, prefixes and address-port pairs: String() parses back to the
// same value.
#include "fuzz/fuzz.h"
#include "lib/base/ip.h"

// The same text goes to all three parsers in turn, and one that refuses it is simply passed over.
FUZZ_ENTRY {
  auto text = fuzz::Text(data, size);
  if (auto a = base::ParseAddr(text)) {
    auto again = base::ParseAddr(a->String());
    FUZZ_CHECK(again.has_value() && *again == *a, "an address does not round-trip");
    // The bytes carry no zone, so the result is compared with the address stripped of it:
    // fe80::1%eth0 comes back as fe80::1.
    FUZZ_CHECK(base::IPAddr::FromBytes(std::span<const uint8_t>(
                   reinterpret_cast<const uint8_t*>(a->Bytes().data()), a->Bytes().size())) ==
                   a->WithZone(""),
               "an address does not survive its bytes");
  }
  if (auto p = base::ParsePrefix(text)) {
    auto again = base::ParsePrefix(p->String());
    FUZZ_CHECK(again.has_value() && *again == *p, "a prefix does not round-trip");
  }
  if (auto ap = base::ParseAddrPort(text)) {
    auto again = base::ParseAddrPort(ap->String());
    FUZZ_CHECK(again.has_value() && *again == *ap, "an address and port do not round-trip");
  }
  return 0;
}
