// The undo executor: what each kind of journaled undo does.
//
//   wfp_off        remove every filtering-platform object of ours
//   wfp_dns_off    the same, unless the full kill switch is in force
//   wfp_del_node   take one node permit pair away      args: key
//   addr_del       delete an address from an adapter   args: luid, addr
//   route_del      delete a route and stop tracking it args: luid, dst, via
//   dns_revert     clear an adapter's DNS, flush cache args: luid
//   app_split_off  switch the per-program split off
//
// Undos are idempotent: what is already gone counts as done, so a replay
// after a partial rollback, or after Windows removed the adapter, ends
// without errors. Malformed arguments fail the one undo before anything is
// touched.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "lib/base/error.h"

namespace jux::guard {

using UndoFn = std::function<base::Status(const std::string& kind,
                                          const std::map<std::string, std::string>& args,
                                          const std::string& desc)>;

// What the journal and transactions run every undo through: execUndo,
// unless a test put something else in.
UndoFn& undo();

// Runs one undo. The description is for the caller's messages; it is never
// read here.
base::Status execUndo(const std::string& kind, const std::map<std::string, std::string>& args,
                      const std::string& desc);

}  // namespace jux::guard
