// Two of our devices talking over an in-memory network, on a manual clock:
// the handshake, data both ways, the timers, cookies under load, roaming and
// rebinding, and hostile datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/awg/testing/chan_tun.h"
#include "lib/awg/testing/pair_fixture.h"
#include "lib/awg/udp_bind.h"

namespace awg {
namespace {

using testing::Datagram;
using testing::PairTest;
using testing::peerStat;
using testing::Side;
using testing::waitFor;

TEST_F(PairTest, HandshakeThenDataBothWays) {
  startPair();
  handshakeAndExchange();
  auto back = testing::UDP4(b_.inner, a_.inner, 2000, 1000, "world");
  b_.tun->to_device.Send(back);
  auto got = a_.tun->from_device.RecvFor(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);

  EXPECT_EQ(count(a_, kMessageInitiationType, kMessageInitiationSize), 1u);
  EXPECT_EQ(count(b_, kMessageResponseType, kMessageResponseSize), 1u);
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(peerStat(*a_.dev, "last_handshake_time_sec"), uint64_t(now));
  EXPECT_GT(peerStat(*a_.dev, "tx_bytes"), 0u);
  EXPECT_GT(peerStat(*a_.dev, "rx_bytes"), 0u);
  EXPECT_TRUE(a_.dev->HandshakeError().IsNil());
}

TEST_F(PairTest, IPv6InnerPackets) {
  make(a_);
  make(b_);
  auto cfg = [](Side& s, Side& o, int port, int oport, const char* inner) {
    return fmt::format(
        "private_key={}\nlisten_port={}\npublic_key={}\nendpoint={}:{}\nallowed_ip={}\n",
        s.keys.private_hex, port, o.keys.public_hex, o.underlay, oport, inner);
  };
  ASSERT_TRUE(a_.dev->IpcSet(cfg(a_, b_, 51820, 51821, "fd00::2/128")));
  ASSERT_TRUE(b_.dev->IpcSet(cfg(b_, a_, 51821, 51820, "fd00::1/128")));
  ASSERT_TRUE(a_.dev->Up());
  ASSERT_TRUE(b_.dev->Up());
  auto p = testing::UDP6("fd00::1", "fd00::2", 1, 2, "six");
  a_.tun->to_device.Send(p);
  auto got = recvB();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
}

TEST_F(PairTest, HandshakeRetriesWithJitterThenGivesUp) {
  startPair();
  auto b_addr = *ParseAddr(b_.underlay);
  net_->SetFilter([b_addr](const Datagram& d) { return !(d.to.addr == b_addr); });
  sendAB("lost");
  ASSERT_TRUE(waitFor([&] { return count(a_, kMessageInitiationType) == 1; }));

  // One retry per REKEY_TIMEOUT plus up to 334 ms of jitter.
  clock_.Advance(kRekeyTimeout - base::milliseconds(1));
  EXPECT_EQ(count(a_, kMessageInitiationType), 1u);
  clock_.Advance(kRekeyJitterMax + base::milliseconds(1));
  EXPECT_EQ(count(a_, kMessageInitiationType), 2u);

  for (int i = 0; i < 30; i++) clock_.Advance(kRekeyTimeout + kRekeyJitterMax);
  EXPECT_EQ(count(a_, kMessageInitiationType), size_t(kMaxTimerHandshakes + 2));
  EXPECT_TRUE(base::Is(a_.dev->HandshakeError(), ErrHandshakeDidNotComplete));
  EXPECT_NE(a_.dev->HandshakeError().Message().find(kTextHandshakeDidNotComplete),
            std::string::npos);
  EXPECT_TRUE(a_.logged(kTextHandshakeDidNotComplete));

  // The path heals: the next packet starts a fresh handshake that completes.
  net_->SetFilter(nullptr);
  handshakeAndExchange();
  ASSERT_TRUE(waitFor([&] { return a_.dev->HandshakeError().IsNil(); }));
}

TEST_F(PairTest, PassiveKeepaliveAfterReceivingData) {
  startPair();
  handshakeAndExchange();
  size_t keepalives = count(b_, kMessageTransportType, kMessageKeepaliveSize);
  clock_.Advance(kKeepaliveTimeout - base::milliseconds(1));
  EXPECT_EQ(count(b_, kMessageTransportType, kMessageKeepaliveSize), keepalives);
  uint64_t rx = peerStat(*a_.dev, "rx_bytes");
  clock_.Advance(base::milliseconds(1));
  EXPECT_EQ(count(b_, kMessageTransportType, kMessageKeepaliveSize), keepalives + 1);

  // A heard back, so it does not start a new handshake at 15 s.
  ASSERT_TRUE(waitFor([&] { return peerStat(*a_.dev, "rx_bytes") > rx; }));
  clock_.Advance(kRekeyTimeout + kRekeyJitterMax);
  EXPECT_EQ(count(a_, kMessageInitiationType), 1u);
}

TEST_F(PairTest, NewHandshakeWhenDataGetsNoAnswer) {
  startPair();
  handshakeAndExchange();
  auto a_addr = *ParseAddr(a_.underlay);
  net_->SetFilter([a_addr](const Datagram& d) { return !(d.to.addr == a_addr); });
  clock_.Advance(kKeepaliveTimeout + kRekeyTimeout + kRekeyJitterMax);
  EXPECT_EQ(count(a_, kMessageInitiationType), 2u);
}

TEST_F(PairTest, PersistentKeepalive) {
  startPair();
  handshakeAndExchange();
  // B's passive keepalive comes at 10 s; any authenticated packet re-arms
  // the persistent one, so let it arrive first.
  uint64_t rx = peerStat(*a_.dev, "rx_bytes");
  clock_.Advance(kKeepaliveTimeout);
  ASSERT_TRUE(waitFor([&] { return peerStat(*a_.dev, "rx_bytes") > rx; }));
  size_t before = count(a_, kMessageTransportType, kMessageKeepaliveSize);
  ASSERT_TRUE(a_.dev->IpcSet(
      fmt::format("public_key={}\npersistent_keepalive_interval=25\n", b_.keys.public_hex)));
  // Turning it on sends one at once.
  EXPECT_EQ(count(a_, kMessageTransportType, kMessageKeepaliveSize), before + 1);
  clock_.Advance(base::seconds(25) - base::milliseconds(1));
  EXPECT_EQ(count(a_, kMessageTransportType, kMessageKeepaliveSize), before + 1);
  clock_.Advance(base::milliseconds(1));
  EXPECT_EQ(count(a_, kMessageTransportType, kMessageKeepaliveSize), before + 2);
  EXPECT_EQ(peerStat(*a_.dev, "persistent_keepalive_interval"), 25u);

  // Data sent 10 s on, and B's passive keepalive 10 s after that, each move
  // the next one on: it comes 25 s after the last of them.
  clock_.Advance(base::seconds(10));
  a_.tun->to_device.Send(testing::UDP4(a_.inner, b_.inner, 1000, 2000, "again"));
  ASSERT_TRUE(b_.tun->from_device.RecvFor(std::chrono::seconds(5)));
  rx = peerStat(*a_.dev, "rx_bytes");
  clock_.Advance(kKeepaliveTimeout);
  ASSERT_TRUE(waitFor([&] { return peerStat(*a_.dev, "rx_bytes") > rx; }));
  EXPECT_EQ(count(a_, kMessageTransportType, kMessageKeepaliveSize), before + 2);
  clock_.Advance(base::seconds(25) - base::milliseconds(1));
  EXPECT_EQ(count(a_, kMessageTransportType, kMessageKeepaliveSize), before + 2);
  clock_.Advance(base::milliseconds(1));
  EXPECT_EQ(count(a_, kMessageTransportType, kMessageKeepaliveSize), before + 3);
}

TEST_F(PairTest, RekeyAfterRekeyAfterTime) {
  startPair();
  handshakeAndExchange();
  // Let the passive keepalive settle so no other timer is due.
  uint64_t rx = peerStat(*a_.dev, "rx_bytes");
  clock_.Advance(kKeepaliveTimeout);
  ASSERT_TRUE(waitFor([&] { return peerStat(*a_.dev, "rx_bytes") > rx; }));
  clock_.Advance(kRekeyAfterTime - kKeepaliveTimeout + base::seconds(1));
  EXPECT_EQ(count(a_, kMessageInitiationType), 1u);

  // The next send on the old session starts the rekey; data keeps flowing.
  handshakeAndExchange();
  ASSERT_TRUE(waitFor([&] { return count(a_, kMessageInitiationType) == 2; }));
  ASSERT_TRUE(waitFor([&] { return count(b_, kMessageResponseType) == 2; }));
  auto p = sendAB("after rekey");
  auto got = recvB();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
}

TEST_F(PairTest, KeysAreZeroedAfterThreeRejectTimesOfSilence) {
  startPair();
  handshakeAndExchange();
  uint64_t rx = peerStat(*a_.dev, "rx_bytes");
  clock_.Advance(kKeepaliveTimeout);  // B's passive keepalive
  ASSERT_TRUE(waitFor([&] { return peerStat(*a_.dev, "rx_bytes") > rx; }));
  clock_.Advance(kRejectAfterTime * 3);
  EXPECT_TRUE(a_.logged("removing all keys"));
  EXPECT_TRUE(b_.logged("removing all keys"));
  // With no keys left, the next packet needs a fresh handshake.
  handshakeAndExchange();
  EXPECT_EQ(count(a_, kMessageInitiationType), 2u);
}

TEST_F(PairTest, CookieReplyUnderLoad) {
  startPair(/*b_under_load_rate=*/0);
  sendAB("cookie");
  ASSERT_TRUE(
      waitFor([&] { return count(b_, kMessageCookieReplyType, kMessageCookieReplySize) == 1; }));
  EXPECT_EQ(count(b_, kMessageResponseType), 0u);
  ASSERT_TRUE(waitFor([&] { return a_.logged("received cookie reply"); }));
  // The retry carries mac2 from the cookie and is answered.
  clock_.Advance(kRekeyTimeout + kRekeyJitterMax);
  auto got = recvB();
  ASSERT_TRUE(got);
  EXPECT_EQ(count(b_, kMessageResponseType), 1u);
}

TEST_F(PairTest, RoamingAfterRebindToAnotherPort) {
  startPair();
  handshakeAndExchange();
  ASSERT_TRUE(a_.dev->IpcSet("listen_port=52000\n"));
  auto p = sendAB("moved");
  auto got = recvB();
  ASSERT_TRUE(got);
  // B learnt A's new port from the authenticated packet and answers there.
  EXPECT_NE(b_.dev->IpcGet()->find("endpoint=10.0.0.1:52000\n"), std::string::npos);
  auto back = testing::UDP4(b_.inner, a_.inner, 2000, 1000, "back");
  b_.tun->to_device.Send(back);
  auto got_a = a_.tun->from_device.RecvFor(std::chrono::seconds(5));
  ASSERT_TRUE(got_a);
  EXPECT_EQ(*got_a, back);

  // A rebind on the same port keeps the session working.
  ASSERT_TRUE(a_.dev->BindUpdate());
  sendAB("again");
  ASSERT_TRUE(recvB());
}

TEST_F(PairTest, PortInUseLeavesConfigurationAlone) {
  startPair();
  auto blocker = net_->NewBind(a_.underlay);
  ASSERT_TRUE(blocker->Open(53000));
  auto bad = a_.dev->IpcSet(fmt::format("listen_port=53000\nfwmark=7\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(IpcErrno(bad.error()), kIpcErrorPortInUse);
  EXPECT_EQ(a_.dev->IpcGet()->find("fwmark"), std::string::npos);
  EXPECT_NE(a_.dev->IpcGet()->find("listen_port=51820\n"), std::string::npos);
  // The old port still works.
  handshakeAndExchange();
}

TEST_F(PairTest, HostileDatagramsAreDropped) {
  startPair();
  handshakeAndExchange();
  Endpoint b_ep{*ParseAddr(b_.underlay), 51821};
  Endpoint a_ep{*ParseAddr(a_.underlay), 51820};
  auto deliver = [&](std::vector<uint8_t> data) {
    net_->Deliver(Datagram{a_ep, b_ep, std::move(data)});
  };

  // Short, oversized, garbage of every type and size.
  for (size_t size : {0, 1, 3, 4, 31, 32, 63, 64, 91, 92, 147, 148, 149, 1500, 65535}) {
    for (uint8_t type : {0, 1, 2, 3, 4, 5, 255}) {
      std::vector<uint8_t> junk(size, 0x5a);
      if (size > 0) junk[0] = type;
      for (size_t i = 1; i < std::min<size_t>(4, size); i++) junk[i] = 0;
      deliver(junk);
    }
  }

  // Capture A's next data packet, then replay it and forge a copy.
  std::vector<uint8_t> captured;
  net_->SetFilter([&](const Datagram& d) {
    if (d.from == a_ep && testing::MessageType(d) == 4 && d.data.size() > kMessageKeepaliveSize &&
        captured.empty())
      captured = d.data;
    return true;
  });
  auto p = sendAB("once");
  auto got = recvB();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
  net_->SetFilter(nullptr);
  ASSERT_FALSE(captured.empty());
  deliver(captured);
  std::vector<uint8_t> forged = captured;
  forged[20] ^= 1;
  forged[8] ^= 0x40;  // a fresh counter too, so only authentication stops it
  deliver(forged);

  // Still alive, and the replay and forgery never came out.
  auto p2 = sendAB("twice");
  auto got2 = recvB();
  ASSERT_TRUE(got2);
  EXPECT_EQ(*got2, p2);
  EXPECT_FALSE(b_.tun->from_device.TryRecv());
}

TEST_F(PairTest, PacketWithSourceOutsideAllowedIPsIsDropped) {
  startPair();
  handshakeAndExchange();
  a_.tun->to_device.Send(testing::UDP4("192.168.9.9", b_.inner, 1, 2, "spoofed"));
  auto p = sendAB("honest");
  auto got = recvB();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
}

TEST_F(PairTest, CloseIsIdempotentAndStopsTimers) {
  startPair();
  handshakeAndExchange();
  a_.dev->Close();
  a_.dev->Close();
  EXPECT_FALSE(a_.dev->Up());
  EXPECT_FALSE(a_.dev->IpcGet());
  auto a_addr = *ParseAddr(a_.underlay);
  auto fromA = [&] {
    return net_->Count([&](const Datagram& d) { return d.from.addr == a_addr; });
  };
  size_t sent = fromA();
  clock_.Advance(base::seconds(600));
  EXPECT_EQ(fromA(), sent);
}

// A packet device whose MTU, while held, waits for its release: the test
// parks the device's event task there.
class HeldMTU final : public PacketDevice {
 public:
  explicit HeldMTU(std::unique_ptr<PacketDevice> inner) : inner_(std::move(inner)) {}
  std::string Name() override { return inner_->Name(); }
  int MTU() override {
    std::unique_lock lk(mu_);
    if (held_) {
      parked_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
    }
    return inner_->MTU();
  }
  size_t BatchSize() override { return inner_->BatchSize(); }
  base::Chan<Event>& Events() override { return inner_->Events(); }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  void Close() override { inner_->Close(); }

  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void WaitParked() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return parked_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<PacketDevice> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, parked_ = false;
};

// A state event of the packet device still queued when the device closes is
// moot: a closed device stays closed and says nothing of it in its error log
// (an open that gives up and closes its new device at once must not leave
// "failed to bring device up" behind).
TEST(DeviceEvents, AnEventQueuedAtCloseLogsNoError) {
  for (Event ev : {Event::kUp, Event::kDown}) {
    SCOPED_TRACE(static_cast<int>(ev));
    auto tun = testing::NewChanTun();
    auto held = std::make_unique<HeldMTU>(std::move(tun.device));
    HeldMTU* h = held.get();
    std::mutex mu;
    std::vector<std::string> errors;
    Logger log{[](std::string_view) {},
               [&](std::string_view line) {
                 std::lock_guard lk(mu);
                 errors.emplace_back(line);
               }};
    auto dev = NewDevice(std::move(held), NewUDPBind(), log);
    h->Hold();
    ASSERT_TRUE(tun.queues->events.Send(Event::kMTUUpdate));
    h->WaitParked();
    ASSERT_TRUE(tun.queues->events.Send(ev));
    std::thread closer([&] { dev->Close(); });
    // Closed from here on, with the event still waiting behind the MTU.
    while (dev->BindUpdate()) std::this_thread::yield();
    h->Release();
    closer.join();
    std::lock_guard lk(mu);
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

}  // namespace
}  // namespace awg
