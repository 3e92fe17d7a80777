/*
 * Exercises the DNS name table, the flow records and the visit history through their public calls.
 * The name tests build raw DNS messages with the small writer below, pass them to learn, and read
 * the result back with of and size. The flow and history tests make records through makeConn with
 * times counted in seconds from one fixed base, so expected values are exact. The history tests
 * work on their own object, except the last, which uses the process-wide one and leaves it empty.
 */
#include "internal/tun/visits.h"

#include <gtest/gtest.h>

namespace jux::tun {
namespace {

// A small DNS message writer for the tests.
struct rr {
  uint16_t type;
  std::vector<uint8_t> rdata;
};

// Writes name as labels, each behind its length byte, and closes with a zero byte: "a.example."
// becomes 1, "a", 7, "example", 0. With a trailing dot, name runs empty and the loop condition
// ends it.
void visitPutName(std::vector<uint8_t>& b, std::string_view name) {
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    // Without a trailing dot the last label ends here. Going on would add 1 to npos, which wraps
    // to 0, and the same label would be written again without end.
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  b.push_back(0);
}

void visitPut16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> message(bool response, std::vector<std::string> questions,
                             std::vector<rr> answers) {
  std::vector<uint8_t> b;
  visitPut16(b, 0x1234);
  // 0x8180 has the response bit (0x8000) set; 0x0100 is a query.
  visitPut16(b, response ? 0x8180 : 0x0100);
  visitPut16(b, static_cast<uint16_t>(questions.size()));
  visitPut16(b, static_cast<uint16_t>(answers.size()));
  visitPut16(b, 0);
  visitPut16(b, 0);
  for (const auto& q : questions) {
    visitPutName(b, q);
    visitPut16(b, 1);
    visitPut16(b, 1);
  }
  for (const auto& a : answers) {
    // The two top bits mark a compression pointer and the rest is offset 12, just past the six
    // 16-bit header fields. With no question, the offset lands on the first record itself.
    visitPut16(b, 0xC00C);  // the first question's name
    visitPut16(b, a.type);
    visitPut16(b, 1);
    // The TTL is one 32-bit field, written as a high half of 0 and a low half of 300 seconds.
    visitPut16(b, 0);
    visitPut16(b, 300);
    visitPut16(b, static_cast<uint16_t>(a.rdata.size()));
    b.insert(b.end(), a.rdata.begin(), a.rdata.end());
  }
  return b;
}

rr aRec(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {1, {a, b, c, d}}; }

base::IPAddr visitIp(std::string_view s) { return *base::ParseAddr(s); }

// The name is expected in lower case and without its final dot. The CNAME record (type 5) carries
// no address, so four records give a size of 3, and an IPv4-mapped lookup finds the plain IPv4
// entry.
TEST(NamesTest, LearnsAddressesOfAnAnswer) {
  std::vector<uint8_t> cname;
  visitPutName(cname, "cdn.example.net.");
  // The bytes not listed are zero, so setting the last to 1 gives 2001:db8::1.
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  names n;
  n.learn(
      message(true, {"WWW.Example.COM."},
              {{5, cname}, aRec(10, 0, 0, 1), aRec(10, 0, 0, 2), {28, {v6.begin(), v6.end()}}}));
  EXPECT_EQ(n.of(visitIp("10.0.0.1")), "www.example.com");
  EXPECT_EQ(n.of(visitIp("10.0.0.2")), "www.example.com");
  EXPECT_EQ(n.of(visitIp("::ffff:10.0.0.2")), "www.example.com");
  EXPECT_EQ(n.of(visitIp("2001:db8::1")), "www.example.com");
  EXPECT_EQ(n.of(visitIp("10.0.0.3")), "");
  EXPECT_EQ(n.size(), 3u);
}

TEST(NamesTest, TeachesNothingFromBadMessages) {
  auto good = message(true, {"a.example."}, {aRec(10, 0, 0, 1)});
  std::vector<uint8_t> cut(good.begin(), good.end() - 2);  // the last record is cut off
  std::vector<std::vector<uint8_t>> cases = {
      message(false, {"a.example."}, {aRec(10, 0, 0, 1)}),  // a query
      message(true, {}, {aRec(10, 0, 0, 1)}),               // no question
      cut,
      {0x12, 0x34, 0x81},  // no whole header
      {},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    names n;
    n.learn(cases[i]);
    EXPECT_EQ(n.size(), 0u) << "case " << i;
    EXPECT_EQ(n.of(visitIp("10.0.0.1")), "") << "case " << i;
  }
}

TEST(NamesTest, FullTableStartsAgain) {
  names n;
  for (int i = 0; i < 4096; i++)
    n.learn(message(true, {"x.example."},
                    {aRec(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i))}));
  ASSERT_EQ(n.size(), 4096u);
  // This address is new and the table is full, so the store starts a table that holds it alone.
  n.learn(message(true, {"y.example."}, {aRec(10, 2, 0, 0)}));
  EXPECT_EQ(n.size(), 1u);
  EXPECT_EQ(n.of(visitIp("10.2.0.0")), "y.example");
  EXPECT_EQ(n.of(visitIp("10.1.0.0")), "");
}

base::Time at(int s) { return base::Time(std::chrono::seconds(1'700'000'000 + s)); }

Conn conn(std::string host, std::string addr, uint16_t port, int since, uint64_t up = 0,
          uint64_t down = 0) {
  // The last argument stands in as the opening time only when that is zero, which at(since) is not
  // for the small offsets used here.
  return makeConn("tcp", "node", std::move(host), base::AddrPort(visitIp(addr), port), at(since),
                  up, down, at(9999));
}

TEST(ConnTest, MakeAndSort) {
  Conn c = makeConn("udp", "direct", "", base::AddrPort(visitIp("::ffff:1.2.3.4"), 443),
                    base::Time{}, 5, 6, at(7));
  EXPECT_EQ(c.Addr, "1.2.3.4");
  EXPECT_EQ(c.Since, at(7));  // no opening time: now
  std::vector<Conn> l = {conn("a", "1.1.1.1", 1, 10), conn("b", "1.1.1.1", 1, 30),
                         conn("c", "1.1.1.1", 1, 20)};
  sortConns(l);
  EXPECT_EQ(l[0].Host, "b");
  EXPECT_EQ(l[1].Host, "c");
  EXPECT_EQ(l[2].Host, "a");
}

TEST(HistoryTest, CountsFlowsAndBytesOfClosedAndLive) {
  history h;
  Conn first = conn("a.example", "10.0.0.1", 443, 10, 100, 1000);
  Conn second = conn("a.example", "10.0.0.1", 443, 20, 7, 70);
  // The host is part of the key, so this flow gets its own entry although address and port match
  // the others.
  Conn other = conn("", "10.0.0.1", 443, 15, 1, 1);  // opened before its name was learned
  h.noteOpen(first);
  h.noteOpen(other);
  h.noteOpen(second);
  h.noteClose(first, at(25));

  // The closed flow left 100 and 1000 bytes in the entry and the live one adds 7 and 70, hence 107
  // and 1070. Last is 25, from the close, as the second flow opened earlier, at 20.
  auto v = h.with({second, other});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Host, "a.example");
  EXPECT_EQ(v[0].Count, 2);
  EXPECT_EQ(v[0].First, at(10));
  EXPECT_EQ(v[0].Last, at(25));
  EXPECT_EQ(v[0].Up, 107u);
  EXPECT_EQ(v[0].Down, 1070u);
  EXPECT_EQ(v[1].Host, "");
  EXPECT_EQ(v[1].Count, 1);

  // A close before the latest opening does not move Last back.
  h.noteClose(other, at(1));
  EXPECT_EQ(h.with({})[1].Last, at(15));
  // A live flow without an entry is not shown.
  EXPECT_EQ(h.with({conn("b", "10.0.0.9", 80, 1, 5, 5)}).size(), 2u);
}

TEST(HistoryTest, ClearLosesTheBytesOfFlowsStillOpen) {
  history h;
  Conn old = conn("a", "10.0.0.1", 80, 1, 10, 10);
  h.noteOpen(old);
  h.clear();
  // A live flow only adds bytes to an entry that exists; it does not bring a cleared one back.
  EXPECT_TRUE(h.with({old}).empty());
  h.noteClose(old, at(5));
  EXPECT_EQ(h.size(), 0u);

  // A newer flow of the same key makes the entry again; the old one's close
  // then counts.
  h.noteOpen(conn("a", "10.0.0.1", 80, 6));
  h.noteClose(old, at(7));
  auto v = h.with({});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Count, 1);
  EXPECT_EQ(v[0].Up, 10u);
  EXPECT_EQ(v[0].Last, at(7));
}

TEST(HistoryTest, FullHistoryDropsTheOldestQuarter) {
  history h;
  // Ports 1 to 2000 make the keys distinct, and the entry of step i has its Last at second i.
  for (int i = 0; i < 2000; i++) h.noteOpen(conn("", "10.0.0.1", static_cast<uint16_t>(i + 1), i));
  ASSERT_EQ(h.size(), 2000u);
  h.noteOpen(conn("", "10.0.0.2", 1, 5000));
  // The 2001st key first pushes out a quarter of the table: 2000 - 500 + 1 = 1501.
  EXPECT_EQ(h.size(), 1501u);
  auto v = h.with({});
  EXPECT_EQ(v.front().Addr, "10.0.0.2");
  EXPECT_EQ(v.back().Last, at(500));  // 0..499 went
}

TEST(HistoryTest, ProcessHistoryClears) {
  // Checking only for a non-empty list keeps this independent of what else the shared history may
  // hold.
  noteOpen(conn("p", "10.9.9.9", 1, 1));
  EXPECT_FALSE(HistoryWith({}).empty());
  ClearHistory();
  EXPECT_TRUE(HistoryWith({}).empty());
}

}  // namespace
}  // namespace jux::tun
