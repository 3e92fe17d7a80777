// The carrier of a protocol outbound: TCP to the server through the
// outbound's own dial (an OS socket or another outbound), then TLS, then
// WebSocket, HTTP/2, gRPC or XHTTP, as the stream settings say.
#pragma once

#include <memory>
#include <string>

#include "lib/netio/conn.h"
#include "lib/netio/tls.h"
#include "lib/proxy/config.h"

namespace proxy {

class H2Carrier;
class XHTTPCarrier;

class StreamOpener {
 public:
  // clock paces the masks and mKCP, limitClock measures the handshake limit
  // (handshake.h); the real clock when null.
  static base::Result<StreamOpener> New(const StreamConfig& cfg, netio::Dialer dial,
                                        base::Clock* clock = nullptr,
                                        base::Clock* limitClock = nullptr);
  base::Result<netio::ConnPtr> Open(const base::Context& ctx, const std::string& host,
                                    uint16_t port) const;

 private:
  base::Result<netio::ConnPtr> openH2(const base::Context& ctx, const std::string& host,
                                      uint16_t port) const;
  netio::TLSConfig tlsConfig(const std::string& host) const;

  StreamConfig cfg_;
  netio::Dialer dial_;
  std::shared_ptr<const netio::CertPool> roots_;
  base::Clock* clock_ = nullptr;
  base::Clock* limitClock_ = nullptr;
  // HTTP/2 connections shared by the copies of this opener (h2, grpc).
  std::shared_ptr<H2Carrier> h2_;
  // The HTTP connections of xhttp, likewise shared.
  std::shared_ptr<XHTTPCarrier> xhttp_;
};

// Runs the WebSocket client handshake over raw (RFC 6455); with early data
// the handshake waits for the first Write and carries its first bytes (sent
// again as the first frame when the server's answer shows it did not take
// them), under a handshake limit of its own on clock (real when null). peer
// names the server in errors (raw's remote address when empty).
base::Result<netio::ConnPtr> WebSocketClient(const base::Context& ctx, netio::ConnPtr raw,
                                             const WebSocketConfig& cfg, const std::string& host,
                                             base::Clock* clock = nullptr,
                                             const std::string& peer = "");

// The Sec-WebSocket-Accept a server answers to the Sec-WebSocket-Key key.
std::string WebSocketAccept(std::string_view key);

// A Conn that passes everything to an inner one; protocol connections
// override what they change.
class ForwardingConn : public netio::Conn {
 public:
  explicit ForwardingConn(netio::ConnPtr inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  base::Status Close() override { return inner_->Close(); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  base::Status SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  using netio::Conn::Write;

 protected:
  netio::ConnPtr inner_;
};

// A protocol's connection that cannot carry the end of one direction: its
// server takes the carrier's end for the end of the whole session, so its
// CloseWrite is refused. EndSession sends that end all the same, after
// everything written, for a client that has gone and reads no answer; it
// fails where the carrier has no end of its own (then only a close ends the
// session).
class SessionEnder {
 public:
  virtual ~SessionEnder() = default;
  virtual base::Status EndSession() = 0;
};

}  // namespace proxy
