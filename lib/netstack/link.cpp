#include "lib/netstack/link.h"

namespace netstack {

LinkEndpoint::LinkEndpoint(size_t queue_len, uint32_t mtu)
    : cap_(queue_len == 0 ? 1 : queue_len), mtu_(mtu) {}

void LinkEndpoint::Inject(std::span<const uint8_t> packet) {
  std::shared_lock lk(attach_mu_);
  if (dispatcher_ == nullptr) return;
  {
    std::lock_guard q(mu_);
    if (closed_) return;
  }
  dispatcher_->DeliverNetworkPacket(packet);
}

void LinkEndpoint::InjectBatch(std::span<const std::span<const uint8_t>> packets,
                               std::span<const uint8_t> checksummed) {
  if (packets.empty()) return;
  std::shared_lock lk(attach_mu_);
  if (dispatcher_ == nullptr) return;
  {
    std::lock_guard q(mu_);
    if (closed_) return;
  }
  dispatcher_->DeliverNetworkPackets(packets, checksummed);
}

std::optional<Packet> LinkEndpoint::Read(const base::Context& ctx) {
  auto s = ReadSegment(ctx);
  if (!s) return std::nullopt;
  return std::move(s->data);
}

std::optional<Packet> LinkEndpoint::TryRead() {
  auto s = TryReadSegment();
  if (!s) return std::nullopt;
  return std::move(s->data);
}

std::optional<Segment> LinkEndpoint::ReadSegment(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
  lk.unlock();
  ctx.RemoveOnDone(id);
  lk.lock();
  if (q_.empty() || ctx.Done()) return std::nullopt;
  Segment p = std::move(q_.front());
  q_.pop_front();
  return p;
}

std::optional<Segment> LinkEndpoint::TryReadSegment() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  Segment p = std::move(q_.front());
  q_.pop_front();
  return p;
}

uint64_t LinkEndpoint::Dropped() {
  std::lock_guard lk(mu_);
  return dropped_;
}

void LinkEndpoint::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool LinkEndpoint::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void LinkEndpoint::Attach(NetworkDispatcher* d) {
  std::unique_lock lk(attach_mu_);
  dispatcher_ = d;
}

bool LinkEndpoint::WriteSegment(Segment p) {
  std::lock_guard lk(mu_);
  if (closed_ || q_.size() >= cap_) {
    dropped_++;
    return false;
  }
  q_.push_back(std::move(p));
  cv_.notify_one();
  return true;
}

}  // namespace netstack
