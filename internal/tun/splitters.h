// The split table and the per-program splitter as the tunnel's Splitter and
// FlowSplitter. The wrapped objects are shared with their other users.
#pragma once

#include <memory>

#include "internal/procsplit/procsplit.h"
#include "internal/split/split.h"
#include "internal/tun/tun.h"

namespace jux::tun {

SplitterPtr SplitterOf(std::shared_ptr<split::Table> table);
FlowSplitterPtr FlowSplitterOf(std::shared_ptr<procsplit::Splitter> s);

}  // namespace jux::tun
