// Whether a program still holds a TCP socket of this machine: the client of
// a local proxy, an application whose connection a tunnel carries. Once its
// FIN has come, a half-close (shutdown) and a close look the same on the
// wire until something is sent to it; the kernel's table of sockets tells
// them apart at once: a closed socket stays there without a file (in
// FIN_WAIT2 or TIME_WAIT) for a while, then is gone.
#pragma once

#include <optional>

#include "lib/base/context.h"
#include "lib/base/ip.h"
#include "lib/netio/conn.h"

namespace netio {

// A TCP socket by its own two ends.
struct SocketEnds {
  base::AddrPort local, remote;
};

enum class SocketHold {
  kHeld,      // a program has it open: it may still read an answer
  kReleased,  // its program closed it, or it is gone: nothing will read again
  kUnknown,   // not found where it would have to be, or the table could not be read
};

// A socket that is not found counts as released only where it would have to
// be in this network namespace (a loopback one, or one connected to its own
// address); elsewhere it may be another host's or another namespace's.
SocketHold HoldOf(const SocketEnds& s);

// The socket at the far end of c, as c's LocalAddr and RemoteAddr name it;
// none where they are not IP addresses.
std::optional<SocketEnds> PeerOf(const Conn& c);

// The client socket a dial serves, carried in the dial's context: a
// connection that cannot pass that client's half-close on asks whether the
// client still listens.
base::Context WithClientSocket(const base::Context& ctx, const SocketEnds& s);
std::optional<SocketEnds> ClientSocketOf(const base::Context& ctx);

}  // namespace netio
