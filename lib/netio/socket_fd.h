// The descriptor behind a stream connection of this library's sockets, for
// a server that waits on many connections at once. Kept out of socket.h:
// only the HTTP server's event loop needs it.
#pragma once

#include <memory>

#include "lib/netio/conn.h"

namespace netio {

// -1 for a connection that is not one of our stream sockets. Only the
// connection's owner may read the descriptor, and never while a Read runs.
int socketFd(const Conn& c);

// Keeps c's descriptor open while held: a Close from another task meanwhile
// ends the connection but leaves the number, which the holder may still be
// polling, until the hold ends. Null for a connection that is not one of
// our stream sockets, or one already closed. It must not outlive c.
std::shared_ptr<void> HoldFd(Conn& c);

}  // namespace netio
