// Datagrams from the outer side into a configured device, one at a time:
// the first byte picks the plain WireGuard device or the AmneziaWG one (junk,
// padded and renamed messages), the rest is the datagram. Garbage is dropped;
// a handshake that checks out gets a reply; nothing crashes.
#include <memory>
#include <vector>

#include "fuzz/fuzz.h"
#include "lib/awg/device.h"
#include "lib/awg/testing/chan_tun.h"
#include "lib/awg/testing/mem_net.h"
#include "lib/base/clock.h"

namespace {

// Fixed keys, so that seeds made with them stay valid.
constexpr const char* kSelf = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
constexpr const char* kPeer = "58a6b0bd2b3d1d7d9b3a4e0b22d1f1a3a0f1e5a9b6e2f1c9b1d0a3f4e5c6b7d8";

struct Dev {
  base::ManualClock clock;
  std::shared_ptr<awg::testing::MemNetwork> net = std::make_shared<awg::testing::MemNetwork>();
  std::unique_ptr<awg::DeviceImpl> dev;
  explicit Dev(const std::string& extra) {
    auto tun = awg::testing::NewChanTun();
    dev = std::make_unique<awg::DeviceImpl>(std::move(tun.device), net->NewBind("10.1.0.1"),
                                            awg::Logger{}, awg::DeviceOptions{&clock});
    auto peer = awg::PublicKeyHex(kPeer);
    std::string set = std::string("private_key=") + kSelf + "\n" + extra + "public_key=" + *peer +
                      "\nendpoint=10.1.0.2:51820\nallowed_ip=10.9.0.0/24\n";
    if (!dev->IpcSet(set)) std::abort();
    if (!dev->Up()) std::abort();
  }
  ~Dev() { dev->Close(); }
};

}  // namespace

FUZZ_ENTRY {
  if (size == 0) return 0;
  static Dev plain("");
  static Dev masked(
      "jc=3\njmin=40\njmax=70\ns1=15\ns2=18\ns3=20\ns4=7\n"
      "h1=1020325451-1020325551\nh2=3288052141\nh3=1766607858\nh4=2528465083-2528465183\n");
  Dev& d = data[0] & 1 ? masked : plain;
  std::vector<uint8_t> msg(data + 1, data + size);
  static const awg::Endpoint from = *awg::ParseAddrPort("10.1.0.2:51820");
  d.dev->handleDatagram(msg, from);
  return 0;
}
