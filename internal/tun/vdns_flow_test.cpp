/*
 * Runs a real Tunnel against a resolver on loopback and checks DNS flows from the application's
 * socket to the upstream and back. ask hands the tunnel a UDP request, learns from appUDP which
 * address the tunnel's end has, and sends the query there. The dialers log the address they were
 * asked for but connect to the local resolver, so rewriting shows in the log alone. Tunnel timers
 * run on a manual clock while socket deadlines use real time. Flow history is shared by the whole
 * process, so a test that counts it must clear it first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/tun/forward.h"
#include "lib/base/chan.h"
#include "lib/netio/socket.h"

namespace jux::tun {
namespace {

using bytes = std::vector<uint8_t>;

// Writes a query of type A, class IN. The loop runs while at <= size so that the last label, which
// has no dot after it, is written too: "a.b" is read at 0 and 2, then at becomes 4 and ends it.
// The name must be non-empty and have no trailing dot, or an extra zero byte lands before the
// type.
bytes flowQuery(uint16_t id, const std::string& name) {
  bytes q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t at = 0;
  while (at <= name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - at));
    q.insert(q.end(), name.begin() + at, name.begin() + dot);
    at = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The upstream resolver: answers every query of at least 12 bytes with one A
// record of 203.0.113.7; over UDP the answer can be marked truncated.
struct resolver {
  std::unique_ptr<netio::Listener> tcp;
  netio::PacketConnPtr udp;
  std::thread tcpTask, udpTask;
  std::atomic<int> udpQueries{0}, tcpQueries{0};
  std::atomic<bool> truncate{false};

  // Turns the query into its own response by setting flag bytes and an answer count of 1, then
  // appending 16 bytes: a pointer to the name at offset 12, type, class, TTL 60, length 4 and the
  // address. Nothing past the header is checked, so any payload of 12 bytes or more gets a reply
  // 16 bytes longer. The caller must ensure those 12 bytes, because a[7] is written
  // unconditionally.
  static bytes answer(std::span<const uint8_t> q, bool tc) {
    bytes a(q.begin(), q.end());
    a[2] = tc ? 0x83 : 0x81;
    a[3] = 0x80;
    a[7] = 1;
    a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 7});
    return a;
  }
  void start() {
    tcp = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    udp = std::move(*netio::ListenPacket("udp", "127.0.0.1:0"));
    udpTask = std::thread([this] {
      bytes buf(4096);
      for (;;) {
        auto r = udp->ReadFrom(buf);
        if (!r) return;
        udpQueries++;
        // A short datagram is counted but gets no reply, which leaves its flow waiting.
        if (r->first < 12) continue;
        (void)udp->WriteTo(answer(std::span(buf.data(), r->first), truncate), r->second);
      }
    });
    tcpTask = std::thread([this] {
      for (;;) {
        auto c = tcp->Accept(base::Context());
        if (!c) return;
        uint8_t l[2];
        // DNS over TCP puts a two-byte big-endian length before each message, so 0x01 0x02
        // announces 258 bytes. A query under 12 bytes is dropped before the counter moves.
        if (!netio::ReadFull(**c, l)) continue;
        bytes q(size_t(l[0] << 8 | l[1]));
        if (!netio::ReadFull(**c, q) || q.size() < 12) continue;
        tcpQueries++;
        bytes a = answer(q, false);
        bytes out = {uint8_t(a.size() >> 8), uint8_t(a.size())};
        out.insert(out.end(), a.begin(), a.end());
        (void)(*c)->Write(out);
        (void)(*c)->Close();
      }
    });
  }
  // Closing comes before joining: the threads sit in Accept and ReadFrom and return only when
  // those fail, so joining first would hang.
  void stop() {
    tcp->Close();
    udp->Close();
    tcpTask.join();
    udpTask.join();
  }
};

// Records each message the tunnel reports. The bytes are copied because the span is only a view of
// the caller's buffer, and the lock lets flows and the test use the list at once.
struct observer : Splitter {
  std::mutex mu;
  std::vector<bytes> seen;
  // Goes direct to the address the resolver gives, once an answer taught it.
  bool Direct(const base::IPAddr& addr) override {
    std::lock_guard l(mu);
    return !seen.empty() && addr == *base::ParseAddr("203.0.113.7");
  }
  void ObserveDNS(std::span<const uint8_t> msg) override {
    std::lock_guard l(mu);
    seen.emplace_back(msg.begin(), msg.end());
  }
  size_t count() {
    std::lock_guard l(mu);
    return seen.size();
  }
};

class appUDP : public udpRequest {
 public:
  appUDP(EndpointID id, std::string app, std::shared_ptr<base::Chan<std::string>> local)
      : id_(id), app_(std::move(app)), local_(std::move(local)) {}
  EndpointID ID() const override { return id_; }
  // Plays the application's side of the flow by connecting a new socket to the test's own. Its
  // local address is sent back because ask has no other way to know where the query must go.
  base::Result<netio::ConnPtr> Complete() override {
    auto c = netio::Dial(base::Context(), "udp", app_);
    if (c) local_->Send((*c)->LocalAddr().address);
    return c;
  }

 private:
  EndpointID id_;
  std::string app_;
  std::shared_ptr<base::Chan<std::string>> local_;
};

class VirtualDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver starts before the tunnel because both dialers read its listening addresses.
    up.start();
    app = std::move(*netio::ListenPacket("udp", "127.0.0.1:0"));
    Config cfg;
    cfg.Name = "jv" + std::to_string(getpid());
    cfg.Wintun = &wintun;
    cfg.Clock = &clock;
    auto node = DialerFunc([this](const base::Context& ctx, std::string_view network,
                                  std::string_view addr) -> base::Result<netio::ConnPtr> {
      {
        std::lock_guard l(mu);
        dialed.push_back(std::string(network) + " " + std::string(addr));
      }
      // The attempt is already logged at this point, so a refused UDP dial still shows up in
      // dialed.
      if (network == "udp" && failUDP) return std::unexpected(base::Errorf("node down"));
      return netio::Dial(ctx, network,
                         network == "tcp" ? up.tcp->Addr().address : up.udp->LocalAddr().address);
    });
    auto t = Tunnel::Start(base::Context(), node, cfg);
    ASSERT_TRUE(t) << t.error().Message();
    tun = *t;
    tun->SetDNSProxy(*base::ParseAddr("198.18.0.2"), "10.9.9.9:53");
    tun->SetSplit(split, DialerFunc([this](const base::Context& ctx, std::string_view network,
                                           std::string_view addr) -> base::Result<netio::ConnPtr> {
                    {
                      std::lock_guard l(mu);
                      dialed.push_back("direct " + std::string(network) + " " + std::string(addr));
                    }
                    return netio::Dial(ctx, network, up.udp->LocalAddr().address);
                  }));
  }
  void TearDown() override {
    // The tunnel goes first, since its dialers use the resolver and other fixture members. It is
    // null when SetUp failed at its assertion, and TearDown runs even then.
    if (tun) tun->Close();
    app->Close();
    up.stop();
  }
  // Sends one query on a new flow; the answer, or empty after the flow ended
  // without one.
  bytes ask(const bytes& q, const char* dst = "198.18.0.2:53") {
    auto local = std::make_shared<base::Chan<std::string>>(1);
    EndpointID id{*base::ParseAddrPort("10.0.0.2:5353"), *base::ParseAddrPort(dst)};
    tun->onUDP(std::make_unique<appUDP>(id, app->LocalAddr().address, local));
    auto to = local->Recv();
    // The deadline set next is in real time, as the socket knows nothing of the manual clock. A
    // flow that ends without an answer therefore costs the test three seconds.
    if (!to) return {};
    (void)app->SetReadDeadline(base::RealClock().Now() + base::seconds(3));
    if (!app->WriteTo(q, netio::Addr{"udp", *to})) return {};
    bytes buf(4096);
    auto r = app->ReadFrom(buf);
    if (!r) return {};
    buf.resize(r->first);
    return buf;
  }

  // Time stands still unless a test advances it, so the 1.5-second TCP fallback and the 5-second
  // limit do not fire by themselves, however slow the machine is.
  base::ManualClock clock;
  win::MemoryWintun wintun;
  resolver up;
  netio::PacketConnPtr app;
  std::mutex mu;
  std::vector<std::string> dialed;
  std::atomic<bool> failUDP{false};
  std::shared_ptr<observer> split = std::make_shared<observer>();
  std::shared_ptr<Tunnel> tun;
};

TEST_F(VirtualDNSTest, AnswersThroughNodeThenFromCache) {
  // The mixed case matters: the second query spells the name in lower case and must still hit the
  // same cache entry.
  bytes a = ask(flowQuery(0x1234, "Example.com"));
  ASSERT_GE(a.size(), 12u);
  EXPECT_EQ(a[0], 0x12);
  EXPECT_EQ(a[1], 0x34);
  EXPECT_EQ(up.udpQueries, 1);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(dialed.size(), 1u);
    EXPECT_EQ(dialed[0], "udp 10.9.9.9:53");  // the virtual address goes to the upstream
  }
  // No waiting is needed here, because handleDNS reports and stores an answer before writing it to
  // the application.
  EXPECT_EQ(split->count(), 1u);
  EXPECT_EQ(tun->learned().of(*base::ParseAddr("203.0.113.7")), "example.com");

  // The same question again: its own ID, no second exchange, still observed.
  bytes b = ask(flowQuery(0xBEEF, "example.com"));
  ASSERT_EQ(b.size(), a.size());
  EXPECT_EQ(b[0], 0xBE);
  EXPECT_EQ(b[1], 0xEF);
  EXPECT_TRUE(std::equal(a.begin() + 2, a.end(), b.begin() + 2));
  EXPECT_EQ(up.udpQueries, 1);
  EXPECT_EQ(split->count(), 2u);

  // A new node empties the cache.
  tun->SetDialer(DialerFunc([this](const base::Context& ctx, std::string_view network,
                                   std::string_view) -> base::Result<netio::ConnPtr> {
    return netio::Dial(ctx, network, up.udp->LocalAddr().address);
  }));
  EXPECT_EQ(tun->dnsAnswers().size(), 0u);
  EXPECT_GE(ask(flowQuery(7, "example.com")).size(), 12u);
  EXPECT_EQ(up.udpQueries, 2);
}

TEST_F(VirtualDNSTest, AnsweredNameShowsInConnectionsAndHistory) {
  // Entries left by earlier tests would break the check for exactly one visit below.
  ClearHistory();
  ASSERT_GE(ask(flowQuery(9, "shop.example")).size(), 12u);
  EXPECT_TRUE(tun->Connections().empty());  // DNS flows are not listed

  // The answered address now goes direct, under the name it was asked by.
  bytes msg(12, 0x41);
  // Port 443 makes this an ordinary flow, not a DNS one. The resolver still replies to the 12
  // bytes of filler with 12 + 16 = 28 bytes, which gives the Up and Down figures checked below.
  bytes got = ask(msg, "203.0.113.7:443");
  ASSERT_EQ(got.size(), msg.size() + 16);
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(dialed.empty());
    EXPECT_EQ(dialed.back(), "direct udp 203.0.113.7:443");
  }
  auto live = tun->Connections();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Host, "shop.example");
  EXPECT_EQ(live[0].Addr, "203.0.113.7");
  EXPECT_EQ(live[0].Port, 443);
  EXPECT_EQ(live[0].Route, "direct");
  EXPECT_EQ(live[0].Up, msg.size());
  EXPECT_EQ(live[0].Down, got.size());
  auto hist = tun->History();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Host, "shop.example");
  EXPECT_EQ(hist[0].Count, 1);
  EXPECT_EQ(hist[0].Down, got.size());  // the open flow's bytes count at once

  // Once the flow ends its bytes stay in the history.
  tun->SetDialer(DialerFunc(
      [](const base::Context&, std::string_view, std::string_view) -> base::Result<netio::ConnPtr> {
        return std::unexpected(base::Errorf("unused"));
      }));
  EXPECT_TRUE(tun->Connections().empty());
  // The relay notes the close as it winds down, just after the table let go.
  for (int i = 0; i < 400; i++) {
    // With no live connections passed in, Up stays 0 until noteClose has added the flow's bytes,
    // so a value above 0 means the close was recorded. The loop gives it 400 waits of 5 ms, about
    // two seconds.
    hist = HistoryWith({});
    if (hist.size() == 1 && hist[0].Up > 0) break;
    base::SleepFor(base::Context(), base::milliseconds(5));
  }
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Up, msg.size());
  EXPECT_EQ(hist[0].Down, got.size());
  EXPECT_EQ(hist[0].Route, "direct");
  ClearHistory();
}

TEST_F(VirtualDNSTest, TruncatedAnswerIsPassedOnButNotCached) {
  up.truncate = true;
  bytes a = ask(flowQuery(1, "big.example"));
  ASSERT_GE(a.size(), 12u);
  // 0x02 is the truncation bit in the high flags byte: 0x83 carries it, 0x81 does not. The
  // application must see it to know the answer is incomplete.
  EXPECT_TRUE(a[2] & 0x02);
  EXPECT_EQ(tun->dnsAnswers().size(), 0u);
  EXPECT_EQ(split->count(), 1u);
}

TEST_F(VirtualDNSTest, FallsBackToTCPWhenUDPCannotBeDialled) {
  // With no UDP connection, resolveDNS queues the fallback at once instead of arming its timer, so
  // the answer arrives without moving the clock. The log then holds the failed UDP dial first and
  // the TCP dial second.
  failUDP = true;
  bytes a = ask(flowQuery(0x0102, "tcp.example"));
  ASSERT_GE(a.size(), 12u);
  EXPECT_EQ(a[1], 0x02);
  EXPECT_EQ(up.tcpQueries, 1);
  EXPECT_EQ(up.udpQueries, 0);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(dialed.size(), 2u);
    EXPECT_EQ(dialed[1], "tcp 10.9.9.9:53");
  }
  EXPECT_EQ(tun->dnsAnswers().size(), 1u);
  EXPECT_EQ(tun->learned().of(*base::ParseAddr("203.0.113.7")), "tcp.example");
}

TEST_F(VirtualDNSTest, UnansweredQueryEndsAfterTheLimit) {
  // Too short for the upstream to answer: the flow waits, then ends on the
  // clock with nothing written back and nothing stored.
  auto local = std::make_shared<base::Chan<std::string>>(1);
  EndpointID id{*base::ParseAddrPort("10.0.0.2:5353"), *base::ParseAddrPort("198.18.0.2:53")};
  tun->onUDP(std::make_unique<appUDP>(id, app->LocalAddr().address, local));
  auto to = local->Recv();
  ASSERT_TRUE(to);
  bytes junk = {0xFF, 0x00, 0x13};
  ASSERT_TRUE(app->WriteTo(junk, netio::Addr{"udp", *to}));
  // Waits until the flow is in the table, because the loop after this one would otherwise see zero
  // flows and finish before anything had started.
  for (int i = 0; i < 200 && tun->UDPFlows() == 0; i++)
    base::SleepFor(base::Context(), base::milliseconds(5));
  ASSERT_EQ(tun->UDPFlows(), 1u);
  // The flow is listed before resolveDNS arms its timers, so a single jump of five seconds could
  // come too early and be lost. Steps of one second, repeated until the flow is gone, pass the
  // fallback at 1.5 and then the limit at 5, and the pauses let the helper threads run.
  for (int i = 0; i < 200 && tun->UDPFlows() == 1; i++) {
    clock.Advance(base::seconds(1));
    base::SleepFor(base::Context(), base::milliseconds(5));
  }
  EXPECT_EQ(tun->UDPFlows(), 0u);
  EXPECT_EQ(up.tcpQueries, 0);  // the short TCP query was never answered either
  EXPECT_EQ(tun->dnsAnswers().size(), 0u);
  EXPECT_EQ(split->count(), 0u);
}

}  // namespace
}  // namespace jux::tun
