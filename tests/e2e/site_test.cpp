// What the site tells every device besides the subscription, as a user meets
// it: the signed policy and its lists, notices, the signed registry of the
// site's addresses; forged ones refused with nothing stored lost; and the
// second exit for AI services that the policy's list and the subscription's
// AI node make.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "lib/base/digest.h"
#include "lib/base/text.h"
#include "lib/netio/testing/https_server.h"
#include "lib/netio/testing/process.h"
#include "tests/e2e/bed.h"
#include "tests/e2e/site_extras.h"

namespace jux::e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class SiteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the end-to-end bed needs root";
    SiteExtras::Get().Clear();
  }
  void TearDown() override { SiteExtras::Get().Clear(); }

  static void login(Juxd& j) {
    auto t = j.Ctl({"login", "--site", Bed::Get().SiteURL(), "--key", "ключ стенда"});
    ASSERT_EQ(t.code, 0) << t.out << t.err;
  }
  // The stored meta file of a list, null while there is none.
  static json listMeta(const Juxd& j, const std::string& name) {
    std::ifstream in(j.StateFile("lists/" + name + ".json"));
    if (!in) return nullptr;
    return json::parse(in, nullptr, false);
  }
  // The signed part of a policy that names the AI list at path.
  static json payload(int64_t rev, const std::string& note, const std::string& path,
                      const std::string& sum) {
    return {{"kind", "jux-policy"},
            {"rev", rev},
            {"note", note},
            {"split", {{"domains", {"policy.e2e.test"}}}},
            {"lists",
             {{"ai",
               {{"url", path}, {"sha256", sum}, {"version", "1"}, {"kind", "domains"},
                {"route", "ai"}}}}}};
  }
};

// A user signs in: the service takes the site's signed policy (its note and
// split layer through the API), downloads the list it names and stores it
// with its digest, shows the site's notice, and adopts the signed registry
// of the site's addresses. A forged policy and a forged registry are refused:
// the log says why, and what was stored before stays in force.
TEST_F(SiteE2E, SignedPolicyListsNoticesAndRegistry) {
  Bed& bed = Bed::Get();
  SiteExtras& site = SiteExtras::Get();
  bed.SetSubscription(Bed::VlessTcpLink("Сайт VLESS") + "\n");
  const std::string list = "# нейросети\nai.e2e.test\nassistant.e2e.test\n";
  std::string sum = site.SetList("/lists/ai-domains.txt", list);
  // The outer document's note, split and lists give way to the signed part;
  // its version wins. The digest in capitals is the same digest.
  site.SetPolicy({{"version", 7}, {"note", "снаружи"}, {"split", {{"domains", {"outer.e2e.test"}}}}},
                 payload(3, "политика стенда", "/lists/ai-domains.txt", upper(sum)));
  site.SetNotices(json::array({{{"id", "e2e-works"},
                                {"at", SiteNow()},
                                {"title", "Плановые работы"},
                                {"text", "Ночью сервер в Германии перезагрузится."},
                                {"level", "info"}}}),
                  "\"n1\"");
  site.SetRegistry(5, {bed.SiteURL()});

  Juxd j("site");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);

  Juxd::Reply r;
  ASSERT_TRUE(WaitFor([&] {
    r = j.Api("GET", "/api/policy");
    return r.status == 200 && r.json.value("version", 0) == 7;
  })) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("note", ""), "политика стенда") << r.body;
  EXPECT_EQ(r.json["domains"], json::array({"policy.e2e.test"})) << r.body;
  EXPECT_NE(j.Log().find("политика сайта: версия 7 применена"), std::string::npos) << j.Log();

  json meta;
  ASSERT_TRUE(WaitFor([&] { return !(meta = listMeta(j, "ai")).is_null(); })) << j.Log();
  EXPECT_EQ(meta.value("sha256", ""), sum) << meta;
  EXPECT_EQ(meta.value("count", 0), 2) << meta;
  EXPECT_EQ(meta.value("route", ""), "ai") << meta;
  EXPECT_EQ(juxctl::testing::slurp(j.StateFile("lists/ai")), list);

  // The site's notice reaches the user through the API, beside the
  // service's own note of the sign-in.
  ASSERT_TRUE(WaitFor([&] {
    r = j.Api("GET", "/api/notices");
    return r.status == 200 && r.body.find("e2e-works") != std::string::npos;
  })) << r.body << "\n" << j.Log();
  json notice;
  for (const json& n : r.json["notices"]) {
    if (n.value("id", "") == "e2e-works") notice = n;
  }
  EXPECT_EQ(notice.value("title", ""), "Плановые работы") << r.body;
  EXPECT_EQ(notice.value("text", ""), "Ночью сервер в Германии перезагрузится.") << r.body;
  EXPECT_EQ(notice.value("level", ""), "info") << r.body;
  EXPECT_EQ(notice.value("seen", true), false) << r.body;
  r = j.Api("POST", "/api/notices/seen", R"({"ids":["e2e-works"]})");
  EXPECT_EQ(r.status, 200) << r.body;

  // The registry, fetched from the site itself after its first answer.
  ASSERT_TRUE(WaitFor([&] {
    r = j.Api("GET", "/api/site-hosts");
    return r.status == 200 && r.json.value("version", 0) == 5;
  })) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json["hosts"], json::array({fmt::format("{}:{}", kNodeIP, kSitePort)})) << r.body;
  EXPECT_EQ(juxctl::testing::slurp(j.StateFile("jux-domains.v")), "5\n");

  // A policy signed by another key, which would drop the list: refused.
  site.SetPolicy({{"version", 8}}, json{{"kind", "jux-policy"}, {"rev", 4}, {"note", "подделка"}},
                 true);
  r = j.Api("GET", "/api/profiles?refresh=1");
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitFor([&] {
    return j.Log().find("политика: подпись не сходится — это не политика JUX") != std::string::npos;
  })) << j.Log();
  r = j.Api("GET", "/api/policy");
  EXPECT_EQ(r.json.value("version", 0), 7) << r.body;
  EXPECT_EQ(r.json.value("note", ""), "политика стенда") << r.body;
  EXPECT_EQ(listMeta(j, "ai").value("sha256", ""), sum);
  EXPECT_EQ(juxctl::testing::slurp(j.StateFile("lists/ai")), list);
  // The notice, asked again with its entity tag, keeps the user's mark.
  r = j.Api("GET", "/api/notices");
  ASSERT_NE(r.body.find("e2e-works"), std::string::npos) << r.body;
  for (const json& n : r.json["notices"]) {
    if (n.value("id", "") == "e2e-works") {
      EXPECT_EQ(n.value("seen", false), true) << r.body;
    }
  }
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();

  // A forged registry of a higher version that would move the service to
  // another site: the stored one survives the restart and the forgery.
  site.SetRegistry(9, {"https://203.0.113.9"}, true);
  int fetched = bed.SiteHits("/.well-known/jux-domains.json");
  ASSERT_TRUE(j.Start()) << j.Log();
  r = j.Api("GET", "/api/site-hosts");
  EXPECT_EQ(r.json.value("version", 0), 5) << r.body;
  r = j.Api("GET", "/api/profiles?refresh=1");
  EXPECT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  ASSERT_TRUE(WaitFor([&] { return bed.SiteHits("/.well-known/jux-domains.json") > fetched; }))
      << j.Log();
  // The site then announces a genuine newer one: taken, and the forgery,
  // had it been taken, would have kept it out (older than 9).
  site.SetRegistry(7, {bed.SiteURL()});
  site.AnnounceRegistry(7);
  r = j.Api("GET", "/api/profiles?refresh=1");
  EXPECT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  ASSERT_TRUE(WaitFor([&] {
    r = j.Api("GET", "/api/site-hosts");
    return r.json.value("version", 0) == 7;
  })) << r.body << "\n" << j.Log();
  EXPECT_EQ(juxctl::testing::slurp(j.StateFile("jux-domains.v")), "7\n");
  r = j.Api("GET", "/api/policy");
  EXPECT_EQ(r.json.value("version", 0), 7) << r.body;

  // The site publishes a new policy and says so in its answers: the next
  // answer the service gets, whatever it asked, brings the new one in. (The
  // service's own fetch a few seconds after its start, which met the forged
  // one still, is over first.)
  ASSERT_TRUE(WaitFor([&] {
    return j.Log().find("политика сайта при запуске: политика: подпись не сходится") !=
           std::string::npos;
  })) << j.Log();
  site.SetPolicy({{"version", 9}}, payload(5, "новая политика", "/lists/ai-domains.txt", sum));
  site.AnnouncePolicy(9);
  r = j.Api("GET", "/api/support/code");
  ASSERT_TRUE(WaitFor([&] {
    r = j.Api("GET", "/api/policy");
    return r.json.value("version", 0) == 9;
  })) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("note", ""), "новая политика") << r.body;
  EXPECT_NE(j.Log().find("политика: на сайте версия 9, у нас 7 — забираю"), std::string::npos)
      << j.Log();
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  if (std::getenv("JUX_E2E_LOG")) std::cerr << j.Log();
}

// The site answers everything the programs ask of it. A sign-in through the
// service and the fresh list the page then loads have the service ask for
// the account, the policy and the notices; the service's routes that stand on the site
// (devices, plans, referral, support, sign-in by code, sign-out)
// all answer; each juxctl command that works with the site or beside the
// service succeeds; and nothing in the service's log says the site lacked
// what was asked.
TEST_F(SiteE2E, TheSiteAnswersEveryCallOfTheServiceAndJuxctl) {
  Bed& bed = Bed::Get();
  const std::string name = "Германия VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  Juxd j("whole");
  ASSERT_TRUE(j.Start()) << j.Log();
  Juxd::Reply r =
      j.Api("POST", "/api/login", json{{"key", "ключ стенда"}, {"site", bed.SiteURL()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json.value("loggedIn", false), true) << r.body;
  // The page then loads a fresh list, after which the service refreshes the
  // account, the policy and the notices.
  r = j.Api("GET", "/api/profiles?refresh=1");
  EXPECT_EQ(r.status, 200) << r.body;
  for (const char* path : {"account", "policy", "notices", "config", "device/register"}) {
    EXPECT_TRUE(WaitFor([&] { return bed.SiteHits(std::string("/api/public/app/") + path) > 0; }))
        << path << "\n"
        << j.Log();
  }
  EXPECT_TRUE(WaitFor([&] {
    return j.Log().find("политика сайта: версия 1 применена") != std::string::npos;
  })) << j.Log();

  struct Call {
    std::string method, path, body;
  };
  const std::vector<Call> calls = {
      {"GET", "/api/devices", ""},
      {"GET", "/api/free", ""},
      {"POST", "/api/free/trial", ""},
      {"POST", "/api/free/activate", ""},
      {"POST", "/api/free/nudge", R"({"stage":"limit","action":"shown"})"},
      {"GET", "/api/referral", ""},
      {"GET", "/api/cabinet-link?page=devices", ""},
      {"GET", "/api/support/code", ""},
      {"POST", "/api/support/messages", R"({"text":"Здравствуйте","clientMsgId":"e2e-1"})"},
      {"GET", "/api/support/messages", ""},
      {"GET", "/api/support/chat", ""},
      {"POST", "/api/login-device/start", ""},
      {"POST", "/api/login-device/info", R"({"code":"E2E4-DEMO"})"},
      {"POST", "/api/login-device/approve", R"({"code":"E2E4-DEMO"})"},
      {"POST", "/api/login-code/request", R"({"email":"user@e2e.test"})"},
      {"GET", "/api/notices", ""},
      {"GET", "/api/policy", ""},
  };
  for (const Call& c : calls) {
    r = j.Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path << ": " << r.body;
  }

  const std::vector<std::vector<std::string>> commands = {
      {"login", "--site", bed.SiteURL(), "--key", "ключ стенда"},
      {"servers"},
      {"list"},
      {"probe"},
      {"net"},
      {"telemetry"},
      {"telemetry", "--off"},
      {"telemetry", "--on"},
      {"status"},
      {"split", "--on", "--add", "e2e.test"},
      {"version"},
      {"help"},
  };
  for (const auto& argv : commands) {
    auto t = j.Ctl(argv);
    EXPECT_EQ(t.code, 0) << base::Join(argv, " ") << ":\n" << t.out << t.err;
    EXPECT_EQ(t.err, "") << base::Join(argv, " ");
  }
  auto t = j.Ctl({"servers"});
  EXPECT_EQ(t.out, "Германия                 DE\nвсего: 1\n");
  t = j.Ctl({"probe"});
  EXPECT_NE(t.out.find(fmt::format("{} vless     код 204", base::PadRight(name, 26))),
            std::string::npos)
      << t.out;
  // The client's own LAN, read from its kernel as the service reads it, and
  // the site's hint for it: the site has no reports from the bed's network.
  t = j.Ctl({"net"});
  EXPECT_EQ(t.out,
            "сеть: ethernet (lan0)\n"
            "оператор: не определён\n"
            "порядок попыток: по умолчанию\n"
            "данных по этой сети пока мало: порядок по умолчанию\n")
      << t.err;

  // run serves its SOCKS5 port until it is interrupted.
  const int socks = 10818;
  std::map<std::string, std::string> env = j.Env();
  juxctl::testing::Started run({"run", "--name", "германия", "--socks", std::to_string(socks)}, env,
                               "", {"ip", "netns", "exec", bed.ClientNs()});
  ASSERT_TRUE(run.WaitForOutput("остановка: Ctrl+C")) << run.Out() << run.Err();
  EXPECT_TRUE(run.Out().starts_with(
      fmt::format("подключено: {} (vless/tcp), SOCKS5 127.0.0.1:{}", name, socks)))
      << run.Out();
  auto [code, seen] =
      bed.ClientRun({"curl", "-sS", "--max-time", "20", "--socks5-hostname",
                     fmt::format("127.0.0.1:{}", socks), fmt::format("http://{}/ip", kWebIP)});
  EXPECT_EQ(code, 0) << seen;
  EXPECT_EQ(seen, kNodeIP) << "through the node";
  ::kill(run.pid(), SIGINT);
  auto ended = run.Ended();
  EXPECT_EQ(ended.code, 0) << ended.out << ended.err;
  EXPECT_TRUE(ended.out.ends_with("останавливаю ядро\n")) << ended.out;

  r = j.Api("POST", "/api/logout", "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(j.Log().find("не найдено"), std::string::npos) << j.Log();
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// The site's second address, known only from its signed registry: a mirror
// that serves a subscription of its own, so that a user can tell whence the
// list came.
constexpr int kMirrorPort = 8444;

TEST_F(SiteE2E, ABlockedSiteGivesWayToTheNextAddressOfItsRegistry) {
  Bed& bed = Bed::Get();
  SiteExtras& site = SiteExtras::Get();
  std::atomic<int> mirrorHits{0};
  const std::string mirrorNode = "Зеркало VLESS";
  auto mirror = netio::nettest::HTTPSServer::Start(
      [&](netio::ResponseWriter& w, const netio::ServerRequest& r) {
        mirrorHits++;
        if (site.Serve(w, r)) return;
        if (r.path == "/api/public/ping") {
          (void)w.Write("{}");
        } else if (r.path == "/api/public/app/config") {
          w.header().Set("content-type", "text/plain");
          (void)w.Write(Bed::VlessTcpLink(mirrorNode) + "\n");
        } else {
          w.header().Set("content-type", "application/json");
          w.WriteHeader(404);
          (void)w.Write(R"({"error":"no_route"})");
        }
      },
      fmt::format("{}:{}", kNodeIP, kMirrorPort));
  ASSERT_TRUE(mirror) << mirror.error().Message();
  (*mirror)->SetChain("", {.hosts = {kNodeIP}});
  std::ofstream(bed.CAFile(), std::ios::app) << (*mirror)->CA().RootPEM();
  const std::string mirrorURL = fmt::format("https://{}:{}", kNodeIP, kMirrorPort);

  bed.SetSubscription(Bed::VlessTcpLink("Основной сайт VLESS") + "\n");
  site.SetRegistry(8, {bed.SiteURL(), mirrorURL});
  Juxd j("mirror");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  Juxd::Reply r;
  ASSERT_TRUE(WaitFor([&] {
    r = j.Api("GET", "/api/site-hosts");
    return r.json.value("version", 0) == 8;
  })) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json["hosts"], json::array({fmt::format("{}:{}", kNodeIP, kSitePort),
                                          fmt::format("{}:{}", kNodeIP, kMirrorPort)}))
      << r.body;

  // The site's address is blocked: connections to it are refused.
  const std::string table = fmt::format("jxblock{}", ::getpid());
  std::string file = bed.Dir() + "/block.nft";
  std::ofstream(file) << "table inet " << table
                      << " {\n chain in {\n  type filter hook input priority 0; policy accept;\n"
                      << "  ip daddr " << kNodeIP << " tcp dport " << kSitePort
                      << " reject with tcp reset\n }\n}\n";
  auto blocked = netio::nettest::Run({"nft", "-f", file});
  ASSERT_TRUE(blocked && blocked->first == 0) << (blocked ? blocked->second : "");
  struct Unblock {
    std::string table;
    ~Unblock() { (void)netio::nettest::Run({"nft", "delete", "table", "inet", table}); }
  } unblock{table};

  int before = mirrorHits;
  r = j.Api("GET", "/api/profiles?refresh=1");
  EXPECT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_NE(r.body.find(mirrorNode), std::string::npos) << r.body;
  EXPECT_GT(mirrorHits.load(), before);
  EXPECT_EQ(juxctl::testing::slurp(j.StateFile("site-current")), mirrorURL + "\n");
  // The service stays on the mirror for what follows. (juxctl's own list
  // asks the site itself, with the build's registry key, which the bed's
  // registry is not signed with.)
  before = mirrorHits;
  r = j.Api("GET", "/api/profiles?refresh=1");
  EXPECT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_GT(mirrorHits.load(), before);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  (void)(*mirror)->server().Close();
}

// The site's Russian ranges take the place of the built-in ones in the
// Russia-direct mode; a list whose body is not what the policy promised is
// refused; a stored copy damaged on disk is left out at the next start and
// fetched again.
TEST_F(SiteE2E, TheSiteListsFeedRussiaDirect) {
  Bed& bed = Bed::Get();
  SiteExtras& site = SiteExtras::Get();
  bed.SetSubscription(Bed::VlessTcpLink("Россия сайт") + "\n");
  const std::string ru = fmt::format("# диапазоны\n{}/32\n", kWeb2IP);
  std::string ruSum = site.SetList("/lists/ru-ranges.txt", ru);
  site.SetList("/lists/ai.txt", "ai.e2e.test\n");
  std::string promised = base::SHA256Hex("another body\n");
  json signedPart = {
      {"kind", "jux-policy"},
      {"rev", 1},
      {"split", {{"enabled", true}, {"russiaDirect", true}}},
      {"lists",
       {{"ru-ranges",
         {{"url", "/lists/ru-ranges.txt"}, {"sha256", ruSum}, {"version", "2026.12"},
          {"kind", "cidrs"}, {"route", "ru"}}},
        {"ai",
         {{"url", "/lists/ai.txt"}, {"sha256", promised}, {"kind", "domains"},
          {"route", "ai"}}}}}};
  site.SetPolicy({{"version", 3}}, signedPart);

  Juxd j("rulists");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_TRUE(WaitFor([&] { return !listMeta(j, "ru-ranges").is_null(); })) << j.Log();
  EXPECT_EQ(listMeta(j, "ru-ranges").value("count", 0), 1);
  const std::string refused =
      fmt::format("список ai с сайта: сумма {}, а сайт обещал {} — остаётся прежний",
                  base::SHA256Hex("ai.e2e.test\n").substr(0, 12), promised.substr(0, 12));
  ASSERT_TRUE(WaitFor([&] { return j.Log().find(refused) != std::string::npos; })) << j.Log();
  EXPECT_FALSE(j.HasStateFile("lists/ai")) << "a refused list is not stored";

  auto seenFrom = [&](const std::string& ip) {
    Fetched f = bed.ClientGet(fmt::format("http://{}/ip", ip));
    EXPECT_FALSE(f.err) << ip << ": " << f.err.Message() << "\n" << j.Log();
    return f.body;
  };
  auto connectAndCheck = [&] {
    Juxd::Reply r = j.Api("POST", "/api/connect", R"({"auto":true})");
    ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
    EXPECT_EQ(seenFrom(kWeb2IP), kClientIP) << "the site's Russian range goes straight";
    EXPECT_NE(seenFrom(kRussianIP), kClientIP) << "the built-in list gave way to the site's";
    EXPECT_NE(seenFrom(kWebIP), kClientIP) << "the rest goes through the node";
    r = j.Api("POST", "/api/disconnect");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  connectAndCheck();
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();

  // The copy is changed on disk while the service is down.
  std::ofstream(j.StateFile("lists/ru-ranges")) << kWebIP << "/32\n";
  ASSERT_TRUE(j.Start()) << j.Log();
  ASSERT_TRUE(WaitFor([&] {
    return j.Log().find("список ru-ranges с сайта: версия 2026.12, записей 1") != std::string::npos;
  })) << j.Log();
  EXPECT_NE(j.Log().find("список ru-ranges: копия повреждена — беру встроенный"),
            std::string::npos)
      << j.Log();
  EXPECT_EQ(juxctl::testing::slurp(j.StateFile("lists/ru-ranges")), ru);
  // The split rules of the last run were in force before the policy came:
  // the same policy again changes nothing.
  EXPECT_EQ(j.Log().find("политика сайта: версия 3 применена"), std::string::npos) << j.Log();
  connectAndCheck();
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  if (std::getenv("JUX_E2E_LOG")) std::cerr << j.Log();
}

// The AI node: VLESS on an address of its own, whose traffic leaves from
// that address, so that the internet tells it from the main node.
constexpr const char* kAINodeIP = "10.77.0.3";
constexpr int kAINodePort = 20101;
constexpr const char* kAIWebIP = "198.51.100.20";
constexpr const char* kAIName = "chat.ai.e2e.test";

std::string aiLink(const std::string& name) {
  return fmt::format("vless://{}@{}:{}?type=tcp&security=none#{}", kVlessID, kAINodeIP,
                     kAINodePort, name);
}

// The caller's address, as the AI service's web server sees it.
void aiWeb(netio::ResponseWriter& w, const netio::ServerRequest& r) {
  if (r.path == "/ip") {
    (void)w.Write(netio::SplitHostPort(r.remote_addr.address)->first);
    return;
  }
  (void)w.Write("JUX e2e: an AI service\n");
}

class AIExitE2E : public SiteE2E {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    for (const std::string& cmd : {fmt::format("ip addr add {}/32 dev node0", kAINodeIP),
                                   fmt::format("ip addr add {}/32 dev lo", kAIWebIP)}) {
      auto r = netio::nettest::Run(base::Split(cmd, " "));
      ASSERT_TRUE(r && r->first == 0) << cmd;
    }
    auto web = netio::Server::Bind("tcp", fmt::format("{}:80", kAIWebIP));
    ASSERT_TRUE(web) << web.error().Message();
    web_ = web->release();
    web_->Start(aiWeb);
    SiteExtras::Get().AddName(kAIName, kAIWebIP);

    json conf = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", kAINodeIP},
           {"port", kAINodePort},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", kVlessID}}}}, {"decryption", "none"}}},
           {"streamSettings", {{"network", "tcp"}}}}}},
        {"outbounds", {{{"protocol", "freedom"}, {"sendThrough", kAINodeIP}}}}};
    std::string path = Bed::Get().Dir() + "/v2ray-ai.json";
    std::ofstream(path) << conf.dump();
    auto p = netio::nettest::Process::Start({"v2ray", "-config", path});
    ASSERT_TRUE(p) << p.error().Message();
    node_ = new netio::nettest::Process(std::move(*p));
    auto up = netio::nettest::WaitForListener(fmt::format("{}:{}", kAINodeIP, kAINodePort));
    ASSERT_TRUE(up) << up.error().Message() << node_->Output();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
    if (web_) web_->Close();
    delete web_;
    web_ = nullptr;
  }

  static inline netio::Server* web_ = nullptr;
  static inline netio::nettest::Process* node_ = nullptr;
};

// The subscription marks a second node for AI services and the site's list
// names their domains: a program of the machine reaching an AI service by
// name goes out through the AI node, everything else through the main one;
// with the AI node cut off, the AI service is still reached, through the
// main path.
TEST_F(AIExitE2E, AIServicesLeaveThroughTheirNodeAndFallBack) {
  Bed& bed = Bed::Get();
  SiteExtras& site = SiteExtras::Get();
  json sub = json::array({{{"jux_link", Bed::VlessTcpLink("Основной")}},
                          {{"jux_link", aiLink("Нейросети")}, {"jux_ai_only", true}}});
  bed.SetSubscription(sub.dump());
  std::string sum = site.SetList("/lists/ai.txt", "ai.e2e.test\n");
  site.SetPolicy({{"version", 2}}, payload(1, "нейросети", "/lists/ai.txt", sum));

  Juxd j("ai");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  ASSERT_TRUE(WaitFor([&] { return !listMeta(j, "ai").is_null(); })) << j.Log();
  auto t = j.Ctl({"list"});
  EXPECT_EQ(t.out.find("Нейросети"), std::string::npos) << "an AI-only node is no main path\n"
                                                         << t.out;

  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"auto":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("profile", ""), "Основной") << r.body;
  ASSERT_TRUE(WaitFor([&] {
    return j.Log().find("второй выход поднят: нейросети через Нейросети (подключение)") !=
           std::string::npos;
  })) << j.Log();

  auto get = [&](const std::string& host) {
    return bed.ClientRun({"curl", "-sS", "--max-time", "30", "http://" + host + "/ip"});
  };
  // The exit reaches the tunnel just after its log line: the first answers
  // may still come the main way.
  int code = -1;
  std::string seen;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::tie(code, seen) = get(kAIName);
        return code == 0 && seen == kAINodeIP;
      },
      std::chrono::seconds(20)))
      << "the AI service is reached through its node: " << code << " " << seen << "\n"
      << j.Log();
  std::tie(code, seen) = get(kWebName);
  ASSERT_EQ(code, 0) << seen << "\n" << j.Log();
  EXPECT_NE(seen, kAINodeIP) << "only AI services take the AI node";
  EXPECT_NE(seen, kClientIP) << "the request bypassed the tunnel";
  std::tie(code, seen) = get(fmt::format("{}", kAIWebIP));
  EXPECT_EQ(code, 0) << seen;
  EXPECT_EQ(seen, kAINodeIP) << "the address the AI name gave goes the AI way too";

  // The AI node stops answering: the AI service is reached through the main
  // node, and the log says so.
  ASSERT_TRUE(bed.CutPorts({kAINodePort}, {}));
  std::tie(code, seen) = get(kAIName);
  EXPECT_EQ(code, 0) << seen << "\n" << j.Log();
  EXPECT_NE(seen, kAINodeIP);
  EXPECT_NE(seen, kClientIP) << "the fallback bypassed the tunnel";
  EXPECT_NE(j.Log().find("второй выход Нейросети не отвечает ("), std::string::npos) << j.Log();
  std::tie(code, seen) = get(kAIName);
  EXPECT_EQ(code, 0) << seen;
  EXPECT_NE(seen, kAINodeIP);
  ASSERT_TRUE(bed.CutPorts({}, {}));

  r = j.Api("POST", "/api/disconnect");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  if (std::getenv("JUX_E2E_LOG")) std::cerr << j.Log();
}

}  // namespace
}  // namespace jux::e2e
