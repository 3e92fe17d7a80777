// IP packets into the user-space stack, fragments included. The input is a
// run of records: a byte whose low bit picks the stack (a host with a TCP and
// a UDP listener, or a forwarding stack whose forwarders refuse everything),
// a two-byte length and the packet. After each record what the stacks sent
// is drained and must be well-formed IP; at the end the clock runs on past
// every reassembly and retransmission timer. Nothing crashes, nothing leaks.
#include <memory>
#include <vector>

#include "fuzz/fuzz.h"
#include "lib/base/clock.h"
#include "lib/netstack/netstack.h"

namespace {

using namespace netstack;

void checkSent(LinkEndpoint& link) {
  while (auto p = link.TryRead()) {
    FUZZ_CHECK(!p->empty(), "the stack sent an empty packet");
    uint8_t version = (*p)[0] >> 4;
    FUZZ_CHECK(version == 4 || version == 6, "the stack sent a packet that is not IP");
    size_t total =
        version == 4 ? (size_t((*p)[2]) << 8 | (*p)[3]) : 40 + (size_t((*p)[4]) << 8 | (*p)[5]);
    FUZZ_CHECK(p->size() >= 20 && total == p->size(),
               "the stack sent a packet of the wrong length");
  }
}

}  // namespace

FUZZ_ENTRY {
  base::ManualClock clock;
  Options o;
  o.clock = &clock;
  auto host = NewHostStack({Address::V4(10, 0, 0, 1), *Address::Parse("fd00::1")}, 1420, 256, o);
  if (!host) std::abort();
  auto l6 = host->stack->ListenTCP(*AddrPort::Parse("[::]:80"));
  auto l4 = host->stack->ListenTCP(*AddrPort::Parse("0.0.0.0:80"));
  auto u4 = host->stack->ListenUDP(*AddrPort::Parse("0.0.0.0:53"));

  auto link = std::make_shared<LinkEndpoint>(256, 1420);
  Stack fwd(o);
  (void)fwd.CreateNIC(1, link);
  (void)fwd.SetPromiscuousMode(1, true);
  (void)fwd.SetSpoofing(1, true);
  (void)fwd.SetRouteTable({{*Prefix::Parse("0.0.0.0/0"), 1}, {*Prefix::Parse("::/0"), 1}});
  (void)fwd.SetTCPForwarder(16, [](std::unique_ptr<TCPRequest> r) { r->Refuse(); });
  (void)fwd.SetUDPForwarder([](const FlowID&, netio::PacketConnPtr c) { (void)c->Close(); });

  size_t at = 0;
  while (at + 3 <= size) {
    bool toHost = !(data[at] & 1);
    size_t n = std::min(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    std::span<const uint8_t> packet(data + at + 3, n);
    at += 3 + n;
    (toHost ? *host->link : *link).Inject(packet);
    checkSent(*host->link);
    checkSent(*link);
  }
  clock.Advance(base::seconds(120));
  checkSent(*host->link);
  checkSent(*link);
  host->stack->Close();
  fwd.Close();
  return 0;
}
