// Errors a stack reports, compared with base::Is. Texts follow the socket
// errors that callers already know.
#pragma once

#include "lib/base/error.h"

namespace netstack {

extern const base::Error ErrConnectionRefused;  // "connection refused"
extern const base::Error ErrConnectionReset;    // "connection reset by peer"
extern const base::Error ErrTimedOut;           // "connection timed out"
extern const base::Error ErrNoRoute;            // "no route to host"
extern const base::Error ErrAddressInUse;       // "address already in use"
extern const base::Error ErrStackClosed;        // "network stack closed"
extern const base::Error ErrPortUnreachable;    // "port unreachable"
extern const base::Error ErrMessageTooLong;     // "message too long"

}  // namespace netstack
