// Throughput of two of our devices joined in memory: packets of a given size
// go into one device's packet device and are counted as they come out of the
// other's, so the cost is the devices' own (sealing, opening, routing,
// timers), with the socket layer reduced to a queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "lib/awg/awg.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"

namespace {

using Datagram = std::pair<awg::Endpoint, std::vector<uint8_t>>;

// The inner side: a queue in, a counter out.
class BenchTun final : public awg::PacketDevice {
 public:
  BenchTun() : ctx_(base::WithCancel(base::Context::Background())) {}
  std::string Name() override { return "bench"; }
  int MTU() override { return 1420; }
  size_t BatchSize() override { return 1; }
  base::Chan<awg::Event>& Events() override { return events_; }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    auto p = in.Recv(ctx_.first);
    if (!p) return base::Fail(base::Errorf("closed"));
    memcpy(bufs[0].data() + offset, p->data(), p->size());
    sizes[0] = p->size();
    return size_t{1};
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    out_packets += bufs.size();
    return bufs.size();
  }
  void Close() override { ctx_.second(); }

  base::Chan<std::vector<uint8_t>> in{256};
  std::atomic<uint64_t> out_packets{0};

 private:
  base::Chan<awg::Event> events_{10};
  std::pair<base::Context, base::CancelFunc> ctx_;
};

// The outer side: each binder sends straight into the other's queue.
class BenchBind final : public awg::Bind {
 public:
  BenchBind(awg::Endpoint self) : self_(self) {}
  base::Result<Opened> Open(uint16_t) override {
    queue_ = std::make_shared<base::Chan<Datagram>>(1024);
    auto q = queue_;
    Opened o;
    o.port = self_.port;
    o.fns.push_back([q](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        std::span<awg::Endpoint> eps) -> base::Result<size_t> {
      auto d = q->Recv();
      if (!d) return base::Fail(awg::ErrBindClosed);
      memcpy(bufs[0].data(), d->second.data(), d->second.size());
      sizes[0] = d->second.size();
      eps[0] = d->first;
      return size_t{1};
    });
    return o;
  }
  base::Status Close() override {
    if (queue_) queue_->Close();
    return base::Ok();
  }
  base::Status SetMark(uint32_t) override { return base::Ok(); }
  base::Status Send(std::span<const std::span<const uint8_t>> bufs, const awg::Endpoint&) override {
    for (auto b : bufs)
      peer->queue_->Send(Datagram{self_, std::vector<uint8_t>(b.begin(), b.end())});
    return base::Ok();
  }
  base::Result<awg::Endpoint> ParseEndpoint(std::string_view s) override {
    return awg::ParseAddrPort(s);
  }
  size_t BatchSize() override { return 1; }

  BenchBind* peer = nullptr;

 private:
  awg::Endpoint self_;
  std::shared_ptr<base::Chan<Datagram>> queue_;
};

std::vector<uint8_t> packet(size_t size) {
  std::vector<uint8_t> p(size, 0x42);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  const uint8_t src[4] = {192, 168, 4, 1}, dst[4] = {192, 168, 4, 2};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  return p;
}

void BM_DeviceToDevice(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto ka = awg::GenerateKeyPair(), kb = awg::GenerateKeyPair();
  auto ep_a = *awg::ParseAddrPort("10.0.0.1:1"), ep_b = *awg::ParseAddrPort("10.0.0.2:2");
  auto tun_a = std::make_unique<BenchTun>(), tun_b = std::make_unique<BenchTun>();
  auto bind_a = std::make_unique<BenchBind>(ep_a), bind_b = std::make_unique<BenchBind>(ep_b);
  bind_a->peer = bind_b.get();
  bind_b->peer = bind_a.get();
  BenchTun* in = tun_a.get();
  BenchTun* out = tun_b.get();
  auto a = awg::NewDevice(std::move(tun_a), std::move(bind_a), awg::Logger{});
  auto b = awg::NewDevice(std::move(tun_b), std::move(bind_b), awg::Logger{});
  if (!a->IpcSet("private_key=" + ka.private_hex + "\npublic_key=" + kb.public_hex +
                 "\nendpoint=10.0.0.2:2\nallowed_ip=192.168.4.2/32\n") ||
      !b->IpcSet("private_key=" + kb.private_hex + "\npublic_key=" + ka.public_hex +
                 "\nendpoint=10.0.0.1:1\nallowed_ip=192.168.4.1/32\n") ||
      !a->Up() || !b->Up()) {
    state.SkipWithError("device setup failed");
    return;
  }
  const std::vector<uint8_t> p = packet(size);
  // The first packet waits for the handshake.
  in->in.Send(p);
  while (out->out_packets.load() < 1) std::this_thread::yield();

  constexpr int kBurst = 256;
  uint64_t sent = 1;
  for (auto _ : state) {
    for (int k = 0; k < kBurst; k++) in->in.Send(p);
    sent += kBurst;
    while (out->out_packets.load() < sent) std::this_thread::yield();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * int64_t(size));
  a->Close();
  b->Close();
}
BENCHMARK(BM_DeviceToDevice)->Arg(64)->Arg(512)->Arg(1400)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
