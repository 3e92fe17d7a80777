// What the Vision flow reads of a server: its padding frames (Unpadder) and
// the inner TLS handshake it watches (Detector). The first byte picks the
// reader and the size of the pieces. Odd: the bytes unpad the same whether
// they come whole or in pieces, never into more than came, and frames we
// make of them unpad back to them. Even: the detector's verdicts hang
// together, and a write cut for framing puts itself back together.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz.h"
#include "lib/proxy/vision.h"

namespace {

using proxy::vision::Unpadder;
constexpr proxy::vision::UUID kID = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                     0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

struct Unpadded {
  bool ok;
  std::vector<uint8_t> out;
  Unpadder::State state;
};

Unpadded unpad(std::span<const uint8_t> in, size_t piece) {
  Unpadder u(kID);
  Unpadded r{true, {}, {}};
  while (!in.empty() && r.ok) {
    auto p = in.first(std::min(piece, in.size()));
    in = in.subspan(p.size());
    auto st = u.Feed(p, r.out);
    if (!st) {
      FUZZ_CHECK(!st.error().Message().empty(), "an error without words");
      r.ok = false;
    }
  }
  r.state = u.state();
  return r;
}

void unpadder(std::span<const uint8_t> in, size_t piece) {
  Unpadded whole = unpad(in, in.size() + 1), parts = unpad(in, piece);
  FUZZ_CHECK(whole.ok == parts.ok, "pieces decided otherwise than the whole");
  if (whole.ok) {
    FUZZ_CHECK(whole.out == parts.out && whole.state == parts.state,
               "pieces unpadded otherwise than the whole");
  }
  FUZZ_CHECK(whole.out.size() <= in.size(), "more payload than bytes");

  // Our frames of the input, cut where the input says, unpad to it.
  std::vector<uint8_t> framed;
  size_t at = 0;
  bool first = true;
  while (at < in.size()) {
    size_t n = std::min<size_t>(in.size() - at, 1 + in[at] * 17 % proxy::vision::kMaxContent);
    bool last = at + n == in.size();
    proxy::vision::AppendFrame(framed, first ? &kID : nullptr,
                               last ? proxy::vision::kEnd : proxy::vision::kContinue,
                               in.subspan(at, n), in[at] % 7 * 3);
    first = false;
    at += n;
  }
  if (framed.empty()) return;
  framed.insert(framed.end(), {'t', 'a', 'i', 'l'});
  Unpadded back = unpad(framed, piece);
  FUZZ_CHECK(back.ok && back.state == Unpadder::State::kPlain, "our frames did not unpad");
  std::vector<uint8_t> want(in.begin(), in.end());
  want.insert(want.end(), {'t', 'a', 'i', 'l'});
  FUZZ_CHECK(back.out == want, "our frames unpadded to other bytes");
}

void detector(std::span<const uint8_t> in, size_t piece) {
  proxy::vision::Detector d;
  for (size_t at = 0; at < in.size(); at += piece) d.Feed(in.subspan(at, std::min(piece, in.size() - at)));
  FUZZ_CHECK(!d.SawServerHello() || d.IsTLS(), "a server hello outside TLS");
  FUZZ_CHECK(!d.DirectAllowed() || d.IsTLS13(), "direct copy without TLS 1.3");
  FUZZ_CHECK(!d.IsTLS13() || d.SawServerHello(), "TLS 1.3 without a server hello");

  (void)proxy::vision::IsCompleteApplicationData(in);
  auto parts = proxy::vision::SplitWrite(in);
  std::vector<uint8_t> again;
  for (auto p : parts) {
    FUZZ_CHECK(!p.empty() && p.size() <= proxy::vision::kMaxFrame - 21,
               "a framing cut of no size or past a frame");
    again.insert(again.end(), p.begin(), p.end());
  }
  FUZZ_CHECK(again == std::vector<uint8_t>(in.begin(), in.end()), "a framing cut lost bytes");
}

}  // namespace

FUZZ_ENTRY {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  size_t piece = 1 + (data[0] >> 1);
  if (data[0] & 1) {
    unpadder(in, piece);
  } else {
    detector(in, piece);
  }
  return 0;
}
