// The session's record and the pure steps of opening a transport, apart from
// the daemon so that tests can drive them with their own inputs.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "internal/state/state.h"
#include "internal/transport/transport.h"

namespace jux::juxd {

// The socket mark of every transport the service opens: its own traffic is
// routed past the tunnel by it.
inline constexpr int64_t kTransportMark = 3166;

// What an open of a transport depends on besides the settings.
struct OpenInputs {
  std::string level;         // "warning" on roads that carry traffic, "none" else
  bool frag = false;         // fragMode's two answers
  bool noise = false;
  bool manualPick = false;   // the path was chosen by hand
  std::string iface;         // carries the IPv4 default route; may be empty
  std::function<bool()> hasIPv6Route;
};

// The options of one open for the settings t (defaults already filled in).
transport::OpenOptions transportOptions(const state::Tunnel& t, const OpenInputs& in);

}  // namespace jux::juxd
