// The outbound of either Shadowsocks: TCP through the stream opener, the
// destination in the request, and UDP as datagrams to the server, each
// sealed on its own.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "lib/proxy/outbound.h"
#include "lib/proxy/protocol_util.h"
#include "lib/proxy/stream.h"

namespace proxy {

// Settings hold the server (server.host, server.port); StreamConn takes the
// carrier, the settings and the destination as a SOCKS address; PacketConn
// the UDP socket, the settings and the destination.
template <class Settings, class StreamConn, class PacketConn>
class SsOutbound : public Outbound {
 public:
  SsOutbound(Settings s, StreamOpener opener, netio::Dialer dial)
      : s_(std::move(s)), opener_(std::move(opener)), dial_(std::move(dial)) {}

  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) override {
    if (dest.network == Network::kUDP) {
      ASSIGN_OR_RETURN(netio::ConnPtr udp,
                       dial_(ctx, "udp", JoinHostPort(s_.server.host, s_.server.port)));
      return netio::ConnPtr(std::make_unique<PacketConn>(std::move(udp), s_, dest));
    }
    ASSIGN_OR_RETURN(netio::ConnPtr c, opener_.Open(ctx, s_.server.host, s_.server.port));
    std::vector<uint8_t> addr;
    PutSocksAddress(addr, dest);
    return netio::ConnPtr(std::make_unique<StreamConn>(std::move(c), s_, std::move(addr)));
  }

 private:
  Settings s_;
  StreamOpener opener_;
  netio::Dialer dial_;
};

}  // namespace proxy
