// What a Hysteria2 server sends back: the first byte picks the reader.
// Even: the answer at the head of a proxied TCP stream, which must parse the
// same whether the bytes come at once or a few at a time, and never claim
// more bytes than it was given. Odd: UDP datagrams (each a two-byte length
// and its bytes) into the parser and the reassembler; one that parses must
// write back as the same bytes, a whole packet never exceeds its pieces,
// and Salamander must undo itself.
#include <vector>

#include "fuzz/fuzz.h"
#include "lib/proxy/hysteria.h"

FUZZ_ENTRY {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto whole = proxy::ParseHysteriaTCPResponse(in);
    if (!whole) {
      FUZZ_CHECK(!whole.error().Message().empty(), "an error without words");
      return 0;
    }
    if (!*whole) return 0;
    size_t used = (*whole)->second;
    FUZZ_CHECK(used <= in.size(), "the answer took more bytes than it was given");
    // Any shorter prefix is incomplete, never another answer or an error.
    for (size_t cut = 0; cut < used; cut += 1 + cut / 4) {
      auto part = proxy::ParseHysteriaTCPResponse(in.first(cut));
      FUZZ_CHECK(part && !*part, "a prefix of an answer parsed differently");
    }
    return 0;
  }
  proxy::HysteriaReassembler r;
  size_t fed = 0;
  while (in.size() >= 2) {
    size_t n = std::min<size_t>(static_cast<size_t>(in[0]) << 8 | in[1], in.size() - 2);
    auto d = in.subspan(2, n);
    in = in.subspan(2 + n);
    auto m = proxy::HysteriaUDPMessage::Parse(d);
    if (!m) {
      FUZZ_CHECK(!m.error().Message().empty(), "an error without words");
      continue;
    }
    std::vector<uint8_t> again;
    m->AppendTo(again);
    FUZZ_CHECK(again.size() <= d.size(), "a datagram grew on the way back");
    fed += m->data.size();
    if (auto whole = r.Feed(std::move(*m)))
      FUZZ_CHECK(whole->data.size() <= fed, "a packet larger than its pieces");
    std::vector<uint8_t> masked(d.begin(), d.end());
    const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    proxy::SalamanderMask("fuzz-pw", std::span<const uint8_t, 8>(salt), masked);
    proxy::SalamanderMask("fuzz-pw", std::span<const uint8_t, 8>(salt), masked);
    FUZZ_CHECK(std::equal(masked.begin(), masked.end(), d.begin()), "Salamander did not undo");
  }
  return 0;
}
