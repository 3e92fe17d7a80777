// Where a dying process writes why: a fatal signal's name or the uncaught
// exception that ended it, and a backtrace. The text goes to a descriptor
// of its own, written with async-signal-safe calls only; the process then
// dies as it would have without the report.
#pragma once

#include "lib/base/error.h"

namespace base {

// Keeps a duplicate of fd (the caller's stays the caller's) as the report's
// destination, replacing an earlier one, and on the first call installs the
// handlers: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate
// stack, and std::terminate. The alternate stack is each thread's own: the
// calling thread's, and one for every thread started after, so call it
// before the program starts its tasks. Open fd with O_APPEND so that a file
// cut while the process runs gets later reports at its new end.
Status SetCrashOutput(int fd);

}  // namespace base
