// Hysteria2: proxied TCP and UDP over one QUIC connection (quic.h) that an
// HTTP/3 POST "/auth" opens. TCP rides one bidirectional stream per
// connection, UDP rides DATAGRAM frames; below QUIC sit the UDP masks
// (Salamander, noise) and, with "udpHop", a socket that moves among ports.
//
// This header holds the wire formats (for the outbound, its tests and the
// fuzzer), the port-hopping socket and the Salamander mask.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/proxy/finalmask.h"

namespace proxy {

// --- QUIC variable-length integers (RFC 9000, 16) ---------------------------------

void PutQuicVarint(std::vector<uint8_t>& out, uint64_t v);
// Reads one at the start of b: the value and its length; nullopt when b is
// too short.
std::optional<std::pair<uint64_t, size_t>> ReadQuicVarint(std::span<const uint8_t> b);

// --- TCP ----------------------------------------------------------------------

inline constexpr uint64_t kHysteriaTCPRequest = 0x401;
inline constexpr size_t kHysteriaMaxAddress = 2048;
inline constexpr size_t kHysteriaMaxMessage = 2048;
inline constexpr size_t kHysteriaMaxPadding = 4096;

// The frame that opens a proxied TCP stream: 0x401, the address
// ("host:port"), padding of the given length.
std::vector<uint8_t> HysteriaTCPRequest(std::string_view address, size_t padding);

struct HysteriaTCPResponse {
  bool ok = false;
  std::string message;
};
// Parses the server's answer at the start of b: the answer and the bytes it
// took, nullopt when more bytes are needed, or an error for a malformed one.
base::Result<std::optional<std::pair<HysteriaTCPResponse, size_t>>> ParseHysteriaTCPResponse(
    std::span<const uint8_t> b);

// --- UDP ----------------------------------------------------------------------

struct HysteriaUDPMessage {
  uint32_t session = 0;
  uint16_t packetId = 0;
  uint8_t fragId = 0;
  uint8_t fragCount = 1;
  std::string address;  // "host:port"
  std::vector<uint8_t> data;

  void AppendTo(std::vector<uint8_t>& out) const;
  size_t HeaderSize() const;
  static base::Result<HysteriaUDPMessage> Parse(std::span<const uint8_t> b);
};

// The datagrams that carry one UDP packet: one when it fits max (the
// largest datagram), else fragments under a random packet id. An error when
// even a fragment's header does not leave room, or it needs over 255.
base::Result<std::vector<std::vector<uint8_t>>> HysteriaUDPDatagrams(uint32_t session,
                                                                      std::string_view address,
                                                                      std::span<const uint8_t> data,
                                                                      size_t max);

// Puts fragmented packets together: one packet id in progress per session,
// a new id drops the old one's pieces.
class HysteriaReassembler {
 public:
  // The whole packet when m completes one (or is not fragmented).
  std::optional<HysteriaUDPMessage> Feed(HysteriaUDPMessage m);
  // Drops what a session had in progress (it ended).
  void Forget(uint32_t session) { partial_.erase(session); }
  size_t Pending() const { return partial_.size(); }

 private:
  struct Partial {
    uint16_t packetId = 0;
    std::vector<std::optional<std::vector<uint8_t>>> parts;
    size_t got = 0;
  };
  std::map<uint32_t, Partial> partial_;
};

// --- port hopping ---------------------------------------------------------------

// "443", "20000-30000", or lists of them joined by commas; errors name where.
base::Result<std::vector<uint16_t>> ParsePortList(std::string_view s, std::string_view where);

// A datagram socket that every interval moves to a new socket aimed at a
// port drawn from the list, reading the previous one until the next move.
// Opening a socket also lays the masks over it, so each socket has their
// fresh state. Reads and writes ignore addresses: every write goes to the
// current port. The interval's timer runs on clock; Hop moves at once.
class HopPacketConn : public netio::PacketConn {
 public:
  using Opener = std::function<base::Result<netio::PacketConnPtr>(uint16_t port)>;
  static base::Result<std::unique_ptr<HopPacketConn>> New(Opener open, std::vector<uint16_t> ports,
                                                          Int32Range intervalSeconds,
                                                          base::Clock& clock);
  ~HopPacketConn() override;

  base::Result<std::pair<size_t, netio::Addr>> ReadFrom(std::span<uint8_t> buf) override;
  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const netio::Addr& to) override;
  base::Result<size_t> ReadBatch(std::span<netio::Datagram> msgs) override;
  base::Result<size_t> WriteBatch(std::span<const netio::Datagram> msgs,
                                  const netio::Addr& to) override;
  base::Status Close() override;
  base::Status SetReadDeadline(base::Time t) override;
  base::Status SetWriteDeadline(base::Time t) override;
  netio::Addr LocalAddr() const override;

  base::Status Hop();
  uint16_t Port() const;
  int Hops() const;

  struct State;

 private:
  explicit HopPacketConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// --- Salamander -------------------------------------------------------------------

// Every datagram becomes salt(8) || payload XOR BLAKE2b-256(password || salt),
// the key repeating every 32 bytes.
void SalamanderMask(std::string_view password, std::span<const uint8_t, 8> salt,
                    std::span<uint8_t> payload);
base::Result<UdpMask> ParseSalamanderMask(const nlohmann::json& settings, std::string_view where);

}  // namespace proxy
