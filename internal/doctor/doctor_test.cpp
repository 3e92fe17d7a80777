/*
 * Tests the runner directly on hand-built checks, and the fix handler through HTTP requests. The
 * runner tests compare the records or their JSON, key order included. In FixTest the handler's
 * callbacks read switches that the test sets before a request, and count fetches and repairs, so a
 * test can also prove that something did not happen. Each request is followed by a wait for the
 * handler's end signal before the test looks at those counters.
 */
#include "internal/doctor/doctor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "lib/base/chan.h"
#include "lib/netio/http_client.h"
#include "lib/netio/testing/raw_client.h"

namespace jux::doctor {
namespace {

using namespace std::chrono_literals;

// The result has no Action, so the fix handler does not relate it to a repair unless the test sets
// one.
Check pass(std::string id, std::string name, std::string detail = "") {
  Check c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Run = [detail](const base::Context&) { return Outcome{detail, {}}; };
  return c;
}

Check fail(std::string id, std::string name, std::string detail, std::string err) {
  Check c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Fix = "переподключить";
  c.Action = "reconnect";
  c.Reason = "no_network";
  // The text goes in as an argument, not as the format, so braces in it would be kept as they are.
  // Both strings are captured by value because the check outlives this call.
  c.Run = [detail, err](const base::Context&) { return Outcome{detail, base::Errorf("{}", err)}; };
  return c;
}

base::Json toJSON(const Report& r) { return base::ToJSON(r).value(); }

TEST(Run, NoChecksIsAllWell) {
  // Would fail if it ran, so an all-well report shows that Skip kept it out.
  Check skipped = fail("dns", "DNS", "", "нет");
  skipped.Skip = true;
  for (const auto& checks : {std::vector<Check>{}, std::vector<Check>{skipped}}) {
    // The qualifier matters: in a test body plain Run would find the member of testing::Test. The
    // limit of 0 s selects the default.
    Report r = doctor::Run(base::Context(), checks, 0s);
    base::Json j = toJSON(r);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // Compared in order, and without "problem", which is left out when empty.
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "findings", "summary", "epoch"}));
    EXPECT_TRUE(j["findings"].is_null());
    EXPECT_EQ(j["summary"], "Всё в порядке");
    EXPECT_EQ(j["epoch"], 0);
    EXPECT_TRUE(r.Broken().empty());
  }
  EXPECT_EQ(toJSON(Diagnose(base::Context(), {}, 42))["epoch"], 42);
}

TEST(Run, FindingsAndTheirDetail) {
  Check stop = fail("kill_switch", "Защита", "", "фильтры не стоят");
  stop.StopOnFail = true;
  // "dns" fails without StopOnFail, so the run goes on; "kill_switch" fails with it and ends the
  // run. The fourth check is not reached, which leaves three findings.
  std::vector<Check> checks = {
      pass("network", "Сеть", "Ethernet"),
      fail("dns", "DNS", "1.1.1.1", "не отвечает"),
      stop,
      pass("never", "Не дошло"),
  };
  Report r = doctor::Run(base::Context(), checks, 0s);
  ASSERT_EQ(r.Findings.size(), 3u);
  // The later failure of "kill_switch" does not replace the first one.
  EXPECT_EQ(r.Problem, "DNS");
  EXPECT_EQ(r.Summary, "DNS: 1.1.1.1: не отвечает");
  base::Json j = toJSON(r);
  for (auto& f : j["findings"]) {
    ASSERT_TRUE(f["tookMs"].is_number_integer());
    // The measured time varies from run to run; once its type is checked it is zeroed so that the
    // whole record can be compared as text.
    f["tookMs"] = 0;
  }
  // A passing finding carries no fix, action or reason keys.
  EXPECT_EQ(j["findings"][0].dump(),
            R"({"id":"network","name":"Сеть","ok":true,"detail":"Ethernet","tookMs":0})");
  EXPECT_EQ(j["findings"][1].dump(),
            R"({"id":"dns","name":"DNS","ok":false,"detail":"1.1.1.1: не отвечает",)"
            R"("fix":"переподключить","action":"reconnect","reason":"no_network","tookMs":0})");
  // With an empty detail there is no leading ": " before the error.
  EXPECT_EQ(j["findings"][2]["detail"], "фильтры не стоят");
  ASSERT_EQ(r.Broken().size(), 2u);
  EXPECT_EQ(r.Broken()[1].ID, "kill_switch");
  EXPECT_EQ(r.Find("Защита")->ID, "kill_switch");
  EXPECT_FALSE(r.Find("kill_switch").has_value()) << "Find looks up by Name";
  EXPECT_FALSE(r.Find("Не дошло").has_value());
}

TEST(Run, StopOnFailEndsTheRun) {
  Check second = fail("kill_switch", "Защита", "", "фильтры не стоят");
  second.StopOnFail = true;
  int thirdRan = 0;
  Check third = pass("dns", "DNS");
  // Counts its calls, so the test can tell a check that was not run from one that was merely not
  // reported.
  third.Run = [&](const base::Context&) {
    ++thirdRan;
    return Outcome{};
  };
  Report r = doctor::Run(base::Context(), {pass("network", "Сеть"), second, third}, 0s);
  ASSERT_EQ(r.Findings.size(), 2u);
  EXPECT_EQ(r.Findings.back().Name, "Защита");
  EXPECT_EQ(r.Summary, "Защита: фильтры не стоят");
  EXPECT_EQ(thirdRan, 0);
  // A passing check with StopOnFail does not stop it.
  second.Run = [](const base::Context&) { return Outcome{}; };
  r = doctor::Run(base::Context(), {pass("network", "Сеть"), second, third}, 0s);
  EXPECT_EQ(r.Findings.size(), 3u);
  EXPECT_EQ(r.Summary, "Всё в порядке");
}

// A check gets a context that ends at its limit, and the runner waits for it.
TEST(Run, ACheckThatOverrunsFailsWithItsOwnError) {
  Check slow;
  slow.Name = "Медленно";
  slow.Run = [](const base::Context& ctx) {
    ctx.WaitDone();
    return Outcome{"", ctx.Err()};
  };
  // The 20 ms apply to each check afresh: the first uses up its own, and the second still passes.
  Report r = doctor::Run(base::Context(), {slow, pass("after", "После")}, 20ms);
  ASSERT_EQ(r.Findings.size(), 2u);
  EXPECT_EQ(r.Findings[0].Detail, "context deadline exceeded");
  EXPECT_GE(r.Findings[0].TookMs, 20);
  EXPECT_TRUE(r.Findings[1].OK);
}

// A host whose one check follows a flag that the repair sets; the fix
// handler served on a real loopback server.
class FixTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is read back below to build the address.
  void SetUp() override {
    auto s = netio::Server::Bind("tcp", "127.0.0.1:0");
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    server_->Start([this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      {
        // The handler runs on the server's side while TheRepairOutlivesTheClient reads this
        // context from the test's thread, hence the lock.
        std::lock_guard lk(mu_);
        requestCtx_ = r.ctx;
      }
      HandleFix(
          w, r, [this] { return epoch_.load(); },
          [this](const base::Context&) {
            // Counts fetches: a request that gets past the refusals makes two, one before and one
            // after the repair decision.
            ++sourced_;
            std::vector<Check> out;
            Check net =
                healthy_ ? pass("network", "Сеть") : fail("network", "Сеть", "", "нет сети");
            out.push_back(net);
            Check other = otherBroken_ ? fail("dns", "DNS", "", "сломан") : pass("dns", "DNS");
            // Replaces the "reconnect" that fail() sets, so a broken DNS check is unrelated to
            // that repair but still counts in the full report.
            other.Action = "dns";
            out.push_back(other);
            return out;
          },
          [this](const std::string& a) { return allowAll_ || a != "reconnect"; },
          [this](const base::Context& ctx, const std::string& action) -> base::Status {
            ++repairs_;
            lastAction_ = action;
            if (onRepair_) onRepair_(ctx);
            // Tested before healthy_ is set, so a failed repair leaves the network check failing.
            if (repairErr_) return base::Fail(repairErr_);
            healthy_ = true;
            return base::Ok();
          },
          240s);
      // Sent after HandleFix has returned, so whoever receives it knows the callbacks are
      // finished.
      handled_.TrySend(true);
    });
    url_ = "http://" + server_->Addr().String() + "/api/doctor/fix";
  }

  struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
  };
  // Sends one request and waits until its handler has ended. A transport failure is recorded as a
  // test failure and returned as status 0.
  Reply post(const std::string& body, const std::string& method = "POST") {
    auto req = netio::Request::New(base::Context(), method, url_, body).value();
    auto resp = client_.Do(std::move(req));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return {};
    // Takes one signal per request, so a later wait is not satisfied by an earlier request's
    // signal.
    handled_.RecvFor(30s);
    return {resp->status, resp->header.Get("Content-Type"), resp->ReadBody().value()};
  }

  std::unique_ptr<netio::Server> server_;
  netio::Client client_;
  std::string url_;
  std::atomic<uint64_t> epoch_ = 7;
  std::atomic<bool> healthy_ = false, otherBroken_ = false, allowAll_ = true;
  std::atomic<int> sourced_ = 0, repairs_ = 0;
  std::string lastAction_;
  // Empty means that the repair succeeds.
  base::Error repairErr_;
  std::function<void(const base::Context&)> onRepair_;
  base::Chan<bool> handled_{8};
  std::mutex mu_;
  base::Context requestCtx_;
};

TEST_F(FixTest, Refusals) {
  struct Case {
    std::string name, method, body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "GET", "", 405, R"({"error":"нужен POST"})"},
      {"not JSON", "POST", "{", 400, R"({"error":"нужно действие"})"},
      {"not an object", "POST", "[]", 400, R"({"error":"нужно действие"})"},
      {"no action", "POST", R"({"epoch":7})", 400, R"({"error":"нужно действие"})"},
      {"action of another type", "POST", R"({"action":5})", 400, R"({"error":"нужно действие"})"},
      {"user", "POST", R"({"action":"user"})", 400,
       R"({"error":"это может сделать только человек"})"},
      {"stale epoch", "POST", R"({"action":"reconnect","epoch":3})", 409,
       R"({"epoch":7,"error":"состояние изменилось, проверьте заново"})"},
  };
  for (const auto& c : cases) {
    Reply r = post(c.body, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The wanted bodies are written without the newline that writeJSON adds.
    EXPECT_EQ(r.body, c.want + "\n") << c.name;
    EXPECT_EQ(r.contentType, "application/json") << c.name;
  }
  // From here the filter turns down "reconnect", the action that the stale-epoch case above got
  // through it.
  allowAll_ = false;
  Reply r = post(R"({"action":"reconnect"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"это может сделать только человек\"}\n");
  // Zero fetches show that each refusal came before the checks were asked for.
  EXPECT_EQ(sourced_, 0);
  EXPECT_EQ(repairs_, 0);
}

TEST_F(FixTest, PassingChecksSkipTheRepair) {
  healthy_ = true;
  // Epoch 0 and an absent epoch both pass without comparison, and 7 matches. The related list is
  // empty in all three: the healthy network check has no action, and the other one carries "dns".
  for (const char* body : {R"({"action":"reconnect","epoch":0})", R"({"action":"reconnect"})",
                           R"({"action":"nobody_names_it","epoch":7})"}) {
    Reply r = post(body);
    ASSERT_EQ(r.status, 200) << body;
    auto j = base::ParseJSON(r.body).value();
    EXPECT_EQ(j["fixed"], false);
    EXPECT_EQ(j["skipped"], true);
    EXPECT_EQ(j["report"]["epoch"], 7);
    EXPECT_EQ(j["report"]["findings"].size(), 2u);
    EXPECT_FALSE(j.contains("error"));
  }
  EXPECT_EQ(repairs_, 0);
  EXPECT_EQ(sourced_, 6) << "the checks are fetched before and after";
}

TEST_F(FixTest, ARepairAndTheFreshReport) {
  // The epoch moves during the repair: the report carries the new one.
  onRepair_ = [this](const base::Context&) { epoch_ = 8; };
  // Epoch 7 matches at the start and the network check fails, so the repair runs. It moves the
  // epoch to 8 and makes the second fetch pass.
  Reply r = post(R"({"action":"reconnect","epoch":7})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(lastAction_, "reconnect");
  auto j = base::ParseJSON(r.body).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // A successful repair has neither "error" nor "skipped".
  EXPECT_EQ(keys, (std::vector<std::string>{"fixed", "report"}));
  EXPECT_EQ(j["fixed"], true);
  EXPECT_EQ(j["report"]["epoch"], 8);
  EXPECT_EQ(j["report"]["summary"], "Всё в порядке");

  // Repaired, but another check fails: not fixed.
  healthy_ = false;
  otherBroken_ = true;
  // Sent without an epoch: the current one is 8 by now, so 7 would be answered with 409.
  j = base::ParseJSON(post(R"({"action":"reconnect"})").body).value();
  EXPECT_EQ(j["fixed"], false);
  EXPECT_EQ(j["report"]["problem"], "DNS");

  // The repair fails: 200 with its error and the state after the attempt.
  healthy_ = false;
  otherBroken_ = false;
  repairErr_ = base::Errorf("адаптер не поднялся");
  r = post(R"({"action":"reconnect"})");
  EXPECT_EQ(r.status, 200);
  j = base::ParseJSON(r.body).value();
  keys.clear();
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "fixed", "report"}));
  EXPECT_EQ(j["error"], "адаптер не поднялся");
  EXPECT_EQ(j["fixed"], false);
  EXPECT_EQ(j["report"]["summary"], "Сеть: нет сети");
}

// The client hangs up while the repair runs: the repair's context lives on,
// and the handler finishes its work.
TEST_F(FixTest, TheRepairOutlivesTheClient) {
  // These steer the order: the repair reports that it has begun, then blocks until the test has
  // seen the request's context end.
  base::Chan<bool> started(1), release(1);
  std::promise<bool> repairCtxDone;
  // Captures locals by reference, so the test must not return before the handler is done with
  // them.
  onRepair_ = [&](const base::Context& ctx) {
    started.Send(true);
    release.Recv();
    repairCtxDone.set_value(ctx.Done());
  };
  // post() would wait for the reply; a raw connection can be closed in the middle of the request.
  auto raw = netio::nettest::RawClient::Dial(server_->Addr().String());
  ASSERT_TRUE(raw);
  std::string body = R"({"action":"reconnect"})";
  ASSERT_TRUE(raw->Send("POST /api/doctor/fix HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  // Closing earlier could cut the request off before the repair had begun.
  ASSERT_TRUE(started.RecvFor(30s));
  raw->conn().Close();
  base::Context reqCtx;
  {
    // Copies the context out, so that the wait below does not hold the mutex.
    std::lock_guard lk(mu_);
    reqCtx = requestCtx_;
  }
  reqCtx.WaitDone();  // the server saw the client go
  release.Send(true);
  // False means that the repair's context was still live after the request's had ended.
  EXPECT_FALSE(repairCtxDone.get_future().get());
  ASSERT_TRUE(handled_.RecvFor(30s));
  // The second fetch took place with the client already gone.
  EXPECT_EQ(sourced_, 2);
  EXPECT_EQ(repairs_, 1);
}

}  // namespace
}  // namespace jux::doctor
