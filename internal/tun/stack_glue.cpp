// The stack's forwarders joined to the tunnel's handlers.
#include "internal/tun/forward.h"
#include "internal/tun/tunnel.h"

namespace jux::tun {

namespace {

EndpointID endpointOf(const netstack::FlowID& f) {
  // local is the destination the application addressed; remote the application.
  auto conv = [](const netstack::AddrPort& a) {
    auto ap = base::ParseAddrPort(a.String());
    return ap ? *ap : base::AddrPort();
  };
  return {conv(f.remote), conv(f.local)};
}

class stackTCP : public tcpRequest {
 public:
  explicit stackTCP(std::unique_ptr<netstack::TCPRequest> r)
      : r_(std::move(r)), id_(endpointOf(r_->ID())) {}
  EndpointID ID() const override { return id_; }
  base::Result<netio::ConnPtr> Complete() override { return r_->CompleteEarly(); }
  void Refuse() override { r_->Refuse(); }

 private:
  std::unique_ptr<netstack::TCPRequest> r_;
  EndpointID id_;
};

// A forwarded UDP flow as a connected datagram connection to the application.
class flowConn : public netio::Conn {
 public:
  flowConn(netio::PacketConnPtr pc, netio::Addr app) : pc_(std::move(pc)), app_(std::move(app)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = pc_->ReadFrom(buf);
    if (!r) return std::unexpected(r.error());
    return r->first;
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    return pc_->WriteTo(buf, app_);
  }
  base::Status Close() override { return pc_->Close(); }
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  base::Status SetReadDeadline(base::Time t) override { return pc_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return pc_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return app_; }

 private:
  netio::PacketConnPtr pc_;
  netio::Addr app_;
};

class stackUDP : public udpRequest {
 public:
  stackUDP(const netstack::FlowID& f, netio::PacketConnPtr pc)
      : id_(endpointOf(f)), app_{"udp", f.remote.String()}, pc_(std::move(pc)) {}
  EndpointID ID() const override { return id_; }
  base::Result<netio::ConnPtr> Complete() override {
    if (!pc_) return std::unexpected(base::Errorf("tun: поток UDP уже принят"));
    return netio::ConnPtr(std::make_unique<flowConn>(std::move(pc_), app_));
  }

 private:
  EndpointID id_;
  netio::Addr app_;
  netio::PacketConnPtr pc_;
};

}  // namespace

base::Status Tunnel::installForwarders() {
  RETURN_IF_ERROR(stack_->SetPromiscuousMode(1, true));
  RETURN_IF_ERROR(stack_->SetSpoofing(1, true));
  // The stack calls these on tasks of its own, which may run late: each
  // call enters the gate first, and the tunnel's Close waits for those that
  // did, so the plain pointer is good inside. A TCP handler's task is its
  // flow's: the relay runs on it, one hand-over fewer per connection.
  Tunnel* self = this;
  std::shared_ptr<taskGate> gate = gate_;
  size_t limit =
      cfg_.LowMemory ? netstack::kForwarderMaxInFlightLowMemory : netstack::kForwarderMaxInFlight;
  RETURN_IF_ERROR(
      stack_->SetTCPForwarder(limit, [self, gate](std::unique_ptr<netstack::TCPRequest> r) {
        if (!gate->enter()) return r->Refuse();
        self->onTCP(std::make_unique<stackTCP>(std::move(r)), true);
        gate->leave();
      }));
  RETURN_IF_ERROR(stack_->SetUDPForwarder(
      [self, gate](const netstack::FlowID& f, netio::PacketConnPtr pc) {
        if (!gate->enter()) return;
        self->onUDP(std::make_unique<stackUDP>(f, std::move(pc)));
        gate->leave();
      },
      // IPv6 flows in IPv4-only mode are declined, so the program hears
      // "port unreachable" at once and falls back to IPv4.
      [self, gate](const netstack::FlowID& f) {
        if (!gate->enter()) return false;
        bool take = !self->v4only_ || f.local.addr.IsV4();
        gate->leave();
        return take;
      }));
  return base::Ok();
}

}  // namespace jux::tun
