/*
 * Stands in for a packet adapter by moving packets between the device under test and queues shared
 * with the test. Read blocks on one queue until a packet or Close arrives, and Write puts packets
 * on the other without waiting. The queues are held jointly, so the test can still look at them
 * after the device is gone.
 */
#include "lib/awg/testing/chan_tun.h"

#include <cstring>

#include "lib/base/context.h"

namespace awg::testing {
namespace {

class ChanTunDevice final : public PacketDevice {
 public:
  ChanTunDevice(std::shared_ptr<ChanTunQueues> q, int mtu)
      : q_(std::move(q)), mtu_(mtu), ctx_(base::WithCancel(base::Context::Background())) {}
  ~ChanTunDevice() override { Close(); }

  std::string Name() override { return "chantun"; }
  int MTU() override { return mtu_; }
  size_t BatchSize() override { return 1; }
  base::Chan<Event>& Events() override { return q_->events; }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    // Recv also ends when Close cancels the context, which is how a blocked reader is released.
    auto p = q_->to_device.Recv(ctx_.first);
    if (!p) return base::Fail(base::FromErrno(EBADF, "read"));
    if (p->size() > bufs[0].size() - offset)
      return base::Fail(base::Errorf("packet of {} bytes too large", p->size()));
    memcpy(bufs[0].data() + offset, p->data(), p->size());
    sizes[0] = p->size();
    return size_t{1};
  }

  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    for (auto b : bufs) {
      // Packets with nothing after offset are skipped. TrySend does not wait, so a test that stops
      // draining the queue loses packets instead of stalling the device.
      if (b.size() > offset)
        q_->from_device.TrySend(std::vector<uint8_t>(b.begin() + offset, b.end()));
    }
    return bufs.size();
  }

  void Close() override {
    ctx_.second();
    q_->events.Close();
  }

 private:
  std::shared_ptr<ChanTunQueues> q_;
  int mtu_;
  std::pair<base::Context, base::CancelFunc> ctx_;
};

}  // namespace

ChanTun NewChanTun(int mtu) {
  auto q = std::make_shared<ChanTunQueues>();
  return ChanTun{std::make_unique<ChanTunDevice>(q, mtu), q};
}

}  // namespace awg::testing
