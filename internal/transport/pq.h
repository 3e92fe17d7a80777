// The post-quantum key upgrade: inside a classic AmneziaWG tunnel, the node's
// key service takes a fresh X25519 public key and an ML-KEM-768
// encapsulation key and answers with a ciphertext and the tunnel address of
// the new key; a second device then runs on the new key with the
// decapsulated secret as its preshared key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/profile.h"
#include "internal/transport/awg_transport.h"
#include "internal/transport/transport.h"
#include "lib/awg/crypto.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/mlkem/mlkem.h"

namespace jux::transport {

// The key service, the same inside every node's tunnel.
inline constexpr std::string_view kPQAddress = "10.64.0.1";
inline constexpr int kPQPort = 8773;
inline constexpr std::string_view kPQPath = "/pq";
inline constexpr base::Duration kPQExchange = base::seconds(8);
inline constexpr base::Duration kPQProof = base::seconds(8);
// The node's answer is small: a ciphertext and an address list.
inline constexpr size_t kPQReplyLimit = 64 << 10;

struct pqReply {
  std::string CT;
  std::string Address;
};

// The request body: {"pub": base64 of the X25519 public key, "ek": base64 of
// the encapsulation key}.
std::string pqRequestBody(std::string_view pub, std::string_view ek);
// The answer's JSON; an error for a body that does not parse or has no address.
base::Result<pqReply> parsePQReply(std::string_view body);
// The answer's address list: split at ",", trimmed, empty items dropped.
std::vector<std::string> pqAddresses(std::string_view list);

// The client's fresh keys of one exchange; a failing random source is an
// error like any other failure of the upgrade.
struct pqKeys {
  mlkem::DecapsulationKey dk;
  awg::Key priv;
};
base::Result<pqKeys> newPQKeys();

// A second transport on fresh keys agreed through the classic one, which it
// leaves open; any new device is closed on failure.
base::Result<std::unique_ptr<AWGTransport>> upgradePQ(AWGTransport& classic, const core::Profile& p,
                                                      const OpenOptions& opts);

}  // namespace jux::transport
