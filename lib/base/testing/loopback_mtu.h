// A network of the calling task's own, for tests that need a path with a
// small MTU: the kernel refuses a UDP segment larger than it.
#pragma once

#include <string>

namespace testns {

// Moves the calling task (thread) into a new network namespace whose
// loopback is up with the given MTU. Returns "" or what went wrong.
std::string EnterLoopbackOnly(int mtu);

}  // namespace testns
