// Per-program bypass: the session switches the process-wide splitter on as
// a journaled step, and a changed program list cuts the established TCP
// connections of exactly the programs whose rule changed, so that they
// reconnect under the new one.
#pragma once

#include <string>
#include <vector>

#include "internal/guard/journal.h"
#include "lib/base/error.h"
#include "lib/base/task.h"

namespace jux::guard {

// The step that turns the splitter on; its undo turns it off.
base::Status EnableAppBypass(Tx& tx);
bool AppBypassActive();
// Sets the program list; while the splitter is on, the connections of the
// programs added or removed are reset on a task of their own. The adapter
// name is not used. Never fails.
base::Status SetAppScopes(const std::string& adapter, const std::vector<std::string>& programs);

// The reset tasks still running (tests wait on it).
base::WaitGroup& appResetTasks();

}  // namespace jux::guard
