/*
 * Reads and changes the settings kept in the state file, and turns stored tunnel choices into
 * working values such as DNS servers and the IPv4-only decision. An update edits the state inside
 * state::Update, where a refusal from a check abandons the whole change; after a save the new
 * settings go to SettingsChanged and to the caller. Defaults are filled in when settings are read,
 * and the file keeps the empty values. Fields that the user has set are marked, which stops the
 * policy from setting them again.
 */
#include <array>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "lib/base/text.h"
#include "lib/base/url.h"

namespace jux::account {

namespace {

// Strips the space character alone, so a tab or line break stays and makes a number invalid. The
// result is a view into the caller's text.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A whole number of decimal digits, 1..max.
bool validNumber(std::string_view s, int max, int& out) {
  s = trimSpaces(s);
  // Nine digits are at most 999999999, which fits an int, so the sum below cannot overflow.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > max) return false;
  // Written on success alone; after a refusal the caller's value is as it was.
  out = v;
  return true;
}

// A stored port of 0 means none was chosen and is shown as 10809.
apiserver::LanProxy lanProxyOf(const state::LanProxy& p) {
  return {p.Enabled, p.Port == 0 ? 10809 : p.Port, p.User, p.Pass};
}

// The values are matched by position, so this list must follow the field order of both structs.
// Two swapped neighbours of the same type, such as DNSBlock and AWGPort, would still compile. The
// same holds for stateTunnelOf.
apiserver::Tunnel tunnelOf(const state::Tunnel& t) {
  return {t.DNS,        t.DNSCustom,     t.DNSBlock, t.AWGPort, t.Method, t.PQ,
          t.Multihop,   t.MultihopEntry, t.IPMode,   t.Mux,     t.DPI,    t.FragPackets,
          t.FragLength, t.FragInterval,  t.Noise,    t.GameMode};
}

state::Tunnel stateTunnelOf(const apiserver::Tunnel& t) {
  return {t.DNS,        t.DNSCustom,     t.DNSBlock, t.AWGPort, t.Method, t.PQ,
          t.Multihop,   t.MultihopEntry, t.IPMode,   t.Mux,     t.DPI,    t.FragPackets,
          t.FragLength, t.FragInterval,  t.Noise,    t.GameMode};
}

// The error carries no HTTP status, which leaves the choice to the route.
base::Status refuse(const char* text) { return base::Fail(base::Error::New(text)); }

// The rules a tunnel record must pass, in order; the first failure is the answer.
base::Status checkTunnel(const apiserver::Tunnel& t) {
  // Names are compared exactly, so "Cloudflare" is refused. An empty DNS, IPMode or DPI is refused
  // too, while an empty Method, Multihop or FragPackets passes.
  if (!base::OneOf(t.DNS, {"cloudflare", "quad9", "google", "adguard", "custom"}))
    return refuse("неизвестный DNS");
  if (t.DNS == "custom" && customDNS(t.DNSCustom).empty()) return refuse("укажите адрес DNS");
  if (!base::OneOf(t.Method, {"", "awg", "hy2", "reality", "xhttp"}))
    return refuse("протокол подключения: awg, hy2, reality или xhttp");
  if (!base::OneOf(t.Multihop, {"", "never", "auto", "always"}))
    return refuse("многократный переход: never, auto или always");
  if (t.AWGPort != 0 && !AWGPortAllowed(t.AWGPort))
    return refuse("порт AmneziaWG: 53, 123, 4500, 51820 или 52000–60000");
  // 63 is the largest value that six bits hold; 64 is the first one refused.
  if (t.DNSBlock < 0 || t.DNSBlock > 63) return refuse("неизвестные категории блокировки DNS");
  if (!base::OneOf(t.IPMode, {"auto", "both", "ipv4", "ipv6"}))
    return refuse("неизвестный режим IP");
  if (!base::OneOf(t.DPI, {"off", "fragment", "strong"}))
    return refuse("неизвестный режим фрагментации");
  if (!base::OneOf(t.FragPackets, {"", "tlshello", "1-1", "1-2", "1-3"}))
    return refuse("пакеты для фрагментирования: tlshello, 1-1, 1-2 или 1-3");
  if (!t.FragLength.empty() && !ValidRange(t.FragLength, 1500))
    return refuse("длина куска: число или диапазон 1–1500, например 100-200");
  if (!t.FragInterval.empty() && !ValidRange(t.FragInterval, 1000))
    return refuse("интервал: число или диапазон 1–1000 мс, например 10-20");
  return base::Ok();
}

}  // namespace

// Entries that are not IP addresses are dropped silently, so an empty result means nothing usable
// was given. Order and duplicates are kept, and addresses come out in normal form: "2001:DB8::1"
// becomes "2001:db8::1".
std::vector<std::string> customDNS(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(list, ",")) {
    auto a = base::ParseAddr(trimSpaces(piece));
    if (a) out.push_back(a->String());
  }
  return out;
}

// Works on its own copy and fills just the six empty strings below. Applying it twice changes
// nothing more.
state::Tunnel TunnelDefaults(state::Tunnel t) {
  auto fill = [](std::string& v, const char* def) {
    if (v.empty()) v = def;
  };
  fill(t.DNS, "cloudflare");
  fill(t.IPMode, "auto");
  fill(t.DPI, "off");
  fill(t.FragPackets, "tlshello");
  fill(t.FragLength, "100-200");
  fill(t.FragInterval, "10-20");
  return t;
}

bool ValidRange(std::string_view text, int max) {
  text = trimSpaces(text);
  if (text.empty()) return false;
  // The split is at the first dash and validNumber trims both halves: "1 - 1500" gives 1 and 1500.
  // "-5" has an empty left half and fails. Equal ends, as in "7-7", are a valid range.
  size_t dash = text.find('-');
  int a = 0, b = 0;
  if (dash == std::string_view::npos) return validNumber(text, max, a);
  if (!validNumber(text.substr(0, dash), max, a)) return false;
  if (!validNumber(text.substr(dash + 1), max, b)) return false;  // a second "-" fails here
  return b >= a;
}

bool AWGPortAllowed(int port) {
  return port == 53 || port == 123 || port == 4500 || port == 51820 ||
         (port >= 52000 && port <= 60000);
}

// The result always has at least one server: an unknown name, or a custom list without a usable
// address, falls back to the cloudflare pair.
std::vector<std::string> DNSServers(const state::Tunnel& t) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> known = {
      {"cloudflare", {"1.1.1.1", "1.0.0.1"}},
      {"google", {"8.8.8.8", "8.8.4.4"}},
      {"quad9", {"9.9.9.9", "149.112.112.112"}},
      {"adguard", {"94.140.14.14", "94.140.15.15"}},
  };
  if (t.DNS == "custom") {
    auto custom = customDNS(t.DNSCustom);
    if (!custom.empty()) return custom;
  }
  auto it = known.find(t.DNS);
  return it != known.end() ? it->second : known.at("cloudflare");
}

bool EffectiveIPv4Only(const std::function<bool()>& hasIPv6Route, const state::Tunnel& t) {
  std::string mode = TunnelDefaults(t).IPMode;
  if (mode == "ipv4") return true;
  // An absent hasIPv6Route means the answer is unknown and counts as having IPv6. It has to be
  // tested before the call, since calling an empty std::function throws.
  return mode == "auto" && hasIPv6Route && !hasIPv6Route();
}

// The exit is probed last, and just in "auto" mode when the local check has not already settled
// the matter. A probe that answers false means IPv4 only; without a probe IPv6 stays on.
bool EffectiveIPv4OnlyExit(const std::function<bool()>& hasIPv6Route,
                           const std::function<bool()>& exitProbe, const state::Tunnel& t) {
  if (EffectiveIPv4Only(hasIPv6Route, t)) return true;
  if (TunnelDefaults(t).IPMode != "auto") return false;
  return exitProbe ? !exitProbe() : false;
}

base::Status checkSite(std::string_view site) {
  auto u = base::ParseURL(site);
  if (!u) return refuse("неверный адрес сайта");
  if (u->Scheme != "https" && u->Scheme != "http") return refuse("адрес сайта — только https://");
  if (u->Host.empty()) return refuse("неверный адрес сайта");
  if (u->Scheme == "https") return base::Ok();
  std::string host = u->Hostname();
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return base::Ok();
  return refuse("адрес сайта — только https://");
}

apiserver::Settings Account::settingsOf(const state::State& st) const {
  apiserver::Settings s;
  s.AutoConnect = st.AutoConnect;
  // The switch is stored inverted, so a state that says nothing about it reads as on.
  s.KillSwitch = KillSwitchAlways || !st.KillSwitchOff;
  s.LanAllowed = st.LanAllowed;
  s.LanProxy = lanProxyOf(st.LanProxy);
  s.HideNotification = st.HideNotification;
  s.Tunnel = tunnelOf(TunnelDefaults(st.Tunnel));
  return s;
}

base::Result<apiserver::Settings> Account::Settings() const {
  ASSIGN_OR_RETURN(state::State st, state::Load());
  return settingsOf(st);
}

// Fields absent from the request keep their stored values. The steps change the loaded state in
// memory, so a refusal further down also discards what was set before it, such as AutoConnect.
base::Result<apiserver::Settings> Account::UpdateSettings(
    const apiserver::SettingsUpdate& up) const {
  auto saved = state::Update([&](state::State& st) -> base::Status {
    if (up.AutoConnect) {
      st.AutoConnect = *up.AutoConnect;
      st.MarkUserSet("autoConnect");  // also when unchanged: the policy stops setting it
    }
    // With KillSwitchAlways the request is ignored without an error, and the stored choice waits
    // unchanged.
    if (up.KillSwitch && !KillSwitchAlways) st.KillSwitchOff = !*up.KillSwitch;
    if (up.LanAllowed) {
      st.LanAllowed = *up.LanAllowed;
      st.MarkUserSet("lanAllowed");
    }
    if (up.HideNotification) st.HideNotification = *up.HideNotification;
    if (up.Tunnel) {
      const apiserver::Tunnel& t = *up.Tunnel;
      RETURN_IF_ERROR(checkTunnel(t));
      // The comparison is with the filled-in record because that is what the user was shown. A
      // stored empty DNS sent back as "cloudflare" is therefore no change and gets no mark.
      state::Tunnel was = TunnelDefaults(st.Tunnel);
      if (t.DNS != was.DNS || t.DNSCustom != was.DNSCustom || t.DNSBlock != was.DNSBlock)
        st.MarkUserSet("tunnel.dns");
      if (t.IPMode != was.IPMode) st.MarkUserSet("tunnel.ipMode");
      if (t.AWGPort != was.AWGPort) st.MarkUserSet("tunnel.awgPort");
      if (t.Mux != was.Mux) st.MarkUserSet("tunnel.mux");
      // The fragmentation fields and Noise share one mark. An empty FragLength differs from the
      // default "100-200" and so counts as a change.
      if (t.DPI != was.DPI || t.FragPackets != was.FragPackets || t.FragLength != was.FragLength ||
          t.FragInterval != was.FragInterval || t.Noise != was.Noise)
        st.MarkUserSet("tunnel.dpi");
      // The record replaces the stored one whole, including Method, PQ, Multihop and GameMode, for
      // which no mark is made.
      st.Tunnel = stateTunnelOf(t);
    }
    if (up.LanProxy) {
      apiserver::LanProxy p = *up.LanProxy;
      // A port out of range is replaced, not refused: 0 and 70000 both become 10809.
      if (p.Port < 1 || p.Port > 65535) p.Port = 10809;
      // Credentials are demanded just for an enabled proxy, so it can be switched off with both
      // fields empty.
      if (p.Enabled) {
        if (p.User.empty() || p.Pass.empty())
          return refuse("задайте логин и пароль: без них прокси открыт всем в сети");
        if (p.Pass.size() < 8)
          return refuse("пароль прокси — не короче 8 символов, иначе его легко подобрать");
      }
      st.LanProxy = {p.Enabled, p.Port, p.User, p.Pass};
    }
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  apiserver::Settings out = settingsOf(*saved);
  // Called after the save and outside the update, with the same filled-in settings that the caller
  // receives.
  if (SettingsChanged) SettingsChanged(out);
  return out;
}

}  // namespace jux::account
