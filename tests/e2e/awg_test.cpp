// The AmneziaWG and WireGuard paths, through the built juxd and juxctl
// against the bed's AmneziaWG node (awg_node.h) and wireguard-go: the
// post-quantum upgrade, and the service's own checks on such a path.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "lib/base/base64.h"
#include "tests/e2e/awg_node.h"
#include "tests/e2e/bed.h"

namespace jux::e2e {
namespace {

// The user's post-quantum setting, changed the way the settings page does
// it: the whole tunnel record read back, one switch changed, written again.
void setPostQuantum(Juxd& j, bool on) {
  Juxd::Reply r = j.Api("GET", "/api/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json tunnel = r.json["tunnel"];
  tunnel["pq"] = on;
  r = j.Api("POST", "/api/settings", nlohmann::json{{"tunnel", tunnel}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["tunnel"].value("pq", !on), on) << r.body;
}

nlohmann::json ctlStatus(Juxd& j) {
  auto t = j.Ctl({"status", "--json"});
  EXPECT_EQ(t.code, 0) << t.err;
  return nlohmann::json::parse(t.out, nullptr, false);
}

// The peer block of the node's state that starts with this public key.
std::string peerState(const std::string& state, const std::string& pubHex) {
  size_t at = state.find("public_key=" + pubHex + "\n");
  if (at == std::string::npos) return "";
  size_t end = state.find("public_key=", at + 1);
  return state.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// With every other node cut off, the race picks the AmneziaWG node; with
// post-quantum mode on the service moves the tunnel onto keys agreed with
// ML-KEM-768 (one exchange with the node's key service, which now holds the
// new key as a peer) and 16 MiB cross it byte for byte. A node whose key
// service is off still carries a tunnel that the user picked by hand, on
// the classic key.
TEST(AmneziaWG, PostQuantumUpgradeWinsTheRaceAndCarries) {
  Bed& bed = Bed::Get();
  AWGNode& node = bed.Amnezia();
  const std::string name = "Эстония AmneziaWG";
  const std::string home = "awg-pq";
  bed.SetSubscription(bed.WireGuardLink("Финляндия WireGuard") + "\n" +
                      Bed::VlessTcpLink("Германия VLESS") + "\n" +
                      Bed::TrojanLink("Швеция Trojan") + "\n" + bed.AmneziaLink(name) + "\n" +
                      Bed::SSLink("Польша Shadowsocks") + "\n");
  ASSERT_TRUE(bed.CutPorts({kVlessTcpPort, kTrojanPort, kSSPort}, {kWireGuardPort, kSSPort}));

  Juxd j(home);
  ASSERT_TRUE(j.Start()) << j.Log();
  auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "ключ из двенадцати слов"});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  t = j.Ctl({"list"});
  EXPECT_NE(t.out.find(name), std::string::npos) << t.out;
  setPostQuantum(j, true);

  ASSERT_TRUE(node.CountWire());
  const int before = node.Exchanges();
  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"auto":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("profile", ""), name) << r.body;
  EXPECT_TRUE(bed.RoutedIntoTunnel());
  EXPECT_NE(j.Log().find("awg: квантово-устойчивый туннель (ML-KEM-768)"), std::string::npos)
      << j.Log();
  nlohmann::json st = ctlStatus(j);
  EXPECT_EQ(st.value("protocol", ""), "awg") << st;
  EXPECT_EQ(st.value("transport", ""), "awg") << st;
  EXPECT_EQ(st.value("postQuantum", false), true) << st;
  EXPECT_EQ(st.value("pqMode", false), true) << st;

  // One exchange, and the node now knows the new key with a preshared key
  // at the address it gave, and has shaken hands with it.
  EXPECT_EQ(node.Exchanges(), before + 1);
  auto [pub, ip] = node.LastExchange();
  std::string peer = peerState(node.State(), pub);
  ASSERT_FALSE(peer.empty()) << node.State();
  EXPECT_NE(peer.find("\nallowed_ip=" + ip + "/32\n"), std::string::npos) << peer;
  EXPECT_EQ(peer.find("\npreshared_key=" + std::string(64, '0') + "\n"), std::string::npos) << peer;
  EXPECT_EQ(peer.find("\nlast_handshake_time_sec=0\n"), std::string::npos) << peer;
  // The agreed secret lives in the devices alone: neither the service's log
  // nor any file of its home holds it, in either of its written forms.
  std::string pskHex = peer.substr(peer.find("\npreshared_key=") + 15, 64);
  std::string pskB64 = base::Base64Encode(*base::HexDecode(pskHex));
  EXPECT_EQ(j.Log().find(pskHex), std::string::npos);
  EXPECT_EQ(j.Log().find(pskB64), std::string::npos);
  for (const auto& f : std::filesystem::recursive_directory_iterator(bed.Dir() + "/" + home)) {
    if (!f.is_regular_file()) continue;
    std::string text = juxctl::testing::slurp(f.path().string());
    EXPECT_EQ(text.find(pskB64), std::string::npos) << f.path();
    EXPECT_EQ(text.find(pskHex), std::string::npos) << f.path();
  }

  const size_t size = 16 << 20;
  Fetched blob =
      bed.ClientGet(fmt::format("http://{}/blob?n={}", kWebIP, size), std::chrono::seconds(120));
  ASSERT_FALSE(blob.err) << blob.err.Message() << "\n" << j.Log();
  EXPECT_EQ(blob.body.size(), size);
  EXPECT_TRUE(blob.body == Blob(size)) << "the bytes differ";
  // On the wire the node heard the obfuscated protocol only: padded
  // initiations and data under the configured message types, nothing led by
  // plain WireGuard's.
  AWGNode::Wire wire = node.Counted();
  EXPECT_EQ(wire.plain, 0);
  EXPECT_GE(wire.initiations, 2) << "the classic and the new key's handshakes";
  EXPECT_GT(wire.data, 100) << "the blob's acknowledgements";
  // UDP and names cross the node too.
  auto echo = bed.ClientUDP(fmt::format("{}:7", kWebIP), "jux-awg-echo");
  ASSERT_TRUE(echo) << echo.error().Message() << "\n" << j.Log();
  EXPECT_EQ(*echo, "jux-awg-echo");
  auto [code, body] =
      bed.ClientRun({"curl", "-sS", "--max-time", "20", fmt::format("http://{}/ip", kWebName)});
  EXPECT_EQ(code, 0) << body << "\n" << j.Log();
  EXPECT_NE(body, kClientIP) << "the request bypassed the tunnel";
  EXPECT_NE(bed.LastDNSAsker(), kClientIP) << "the question bypassed the tunnel";

  // The key service switched off: an automatic choice fails as the
  // post-quantum mode wants it, and says why; the node the user picks by
  // hand opens on its classic key, says so, and carries.
  ASSERT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  node.SetKeyService(false);
  r = j.Api("POST", "/api/connect", R"({"auto":true})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json.value("reason", ""), "pq_unavailable") << r.body;
  t = j.Ctl({"status"});
  EXPECT_NE(t.out.find("\nпричина: pq_unavailable — квантово-устойчивый путь не построился"),
            std::string::npos)
      << t.out;
  EXPECT_NE(j.Log().find("— сервер не подходит (квантовый режим)"), std::string::npos) << j.Log();
  ASSERT_EQ(j.Api("POST", "/api/disconnect").status, 200);

  r = j.Api("POST", "/api/connect", nlohmann::json{{"name", name}}.dump());
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("profile", ""), name) << r.body;
  EXPECT_NE(j.Log().find("awg: квантово-устойчивый обмен не вышел (нода без обмена: "),
            std::string::npos)
      << j.Log();
  EXPECT_NE(j.Log().find(") — обычный ключ"), std::string::npos) << j.Log();
  st = ctlStatus(j);
  EXPECT_EQ(st.value("postQuantum", false), false) << st;
  EXPECT_EQ(st.value("pqMode", false), true) << st;
  EXPECT_EQ(node.Exchanges(), before + 1);
  const size_t small = 1 << 20;
  blob = bed.ClientGet(fmt::format("http://{}/blob?n={}", kWebIP, small));
  ASSERT_FALSE(blob.err) << blob.err.Message() << "\n" << j.Log();
  EXPECT_TRUE(blob.body == Blob(small)) << "the bytes differ";

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  // Devices closed right after their opening (the classic key's, the race's
  // losers) leave no error behind.
  EXPECT_EQ(j.Log().find("awg: failed to bring device"), std::string::npos) << j.Log();
  node.SetKeyService(true);
  ASSERT_TRUE(bed.CutPorts({}, {}));
}

// The finding of this id in a doctor's report; null without one.
const nlohmann::json* finding(const nlohmann::json& report, const std::string& id) {
  for (const auto& f : report["findings"]) {
    if (f.value("id", "") == id) return &f;
  }
  return nullptr;
}

// A WireGuard or AmneziaWG node keeps one session per client key. The
// doctor, run on a fresh connection, asks the node, then sends the service's
// own checks through the system into the tunnel: every one passes, and the
// path stands through the health watcher's next round, as it does for the
// machine's programs.
TEST(AmneziaWG, TheServicesOwnChecksPassAndLeaveThePathStanding) {
  Bed& bed = Bed::Get();
  struct Kind {
    std::string name, link;
  };
  const std::vector<Kind> kinds = {
      {"Финляндия WireGuard", bed.WireGuardLink("Финляндия WireGuard")},
      {"Эстония AmneziaWG", bed.AmneziaLink("Эстония AmneziaWG")},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    bed.SetSubscription(k.link + "\n");
    Juxd j("own-checks-" + std::to_string(&k - kinds.data()));
    ASSERT_TRUE(j.Start()) << j.Log();
    auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "ключ из двенадцати слов"});
    ASSERT_EQ(t.code, 0) << t.out << t.err;
    Juxd::Reply r = j.Api("POST", "/api/connect", nlohmann::json{{"name", k.name}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();

    r = j.Api("GET", "/api/doctor");
    ASSERT_EQ(r.status, 200) << r.body;
    for (const char* id : {"node", "tunnel", "tunnel_traffic", "exit_ip"}) {
      const nlohmann::json* f = finding(r.json, id);
      ASSERT_NE(f, nullptr) << id << ": " << r.body;
      EXPECT_TRUE(f->value("ok", false)) << *f << "\n" << j.Log();
    }
    EXPECT_EQ(r.json.value("summary", ""), "Всё в порядке") << r.body;
    const nlohmann::json* exit = finding(r.json, "exit_ip");
    EXPECT_NE(exit->value("detail", ""), kClientIP) << "the exit address is the node's";

    // The health watcher's next round reaches the check page through the
    // tunnel and leaves the engine on the same path.
    const int hits = Bed::CheckHits();
    EXPECT_TRUE(WaitFor([&] { return Bed::CheckHits() > hits; })) << j.Log();
    r = j.Api("GET", "/api/status");
    EXPECT_EQ(r.json.value("state", ""), "connected") << r.body << "\n" << j.Log();
    EXPECT_EQ(r.json.value("profile", ""), k.name) << r.body;
    EXPECT_EQ(r.json["metrics"].value("recoveries", -1), 0) << r.body << "\n" << j.Log();
    EXPECT_EQ(j.Log().find("проверка здоровья"), std::string::npos) << j.Log();
    Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
    ASSERT_FALSE(ip.err) << ip.err.Message() << "\n" << j.Log();
    EXPECT_NE(ip.body, kClientIP) << "the request bypassed the tunnel";

    EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
    EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  }
}

}  // namespace
}  // namespace jux::e2e
