/*
 * Carries datagrams between binds through one shared table of queues keyed by address and port.
 * Opening a bind registers a queue there, sending looks up the destination's queue, and the
 * receive function drains its own. The network and each bind have separate mutexes, and neither is
 * held while waiting for a datagram.
 */
#include "lib/awg/testing/mem_net.h"

namespace awg::testing {
namespace {

class MemBind final : public Bind {
 public:
  MemBind(std::shared_ptr<MemNetwork> net, IPAddr addr) : net_(std::move(net)), addr_(addr) {}
  ~MemBind() override { (void)Close(); }

  base::Result<Opened> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (queue_) return base::Fail(base::Errorf("already open"));
    if (port == 0) port = net_->NextPort();
    Endpoint at{addr_, port};
    auto q = net_->Listen(at);
    if (!q) return base::Fail(base::FromErrno(EADDRINUSE, "bind"));
    queue_ = q;
    local_ = at;
    Opened out;
    out.port = port;
    // The function holds the queue itself and not the bind, so it can block without mu_ and stays
    // valid after Close resets queue_.
    out.fns.push_back([q](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                          std::span<Endpoint> eps) -> base::Result<size_t> {
      auto d = q->Recv();
      if (!d) return base::Fail(ErrBindClosed);
      // A datagram longer than the buffer is cut short, as with a UDP socket.
      size_t n = std::min(d->data.size(), bufs[0].size());
      std::copy(d->data.begin(), d->data.begin() + n, bufs[0].begin());
      sizes[0] = n;
      eps[0] = d->from;
      return size_t{1};
    });
    return out;
  }

  base::Status Close() override {
    std::lock_guard lk(mu_);
    if (!queue_) return base::Ok();
    // Unregistered first so that new sends no longer find the queue; closing it then makes a
    // waiting receiver return ErrBindClosed. The reset lets Open be called again.
    net_->Unlisten(local_);
    queue_->Close();
    queue_.reset();
    return base::Ok();
  }

  base::Status SetMark(uint32_t) override { return base::Ok(); }

  base::Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    Endpoint from;
    {
      std::lock_guard lk(mu_);
      if (!queue_) return base::Fail(ErrBindClosed);
      from = local_;
    }
    // Delivery results are ignored: as with UDP, the sender does not learn of a loss.
    for (auto b : bufs) net_->Deliver(Datagram{from, ep, std::vector<uint8_t>(b.begin(), b.end())});
    return base::Ok();
  }

  base::Result<Endpoint> ParseEndpoint(std::string_view s) override { return ParseAddrPort(s); }
  size_t BatchSize() override { return 1; }

 private:
  std::shared_ptr<MemNetwork> net_;
  IPAddr addr_;
  std::mutex mu_;  // guards queue_ and local_
  std::shared_ptr<base::Chan<Datagram>> queue_;
  Endpoint local_;
};

}  // namespace

std::unique_ptr<Bind> MemNetwork::NewBind(std::string_view addr) {
  // shared_from_this needs the network to be owned by a shared_ptr. Each bind then keeps it alive.
  return std::make_unique<MemBind>(shared_from_this(), *ParseAddr(addr));
}

void MemNetwork::SetFilter(std::function<bool(const Datagram&)> filter) {
  std::lock_guard lk(mu_);
  filter_ = std::move(filter);
}

bool MemNetwork::Deliver(Datagram d) {
  std::shared_ptr<base::Chan<Datagram>> q;
  {
    std::lock_guard lk(mu_);
    // Recorded before the filter and the lookup, so Sent and Count include datagrams that were
    // dropped or had no listener.
    sent_.push_back(d);
    // The filter runs with mu_ held, so it must not call back into this network, or it would
    // deadlock.
    if (filter_ && !filter_(d)) return false;
    auto it = listeners_.find({d.to.addr, d.to.port});
    if (it == listeners_.end()) return false;
    q = it->second;
  }
  // Queued outside the lock; a full queue drops the datagram and gives false.
  return q->TrySend(std::move(d));
}

std::vector<Datagram> MemNetwork::Sent() {
  std::lock_guard lk(mu_);
  return sent_;
}

void MemNetwork::ClearSent() {
  std::lock_guard lk(mu_);
  sent_.clear();
}

// pred runs under mu_ too, so the same rule applies to it as to the filter.
size_t MemNetwork::Count(const std::function<bool(const Datagram&)>& pred) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const Datagram& d : sent_) n += pred(d) ? 1 : 0;
  return n;
}

std::shared_ptr<base::Chan<Datagram>> MemNetwork::Listen(const Endpoint& at) {
  std::lock_guard lk(mu_);
  auto& slot = listeners_[{at.addr, at.port}];
  // A filled slot means the address is in use; an absent one was just created empty by the lookup.
  if (slot) return nullptr;
  slot = std::make_shared<base::Chan<Datagram>>(4096);
  return slot;
}

void MemNetwork::Unlisten(const Endpoint& at) {
  std::lock_guard lk(mu_);
  listeners_.erase({at.addr, at.port});
}

uint16_t MemNetwork::NextPort() {
  std::lock_guard lk(mu_);
  return next_port_++;
}

}  // namespace awg::testing
