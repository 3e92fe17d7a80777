/*
 * Chooses among server profiles and deals with servers that do not answer. FilterByMethod narrows
 * a list by protocol; WithMultihop and MultihopFallback put an entry server, found by pickEntry,
 * in front of the chosen exit when the tunnel settings call for it. If nothing fits, these fall
 * back to the full list or the direct exit and do not fail. NeedsReplace judges whether the dead
 * servers are few enough, and ReplaceDeadWith reports names to the site, spaced out by report
 * times kept in the saved state.
 */
#include <algorithm>
#include <set>

#include <fmt/ranges.h>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::account {

const base::Error errReplacedRecently = base::Error::New("сервер уже меняли меньше 2 часов назад");

namespace {

// A new report is refused within 2 hours of an earlier one; times 24 hours old or more are dropped
// when the next report is saved.
constexpr base::Duration kReportGap = std::chrono::hours(2);
constexpr base::Duration kReportKeep = std::chrono::hours(24);
const std::string kRussianFlag = "\U0001F1F7\U0001F1FA";

// The 26 Unicode regional indicators, A to Z; a flag is two of them in a row.
bool regional(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

// The exit is told apart by name alone, so a profile sharing its name cannot be the entry either.
bool canEnter(const core::Profile& p, const core::Profile& exit) {
  return p.AWG == nullptr && !p.Outbound.empty() && p.Name != exit.Name;
}

}  // namespace

// The order decides: AWG wins over the other fields, and whatever matches no test counts as
// "reality".
std::string MethodOf(const core::Profile& p) {
  if (p.AWG) return "awg";
  if (p.Protocol == "hysteria" || p.Transport == "hysteria") return "hy2";
  if (p.Transport == "xhttp") return "xhttp";
  return "reality";
}

std::vector<core::Profile> FilterByMethod(const std::vector<core::Profile>& list,
                                          std::string_view method) {
  if (method.empty()) return list;
  std::vector<core::Profile> out;
  std::copy_if(list.begin(), list.end(), std::back_inserter(out),
               [&](const core::Profile& p) { return MethodOf(p) == method; });
  // With no match the whole list comes back, so callers cannot assume that the result uses the
  // requested method.
  if (out.empty()) {
    base::Logf("протокол {}: подходящих серверов нет — выбираю из всех", base::Quote(method));
    return list;
  }
  return out;
}

// Finds a flag only at the start of the trimmed name. Both code points are returned together, 8
// bytes of UTF-8; a lone indicator gives "".
std::string flagOf(std::string_view name) {
  name = base::TrimSpace(name);
  auto first = base::DecodeRune(name);
  if (first.size == 0 || !regional(first.rune)) return "";
  auto second = base::DecodeRune(name.substr(first.size));
  if (second.size == 0 || !regional(second.rune)) return "";
  return std::string(name.substr(0, first.size + second.size));
}

// Tries the preferred name, then a server marked as Russian by flag or name, then the first whose
// flag differs from the exit's. A preferred server that is absent or cannot be an entry falls
// through to the later choices.
std::optional<core::Profile> pickEntry(const std::vector<core::Profile>& list,
                                       std::string_view preferred, const core::Profile& exit) {
  auto find =
      [&](const std::function<bool(const core::Profile&)>& pass) -> std::optional<core::Profile> {
    for (const auto& p : list)
      if (canEnter(p, exit) && pass(p)) return p;
    return std::nullopt;
  };
  if (!preferred.empty()) {
    if (auto p = find([&](const core::Profile& p) { return p.Name == preferred; })) return p;
  }
  if (auto p = find([](const core::Profile& p) {
        return p.Name.find(kRussianFlag) != std::string::npos ||
               base::ToLower(p.Name).find("росси") != std::string::npos;
      }))
    return p;
  std::string exitFlag = flagOf(exit.Name);
  // For an exit without a flag exitFlag is "", so only servers that do have a flag qualify.
  return find([&](const core::Profile& p) { return flagOf(p.Name) != exitFlag; });
}

core::Profile WithMultihop(const std::vector<core::Profile>& list, const core::Profile& exit,
                           const state::Tunnel& t) {
  // An exit that already has Via is returned as it is, so no second entry is put in front of it.
  if (t.Multihop != "always" || exit.Via) return exit;
  auto entry = pickEntry(list, t.MultihopEntry, exit);
  if (!entry) {
    base::Logf("многократный переход: нет подходящего сервера входа для {} — напрямую",
               base::Quote(exit.Name));
    return exit;
  }
  if (auto chained = core::Chain(*entry, exit)) {
    base::Logf("многократный переход: вход {} → выход {}", base::Quote(entry->Name),
               base::Quote(exit.Name));
    return *chained;
  }
  base::Logf("многократный переход: {} → {} не собрать (выход по UDP или AWG) — напрямую",
             base::Quote(entry->Name), base::Quote(exit.Name));
  return exit;
}

std::pair<core::Profile, bool> MultihopFallback(const std::vector<core::Profile>& list,
                                                const core::Profile& exit, state::Tunnel t) {
  if (t.Multihop != "auto" || exit.Via) return {exit, false};
  // t is a copy, so the caller's setting stays "auto" while WithMultihop sees "always". It returns
  // the plain exit when no chain can be built, which is why Via is checked next.
  t.Multihop = "always";
  core::Profile out = WithMultihop(list, exit, t);
  if (!out.Via) return {exit, false};
  base::Logf("многократный переход «при необходимости»: напрямую {} не отвечает — через {}",
             base::Quote(exit.Name), base::Quote(out.Via->Name));
  return {out, true};
}

// Counts distinct nodes, not profiles: five dead profiles on two nodes give true, three nodes give
// false, and so does an empty list. Without a NodeID the address identifies the node.
bool NeedsReplace(const std::vector<core::Profile>& dead) {
  std::set<std::string> nodes;
  for (const auto& p : dead) nodes.insert(p.NodeID.empty() ? p.Address : p.NodeID);
  return !nodes.empty() && nodes.size() <= 2;
}

std::vector<std::string> Names(const std::vector<core::Profile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name);
  return out;
}

base::Result<bool> ReplaceDeadWith(const base::Context& ctx, const api::Client& c,
                                   const std::vector<std::string>& names, base::Time now,
                                   const api::UnreachableInfo& info) {
  ASSIGN_OR_RETURN(state::State st, state::Load());
  if (st.AppToken.empty() || st.Hwid.empty()) return base::Fail(base::Error::New("нет входа"));
  std::vector<base::ZonedTime> kept;
  for (const auto& t : st.Unreachable) {
    // An entry 1 hour old refuses the report, one 5 hours old is kept, and one 30 hours old is
    // left out.
    if (now - t < kReportKeep) kept.push_back(t);
    if (now - t < kReportGap) return base::Fail(errReplacedRecently);
  }
  auto replaced = api::ReportUnreachableInfo(c, ctx, st.AppToken, st.Hwid, names, info);
  if (replaced.err) return base::Fail(replaced.err);
  // Reached only if the report went through, so a failed one does not start the 2-hour wait.
  kept.push_back(now);
  auto saved = state::Update([&](state::State& s) {
    s.Unreachable.assign(kept.begin(), kept.end());
    return base::Ok();
  });
  // The site has already acted on the report, so a failed save is logged and its answer still
  // returned.
  if (!saved) base::Logf("состояние: не сохранить: {}", saved.error());
  base::Logf("сервер [{}] не подключается — сайт {}", fmt::join(names, " "),
             replaced.value ? "выдал другой" : "замены не дал");
  return replaced.value;
}

// Order does not matter, and only name, address and port are compared: a reordered list is the
// same, a changed port is not.
bool SameServers(const std::vector<core::Profile>& a, const std::vector<core::Profile>& b) {
  if (a.size() != b.size()) return false;
  auto key = [](const core::Profile& p) {
    return p.Name + "|" + p.Address + "|" + std::to_string(p.Port);
  };
  std::set<std::string> keys;
  for (const auto& p : a) keys.insert(key(p));
  return std::all_of(b.begin(), b.end(),
                     [&](const core::Profile& p) { return keys.contains(key(p)); });
}

}  // namespace jux::account
