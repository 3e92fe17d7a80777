// juxctl's commands through the service: token files, the local API client,
// status and split, run as the built binary inside a network namespace of
// the test's own, where the service's fixed address 127.0.0.1:8777 is free.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/juxctl/juxctl.h"
#include "cmd/juxctl/testing/run.h"
#include "internal/apiserver/server.h"
#include "internal/doctor/doctor.h"
#include "lib/base/timefmt.h"
#include "lib/netio/http_server.h"

namespace jux::juxctl {
namespace {

namespace fs = std::filesystem;
using testing::runJuxctl;
using testing::Transcript;

// Gives the raw status of std::system, so it is compared with 0 and nothing else.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

constexpr const char* kToken = "svc-token-0123456789abcdef";

// Gives each test a network namespace and a folder of its own. A test writes the token files it
// needs, calls serve when the service should answer, and starts the binary with run. The server
// lives in the test process but listens inside the namespace, where the binary is run too.
class JuxctlService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for network namespaces";
    // The process id keeps test processes running side by side apart.
    ns_ = fmt::format("juxctl{}", ::getpid());
    // Clears a namespace left by a run that died under the same id. Normally there is none, so the
    // result is ignored.
    sh("ip netns del " + ns_);
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " link set lo up"), 0);
    char tmpl[] = "/tmp/juxctl-svc-XXXXXX";
    // mkdtemp makes the folder 0700. It is opened to 0755 next, since one test runs the binary as
    // another user, who must be able to get through to the token files.
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    pd_ = dir_ + "/programdata";
    fs::create_directories(pd_ + "/JUX");
    // TZ fixes the zone, as status prints the expiry as a local date.
    env_ = {{"ProgramData", pd_}, {"JUX_WIN_HOST", dir_ + "/win"}, {"TZ", "UTC"}};
  }
  void TearDown() override {
    // Null in tests that never called serve. It is closed before the namespace goes and while the
    // data its handlers use still exists.
    if (server_) server_->Close();
    sh("ip netns del " + ns_);
    fs::remove_all(dir_);
  }

  // The mode is set after writing, so the umask has no say in it. With the default 0600 a file is
  // readable by its owner, here root.
  void writeToken(const std::string& path, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  std::string tokenFile() { return pd_ + "/JUX/ui-token"; }

  // The service's router behind the real guard, listening in the namespace.
  void serve() {
    mux_.Handle("/api/status",
                apiserver::Guard([] { return std::string(kToken); },
                                 [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                                   std::lock_guard lk(mu_);
                                   w.header().Set("Content-Type", "application/json");
                                   (void)w.Write(status_);
                                 }));
    mux_.Handle("/api/split",
                apiserver::Guard([] { return std::string(kToken); },
                                 [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                                   std::lock_guard lk(mu_);
                                   // Counted before the body is parsed, so a refused POST counts
                                   // as well.
                                   posts_ += r.method == "POST";
                                   if (r.method == "POST") {
                                     // The last argument turns exceptions off; bad JSON comes back
                                     // as a discarded value and is answered with 400.
                                     auto j = nlohmann::json::parse(r.body, nullptr, false);
                                     if (j.is_discarded()) {
                                       w.WriteHeader(400);
                                       (void)w.Write(R"({"error":"не разобрать"})");
                                       return;
                                     }
                                     // The posted record becomes the state as it is, with no
                                     // normalising, so a test sees in the reply exactly what the
                                     // binary sent.
                                     split_ = j.dump();
                                   }
                                   (void)w.Write(split_);
                                 }));
    // setns moves just the calling thread, so a thread of its own enters the namespace and the
    // test's thread stays outside. A socket belongs to the namespace it was created in, so the
    // server goes on listening there after this thread has ended. join makes server_ ready on
    // return.
    std::thread([this] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      netio::ServerOptions opts;
      // Takes the API server's own limit on request bodies.
      opts.max_body_bytes = apiserver::kMaxBodyBytes;
      auto s = netio::Server::Bind("tcp", "127.0.0.1:8777", opts);
      ASSERT_TRUE(s) << s.error().Message();
      server_ = std::move(*s);
      server_->Start(mux_.AsHandler());
    }).join();
    // An ASSERT in the thread leaves the lambda alone, so the result is looked at again here.
    ASSERT_TRUE(server_);
  }

  // Locked because a handler may change the count on another thread.
  int posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }
  std::string split() {
    std::lock_guard lk(mu_);
    return split_;
  }

  // The prefix goes between "ip netns exec" and the binary: entering the namespace needs root, so
  // setpriv must drop the rights after that and not before.
  Transcript run(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    std::vector<std::string> p = {"ip", "netns", "exec", ns_};
    p.insert(p.end(), prefix.begin(), prefix.end());
    return runJuxctl(args, env_, "", p);
  }

  std::string ns_, dir_, pd_;
  std::map<std::string, std::string> env_;
  netio::ServeMux mux_;
  std::unique_ptr<netio::Server> server_;
  std::mutex mu_;  // guards status_, split_, posts_
  std::string status_ = "{}";
  // One domain to delete and a direct rule that is on, so that --del and --no-ru have something to
  // change.
  std::string split_ = R"({"enabled":false,"domains":["ya.ru"],"cidrs":[],"russiaDirect":true})";
  int posts_ = 0;
};

// Walks through the failures in the order the client meets them: no token, a blank one, no
// listener, a file without access, a wrong token, and a reply too long to decode.
TEST_F(JuxctlService, TokenFilesAndServiceFailures) {
  const std::string notRunning =
      "ошибка: служба JUX не запущена: токена нет (" + tokenFile() +
      "); запустите её: net start JUX (от администратора); служба, запущенная со своими папками "
      "(make run), найдётся с теми же JUX_STATE_DIR и JUX_WIN_HOST\n";
  Transcript t = run({"status"});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err, notRunning);

  // The user's own file was tried too, blank: the message still names the first.
  env_["APPDATA"] = dir_ + "/appdata";
  writeToken(dir_ + "/appdata/jux/ui-token", " \n", 0644);
  EXPECT_EQ(run({"status"}).err, notRunning);

  // Nothing listens yet.
  writeToken(tokenFile(), std::string(kToken) + "\n");
  // With a token at hand the command gets as far as connecting, and the message changes from "not
  // running" to "does not answer". The newline after the token must not matter.
  t = run({"status"});
  EXPECT_EQ(t.code, 1);
  EXPECT_TRUE(t.err.starts_with("ошибка: служба JUX не отвечает (")) << t.err;
  EXPECT_TRUE(t.err.ends_with("); запустите её: net start JUX (от администратора)\n")) << t.err;

  serve();
  // A service file the user may not read ends the search, although the
  // user's own file holds a token.
  writeToken(dir_ + "/appdata/jux/ui-token", kToken, 0644);
  // Root reads any file whatever its mode, so the binary has to run as another user, without
  // groups, for the 0600 file to refuse it.
  t = run({"status"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err, "ошибка: нет доступа к " + tokenFile() +
                       ": нужно членство в группе jux (newgrp jux или перезайти в систему)\n");

  // The guard turns the request down. The message falls back to the status and its reason, as no
  // error text is found in the reply.
  writeToken(tokenFile(), "wrong");
  t = run({"status"});
  EXPECT_EQ(t.err, "ошибка: служба ответила 401 Unauthorized\n");

  writeToken(tokenFile(), kToken);
  {
    std::lock_guard lk(mu_);
    // Twice the client's 1 MiB cap, so the text is cut inside the string and cannot be parsed.
    status_ = R"({"version":")" + std::string(2 << 20, 'x') + R"("})";
  }
  t = run({"status"});
  EXPECT_EQ(t.code, 1);
  EXPECT_TRUE(t.err.starts_with("ошибка: непонятный ответ службы: ")) << t.err.substr(0, 200);
  // The reply's text is quoted a few dozen characters long, not whole.
  EXPECT_LT(t.err.size(), 300u) << t.err.substr(0, 400);
}

TEST_F(JuxctlService, StatusLines) {
  writeToken(tokenFile(), kToken);
  serve();
  base::Time now = base::RealClock().Now();
  {
    std::lock_guard lk(mu_);
    // The figures are chosen to be exact: 1610612736 bytes are 1.5 GiB and 10737418240 are 10. The
    // "unknown" key is there to be ignored.
    status_ = nlohmann::json{
        {"connected", true},
        {"state", "degraded"},
        {"profile", "Германия"},
        {"protocol", "vless"},
        {"transport", "tcp"},
        {"since", base::FormatRFC3339(now - std::chrono::seconds(3667))},
        {"killSwitch", true},
        {"loggedIn", true},
        {"device", "Ноутбук"},
        {"version", "0.4.49"},
        {"network", "Wi-Fi"},
        {"reason", "dpi"},
        {"detail", "рвётся рукопожатие"},
        {"subscription",
         {{"title", "Годовая"},
          {"expire", "2031-03-05T10:00:00Z"},
          {"used", 1610612736LL},
          {"total", 10737418240LL},
          {"announce", "скидки"}}},
        {"unknown",
         {1, 2}}}.dump();
  }
  Transcript t = run({"status"});
  ASSERT_EQ(t.code, 0) << t.err;
  // The seconds are left open because starting the binary takes time. The session began 3667 s
  // ago, 1h1m7s, which leaves 52 s before the minute would change.
  std::regex want(
      "служба 0\\.4\\.49: подключено, связь ухудшилась\n"
      "причина: dpi — рвётся рукопожатие\n"
      "сервер: Германия \\(vless/tcp\\)\n"
      "сессия: 1h1m[0-9]+s\n"
      "kill switch: стоит\n"
      "устройство: Ноутбук\n"
      "сеть: Wi-Fi\n"
      "Годовая: до 05\\.03\\.2031, трафик 1\\.5 ГБ из 10\\.0 ГБ\n"
      "объявление: скидки\n");
  EXPECT_TRUE(std::regex_match(t.out, want)) << t.out;

  {
    std::lock_guard lk(mu_);
    // Covers the lines that are left out or replaced: the reason "stopped" is hidden, a total of 0
    // drops the traffic although 5 bytes were used, a missing title becomes "подписка", and a past
    // date reads "истекла".
    status_ = R"({"connected":false,"resuming":false,"state":"offline","reason":"stopped",)"
              R"("killSwitch":false,"loggedIn":false,"version":"0.4.49","conflict":"WireGuard",)"
              R"("subscription":{"expire":"2020-01-02T00:00:00Z","used":5,"total":0}})";
  }
  t = run({"status"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "служба 0.4.49: отключено\n"
            "kill switch: нет\n"
            "другой VPN: WireGuard\n"
            "вход: нет — juxctl login или окно\n"
            "подписка: истекла 02.01.2020\n");

  // --json must print the reply byte for byte, with one newline added.
  t = run({"status", "--json"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, status_ + "\n");
}

// Calls the formatting functions directly, without a service. "recovering" appears twice to show
// that the resuming flag outranks the state, and an unknown state must give an empty text.
TEST(JuxctlStatus, TextsAndFigures) {
  struct Case {
    StatusRecord st;
    std::string text;
  };
  auto rec = [](bool connected, std::string state, bool resuming = false) {
    StatusRecord r;
    r.Connected = connected;
    r.State = std::move(state);
    r.Resuming = resuming;
    return r;
  };
  const Case cases[] = {
      {rec(true, "connected"), "подключено"},
      {rec(true, "degraded"), "подключено, связь ухудшилась"},
      {rec(false, "recovering", true), "жду сеть, подключусь сам"},
      {rec(false, "racing"), "ищу рабочий сервер"},
      {rec(false, "verifying"), "проверяю связь"},
      {rec(false, "switching"), "переключаю сервер"},
      {rec(false, "recovering"), "перестраиваю маршрут"},
      {rec(false, "something"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(statusText(c.st), c.text) << c.st.State;

  EXPECT_EQ(formatBytes(1610612736), "1.5 ГБ");
  EXPECT_EQ(formatBytes(10737418240), "10.0 ГБ");
  // One byte short of 1 GiB stays in megabytes and is cut to 1023, not rounded to 1024.
  EXPECT_EQ(formatBytes(1073741823), "1023 МБ");
  EXPECT_EQ(formatBytes(0), "0 МБ");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A fixed now lets the seconds be compared exactly, which the run through the binary cannot do.
  base::Time now = *base::ParseRFC3339("2026-06-01T12:00:00Z");
  StatusRecord st = rec(true, "connected");
  st.Version = "0.4.49";
  // 3607 s keep their zero minutes as "1h0m7s", while leading zero units are dropped: 45 s are
  // "45s".
  for (auto [ago, text] : std::vector<std::pair<int, std::string>>{
           {3667, "1h1m7s"}, {3607, "1h0m7s"}, {125, "2m5s"}, {45, "45s"}, {0, "0s"}}) {
    st.Since = base::FormatRFC3339(now - std::chrono::seconds(ago));
    std::string lines = statusLines(st, now);
    EXPECT_NE(lines.find("\nсессия: " + text + "\n"), std::string::npos) << lines;
  }
  // A time that does not parse must remove the session line and do no other harm.
  st.Since = "вчера";
  EXPECT_EQ(statusLines(st, now).find("сессия"), std::string::npos);
}

TEST_F(JuxctlService, SplitShowsAndChangesTheRules) {
  writeToken(tokenFile(), kToken);
  serve();
  Transcript t = run({"split"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "сплит-туннель: выключен; российские сайты напрямую: true\n"
            "домены (1): ya.ru\n"
            "подсети (0): \n");
  EXPECT_EQ(posts(), 0) << "no flags, no POST";

  t = run({"split", "--on", "--add", "10.0.0.0/8", "--add", " fe80::1 ", "--add", "1.2.3.4",
           "--add", "A.B.C.D", "--add", "a.b.ru", "--del", "YA.RU", "--no-ru"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "сплит-туннель: включён; российские сайты напрямую: false\n"
            "домены (1): a.b.ru\n"
            "подсети (4): 10.0.0.0/8, fe80::1, 1.2.3.4, A.B.C.D\n");
  EXPECT_EQ(posts(), 1);

  // With both flags of a pair given, the negative one wins.
  t = run({"split", "--on", "--off", "--ru", "--no-ru"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(t.out.starts_with("сплит-туннель: выключен; российские сайты напрямую: false\n"))
      << t.out;
  EXPECT_EQ(posts(), 2) << "flags that change nothing still post";
  // The POST replaces the record, so a missing key would lose its setting.
  EXPECT_EQ(nlohmann::json::parse(split()).size(), 4u) << "all four keys are sent";
}

// A domain rule that cannot name a host is refused before the service is
// asked, as the service refuses an address rule that does not parse; what
// the service normalises into a host name passes.
TEST_F(JuxctlService, SplitRefusesADomainThatCannotBeOne) {
  writeToken(tokenFile(), kToken);
  serve();
  // The reasons in turn: a space, an empty label, a character outside the allowed set, a label of
  // 64 where 63 is the limit, and a wildcard prefix with no name after it. The good value beside
  // each shows that one bad value stops the whole command.
  for (const std::string& bad : std::vector<std::string>{"not a domain", "a..b", "ex!ample.com",
                                                         std::string(64, 'a') + ".com", "*."}) {
    Transcript t = run({"split", "--on", "--add", "ok.example", "--add", bad});
    EXPECT_EQ(t.code, 1) << bad;
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "ошибка: --add «" + bad + "»: это не домен и не подсеть\n");
  }
  EXPECT_EQ(posts(), 0) << "nothing is stored";

  // Names that become hosts once normalised: a wildcard, a Cyrillic name, a single label, an
  // underscore and a trailing dot. They come back as typed since this server stores what it is
  // sent; with "ya.ru" they make six.
  Transcript t = run({"split", "--add", "*.Example.COM", "--add", "пример.рф", "--add", "ru",
                      "--add", "_dmarc.example.org", "--add", "www.ya.ru."});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(posts(), 1);
  EXPECT_NE(t.out.find("домены (6): ya.ru, *.Example.COM, пример.рф, ru, _dmarc.example.org, "
                       "www.ya.ru.\n"),
            std::string::npos)
      << t.out;
}

// The service's doctor routes: the real fix handler over stand-in checks.
// A report may go stale at once (its epoch moves on), and the repair may
// work or not.
class JuxctlDoctor : public JuxctlService {
 protected:
  // The base class has to run first, as it makes the folder the token goes into. The doctor routes
  // are added before serve starts the server.
  void SetUp() override {
    JuxctlService::SetUp();
    writeToken(tokenFile(), kToken);
    auto guarded = [](netio::Handler h) {
      return apiserver::Guard([] { return std::string(kToken); }, std::move(h));
    };
    mux_.Handle(
        "/api/doctor", guarded([this](netio::ResponseWriter& w, const netio::ServerRequest&) {
          uint64_t stamped;
          {
            std::lock_guard lk(dmu_);
            gets_++;
            // The stamp is taken before the epoch moves. With epoch 1 and one stale report due,
            // the report says 1 while the service is at 2, and the next fix sent with it gets a
            // 409.
            stamped = epoch_;
            if (staleReports_ > 0) {
              staleReports_--;
              epoch_++;
            }
          }
          // Outside the lock: checks takes dmu_ itself, and a std::mutex must not be locked twice
          // by one thread.
          doctor::Report rep = doctor::Diagnose(base::Context::Background(), checks(), stamped);
          doctor::writeJSON(w, 200, *base::ToJSON(rep));
        }));
    mux_.Handle("/api/doctor/fix",
                guarded([this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                  {
                    // Counts requests, those that end in a conflict included. The lock is released
                    // before HandleFix, whose callbacks take it again.
                    std::lock_guard lk(dmu_);
                    fixes_++;
                  }
                  doctor::HandleFix(
                      w, r,
                      [this] {
                        std::lock_guard lk(dmu_);
                        return epoch_;
                      },
                      [this](const base::Context&) { return checks(); },
                      [](const std::string&) { return true; },
                      [this](const base::Context&, const std::string& action) -> base::Status {
                        std::lock_guard lk(dmu_);
                        repaired_.push_back(action);
                        // Reports success either way; whether the repair helped is seen from the
                        // checks that follow.
                        netUp_ = repairWorks_;
                        return base::Ok();
                      },
                      base::seconds(10));
                }));
    serve();
  }

  std::vector<doctor::Check> checks() {
    // The flags are copied under the lock and captured by value, so the checks can run without it.
    std::lock_guard lk(dmu_);
    bool up = netUp_, login = loginBroken_;
    return {
        {.ID = "dns",
         .Name = "DNS",
         .Run =
             [](const base::Context&) {
               return doctor::Outcome{"1.1.1.1", {}};
             }},
        {.ID = "network",
         .Name = "Сеть",
         .Run =
             [up](const base::Context&) {
               return up ? doctor::Outcome{"", {}}
                         : doctor::Outcome{"", base::Error::New("адаптер выключен")};
             },
         .Fix = "включить адаптер",
         .Action = "reset_adapter"},
        {.ID = "login",
         .Name = "Вход",
         .Run =
             [login](const base::Context&) {
               return login ? doctor::Outcome{"", base::Error::New("не вошли")} : doctor::Outcome{};
             },
         .Fix = "войдите в окне",
         .Action = "user"},
    };
  }

  // input becomes the binary's standard input, which answers the questions. The timings differ
  // from run to run, so they are replaced by N before comparing.
  Transcript doctorRun(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> p = {"ip", "netns", "exec", ns_};
    Transcript t = runJuxctl(args, env_, input, p);
    t.out = std::regex_replace(t.out, std::regex("\\([0-9]+ мс\\)"), "(N мс)");
    return t;
  }

  std::mutex dmu_;  // guards everything below
  uint64_t epoch_ = 1;
  // How many of the coming reports are out of date as soon as they are sent.
  int staleReports_ = 0;
  bool netUp_ = false;
  // Whether a repair brings the network up; if not, the action still runs but the check keeps
  // failing.
  bool repairWorks_ = true;
  bool loginBroken_ = true;
  int gets_ = 0, fixes_ = 0;
  std::vector<std::string> repaired_;
};

// true has no reason to show and gets a general text, a string is shown as it is, and a number
// decodes without error but counts as not skipped.
TEST(JuxctlDoctorTexts, SkippedText) {
  struct Case {
    const char* json;
    std::string text;
  } cases[] = {
      {R"({"fixed":false,"skipped":true})", "служба пропустила действие"},
      {R"({"skipped":false})", ""},
      {R"({"skipped":"уже исправно"})", "уже исправно"},
      {R"({"skipped":3})", ""},
      {R"({"fixed":true})", ""},
  };
  for (const Case& c : cases) {
    fixResult r;
    ASSERT_TRUE(base::DecodeJSON(c.json, r)) << c.json;
    EXPECT_EQ(skippedText(r), c.text) << c.json;
  }
}

// The report while both the network and the login fail. The names are padded to the longest, 4
// characters, so "DNS" gets one blank more. The summary at the end names the first failure.
const std::string kBroken =
    "проверяю, это до минуты…\n"
    "✓ DNS   1.1.1.1 (N мс)\n"
    "✕ Сеть  адаптер выключен → включить адаптер\n"
    "✕ Вход  не вошли → войдите в окне\n"
    "\n"
    "Сеть: адаптер выключен\n";

TEST_F(JuxctlDoctor, ReportAndRepairWithoutQuestions) {
  // The two trailing slashes must be cut off, or the route would not match.
  Transcript t = doctorRun({"doctor", "--api", "http://127.0.0.1:8777//"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, kBroken);

  // The repair counts as done once every check passes again.
  {
    std::lock_guard lk(dmu_);
    loginBroken_ = false;
  }
  t = doctorRun({"doctor", "--fix", "--yes"});
  ASSERT_EQ(t.code, 0) << t.err;
  // "проверяю" stands here once: the report printed after the repair came with the fix reply, and
  // no second request for a report was made.
  EXPECT_EQ(t.out,
            "проверяю, это до минуты…\n"
            "✓ DNS   1.1.1.1 (N мс)\n"
            "✕ Сеть  адаптер выключен → включить адаптер\n"
            "✓ Вход (N мс)\n"
            "\n"
            "Сеть: адаптер выключен\n"
            "✓ Сеть: исправлено\n"
            "\n"
            "после починки:\n"
            "✓ DNS   1.1.1.1 (N мс)\n"
            "✓ Сеть (N мс)\n"
            "✓ Вход (N мс)\n"
            "\n"
            "Всё в порядке\n");
  std::lock_guard lk(dmu_);
  EXPECT_EQ(repaired_, std::vector<std::string>{"reset_adapter"});
}

TEST_F(JuxctlDoctor, QuestionsAndAnswers) {
  // The end of the input answers no: nothing repaired, nothing reported after.
  Transcript t = doctorRun({"doctor", "--fix"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, kBroken + "Исправить «Сеть»: включить адаптер? [y/N] ");

  {
    std::lock_guard lk(dmu_);
    repairWorks_ = false;
  }
  // Capitals, Cyrillic and blanks around the answer must still make a yes. The result follows the
  // question on one line because piped input is not echoed. As nothing was repaired, no closing
  // report is printed.
  t = doctorRun({"doctor", "--fix"}, " ДА \n");
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, kBroken + "Исправить «Сеть»: включить адаптер? [y/N] ✕ Сеть: не помогло\n");

  // Nothing broken that has an action: "user" is never offered.
  {
    std::lock_guard lk(dmu_);
    netUp_ = true;
  }
  t = doctorRun({"doctor", "--fix"}, "y\n");
  ASSERT_EQ(t.code, 0) << t.err;
  // What is left broken is the login, whose action is "user", so this message appears instead of a
  // question.
  EXPECT_TRUE(t.out.ends_with("\n\nчинить нечего: сломанных звеньев с действием нет\n")) << t.out;
  EXPECT_EQ(t.out.find("Исправить"), std::string::npos);
}

// In the first run three reports go stale, so three fixes end in a conflict, each followed by a
// new report; the fourth report is current and the fourth fix works. That makes 4 reports and 4
// fixes.
TEST_F(JuxctlDoctor, ConflictsAreRecheckedThreeTimesAtMost) {
  {
    std::lock_guard lk(dmu_);
    staleReports_ = 3;
    loginBroken_ = false;
  }
  Transcript t = doctorRun({"doctor", "--fix", "--yes"});
  ASSERT_EQ(t.code, 0) << t.err;
  size_t rechecks = 0;
  for (size_t at = 0;
       (at = t.out.find("состояние изменилось, проверяю заново\n", at)) != std::string::npos; at++)
    rechecks++;
  EXPECT_EQ(rechecks, 3u);
  EXPECT_NE(t.out.find("✓ Сеть: исправлено\n"), std::string::npos) << t.out;
  {
    std::lock_guard lk(dmu_);
    EXPECT_EQ(gets_, 4);
    EXPECT_EQ(fixes_, 4);
    // Undoes the first run's repair, so that there is something to fix again.
    netUp_ = false;
    // One stale report more than is tolerated. The fourth conflict ends the command before a fifth
    // report is fetched, so both counters stop at 4.
    staleReports_ = 4;
    gets_ = fixes_ = 0;
  }
  t = doctorRun({"doctor", "--fix", "--yes"});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err,
            "ошибка: состояние службы меняется быстрее, чем мы успеваем чинить; повторите позже\n");
  std::lock_guard lk(dmu_);
  EXPECT_EQ(fixes_, 4);
  EXPECT_EQ(gets_, 4);
}

}  // namespace
}  // namespace jux::juxctl
