// The replay window and cryptokey routing, against tables of cases.
#include <gtest/gtest.h>

#include "lib/awg/allowed_ips.h"
#include "lib/awg/keypair.h"

namespace awg {
namespace {

// Runs all steps through one filter. Each result depends on the counters accepted before it, so
// the order of the table matters.
TEST(ReplayFilter, Window) {
  constexpr uint64_t W = ReplayFilter::kWindowSize;
  constexpr uint64_t kLimit = uint64_t{1} << 62;
  struct Step {
    uint64_t counter;
    bool fresh;
  };
  // From the replay tests of wireguard-go and the kernel, in order.
  const Step steps[] = {
      {0, true},           {1, true},          {1, false},
      {9, true},           {8, true},          {7, true},
      {7, false},          {W, true},          {W - 1, true},
      {W - 1, false},      {W - 2, true},      {2, true},
      {2, false},          {W + 16, true},     {3, false},
      {W + 16, false},     {W * 4, true},      {W * 4 - (W - 1), true},
      {10, false},         {W * 4 - W, true},  {W * 4 - (W + 1), false},
      {W * 4 + 1, true},   {kLimit - 1, true}, {kLimit, false},
      {kLimit + 1, false}, {kLimit - 2, true},
  };
  ReplayFilter f;
  for (size_t i = 0; i < std::size(steps); i++)
    EXPECT_EQ(f.ValidateCounter(steps[i].counter, kLimit), steps[i].fresh) << "step " << i;
  // Without the reset, counter 0 would be far behind the window and refused.
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(0, kLimit));
}

TEST(ReplayFilter, EveryCounterOfAWindowOnce) {
  ReplayFilter f;
  for (uint64_t c = 1; c <= ReplayFilter::kWindowSize; c++)
    ASSERT_TRUE(f.ValidateCounter(c, 1ull << 60));
  // The highest counter is now kWindowSize, so even 1 is still inside the window and must be
  // refused as a duplicate, not for its age.
  for (uint64_t c = 1; c <= ReplayFilter::kWindowSize; c++)
    ASSERT_FALSE(f.ValidateCounter(c, 1ull << 60));
}

TEST(AllowedIPs, LongestPrefixWins) {
  // Peers are only compared by address here, never used.
  auto p1 = std::shared_ptr<Peer>(reinterpret_cast<Peer*>(1), [](Peer*) {});
  // The deleter does nothing, because the pointer values 1 and 2 are not real objects.
  auto p2 = std::shared_ptr<Peer>(reinterpret_cast<Peer*>(2), [](Peer*) {});
  AllowedIPs t;
  t.Insert(*ParsePrefix("0.0.0.0/0"), p1);
  t.Insert(*ParsePrefix("10.0.0.0/8"), p2);
  t.Insert(*ParsePrefix("10.1.2.0/24"), p1);
  t.Insert(*ParsePrefix("10.1.2.128/25"), p2);
  t.Insert(*ParsePrefix("::/0"), p2);
  t.Insert(*ParsePrefix("fd00::/8"), p1);
  t.Insert(*ParsePrefix("fd00::7/128"), p2);
  struct Case {
    const char* addr;
    Peer* want;
  };
  const Case cases[] = {
      {"8.8.8.8", p1.get()},    {"10.9.9.9", p2.get()},    {"10.1.2.3", p1.get()},
      {"10.1.2.200", p2.get()}, {"2001:db8::1", p2.get()}, {"fd12::1", p1.get()},
      {"fd00::7", p2.get()},    {"fd00::8", p1.get()},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Lookup(*ParseAddr(c.addr)).get(), c.want) << c.addr;

  t.RemoveByPeer(p2.get());
  EXPECT_EQ(t.Lookup(*ParseAddr("10.9.9.9")).get(), p1.get());
  EXPECT_EQ(t.Lookup(*ParseAddr("2001:db8::1")), nullptr);
  t.Remove(*ParsePrefix("0.0.0.0/0"), p2.get());  // not p2's: stays
  EXPECT_EQ(t.Lookup(*ParseAddr("8.8.8.8")).get(), p1.get());
  EXPECT_EQ(t.EntriesForPeer(p1.get()).size(), 3u);
}

TEST(NetAddr, Parsing) {
  EXPECT_EQ(ParseAddrPort("1.2.3.4:5")->ToString(), "1.2.3.4:5");
  EXPECT_EQ(ParseAddrPort("[::1]:51820")->ToString(), "[::1]:51820");
  // A port is required and must fit 16 bits; brackets are required for IPv6 and refused for IPv4.
  for (const char* bad : {"1.2.3.4", "::1:5", "[1.2.3.4]:5", "1.2.3.4:", "1.2.3.4:65536", "[::1]",
                          "a.b.c.d:1", "1.2.3.4:5x", "[fe80::1%eth0]:1"})
    EXPECT_FALSE(ParseAddrPort(bad)) << bad;
  // The length must be present, within 32 or 128 bits, and without a leading zero.
  for (const char* bad : {"1.2.3.4", "1.2.3.4/", "1.2.3.4/33", "::/129", "1.2.3.4/08", "x/1"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
}

}  // namespace
}  // namespace awg
