/*
 * Checks the latency figures on fixed samples and packets, on loopback peers that answer or drop
 * chosen probes, and on a manual clock that makes failures look slow without waiting. A Responder
 * takes a delay and the numbers of the probes it leaves unanswered; number 0 is the setup exchange
 * and the warm ones start at 1. The HTTPS test uses Page, a local server that numbers its requests
 * the same way. Error texts are compared in full where their wording or order is part of the
 * result.
 */
#include "internal/transport/latency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/transport/testing_util.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"

namespace jux::transport {
namespace {

using testutil::directTransport;
using testutil::Responder;
using namespace std::chrono_literals;

TEST(Latency, FiguresFromSamples) {
  Latency l;
  // Sorted, the samples are 10, 20, 30 and 40 ms. The upper median is the one at index 4 / 2 = 2,
  // so 30 ms, and the jitter is (40 - 10) / 2 = 15 ms.
  ASSERT_TRUE(summarize({40ms, 10ms, 30ms, 20ms}, l));
  EXPECT_EQ(l.RTT, 30ms);
  EXPECT_EQ(l.Jitter, 15ms);
  // A single sample is its own median, largest and smallest, so the jitter is zero.
  ASSERT_TRUE(summarize({25ms}, l));
  EXPECT_EQ(l.RTT, 25ms);
  EXPECT_EQ(l.Jitter, 0ms);
  EXPECT_FALSE(summarize({}, l));

  // The score is the RTT plus twice the jitter plus 500 ms times the share lost: 40 + 2 * 5 + 500
  // * 1/5 = 150 ms.
  EXPECT_EQ(GameScore(Latency{.RTT = 40ms, .Jitter = 5ms, .Lost = 1, .Samples = 5}), 150ms);
  EXPECT_EQ(GameScore(Latency{.RTT = 40ms, .Jitter = 5ms, .Lost = 0, .Samples = 5}), 50ms);
  // 500 ms / 3 does not come out even; the fraction of a nanosecond is dropped.
  EXPECT_EQ(GameScore(Latency{.RTT = 40ms, .Lost = 1, .Samples = 3}),
            40ms + base::nanoseconds(166'666'666));

  // An empty target is what a failed MeasureUDP leaves in its result, so it must not count as a
  // STUN server.
  EXPECT_FALSE(GameUDP(""));
  EXPECT_FALSE(GameUDP("9.9.9.9:53"));
  EXPECT_TRUE(GameUDP("stun.example.net:3478"));
}

TEST(Latency, ProbePacketsAndMatching) {
  // The sequence number sits in bytes 8 and 9, high byte first; the text after it is the same in
  // each probe.
  auto stun = stunProbe(0xBEEF);
  const uint8_t wantStun[] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0xBE, 0xEF,
                              'J',  'U',  'X',  'p',  'i',  'n',  'g',  '1',  '2',  '3'};
  EXPECT_EQ(stun, std::vector<uint8_t>(std::begin(wantStun), std::end(wantStun)));
  // A DNS probe carries the sequence number in its first two bytes. Each label of the name follows
  // its length, and a zero ends the name.
  auto dns = dnsProbe(0x0102, "example.com");
  const uint8_t wantDNS[] = {0x01, 0x02, 0x01, 0x00, 0,   1, 0,   0,   0,   0, 0, 0, 7, 'e', 'x',
                             'a',  'm',  'p',  'l',  'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  EXPECT_EQ(dns, std::vector<uint8_t>(std::begin(wantDNS), std::end(wantDNS)));

  // Only bytes 8 and 9 of a STUN reply count; the rest of the id may differ.
  std::vector<uint8_t> reply = stunProbe(0xBEEF);
  reply[15] = 'X';
  // The bytes still have the message type of a request, so a match does not depend on the type.
  EXPECT_TRUE(probeMatches(reply, 0xBEEF, false));
  EXPECT_FALSE(probeMatches(reply, 0xBEEE, false));
  // 19 bytes include the right sequence number but are one short of a full STUN header.
  EXPECT_FALSE(probeMatches(std::span(reply).first(19), 0xBEEF, false));
  // For DNS the two id bytes are enough to match; a single byte is too short to hold an id.
  EXPECT_TRUE(probeMatches(std::vector<uint8_t>{0x01, 0x02}, 0x0102, true));
  EXPECT_FALSE(probeMatches(std::vector<uint8_t>{0x01}, 0x0102, true));
}

// The short timeout keeps dropped probes cheap. There are no UDP targets here, so a test that
// calls MeasureUDP must fill them in; without a clock the environment runs on real time.
LatencyEnv fastEnv() {
  LatencyEnv env;
  env.dnsName = "example.com";
  env.probeTimeout = 150ms;
  return env;
}

TEST(MeasureUDP, RoundTripAndLossThroughThePath) {
  auto t = directTransport();
  ASSERT_TRUE(t);
  Responder peer(20ms, {2, 4});  // warm probes 2 and 4 go unanswered
  LatencyResult r = measureUDPTo(base::Context(), *t, peer.Address(), 5, fastEnv());
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.L.Samples, 5);
  EXPECT_EQ(r.L.Lost, 2);
  EXPECT_GE(r.L.Setup, 20ms);
  EXPECT_GE(r.L.RTT, 20ms);
  EXPECT_LT(r.L.RTT, 150ms);
  // An answered probe took at least the peer's 20 ms and less than the 150 ms timeout, so half the
  // spread is at most 65 ms.
  EXPECT_LE(r.L.Jitter, (150ms - 20ms) / 2);

  // STUN probes with a sequence that counts up by one.
  auto got = peer.Got();
  // One setup probe and five warm ones; the two unanswered probes reached the peer as well.
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i].size(), 20u);
    EXPECT_EQ(got[i][4], 0x21);
    uint16_t seq = static_cast<uint16_t>(got[i][8] << 8 | got[i][9]);
    uint16_t first = static_cast<uint16_t>(got[0][8] << 8 | got[0][9]);
    // The cast lets the sequence wrap: after a first number of 0xFFFF the next one expected is 0,
    // not 0x10000.
    EXPECT_EQ(seq, static_cast<uint16_t>(first + i));
  }
}

TEST(MeasureUDP, SilentAndDeadPaths) {
  auto t = directTransport();
  ASSERT_TRUE(t);
  // With number 0 dropped the setup itself fails, so no warm probe is counted and Samples stays 0.
  Responder silent(0ms, {0, 1, 2, 3, 4, 5, 6, 7});
  LatencyResult r = measureUDPTo(base::Context(), *t, silent.Address(), 2, fastEnv());
  EXPECT_TRUE(r.Err.Message().starts_with("UDP через путь не отвечает: ")) << r.Err.Message();
  EXPECT_EQ(r.L.Samples, 0);

  // Only the setup answers: the warm probes all fail.
  Responder once(0ms, {1, 2});
  r = measureUDPTo(base::Context(), *t, once.Address(), 2, fastEnv());
  EXPECT_EQ(r.Err.Message(), "тёплые UDP-замеры не вернулись");
  EXPECT_EQ(r.L.Lost, 2);
  EXPECT_EQ(r.L.Samples, 2);

  // Closing the transport makes each later dial fail at once, whatever the peer would have
  // answered.
  t->Close();
  r = measureUDPTo(base::Context(), *t, once.Address(), 2, fastEnv());
  EXPECT_TRUE(base::Is(r.Err, ErrClosed)) << r.Err.Message();

  // Every target's failure stays a cause of the joined error.
  LatencyEnv env = fastEnv();
  env.udpTargets = {once.Address(), silent.Address()};
  UDPResult u = MeasureUDP(base::Context(), *t, 2, env);
  EXPECT_TRUE(base::Is(u.Err, ErrClosed)) << u.Err.Message();
  // Each line is the target, a colon and its cause. A closed path shows as plain ErrClosed,
  // without the prefix that a silent target gets.
  EXPECT_EQ(u.Err.Message(), once.Address() + ": " + ErrClosed.Message() + "\n" + silent.Address() +
                                 ": " + ErrClosed.Message());
}

// A path whose UDP dials fail after a scripted time on a manual clock.
class slowRefusals final : public Transport {
 public:
  // The clock is held by reference and must outlive the transport; it has to be the one in the
  // environment, or the scripted times go unnoticed.
  slowRefusals(base::ManualClock& clock, std::map<std::string, base::Duration> took)
      : clock_(clock), took_(std::move(took)) {}
  base::Status Close() override { return base::Ok(); }
  base::Result<netio::ConnPtr> Dial(const base::Context&, std::string_view,
                                    std::string_view address) override {
    dialled.emplace_back(address);
    // An address without a script gets a zero duration from the map, so its dial fails in no time.
    clock_.Advance(took_[std::string(address)]);
    return base::Fail(base::Errorf("refused"));
  }
  std::string Kind() const override { return "proxy"; }
  std::vector<std::string> dialled;

 private:
  base::ManualClock& clock_;
  std::map<std::string, base::Duration> took_;
};

TEST(MeasureUDP, ASlowFailureEndsTheSearch) {
  base::ManualClock clock;
  LatencyEnv env = fastEnv();
  env.clock = &clock;
  env.udpTargets = {"stun1.test:3478", "stun2.test:19302", "1.1.1.1:53", "9.9.9.9:53"};

  slowRefusals slow(clock, {{"stun1.test:3478", 100ms}, {"stun2.test:19302", 900ms}});
  UDPResult r = MeasureUDP(base::Context(), slow, 5, env);
  // The first failure takes 100 ms, under the 400 ms of kSlowTarget, so the search goes on. The
  // second takes 900 ms and ends it, leaving the two resolvers unasked.
  EXPECT_EQ(slow.dialled, (std::vector<std::string>{"stun1.test:3478", "stun2.test:19302"}));
  EXPECT_EQ(r.Err.Message(), "stun1.test:3478: refused\nstun2.test:19302: refused");
  EXPECT_EQ(r.Target, "");

  // With no scripted times each refusal is instant, so all four targets are asked and their errors
  // are joined by three newlines.
  slowRefusals quick(clock, {});
  r = MeasureUDP(base::Context(), quick, 5, env);
  EXPECT_EQ(quick.dialled, env.udpTargets);
  std::string msg = r.Err.Message();
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 3) << msg;
}

TEST(MeasureUDP, FirstAnsweringTargetWins) {
  auto t = directTransport();
  ASSERT_TRUE(t);
  Responder silent(0ms, {0, 1, 2, 3});
  Responder peer(0ms, {});
  LatencyEnv env = fastEnv();
  env.udpTargets = {silent.Address(), peer.Address()};
  UDPResult r = MeasureUDP(base::Context(), *t, 2, env);
  // The silent target fails in 150 ms, quicker than the 400 ms that would
  // end the search, so the second target is asked.
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Target, peer.Address());
  // The figures are those of the answering target alone; the silent one adds nothing to Lost.
  EXPECT_EQ(r.L.Lost, 0);
  EXPECT_EQ(r.L.Samples, 2);
}

class Page {
 public:
  explicit Page(base::Duration delay) : delay_(delay) {
    auto s = netio::nettest::HTTPSServer::Start(
        [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
          int n;
          {
            std::lock_guard lk(mu_);
            // The first request gets number 0, the setup, so warm requests count from 1. The lock
            // ends with this block and is not held while the handler sleeps.
            n = requests_++;
            peers_.insert(r.remote_addr.address);
          }
          if (r.path == "/cold500") return w.WriteHeader(500);
          std::this_thread::sleep_for(delay_);  // the path's delay
          // Warm requests 2 and 4 fail.
          w.WriteHeader(n == 2 || n == 4 ? 503 : 204);
        });
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed start is
    // recorded with EXPECT_TRUE.
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  LatencyEnv Env() const {
    LatencyEnv env;
    env.tls = server_->ClientTLS();
    env.page = server_->URL() + "/generate_204";
    return env;
  }
  std::string URL(std::string_view p) const { return server_->URL() + std::string(p); }
  size_t Peers() {
    std::lock_guard lk(mu_);
    return peers_.size();
  }

 private:
  base::Duration delay_;
  std::unique_ptr<netio::nettest::HTTPSServer> server_;
  std::mutex mu_;  // guards requests_, peers_
  int requests_ = 0;
  std::set<std::string> peers_;
};

TEST(MeasureLatency, WarmExchangesOverOneConnection) {
  auto t = directTransport();
  ASSERT_TRUE(t);
  Page page(20ms);
  // The empty page argument makes MeasureLatency use the environment's page. Requests 2 and 4 get
  // a 503, which counts as lost.
  LatencyResult r = MeasureLatency(base::Context(), *t, "", 5, page.Env());
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.L.Samples, 5);
  EXPECT_EQ(r.L.Lost, 2);
  EXPECT_GE(r.L.Setup, 20ms);
  EXPECT_GE(r.L.RTT, 20ms);
  EXPECT_LT(r.L.RTT, 2s);
  // All requests came from one peer address, so the 503 answers did not make the client open a new
  // connection.
  EXPECT_EQ(page.Peers(), 1u);

  // A bad status on the setup request ends the measurement: no warm request is counted and the
  // setup time stays zero.
  r = MeasureLatency(base::Context(), *t, page.URL("/cold500"), 3, page.Env());
  EXPECT_EQ(r.Err.Message(), "код ответа 500");
  EXPECT_EQ(r.L.Samples, 0);
  EXPECT_EQ(r.L.Setup, 0ms);
}

}  // namespace
}  // namespace jux::transport
