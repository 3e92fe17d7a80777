/*
 * Checks the address rewrite, the question key and the answer cache without sockets or a tunnel.
 * The helpers build DNS messages byte by byte, so a case can carry flags, counts or cuts that a
 * normal encoder would refuse. Cache tests pass in the time of a manual clock, which lets them
 * step to the exact second an entry expires.
 */
#include "internal/tun/vdns.h"

#include <gtest/gtest.h>

namespace jux::tun {
namespace {

// DNS integers are big-endian, so the high byte goes first.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Writes each label after its length, then a zero: "a.example" becomes 1, a, 7, example, 0. An
// empty name or "." gives the zero alone, and a trailing dot changes nothing.
void putName(std::vector<uint8_t>& b, std::string_view name) {
  while (!name.empty() && name != ".") {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  b.push_back(0);
}

// qd sets the count in the header and also how many times the question is written, so 0 and 2 give
// well-formed messages that dnsQuestion must still turn down.
std::vector<uint8_t> query(uint16_t id, std::string_view name, uint16_t type = 1,
                           uint16_t flags = 0x0100, uint16_t qd = 1) {
  std::vector<uint8_t> b;
  put16(b, id);
  put16(b, flags);
  put16(b, qd);
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  for (uint16_t i = 0; i < qd; i++) {
    putName(b, name);
    put16(b, type);
    put16(b, 1);
  }
  return b;
}

// An answer to query(id, name) with A records of the given TTLs.
std::vector<uint8_t> answer(uint16_t id, std::string_view name, std::vector<uint32_t> ttls,
                            uint16_t flags = 0x8180) {
  std::vector<uint8_t> b;
  put16(b, id);
  put16(b, flags);
  put16(b, 1);
  put16(b, static_cast<uint16_t>(ttls.size()));
  put16(b, 0);
  put16(b, 0);
  putName(b, name);
  put16(b, 1);
  put16(b, 1);
  uint8_t n = 1;
  for (uint32_t ttl : ttls) {
    // A compression pointer to offset 12, where the question's name starts right after the header.
    put16(b, 0xC00C);
    put16(b, 1);
    put16(b, 1);
    // The 32-bit TTL goes out as two halves: 86400 is 0x00015180, written as 0x0001 and 0x5180.
    put16(b, static_cast<uint16_t>(ttl >> 16));
    put16(b, static_cast<uint16_t>(ttl));
    put16(b, 4);
    b.insert(b.end(), {10, 0, 0, n++});
  }
  return b;
}

base::IPAddr ip(std::string_view s) { return *base::ParseAddr(s); }

TEST(DNSRewriteTest, Cases) {
  base::IPAddr virt = ip("198.18.0.2");
  // The last two rows turn rewriting off. Port 853 on the virtual address is then left unmatched
  // instead of refused.
  struct {
    base::IPAddr virt;
    std::string up;
    std::string dst;
    uint16_t port;
    bool matched, refuse;
  } cases[] = {
      {virt, "1.1.1.1:53", "198.18.0.2", 53, true, false},
      {virt, "1.1.1.1:53", "::ffff:198.18.0.2", 53, true, false},
      {virt, "1.1.1.1:53", "198.18.0.2", 853, true, true},
      {virt, "1.1.1.1:53", "198.18.0.2", 443, true, true},
      {virt, "1.1.1.1:53", "198.18.0.3", 53, false, false},
      {virt, "", "198.18.0.2", 853, false, false},
      {base::IPAddr(), "1.1.1.1:53", "198.18.0.2", 53, false, false},
  };
  for (const auto& c : cases) {
    auto r = dnsRewriteFor(c.virt, c.up, base::AddrPort(ip(c.dst), c.port));
    EXPECT_EQ(r.matched, c.matched) << c.dst << ":" << c.port;
    EXPECT_EQ(r.refuse, c.refuse) << c.dst << ":" << c.port;
    // A refused or unmatched result must leave upstream empty, so it cannot be mistaken for a
    // destination.
    EXPECT_EQ(r.upstream, c.matched && !c.refuse ? c.up : "") << c.dst << ":" << c.port;
  }
}

TEST(DNSQuestionTest, KeyAndValidity) {
  auto q = dnsQuestion(query(0xBEEF, "WWW.Example.com", 28));
  EXPECT_TRUE(q.valid);
  EXPECT_EQ(q.id, 0xBEEF);
  EXPECT_EQ(q.key, "www.example.com./AAAA");
  // A type without a name of its own still needs a distinct key, or its answers would mix with
  // those of other types.
  EXPECT_EQ(dnsQuestion(query(1, "a.example", 99)).key, "a.example./TYPE99");

  auto cut = query(1, "a.example");
  // Leaves only the first byte of the type, while the header still promises one full question.
  cut.resize(cut.size() - 3);
  std::vector<std::vector<uint8_t>> bad = {
      query(1, "a.example", 1, 0x8180),     // a response
      query(1, "a.example", 1, 0x2100),     // opcode 4 (notify)
      query(1, "a.example", 1, 0x0100, 2),  // two questions
      query(1, "a.example", 1, 0x0100, 0),  // none
      cut,
      {0, 1, 1, 0},
  };
  for (size_t i = 0; i < bad.size(); i++) EXPECT_FALSE(dnsQuestion(bad[i]).valid) << "case " << i;
  // A compression loop in the question is damage, not a hang.
  std::vector<uint8_t> loop = query(1, "", 1);
  // Keeps the bare header, so the name added next sits at offset 12 and points to offset 12, that
  // is, to itself.
  loop.resize(12);
  loop.insert(loop.end(), {0xC0, 12, 0, 1, 0, 1});
  EXPECT_FALSE(dnsQuestion(loop).valid);
}

TEST(DNSCacheTest, ServesWithTheQuerysIDUntilExpiry) {
  base::ManualClock clock;
  dnsCache c;
  c.store(query(7, "a.example"), answer(7, "a.example", {300, 60}), clock.Now());
  ASSERT_EQ(c.size(), 1u);

  auto q2 = query(0x4242, "A.EXAMPLE");
  auto hit = c.lookup(q2, clock.Now());
  ASSERT_TRUE(hit);
  // The expected name is in lower case although the query was in upper case: everything after the
  // ID is sent as it was stored.
  auto want = answer(0x4242, "a.example", {300, 60});
  EXPECT_EQ(*hit, want);                                           // TTLs as stored
  EXPECT_FALSE(c.lookup(query(8, "a.example", 28), clock.Now()));  // other type

  clock.Advance(base::seconds(59));
  EXPECT_TRUE(c.lookup(q2, clock.Now()));
  // At exactly 60 seconds the entry counts as expired, and the failed lookup is what removes it,
  // hence the size of 0 below.
  clock.Advance(base::seconds(1));  // the smallest TTL
  EXPECT_FALSE(c.lookup(q2, clock.Now()));
  EXPECT_EQ(c.size(), 0u);

  c.store(query(7, "a.example"), answer(7, "a.example", {300}), clock.Now());
  c.Flush();
  EXPECT_FALSE(c.lookup(q2, clock.Now()));
}

TEST(DNSCacheTest, LifetimeIsClamped) {
  base::ManualClock clock;
  dnsCache c;
  c.store(query(1, "short.example"), answer(1, "short.example", {0}), clock.Now());
  c.store(query(1, "long.example"), answer(1, "long.example", {86400}), clock.Now());
  // The steps add up to 4, 5, 3599 and 3600 seconds, one second before and then exactly at each
  // bound. TTL 0 is held for 5 seconds and TTL 86400 for 3600.
  clock.Advance(base::seconds(4));
  EXPECT_TRUE(c.lookup(query(2, "short.example"), clock.Now()));
  clock.Advance(base::seconds(1));
  EXPECT_FALSE(c.lookup(query(2, "short.example"), clock.Now()));
  clock.Advance(base::seconds(3594));
  EXPECT_TRUE(c.lookup(query(2, "long.example"), clock.Now()));
  clock.Advance(base::seconds(1));
  EXPECT_FALSE(c.lookup(query(2, "long.example"), clock.Now()));
}

TEST(DNSCacheTest, StoresOnlyCleanAnswers) {
  auto cut = answer(1, "a.example", {300});
  // Takes two bytes off the last address while its length field still says four, so parsing fails.
  cut.resize(cut.size() - 2);
  struct {
    const char* what;
    std::vector<uint8_t> q, a;
  } cases[] = {
      {"other ID", query(1, "a.example"), answer(2, "a.example", {300})},
      {"error code", query(1, "a.example"), answer(1, "a.example", {300}, 0x8183)},
      {"truncated", query(1, "a.example"), answer(1, "a.example", {300}, 0x8380)},
      {"no records", query(1, "a.example"), answer(1, "a.example", {})},
      {"not a response", query(1, "a.example"), answer(1, "a.example", {300}, 0x0180)},
      {"cut off", query(1, "a.example"), cut},
      {"bad query", query(1, "a.example", 1, 0x0100, 2), answer(1, "a.example", {300})},
      {"short", query(1, "a.example"), {0, 1, 0x81, 0x80}},
  };
  base::ManualClock clock;
  for (const auto& c : cases) {
    // A fresh cache for each case keeps a wrongly stored answer from failing the cases after it.
    dnsCache cache;
    cache.store(c.q, c.a, clock.Now());
    EXPECT_EQ(cache.size(), 0u) << c.what;
  }
}

TEST(DNSCacheTest, FullCacheTrims) {
  base::ManualClock clock;
  dnsCache c;
  for (int i = 0; i < 2000; i++) {
    std::string name = "n" + std::to_string(i) + ".example";
    // The first ten names last 5 seconds and are expired after the 10-second step; the rest have
    // 290 seconds left.
    c.store(query(1, name), answer(1, name, {i < 10 ? 5u : 300u}), clock.Now());
  }
  ASSERT_EQ(c.size(), 2000u);
  clock.Advance(base::seconds(10));
  c.store(query(1, "new.example"), answer(1, "new.example", {300}), clock.Now());
  // The size is 1990 or 1991, depending on whether the first entry dropped was a fresh one or one
  // of the ten expired. The map's order is unspecified, so the test checks only a range.
  EXPECT_LT(c.size(), 2000u);
  EXPECT_GE(c.size(), 1000u);
  EXPECT_TRUE(c.lookup(query(2, "new.example"), clock.Now()));
  for (int i = 0; i < 10; i++) {
    std::string name = "n" + std::to_string(i) + ".example";
    EXPECT_FALSE(c.lookup(query(2, name), clock.Now())) << name;
  }
}

}  // namespace
}  // namespace jux::tun
