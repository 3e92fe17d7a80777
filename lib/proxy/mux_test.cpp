// Mux.Cool sessions against a server played by the test over loopback TCP:
// what a stream holds for a reader that does not read, and what the other
// streams and the shared connection do meanwhile. (Against real v2ray, mux
// runs in protocols_test and vision_test.)
#include "lib/proxy/mux.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/netio/socket.h"
#include "lib/proxy/stream.h"

namespace proxy {
namespace {

enum : uint8_t { kKeep = 2, kEnd = 3 };

// A server's frame; data goes with the data option.
std::string Frame(uint16_t id, uint8_t status, std::string_view data = {}) {
  std::string f{0, 4, char(id >> 8), char(id), char(status), char(data.empty() ? 0 : 1)};
  if (!data.empty()) {
    f += char(data.size() >> 8);
    f += char(data.size());
    f += data;
  }
  return f;
}

// Data whose every byte tells its place, so that a lost, doubled or
// reordered piece shows.
std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = char(i ^ (i >> 8) ^ (i >> 16));
  return s;
}

// The data in frames of mixed sizes, the largest a frame holds among them.
std::vector<std::string> Frames(uint16_t id, std::string_view data) {
  static constexpr size_t sizes[] = {65535, 1, 16384, 40000, 777};
  std::vector<std::string> out;
  for (size_t at = 0, i = 0; at < data.size(); i++) {
    size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
    out.push_back(Frame(id, kKeep, data.substr(at, n)));
    at += n;
  }
  return out;
}

struct StreamEnd {
  std::string data;
  base::Error err;
};

// Reads a stream to its end or an error, in reads of mixed sizes.
StreamEnd ReadStream(netio::Conn& c) {
  StreamEnd d;
  std::vector<uint8_t> buf(70000);
  for (size_t i = 0;; i++) {
    static constexpr size_t sizes[] = {1, 1000, 70000, 4096};
    auto n = c.Read(std::span(buf.data(), sizes[i % std::size(sizes)]));
    if (!n) {
      d.err = n.error();
      return d;
    }
    if (*n == 0) return d;
    d.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

void ExpectSameBytes(const std::string& got, const std::string& want) {
  EXPECT_EQ(got.size(), want.size());
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  EXPECT_TRUE(g == got.end() || w == want.end())
      << "the bytes differ first at offset " << (g - got.begin());
}

// The frames a client wrote, as (id, status).
std::vector<std::pair<uint16_t, uint8_t>> FramesOf(std::string_view s) {
  std::vector<std::pair<uint16_t, uint8_t>> out;
  while (s.size() >= 6) {
    size_t meta = size_t(uint8_t(s[0])) << 8 | uint8_t(s[1]);
    out.emplace_back(uint16_t(uint8_t(s[2]) << 8 | uint8_t(s[3])), uint8_t(s[4]));
    bool data = s[5] & 1;
    s.remove_prefix(std::min(s.size(), 2 + meta));
    if (data && s.size() >= 2) {
      size_t n = size_t(uint8_t(s[0])) << 8 | uint8_t(s[1]);
      s.remove_prefix(std::min(s.size(), 2 + n));
    }
  }
  return out;
}

// The carrier a session dials is a loopback connection accepted here; the
// test writes the server's frames on it, and a task keeps what the client
// wrote until the client closes it.
class MuxStreams : public ::testing::Test {
 protected:
  class Dialer : public Outbound {
   public:
    explicit Dialer(std::string address) : address_(std::move(address)) {}
    base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& d) override {
      EXPECT_EQ(d.host, kMuxHost);
      return netio::Dial(ctx, "tcp", address_);
    }

   private:
    std::string address_;
  };

  MuxStreams()
      : listener_(std::move(*netio::Listen("tcp", "127.0.0.1:0"))),
        mux_(std::make_unique<Dialer>(listener_->Addr().address), [] {
          MuxConfig cfg;
          cfg.enabled = true;
          cfg.xudpProxyUDP443 = "allow";
          return cfg;
        }()) {}

  ~MuxStreams() override {
    if (server_) (void)server_->Close();
    if (drain_.joinable()) drain_.join();
  }

  netio::ConnPtr Open(Network n) {
    auto c = mux_.Dial(base::Context::Background(), {n, "example.com", 80});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Takes the session's carrier; call after the first Open.
  void Accept() {
    auto c = listener_->Accept(base::Context::Background());
    ASSERT_TRUE(c) << c.error().Message();
    server_ = std::move(*c);
    drain_ = std::thread([this] {
      uint8_t buf[4096];
      while (true) {
        auto n = server_->Read(buf);
        if (!n || *n == 0) break;
        std::lock_guard lk(mu_);
        written_.append(reinterpret_cast<char*>(buf), *n);
      }
    });
  }

  void Send(std::string_view s) {
    auto w = server_->Write(s);
    EXPECT_TRUE(w) << w.error().Message();
  }

  // What the client wrote, once it closed the carrier.
  std::string Written() {
    drain_.join();
    std::lock_guard lk(mu_);
    return written_;
  }

  std::unique_ptr<netio::Listener> listener_;
  MuxOutbound mux_;
  netio::ConnPtr server_;
  std::thread drain_;
  std::mutex mu_;  // guards written_
  std::string written_;
};

constexpr size_t kLong = 2 << 20;  // four times what a stream holds

TEST_F(MuxStreams, AStreamNobodyReadsHoldsTheServerBack) {
  auto a = Open(Network::kTCP), b = Open(Network::kTCP);
  ASSERT_NO_FATAL_FAILURE(Accept());
  std::string data = Pattern(kLong);
  // The server's writes block while the client holds back.
  std::thread server([&] {
    for (const auto& f : Frames(1, data)) Send(f);
    Send(Frame(1, kEnd));
    Send(Frame(2, kKeep, "after a"));
    Send(Frame(2, kEnd));
  });
  size_t held = testing::AwaitMuxStall(*a);
  EXPECT_LE(held, kMuxStreamBuffer);
  EXPECT_GT(held, kMuxStreamBuffer - 65535) << "the stream was held back before it was full";
  auto got = ReadStream(*a);
  EXPECT_FALSE(got.err) << got.err.Message();
  ExpectSameBytes(got.data, data);
  got = ReadStream(*b);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.data, "after a");
  server.join();
}

TEST_F(MuxStreams, ClosingTheStreamTheSessionWaitsOnLetsTheOthersGoOn) {
  auto a = Open(Network::kTCP), b = Open(Network::kTCP);
  ASSERT_NO_FATAL_FAILURE(Accept());
  std::thread server([&] {
    for (const auto& f : Frames(1, Pattern(kLong))) Send(f);
    Send(Frame(1, kEnd));
    Send(Frame(2, kKeep, "for b"));
    Send(Frame(2, kEnd));
  });
  EXPECT_LE(testing::AwaitMuxStall(*a), kMuxStreamBuffer);
  ASSERT_TRUE(a->Close());
  auto got = ReadStream(*b);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.data, "for b");
  server.join();
  ASSERT_TRUE(b->Close());  // the last stream: the session closes its carrier
  auto frames = FramesOf(Written());
  auto ended = [&](uint16_t id) {
    return std::ranges::count(frames, std::pair<uint16_t, uint8_t>{id, kEnd});
  };
  EXPECT_EQ(ended(1), 1);
  EXPECT_EQ(ended(2), 1);
}

TEST_F(MuxStreams, TheCarrierEndingWhileTheSessionWaitsEndsEveryStream) {
  auto a = Open(Network::kTCP), b = Open(Network::kTCP);
  ASSERT_NO_FATAL_FAILURE(Accept());
  std::string data = Pattern(kLong);
  std::thread server([&] {
    for (const auto& f : Frames(1, data)) Send(f);
    (void)server_->CloseWrite();
  });
  EXPECT_LE(testing::AwaitMuxStall(*a), kMuxStreamBuffer);
  auto got = ReadStream(*a);
  ExpectSameBytes(got.data, data);
  for (const auto& r : {got, ReadStream(*b)}) {
    ASSERT_TRUE(r.err) << "a stream ended without an error";
    EXPECT_NE(r.err.Message().find("the shared connection ended"), std::string::npos)
        << r.err.Message();
  }
  server.join();
}

TEST_F(MuxStreams, AFullDatagramStreamDropsAndHoldsNothingBack) {
  auto u = Open(Network::kUDP), t = Open(Network::kTCP);
  ASSERT_NO_FATAL_FAILURE(Accept());
  constexpr size_t kSize = 16000, kCount = 2 * kMuxStreamBuffer / kSize;
  auto datagram = [&](size_t i) { return Pattern(kSize).replace(0, 8, fmt::format("{:08}", i)); };
  for (size_t i = 0; i < kCount; i++) Send(Frame(1, kKeep, datagram(i)));
  Send(Frame(2, kKeep, "after the datagrams"));
  Send(Frame(2, kEnd));
  // The TCP stream got its data: every datagram before it was taken or dropped.
  auto got = ReadStream(*t);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.data, "after the datagrams");
  // The first ones that fit are there whole and in order; the rest were dropped.
  std::vector<uint8_t> buf(65536);
  auto next = [&] {
    auto n = u->Read(buf);
    EXPECT_TRUE(n) << n.error().Message();
    return std::string(reinterpret_cast<char*>(buf.data()), n ? *n : 0);
  };
  for (size_t i = 0; i < kMuxStreamBuffer / kSize; i++) {
    std::string d = next();
    EXPECT_EQ(d.substr(0, 8), fmt::format("{:08}", i));
    EXPECT_TRUE(d == datagram(i)) << "datagram " << i << " is not whole";
  }
  // Read, the stream takes datagrams again.
  Send(Frame(1, kKeep, "late"));
  Send(Frame(1, kEnd));
  EXPECT_EQ(next().substr(0, 8), "late");
  EXPECT_EQ(next().size(), 0u) << "the stream did not end";
}

// The reader of a session must not outlive its outbound: the process's exit
// would free what it still touches. Gone, the outbound has closed its
// sessions' carriers and waited for their readers, even with a stream open.
TEST(MuxOutbound, GoneItLeavesNoReaderBehind) {
  struct Carrier : ForwardingConn {
    Carrier(netio::ConnPtr c, std::atomic<int>& reading)
        : ForwardingConn(std::move(c)), reading_(reading) {}
    base::Result<size_t> Read(std::span<uint8_t> b) override {
      reading_++;
      auto n = ForwardingConn::Read(b);
      reading_--;
      return n;
    }
    std::atomic<int>& reading_;
  };
  struct Dialer : Outbound {
    std::string address;
    std::atomic<int>& reading;
    Dialer(std::string a, std::atomic<int>& r) : address(std::move(a)), reading(r) {}
    base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination&) override {
      ASSIGN_OR_RETURN(netio::ConnPtr c, netio::Dial(ctx, "tcp", address));
      return netio::ConnPtr(std::make_unique<Carrier>(std::move(c), reading));
    }
  };
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::atomic<int> reading{0};
  MuxConfig cfg;
  cfg.enabled = true;
  auto mux = std::make_unique<MuxOutbound>(std::make_unique<Dialer>((*l)->Addr().address, reading),
                                           cfg);
  auto stream = mux->Dial(base::Context::Background(), {Network::kTCP, "example.com", 80});
  ASSERT_TRUE(stream) << stream.error().Message();
  auto server = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(server);
  mux.reset();
  EXPECT_EQ(reading.load(), 0) << "a reader still waits on the carrier";
  uint8_t b[1];
  (void)(*stream)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
  auto n = (*stream)->Read(b);
  EXPECT_TRUE(!n && !base::Is(n.error(), netio::ErrTimeout)) << "the stream outlived its carrier";
}

}  // namespace
}  // namespace proxy
