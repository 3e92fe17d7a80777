#include <algorithm>

#include "internal/account/account.h"
#include "internal/addrcheck/addrcheck.h"
#include "internal/pathpolicy/pathpolicy.h"

namespace jux::pathpolicy {

namespace {

// A protocol group whose every path failed within this window goes behind.
constexpr base::Duration kDeadGroupWindow = base::minutes(30);

}  // namespace

Profiles Order(path::History& hist, const std::string& net, bool heavyDrops, const Profiles& list,
               const std::function<Profiles(const Profiles&)>& reorder,
               const nodestate::Table& nodes) {
  Profiles out = hist.Rank(net, list, heavyDrops);
  if (hist.StallRecently(net)) {
    std::stable_partition(out.begin(), out.end(),
                          [](const core::Profile& p) { return account::MethodOf(p) != "reality"; });
  }
  if (reorder) out = reorder(out);
  out = hist.PushDeadGroups(
      net, out, [](const core::Profile& p) { return nodestate::Proto(p); }, kDeadGroupWindow);
  // The check sees the candidates as the caller gave them; it runs in the
  // background, so this ordering uses what the previous one found.
  addrcheck::Kick(net, list);
  out = addrcheck::PushSilent(net, out);
  return nodes.Order(out);
}

}  // namespace jux::pathpolicy
