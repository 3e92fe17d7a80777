// Shadowsocks 2022 against our own server (test_ss2022.h, written from the
// public description; no independent server is packaged here): every method
// over TCP and UDP, identity headers choosing the user, and the client's
// refusal of answers that are stale or replayed. BLAKE3 itself is checked
// against its published vectors in blake3_test.cpp.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <regex>
#include <thread>

#include "lib/base/base64.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_peers.h"
#include "lib/proxy/test_ss2022.h"

namespace proxy {
namespace {

using json = nlohmann::json;

std::vector<uint8_t> newKey(size_t n) {
  std::vector<uint8_t> k(n);
  RAND_bytes(k.data(), static_cast<int>(n));
  return k;
}
std::string b64(const std::vector<uint8_t>& k) { return base::StdEncoding.Encode(k); }

json outbound(int port, const std::string& method, const std::string& password) {
  return testing::SsOutbound(port, method, password);
}

std::string udpExchange(Instance& inst, const std::string& echo, const std::string& payload) {
  auto c = inst.Dial(base::Context(), "udp", echo);
  if (!c) return "<dial: " + c.error().Message() + ">";
  (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
  std::vector<uint8_t> buf(65536);
  // Loopback may still lose a datagram: ask again until one answers.
  for (int i = 0; i < 5; i++) {
    if (!(*c)->Write(payload)) return "<write failed>";
    (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(2));
    auto n = (*c)->Read(buf);
    if (n) return std::string(reinterpret_cast<char*>(buf.data()), *n);
  }
  return "<no answer>";
}

class Shadowsocks2022 : public ::testing::Test {
 protected:
  testing::TcpEcho tcp_;
  testing::UdpEcho udp_;
};

TEST_F(Shadowsocks2022, EveryMethodCarriesTcpAndUdp) {
  // Bigger than one chunk each way, and than the first request's room.
  std::string blob(300000, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(blob.data()), static_cast<int>(blob.size()));
  for (auto [method, len] :
       {std::pair{"2022-blake3-aes-128-gcm", 16}, std::pair{"2022-blake3-aes-256-gcm", 32},
        std::pair{"2022-blake3-chacha20-poly1305", 32}}) {
    SCOPED_TRACE(method);
    auto key = newKey(len);
    testing::Ss2022Server server({.method = method, .userKeys = {key}});
    auto inst = testing::StartWithOutbound(outbound(server.Port(), method, b64(key)));
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", tcp_.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(20));
    std::thread writer([&] { EXPECT_TRUE((*conn)->Write(blob)); });
    std::string got(blob.size(), '\0');
    auto r = netio::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    writer.join();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(got == blob);
    EXPECT_EQ(udpExchange(*inst, udp_.Address(), "datagram"), "echo:datagram");
    EXPECT_EQ(server.refused, 0);
  }
}

TEST_F(Shadowsocks2022, IdentityHeadersChooseTheUser) {
  for (auto [method, len] :
       {std::pair{"2022-blake3-aes-128-gcm", 16}, std::pair{"2022-blake3-aes-256-gcm", 32}}) {
    SCOPED_TRACE(method);
    auto identity = newKey(len), alice = newKey(len), bob = newKey(len), eve = newKey(len);
    testing::Ss2022Server server(
        {.method = method, .identityKey = identity, .userKeys = {alice, bob}});
    auto inst =
        testing::StartWithOutbound(outbound(server.Port(), method, b64(identity) + ":" + b64(bob)));
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", tcp_.Address());
    ASSERT_TRUE(conn);
    (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(10));
    EXPECT_EQ(testing::RoundTrip(**conn, "as bob"), "as bob");
    EXPECT_EQ(udpExchange(*inst, udp_.Address(), "bob's"), "echo:bob's");
    EXPECT_EQ(server.refused, 0);

    auto stranger =
        testing::StartWithOutbound(outbound(server.Port(), method, b64(identity) + ":" + b64(eve)));
    ASSERT_TRUE(stranger);
    auto c = stranger->Dial(base::Context(), "tcp", tcp_.Address());
    ASSERT_TRUE(c);
    (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(10));
    EXPECT_EQ(testing::RoundTrip(**c, "as eve"), "<read failed>");
    EXPECT_EQ(server.refused, 1);
  }
}

TEST_F(Shadowsocks2022, RefusesStaleReplayedOrForeignAnswers) {
  const std::string method = "2022-blake3-aes-128-gcm";
  auto key = newKey(16);
  auto readError = [&](testing::Ss2022Server& server, const std::string& password) {
    auto inst = testing::StartWithOutbound(outbound(server.Port(), method, password));
    if (!inst) return std::string("<no instance>");
    auto c = inst->Dial(base::Context(), "tcp", tcp_.Address());
    if (!c) return c.error().Message();
    (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(10));
    if (!(*c)->Write(std::string("hello"))) return std::string("<write failed>");
    uint8_t b[16];
    auto r = (*c)->Read(b);
    return r ? std::string("<read ") + std::to_string(*r) + ">" : r.error().Message();
  };
  {
    testing::Ss2022Server skewed({.method = method, .userKeys = {key}, .clockSkew = 120});
    EXPECT_NE(readError(skewed, b64(key)).find("more than 30 s off"), std::string::npos);
  }
  {
    testing::Ss2022Server replaying(
        {.method = method, .userKeys = {key}, .reuseResponseSalt = true});
    auto inst = testing::StartWithOutbound(outbound(replaying.Port(), method, b64(key)));
    ASSERT_TRUE(inst);
    std::vector<std::string> results;
    std::vector<netio::ConnPtr> conns;
    for (int i = 0; i < 2; i++) {
      auto c = inst->Dial(base::Context(), "tcp", tcp_.Address());
      ASSERT_TRUE(c);
      (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(10));
      ASSERT_TRUE((*c)->Write(std::string("hello")));
      uint8_t b[16];
      auto r = (*c)->Read(b);
      results.push_back(r ? "ok" : r.error().Message());
      conns.push_back(std::move(*c));
    }
    EXPECT_EQ(results[0], "ok");
    EXPECT_NE(results[1].find("repeats a salt"), std::string::npos) << results[1];
  }
  {
    testing::Ss2022Server other({.method = method, .userKeys = {newKey(16)}});
    std::string e = readError(other, b64(key));
    EXPECT_NE(e.find("closed the connection without answering"), std::string::npos) << e;
  }
}

// A UDP reply whose time is off is dropped and told in the log: in one line
// however many come, and in one more a minute on, counting those since.
TEST_F(Shadowsocks2022, StaleUdpRepliesLeaveOneLogLine) {
  const std::string method = "2022-blake3-aes-128-gcm";
  auto key = newKey(16);
  // Requests are taken from a client a minute ahead (the manual clock's).
  testing::Ss2022Server server(
      {.method = method, .userKeys = {key}, .clockSkew = 120, .requestWindow = 120});
  base::ManualClock clock(base::RealClock().Now());
  auto inst = testing::StartWithOutbound(outbound(server.Port(), method, b64(key)), "warning",
                                         {.clock = &clock});
  ASSERT_TRUE(inst);
  testing::LogCapture log;
  auto c = inst->Dial(base::Context(), "udp", udp_.Address());
  ASSERT_TRUE(c) << c.error().Message();
  // Sends n datagrams whose answers come with the server's skewed time,
  // then one with its time set right, whose answer comes after them all.
  auto staleThenFresh = [&](int n, int64_t skew, int64_t right) {
    server.SetClockSkew(skew);
    int before = server.udpAnswers;
    for (int i = 0; i < n; i++) ASSERT_TRUE((*c)->Write(std::string("stale")));
    base::Time give = base::RealClock().Now() + base::seconds(10);
    while (server.udpAnswers < before + n && base::RealClock().Now() < give)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.SetClockSkew(right);
    std::vector<uint8_t> buf(256);
    for (int i = 0; i < 5; i++) {
      ASSERT_TRUE((*c)->Write(std::string("fresh")));
      (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(2));
      auto got = (*c)->Read(buf);
      if (got && std::string(buf.begin(), buf.begin() + static_cast<long>(*got)) == "echo:fresh")
        return;
    }
    FAIL() << "no answer with a right time";
  };
  constexpr int kStale = 50;
  staleThenFresh(kStale, 120, 0);
  auto lines = log.Matching("shadowsocks 2022 UDP");
  ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
  // The server's time is the real clock's, which may pass a second's
  // boundary while the manual one stands.
  const std::string twoMinutes = "(1m59s|2m0s|2m1s)";
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(fmt::format("from 127\\.0\\.0\\.1:{}: a reply dropped: its time is {} "
                                       "ahead of this machine's clock",
                                       server.Port(), twoMinutes))))
      << lines[0];
  clock.Advance(base::minutes(1));
  staleThenFresh(3, 60 - 120, 60);
  lines = log.Matching("shadowsocks 2022 UDP");
  ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
  // Those after the first line, and the first of the minute after.
  EXPECT_TRUE(std::regex_search(
      lines[1], std::regex(fmt::format("{} more replies dropped: the last one's time is {} behind",
                                       kStale - 1 + 1, twoMinutes))))
      << lines[1];
}

// A server holding the key may stamp its answers with any 64-bit time at
// all: a TCP answer so stamped is refused, a UDP reply dropped, and the log
// tells how far off it was, however far that is.
TEST_F(Shadowsocks2022, AnswersStampedWithAnyTimeAreRefusedAndTold) {
  const std::string method = "2022-blake3-aes-128-gcm";
  auto key = newKey(16);
  base::ManualClock clock;  // 1,700,000,000 s after the epoch
  struct Case {
    uint64_t stamp;
    const char* told;
  };
  const Case cases[] = {
      {0x8000000000000000, "2562047787542993h16m48s ahead of"},
      {UINT64_MAX, "5124095575558208h46m55s ahead of"},
      {1'700'000'000 + 10'000'000'000, "2777777h46m40s ahead of"},
      {1'700'000'031, "31s ahead of"},
      {1'700'000'000 - 31, "31s behind"},
      {0, "472222h13m20s behind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    // The client's requests carry the manual clock's time, years behind.
    testing::Ss2022Server server({.method = method,
                                  .userKeys = {key},
                                  .requestWindow = 1'000'000'000,
                                  .timestamp = c.stamp});
    auto inst = testing::StartWithOutbound(outbound(server.Port(), method, b64(key)), "warning",
                                           {.clock = &clock});
    ASSERT_TRUE(inst);
    testing::LogCapture log;

    auto t = inst->Dial(base::Context(), "tcp", tcp_.Address());
    ASSERT_TRUE(t) << t.error().Message();
    (void)(*t)->SetDeadline(base::RealClock().Now() + base::seconds(10));
    ASSERT_TRUE((*t)->Write(std::string("hello")));
    uint8_t b[16];
    auto r = (*t)->Read(b);
    ASSERT_FALSE(r) << "an answer stamped " << c.stamp << " was taken";
    EXPECT_NE(r.error().Message().find("more than 30 s off this machine's clock"),
              std::string::npos)
        << r.error().Message();

    auto u = inst->Dial(base::Context(), "udp", udp_.Address());
    ASSERT_TRUE(u) << u.error().Message();
    ASSERT_TRUE((*u)->Write(std::string("stale")));
    std::thread reader([&] {
      uint8_t d[64];
      auto n = (*u)->Read(d);
      EXPECT_FALSE(n) << "a reply stamped " << c.stamp << " was taken";
    });
    base::Time give = base::RealClock().Now() + base::seconds(10);
    while (log.Matching("shadowsocks 2022 UDP").empty() && base::RealClock().Now() < give)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)(*u)->Close();
    reader.join();
    auto lines = log.Matching("shadowsocks 2022 UDP");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find(fmt::format("a reply dropped: its time is {} this machine's clock", c.told)),
        std::string::npos)
        << lines[0];
  }
}

}  // namespace
}  // namespace proxy
