/*
 * Puts a user-space network stack behind the packet-device interface. Connections opened with
 * DialContext become IP packets that Read hands to the device, and packets the device passes to
 * Write are injected into the stack; both directions meet in one link endpoint. newAWGStack sets
 * up the interface, addresses and routes before anyone gets the object. The device face and the
 * dialling side share ownership, and Close from either ends both.
 */
#include "internal/transport/awg_stack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/ip.h"
#include "lib/base/text.h"

namespace jux::transport {

const base::Error ErrStackFileClosed = base::Error::New("file already closed");

namespace {

netstack::Address toStackAddr(const base::IPAddr& ip) {
  // Kept in a local because the span below points into it; a span over a temporary would dangle.
  std::string b = ip.Bytes();
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  return ip.Is4() ? netstack::Address::FromV4Bytes(bytes) : netstack::Address::FromV6Bytes(bytes);
}

// The face the device owns; the transport keeps the stack for dialling.
class stackDevice final : public awg::PacketDevice {
 public:
  explicit stackDevice(std::shared_ptr<AWGStack> s) : s_(std::move(s)) {}
  std::string Name() override { return s_->Name(); }
  int MTU() override { return s_->MTU(); }
  size_t BatchSize() override { return s_->BatchSize(); }
  base::Chan<awg::Event>& Events() override { return s_->Events(); }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    return s_->Read(bufs, sizes, offset);
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return s_->Write(bufs, offset);
  }
  // Closes the shared stack itself, so dialling ends too, not just this face.
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<AWGStack> s_;
};

}  // namespace

// stack_ is still null here; newAWGStack fills it in, which is why Close checks it.
AWGStack::AWGStack(int mtu, size_t queue)
    : ep_(std::make_shared<netstack::LinkEndpoint>(queue, static_cast<uint32_t>(mtu))),
      mtu_(static_cast<uint32_t>(mtu)),
      life_(base::WithCancel(base::Context::Background())) {}

AWGStack::~AWGStack() { Close(); }

std::unique_ptr<awg::PacketDevice> AWGStack::Device(std::shared_ptr<AWGStack> self) {
  return std::make_unique<stackDevice>(std::move(self));
}

base::Result<std::shared_ptr<AWGStack>> newAWGStack(const std::vector<base::IPAddr>& addrs, int mtu,
                                                    bool lowMem) {
  std::shared_ptr<AWGStack> s(new AWGStack(mtu, lowMem ? kAWGQueueLowMem : kAWGQueue));
  s->stack_ = std::make_unique<netstack::Stack>();
  // Shuts down the half-built stack before the error is returned; the destructor's own Close then
  // does nothing.
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<AWGStack>> {
    s->Close();
    return base::Fail(std::move(e));
  };
  if (auto st = s->stack_->SetSACK(true); !st) {
    return fail(base::Errorf("awg: SACK: {}", st.error()));
  }
  // Best effort: the results of these three calls are ignored, so a refusal does not fail the
  // tunnel.
  if (lowMem) {
    netstack::TcpOptions t;
    netstack::LowMemoryTCP(t);
    (void)s->stack_->SetTCPReceiveBufferSizes(t.receive);
    (void)s->stack_->SetTCPSendBufferSizes(t.send);
    (void)s->stack_->SetModerateReceiveBuffer(false);
  }
  if (auto st = s->stack_->CreateNIC(1, s->ep_); !st) {
    return fail(base::Errorf("awg: NIC: {}", st.error()));
  }
  for (const auto& ip : addrs) {
    bool v4 = ip.Is4();
    // Each address is a single host, /32 or /128, so everything else is reached through the
    // default routes below. The flags set here decide which families get a route and may be
    // dialled.
    netstack::Prefix p{toStackAddr(ip), v4 ? 32 : 128};
    if (auto st = s->stack_->AddAddress(1, p); !st) {
      return fail(base::Errorf("awg: адрес {}: {}", ip.String(), st.error()));
    }
    (v4 ? s->hasV4_ : s->hasV6_) = true;
  }
  if (s->hasV4_) {
    (void)s->stack_->AddRoute({netstack::Prefix{netstack::Address::V4(0, 0, 0, 0), 0}, 1});
  }
  if (s->hasV6_) {
    std::array<uint8_t, 16> zero{};
    (void)s->stack_->AddRoute({netstack::Prefix{netstack::Address::FromV6Bytes(zero), 0}, 1});
  }
  s->events_.TrySend(awg::Event::kUp);
  return s;
}

base::Result<size_t> AWGStack::Read(std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, size_t offset) {
  // Waits for one packet, then takes what else the stack has queued. A
  // packet that does not fit is dropped; when packets were read before it,
  // they go out now and its error answers the next call.
  if (oversize_) {
    base::Error e = std::move(*oversize_);
    // Moving the error out leaves the optional engaged; without the reset every later Read would
    // fail.
    oversize_.reset();
    return base::Fail(std::move(e));
  }
  size_t want = std::min(bufs.size(), sizes.size());
  size_t n = 0;
  for (std::optional<netstack::Packet> pkt = ep_->Read(life_.first); pkt && n < want;) {
    // Guards the unsigned subtraction when offset exceeds the buffer. A 1500-byte buffer with
    // offset 16 has room for 1484.
    size_t room = bufs[n].size() > offset ? bufs[n].size() - offset : 0;
    if (pkt->size() > room) {
      base::Error e = base::Errorf("awg: пакет {} байт не влезает в буфер {}", pkt->size(), room);
      if (n == 0) return base::Fail(std::move(e));
      oversize_ = std::move(e);
      break;
    }
    std::memcpy(bufs[n].data() + offset, pkt->data(), pkt->size());
    sizes[n++] = pkt->size();
    // Its buffer serves the stack's next packet.
    ep_->Recycle(std::move(*pkt));
    // Takes another packet only while a buffer is left for it; one taken beyond that would be
    // lost.
    if (n < want) pkt = ep_->TryRead();
  }
  if (n == 0) return base::Fail(ErrStackFileClosed);
  return n;
}

base::Result<size_t> AWGStack::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  // A batch the device opened together reaches the stack together.
  std::vector<std::span<const uint8_t>> batch;
  batch.reserve(bufs.size());
  for (const auto& buf : bufs) {
    // Skips buffers with nothing after the offset, which also makes pkt[0] below valid. They still
    // count in the returned total.
    if (buf.size() <= offset) continue;
    auto pkt = buf.subspan(offset);
    // The high half of the first byte is the IP version: 0x45 gives 4, 0x60 gives 6.
    switch (pkt[0] >> 4) {
      case 4:
      case 6:
        batch.push_back(pkt);
        break;
      default:
        // Packets ahead of the bad one still reach the stack; those after it are not looked at.
        ep_->InjectBatch(batch);
        return base::Fail(base::FromErrno(EAFNOSUPPORT));
    }
  }
  ep_->InjectBatch(batch);
  return bufs.size();
}

base::Result<netio::ConnPtr> AWGStack::DialContext(const base::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) {
  auto ap = base::ParseAddrPort(address);
  if (!ap) {
    return base::Fail(base::Errorf("awg: адрес {}", base::Quote(address)).Wrap(ap.error()));
  }
  // The family comes from the address alone; the digit in "tcp4" or "udp6" is not compared with
  // it.
  bool v4 = ap->Addr().Is4();
  if ((v4 && !hasV4_) || (!v4 && !hasV6_)) {
    return base::Fail(base::Error::New("awg: у туннеля нет адреса этого семейства"));
  }
  netstack::AddrPort dst{toStackAddr(ap->Addr()), ap->Port()};
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    return stack_->DialTCP(ctx, dst);
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return stack_->DialUDP(dst);
  }
  return base::Fail(base::Errorf("awg: сеть {} не поддерживается", base::Quote(network)));
}

void AWGStack::Close() {
  std::call_once(once_, [this] {
    // Cancelled first, to wake a Read that is waiting for a packet. The once flag lets the device,
    // the transport and the destructor all call Close.
    life_.second();
    if (stack_) {
      (void)stack_->RemoveNIC(1);
      stack_->Close();
    }
    ep_->Close();
    events_.Close();
  });
}

}  // namespace jux::transport
