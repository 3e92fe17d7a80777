// What the stack's forwarders hand the tunnel: one request per new TCP
// connection (its SYN unanswered until Complete or Refuse, exactly one of
// which is called) and one per new UDP flow (the first datagram waits in the
// connection that Complete returns; replies leave from the destination).
#pragma once

#include <memory>

#include "internal/tun/tunnel.h"

namespace jux::tun {

class tcpRequest {
 public:
  virtual ~tcpRequest() = default;
  virtual EndpointID ID() const = 0;
  // Finishes the handshake; the application's side as a stream.
  virtual base::Result<netio::ConnPtr> Complete() = 0;
  // Answers with a reset.
  virtual void Refuse() = 0;
};

class udpRequest {
 public:
  virtual ~udpRequest() = default;
  virtual EndpointID ID() const = 0;
  // The application's side as a connected datagram connection.
  virtual base::Result<netio::ConnPtr> Complete() = 0;
};

}  // namespace jux::tun
