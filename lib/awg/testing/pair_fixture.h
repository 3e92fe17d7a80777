// A pair of our devices on an in-memory network and a manual clock, for the
// device's tests: side A (10.0.0.1, inner 192.168.4.1) and side B (10.0.0.2,
// inner 192.168.4.2), each with a channel packet device and a log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "lib/awg/awg.h"
#include "lib/awg/constants.h"
#include "lib/awg/testing/chan_tun.h"
#include "lib/awg/testing/mem_net.h"
#include "lib/awg/testing/packets.h"

namespace awg::testing {

// Waits (real time, bounded) for the device tasks to catch up; timers never
// need this, they run inside Advance.
template <typename F>
inline bool waitFor(F pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The value of key in the first peer section of a UAPI get.
inline uint64_t peerStat(Device& d, std::string_view key) {
  std::string text = *d.IpcGet();
  std::string k = std::string(key) + "=";
  size_t at = text.find("\n" + k);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + 1 + k.size()));
}

struct Side {
  std::string underlay, inner;
  KeyPair keys;
  std::shared_ptr<testing::ChanTunQueues> tun;
  std::unique_ptr<Device> dev;
  std::mutex log_mu;
  std::vector<std::string> log;

  bool logged(std::string_view text) {
    std::lock_guard lk(log_mu);
    for (auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.underlay = "10.0.0.1";
    a_.inner = "192.168.4.1";
    b_.underlay = "10.0.0.2";
    b_.inner = "192.168.4.2";
  }
  void TearDown() override {
    net_->SetFilter(nullptr);  // filters may point into the finished test's frame
    if (a_.dev) a_.dev->Close();
    if (b_.dev) b_.dev->Close();
  }

  void make(Side& s, int under_load_rate = 128) {
    s.keys = GenerateKeyPair();
    ChanTun tun = testing::NewChanTun();
    s.tun = tun.queues;
    Logger log;
    auto sink = [&s](std::string_view line) {
      std::lock_guard lk(s.log_mu);
      s.log.emplace_back(line);
    };
    log.verbose = sink;
    log.error = sink;
    s.dev = NewDevice(std::move(tun.device), net_->NewBind(s.underlay), log,
                      DeviceOptions{&clock_, under_load_rate});
  }

  // extra: device-level lines (the obfuscation values) for this side.
  void configure(Side& s, Side& other, uint16_t port, uint16_t other_port,
                 const std::string& extra = "") {
    std::string text = fmt::format(
        "private_key={}\nlisten_port={}\n{}public_key={}\nendpoint={}:{}\nallowed_ip={}/32\n",
        s.keys.private_hex, port, extra, other.keys.public_hex, other.underlay, other_port,
        other.inner);
    ASSERT_TRUE(s.dev->IpcSet(text)) << text;
    ASSERT_TRUE(s.dev->Up());
  }

  void startPair(int b_under_load_rate = 128, const std::string& a_extra = "",
                 const std::string& b_extra = "") {
    make(a_);
    make(b_, b_under_load_rate);
    configure(a_, b_, 51820, 51821, a_extra);
    configure(b_, a_, 51821, 51820, b_extra);
  }

  std::vector<uint8_t> sendAB(std::string_view payload) {
    auto p = testing::UDP4(a_.inner, b_.inner, 1000, 2000, payload);
    a_.tun->to_device.Send(p);
    return p;
  }

  // Datagrams sent from side s of plain WireGuard message type t.
  size_t count(Side& s, uint32_t t, size_t size = 0) {
    auto from = *ParseAddr(s.underlay);
    return net_->Count([&](const Datagram& d) {
      return d.from.addr == from && testing::MessageType(d) == t &&
             (size == 0 || d.data.size() == size);
    });
  }

  std::optional<std::vector<uint8_t>> recvB() {
    return b_.tun->from_device.RecvFor(std::chrono::seconds(5));
  }

  void handshakeAndExchange() {
    auto p = sendAB("hello");
    auto got = recvB();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, p);
  }

  base::ManualClock clock_;
  std::shared_ptr<MemNetwork> net_ = std::make_shared<MemNetwork>();
  Side a_, b_;
};

}  // namespace awg::testing
