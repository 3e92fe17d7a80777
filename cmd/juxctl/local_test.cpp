// juxctl's entry and its commands on the state file and the site, run as the
// built binary against a scripted HTTPS site on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/juxctl/juxctl.h"
#include "cmd/juxctl/testing/run.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"
#include "lib/netio/testing/https_server.h"

namespace jux::juxctl {
namespace {

namespace fs = std::filesystem;
using testing::runJuxctl;
using testing::slurp;
using testing::Transcript;

TEST(JuxctlEntry, WordsHelpVersionAndExitCodes) {
  // A folder that does not exist shows that these answers need no saved state.
  std::map<std::string, std::string> env = {{"JUX_STATE_DIR", "/nonexistent/juxctl-entry"}};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact
    std::string err;  // exact, or "*" to skip
  };
  const std::string usage(kUsage);
  // No arguments print the same usage as help but end with 2. Command words are matched exactly,
  // so "HELP" and "-help" are unknown and end with 1, while words after --help or version are
  // ignored.
  const Case cases[] = {
      {{}, 2, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"--help", "x"}, 0, usage, ""},
      {{"HELP"}, 1, "", "ошибка: неизвестная команда \"HELP\"\n"},
      {{"-help"}, 1, "", "ошибка: неизвестная команда \"-help\"\n"},
      {{"version", "x"}, 0, "juxctl 0.4.49\n", ""},
      {{"-v"}, 0, "juxctl 0.4.49\n", ""},
      {{"up"}, 1, "", "ошибка: juxctl up: на Windows ещё не умею\n"},
  };
  for (const Case& c : cases) {
    Transcript t = runJuxctl(c.args, env);
    // The first case has no arguments, so args[0] must not be read for it.
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(t.code, c.code) << what;
    EXPECT_EQ(t.out, c.out) << what;
    EXPECT_EQ(t.err, c.err) << what;
  }

  // A command without flags says so, never an empty list.
  for (const char* cmd : {"servers", "list", "net"}) {
    // The state folder is missing here, so code 2 also shows that the flags are parsed before the
    // state is loaded. Both the mistake and the asked-for help go to stderr; only the exit code, 2
    // or 0, tells them apart.
    Transcript bad = runJuxctl({cmd, "--bogus"}, env);
    EXPECT_EQ(bad.code, 2) << cmd;
    EXPECT_EQ(bad.out, "") << cmd;
    EXPECT_EQ(bad.err, fmt::format("у команды {} нет флагов (дан --bogus)\n", cmd)) << cmd;
    Transcript asked = runJuxctl({cmd, "--help"}, env);
    EXPECT_EQ(asked.code, 0) << cmd;
    EXPECT_EQ(asked.out, "") << cmd;
    EXPECT_EQ(asked.err, fmt::format("у команды {} нет флагов\n", cmd)) << cmd;
  }

  // The flags are expected in name order, with the descriptions lined up after the widest entry,
  // "--add ТЕКСТ".
  Transcript help = runJuxctl({"split", "-h"}, env);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err,
            "флаги команды split:\n"
            "  --add ТЕКСТ  добавить домен или подсеть (можно несколько раз)\n"
            "  --del ТЕКСТ  убрать домен или подсеть\n"
            "  --no-ru      российские сайты через туннель\n"
            "  --off        выключить сплит-туннель\n"
            "  --on         включить сплит-туннель\n"
            "  --ru         российские сайты напрямую\n");
}

// What the network's detection could not find is said in words, never
// left blank.
TEST(JuxctlNet, UnknownFactsAreSaidInWords) {
  struct Case {
    netinfo::Info net;
    std::string want;
  };
  // Covers full facts, empty ones, blanks made of a space and a tab, and a country without an
  // operator number. The kind "unknown" is not blank, so it is printed as it came.
  const Case cases[] = {
      {{"ethernet", "lan0", 8359, "RU"}, "сеть: ethernet (lan0)\nоператор: AS8359 RU\n"},
      {{"", "", 0, ""}, "сеть: тип неизвестен (интерфейс неизвестен)\nоператор: не определён\n"},
      {{" ", "\t", -1, "RU"},
       "сеть: тип неизвестен (интерфейс неизвестен)\nоператор: не определён\n"},
      {{"unknown", "tun0", 0, "DE"}, "сеть: unknown (tun0)\nоператор: не определён\n"},
      {{"wifi", "", 12389, ""}, "сеть: wifi (интерфейс неизвестен)\nоператор: AS12389\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(networkLines(c.net), c.want) << base::Quote(c.net.Kind) << " " << c.net.Iface;
  }
}

// A flag that does not parse is told in the tool's words, with the command's
// flags and their defaults, and ends with 2 and no "ошибка:" line.
TEST(JuxctlEntry, FlagErrorsInTheToolsWords) {
  std::map<std::string, std::string> env = {{"JUX_STATE_DIR", "/nonexistent/juxctl-entry"}};
  // This list must follow each error below word for word, so a change to a probe flag, its
  // description or its default has to be made here too.
  const std::string probeFlags =
      "флаги команды probe:\n"
      "  --exit-ip          узнавать адрес выхода ноды\n"
      "  --interface ТЕКСТ  отправлять трафик к ноде через этот интерфейс (мимо чужого VPN)\n"
      "  --socks ЧИСЛО      локальный порт SOCKS5 для проверки (по умолчанию 12080)\n"
      "  --target ТЕКСТ     адрес для проверки (по умолчанию "
      "https://www.gstatic.com/generate_204)\n";
  // Each case names the wrong flag in args[1], which the loop uses as its label. Twenty nines do
  // not fit in 64 bits and must give the same message as "abc", not a wrapped number. Three dashes
  // are a malformed flag, not an unknown one.
  const struct {
    std::vector<std::string> args;
    std::string first;  // the error's line
  } cases[] = {
      {{"probe", "--nope"}, "у команды probe нет флага --nope"},
      {{"probe", "--socks"}, "флагу --socks нужно значение"},
      {{"probe", "--socks", "abc"},
       "флагу --socks нужно целое число в допустимых пределах, а не \"abc\""},
      {{"probe", "--socks=99999999999999999999"},
       "флагу --socks нужно целое число в допустимых пределах, а не \"99999999999999999999\""},
      {{"probe", "--exit-ip=maybe"}, "флаг --exit-ip принимает true или false, а не \"maybe\""},
      {{"probe", "---socks"}, "неверная запись флага: ---socks"},
  };
  for (const auto& c : cases) {
    Transcript t = runJuxctl(c.args, env);
    EXPECT_EQ(t.code, 2) << c.args[1];
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, c.first + "\n" + probeFlags);
  }
}

// The descriptions start in the 34th column wherever the synopsis leaves room.
TEST(JuxctlEntry, UsageColumns) {
  std::istringstream in{std::string(kUsage)};
  std::string l;
  int aligned = 0;
  while (std::getline(in, l)) {
    // The search starts at 2 to step over the line's own two-space indent; the next double space
    // ends the synopsis.
    size_t gap = l.find("  ", 2);
    if (!l.starts_with("  juxctl") || gap == std::string::npos) continue;
    size_t col = base::RuneCount(std::string_view(l).substr(0, gap));
    // A synopsis of 33 or more characters leaves no room before the column, so its line is not
    // held to the alignment.
    if (col >= 33) continue;
    size_t start = l.find_first_not_of(' ', gap);
    // Counted in characters, not bytes, because Cyrillic letters take two bytes in UTF-8. A
    // synopsis that ends after 20 characters needs 13 spaces before its description.
    EXPECT_EQ(base::RuneCount(std::string_view(l).substr(0, start)), 33u) << l;
    aligned++;
  }
  // An exact count keeps the loop from passing when it matches no line. A new command with a short
  // synopsis changes this number.
  EXPECT_EQ(aligned, 6);
  EXPECT_TRUE(kUsage.ends_with("(права 600).\n"));
}

// Names are limited to 26 characters, the width of the list's first column. A name of 27 keeps its
// first 25 and gets an ellipsis, 26 in all; one of exactly 26 stays whole.
TEST(JuxctlEntry, DisplayNames) {
  const std::string n27 = "Германия Франкфурт быстрый1";
  EXPECT_EQ(base::RuneCount(n27), 27u);
  EXPECT_EQ(displayName(n27), "Германия Франкфурт быстры…");
  EXPECT_EQ(base::RuneCount(displayName(n27)), 26u);
  const std::string whole = "Германия Франкфурт быстрый";  // 26
  EXPECT_EQ(displayName(whole), whole);
}

// A scripted site, the test CA trusted through SSL_CERT_FILE, and a state
// folder and emulated host of the test's own.
class JuxctlSite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juxctl-site-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/state");
    auto s = netio::nettest::HTTPSServer::Start(
        [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
          // The lock is held for the whole answer, so a test that replaces an answer or reads the
          // requests does not collide with a request being served.
          std::lock_guard lk(mu_);
          // Recorded before the route is looked up, so seen() also shows requests that end in 404.
          seen_.push_back(r.method + " " + r.path + " " + r.body);
          auto it = answers_.find(r.method + " " + r.path);
          if (it == answers_.end()) {
            w.WriteHeader(404);
            (void)w.Write(R"({"error":"no_route"})");
            return;
          }
          // The headers go in before WriteHeader, and the content type after the map, so the
          // answer's type field has the last word over a content-type given in headers.
          for (const auto& [k, v] : it->second.headers) w.header().Set(k, v);
          w.header().Set("content-type", it->second.type);
          w.WriteHeader(it->second.status);
          (void)w.Write(it->second.body);
        });
    ASSERT_TRUE(s) << s.error().Message();
    site_ = std::move(*s);
    site_->SetChain("", {.hosts = {"127.0.0.1"}});
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // juxctl run reads it.
    std::ofstream(dir_ + "/ca.pem") << site_->CA().RootPEM();
    env_ = {{"JUX_STATE_DIR", dir_ + "/state"},
            {"JUX_WIN_HOST", dir_ + "/win"},
            {"SSL_CERT_FILE", dir_ + "/ca.pem"},
            {"ProgramData", dir_ + "/programdata"}};
  }
  void TearDown() override {
    // The server goes first: its handler uses mu_, answers_ and seen_, which are declared after
    // site_ and so would be destroyed before it. The folder is removed once nothing serves from
    // the test.
    site_.reset();
    fs::remove_all(dir_);
  }

  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::map<std::string, std::string> headers;
  };
  // The route is the method and path with one space between, as the handler builds it. Setting a
  // route again replaces its answer, which lets a later run in the same test get another token.
  void answer(const std::string& route, Answer a) {
    std::lock_guard lk(mu_);
    answers_[route] = std::move(a);
  }
  // Returns a copy made under the lock, so a test's list does not grow with later runs; it must be
  // fetched again after them.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  Transcript run(std::vector<std::string> args) { return runJuxctl(args, env_); }
  std::string stateFile() { return slurp(dir_ + "/state/state.json"); }
  // Reads the file anew on each call, so it shows what the last run left. Parsing throws when
  // there is no valid JSON, so a run that saves the state, or a file written by the test, must
  // come first.
  nlohmann::json state() { return nlohmann::json::parse(stateFile()); }

  std::string dir_;
  std::unique_ptr<netio::nettest::HTTPSServer> site_;
  std::map<std::string, std::string> env_;
  std::mutex mu_;  // guards answers_ and seen_
  std::map<std::string, Answer> answers_;
  std::vector<std::string> seen_;
};

TEST_F(JuxctlSite, LoginByKeyKeepsTheFirstDeviceNameAndNeverTheEmail) {
  answer("POST /api/public/app/token", {.body = R"({"token":"tok-1"})"});
  answer("POST /api/public/app/device/register", {.body = "{}"});

  // Both kinds of credentials are given on purpose: the key has to win. The spaces around its
  // words must be gone from the request.
  Transcript t = run({"login", "--site", site_->URL(), "--email", "a@b.c", "--password", "pw",
                      "--key", "  alpha beta gamma  ", "--device-name", "Ноутбук"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.err, "");
  auto st = state();
  std::string hwid = st.value("hwid", "");
  // The length is asserted first because the expected output below takes the first 8 characters.
  ASSERT_EQ(hwid.size(), 32u);
  EXPECT_EQ(t.out, "вход выполнен, устройство \"Ноутбук\" зарегистрировано (hwid " +
                       hwid.substr(0, 8) + "…)\n");
  EXPECT_EQ(st.value("device_name", ""), "Ноутбук");
  EXPECT_EQ(st.value("device_type", ""), "windows");
  EXPECT_EQ(st.value("base_url", ""), site_->URL());
  // The prefix tells the stored form from the plain "tok-1" that the site sent.
  EXPECT_TRUE(st.value("app_token", "").starts_with("dpapi:")) << "the token is stored protected";
  EXPECT_EQ(stateFile().find("a@b.c"), std::string::npos);

  auto calls = seen();
  ASSERT_EQ(calls.size(), 2u);
  // A record is method, path and body joined by spaces, and these paths hold no brace, so the JSON
  // starts at the first one.
  auto login = nlohmann::json::parse(calls[0].substr(calls[0].find('{')));
  EXPECT_EQ(login["method"], "key");
  EXPECT_EQ(login["words"], "alpha beta gamma");
  EXPECT_EQ(login["hwid"], hwid);
  EXPECT_FALSE(login.contains("email"));

  // A second sign-in, by e-mail, with another device name: the first name stays.
  answer("POST /api/public/app/token", {.body = R"({"token":"tok-2"})"});
  // No --site this time: the request reaches the scripted site through the address that the first
  // sign-in saved.
  t = run({"login", "--email", "a@b.c", "--password", "pw", "--device-name", "Другое"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(state().value("device_name", ""), "Ноутбук");
  calls = seen();
  // The first sign-in made two requests, the token and the registration, so index 2 is the second
  // sign-in's token request.
  auto byMail = nlohmann::json::parse(calls[2].substr(calls[2].find('{')));
  EXPECT_EQ(byMail["method"], "email");
  EXPECT_EQ(byMail["email"], "a@b.c");
  EXPECT_EQ(stateFile().find("a@b.c"), std::string::npos);
}

TEST_F(JuxctlSite, LoginFailuresAndARefusedRegistration) {
  // A bare word ends the flags: the key after it is never parsed.
  Transcript t = run({"login", "bare", "--key", "k"});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err, "ошибка: нужен --key или пара --email и --password\n");
  // The missing credentials are found before a client call is made, so nothing reaches the site.
  EXPECT_TRUE(seen().empty());

  // The sign-in is accepted and only the registration refused, which must still end with 0.
  answer("POST /api/public/app/token", {.body = R"({"token":"tok-9"})"});
  answer("POST /api/public/app/device/register",
         {.status = 403, .body = R"({"error":"no_subscription"})"});
  t = run({"login", "--site", site_->URL(), "--key", "one two"});
  EXPECT_EQ(t.code, 0) << t.err;
  // Only the start and the end are compared; between them stands the text of the registration
  // error.
  EXPECT_TRUE(t.out.starts_with("вход выполнен, но устройство не зарегистрировано: ")) << t.out;
  EXPECT_TRUE(
      t.out.ends_with("\nпроверьте, что у аккаунта есть активная подписка, затем повторите вход\n"))
      << t.out;
  // The token and the name are on disk although the registration failed, because the state is
  // saved before it.
  EXPECT_FALSE(state().value("app_token", "").empty());
  EXPECT_FALSE(state().value("device_name", "").empty()) << "the host name, or Windows";
}

TEST_F(JuxctlSite, SignedOutServersAndList) {
  // The two commands reach the check by different paths, list through loadProfiles, and must give
  // the same message.
  for (const char* cmd : {"servers", "list"}) {
    Transcript t = run({cmd});
    EXPECT_EQ(t.code, 1) << cmd;
    EXPECT_EQ(t.err, "ошибка: сначала выполните juxctl login\n") << cmd;
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(JuxctlSite, ServersAndListAfterSignIn) {
  answer("POST /api/public/app/token", {.body = R"({"token":"tok-1"})"});
  answer("POST /api/public/app/device/register", {.body = "{}"});
  // A real sign-in prepares the state, so the commands below find the site's address and a token
  // in its stored form.
  ASSERT_EQ(run({"login", "--site", site_->URL(), "--key", "k"}).code, 0);

  answer("GET /api/public/app/servers",
         {.body = R"({"servers":[{"id":"1","name":"Германия","country_code":"DE"},)"
                  R"({"id":"2","name":"Netherlands","country_code":"NL"}]})"});
  Transcript t = run({"servers"});
  ASSERT_EQ(t.code, 0) << t.err;
  // The name is padded by characters, not bytes: 8 letters of "Германия" and 11 of "Netherlands"
  // both fill 24 places, and one space follows.
  EXPECT_EQ(t.out,
            "Германия                 DE\n"
            "Netherlands              NL\n"
            "всего: 2\n");

  const std::string n26 = "Германия Франкфурт быстрый";
  const std::string n27 = "Германия Франкфурт быстрый1";
  // One name fits the column exactly and the other is one character too long. The second link
  // gives no type, and the list is expected to show it as tcp.
  std::string sub =
      "vless://11111111-2222-3333-4444-555555555555@de.example.net:443?type=ws&security=tls#" +
      n26 + "\n" + "trojan://secret@nl.example.net:8443?security=tls#" + n27 + "\n";
  // The x-jux-token header carries the renewed token, which the list command must store while it
  // prints the profiles.
  answer("GET /api/public/app/config",
         {.body = sub, .type = "text/plain", .headers = {{"x-jux-token", "tok-renewed"}}});
  // Read before the run, as the stored form of the old token to compare with afterwards.
  std::string before = state().value("app_token", "");
  t = run({"list"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "Германия Франкфурт быстрый vless     ws       de.example.net:443\n"
            "Германия Франкфурт быстры… trojan    tcp      nl.example.net:8443\n"
            "всего: 2\n");
  EXPECT_NE(state().value("app_token", ""), before) << "the renewed token is saved";
}

TEST_F(JuxctlSite, TelemetrySwitch) {
  Transcript t = run({"telemetry"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "статистика качества связи: включена\n"
            "уходит: имя подключения из подписки, протокол, транспорт, исход,\n"
            "задержка, тип сети и номер сети оператора. Адресов сайтов нет.\n");
  EXPECT_FALSE(fs::exists(dir_ + "/state/state.json")) << "no flag saves nothing";

  // The user interface turned it on; --off wins from now on.
  std::ofstream(dir_ + "/state/state.json") << R"({"telemetry_on":true,"device_name":"X"})";
  t = run({"telemetry", "--off"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "статистика качества связи: выключена\nнаружу уходит только запрос подписки\n");
  // Both fields must change: --off clears the old consent as well as setting its own mark, while
  // the unrelated device name survives the rewrite.
  EXPECT_FALSE(state().value("telemetry_on", false));
  EXPECT_TRUE(state().value("telemetry_off", false));
  EXPECT_EQ(state().value("device_name", ""), "X");

  // With statistics off, net measures nothing and asks the site nothing.
  t = run({"net"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "статистика выключена: сеть не измеряется и подсказки не запрашиваются\n"
            "включить: juxctl telemetry --on\n");
  EXPECT_TRUE(seen().empty());

  // The conflict is found before saving, so the file must stay the same to the byte.
  std::string saved = stateFile();
  t = run({"telemetry", "--on", "--off"});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err, "ошибка: нужно одно из двух: --on или --off\n");
  EXPECT_EQ(stateFile(), saved);
}

}  // namespace
}  // namespace jux::juxctl
