#include "internal/guard/wfp.h"

namespace jux::guard {

// This build installs nothing in the filtering platform, so there is never
// anything of ours to find or remove.
base::Result<bool> wfpRemove() { return false; }
bool wfpActive() { return false; }
base::Status wfpDeleteNode(const win::Guid&) { return base::Ok(); }

}  // namespace jux::guard
