// Traffic masks ("streamSettings.finalmask"): layers that change how a
// transport's bytes look on the wire. "tcp" masks wrap the raw TCP socket
// beneath TLS; "udp" masks wrap the datagram socket beneath mKCP or QUIC. The
// first element of a list is the innermost layer: the transport's data passes
// it first, and the last element is nearest the wire.
//
// A mask type joins by adding its parser to the table in finalmask.cpp; the
// parser checks the settings at load and returns a wrapper that the dial
// calls once per connection (or socket), so that every layer keeps its own
// state (counters, the "already sent" memory of noise).
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"

namespace proxy {

// A JSON number or "from-to" text ("10-20", also "15"). A draw picks
// uniformly from `from` up to but not including `to`; from == to gives it.
struct Int32Range {
  int32_t from = 0;
  int32_t to = 0;

  // Refuses "", words, a negative bound and from > to, naming `where`.
  static base::Result<Int32Range> Parse(const nlohmann::json& v, std::string_view where);
  int32_t Draw() const;
  bool operator==(const Int32Range&) const = default;
};

// Bytes written as "packet" with its "type": "array" (or absent: a list of
// byte values), "str", "hex" or "base64".
base::Result<std::string> ParseMaskBytes(const nlohmann::json& obj, std::string_view where);

// Pauses the calling task for d on clock (no pause for d <= 0).
void SleepOn(base::Clock& clock, base::Duration d);

using TcpMaskWrap = std::function<netio::ConnPtr(netio::ConnPtr inner, base::Clock& clock)>;
using UdpMaskWrap =
    std::function<netio::PacketConnPtr(netio::PacketConnPtr inner, base::Clock& clock)>;

struct TcpMask {
  std::string type;
  TcpMaskWrap wrap;
};
struct UdpMask {
  std::string type;
  UdpMaskWrap wrap;
  // Bytes the layer adds to a datagram, for transports that size their own.
  size_t overhead = 0;
};

struct FinalMaskConfig {
  std::vector<TcpMask> tcp;  // [0] innermost
  std::vector<UdpMask> udp;  // [0] innermost
  // QUIC tuning for the QUIC-based transports, as written.
  nlohmann::json quicParams;

  // Layers the masks over a fresh socket, the last mask nearest the wire.
  netio::ConnPtr WrapTcp(netio::ConnPtr raw, base::Clock& clock) const;
  netio::PacketConnPtr WrapUdp(netio::PacketConnPtr raw, base::Clock& clock) const;
};

// The parser of one mask type: its "settings" (an empty object when absent)
// in, the mask out (its type is filled in by the caller); errors name keys
// under where.
using TcpMaskParser = base::Result<TcpMask> (*)(const nlohmann::json& settings,
                                                std::string_view where);
using UdpMaskParser = base::Result<UdpMask> (*)(const nlohmann::json& settings,
                                                std::string_view where);
struct TcpMaskType {
  std::string_view name;
  TcpMaskParser parse;
};
struct UdpMaskType {
  std::string_view name;
  UdpMaskParser parse;
};
std::span<const TcpMaskType> TcpMaskTypes();
std::span<const UdpMaskType> UdpMaskTypes();

// Parses "finalmask" (v: the value, where: its key path for errors). Unknown
// mask types are refused with the key named.
base::Result<FinalMaskConfig> ParseFinalMask(const nlohmann::json& v, std::string_view where);

// A connected datagram Conn seen as a PacketConn with one peer: WriteTo sends
// to that peer whatever address it is given, ReadFrom names the peer.
netio::PacketConnPtr PacketConnOver(netio::ConnPtr conn);

// The mask types of this file.
base::Result<TcpMask> ParseFragmentMask(const nlohmann::json& settings, std::string_view where);
base::Result<UdpMask> ParseNoiseMask(const nlohmann::json& settings, std::string_view where);
// mKCP's wrappers and headers as a mask ("mkcp-legacy", kcp.cpp).
base::Result<UdpMask> ParseMkcpLegacyMask(const nlohmann::json& settings, std::string_view where);

}  // namespace proxy
