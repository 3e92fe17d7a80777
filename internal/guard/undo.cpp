#include "internal/guard/undo.h"

#include "internal/guard/calls.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/win/win_errors.h"

namespace jux::guard {

namespace {

using Args = std::map<std::string, std::string>;

std::string arg(const Args& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

// What is already gone counts as done; the code is logged, since "invalid
// parameter" is in that class too and could hide a call that was never right.
base::Status doneIfGone(const std::string& kind, const Args& args, base::Status s) {
  if (s || !gone(s.error())) return s;
  base::Logf("guard: откат {} {}: уже снято (код {})", kind, arg(args, "luid"),
             win::CodeOf(s.error()));
  return base::Ok();
}

base::Status addrDel(const Args& args) {
  ASSIGN_OR_RETURN(Luid luid, parseLUID(arg(args, "luid")));
  std::string text = arg(args, "addr");
  auto addr = base::ParsePrefix(text);
  if (!addr) return base::Fail(base::Errorf("guard: плохой адрес {}", base::Quote(text)));
  return doneIfGone("addr_del", args, sys().deleteAddress(luid, *addr));
}

base::Status routeDel(const Args& args) {
  ASSIGN_OR_RETURN(Luid luid, parseLUID(arg(args, "luid")));
  std::string dstText = arg(args, "dst"), viaText = arg(args, "via");
  auto dst = base::ParsePrefix(dstText);
  if (!dst) return base::Fail(base::Errorf("guard: плохой маршрут {}", base::Quote(dstText)));
  auto via = base::ParseAddr(viaText);
  if (!via) return base::Fail(base::Errorf("guard: плохой шлюз {}", base::Quote(viaText)));
  return doneIfGone("route_del", args, delTracked(luid, *dst, *via));
}

base::Status dnsRevert(const Args& args) {
  ASSIGN_OR_RETURN(Luid luid, parseLUID(arg(args, "luid")));
  RETURN_IF_ERROR(doneIfGone("dns_revert", args, sys().clearDNS(luid)));
  FlushDNS();
  return base::Ok();
}

// Whether anything was there does not matter to an undo.
base::Status wfpOff() {
  base::Result<bool> r = sys().wfpRemove();
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace

UndoFn& undo() {
  static UndoFn* fn = new UndoFn(execUndo);  // lives for the process
  return *fn;
}

base::Status execUndo(const std::string& kind, const Args& args, const std::string&) {
  if (kind == "wfp_off") return wfpOff();
  if (kind == "addr_del") return addrDel(args);
  if (kind == "route_del") return routeDel(args);
  if (kind == "dns_revert") return dnsRevert(args);
  if (kind == "wfp_dns_off") {
    // Removing every object of ours would take the kill switch too.
    if (sys().wfpActive()) return base::Ok();
    return wfpOff();
  }
  if (kind == "wfp_del_node") {
    std::string text = arg(args, "key");
    auto key = win::ParseGuid(text);
    if (!key) return base::Fail(base::Errorf("guard: плохой ключ фильтра {}", base::Quote(text)));
    return sys().wfpDeleteNode(*key);
  }
  if (kind == "app_split_off") {
    AppSplitter().Enable(false);
    return base::Ok();
  }
  return base::Fail(base::Errorf("guard: неизвестное действие {}", base::Quote(kind)));
}

}  // namespace jux::guard
