/*
 * Turns a configuration snapshot into a list of issues and repairs the issues it is given.
 * Diagnose only reads the snapshot; Fix passes each issue to fixOne, which picks a command by Kind
 * and runs it through ps. The two halves are tied by Issue.Target: what Diagnose writes there,
 * such as an alias, a rule name or "prefix@index", is what fixOne reads back, so a change of
 * format must be made on both sides.
 */
#include <charconv>

#include "internal/netrepair/netrepair.h"
#include "lib/base/text.h"

namespace jux::netrepair {

namespace {

// Two such routes together cover a whole family and, being more specific, win over the /0 default
// route without replacing it. That is why a leftover one captures traffic. The comparison is
// textual, so another spelling of the same prefix does not match.
bool halfDefault(std::string_view prefix) {
  return prefix == "0.0.0.0/1" || prefix == "128.0.0.0/1" || prefix == "::/1" ||
         prefix == "8000::/1";
}

// The pointer refers into servers and is valid only as long as that vector is unchanged; null
// means that no server is dead.
const std::string* firstDead(const std::vector<std::string>& servers) {
  for (const auto& s : servers) {
    if (deadLocal(s)) return &s;
  }
  return nullptr;
}

// The fix of one issue: a PowerShell command, or the registry for the proxy.
base::Error fixOne(const base::Context& ctx, const Issue& issue) {
  // Most branches only fill script, which runs at the end. "-ErrorAction Stop" makes a cmdlet's
  // error end the script, so that it is not passed over as a mere message.
  std::string script;
  if (issue.Kind == kTeredo) {
    script = "Set-NetTeredoConfiguration -Type Disabled -ErrorAction Stop";
  } else if (issue.Kind == kDeadDNS) {
    script = "Set-DnsClientServerAddress -InterfaceAlias '" + psQuote(issue.Target) +
             "' -ResetServerAddresses -ErrorAction Stop";
  } else if (issue.Kind == kDeadNRPT) {
    script =
        "Remove-DnsClientNrptRule -Name '" + psQuote(issue.Target) + "' -Force -ErrorAction Stop";
  } else if (issue.Kind == kDeadProxy) {
    return base::ErrOf(disableDeadProxies());
  } else if (issue.Kind == kStaleRoute) {
    // The index goes into the command as a number it was parsed into, never
    // as the target's text.
    auto at = issue.Target.find('@');
    std::string prefix = issue.Target.substr(0, at);
    // The view is cut from a view of Target, not from a substr of the string, which would be a
    // temporary gone by the next line.
    std::string_view indexText = at == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(issue.Target).substr(at + 1);
    uint32_t index = 0;
    auto [end, ec] = std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
    // Checking end rejects trailing text such as "12x", which from_chars alone would accept as 12;
    // ec covers text without digits and numbers beyond 32 bits.
    if (indexText.empty() || ec != std::errc() || end != indexText.data() + indexText.size()) {
      return base::Errorf("netrepair: неверный номер интерфейса в {}", base::Quote(issue.Target));
    }
    script = "Remove-NetRoute -DestinationPrefix '" + psQuote(prefix) + "' -InterfaceIndex " +
             std::to_string(index) + " -Confirm:$false -ErrorAction Stop";
  } else if (issue.Kind == kDNSCacheOff) {
    script = "Start-Service dnscache -ErrorAction Stop";
  } else {
    return {};
  }
  return ps(ctx, script).err;
}

}  // namespace

std::vector<Issue> Diagnose(const NetState& s) {
  std::vector<Issue> out;
  if (s.Proxy.Enabled) {
    if (auto port = localProxyPort(s.Proxy.Server)) {
      auto it = s.Listening.find(*port);
      if (it == s.Listening.end() || !it->second) {
        out.push_back({kDeadProxy, s.Proxy.Server,
                       "Системный прокси " + s.Proxy.Server +
                           " включён, но программа прокси не запущена — браузеры без интернета"});
      }
    }
  }
  for (const auto& r : s.Routes) {
    if (!halfDefault(r.Prefix)) continue;
    auto it = s.Ifaces.find(r.Index);
    // An index with no interface entry is treated as a gone adapter and reported. The service's
    // own adapter is exempt even when down, but only if it has an entry to take the name from.
    if (it != s.Ifaces.end() && (it->second.Up || it->second.Name == s.OwnAlias)) continue;
    out.push_back(
        {kStaleRoute, r.Prefix + "@" + std::to_string(r.Index),
         "Маршрут " + r.Prefix + " ведёт в выключенный туннель — весь трафик уходит в никуда"});
  }
  for (const auto& [alias, servers] : s.DNS) {
    if (alias == s.OwnAlias) continue;
    if (const std::string* dead = firstDead(servers)) {
      out.push_back({kDeadDNS, alias,
                     "DNS адаптера «" + alias + "» — " + *dead + ", адрес выключенного туннеля"});
    }
  }
  for (const auto& rule : s.NRPT) {
    if (const std::string* dead = firstDead(rule.Servers)) {
      out.push_back({kDeadNRPT, rule.Name,
                     "Правило DNS для «" + rule.Namespace + "» ведёт на " + *dead +
                         " — адрес выключенного туннеля"});
    }
  }
  if (s.Teredo) out.push_back({kTeredo, "teredo", "Включён Teredo — IPv6 может идти мимо туннеля"});
  if (s.DNSCacheOff) {
    out.push_back({kDNSCacheOff, "dnscache",
                   "Служба «DNS-клиент» выключена — DNS туннеля может не примениться"});
  }
  return out;
}

std::vector<std::string> Fix(const base::Context& ctx, const std::vector<Issue>& issues) {
  std::vector<std::string> lines;
  for (const auto& issue : issues) {
    base::Error err = fixOne(ctx, issue);
    lines.push_back(err ? "не вышло: " + issue.Detail + " (" + err.Message() + ")"
                        : "исправлено: " + issue.Detail);
  }
  // Runs once after all the fixes, even failed ones, so that answers cached under the old settings
  // do not linger. Its result is dropped because it belongs to no issue; an empty list starts no
  // PowerShell at all.
  if (!issues.empty()) (void)ps(ctx, "Clear-DnsClientCache");
  return lines;
}

}  // namespace jux::netrepair
