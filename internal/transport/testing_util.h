// Shared fixtures of this package's tests: a direct engine transport and
// loopback peers.
#pragma once

#include <gtest/gtest.h>

#include "internal/transport/transport.h"

namespace jux::transport::testutil {

inline core::Profile directProfile() {
  core::Profile p;
  p.Name = "direct";
  p.Protocol = "freedom";
  p.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"freedom"})"};
  return p;
}

// A path whose node is the machine itself: the engine's direct outbound.
inline TransportPtr directTransport() {
  auto t = Open(directProfile(), OpenOptions{});
  EXPECT_TRUE(t) << t.error().Message();
  return t ? std::move(*t) : nullptr;
}

}  // namespace jux::transport::testutil
