// The protocol table. A new protocol adds its parser here and nothing else.
#include "lib/proxy/outbound.h"

namespace proxy {

const base::Error ErrBlocked = base::Error::New("blocked by routing");

std::span<const OutboundProtocol> OutboundProtocols() {
  static const OutboundProtocol kProtocols[] = {
      {"freedom", &ParseFreedom}, {"blackhole", &ParseBlackhole},     {"vless", &ParseVless},
      {"trojan", &ParseTrojan},   {"shadowsocks", &ParseShadowsocks}, {"hysteria", &ParseHysteria},
  };
  return kProtocols;
}

}  // namespace proxy
