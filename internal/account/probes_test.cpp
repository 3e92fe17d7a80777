/*
 * Runs both probes against a loopback server that stands in for the remote end. The dialer from
 * ProbeTest::to notes the requested address and connects to that server instead, so a test can
 * check both where a probe wanted to go and which bytes it sent. Limits run on a manual clock and
 * expire when a test advances it. Each OneShot serves a single connection, and its reply callback
 * decides whether the answer is whole, cut short or absent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "lib/netio/socket.h"

namespace jux::account {
namespace {

// A loopback server that records what one connection sent and answers it.
class OneShot {
 public:
  using Reply = std::function<void(netio::Conn&, const std::string& got)>;
  // Reads until expect bytes have arrived or the client stops, publishes them for Got(), then
  // calls reply. Got() stays empty until then, which lets a test wait for the request to be in.
  OneShot(size_t expect, Reply reply) {
    l_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    t_ = std::thread([this, expect, reply] {
      auto c = l_->Accept(base::Context::Background());
      if (!c) return;
      std::string got;
      uint8_t buf[512];
      while (got.size() < expect) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      {
        std::lock_guard lock(mu_);
        got_ = got;
      }
      reply(**c, got);
      // Hold the connection until the client closes it.
      while (true) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
      }
    });
  }
  ~OneShot() {
    l_->Close();
    // The server thread ends once its connection is closed, so a probe has to return before its
    // OneShot is destroyed.
    t_.join();
  }
  std::string Address() const { return l_->Addr().address; }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::unique_ptr<netio::Listener> l_;
  std::thread t_;
  // Guards got_, written by the server thread and read by the test's.
  std::mutex mu_;
  std::string got_;
};

void send(netio::Conn& c, std::string_view s) {
  (void)c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// A bare 12-byte DNS header with zero counts, behind its two-byte length; 12 fits the low byte, so
// the high one is zero.
std::string framedAnswer(uint16_t id, uint8_t flagsHigh, uint8_t flagsLow) {
  std::string msg = {
      char(id >> 8), char(id & 0xFF), char(flagsHigh), char(flagsLow), 0, 0, 0, 0, 0, 0, 0, 0};
  return std::string{char(0), char(msg.size())} + msg;
}

class ProbeTest : public ::testing::Test {
 protected:
  // The installed clock is a member of the fixture, so TearDown must detach it before the fixture
  // goes away.
  void SetUp() override { SetClock(&clock_); }
  void TearDown() override { SetClock(nullptr); }
  // Dials every address to the server, remembering what was asked for.
  DialFunc to(const std::string& server) {
    return [this, server](const base::Context& ctx, std::string_view network,
                          std::string_view address) {
      // dialed_ has no lock, so tests read it only while no probe is running.
      dialed_.push_back(std::string(network) + " " + std::string(address));
      return netio::Dial(ctx, "tcp", server);
    };
  }
  base::ManualClock clock_;
  std::vector<std::string> dialed_;
  const base::Context bg_ = base::Context::Background();
};

TEST_F(ProbeTest, FilterAddressesAndTheQueryBytes) {
  EXPECT_EQ(DNSFilterAddr(0), "");
  EXPECT_EQ(DNSFilterAddr(64), "");
  EXPECT_EQ(DNSFilterAddr(1), std::string(JUX_DNS_FILTER_PREFIX_TEST) + ".2");
  EXPECT_EQ(DNSFilterAddr(63), std::string(JUX_DNS_FILTER_PREFIX_TEST) + ".64");
  // A mask outside the range must fail before dialing, hence the check that dialed_ is still
  // empty.
  EXPECT_FALSE(ProbeDNSFilter(bg_, to("127.0.0.1:1"), 0));
  EXPECT_FALSE(ProbeDNSFilter(bg_, to("127.0.0.1:1"), 64));
  EXPECT_TRUE(dialed_.empty());

  std::string name = JUX_SITE_PRIMARY_DOMAIN_TEST;
  std::string qname;
  // Encodes the name as length-prefixed labels: "a.bc" becomes 1, a, 2, b, c. The zero byte that
  // ends a DNS name is the first of the five appended below.
  for (size_t start = 0; start < name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    qname += char(dot - start) + name.substr(start, dot - start);
    start = dot + 1;
  }
  // 0x0C5E is 3166, the probe's ID. The explicit lengths 12 and 5 are needed because the bytes
  // contain zeros, where a plain C string would end.
  std::string query = std::string("\x0C\x5E\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + qname +
                      std::string("\x00\x00\x01\x00\x01", 5);
  std::string framed = std::string{char(0), char(query.size())} + query;
  OneShot s(framed.size(),
            [](netio::Conn& c, const std::string&) { send(c, framedAnswer(3166, 0x81, 0x05)); });
  EXPECT_TRUE(ProbeDNSFilter(bg_, to(s.Address()), 5));  // a refusal is still an answer
  EXPECT_EQ(s.Got(), framed);
  ASSERT_EQ(dialed_.size(), 1u);
  EXPECT_EQ(dialed_[0], "tcp " + std::string(JUX_DNS_FILTER_PREFIX_TEST) + ".6:53");
}

TEST_F(ProbeTest, FilterAnswersThatDoNotCount) {
  // The last case announces 32 bytes (0x0020) but sends two, so reading the full answer fails once
  // the server closes.
  struct Case {
    std::string answer;
    bool ok;
  } cases[] = {
      {framedAnswer(3166, 0x81, 0x80), true},
      {framedAnswer(3166, 0x01, 0x80), false},  // the response bit clear
      {framedAnswer(3167, 0x81, 0x80), false},
      {std::string("\x00\x20\x0C\x5E", 4), false},  // cut short
  };
  for (const auto& c : cases) {
    OneShot s(1, [&](netio::Conn& conn, const std::string&) {
      send(conn, c.answer);
      conn.Close();  // a short answer then ends, not hangs
    });
    EXPECT_EQ(ProbeDNSFilter(bg_, to(s.Address()), 7), c.ok);
  }
}

TEST_F(ProbeTest, ASilentResolverEndsAtTheLimit) {
  OneShot s(1, [](netio::Conn&, const std::string&) {});
  std::atomic<bool> done{false};
  bool result = true;
  std::thread t([&] {
    result = ProbeDNSFilter(bg_, to(s.Address()), 7);
    done = true;
  });
  while (s.Got().empty()) std::this_thread::yield();
  EXPECT_FALSE(done);
  // The query has reached the server, so the probe's deadline was already taken from the manual
  // clock. Advancing before that could set the deadline after the jump, and the join would hang.
  clock_.Advance(std::chrono::milliseconds(2500));
  t.join();
  EXPECT_FALSE(result);
}

TEST_F(ProbeTest, ExitIPv6) {
  const std::string request =
      "HEAD / HTTP/1.1\r\nHost: [2606:4700:4700::1111]\r\nConnection: close\r\n\r\n";
  {
    OneShot s(request.size(), [](netio::Conn& c, const std::string&) {
      send(c, "HTTP/1.1 400 Bad Request\r\n\r\n");
      c.Close();
    });
    EXPECT_TRUE(ProbeExitIPv6(bg_, to(s.Address())));
    EXPECT_EQ(s.Got(), request);
    EXPECT_EQ(dialed_.back(), "tcp [2606:4700:4700::1111]:80");
  }
  {
    // Seven bytes: the "HTTP/" prefix matches, but the probe wants at least 8.
    OneShot s(request.size(), [](netio::Conn& c, const std::string&) {
      send(c, "HTTP/1.");
      c.Close();
    });
    EXPECT_FALSE(ProbeExitIPv6(bg_, to(s.Address())));
  }
  {
    // Sends five bytes and stays open, so the probe keeps reading until the 4-second limit closes
    // its connection, and what it has is too short to count.
    OneShot s(request.size(), [](netio::Conn& c, const std::string&) { send(c, "HTTP/"); });
    bool result = true;
    std::thread t([&] { result = ProbeExitIPv6(bg_, to(s.Address())); });
    while (s.Got().empty()) std::this_thread::yield();
    clock_.Advance(std::chrono::seconds(4));
    t.join();
    EXPECT_FALSE(result);
  }
}

}  // namespace
}  // namespace jux::account
