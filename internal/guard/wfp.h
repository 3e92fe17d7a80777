// The filtering-platform operations that the undos call; the call table
// (network.h) reaches them through replaceable entries.
#pragma once

#include "lib/base/error.h"
#include "lib/win/wintun.h"

namespace jux::guard {

// Removes every object of ours (filters, sublayer, provider); true when
// anything was there.
base::Result<bool> wfpRemove();
// Whether the full kill switch is in force; false when the engine cannot be
// asked.
bool wfpActive();
// Takes away the node permit pair with this key; a pair already gone is done.
base::Status wfpDeleteNode(const win::Guid& key);

}  // namespace jux::guard
