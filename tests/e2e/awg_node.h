// The bed's AmneziaWG node: our own device in server role, with junk,
// padding and header values set, on a UDP port of the node namespace. Its
// user-space stack takes every flow the client sends into the tunnel and
// carries it on through a kernel socket of the node namespace to the real
// destination ("the internet" of the bed), TCP and UDP alike; at the
// in-tunnel key-service address it answers the post-quantum key exchange.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"

namespace jux::transport::testutil {
class Node;
class KeyService;
}  // namespace jux::transport::testutil

namespace jux::e2e {

inline constexpr int kAmneziaPort = 51821;
// The client's address in the node's tunnel; keys of the post-quantum
// exchanges get 10.9.0.10, .11, … in turn.
inline constexpr const char* kAmneziaClientIP = "10.9.0.2";

class AWGNode {
 public:
  static base::Result<std::unique_ptr<AWGNode>> Start(const std::string& host, int port);
  ~AWGNode();
  AWGNode(const AWGNode&) = delete;
  AWGNode& operator=(const AWGNode&) = delete;

  // The client's configuration file (the form the subscription carries),
  // its key accepted at kAmneziaClientIP, the same obfuscation values.
  const std::string& ClientConf() const { return conf_; }

  // Switches the key service on or off; off, the node refuses connections
  // to it inside the tunnel, as a node without one does.
  void SetKeyService(bool on);
  // Keys the key service has accepted so far.
  int Exchanges() const;
  // The public key (hex) and tunnel address of the latest exchange.
  std::pair<std::string, std::string> LastExchange() const;
  // The device's state as UAPI text (its peers, their keys and handshakes).
  std::string State() const;

  // What nftables of the node namespace counts of the datagrams that reach
  // the node's port from the moment CountWire installs its counters.
  struct Wire {
    long plain = -1;        // led by one of plain WireGuard's message types
    long initiations = -1;  // handshake initiations padded by S1, under H1's type
    long data = -1;         // data messages under H4's type
  };
  base::Status CountWire();
  Wire Counted();

 private:
  AWGNode() = default;
  void serveKeys();

  std::unique_ptr<transport::testutil::Node> node_;
  std::unique_ptr<transport::testutil::KeyService> keys_;
  std::string conf_;
  bool serving_ = false;
};

}  // namespace jux::e2e
