// mKCP: the wire layers against the reference bytes, two sessions over a
// lossy link in simulated time, and VLESS over mKCP against Debian's v2ray
// with every header, with and without a seed (a mask lets noise through
// first), and through a namespace whose loopback drops datagrams.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "lib/base/base64.h"
#include "lib/netio/testing/process.h"
#include "lib/proxy/kcp.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using netio::nettest::Process;
namespace fs = std::filesystem;

std::vector<uint8_t> kcpHex(std::string_view s) { return *base::HexDecodeBytes(s); }

// An in-memory datagram socket: writes are recorded, reads come from a queue.
class MemPacketConn : public netio::PacketConn {
 public:
  struct Shared {
    std::vector<std::vector<uint8_t>> sent;
    base::Chan<std::vector<uint8_t>> in{64};
  };
  explicit MemPacketConn(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Result<std::pair<size_t, netio::Addr>> ReadFrom(std::span<uint8_t> buf) override {
    auto d = s_->in.Recv(base::Context::Background());
    if (!d) return base::Fail(netio::ErrClosed);
    size_t n = std::min(buf.size(), d->size());
    std::copy_n(d->begin(), n, buf.begin());
    return std::pair{n, netio::Addr{"udp", "peer:1"}};
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const netio::Addr&) override {
    s_->sent.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  base::Status Close() override {
    s_->in.Close();
    return base::Ok();
  }
  base::Status SetReadDeadline(base::Time) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::Time) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {"udp", "local:1"}; }

 private:
  std::shared_ptr<Shared> s_;
};

UdpMask legacy(json settings) {
  auto m = ParseMkcpLegacyMask(settings, "m");
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

TEST(KcpLayers, WrappersMatchTheReferenceBytes) {
  auto segment = kcpHex("0001010000000000000000000000000000026869");
  auto shared = std::make_shared<MemPacketConn::Shared>();
  auto pc = legacy(json::object()).wrap(std::make_unique<MemPacketConn>(shared), base::RealClock());
  ASSERT_TRUE(pc->WriteTo(segment, {}));
  EXPECT_EQ(base::HexEncode(shared->sent.at(0)),
            "dee0e6a2def4e6a3dff4e6a3dff4e6a3dff4e6a3dff4e6a1b79d");
  // Reading undoes it; a flipped bit fails the hash and the datagram is
  // dropped, so the next good one is what the reader gets.
  auto bad = shared->sent[0];
  bad[9] ^= 1;
  shared->in.Send(bad);
  shared->in.Send(shared->sent[0]);
  std::vector<uint8_t> buf(100);
  auto r = pc->ReadFrom(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r->first), segment);

  // The seeded wrapper opens the reference datagram (nonce of zeros).
  auto seeded =
      legacy({{"value", "s3cret"}}).wrap(std::make_unique<MemPacketConn>(shared), base::RealClock());
  shared->in.Send(
      kcpHex("000000000000000000000000993dc1ddb2835e96c6d6ef8ced343d288e4e5aa8b1d97004"
             "86b120fc1cf4acf33e06d902"));
  r = seeded->ReadFrom(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r->first), segment);
  ASSERT_TRUE(seeded->WriteTo(segment, {}));
  EXPECT_EQ(shared->sent.back().size(), 12 + segment.size() + 16);
}

TEST(KcpLayers, HeadersHaveTheirShapes) {
  struct Case {
    const char* header;
    size_t size;
    std::string fixedHex;  // the bytes every datagram shows ('.' nibbles vary)
  };
  const Case cases[] = {
      {"srtp", 4, "b5e8...."},
      {"utp", 4, "....0100"},
      {"wechat", 13, "a108........00101118302230"},
      {"dtls", 13, "17fefd....0000............"},
      {"wireguard", 4, "04000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto shared = std::make_shared<MemPacketConn::Shared>();
    auto pc = legacy({{"header", c.header}})
                  .wrap(std::make_unique<MemPacketConn>(shared), base::RealClock());
    for (int i = 0; i < 6; i++) ASSERT_TRUE(pc->WriteTo(std::vector<uint8_t>{0xAA}, {}));
    for (const auto& d : shared->sent) {
      ASSERT_EQ(d.size(), c.size + 1);
      std::string h = base::HexEncode(std::span(d).first(c.size));
      for (size_t i = 0; i < h.size(); i++) {
        if (c.fixedHex[i] != '.') {
          EXPECT_EQ(h[i], c.fixedHex[i]) << h;
        }
      }
    }
    std::string first = base::HexEncode(shared->sent[0]), second = base::HexEncode(shared->sent[1]);
    if (std::string_view(c.header) == "srtp") {
      // A counter, one more each time.
      EXPECT_EQ((shared->sent[1][2] << 8 | shared->sent[1][3]),
                ((shared->sent[0][2] << 8 | shared->sent[0][3]) + 1) & 0xffff);
    }
    if (std::string_view(c.header) == "dtls") {
      // Sequence from 0; length 17, 34, 51, 68, 85, 102 - 50 = 52.
      EXPECT_EQ(first.substr(14, 8), "00000000");
      EXPECT_EQ(second.substr(14, 8), "00000001");
      EXPECT_EQ(shared->sent[0][12], 17);
      EXPECT_EQ(shared->sent[5][12], 52);
    }
    // The receiver strips the header by its size alone.
    shared->in.Send(shared->sent[3]);
    std::vector<uint8_t> buf(16);
    auto r = pc->ReadFrom(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 1u);
    EXPECT_EQ(buf[0], 0xAA);
  }
}

TEST(KcpConfigParse, BothFormsAndBadValues) {
  auto parse = [](json ss) {
    json doc = {{"outbounds",
                 {{{"protocol", "vless"},
                   {"settings",
                    {{"vnext",
                      {{{"address", "127.0.0.1"},
                        {"port", 1},
                        {"users", {{{"id", testing::kVlessID}}}}}}}}},
                   {"streamSettings", ss}}}}};
    return LoadConfig(doc.dump());
  };
  auto v2 = parse({{"network", "mkcp"},
                   {"kcpSettings",
                    {{"mtu", 1200},
                     {"tti", 20},
                     {"uplinkCapacity", 12},
                     {"downlinkCapacity", 30},
                     {"congestion", true},
                     {"readBufferSize", 0},
                     {"writeBufferSize", 4},
                     {"header", {{"type", "wechat-video"}}},
                     {"seed", ""}}}});
  ASSERT_TRUE(v2) << v2.error().Message();
  const KcpConfig& k = v2->outbounds[0].stream.kcp;
  EXPECT_EQ(v2->outbounds[0].stream.network, "kcp");
  EXPECT_EQ(k.mtu, 1200u);
  EXPECT_EQ(k.tti, 20u);
  EXPECT_TRUE(k.congestion);
  EXPECT_EQ(k.readBuffer, 512u * 1024);
  EXPECT_EQ(k.writeBuffer, 4u << 20);
  ASSERT_EQ(k.layers.size(), 2u);
  EXPECT_EQ(k.layers[0].overhead, 16u);  // an empty seed still asks for AES-GCM
  EXPECT_EQ(k.layers[1].overhead, 13u);
  // 12 MB/s over 1200-byte datagrams, 50 flushes a second.
  EXPECT_EQ(k.SendingInFlight(), 12u * 1048576 / 1200 / 50);
  EXPECT_EQ(k.ReceivingWindow(), 30u * 1048576 / 1200 / 50);

  auto current = parse({{"network", "kcp"},
                        {"kcpSettings", {{"cwndMultiplier", 2}, {"maxSendingWindow", 1 << 20}}},
                        {"finalmask",
                         {{"udp",
                           {{{"type", "mkcp-legacy"}, {"settings", {{"value", "x"}}}},
                            {{"type", "mkcp-legacy"}, {"settings", {{"header", "srtp"}}}}}}}}});
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_TRUE(current->outbounds[0].stream.kcp.layers.empty());
  EXPECT_EQ(current->outbounds[0].stream.kcp.cwndMultiplier, 2u);
  EXPECT_EQ(current->outbounds[0].stream.finalmask.udp.size(), 2u);

  auto plain = parse({{"network", "kcp"}});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->outbounds[0].stream.kcp.layers.size(), 1u);  // the default wrapper
  EXPECT_EQ(plain->outbounds[0].stream.kcp.layers[0].overhead, 6u);

  struct Bad {
    json ss;
    const char* want;
  };
  const Bad bad[] = {
      {{{"network", "kcp"}, {"kcpSettings", {{"mtu", 100}}}}, "kcpSettings.mtu"},
      {{{"network", "kcp"}, {"kcpSettings", {{"tti", 5}}}}, "kcpSettings.tti"},
      {{{"network", "kcp"}, {"kcpSettings", {{"header", {{"type", "quic"}}}}}},
       "kcpSettings.header.type"},
      {{{"network", "kcp"}, {"kcpSettings", "fast"}}, "kcpSettings: must be an object"},
      {{{"network", "kcp"},
        {"kcpSettings", {{"seed", "a"}}},
        {"finalmask", {{"udp", {{{"type", "mkcp-legacy"}}}}}}},
       "cannot stand beside"},
      {{{"network", "kcp"},
        {"finalmask", {{"udp", {{{"type", "mkcp-legacy"}, {"settings", {{"header", "dns"}}}}}}}}},
       "udp[0].settings.header"},
  };
  for (const auto& b : bad) {
    auto r = parse(b.ss);
    ASSERT_FALSE(r) << b.ss.dump();
    EXPECT_NE(r.error().Message().find(b.want), std::string::npos) << r.error().Message();
  }
}

// Two sessions joined by a link that drops, in simulated milliseconds: the
// whole stream arrives in order both ways, and both ends close.
TEST(KcpSessionTest, LossyLinkDeliversInOrderAndCloses) {
  for (int lossPercent : {0, 10, 30}) {
    SCOPED_TRACE(fmt::format("loss {}%", lossPercent));
    std::mt19937 rng(lossPercent + 7);
    KcpConfig cfg;
    cfg.tti = 20;
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> toA, toB;  // (arrival, datagram)
    uint32_t now = 0;
    auto link = [&](auto& q) {
      return [&, &q = q](std::span<const uint8_t> seg) {
        if (static_cast<int>(rng() % 100) < lossPercent) return;
        q.emplace_back(now + 5, std::vector<uint8_t>(seg.begin(), seg.end()));
      };
    };
    KcpSession a(7, cfg, 6, link(toB)), b(7, cfg, 6, link(toA));
    std::string up(300000, '\0'), down(200000, '\0');
    for (auto& c : up) c = static_cast<char>(rng());
    for (auto& c : down) c = static_cast<char>(rng());
    size_t upSent = 0, downSent = 0;
    std::string gotUp, gotDown;
    std::vector<uint8_t> buf(65536);
    auto deliver = [&](auto& q, KcpSession& to) {
      while (!q.empty() && q.front().first <= now) {
        to.Input(q.front().second, now);
        q.pop_front();
      }
    };
    for (; now < 120000 && (gotUp.size() < up.size() || gotDown.size() < down.size()); now++) {
      upSent += a.Push(std::span(reinterpret_cast<const uint8_t*>(up.data()) + upSent,
                                 up.size() - upSent));
      downSent += b.Push(std::span(reinterpret_cast<const uint8_t*>(down.data()) + downSent,
                                   down.size() - downSent));
      deliver(toA, a);
      deliver(toB, b);
      if (now % cfg.tti == 0) {
        a.Flush(now);
        b.Flush(now);
      }
      for (size_t n; (n = b.Read(buf)) > 0;) gotUp.append(reinterpret_cast<char*>(buf.data()), n);
      for (size_t n; (n = a.Read(buf)) > 0;) gotDown.append(reinterpret_cast<char*>(buf.data()), n);
    }
    EXPECT_TRUE(gotUp == up) << gotUp.size();
    EXPECT_TRUE(gotDown == down) << gotDown.size();
    // a closes: b learns it from the marked segments, closes in turn, and both
    // reach the end (terminate segments may be lost too).
    a.Close(now);
    for (uint32_t end = now + 40000; now < end; now++) {
      deliver(toA, a);
      deliver(toB, b);
      if (b.state() == KcpSession::State::kPeerClosed || b.ReadEnded()) b.Close(now);
      if (now % cfg.tti == 0) {
        a.Flush(now);
        b.Flush(now);
      }
      if (a.state() == KcpSession::State::kTerminated &&
          b.state() == KcpSession::State::kTerminated)
        break;
    }
    EXPECT_EQ(a.state(), KcpSession::State::kTerminated);
    EXPECT_EQ(b.state(), KcpSession::State::kTerminated);
  }
}

// --- against v2ray ---------------------------------------------------------

const char* const kHeaders[] = {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"};

json kcpSettings(const std::string& header, bool seed) {
  json k = {{"mtu", 1350},
            {"tti", 20},
            {"uplinkCapacity", 100},
            {"downlinkCapacity", 100},
            {"congestion", false},
            {"readBufferSize", 2},
            {"writeBufferSize", 2},
            {"header", {{"type", header}}}};
  if (seed) k["seed"] = "kcp-test-seed";
  return k;
}

// One v2ray with an mKCP inbound per header and seed choice, and a TCP
// inbound whose listening says that all of them are up.
class V2rayKcp {
 public:
  explicit V2rayKcp(std::string prefix = {}) : prefix_(std::move(prefix)) {}

  void Start() {
    dir = fs::temp_directory_path() / fmt::format("proxy-kcp-{}-{}", ::getpid(), seq_++);
    fs::create_directories(dir);
    json vless = {{"clients", {{{"id", testing::kVlessID}}}}, {"decryption", "none"}};
    json inbounds = json::array();
    for (const char* h : kHeaders) {
      for (bool seed : {false, true}) {
        int port = netio::nettest::FreePort();
        ports[{h, seed}] = port;
        inbounds.push_back({{"listen", "127.0.0.1"},
                            {"port", port},
                            {"protocol", "vless"},
                            {"settings", vless},
                            {"streamSettings", {{"network", "kcp"}, {"kcpSettings", kcpSettings(h, seed)}}}});
      }
    }
    readyPort = netio::nettest::FreePort();
    inbounds.push_back({{"listen", "127.0.0.1"},
                        {"port", readyPort},
                        {"protocol", "vless"},
                        {"settings", vless}});
    json server = {{"log", {{"loglevel", "warning"}}},
                   {"inbounds", inbounds},
                   {"outbounds", {{{"protocol", "freedom"}}}}};
    std::ofstream(dir / "v2ray.json") << server.dump();
    std::vector<std::string> argv = {"v2ray", "-config", (dir / "v2ray.json").string()};
    if (!prefix_.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", prefix_});
    auto v2 = Process::Start(argv);
    ASSERT_TRUE(v2) << v2.error().Message();
    proc_.emplace(std::move(*v2));
  }
  ~V2rayKcp() {
    proc_.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string Output() const { return proc_ ? proc_->Output() : ""; }

  fs::path dir;
  std::map<std::pair<std::string, bool>, int> ports;
  int readyPort = 0;

 private:
  std::string prefix_;
  std::optional<Process> proc_;
  static inline int seq_ = 0;
};

std::string randomBlob(size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(b.data()), static_cast<int>(b.size()));
  return b;
}

class KcpV2ray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new V2rayKcp;
    server_->Start();
    ASSERT_TRUE(netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", server_->readyPort)));
    echo_ = new testing::TcpEcho;
  }
  static void TearDownTestSuite() {
    delete echo_;
    delete server_;
  }
  static inline V2rayKcp* server_ = nullptr;
  static inline testing::TcpEcho* echo_ = nullptr;
};

// Bytes each way per header. The sending window (100 MB/s in 1350-byte
// segments every 20 ms: about 2 MiB) and the 2 MiB read and write buffers are
// crossed four times over; under a sanitizer twice over still.
constexpr size_t kKcpVolume = testing::kSanitized ? 4 << 20 : 8 << 20;

TEST_F(KcpV2ray, EveryHeaderWithAndWithoutSeedCarriesSeveralWindowsBothWays) {
  std::string blob = randomBlob(kKcpVolume);
  for (const char* h : kHeaders) {
    for (bool seed : {false, true}) {
      SCOPED_TRACE(fmt::format("header {}, seed {}", h, seed));
      auto inst = testing::StartWithOutbound(testing::VlessOutbound(
          server_->ports[{h, seed}], {{"network", "kcp"}, {"kcpSettings", kcpSettings(h, seed)}}));
      ASSERT_TRUE(inst);
      auto conn = inst->Dial(base::Context(), "tcp", echo_->Address());
      ASSERT_TRUE(conn) << conn.error().Message();
      testing::EchoExact(**conn, blob);
      if (HasFailure()) return;
    }
  }
}

TEST_F(KcpV2ray, CurrentFormMasksAndNoiseReachTheSameServer) {
  // mkcp-legacy masks for the seed and the header, then noise on the wire:
  // v2ray drops the junk datagrams and answers the real ones.
  json stream = {{"network", "kcp"},
                 {"kcpSettings", {{"tti", 20}, {"uplinkCapacity", 100}, {"downlinkCapacity", 100}}},
                 {"finalmask",
                  {{"udp",
                    {{{"type", "mkcp-legacy"}, {"settings", {{"value", "kcp-test-seed"}}}},
                     {{"type", "mkcp-legacy"}, {"settings", {{"header", "dtls"}}}},
                     {{"type", "noise"},
                      {"settings",
                       {{"noise",
                         {{{"rand", "10-20"}, {"delay", "10-16"}},
                          {{"type", "str"}, {"packet", "junk"}}}}}}}}}}}};
  auto inst =
      testing::StartWithOutbound(testing::VlessOutbound(server_->ports[{"dtls", true}], stream));
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(base::Context(), "tcp", echo_->Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  testing::EchoExact(**conn, randomBlob(1 << 20));
  // The UDP of the proxied protocol rides the same stream.
  testing::UdpEcho udpEcho;
  auto u = inst->Dial(base::Context(), "udp", udpEcho.Address());
  ASSERT_TRUE(u) << u.error().Message();
  (void)(*u)->SetDeadline(base::RealClock().Now() + base::seconds(10));
  ASSERT_TRUE((*u)->Write(std::string("over mkcp")));
  uint8_t buf[64];
  auto n = (*u)->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "echo:over mkcp");
}

TEST_F(KcpV2ray, WrongSeedGetsNoAnswer) {
  json k = kcpSettings("srtp", true);
  k["seed"] = "not-the-seed";
  auto inst = testing::StartWithOutbound(testing::VlessOutbound(
      server_->ports[{"srtp", true}], {{"network", "kcp"}, {"kcpSettings", k}}));
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(base::Context(), "tcp", echo_->Address());
  ASSERT_TRUE(conn);  // no handshake: the dial itself cannot tell
  (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(2));
  ASSERT_TRUE((*conn)->Write(std::string("hello")));
  uint8_t buf[16];
  auto n = (*conn)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), netio::ErrTimeout)) << n.error().Message();
}


// --- over a lossy link ---------------------------------------------------------

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs fn on a task inside the namespace, so that the sockets it opens live there.
void inNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  }).join();
}

// v2ray and the client in a namespace of their own whose loopback drops 5%
// of UDP datagrams at random, both ways: retransmission carries the stream.
TEST(KcpLossy, TransferCompletesThroughRandomDrop) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root for network namespaces";
  std::string ns = fmt::format("kcploss{}", ::getpid());
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  struct Cleanup {
    std::string ns;
    ~Cleanup() { sh("ip netns del " + ns); }
  } cleanup{ns};
  ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns +
               " nft 'add table inet kcploss; add chain inet kcploss out { type filter hook "
               "output priority 0; policy accept; }; add rule inet kcploss out meta l4proto udp "
               "numgen random mod 100 < 5 counter drop'"),
            0);
  V2rayKcp server(ns);
  server.Start();
  inNamespace(ns, [&] {
    ASSERT_TRUE(netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", server.readyPort)))
        << server.Output();
    testing::TcpEcho echo;
    for (bool seed : {false, true}) {
      SCOPED_TRACE(seed ? "seed" : "no seed");
      auto inst = testing::StartWithOutbound(
          testing::VlessOutbound(server.ports[{"srtp", seed}],
                                 {{"network", "kcp"}, {"kcpSettings", kcpSettings("srtp", seed)}}));
      ASSERT_TRUE(inst);
      auto conn = inst->Dial(base::Context(), "tcp", echo.Address());
      ASSERT_TRUE(conn) << conn.error().Message();
      // v2ray's sender recovers slowly from loss (its own client needs about
      // 40 s a MiB here), so the stream is short and may stand still longer.
      testing::EchoExact(**conn, randomBlob(512 << 10), base::seconds(120));
    }
  });
  // The rule did drop datagrams: the run went through loss, not around it.
  auto out = netio::nettest::Run({"ip", "netns", "exec", ns, "nft", "list", "table", "inet", "kcploss"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->second.find("packets 0 "), std::string::npos) << out->second;
}

}  // namespace
}  // namespace proxy
