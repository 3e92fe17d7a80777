/*
 * Answers in-process for the Windows programs PowerShell, netsh, ping and arp, starting no child.
 * Run chooses the handler by program path, and the handler recognises fixed command forms and
 * returns output, error text and an exit status. Data comes from the emulated IP Helper, service
 * manager, filtering platform, DNS client and file system, so a command sees and changes the same
 * state as code calling those directly. Tables filled by the setters cover the rest, all guarded
 * by mu_. Handlers named Locked, and arpText, need mu_ held; the callback, the machine probes and
 * a hang run without it.
 */
#include "lib/win/child_programs.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/ip.h"
#include "lib/base/text.h"
#include "lib/win/dns_client.h"
#include "lib/win/filesystem.h"
#include "lib/win/fwp.h"
#include "lib/win/iphelper_routes.h"
#include "lib/win/processes.h"
#include "lib/win/service_manager.h"

namespace win {

// The path helpers build on SystemDirectory, and Run compares against the same helpers ignoring
// ASCII case, so a command built with them is recognised.
std::string PowerShellPath(ChildPrograms& programs) {
  return programs.SystemDirectory() + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::string NetshPath(ChildPrograms& programs) {
  return programs.SystemDirectory() + "\\netsh.exe";
}

std::string PingPath(ChildPrograms& programs) { return programs.SystemDirectory() + "\\PING.EXE"; }

std::string ArpPath(ChildPrograms& programs) { return programs.SystemDirectory() + "\\ARP.EXE"; }

// Built throughout as {out, err, status}, so the order of the fields matters.
struct EmulatedChildPrograms::Outcome {
  std::string out;
  std::string err;
  int status = 0;
};

// State that one statement leaves for the later ones of the same command; each PowerShell run
// starts with a fresh one.
struct EmulatedChildPrograms::Script {
  bool utf8 = false;  // the output encoding was set: a BOM leads the output
  // The ordered JSON type keeps insertion order, so the printed keys come out in the order the
  // statements assigned them.
  nlohmann::ordered_json r;
};

namespace {

using Json = nlohmann::ordered_json;

constexpr char kSystemDirectory[] = "C:\\Windows\\System32";
// Serves both as the prefix powershellLocked splits off and as the statement statementLocked
// matches, so both must use this one constant.
constexpr char kEncodingLine[] = "[Console]::OutputEncoding=[Text.Encoding]::UTF8";

// The code points PowerShell reads as a single quote.
bool singleQuoteAt(std::string_view s, size_t i, size_t* len) {
  // The curly quotes take several bytes each in UTF-8, so callers must advance by the reported
  // length and not by one.
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  for (auto q : kQuotes) {
    if (s.substr(i).starts_with(q)) {
      *len = q.size();
      return true;
    }
  }
  return false;
}

// A single-quoted literal at the start of s (a doubled quote stands for one);
// rest is what follows its closing quote. False when s does not start with a
// whole literal.
bool literal(std::string_view s, std::string* value, std::string_view* rest) {
  size_t q = 0;
  if (!singleQuoteAt(s, 0, &q)) return false;
  value->clear();
  // For 'it''s' -Force the loop copies it, sees two quotes in a row and keeps one, copies s, then
  // meets a lone quote: value is it's and rest is " -Force".
  for (size_t i = q; i < s.size();) {
    size_t a = 0, b = 0;
    if (!singleQuoteAt(s, i, &a)) {
      value->push_back(s[i++]);
      continue;
    }
    // A quote followed directly by another is an escaped one. The first of the pair is kept in its
    // own spelling and both are skipped; the two need not be the same character.
    if (singleQuoteAt(s, i + a, &b)) {
      value->append(s.substr(i, a));
      i += a + b;
      continue;
    }
    *rest = s.substr(i + a);
    return true;
  }
  // The text ran out before a closing quote. By now value holds the partial text, so callers may
  // use it only when the result is true.
  return false;
}

// stmt is prefix, a literal, then suffix; the literal's value in *value.
bool withLiteral(std::string_view stmt, std::string_view prefix, std::string_view suffix,
                 std::string* value, std::string_view* after = nullptr) {
  if (!stmt.starts_with(prefix)) return false;
  std::string_view rest;
  if (!literal(stmt.substr(prefix.size()), value, &rest)) return false;
  // With after set, suffix is ignored and checking the remainder falls to the caller.
  if (after != nullptr) {  // the caller reads what follows
    *after = rest;
    return true;
  }
  return rest == suffix;
}

// An empty list becomes JSON null and not [], so a reader of the output must accept null for these
// fields.
Json listOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// Yields the empty string both for a service that has no state and for a state outside the seven
// known ones.
std::string serviceStatus(std::optional<uint32_t> state) {
  if (!state) return "";
  switch (*state) {
    case kServiceStopped:
      return "Stopped";
    case kServiceStartPending:
      return "StartPending";
    case kServiceStopPending:
      return "StopPending";
    case kServiceRunning:
      return "Running";
    case kServiceContinuePending:
      return "ContinuePending";
    case kServicePausePending:
      return "PausePending";
    case kServicePaused:
      return "Paused";
  }
  return "";
}

// Working byte by byte is fine for UTF-8, because the five escaped characters are ASCII and ASCII
// bytes do not occur inside a multi-byte sequence.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string guidText(const Guid& g) { return base::ToLowerASCII(GuidString(g)); }

// Only the four connect and accept layers have symbolic names here; a filter on another layer
// shows its GUID in lower case.
std::string layerName(const Guid& layer) {
  if (layer == kFwpmLayerAleAuthConnectV4) return "FWPM_LAYER_ALE_AUTH_CONNECT_V4";
  if (layer == kFwpmLayerAleAuthConnectV6) return "FWPM_LAYER_ALE_AUTH_CONNECT_V6";
  if (layer == kFwpmLayerAleAuthRecvAcceptV4) return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4";
  if (layer == kFwpmLayerAleAuthRecvAcceptV6) return "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6";
  return guidText(layer);
}

std::string actionName(uint32_t action) {
  switch (action) {
    case kFwpActionBlock:
      return "FWP_ACTION_BLOCK";
    case kFwpActionPermit:
      return "FWP_ACTION_PERMIT";
    default:
      return "FWP_ACTION_CALLOUT_TERMINATING";
  }
}

// The export "netsh wfp show filters" writes: the filters with the fields
// that identify them, each condition nested as an item of its own.
std::string filtersXML(const FwpState& state) {
  // The header carries a fixed time, so the same set of filters gives the same text on each
  // export.
  std::string x = "<?xml version=\"1.0\"?>\r\n<wfpdiag>\r\n<header>\r\n";
  x += "<timeStamp>2024-01-01T00:00:00.000Z</timeStamp>\r\n</header>\r\n";
  x += fmt::format("<filters numItems=\"{}\">\r\n", state.filters.size());
  for (const auto& [id, f] : state.filters) {
    x += "<item>\r\n";
    x += "<filterKey>" + guidText(f.filterKey) + "</filterKey>\r\n";
    // Names and descriptions are free text and may hold markup characters, so they are converted
    // to UTF-8 and escaped; the GUIDs and numbers around them need neither.
    x += "<displayData>\r\n<name>" + xmlEscape(Utf8(f.displayData.name)) + "</name>\r\n";
    x += "<description>" + xmlEscape(Utf8(f.displayData.description)) +
         "</description>\r\n</displayData>\r\n";
    x += "<flags numItems=\"0\"/>\r\n";
    // A filter without a provider has no providerKey element at all, so a reader must treat the
    // element as optional.
    if (f.providerKey) x += "<providerKey>" + guidText(*f.providerKey) + "</providerKey>\r\n";
    x += "<layerKey>" + layerName(f.layerKey) + "</layerKey>\r\n";
    x += "<subLayerKey>" + guidText(f.subLayerKey) + "</subLayerKey>\r\n";
    x += fmt::format("<filterCondition numItems=\"{}\">\r\n", f.filterCondition.size());
    for (const auto& c : f.filterCondition) {
      x += "<item>\r\n<fieldKey>" + guidText(c.fieldKey) + "</fieldKey>\r\n";
      x += "<matchType>" + std::to_string(c.matchType) + "</matchType>\r\n</item>\r\n";
    }
    x += "</filterCondition>\r\n";
    x += "<action>\r\n<type>" + actionName(f.actionType) + "</type>\r\n</action>\r\n";
    x += fmt::format("<filterId>{}</filterId>\r\n", id);
    x += "</item>\r\n";
  }
  x += "</filters>\r\n</wfpdiag>\r\n";
  return x;
}

}  // namespace

// PowerShell's way of failing: the message on standard error, exit status 1.
EmulatedChildPrograms::Outcome EmulatedChildPrograms::failure(std::string text) {
  return {"", std::move(text) + "\r\n", 1};
}

EmulatedChildPrograms::EmulatedChildPrograms(EmulatedIpHelperRoutes& ipHelper,
                                             EmulatedServiceManager& services,
                                             EmulatedFilteringPlatform& fwp, EmulatedDnsClient& dns,
                                             FileSystem& fs)
    : ipHelper_(ipHelper), services_(services), fwp_(fwp), dns_(dns), fs_(fs) {}

std::string EmulatedChildPrograms::SystemDirectory() { return kSystemDirectory; }

// Works in steps: record the command and match hangs under the lock, call the callback without it,
// check the context, then produce the outcome under the lock again. A non-zero exit sets failure
// as well as exitStatus, and the output is still filled in.
ChildResult EmulatedChildPrograms::Run(const base::Context& ctx, const ChildCommand& cmd) {
  std::function<void(const ChildCommand&)> onRun;
  std::string line;
  bool hang = false;
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so Runs also lists commands that were cancelled, hung or named an
    // unknown program.
    runs_.push_back(cmd);
    // Copied so that it can be called after the lock is released; the callback may then use the
    // setters, which take mu_ themselves.
    onRun = onRun_;
    bool ps = base::EqualFoldASCII(cmd.program, PowerShellPath(*this));
    // Any other program is labelled netsh for now; the check in the second locked block turns it
    // away before the label has an effect on the result.
    std::string name = base::EqualFoldASCII(cmd.program, PingPath(*this))  ? "ping"
                       : base::EqualFoldASCII(cmd.program, ArpPath(*this)) ? "arp"
                                                                           : "netsh";
    line = ps ? (cmd.args.empty() ? "" : cmd.args.back()) : name + " " + base::Join(cmd.args, " ");
    for (const auto& m : hangs_) hang = hang || line.find(m) != std::string::npos;
  }
  if (onRun) onRun(cmd);

  ChildResult res;
  // Checked after the callback, so a callback that ends the context stops the command before it
  // changes any state.
  if (ctx.Done()) {
    res.failure = ctx.Err();
    return res;
  }
  Outcome o;
  MachineProbes* probes = nullptr;
  {
    std::lock_guard lock(mu_);
    bool ps = base::EqualFoldASCII(cmd.program, PowerShellPath(*this));
    bool ping = base::EqualFoldASCII(cmd.program, PingPath(*this));
    bool arp = base::EqualFoldASCII(cmd.program, ArpPath(*this));
    if (!ps && !ping && !arp && !base::EqualFoldASCII(cmd.program, NetshPath(*this))) {
      // Comes before the wait for a hang, so an unknown program fails at once even if a hang
      // pattern matches its line.
      res.failure = Error(kErrorFileNotFound);
      return res;
    }
    // The first pattern registered wins when several match, and it stays in place for later runs
    // until Clear.
    auto fault = std::find_if(faults_.begin(), faults_.end(), [&](const auto& f) {
      return line.find(f.first) != std::string::npos;
    });
    // A hang takes precedence over a fault and over the handlers, so a hanging command has no side
    // effects.
    if (hang) {
      // nothing more: the program waits below until it is ended
    } else if (fault != faults_.end()) {
      // The handler is skipped, so an injected fault changes nothing. With exit status 0 the text
      // still arrives on standard error but the run counts as a success.
      o = {"", fault->second.first, fault->second.second};
    } else if (probes_ && (ping || arp)) {
      probes = probes_;  // a real network's answer, asked outside the lock
    } else {
      o = ps     ? powershellLocked(cmd.args)
          : ping ? pingLocked(cmd.args)
          : arp  ? arpLocked(cmd.args)
                 : netshLocked(cmd.args);
    }
  }
  // The pointer was copied under the lock and is used after its release, so the probes object must
  // stay alive until this run ends.
  if (probes) {
    o = base::EqualFoldASCII(cmd.program, PingPath(*this)) ? pingMachine(*probes, ctx, cmd.args)
                                                          : arpMachine(*probes, cmd.args);
  }
  if (hang) {
    // Waits without holding mu_, so other commands and the setters keep working meanwhile. A
    // context that does not end keeps this call blocked.
    ctx.WaitDone();
    res.failure = ctx.Err();
    return res;
  }
  // Combined output is standard output followed by standard error, not interleaved as written; err
  // stays empty in that case.
  if (cmd.combinedOutput) {
    res.out = o.out + o.err;
  } else {
    res.out = std::move(o.out);
    res.err = std::move(o.err);
  }
  res.exitStatus = o.status;
  if (o.status != 0) res.failure = base::Errorf("exit status {}", o.status);
  return res;
}

// Accepts exactly -NoProfile -NonInteractive -Command and one script, then runs its statements in
// order with one shared Script.
EmulatedChildPrograms::Outcome EmulatedChildPrograms::powershellLocked(
    const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" ||
      args[2] != "-Command") {
    return failure("powershell: unexpected arguments: " + base::Join(args, " "));
  }
  // Statements end at line breaks; the encoding line ends at its "; ".
  std::string text = args[3];
  Script script;
  std::vector<std::string> statements;
  if (text.starts_with(std::string(kEncodingLine) + "; ")) {
    statements.push_back(kEncodingLine);
    // The extra 2 skips the "; " after the encoding line. What remains is split at line breaks
    // alone, so a semicolon elsewhere does not separate statements.
    text = text.substr(std::string_view(kEncodingLine).size() + 2);
  }
  for (auto& s : base::Split(text, "\n")) statements.push_back(std::string(base::TrimSpace(s)));
  Outcome all;
  for (const auto& stmt : statements) {
    if (stmt.empty()) continue;
    Outcome o = statementLocked(stmt, script);
    all.out += o.out;
    all.err += o.err;
    // The first failing statement ends the script, but output already collected is kept and
    // changes already made are not undone.
    if (o.status != 0) {
      all.status = o.status;
      break;
    }
  }
  // The mark goes once before the joined output, and a script that printed nothing gets none.
  if (script.utf8 && !all.out.empty()) all.out = "\xEF\xBB\xBF" + all.out;
  return all;
}

// Matches each statement by its exact text, including case and spacing. When a caller changes its
// command, the string here must change with it, or the statement falls through to the "not
// recognized" failure at the end.
EmulatedChildPrograms::Outcome EmulatedChildPrograms::statementLocked(const std::string& stmt,
                                                                      Script& script) {
  std::string value;
  std::string_view rest;
  if (stmt == kEncodingLine) {
    script.utf8 = true;
    return {};
  }
  if (stmt == "$r=@{}") {
    script.r = Json::object();
    return {};
  }
  if (stmt ==
      "$r.Routes=@(Get-NetRoute -DestinationPrefix '0.0.0.0/1','128.0.0.0/1','::/1','8000::/1' "
      "-ErrorAction SilentlyContinue | Select DestinationPrefix,InterfaceIndex)") {
    Json routes = Json::array();
    for (const auto& row : ipHelper_.Routes()) {
      std::string prefix = base::Prefix(row.destinationPrefix, row.prefixLength).String();
      if (prefix == "0.0.0.0/1" || prefix == "128.0.0.0/1" || prefix == "::/1" ||
          prefix == "8000::/1") {
        routes.push_back({{"DestinationPrefix", prefix}, {"InterfaceIndex", row.interfaceIndex}});
      }
    }
    script.r["Routes"] = routes;
    return {};
  }
  if (stmt ==
      "$r.Ifaces=@(Get-NetIPInterface -ErrorAction SilentlyContinue | Select "
      "InterfaceIndex,InterfaceAlias,@{n='ConnectionState';e={[int]$_.ConnectionState}})") {
    Json ifaces = Json::array();
    for (const auto& i : ipHelper_.Interfaces()) {
      // One entry per address family present, IPv6 first, so an interface with both appears twice
      // under the same index.
      for (const auto* side : {&i.v6, &i.v4}) {
        if (!side->present) continue;
        // A family counts as connected only while the interface itself is up: connected IPv4 on an
        // interface that is down gives 0.
        bool connected = side->connected && i.operStatus == kIfOperStatusUp;
        ifaces.push_back({{"InterfaceIndex", i.index},
                          {"InterfaceAlias", i.alias},
                          {"ConnectionState", connected ? 1 : 0}});
      }
    }
    script.r["Ifaces"] = ifaces;
    return {};
  }
  if (stmt ==
      "$r.DNS=@(Get-DnsClientServerAddress -ErrorAction SilentlyContinue | Where-Object "
      "ServerAddresses | Select InterfaceAlias,ServerAddresses)") {
    Json dns = Json::array();
    for (const auto& i : ipHelper_.Interfaces()) {
      for (bool v6 : {false, true}) {
        if (!(v6 ? i.v6 : i.v4).present) continue;
        std::vector<std::string> servers;
        for (const auto& s : i.dnsServers) {
          auto ip = base::ParseAddr(s);
          if (ip && ip->Is6() == v6) servers.push_back(s);
        }
        if (!servers.empty()) {
          dns.push_back({{"InterfaceAlias", i.alias}, {"ServerAddresses", servers}});
        }
      }
    }
    script.r["DNS"] = dns;
    return {};
  }
  if (stmt ==
      "$r.NRPT=@(Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Select "
      "Name,Namespace,NameServers)") {
    Json rules = Json::array();
    for (const auto& rule : nrpt_) {
      rules.push_back({{"Name", rule.name},
                       {"Namespace", listOrNull(rule.namespaces)},
                       {"NameServers", listOrNull(rule.nameServers)}});
    }
    script.r["NRPT"] = rules;
    return {};
  }
  if (stmt == "$r.Teredo=[string](Get-NetTeredoState -ErrorAction SilentlyContinue).State") {
    script.r["Teredo"] = teredo_;
    return {};
  }
  if (stmt == "$r.DNSCache=[string](Get-Service dnscache -ErrorAction SilentlyContinue).Status") {
    script.r["DNSCache"] = serviceStatus(services_.State("dnscache"));
    return {};
  }
  if (stmt == "$r | ConvertTo-Json -Depth 4 -Compress") {
    // Prints whatever the earlier statements stored, as one compact line, so this has to come
    // after the assignments.
    return {script.r.dump() + "\r\n", "", 0};
  }
  if (stmt == "Set-NetTeredoConfiguration -Type Disabled -ErrorAction Stop") {
    teredo_ = "offline";
    return {};
  }
  if (withLiteral(stmt, "Set-DnsClientServerAddress -InterfaceAlias ",
                  " -ResetServerAddresses -ErrorAction Stop", &value)) {
    bool found = false;
    // The loop goes on after a match, so every interface with this alias, ignoring ASCII case, is
    // reset, once per family present. A failing call stops it and leaves the earlier resets in
    // place.
    for (const auto& i : ipHelper_.Interfaces()) {
      if (!base::EqualFoldASCII(i.alias, value)) continue;
      found = true;
      for (bool v6 : {false, true}) {
        if (!(v6 ? i.v6 : i.v4).present) continue;
        DnsInterfaceSettings reset;
        // The flags say which setting is being written and for which family, so IPv6 needs a call
        // of its own with the extra flag.
        reset.flags = kDnsSettingNameserver | (v6 ? kDnsSettingIpv6 : 0);
        if (uint32_t code = ipHelper_.SetInterfaceDnsSettings(i.luid, reset); code != kNoError) {
          return failure("Set-DnsClientServerAddress : " + Message(code));
        }
      }
    }
    if (!found) {
      return failure(
          "Set-DnsClientServerAddress : No MSFT_DNSClientServerAddress objects found with "
          "property 'InterfaceAlias' equal to '" +
          value + "'.  Verify the value of the property and retry.");
    }
    return {};
  }
  if (withLiteral(stmt, "Remove-DnsClientNrptRule -Name ", " -Force -ErrorAction Stop", &value)) {
    // Removes only the first rule with this name. AddNrptRule does not check for duplicates, so a
    // second rule of the same name survives until the next call.
    auto it = std::find_if(nrpt_.begin(), nrpt_.end(),
                           [&](const NrptRule& r) { return base::EqualFoldASCII(r.name, value); });
    if (it == nrpt_.end()) {
      return failure("Remove-DnsClientNrptRule : No NRPT rule found with name " + value);
    }
    nrpt_.erase(it);
    return {};
  }
  // The interface index sits between the literal and the fixed tail, so the remainder is taken
  // apart here and the empty suffix plays no part.
  if (withLiteral(stmt, "Remove-NetRoute -DestinationPrefix ", "", &value, &rest)) {
    constexpr std::string_view kIndex = " -InterfaceIndex ";
    constexpr std::string_view kTail = " -Confirm:$false -ErrorAction Stop";
    if (!rest.starts_with(kIndex) || !rest.ends_with(kTail)) {
      return failure("Remove-NetRoute : A parameter cannot be found that matches the command.");
    }
    std::string_view digits =
        rest.substr(kIndex.size(), rest.size() - kIndex.size() - kTail.size());
    uint32_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole text must be one decimal number that fits 32 bits: 12 passes, while 12x stops
    // early at the x and 4294967296 is out of range.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return failure(
          "Remove-NetRoute : Cannot bind parameter 'InterfaceIndex'. Cannot convert "
          "value \"" +
          std::string(digits) + "\" to type \"System.UInt32\".");
    }
    bool found = false;
    // Prefixes are compared as text, so the command must spell the prefix the way String writes
    // it. All rows with that prefix and index are deleted, not just the first.
    for (const auto& row : ipHelper_.Routes()) {
      if (row.interfaceIndex != index ||
          base::Prefix(row.destinationPrefix, row.prefixLength).String() != value) {
        continue;
      }
      found = true;
      if (uint32_t code = ipHelper_.DeleteIpForwardEntry2(row); code != kNoError) {
        return failure("Remove-NetRoute : " + Message(code));
      }
    }
    if (!found) {
      return failure(
          "Remove-NetRoute : No matching MSFT_NetRoute objects found by CIM query "
          "for instances of the ROOT/StandardCimv2/MSFT_NetRoute class: "
          "DestinationPrefix '" +
          value + "', InterfaceIndex " + std::to_string(index) + ".");
    }
    return {};
  }
  if (stmt == "Start-Service dnscache -ErrorAction Stop") {
    // A service without a state is taken as missing; otherwise it goes straight to running, with
    // no start-pending stage in between.
    if (!services_.State("dnscache")) {
      return failure("Start-Service : Cannot find any service with service name 'dnscache'.");
    }
    services_.SetState("dnscache", kServiceRunning);
    return {};
  }
  if (stmt == "Clear-DnsClientCache") {
    dns_.DnsFlushResolverCache();
    return {};
  }
  if (stmt ==
      "Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntiVirusProduct -ErrorAction "
      "Stop | ForEach-Object { $_.displayName }") {
    Outcome o;
    for (const auto& p : products_) o.out += p + "\r\n";
    return o;
  }
  // The first word stands in for the command name; a statement without a space is used whole,
  // since substr then gets npos as its length.
  std::string word = stmt.substr(0, stmt.find(' '));
  return failure(word + " : The term '" + word +
                 "' is not recognized as the name of a cmdlet, function, script file, or "
                 "operable program.");
}

EmulatedChildPrograms::Outcome EmulatedChildPrograms::netshLocked(
    const std::vector<std::string>& args) {
  // The size check demands at least one character after "file=", which is five characters long;
  // any other netsh command fails as not found.
  if (args.size() == 4 && args[0] == "wfp" && args[1] == "show" && args[2] == "filters" &&
      args[3].starts_with("file=") && args[3].size() > 5) {
    std::string path = args[3].substr(5);
    // The export is written before success is reported, so a caller that sees exit status 0 can
    // open the file.
    if (auto st = fs_.WriteFile(path, filtersXML(fwp_.State()), 0644); !st) {
      return failure("Error writing " + path + ": " + st.error().Message());
    }
    return {"Data collection successful; output = " + path + "\r\n", "", 0};
  }
  return failure("The following command was not found: " + base::Join(args, " ") + ".");
}

namespace {

// ping -n 1 -w <timeout ms> <address>: the one form the system sends.
std::optional<std::pair<base::IPAddr, int>> pingArgs(const std::vector<std::string>& args) {
  if (args.size() != 5 || args[0] != "-n" || args[1] != "1" || args[2] != "-w") return std::nullopt;
  auto a = base::ParseAddr(args[4]);
  int ms = 0;
  auto [end, ec] = std::from_chars(args[3].data(), args[3].data() + args[3].size(), ms);
  // The timeout must be a whole positive number: 500 passes, but 500ms is refused because parsing
  // stops at the m, and so is 0.
  if (!a || ec != std::errc() || end != args[3].data() + args[3].size() || ms <= 0) {
    return std::nullopt;
  }
  return std::pair{*a, ms};
}

// What ping writes for one echo: replied with the round trip, or timed out.
std::string pingText(const std::string& a, std::optional<std::chrono::milliseconds> rtt) {
  std::string out = "\r\nPinging " + a + " with 32 bytes of data:\r\n";
  if (rtt) {
    long ms = static_cast<long>(rtt->count());
    // A round trip that counts as 0 ms reads time<1ms in the reply line but 0ms in the statistics
    // below.
    std::string time = ms < 1 ? "time<1ms" : fmt::format("time={}ms", ms);
    out += "Reply from " + a + ": bytes=32 " + time + " TTL=64\r\n";
  } else {
    out += "Request timed out.\r\n";
  }
  out += "\r\nPing statistics for " + a + ":\r\n";
  if (!rtt) return out + "    Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),\r\n";
  long ms = std::max<long>(static_cast<long>(rtt->count()), 0);
  return out + "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n"
               "Approximate round trip times in milli-seconds:\r\n" +
         fmt::format("    Minimum = {0}ms, Maximum = {0}ms, Average = {0}ms\r\n", ms);
}

}  // namespace

EmulatedChildPrograms::Outcome EmulatedChildPrograms::pingLocked(
    const std::vector<std::string>& args) {
  auto parsed = pingArgs(args);
  if (!parsed) return {"Bad parameter " + base::Join(args, " ") + ".\r\n", "", 1};
  const std::string& a = args[4];
  auto it = pingReplies_.find(a);
  // An address that was not set and one set to false both time out with exit status 1. The lookup
  // uses the address as written, so another spelling of the same IPv6 address is a different key.
  bool replies = it != pingReplies_.end() && it->second;
  return {pingText(a, replies ? std::optional(std::chrono::milliseconds(1)) : std::nullopt), "",
          replies ? 0 : 1};
}

// Reads none of the emulator's shared tables, which is why it can run without mu_ while the echo
// is in progress.
EmulatedChildPrograms::Outcome EmulatedChildPrograms::pingMachine(
    MachineProbes& probes, const base::Context& ctx, const std::vector<std::string>& args) {
  auto parsed = pingArgs(args);
  if (!parsed) return {"Bad parameter " + base::Join(args, " ") + ".\r\n", "", 1};
  auto rtt = probes.Echo(ctx, parsed->first, std::chrono::milliseconds(parsed->second));
  return {pingText(args[4], rtt), "", rtt ? 0 : 1};
}

EmulatedChildPrograms::Outcome EmulatedChildPrograms::arpLocked(
    const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-a" || !base::ParseAddr(args[1])) {
    return {"The ARP entry addition failed: The parameter is incorrect.\r\n", "", 1};
  }
  auto it = neighbors_.find(args[1]);
  return arpText(args[1], it == neighbors_.end() ? std::nullopt : std::optional(it->second));
}

EmulatedChildPrograms::Outcome EmulatedChildPrograms::arpMachine(
    MachineProbes& probes, const std::vector<std::string>& args) {
  auto addr = args.size() == 2 && args[0] == "-a" ? base::ParseAddr(args[1])
                                                   : base::ParseAddr("");
  if (!addr) return {"The ARP entry addition failed: The parameter is incorrect.\r\n", "", 1};
  // Asked before the lock is taken, so other commands are not held up by the query.
  auto physical = probes.Neighbor(*addr);
  std::lock_guard lock(mu_);  // the interface line reads the IP Helper
  return arpText(args[1], physical);
}

// Shared by both arp paths. The address must already have parsed, because target is dereferenced
// without a check; both callers reject bad addresses first.
EmulatedChildPrograms::Outcome EmulatedChildPrograms::arpText(
    const std::string& a, const std::optional<std::string>& physical) {
  if (!physical) return {"No ARP Entries Found.\r\n", "", 1};
  // The interface line names the local address on the neighbour's network.
  std::string local = "0.0.0.0";
  uint32_t index = 0;
  std::vector<IpAdapterAddresses> adapters;
  auto target = base::ParseAddr(a);
  if (ipHelper_.GetAdaptersAddresses(kAfInet, &adapters) == kNoError) {
    for (const auto& ad : adapters) {
      for (const auto& p : ad.unicastAddresses) {
        if (local == "0.0.0.0" && p.Contains(*target)) {
          local = p.Addr().String();
          index = ad.ifIndex;
        }
      }
    }
  }
  std::string out = fmt::format("\r\nInterface: {} --- 0x{:x}\r\n", local, index);
  out += "  Internet Address      Physical Address      Type\r\n";
  // The first two columns are padded to 22 characters to line up with the heading above.
  out += fmt::format("  {:<22}{:<22}{}\r\n", a, *physical,
                     *physical == "incomplete" ? "invalid" : "dynamic");
  return {out, "", 0};
}

void EmulatedChildPrograms::SetPingReply(std::string address, bool replies) {
  std::lock_guard lock(mu_);
  pingReplies_[std::move(address)] = replies;
}

void EmulatedChildPrograms::SetNeighbor(std::string address, std::string physical) {
  std::lock_guard lock(mu_);
  // An empty physical address removes the entry, after which arp reports that none was found.
  if (physical.empty()) {
    neighbors_.erase(address);
  } else {
    neighbors_[std::move(address)] = std::move(physical);
  }
}

void EmulatedChildPrograms::AddNrptRule(NrptRule rule) {
  std::lock_guard lock(mu_);
  nrpt_.push_back(std::move(rule));
}

void EmulatedChildPrograms::SetTeredoState(std::string state) {
  std::lock_guard lock(mu_);
  teredo_ = std::move(state);
}

void EmulatedChildPrograms::SetAntivirusProducts(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  products_ = std::move(names);
}

// The match is a plain substring of the command line built in Run, so an empty one fits all
// commands.
void EmulatedChildPrograms::Fail(std::string match, std::string stderrText, int exitStatus) {
  std::lock_guard lock(mu_);
  faults_.push_back({std::move(match), {std::move(stderrText), exitStatus}});
}

void EmulatedChildPrograms::Hang(std::string match) {
  std::lock_guard lock(mu_);
  hangs_.push_back(std::move(match));
}

// Null goes back to the tables set by SetPingReply and SetNeighbor. Faults and hangs still come
// before the probes.
void EmulatedChildPrograms::UseMachineProbes(MachineProbes* probes) {
  std::lock_guard lock(mu_);
  probes_ = probes;
}

void EmulatedChildPrograms::OnRun(std::function<void(const ChildCommand&)> fn) {
  std::lock_guard lock(mu_);
  onRun_ = std::move(fn);
}

// Resets only what this object holds itself. Routes, services and filters belong to the other
// emulators and keep their state, and the choice of machine probes stays as it was.
void EmulatedChildPrograms::Clear() {
  std::lock_guard lock(mu_);
  nrpt_.clear();
  teredo_ = "offline";
  products_.clear();
  pingReplies_.clear();
  neighbors_.clear();
  faults_.clear();
  hangs_.clear();
  onRun_ = nullptr;
  runs_.clear();
}

std::vector<EmulatedChildPrograms::NrptRule> EmulatedChildPrograms::NrptRules() {
  std::lock_guard lock(mu_);
  return nrpt_;
}

std::string EmulatedChildPrograms::TeredoState() {
  std::lock_guard lock(mu_);
  return teredo_;
}

// Returns a copy, so the caller can go through it while further commands are being recorded.
std::vector<ChildCommand> EmulatedChildPrograms::Runs() {
  std::lock_guard lock(mu_);
  return runs_;
}

EmulatedChildPrograms& EmulatedHostChildPrograms() {
  // Created on first use, with thread-safe initialisation, and not deleted, so code running during
  // process exit can still use it.
  static EmulatedChildPrograms* programs =
      new EmulatedChildPrograms(  // lives for the whole process
          EmulatedHostIpHelperRoutes(), EmulatedHostServiceManager(),
          EmulatedHostFilteringPlatform(), EmulatedHostDnsClient(), SystemFileSystem());
  return *programs;
}

ChildPrograms& SystemChildPrograms() { return EmulatedHostChildPrograms(); }

}  // namespace win
