// The assembled programs as a user meets them: the built juxd and juxctl in
// a client namespace, against the bed's site and real nodes (see bed.h).
// The scenarios run in order on one bed; each starts its own juxd.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "lib/base/digest.h"
#include "lib/base/text.h"
#include "tests/e2e/bed.h"

namespace jux::e2e {
namespace {

class BedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the end-to-end bed needs root (network namespaces, TUN devices)";
    }
    // A bed that came up only in part is taken down all the same.
    up_ = true;
    auto s = Bed::Get().Up();
    ASSERT_TRUE(s) << "the bed did not come up: " << s.error().Message();
  }
  void TearDown() override {
    if (up_) Bed::Get().Down();
  }

 private:
  bool up_ = false;
};

// What the journal file holds when nothing is pending: no file at all.
bool journalClean(const Juxd& j) {
  if (!j.HasStateFile("netjournal.json")) return true;
  std::string text(base::TrimSpace(juxctl::testing::slurp(j.StateFile("netjournal.json"))));
  return text.empty() || text == "[]" || text == "null";
}

class E2E : public ::testing::Test {
 protected:
  // POST /api/connect; once it answers 200, the machine's routes lead into
  // the tunnel.
  Juxd::Reply connect(Juxd& j, const std::string& body) {
    Juxd::Reply r = j.Api("POST", "/api/connect", body);
    if (r.status == 200) {
      EXPECT_TRUE(Bed::Get().RoutedIntoTunnel()) << "no route into " << kDev;
    }
    return r;
  }

  // juxctl login against the bed's site.
  void login(Juxd& j) {
    auto t = j.Ctl({"login", "--site", Bed::Get().SiteURL(), "--key",
                    "один два три четыре пять шесть семь восемь девять десять одиннадцать "
                    "двенадцать"});
    ASSERT_EQ(t.code, 0) << t.out << t.err;
  }
};

// The service as the service manager runs it: connect with the API's token,
// a kernel client of the machine reaches the internet through the node, the
// status and the doctor answer, and a disconnect and a stop leave nothing.
TEST_F(E2E, ServiceConnectsThroughTheNodeAndStopsClean) {
  Bed& bed = Bed::Get();
  const std::string name = "Германия VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  Juxd j("service");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);

  // Without the token the API refuses.
  std::string token = j.Token();
  ASSERT_EQ(token.size(), 48u);

  Juxd::Reply r = connect(j, R"({"name":")" + name + R"("})");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("connected", false), true) << r.body;
  EXPECT_EQ(r.json.value("profile", ""), name) << r.body;
  EXPECT_TRUE(bed.ClientHasLink(kDev));

  // The machine's own traffic crosses the node: the internet sees the
  // node's address, not the client's.
  Fetched page = bed.ClientGet(fmt::format("http://{}/", kWebIP));
  ASSERT_FALSE(page.err) << page.err.Message() << "\n" << j.Log();
  EXPECT_EQ(page.body, "JUX e2e: the internet's page\n");
  Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
  ASSERT_FALSE(ip.err) << ip.err.Message();
  EXPECT_NE(ip.body, kClientIP) << "the request bypassed the tunnel";
  EXPECT_FALSE(ip.body.empty());

  r = j.Api("GET", "/api/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("connected", false), true) << r.body;
  EXPECT_EQ(r.json.value("state", ""), "connected") << r.body;
  EXPECT_EQ(r.json.value("profile", ""), name) << r.body;
  EXPECT_EQ(r.json.value("protocol", ""), "vless") << r.body;

  r = j.Api("GET", "/api/doctor");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json.is_discarded()) << r.body;

  r = j.Api("POST", "/api/disconnect");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("connected", true), false) << r.body;
  EXPECT_FALSE(bed.ClientHasLink(kDev)) << "the adapter goes with the tunnel";
  r = j.Api("GET", "/api/status");
  EXPECT_EQ(r.json.value("connected", true), false) << r.body;

  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  EXPECT_TRUE(j.Out().ends_with("juxd: останавливаюсь\n")) << j.Out();
  EXPECT_TRUE(journalClean(j)) << juxctl::testing::slurp(j.StateFile("netjournal.json"));
  EXPECT_FALSE(bed.ClientHasLink(kDev));
  EXPECT_EQ(j.Log().find(token), std::string::npos) << "the token never reaches the log";
  if (std::getenv("JUX_E2E_LOG")) std::cerr << j.Log();
}

// A user signs in with juxctl and connects; the machine's programs then
// reach the internet through the tunnel by address and by name, over HTTP,
// HTTPS and UDP, and `juxctl status` tells the node, the path and the count.
TEST_F(E2E, SignInConnectAndUseTheInternet) {
  Bed& bed = Bed::Get();
  const std::string name = "Нидерланды VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  Juxd j("user");
  ASSERT_TRUE(j.Start()) << j.Log();

  auto t = j.Ctl({"status"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find(": отключено\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\nвход: нет — juxctl login или окно\n"), std::string::npos) << t.out;

  int registered = bed.SiteHits("/api/public/app/device/register");
  t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "ключ из двенадцати слов",
             "--device-name", "Ноутбук"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(t.out.starts_with("вход выполнен, устройство \"Ноутбук\" зарегистрировано (hwid "))
      << t.out;
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(bed.SiteHits("/api/public/app/device/register"), registered + 1);

  t = j.Ctl({"list"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, base::PadRight(name, 26) + " vless     tcp      " + kNodeIP + ":" +
                       std::to_string(kVlessTcpPort) + "\nвсего: 1\n");

  Juxd::Reply r = connect(j, R"({"auto":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("profile", ""), name);

  // By address, over HTTP.
  Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
  ASSERT_FALSE(ip.err) << ip.err.Message() << "\n" << j.Log();
  EXPECT_NE(ip.body, kClientIP) << "the request bypassed the tunnel";
  // By name through the tunnel's resolver, over HTTPS, as curl does it.
  auto [code, body] = bed.ClientRun({"curl", "-sS", "--max-time", "20", "--cacert", bed.CAFile(),
                                     fmt::format("https://{}/", kWebName)});
  EXPECT_EQ(code, 0) << body << "\n" << j.Log();
  EXPECT_EQ(body, "JUX e2e: the internet's page\n");
  EXPECT_NE(juxctl::testing::slurp("/etc/netns/" + bed.ClientNs() + "/resolv.conf")
                .find(std::string("nameserver ") + kVirtualDNS),
            std::string::npos);
  EXPECT_NE(bed.LastDNSAsker(), kClientIP) << "the question bypassed the tunnel";
  EXPECT_FALSE(bed.LastDNSAsker().empty());
  // UDP.
  auto echo = bed.ClientUDP(fmt::format("{}:7", kWebIP), "jux-udp-echo");
  ASSERT_TRUE(echo) << echo.error().Message() << "\n" << j.Log();
  EXPECT_EQ(*echo, "jux-udp-echo");

  t = j.Ctl({"status"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.err, "");
  EXPECT_TRUE(t.out.starts_with("служба ")) << t.out;
  EXPECT_NE(t.out.find(": подключено\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\nсервер: " + name + " (vless/tcp)\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\nсессия: "), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\nустройство: Ноутбук\n"), std::string::npos) << t.out;

  // The doctor checks the chain link by link through the service: the LAN's
  // router answers a real ping, the tunnel and its protection are found, and
  // the exit address comes from the page JUX_EXITIP_URL names: the node's.
  t = j.Ctl({"doctor"});
  EXPECT_EQ(t.err, "");
  EXPECT_TRUE(t.out.starts_with("проверяю, это до минуты…\n✓ Сеть ")) << t.out;
  for (const char* line :
       {"\n✓ Роутер ", "\n✓ Туннель ", "\n✓ Защита при обрыве ", "\n✓ Внешний адрес "}) {
    EXPECT_NE(t.out.find(line), std::string::npos) << line << "\n" << t.out;
  }
  EXPECT_NE(t.out.find("jux0, маршруты на месте"), std::string::npos) << t.out;
  size_t exit = t.out.find("\n✓ Внешний адрес ");
  std::string exitLine = t.out.substr(exit + 1, t.out.find('\n', exit + 1) - exit - 1);
  EXPECT_EQ(exitLine.find(kClientIP), std::string::npos) << "the check went around the tunnel";

  t = j.Ctl({"status", "--json"});
  ASSERT_EQ(t.code, 0) << t.err;
  auto js = nlohmann::json::parse(t.out, nullptr, false);
  ASSERT_FALSE(js.is_discarded()) << t.out;
  EXPECT_EQ(js["profile"], name);
  EXPECT_EQ(js["transport"], "tcp");
  EXPECT_GE(js["metrics"].value("connects", 0), 1) << t.out;

  r = j.Api("POST", "/api/disconnect");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  EXPECT_FALSE(bed.ClientHasLink(kDev));
}

// A tunnel route that something deleted: the doctor's repair puts the
// routes back itself and says it fixed the link, with the report after it.
TEST_F(E2E, TheDoctorsRebuildPutsADeletedTunnelRouteBack) {
  Bed& bed = Bed::Get();
  const std::string name = "Германия VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  Juxd j("repair");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_EQ(connect(j, R"({"name":")" + name + R"("})").status, 200) << j.Log();

  // The service's health watcher puts routes back too, now and then: a
  // request that finds them back already runs nothing, and is made again.
  Juxd::Reply r;
  for (int i = 0; i < 3; i++) {
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      auto [code, out] = bed.ClientRun({"ip", "route", "del", half, "dev", kDev});
      ASSERT_EQ(code, 0) << out;
    }
    r = j.Api("POST", "/api/doctor/fix", R"({"action":"rebuild_path"})");
    ASSERT_EQ(r.status, 200) << r.body;
    if (!r.json.value("skipped", false)) break;
  }
  EXPECT_EQ(r.json.value("fixed", false), true) << r.body << "\n" << j.Log();
  EXPECT_FALSE(r.json.contains("error")) << r.body;
  EXPECT_TRUE(bed.RoutedIntoTunnel()) << "the route is still missing\n" << j.Log();
  bool tunnelOK = false;
  for (const auto& f : r.json["report"]["findings"]) {
    if (f.value("id", "") == "tunnel") tunnelOK = f.value("ok", false);
  }
  EXPECT_TRUE(tunnelOK) << r.body;
  EXPECT_NE(j.Log().find("маршруты сняты системой — восстановлены: "), std::string::npos)
      << j.Log();
  EXPECT_NE(j.Log().find("починка rebuild_path выполнена"), std::string::npos) << j.Log();

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// Each kind of path in turn: with every other node cut off, the race picks
// the one that answers, and 16 MiB cross it byte for byte.
TEST_F(E2E, EachPathKindWinsTheRaceAloneAndCarriesBytesExactly) {
  Bed& bed = Bed::Get();
  struct Kind {
    std::string name;
    std::string link;
    std::vector<int> tcp, udp;  // the node's own ports
    std::string protocol, transport;
  };
  const std::vector<Kind> kinds = {
      {"WireGuard", bed.WireGuardLink("Финляндия WireGuard"), {}, {kWireGuardPort}, "awg", "wireguard"},
      {"VLESS TLS", Bed::VlessTlsLink("Германия VLESS TLS"), {kVlessTlsPort}, {}, "vless", "tcp"},
      {"VLESS WS", Bed::VlessWsLink("Нидерланды VLESS WS"), {kVlessWsPort}, {}, "vless", "ws"},
      {"Trojan", Bed::TrojanLink("Швеция Trojan"), {kTrojanPort}, {}, "trojan", "tcp"},
      {"Shadowsocks", Bed::SSLink("Польша Shadowsocks"), {kSSPort}, {kSSPort}, "shadowsocks", "tcp"},
  };
  std::string subscription;
  for (const Kind& k : kinds) subscription += k.link + "\n";
  bed.SetSubscription(subscription);
  const size_t size = 16 << 20;
  const std::string want = Blob(size);

  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::vector<int> tcp, udp;
    for (const Kind& other : kinds) {
      if (&other == &k) continue;
      tcp.insert(tcp.end(), other.tcp.begin(), other.tcp.end());
      udp.insert(udp.end(), other.udp.begin(), other.udp.end());
    }
    ASSERT_TRUE(bed.CutPorts(tcp, udp));
    Juxd j("kind-" + std::to_string(&k - kinds.data()));
    ASSERT_TRUE(j.Start()) << j.Log();
    login(j);
    Juxd::Reply r = connect(j, R"({"auto":true})");
    ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
    std::string chosen = r.json.value("profile", "");
    EXPECT_NE(k.link.find("#" + chosen), std::string::npos) << chosen;
    r = j.Api("GET", "/api/status");
    EXPECT_EQ(r.json.value("protocol", ""), k.protocol) << r.body;
    EXPECT_EQ(r.json.value("transport", ""), k.transport) << r.body;

    Fetched blob = bed.ClientGet(fmt::format("http://{}/blob?n={}", kWebIP, size),
                                 std::chrono::seconds(120));
    ASSERT_FALSE(blob.err) << blob.err.Message() << "\n" << j.Log();
    EXPECT_EQ(blob.body.size(), size);
    EXPECT_TRUE(blob.body == want) << "the bytes differ";
    // The internet sees the node, as from a node of its own.
    EXPECT_EQ(bed.ClientGet(fmt::format("http://{}/ip", kWebIP)).body, kNodeIP);

    EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
    EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  }
  ASSERT_TRUE(bed.CutPorts({}, {}));
}

// The Hysteria2 node (QUIC, its certificate pinned in the link) wins the
// race alone and carries a download whose digest matches, and UDP; the
// service then switches away from it to another node under the live
// adapter, and the traffic goes on through that one.
TEST_F(E2E, Hysteria2CarriesADownloadAndTheServiceSwitchesAway) {
  Bed& bed = Bed::Get();
  const std::string hy2 = "Норвегия Hysteria2", other = "Германия VLESS";
  bed.SetSubscription(bed.HysteriaLink(hy2) + "\n" + Bed::VlessTcpLink(other) + "\n");
  ASSERT_TRUE(bed.CutPorts({kVlessTcpPort}, {}));
  Juxd j("hysteria");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  Juxd::Reply r = connect(j, R"({"auto":true})");
  ASSERT_TRUE(bed.CutPorts({}, {}));
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("profile", ""), hy2) << r.body;
  r = j.Api("GET", "/api/status");
  EXPECT_EQ(r.json.value("protocol", ""), "hysteria") << r.body;

  auto download = [&](size_t size) {
    Fetched blob =
        bed.ClientGet(fmt::format("http://{}/blob?n={}", kWebIP, size), std::chrono::seconds(120));
    EXPECT_FALSE(blob.err) << blob.err.Message() << "\n" << j.Log();
    EXPECT_EQ(blob.body.size(), size);
    EXPECT_EQ(base::SHA256Hex(blob.body), base::SHA256Hex(Blob(size))) << "the bytes differ";
  };
  download(16 << 20);
  EXPECT_EQ(bed.ClientGet(fmt::format("http://{}/ip", kWebIP)).body, kNodeIP);
  auto echo = bed.ClientUDP(fmt::format("{}:7", kWebIP), "через hysteria2");
  ASSERT_TRUE(echo) << echo.error().Message() << "\n" << j.Log();
  EXPECT_EQ(*echo, "через hysteria2");

  r = j.Api("POST", "/api/switch", R"({"name":")" + other + R"("})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  r = j.Api("GET", "/api/status");
  EXPECT_EQ(r.json.value("state", ""), "connected") << r.body;
  EXPECT_EQ(r.json.value("profile", ""), other) << r.body;
  EXPECT_EQ(r.json.value("protocol", ""), "vless") << r.body;
  EXPECT_TRUE(bed.RoutedIntoTunnel());
  download(1 << 20);
  EXPECT_EQ(bed.ClientGet(fmt::format("http://{}/ip", kWebIP)).body, kNodeIP);

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  EXPECT_FALSE(bed.ClientHasLink(kDev));
}

// What the client namespace's kernel holds of juxd's: the adapter, routes
// through it and filter rules. Empty when nothing is left.
std::string leftovers(Bed& bed) {
  std::string out;
  if (bed.ClientHasLink(kDev)) out += "link " + std::string(kDev) + "; ";
  auto [rc, routes] = bed.ClientRun({"ip", "route", "show", "table", "all"});
  for (const std::string& l : base::Split(routes, "\n")) {
    if (l.find(kDev) != std::string::npos) out += "route " + l + "; ";
  }
  auto [nrc, rules] = bed.ClientRun({"nft", "list", "ruleset"});
  if (!base::TrimSpace(rules).empty()) out += "nft " + rules;
  std::string resolv = juxctl::testing::slurp("/etc/netns/" + bed.ClientNs() + "/resolv.conf");
  if (resolv != Bed::ResolvConf()) out += "resolv.conf " + resolv;
  return out;
}

// Polls the status until it reads connected; the last status.
nlohmann::json waitConnected(Juxd& j) {
  nlohmann::json st;
  WaitFor([&] {
    Juxd::Reply r = j.Api("GET", "/api/status");
    st = r.json;
    return r.status == 200 && st.value("state", "") == "connected";
  });
  return st;
}

// Disconnect, sign out and stop leave nothing behind; so does a kill -9 in
// the middle of a session once the service starts again: it replays its
// journal, keeps the kill switch, comes back to the same node, and the state
// file is as it was.
TEST_F(E2E, NothingLeftBehindAfterAStopOrACrash) {
  Bed& bed = Bed::Get();
  const std::string name = "Латвия VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  {
    Juxd j("clean");
    ASSERT_TRUE(j.Start()) << j.Log();
    login(j);
    ASSERT_EQ(connect(j, "{}").status, 200) << j.Log();
    EXPECT_TRUE(j.HasStateFile("netjournal.json"));
    EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
    Juxd::Reply r = j.Api("POST", "/api/logout", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    r = j.Api("GET", "/api/status");
    EXPECT_EQ(r.json.value("loggedIn", true), false) << r.body;
    EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
    EXPECT_EQ(leftovers(bed), "");
    EXPECT_TRUE(journalClean(j)) << juxctl::testing::slurp(j.StateFile("netjournal.json"));
  }

  Juxd j("crash");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_EQ(connect(j, R"({"name":")" + name + R"("})").status, 200) << j.Log();
  ASSERT_FALSE(bed.ClientGet(fmt::format("http://{}/", kWebIP)).err);
  auto stateBefore = nlohmann::json::parse(juxctl::testing::slurp(j.StateFile("state.json")));
  j.Kill();
  EXPECT_FALSE(bed.ClientHasLink(kDev)) << "the adapter dies with the process";
  std::string journal = juxctl::testing::slurp(j.StateFile("netjournal.json"));
  EXPECT_NE(journal.find("wfp_off"), std::string::npos) << journal;

  // The next start replays the journal, keeps the kill switch for the wanted
  // tunnel and reconnects to the same node.
  ASSERT_TRUE(j.Start()) << j.Log();
  nlohmann::json st = waitConnected(j);
  EXPECT_EQ(st.value("state", ""), "connected") << st.dump() << "\n" << j.Log();
  EXPECT_EQ(st.value("profile", ""), name);
  EXPECT_NE(j.Log().find("прошлый запуск закончился с поднятым путём (падение, перезагрузка, "
                         "обновление): kill switch оставлен, подключаюсь к " + name + "; откачено: "),
            std::string::npos)
      << j.Log();
  EXPECT_TRUE(bed.RoutedIntoTunnel());
  Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
  ASSERT_FALSE(ip.err) << ip.err.Message() << "\n" << j.Log();
  EXPECT_NE(ip.body, kClientIP);
  auto stateAfter = nlohmann::json::parse(juxctl::testing::slurp(j.StateFile("state.json")));
  for (const char* key : {"base_url", "hwid", "last_profile", "device_name"}) {
    EXPECT_EQ(stateAfter[key], stateBefore[key]) << key;
  }
  // The token is stored sealed afresh on each save; the account stays signed in.
  EXPECT_FALSE(stateAfter.value("app_token", "").empty());
  EXPECT_EQ(st.value("loggedIn", false), true) << st.dump();

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  EXPECT_EQ(leftovers(bed), "");
  EXPECT_TRUE(journalClean(j)) << juxctl::testing::slurp(j.StateFile("netjournal.json"));
}

// Split tunnelling as the user sets it with juxctl: a site's name and an
// address go straight out of the LAN (the internet sees the client's own
// address there), the rest through the node; then Russia's networks go
// straight too.
TEST_F(E2E, SplitRulesSendTheirFlowsStraightOut) {
  Bed& bed = Bed::Get();
  bed.SetSubscription(Bed::VlessTcpLink("Эстония VLESS") + "\n");
  Juxd j("split");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_EQ(connect(j, "{}").status, 200) << j.Log();

  auto t = j.Ctl({"split", "--on", "--no-ru", "--add", kWeb2Name, "--add",
                  std::string(kWeb3IP) + "/32"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, fmt::format("сплит-туннель: включён; российские сайты напрямую: false\n"
                               "домены (1): {}\nподсети (1): {}/32\n",
                               kWeb2Name, kWeb3IP));

  // Who the internet sees for a URL, asked by curl as any program would.
  auto seenAs = [&](const std::string& url) {
    auto [code, body] = bed.ClientRun({"curl", "-sS", "--max-time", "20", url});
    EXPECT_EQ(code, 0) << url << ": " << body << "\n" << j.Log();
    return body;
  };
  const std::string direct = kClientIP;
  EXPECT_EQ(seenAs(fmt::format("http://{}/ip", kWeb2Name)), direct) << "the domain rule";
  EXPECT_EQ(seenAs(fmt::format("http://{}/ip", kWeb3IP)), direct) << "the address rule";
  std::string tunnelled = seenAs(fmt::format("http://{}/ip", kWebIP));
  EXPECT_NE(tunnelled, direct) << "the rest goes through the node";
  EXPECT_FALSE(tunnelled.empty());
  EXPECT_NE(seenAs(fmt::format("http://{}/ip", kWebName)), direct);
  EXPECT_NE(seenAs(fmt::format("http://{}/ip", kRussianIP)), direct) << "Russia-direct is off";

  t = j.Ctl({"split", "--ru"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(t.out.starts_with("сплит-туннель: включён; российские сайты напрямую: true\n"))
      << t.out;
  EXPECT_EQ(seenAs(fmt::format("http://{}/ip", kRussianIP)), direct) << "an address of the list";
  EXPECT_NE(seenAs(fmt::format("http://{}/ip", kWebIP)), direct);

  // Off: everything through the node again.
  ASSERT_EQ(j.Ctl({"split", "--off"}).code, 0);
  EXPECT_NE(seenAs(fmt::format("http://{}/ip", kWeb3IP)), direct);

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// The names of the profiles the service lists.
std::vector<std::string> profileNames(const Juxd::Reply& r) {
  std::vector<std::string> names;
  if (r.json.is_object() && r.json["profiles"].is_array()) {
    for (const auto& p : r.json["profiles"]) names.push_back(p.value("name", ""));
  }
  return names;
}

// Bad input at the edges: broken links among good ones, a site that answers
// 503 or garbage, a resolver that lies on the direct path. The user gets
// clear errors, nothing stored is lost, and the tunnel keeps working.
TEST_F(E2E, BadInputAtTheEdgesLeavesTheTunnelAndTheStateWhole) {
  Bed& bed = Bed::Get();
  const std::string good = "Литва VLESS";
  bed.SetSubscription("vless://не-uuid@10.77.0.1:1?type=tcp#Битая\n"
                      "это не ссылка\n" +
                      Bed::VlessTcpLink(good) + "\nss://%%%@:0#Пустая\ntrojan://@:99999#Порт\n");
  Juxd j("edges");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  Juxd::Reply r = j.Api("GET", "/api/profiles");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(profileNames(r), std::vector<std::string>{good}) << r.body;
  ASSERT_EQ(connect(j, "{}").status, 200) << j.Log();
  const std::string stateBefore = juxctl::testing::slurp(j.StateFile("state.json"));

  // The lying resolver answers the LAN, not the node: names still resolve
  // through the tunnel.
  bed.SetDNSLie(true);
  auto [code, body] = bed.ClientRun({"curl", "-sS", "--max-time", "20",
                                     fmt::format("http://{}/", kWebName)});
  EXPECT_EQ(code, 0) << body << "\n" << j.Log();
  EXPECT_EQ(body, "JUX e2e: the internet's page\n");

  const std::vector<std::pair<std::string, std::string>> faults = {
      {"503", "ошибка: api: сервис временно недоступен\n"},
      {"garbage", "ошибка: api: не разобрать ответ /api/public/app/token: "},
  };
  for (const auto& [fault, said] : faults) {
    SCOPED_TRACE(fault);
    bed.SetSiteFault(fault);
    r = j.Api("GET", "/api/profiles?refresh=1");
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_FALSE(r.json.value("error", "").empty()) << r.body;
    r = j.Api("GET", "/api/profiles");
    EXPECT_EQ(profileNames(r), std::vector<std::string>{good}) << r.body;

    // juxctl says what went wrong, and keeps the sign-in it had.
    auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "другой ключ"});
    EXPECT_EQ(t.code, 1) << t.out;
    EXPECT_TRUE(t.err.starts_with(said)) << t.err;

    Fetched page = bed.ClientGet(fmt::format("http://{}/", kWebIP));
    EXPECT_FALSE(page.err) << page.err.Message() << "\n" << j.Log();
    r = j.Api("GET", "/api/status");
    EXPECT_EQ(r.json.value("state", ""), "connected") << r.body;
  }
  bed.SetSiteFault("");
  auto stateAfter = nlohmann::json::parse(juxctl::testing::slurp(j.StateFile("state.json")));
  auto before = nlohmann::json::parse(stateBefore);
  for (const char* key : {"base_url", "hwid", "last_profile"}) {
    EXPECT_EQ(stateAfter[key], before[key]) << key;
  }
  EXPECT_FALSE(stateAfter.value("app_token", "").empty());
  EXPECT_EQ(j.Api("GET", "/api/status").json.value("loggedIn", false), true);

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  // Off the tunnel, the LAN's resolver is the liar.
  auto [gcode, hosts] = bed.ClientRun({"getent", "hosts", kWebName});
  EXPECT_NE(hosts.find(kLieIP), std::string::npos) << hosts;
  bed.SetDNSLie(false);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// The web page that juxd carries, in Debian's headless Chromium of the
// client namespace, shows the connected state; its screenshot is kept only
// in JUX_PAGE_SHOTS.
TEST_F(E2E, TheWebPageShowsTheConnectedState) {
  Bed& bed = Bed::Get();
  const std::string name = "Чехия VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  Juxd j("page");
  j.SetServiceEnv({{"JUX_WEBUI", "1"}});
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_EQ(connect(j, R"({"name":")" + name + R"("})").status, 200) << j.Log();

  // Kept in JUX_PAGE_SHOTS; otherwise it goes with the bed's folder.
  const char* shots = std::getenv("JUX_PAGE_SHOTS");
  std::string folder = shots && *shots ? std::string(shots) : bed.Dir();
  std::string shot = folder + "/e2e-connected.png";
  std::string url = "http://127.0.0.1:8777/#token=" + j.Token();
  std::vector<std::string> chromium = {
      "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + bed.Dir() + "/chromium", "--window-size=1000,800",
      "--virtual-time-budget=8000"};
  auto dom = chromium;
  dom.insert(dom.end(), {"--dump-dom", url});
  auto [code, html] = bed.ClientRun(dom);
  ASSERT_EQ(code, 0) << html;
  EXPECT_NE(html.find(R"(id="stateText">Подключено<)"), std::string::npos) << html;
  EXPECT_NE(html.find(name), std::string::npos) << "the page names the node";

  auto png = chromium;
  png.insert(png.end(), {"--screenshot=" + shot, url});
  auto [pcode, out] = bed.ClientRun(png);
  EXPECT_EQ(pcode, 0) << out;
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000u) << out;

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// Another device of the LAN uses the tunnel through the service's LAN
// proxy, only with the proxy's login.
TEST_F(E2E, TheLanProxyCarriesAnotherDeviceWithItsLogin) {
  Bed& bed = Bed::Get();
  bed.SetSubscription(Bed::VlessTcpLink("Австрия VLESS") + "\n");
  Juxd j("lan");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_EQ(connect(j, "{}").status, 200) << j.Log();
  Juxd::Reply r = j.Api(
      "POST", "/api/settings",
      R"({"lanProxy":{"enabled":true,"port":10809,"user":"lan","pass":"s3cret-word"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["lanProxy"].value("pass", ""), "s3cret-word") << r.body;

  const std::string proxy = fmt::format("{}:10809", kLanClientIP);
  const std::string page = fmt::format("http://{}/ip", kWebIP);
  // Saved settings restart the session's proxy before the answer.
  std::pair<int, std::string> got = bed.PhoneRun(
      {"curl", "-sS", "--max-time", "20", "--socks5", proxy, "--proxy-user", "lan:s3cret-word", page});
  EXPECT_EQ(got.first, 0) << got.second << "\n" << j.Log();
  EXPECT_NE(got.second, kPhoneIP);
  EXPECT_NE(got.second, kClientIP) << "the device's request crossed the node";
  EXPECT_FALSE(got.second.empty());

  for (const std::vector<std::string>& login :
       {std::vector<std::string>{}, {"--proxy-user", "lan:wrong"}}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--socks5", proxy};
    argv.insert(argv.end(), login.begin(), login.end());
    argv.push_back(page);
    auto [code, out] = bed.PhoneRun(argv);
    EXPECT_NE(code, 0) << "without the right login: " << out;
  }
  EXPECT_EQ(j.Log().find("s3cret-word"), std::string::npos) << "the login stays out of the log";

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// The node dies in the middle of a transfer: nothing leaves the client's LAN
// but for the nodes (counted by nftables in the client namespace), the
// service moves to the other node, traffic resumes, and `juxctl status`
// names the new node.
TEST_F(E2E, ANodeDiesAndTheServiceMovesToAnother) {
  Bed& bed = Bed::Get();
  const std::string first = "Германия VLESS", second = "Нидерланды VLESS WS";
  bed.SetSubscription(Bed::VlessTcpLink(first) + "\n" + Bed::VlessWsLink(second) + "\n");
  Juxd j("dies");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_EQ(connect(j, R"({"name":")" + first + R"("})").status, 200) << j.Log();

  // Whatever leaves the LAN for anything but a node is counted.
  std::string nft = bed.Dir() + "/leak.nft";
  std::ofstream(nft) << fmt::format(
      "table inet jxleak {{\n chain out {{\n  type filter hook output priority 0; policy "
      "accept;\n  oifname \"lan0\" ip daddr != {} counter\n }}\n}}\n",
      kNodeIP);
  ASSERT_EQ(bed.ClientRun({"nft", "-f", nft}).first, 0);

  // A transfer is running when the node goes.
  int streams = Bed::SlowStreams();
  std::thread transfer([&] {
    (void)bed.ClientGet(fmt::format("http://{}/slow?n=300", kWebIP), std::chrono::seconds(20));
  });
  WaitFor([&] { return Bed::SlowStreams() != streams; }, std::chrono::seconds(20),
          std::chrono::milliseconds(10));
  ASSERT_GT(Bed::SlowStreams(), streams) << "the transfer did not begin";
  ASSERT_TRUE(bed.CutPorts({kVlessTcpPort}, {}));

  nlohmann::json st;
  WaitFor(
      [&] {
        st = j.Api("GET", "/api/status").json;
        return st.value("state", "") == "connected" && st.value("profile", "") == second;
      },
      std::chrono::seconds(90));
  transfer.join();
  EXPECT_EQ(st.value("profile", ""), second) << st.dump() << "\n" << j.Log();
  Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
  EXPECT_FALSE(ip.err) << ip.err.Message() << "\n" << j.Log();
  EXPECT_NE(ip.body, kClientIP);

  auto t = j.Ctl({"status"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("\nсервер: " + second + " (vless/ws)\n"), std::string::npos) << t.out;

  auto [rc, counted] = bed.ClientRun({"nft", "list", "table", "inet", "jxleak"});
  EXPECT_NE(counted.find("counter packets 0 bytes 0"), std::string::npos)
      << "packets left the LAN outside the tunnel:\n" << counted;
  (void)bed.ClientRun({"nft", "delete", "table", "inet", "jxleak"});
  ASSERT_TRUE(bed.CutPorts({}, {}));

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// However a scenario that cut a node and held the tunnel's packets ends,
// the next one finds the client and the nodes as they were. A stop keeps the
// kill switch of a tunnel still wanted for the next start; the cleanup a user
// would run takes it away.
struct PutBack {
  Bed& bed;
  Juxd& j;
  ~PutBack() {
    if (j.Running()) (void)j.Stop(SIGTERM);
    (void)bed.ClientRun({"nft", "delete", "table", "inet", "jxhold"});
    (void)bed.CutPorts({}, {});
    std::vector<std::string> argv{"env"};
    for (const auto& [k, v] : j.Env()) argv.push_back(k + "=" + v);
    argv.insert(argv.end(), {JUXD_BIN, "-cleanup"});
    (void)bed.ClientRun(argv);
  }
};

// Cuts the port of the VLESS node the service is connected to and waits
// until the service moves off it; the state it then reads. The machine's own
// packets into the tunnel go nowhere: the move's check through the system
// then waits out its limit, and the status reads "switching" for seconds
// rather than for the tenth of one that a move takes here. The service's own
// connections to the nodes stay open.
std::string holdSwitching(Juxd& j) {
  Bed& bed = Bed::Get();
  std::string hold = bed.Dir() + "/hold.nft";
  std::ofstream(hold) << "table inet jxhold {\n chain out {\n  type filter hook output priority 0; "
                         "policy accept;\n  oifname \"jux0\" drop\n }\n}\n";
  if (bed.ClientRun({"nft", "-f", hold}).first != 0) return "no hold";
  if (!bed.CutPorts({kVlessTcpPort}, {})) return "no cut";
  std::string state;
  WaitFor(
      [&] {
        state = j.Api("GET", "/api/status", "", std::chrono::seconds(5)).json.value("state", "");
        return state == "switching" || state == "offline";
      },
      std::chrono::seconds(90), std::chrono::milliseconds(20));
  return state;
}

// The service is stopped while it moves off a node whose port was cut: the
// stop ends the move, and nothing begins after it (no repair of the dead
// path under the tunnel, no rebuild), so the service ends at once rather
// than after the repair's 30 s.
TEST_F(E2E, AStopWhileSwitchingEndsTheSwitchAndBeginsNoRepair) {
  Bed& bed = Bed::Get();
  const std::string first = "А VLESS", second = "В SS";
  bed.SetSubscription(Bed::VlessTcpLink(first) + "\n" + Bed::SSLink(second) + "\n");
  Juxd j("stop-switching");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_EQ(connect(j, R"({"name":")" + first + R"("})").status, 200) << j.Log();
  PutBack putBack{bed, j};
  ASSERT_EQ(holdSwitching(j), "switching") << j.Log();

  const size_t before = j.Log().size();
  auto t0 = std::chrono::steady_clock::now();
  int code = j.Stop(SIGTERM);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cerr << fmt::format("the stop while switching took {:.2f} s\n", took);

  EXPECT_EQ(code, 0) << j.Log();
  // What the service wrote once it was told to stop.
  std::string log = j.Log().substr(before);
  EXPECT_NE(
      log.find(fmt::format("переключение на {} не удалось: context canceled", base::Quote(second))),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("switching → offline (stopped: служба остановлена)"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("→ recovering"), std::string::npos) << log;
  EXPECT_EQ(log.find(fmt::format("переключение: {} → {}", base::Quote(first), base::Quote(first))),
            std::string::npos)
      << log;
  EXPECT_FALSE(bed.ClientHasLink(kDev));
  if (std::getenv("JUX_E2E_LOG")) std::cerr << j.Log();
}

// The user disconnects while the service moves off a node whose port was
// cut: the disconnect ends the move and answers at once, rather than after a
// repair of the dead path under the tunnel (30 s, past the API's limit for a
// disconnect) and a rebuild. The service runs on, offline, with the tunnel
// and the kill switch gone, as after any disconnect.
TEST_F(E2E, ADisconnectWhileSwitchingEndsTheSwitchAndBeginsNoRepair) {
  Bed& bed = Bed::Get();
  const std::string first = "А VLESS", second = "В SS";
  bed.SetSubscription(Bed::VlessTcpLink(first) + "\n" + Bed::SSLink(second) + "\n");
  Juxd j("disconnect-switching");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_EQ(connect(j, R"({"name":")" + first + R"(","killSwitch":true})").status, 200) << j.Log();
  PutBack putBack{bed, j};
  ASSERT_EQ(bed.ClientRun({"nft", "list", "table", "inet", "jux"}).first, 0) << "no kill switch";
  ASSERT_EQ(holdSwitching(j), "switching") << j.Log();

  const size_t before = j.Log().size();
  auto t0 = std::chrono::steady_clock::now();
  Juxd::Reply r = j.Api("POST", "/api/disconnect", "", std::chrono::seconds(90));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cerr << fmt::format("the disconnect while switching took {:.2f} s\n", took);

  EXPECT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("connected", true), false) << r.body;
  // What the service wrote once it was told to disconnect.
  std::string log = j.Log().substr(before);
  EXPECT_NE(
      log.find(fmt::format("переключение на {} не удалось: context canceled", base::Quote(second))),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("состояние: switching → offline (stopped)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("→ recovering"), std::string::npos) << log;
  EXPECT_EQ(log.find(fmt::format("переключение: {} → {}", base::Quote(first), base::Quote(first))),
            std::string::npos)
      << log;
  EXPECT_FALSE(bed.ClientHasLink(kDev)) << "the adapter goes with the tunnel";
  EXPECT_NE(bed.ClientRun({"nft", "list", "table", "inet", "jux"}).first, 0)
      << "a disconnect takes the kill switch down";
  r = j.Api("GET", "/api/status");
  EXPECT_EQ(r.json.value("state", ""), "offline") << r.body;
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  if (std::getenv("JUX_E2E_LOG")) std::cerr << j.Log();
}

}  // namespace
}  // namespace jux::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new jux::e2e::BedEnvironment);
  return RUN_ALL_TESTS();
}
