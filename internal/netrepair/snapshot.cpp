/*
 * Collects the state of the machine's network into a NetState. Take looks first at the proxy
 * settings in the users' registry hives and dials the local proxy port, then runs one PowerShell
 * script and passes its JSON to readSnapshot. The registry part never fails the snapshot, while a
 * failed script or JSON of the wrong shape does. The same registry and dial helpers serve
 * disableDeadProxies, which switches off enabled proxies whose local port does not answer. ps and
 * psQuote are the common way to run PowerShell and to put text into its scripts.
 */
#include <charconv>
#include <chrono>

#include "internal/netrepair/netrepair.h"
#include "lib/base/ip.h"
#include "lib/base/json.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"
#include "lib/win/child_programs.h"
#include "lib/win/registry.h"

namespace jux::netrepair {

namespace {

using namespace std::chrono_literals;

// Without it, adapter names outside ASCII would come back in the console's code page. The trailing
// semicolon lets a script follow directly.
constexpr char kEncodingLine[] = "[Console]::OutputEncoding=[Text.Encoding]::UTF8; ";
constexpr base::Duration kPSLimit = 30s;
// Limits each dial. disableDeadProxies can dial once per user, one after another, so a long value
// would add up.
constexpr base::Duration kListenProbe = 400ms;
constexpr char kInternetSettings[] =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One PowerShell run reads everything the diagnosis needs; each query ignores
// its own errors so that a missing cmdlet or service leaves its part empty.
constexpr char kSnapshotScript[] =
    "$r=@{}\n"
    "$r.Routes=@(Get-NetRoute -DestinationPrefix '0.0.0.0/1','128.0.0.0/1','::/1','8000::/1' "
    "-ErrorAction SilentlyContinue | Select DestinationPrefix,InterfaceIndex)\n"
    "$r.Ifaces=@(Get-NetIPInterface -ErrorAction SilentlyContinue | Select "
    "InterfaceIndex,InterfaceAlias,@{n='ConnectionState';e={[int]$_.ConnectionState}})\n"
    "$r.DNS=@(Get-DnsClientServerAddress -ErrorAction SilentlyContinue | Where-Object "
    "ServerAddresses | Select InterfaceAlias,ServerAddresses)\n"
    "$r.NRPT=@(Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Select "
    "Name,Namespace,NameServers)\n"
    "$r.Teredo=[string](Get-NetTeredoState -ErrorAction SilentlyContinue).State\n"
    "$r.DNSCache=[string](Get-Service dnscache -ErrorAction SilentlyContinue).Status\n"
    "$r | ConvertTo-Json -Depth 4 -Compress";

std::string userSettingsKey(const std::string& sid) { return sid + kInternetSettings; }

// PowerShell writes a one-element list as the element itself in places and
// an empty one as null; both read as lists here.
std::vector<base::Json> listOf(const base::Json& v) {
  if (v.is_null()) return {};
  if (v.is_array()) return std::vector<base::Json>(v.begin(), v.end());
  return {v};
}

base::Error shapeError(std::string_view what) {
  return base::Errorf("netrepair: снимок: {}", what);
}

// A missing or null field reads as empty, since a query may have found nothing. A value of another
// type is an error, so a changed output format is not mistaken for an empty result.
base::Result<std::string> stringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(shapeError(fmt::format("{} не строка", key)));
  return it->get<std::string>();
}

// Follows the same rule with 0 as the default; a number with a fraction is rejected.
base::Result<int64_t> intField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t(0);
  if (!it->is_number_integer()) return base::Fail(shapeError(fmt::format("{} не целое", key)));
  return it->get<int64_t>();
}

// Accepts a single string as a list of one and skips null elements, but one element of another
// type fails the whole field.
base::Result<std::vector<std::string>> stringsField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  std::vector<std::string> out;
  if (it == obj.end()) return out;
  for (const auto& v : listOf(*it)) {
    if (v.is_null()) continue;
    if (!v.is_string()) return base::Fail(shapeError(fmt::format("{} не список строк", key)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

base::Result<std::vector<base::Json>> objectsField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::vector<base::Json>{};
  auto items = listOf(*it);
  for (const auto& v : items) {
    if (!v.is_object()) return base::Fail(shapeError(fmt::format("{} не список объектов", key)));
  }
  return items;
}

}  // namespace

// The list is built once and lives as long as the program, so the reference stays valid. A /30
// holds four addresses: one ending in .2 is inside, one ending in .4 is not.
const std::vector<std::string>& deadRanges() {
  // Loopback is left out: a resolver on 127.0.0.1 is a working local DNS
  // proxy, not the address of a gone adapter.
  static const std::vector<std::string> ranges = {"172.19.0.0/30", "198.18.0.0/30", "10.66.0.0/30",
                                                  "fdfe:dcba:9876::/126"};
  return ranges;
}

bool deadLocal(std::string_view address) {
  auto ip = base::ParseAddr(base::TrimSpace(address));
  // Text that is not an IP address is never counted as dead.
  if (!ip) return false;
  static const std::vector<base::Prefix> prefixes = [] {
    std::vector<base::Prefix> out;
    // The result is taken without a check, so every entry of deadRanges() must be a valid prefix.
    for (const auto& r : deadRanges()) out.push_back(base::ParsePrefix(r).value());
    return out;
  }();
  for (const auto& p : prefixes) {
    if (p.Contains(*ip)) return true;
  }
  return false;
}

// Finds the first loopback port in a Windows proxy setting, which is either one server or a list
// by scheme. For "http=localhost:8080;https=localhost:9090" it returns 8080. Remote servers and
// malformed parts are passed over.
std::optional<int> localProxyPort(std::string_view setting) {
  for (const auto& whole : base::Split(setting, ";")) {
    std::string_view part = whole;
    if (auto eq = part.find('='); eq != std::string_view::npos) part = part.substr(eq + 1);
    if (part.starts_with("http://")) part = part.substr(7);
    if (part.starts_with("socks=")) part = part.substr(6);
    part = base::TrimSpace(part);
    if (auto ap = base::ParseAddrPort(part)) {
      if (ap->Addr().IsLoopback()) return int(ap->Port());
      // A valid address that is not loopback settles this part; a later one may still be local.
      continue;
    }
    if (!part.starts_with("localhost:")) continue;
    std::string_view digits = part.substr(10);
    uint16_t port = 0;
    // The 16-bit type makes 70000 an out-of-range error, and comparing the end pointer rejects
    // trailing text such as "8080x". Port 0 is refused as well.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && port > 0) {
      return int(port);
    }
  }
  return std::nullopt;
}

// Lists the proxy settings of the user hives loaded at the moment. Failures are not reported: an
// unreadable root gives an empty list, and an unreadable user is skipped.
std::vector<userProxy> userProxies() {
  win::Registry& reg = win::SystemRegistry();
  std::vector<userProxy> out;
  auto users = win::OpenScopedKey(reg, win::Hive::kUsers, "", win::kKeyEnumerateSubKeys);
  if (!users) return out;
  std::vector<std::string> sids;
  if (reg.EnumSubKeys((*users)->get(), &sids) != win::kNoError) return out;
  for (const auto& sid : sids) {
    // Keeps ordinary accounts: service accounts such as S-1-5-18 have other prefixes, and the
    // _Classes hives hold class registrations, not settings.
    if (!sid.starts_with("S-1-5-21-") || sid.ends_with("_Classes")) continue;
    auto key = win::OpenScopedKey(reg, win::Hive::kUsers, userSettingsKey(sid), win::kKeyRead);
    if (!key) continue;
    userProxy u{sid, {}};
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (reg.QueryValue((*key)->get(), "ProxyEnable", &type, &data) == win::kNoError &&
        type == win::kRegDword && data.size() >= 4) {
      // Registry DWORDs are little-endian, so the bytes 01 00 00 00 give 1. The top byte is
      // widened to unsigned before the shift, since shifting it as an int could reach the sign
      // bit.
      u.state.Enabled = (data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24) == 1;
    }
    u.state.Server = win::StringValue(reg, (*key)->get(), "ProxyServer").value_or("");
    out.push_back(std::move(u));
  }
  return out;
}

// A completed TCP connect is the whole test and nothing is sent. Any failure, including the
// timeout, counts as not listening.
bool listening(int port) {
  netio::DialOptions opts;
  opts.timeout = kListenProbe;
  auto conn = netio::Dial(base::Context(), "tcp", "127.0.0.1:" + std::to_string(port), opts);
  if (!conn) return false;
  (*conn)->Close();
  return true;
}

// One user's failure does not stop the others. The last error is returned, so a failed result can
// still mean that some proxies were switched off.
base::Status disableDeadProxies() {
  win::Registry& reg = win::SystemRegistry();
  base::Error last;
  for (const auto& u : userProxies()) {
    if (!u.state.Enabled) continue;
    auto port = localProxyPort(u.state.Server);
    if (!port || listening(*port)) continue;
    // userProxies opened the key for reading and has closed it again, so it is opened anew with
    // write access.
    auto key = win::OpenScopedKey(reg, win::Hive::kUsers, userSettingsKey(u.sid),
                                  win::kKeyRead | win::kKeyWrite);
    if (!key) {
      last = key.error();
      continue;
    }
    // Only the switch is cleared; the server text stays in place.
    if (auto st = win::SetDwordValue(reg, (*key)->get(), "ProxyEnable", 0); !st) last = st.error();
  }
  if (last) return base::Fail(last);
  return base::Ok();
}

PSResult ps(const base::Context& ctx, const std::string& script, base::Clock& clock) {
  // The run ends at the caller's deadline or after 30 s, whichever comes first.
  auto [limited, cancel] = base::WithTimeout(ctx, kPSLimit, clock);
  base::ScopedCancel stop(cancel);
  win::ChildPrograms& programs = win::SystemChildPrograms();
  win::ChildCommand cmd{win::PowerShellPath(programs),
                        {"-NoProfile", "-NonInteractive", "-Command", kEncodingLine + script}};
  win::ChildResult run = programs.Run(limited, cmd);
  PSResult res{std::move(run.out), {}};
  // The UTF-8 output encoding makes PowerShell lead its output with a BOM.
  if (res.out.starts_with("\xEF\xBB\xBF")) res.out.erase(0, 3);
  if (run.failure) {
    std::string_view err = base::TrimSpace(run.err);
    // PowerShell's own message says more than an exit status, so the latter is used just when
    // standard error is blank.
    res.err = err.empty() ? run.failure : base::Error::New(std::string(err));
  }
  return res;
}

// Doubles each kind of single quote that PowerShell accepts as a delimiter, so a' becomes a''. The
// surrounding quotes are not added; the caller has to write them.
std::string psQuote(std::string_view text) {
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    bool quote = false;
    for (auto q : kQuotes) {
      if (text.substr(i).starts_with(q)) {
        out.append(q).append(q);
        // A typographic quote takes three bytes in UTF-8, so the whole sequence is skipped and not
        // split.
        i += q.size();
        quote = true;
        break;
      }
    }
    if (!quote) out.push_back(text[i++]);
  }
  return out;
}

// Fills s as it goes, so after an error it may be partly filled and must be dropped, as Take does.
base::Status readSnapshot(std::string_view out, NetState& s) {
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  auto parsed = base::ParseJSON(out);
  if (!parsed) return base::Fail(base::Errorf("netrepair: снимок").Wrap(parsed.error()));
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Fail(shapeError("ожидался объект JSON"));

  ASSIGN_OR_RETURN(auto routes, objectsField(j, "Routes"));
  for (const auto& r : routes) {
    Route route;
    ASSIGN_OR_RETURN(route.Prefix, stringField(r, "DestinationPrefix"));
    ASSIGN_OR_RETURN(route.Index, intField(r, "InterfaceIndex"));
    s.Routes.push_back(std::move(route));
  }
  // Windows lists an interface once per address family: up when either is.
  ASSIGN_OR_RETURN(auto ifaces, objectsField(j, "Ifaces"));
  for (const auto& i : ifaces) {
    ASSIGN_OR_RETURN(int64_t index, intField(i, "InterfaceIndex"));
    ASSIGN_OR_RETURN(std::string alias, stringField(i, "InterfaceAlias"));
    ASSIGN_OR_RETURN(int64_t state, intField(i, "ConnectionState"));
    Iface& iface = s.Ifaces[index];
    iface.Name = alias;
    // Rows are merged by index: states 0 and 1 for one interface leave it up, in either order.
    iface.Up = iface.Up || state == 1;
  }
  ASSIGN_OR_RETURN(auto dns, objectsField(j, "DNS"));
  for (const auto& d : dns) {
    ASSIGN_OR_RETURN(std::string alias, stringField(d, "InterfaceAlias"));
    ASSIGN_OR_RETURN(auto servers, stringsField(d, "ServerAddresses"));
    auto& list = s.DNS[alias];
    // An adapter can have one row for IPv4 and one for IPv6, so the servers are appended, not
    // replaced.
    list.insert(list.end(), servers.begin(), servers.end());
  }
  ASSIGN_OR_RETURN(auto nrpt, objectsField(j, "NRPT"));
  for (const auto& n : nrpt) {
    NRPTRule rule;
    ASSIGN_OR_RETURN(rule.Name, stringField(n, "Name"));
    ASSIGN_OR_RETURN(auto namespaces, stringsField(n, "Namespace"));
    rule.Namespace = base::Join(namespaces, ",");
    ASSIGN_OR_RETURN(rule.Servers, stringsField(n, "NameServers"));
    s.NRPT.push_back(std::move(rule));
  }
  ASSIGN_OR_RETURN(std::string teredo, stringField(j, "Teredo"));
  teredo = base::ToLowerASCII(teredo);
  // Other states, and the empty text left by a failed query, count as off.
  s.Teredo = teredo == "qualified" || teredo == "probe" || teredo == "dormant";
  ASSIGN_OR_RETURN(std::string cache, stringField(j, "DNSCache"));
  // An empty status means the service could not be read, and that is not reported as switched off;
  // "Stopped" is.
  s.DNSCacheOff = !cache.empty() && cache != "Running";
  return base::Ok();
}

// Takes the proxy of the first user who has one enabled, even if it is remote. In that case, and
// with no proxy at all, Listening stays empty.
base::Result<NetState> Take(const base::Context& ctx, const std::string& ownAlias) {
  NetState s;
  s.OwnAlias = ownAlias;
  for (const auto& u : userProxies()) {
    if (u.state.Enabled) {
      s.Proxy = u.state;
      break;
    }
  }
  if (auto port = localProxyPort(s.Proxy.Server)) s.Listening[*port] = listening(*port);
  PSResult run = ps(ctx, kSnapshotScript);
  if (run.err) return base::Fail(run.err);
  if (auto st = readSnapshot(run.out, s); !st) return base::Fail(st.error());
  return s;
}

}  // namespace jux::netrepair
