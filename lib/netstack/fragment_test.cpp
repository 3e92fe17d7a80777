/*
 * Tests the reassembler on lists of pieces, then its time-out and byte limit, and last feeds what
 * Fragment produces back into Add. Times are computed from kT0 and passed in, so nothing waits.
 * Payloads follow a seeded byte pattern, so parts joined in the wrong order don't compare equal.
 */
#include "lib/netstack/fragment.h"

#include <gtest/gtest.h>

#include "lib/netstack/wire/ipv4.h"
#include "lib/netstack/wire/ipv6.h"

namespace netstack {
namespace {

// 31 is odd, so the pattern repeats only after 256 bytes; a shift by a multiple of 256 would go
// unseen.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 31 + seed);
  return b;
}

const FragmentKey kKey{Address::V4(10, 0, 0, 1), Address::V4(10, 0, 0, 2), 7, 17};
const base::Time kT0 = base::Time{} + base::seconds(1000);

struct Piece {
  uint32_t off, len;
  bool more;
};

TEST(Reassembler, PutsFragmentsTogetherOrDropsTheDatagram) {
  auto data = Bytes(3000, 1);
  // In "beyond the end" the last piece stops at 2408, within the total of 3000, and is dropped for
  // overlapping the part at 2400. In "odd size with more" 1201 is refused as no multiple of 8, so
  // the second piece waits alone.
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool whole;
  } cases[] = {
      {"in order", {{0, 1200, true}, {1200, 1200, true}, {2400, 600, false}}, true},
      {"last first", {{2400, 600, false}, {0, 1200, true}, {1200, 1200, true}}, true},
      {"a repeat",
       {{0, 1200, true}, {0, 1200, true}, {1200, 1200, true}, {2400, 600, false}},
       true},
      {"a hole", {{0, 1200, true}, {2400, 600, false}}, false},
      {"overlap", {{0, 1200, true}, {1192, 1208, true}, {2400, 600, false}}, false},
      {"odd size with more", {{0, 1201, true}, {1201, 1799, false}}, false},
      {"beyond the end", {{2400, 600, false}, {0, 1200, true}, {1200, 1208, true}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reassembler r(1 << 20, base::seconds(30));
    std::optional<std::vector<uint8_t>> out;
    for (const auto& p : tc.pieces) {
      std::vector<uint8_t> d(p.len);
      for (uint32_t i = 0; i < p.len; i++) d[i] = (p.off + i < data.size()) ? data[p.off + i] : 0;
      auto got = r.Add(kKey, p.off, p.more, d, kT0);
      if (got) out = got;
    }
    EXPECT_EQ(out.has_value(), tc.whole);
    if (out) {
      EXPECT_EQ(*out, data);
    }
    // Cases that fail can leave bytes behind: after the overlap drop, the piece at 2400 opens a
    // fresh entry of 600.
    if (tc.whole) {
      EXPECT_EQ(r.Bytes(), 0u);
    }
  }
}

TEST(Reassembler, TimeOutAndMemoryLimit) {
  auto d = Bytes(800, 2);
  Reassembler r(2000, base::seconds(30));
  ASSERT_FALSE(r.Add(kKey, 0, true, d, kT0));
  // The rest comes too late: the first part has gone.
  ASSERT_FALSE(r.Add(kKey, 800, false, d, kT0 + base::seconds(31)));
  EXPECT_EQ(r.Datagrams(), 1u);  // only the late part waits
  EXPECT_EQ(r.Bytes(), 800u);
  // A second datagram beyond the limit pushes the older one out.
  FragmentKey k2 = kKey;
  k2.ident = 8;
  // The late part is 1 second old here, so it has not expired, and 800 + 800 still fits in 2000.
  ASSERT_FALSE(r.Add(k2, 0, true, d, kT0 + base::seconds(32)));
  // This would make 2400, so the older datagram goes and 1600 bytes remain.
  ASSERT_FALSE(r.Add(k2, 800, true, d, kT0 + base::seconds(32)));
  EXPECT_LE(r.Bytes(), 2000u);
  EXPECT_EQ(r.Datagrams(), 1u);
  auto whole = r.Add(k2, 1600, false, std::span(d).first(100), kT0 + base::seconds(33));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1700u);
  EXPECT_EQ(r.Bytes(), 0u);
  // A datagram larger than the limit never waits.
  Reassembler small(1000, base::seconds(30));
  ASSERT_FALSE(small.Add(kKey, 0, true, d, kT0));
  // 800 + 800 is over 1000 and there is no other datagram to evict, so this one is dropped itself.
  ASSERT_FALSE(small.Add(kKey, 800, false, d, kT0));
  EXPECT_EQ(small.Bytes(), 0u);
}

TEST(Fragment, SplitsToTheMtuAndReassemblesWhole) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
    auto payload = Bytes(65000, 3);
    size_t hl = v6 ? 40 : 20;
    Packet p(hl + payload.size());
    if (v6) {
      wire::Ipv6Repr ip{*Address::Parse("fd00::1"), *Address::Parse("fd00::2"), 17, 64,
                        payload.size()};
      ip.Emit(p);
    } else {
      wire::Ipv4Repr ip;
      ip.src = Address::V4(10, 0, 0, 1);
      ip.dst = Address::V4(10, 0, 0, 2);
      ip.protocol = 17;
      ip.ident = 99;
      ip.dont_frag = false;
      ip.payload_len = payload.size();
      ip.Emit(p);
    }
    std::copy(payload.begin(), payload.end(), p.begin() + hl);
    auto frags = Fragment(p, 1420, 1234);
    // IPv4 carries 1400 bytes a fragment, giving 47; IPv6 has 1372 left after its headers, rounded
    // down to 1368, giving 48.
    ASSERT_GT(frags.size(), 40u);
    Reassembler r(1 << 20, base::seconds(30));
    std::optional<std::vector<uint8_t>> whole;
    for (auto it = frags.rbegin(); it != frags.rend(); ++it) {  // backwards, to be hard
      const Packet& f = *it;
      ASSERT_LE(f.size(), 1420u);
      if (!v6) {
        auto v = wire::Ipv4View::Checked(f);
        ASSERT_TRUE(v);
        ASSERT_TRUE(v->VerifyChecksum());
        // whole is overwritten by each call, so the test passes only if the fragment at offset 0,
        // added last, completes the datagram.
        whole = r.Add(FragmentKey{v->Src(), v->Dst(), v->Ident(), v->Protocol()}, v->FragOffset(),
                      v->MoreFrags(), v->Payload(), kT0);
      } else {
        auto v = wire::Ipv6View::Checked(f);
        ASSERT_TRUE(v);
        ASSERT_EQ(v->NextHeader(), 44);
        auto fh = v->Payload();
        ASSERT_EQ(fh[0], 17);
        uint16_t off = wire::Load16(&fh[2]);
        ASSERT_EQ(wire::Load32(&fh[4]), 1234u);
        // The low bit is the more flag; masking the low three bits leaves the offset in bytes.
        whole = r.Add(FragmentKey{v->Src(), v->Dst(), 1234, 0}, off & 0xfff8, off & 1,
                      fh.subspan(8), kT0);
      }
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, payload);
  }
}

}  // namespace
}  // namespace netstack
