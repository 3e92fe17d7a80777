/*
 * Finds another program's tunnel among the machine's network adapters and gives a readable label
 * for an adapter name. The system's list is reduced to name, description and up state, then
 * searched for the first adapter that is up, is not one of this process's own and has a
 * tunnel-like description. Own adapters are kept in a mutex-guarded set shared by the whole
 * process.
 */
#include <algorithm>
#include <map>
#include <mutex>

#include "internal/tun/tun.h"
#include "lib/win/iphelper_routes.h"

namespace jux::tun {

namespace {

std::mutex oursMu;  // guards oursSet
std::map<std::string, bool> oursSet;

// The unsigned char parameter matters: tolower is undefined for negative values, which UTF-8 bytes
// above 0x7F can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string fromUtf16(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::vector<adapterInfo> adapters() {
  std::vector<win::IpAdapterAddresses> raw;
  constexpr uint32_t flags =
      win::kGaaFlagSkipAnycast | win::kGaaFlagSkipMulticast | win::kGaaFlagSkipDnsServer;
  // A failed query gives an empty list, so ForeignTunnel then answers as if there were no tunnel.
  if (win::SystemIpHelperRoutes().GetAdaptersAddresses(0, flags, &raw) != win::kNoError) return {};
  std::vector<adapterInfo> out;
  for (const auto& a : raw)
    out.push_back({fromUtf16(a.friendlyName), fromUtf16(a.description), a.operStatus == 1});
  return out;
}

}  // namespace

// Marks are not counted: after marking a name twice, one call with on false removes it. Removing
// an absent name does nothing.
void markOurs(const std::string& name, bool on) {
  std::lock_guard lock(oursMu);
  if (on)
    oursSet[name] = true;
  else
    oursSet.erase(name);
}

bool ours(const std::string& name) {
  std::lock_guard lock(oursMu);
  return oursSet.count(name) > 0;
}

bool isTunnelDesc(std::string_view desc) {
  std::string d = lower(desc);
  // Must come before the word list, since "Teredo Tunneling" contains "tun".
  if (d.find("teredo") != std::string::npos) return false;
  for (const char* w : {"wintun", "tap-windows", "wireguard", "sing-tun", "amnezia",
                        "openvpn data channel", "tun"}) {
    if (d.find(w) != std::string::npos) return true;
  }
  return false;
}

// Returns the first match in list order, or an empty string if there is none. Names are compared
// exactly, including case.
std::string foreignTunnelIn(const std::vector<adapterInfo>& list, const std::string& own) {
  for (const auto& a : list) {
    if (!a.up || a.name == own || ours(a.name)) continue;
    if (isTunnelDesc(a.desc)) return a.name;
  }
  return "";
}

std::string ForeignTunnel(const std::string& own) { return foreignTunnelIn(adapters(), own); }

// Matches case-sensitively at the start of the name, so "utun3" does not fall under "tun". No
// prefix here begins another, so their order does not affect the result.
std::string KnownClient(const std::string& name) {
  static const std::pair<const char*, const char*> rules[] = {
      {"tun", "Happ, Hiddify или похожий клиент"},
      {"wg", "WireGuard или AmneziaWG"},
      {"amn", "WireGuard или AmneziaWG"},
      {"nekoray", "sing-box"},
      {"sing", "sing-box"},
      {"utun", "другой туннель: WireGuard, Tailscale, Happ или рабочий"},
  };
  for (auto [prefix, label] : rules) {
    if (std::string_view(name).starts_with(prefix)) return label;
  }
  return "другое приложение-туннель";
}

}  // namespace jux::tun
