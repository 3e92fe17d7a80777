/*
 * Tests the adapter matching on hand-written lists and names, without asking the system for its
 * adapters. The cases cover descriptions, the choice of the first foreign tunnel and the client
 * labels.
 */
#include <gtest/gtest.h>

#include "internal/tun/tun.h"

namespace jux::tun {
namespace {

// "AmneziaWG" and the TAP-Windows and OpenVPN entries lack "tun" and need their own words in the
// list; "Some TUNNEL thing" matches only through lowercasing.
TEST(ForeignTunnel, TunnelDescriptions) {
  struct Case {
    const char* desc;
    bool tunnel;
  } cases[] = {
      {"WireGuard Tunnel", true},
      {"Wintun Userspace Tunnel", true},
      {"TAP-Windows Adapter V9", true},
      {"AmneziaWG", true},
      {"OpenVPN Data Channel Offload", true},
      {"sing-tun Tunnel", true},
      {"Some TUNNEL thing", true},
      {"Microsoft Teredo Tunneling Adapter", false},
      {"Intel(R) Ethernet Connection", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTunnelDesc(c.desc), c.tunnel) << c.desc;
}

TEST(ForeignTunnel, SkipsOwnDownAndTeredo) {
  std::vector<adapterInfo> list = {
      {"Ethernet", "Intel(R) Ethernet", true},
      {"Teredo", "Teredo Tunneling Pseudo-Interface", true},
      {"wg-down", "WireGuard Tunnel", false},
      {"jux0", "Wintun Userspace Tunnel", true},
      {"jux-old", "Wintun Userspace Tunnel", true},
      {"tun0", "Happ Wintun", true},
  };
  // Ethernet and Teredo fail the description check, wg-down is not up and jux0 is the caller's
  // own, which leaves jux-old as the first match.
  EXPECT_EQ(foreignTunnelIn(list, "jux0"), "jux-old");
  markOurs("jux-old", true);
  EXPECT_TRUE(ours("jux-old"));
  EXPECT_EQ(foreignTunnelIn(list, "jux0"), "tun0");
  // The marks outlive the test, so this one is taken back.
  markOurs("jux-old", false);
  EXPECT_FALSE(ours("jux-old"));
  // Drops tun0 and then jux-old at index 4, leaving no entry that qualifies.
  list.pop_back();
  list.erase(list.begin() + 4);
  EXPECT_EQ(foreignTunnelIn(list, "jux0"), "");
}

TEST(ForeignTunnel, KnownClientLabels) {
  struct Case {
    const char* name;
    const char* label;
  } cases[] = {
      {"tun0", "Happ, Hiddify или похожий клиент"},
      {"wg0", "WireGuard или AmneziaWG"},
      {"amnezia", "WireGuard или AmneziaWG"},
      {"nekoray-tun", "sing-box"},
      {"singbox_tun", "sing-box"},
      {"utun3", "другой туннель: WireGuard, Tailscale, Happ или рабочий"},
      {"Tun0", "другое приложение-туннель"},
      {"", "другое приложение-туннель"},
  };
  for (const auto& c : cases) EXPECT_EQ(KnownClient(c.name), c.label) << c.name;
}

}  // namespace
}  // namespace jux::tun
