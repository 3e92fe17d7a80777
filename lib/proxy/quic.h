// A QUIC client connection (RFC 9000, TLS 1.3 by GnuTLS, RFC 9221
// datagrams) on ngtcp2, over any datagram socket: the caller hands in a
// PacketConn (masks and port hopping wrap it below QUIC) and the address to
// send to. On top: one HTTP/3 request through nghttp3 (the streams it needs
// stay bound to it), raw bidirectional streams as Conns, and datagrams.
//
// Tasks: one reads the socket, one runs the connection's timers; both end in
// Close, which the destructor calls. Every ngtcp2 and nghttp3 call happens
// under one mutex; whichever task has something to send (a reader's
// acknowledgement, a writer's data, a timer) writes the packets itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"

namespace proxy {

struct QuicOptions {
  std::string serverName;  // SNI and the name the certificate must hold
  std::vector<std::string> alpn;
  // PEM of roots trusted besides the system's.
  std::string trustPEM;
  bool insecure = false;
  // Hex SHA-256 digests: the server must present one of these certificates,
  // and the chain is not checked otherwise.
  std::vector<std::string> pins;
  // Names accepted in place of serverName.
  std::vector<std::string> verifyNames;

  uint64_t streamWindow = 8 << 20, maxStreamWindow = 8 << 20;
  uint64_t connWindow = 20 << 20, maxConnWindow = 20 << 20;
  base::Duration idleTimeout = base::seconds(30);
  base::Duration keepAlive{};  // zero: none
  enum class Congestion { kBBR, kCubic, kReno } congestion = Congestion::kBBR;
  // The largest QUIC packet; what masks add to each datagram comes off it.
  size_t maxPacketSize = 1452;
  bool disablePathMTUDiscovery = false;
  // Each DATAGRAM frame's payload, as it arrives. Called with the
  // connection's lock held: it must not call back into the connection.
  std::function<void(std::span<const uint8_t>)> onDatagram;
};

struct QuicResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string Header(std::string_view name) const;
};

class QuicClient {
 public:
  // Runs the handshake over pc towards remote; fails when ctx ends first,
  // with the TLS or QUIC reason when the server refuses.
  static base::Result<std::unique_ptr<QuicClient>> Connect(const base::Context& ctx,
                                                           netio::PacketConnPtr pc,
                                                           netio::Addr remote, QuicOptions opts);
  ~QuicClient();
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;

  // One HTTP/3 request without a body, on a new stream; the response's
  // headers (its body is read and dropped).
  base::Result<QuicResponse> Request(
      const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& headers);

  // A new bidirectional stream outside HTTP/3. Waits while the server allows
  // no more streams.
  base::Result<netio::ConnPtr> OpenStream(const base::Context& ctx);

  // Queues one DATAGRAM frame; an error when it cannot fit a packet or the
  // peer takes none.
  base::Status SendDatagram(std::span<const uint8_t> payload);
  // The largest payload SendDatagram takes now (0: the peer takes none).
  size_t MaxDatagramPayload();

  // Closes with an application error code (0: no error), ending every
  // stream. A second call does nothing.
  void Close(uint64_t appError = 0, std::string_view reason = "");
  // Whether the connection has ended (closed, timed out, refused), and why.
  bool Closed();
  base::Error Err();

  struct Impl;

 private:
  explicit QuicClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace proxy
