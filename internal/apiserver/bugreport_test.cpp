/*
 * Drives the bug report route over HTTP with a crash file on disk, a filled log ring and hooks
 * that return fixed values with secrets planted in them. SetUp prepares the file and the ring, and
 * each test then calls serve() to install the route and start the server. What the send hook
 * received is kept in sent_, so a test can compare the report, the JSON reply and the crash file
 * after one request. The last test calls BuildBugReport directly, with no server.
 */
#include "internal/apiserver/bugreport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/apiserver/hooks.h"
#include "internal/apiserver/server_fixture_test.h"

namespace jux::apiserver {
namespace {

class BugRoute : public ServerFixture {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bugroute_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    crash_ = dir_ + "/crash.txt";
    // Three lines, which come back in the same order at the head of r.Crash.
    writeCrash("fatal error: SIGSEGV\nbacktrace:\n/x/juxd(+0x1) [0x2]\n");
    // 450 lines fit in the ring of 500, so none is lost here and a shorter log in the report comes
    // from the route's own limit.
    for (int i = 0; i < 450; i++) ring_.Write("line " + std::to_string(i) + " token=abc\n");
  }
  void TearDown() override {
    ServerFixture::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Called by the tests and not by SetUp, so that a test can choose the hook and set sendErr_
  // first: the hook reads sendErr_ while the server runs.
  void serve(bool withSend = true) {
    std::function<base::Result<std::string>(const base::Context&, const bugreport::Report&)> send =
        [this](const base::Context&, const bugreport::Report& r) -> base::Result<std::string> {
      std::lock_guard lk(sentMu_);
      // Recorded before the failure is decided, so a failed send can be examined as well.
      sent_.push_back(r);
      if (!sendErr_.empty()) return base::Fail(base::Errorf("{}", sendErr_));
      return std::string("r-17");
    };
    RegisterBugReport(
        mux_, tokenFunc(), "0.4.49", "windows", &ring_,
        [] {
          Status st;
          st.State = "connected";
          st.Reason = "ok";
          st.Detail = "via vless://user@h.example:443";
          st.Profile = "home /Users/ivan/x";
          st.Protocol = "vless";
          st.Network = "wifi";
          return st;
        },
        [](const base::Context&) {
          return std::vector<std::string>{"dns: ок — 1.1.1.1", "tls: ошибка — token=zz"};
        },
        withSend ? send : nullptr, crash_);
    start();
  }

  // The stream is a temporary: it is flushed and closed at the end of the statement, so the next
  // reader finds the whole text.
  void writeCrash(const std::string& s) { std::ofstream(crash_, std::ios::binary) << s; }
  std::string readCrash() {
    std::ifstream f(crash_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Checks the status and that the reply is JSON; a reply that does not parse yields an empty
  // value, and the test goes on to its own checks.
  base::Json post(const std::string& body, int wantStatus = 200) {
    RawReply r = call("POST", "/api/bugreport", body);
    EXPECT_EQ(r.status, wantStatus) << r.body;
    auto j = base::ParseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : base::Json();
  }

  LogRing ring_{500};
  std::string dir_, crash_;
  std::mutex sentMu_;  // guards sent_
  std::vector<bugreport::Report> sent_;
  std::string sendErr_;
};

TEST_F(BugRoute, RefusesWhatItCannotUse) {
  serve();
  EXPECT_EQ(call("GET", "/api/bugreport").status, 405);
  EXPECT_EQ(post(R"({"text": "  ", "dismiss": false})", 400),
            (base::Json{{"error", "опишите, что случилось"}}));
  EXPECT_EQ(post("{\"text\": ", 400), (base::Json{{"error", "не разобрать запрос"}}));
  // a value that runs past the route's limit does not decode
  std::string big = R"({"text": ")" + std::string(300 << 10, 'a') + R"("})";
  // 300 << 10 is 307200 bytes, past the route's 262144 but below Guard's cap, so the answer is 400
  // from the decoder and not 413.
  EXPECT_EQ(post(big, 400), (base::Json{{"error", "не разобрать запрос"}}));
  EXPECT_TRUE(sent_.empty());
  // Refused requests leave the crash file as it was.
  EXPECT_NE(readCrash(), "");
}

TEST_F(BugRoute, DismissEmptiesTheCrashFile) {
  serve();
  // The text is usable here, yet nothing is sent: dismiss wins over it.
  EXPECT_EQ(post(R"({"dismiss": true, "text": "x"})"),
            (base::Json{{"sent", false}, {"report", ""}}));
  EXPECT_EQ(readCrash(), "");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(BugRoute, SentWithCrashLinesEmptiesTheFile) {
  serve();
  base::Json j = post(R"({"text": " не работает ", "contact": "@me", "crash": "ui: token=1"})");
  EXPECT_EQ(j["sent"], true);
  EXPECT_EQ(j["id"], "r-17");
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(readCrash(), "");
  ASSERT_EQ(sent_.size(), 1u);
  const bugreport::Report& r = sent_[0];
  EXPECT_EQ(j["report"], bugreport::Render(r));
  EXPECT_EQ(r.Text, "не работает");
  EXPECT_EQ(r.Contact, "@me");
  EXPECT_EQ(r.Version, "0.4.49");
  // Transport was never set, but its key is present all the same: seven entries, one of them
  // empty.
  EXPECT_EQ(r.State.size(), 7u);
  EXPECT_EQ(r.State.at("detail"), "via vless://***@h.example:443");
  EXPECT_EQ(r.State.at("profile"), "home /Users/<имя>/x");
  // The file's three lines come first, then the client's own, masked like the rest.
  EXPECT_EQ(r.Crash, (std::vector<std::string>{"fatal error: SIGSEGV", "backtrace:",
                                               "/x/juxd(+0x1) [0x2]", "ui: token=***"}));
  ASSERT_EQ(r.Logs.size(), 400u);
  EXPECT_TRUE(r.Logs.front().ends_with("line 50 token=***")) << r.Logs.front();
  EXPECT_TRUE(r.Logs.back().ends_with("line 449 token=***")) << r.Logs.back();
  EXPECT_EQ(r.Doctor, (std::vector<std::string>{"dns: ок — 1.1.1.1", "tls: ошибка — token=***"}));
}

TEST_F(BugRoute, WithoutLogsStateAndCrashRemain) {
  serve();
  base::Json j = post(R"({"text": "x", "logs": false})");
  std::string report = j["report"];
  EXPECT_EQ(report.find("Журнал"), std::string::npos);
  EXPECT_EQ(report.find("Диагностика"), std::string::npos);
  EXPECT_NE(report.find("\nСостояние:\n  state: connected\n"), std::string::npos);
  EXPECT_NE(report.find("\nПадение:\nfatal error: SIGSEGV\n"), std::string::npos);
}

TEST_F(BugRoute, FailedSendIsStillAnAnswer) {
  sendErr_ = "нет входа — отчёт не отправить, скопируйте его";
  serve();
  std::string before = readCrash();
  base::Json j = post(R"({"text": "x"})");
  EXPECT_EQ(j["sent"], false);
  EXPECT_EQ(j["error"], sendErr_);
  EXPECT_FALSE(j.contains("id"));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(j["report"], bugreport::Render(sent_[0]));
  EXPECT_NE(std::string(j["report"]).find("\nЖурнал (400 строк):\n"), std::string::npos);
  // A send that failed must not cost the user the crash lines.
  EXPECT_EQ(readCrash(), before);
}

TEST_F(BugRoute, WithoutASendHookOnlyTheText) {
  serve(false);
  base::Json j = post(R"({"text": "x"})");
  // Two members, sent and report: with no hook there is neither an id nor an error.
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["sent"], false);
  EXPECT_TRUE(std::string(j["report"]).starts_with("Jux route — отчёт о проблеме\n"));
  EXPECT_NE(readCrash(), "");
}

TEST(BuildBugReport, UnsetPartsAreSkipped) {
  BugDeps deps;
  deps.Version = "1";
  deps.Platform = "windows";
  BugRequest req;
  req.Text = "x";
  bugreport::Report r = BuildBugReport(base::Context::Background(), deps, req);
  EXPECT_TRUE(r.State.empty());
  EXPECT_TRUE(r.Logs.empty());
  EXPECT_TRUE(r.Doctor.empty());
  EXPECT_TRUE(r.Crash.empty());
  // The time is set even when every optional part is missing.
  EXPECT_FALSE(base::IsZero(r.At));
  EXPECT_EQ(r.Settings, "");

  // The hook is global to the process, so it is cleared right after the build, before the checks,
  // and cannot leak into another test.
  SettingsRevHook.store([] { return std::string("политика 7; ai 3"); });
  r = BuildBugReport(base::Context::Background(), deps, req);
  SettingsRevHook.store(nullptr);
  EXPECT_EQ(r.Settings, "политика 7; ai 3");
  EXPECT_NE(bugreport::Render(r).find("\nНастройки сайта: политика 7; ai 3\n"), std::string::npos);
}

}  // namespace
}  // namespace jux::apiserver
