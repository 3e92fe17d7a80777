// probe's rows and order and run's choice of profile, over a stand-in engine
// that records what was started, checked and closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cmd/juxctl/juxctl.h"
#include "lib/base/text.h"

namespace jux::juxctl {
namespace {

using base::milliseconds;

// Sets just the name, protocol and transport; other fields keep their defaults. The name and the
// protocol are what the expected row lines print, and "vless" is the default so that most cases
// need a name alone.
core::Profile profile(std::string name, std::string protocol = "vless") {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = std::move(protocol);
  p.Transport = "tcp";
  return p;
}

probeRow row(std::string name, probe::Result r) { return {profile(std::move(name)), std::move(r)}; }

// A check that passes: no Err and status 204. The default handshake is where the 12 ms of the exit
// address line below comes from.
probe::Result works(base::Duration ttfb, base::Duration handshake = milliseconds(12)) {
  return {.Handshake = handshake, .TTFB = ttfb, .Status = 204};
}

// Working rows come first by rising time to the first byte, failed ones after them in the order
// given. B and C tie at 300 ms and have to stay B, C, so sorting must keep the order of equals. E
// took just 5 ms but with a 503, and its speed must not lift it above A.
TEST(JuxctlProbeRows, OrderAndLines) {
  std::vector<probeRow> rows = {
      row("A", {.Err = base::Error::New("probe: ядро не слушает SOCKS: connection refused")}),
      row("B", works(milliseconds(300))),
      row("C", works(milliseconds(300))),
      row("D", works(milliseconds(100))),
      row("E", {.TTFB = milliseconds(5), .Status = 503}),
  };
  sortRows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.Profile.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"D", "B", "C", "A", "E"}));

  // Lines are compared whole, so spaces count: the name fills 26 columns and one space follows.
  // The flag counts as two characters, which makes "🇩🇪 Германия (fast)" 18 wide with 8 of padding.
  // 99999 µs prints as 99 and 7900 µs as 7, cut and not rounded. The 32-character name becomes 25
  // characters plus "…", while an error keeps 90 characters before its "…".
  struct Case {
    const char* what;
    probeRow row;
    std::string line;
  } cases[] = {
      {"a 503 is an error with nothing after it",
       row("E", {.TTFB = milliseconds(5), .Status = 503}),
       "E                          vless     ошибка: "},
      {"milliseconds truncated and padded to four",
       row("🇩🇪 Германия (fast)", works(base::microseconds(99999), base::microseconds(7900))),
       "🇩🇪 Германия (fast)         vless     код 204  соединение    7 мс  ответ   99 мс"},
      {"wider numbers are not cut", row("slow", works(milliseconds(12345), milliseconds(1000))),
       "slow                       vless     код 204  соединение 1000 мс  ответ 12345 мс"},
      {"the exit address",
       [] {
         probeRow r = row("x", works(milliseconds(40)));
         r.Result.ExitIP = "203.0.113.7";
         return r;
       }(),
       "x                          vless     код 204  соединение   12 мс  ответ   40 мс  выход "
       "203.0.113.7"},
      {"a long error and a long name shortened",
       row("Нидерланды Амстердам резервный 2", {.Err = base::Error::New(std::string(91, 'e'))}),
       "Нидерланды Амстердам резе… vless     ошибка: " + std::string(90, 'e') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(rowLine(c.row), c.line) << c.what;
}

// A stand-in engine: checks answer from a table by profile name; every step
// is logged.
struct Stand {
  // Read with operator[], so a profile missing here answers a default Result instead of throwing.
  std::map<std::string, probe::Result> results;
  // Names whose start returns an error. They never become the running one, so they log a "start"
  // but no "check" or "close".
  std::set<std::string> failsToStart;
  std::vector<std::string> log;
  std::string running;  // the profile whose instance is open
  // Runs after the check is logged and before its result is returned, so a test can move a clock
  // in the middle of a check.
  std::function<void()> onCheck;
  // The blanks and the newline are there to be stripped: the row must hold the bare address.
  base::Result<std::string> exitIP = std::string(" 198.51.100.4\n");

  // The three functions and the engines' close function capture this, so a Stand has to outlive
  // its Runner and the engines started through it.
  Runner runner() {
    return {
        .start = [this](const core::Profile& p,
                        const core::EngineOptions& o) -> base::Result<std::unique_ptr<Engine>> {
          // Logged before the failure test, so an attempt that fails still shows in the log.
          log.push_back(fmt::format("start {} socks={} log={} routing={} iface={}", p.Name,
                                    o.SocksPort, o.LogLevel, o.UseProfileRouting, o.Iface));
          // Holds the rule of one instance at a time: running is empty again only after the
          // previous engine's close function has run.
          EXPECT_EQ(running, "") << "an instance still runs";
          if (failsToStart.contains(p.Name)) {
            return base::Fail(base::Error::New("core: ядро не запустилось: bad"));
          }
          running = p.Name;
          // The name is copied into the closure because p is a reference that need not last until
          // the engine is closed.
          return std::make_unique<Engine>([this, name = p.Name] {
            log.push_back("close " + name);
            running.clear();
          });
        },
        .check =
            [this](const base::Context& ctx, int64_t port, std::string_view url,
                   base::Duration limit) {
              log.push_back(
                  fmt::format("check {} port={} url={} limit={}s", running, port, url,
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
              // Calling an empty std::function would throw, and most tests set none.
              if (onCheck) onCheck();
              return results[running];
            },
        .exitIP =
            [this](const base::Context&, int64_t port, base::Duration) {
              log.push_back(fmt::format("exit-ip {} port={}", running, port));
              return exitIP;
            },
    };
  }
};

// The whole log is compared, which fixes the order: an instance is closed before the next one
// starts, and the exit address is asked for while the instance that passed its check is still
// open. "bad" gets a 503, so no exit-ip line follows; "broken" does not open, so there is nothing
// to check or close.
TEST(JuxctlProbeAll, OneAtATimeWithTheExitAddressAfterAWorkingCheck) {
  Stand s;
  s.results = {{"ok", works(milliseconds(20))}, {"bad", {.Status = 503}}};
  s.failsToStart = {"broken"};
  Runner r = s.runner();
  auto rows = probeAll(
      base::Context::Background(), {profile("ok"), profile("bad"), profile("broken")},
      {.target = "https://check.test/", .socks = 12080, .exitIP = true, .iface = "eth9"}, r);
  EXPECT_EQ(s.log, (std::vector<std::string>{
                       "start ok socks=12080 log=none routing=false iface=eth9",
                       "check ok port=12080 url=https://check.test/ limit=8s",
                       "exit-ip ok port=12080",
                       "close ok",
                       "start bad socks=12080 log=none routing=false iface=eth9",
                       "check bad port=12080 url=https://check.test/ limit=8s",
                       "close bad",
                       "start broken socks=12080 log=none routing=false iface=eth9",
                   }));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Result.ExitIP, "198.51.100.4");
  EXPECT_EQ(rows[1].Result.ExitIP, "");
  EXPECT_EQ(rows[2].Result.Err.Message(), "core: ядро не запустилось: bad");

  // A failed exit-address request leaves the row without one.
  Stand f;
  f.results = {{"ok", works(milliseconds(20))}};
  f.exitIP = base::Fail(base::Error::New("EOF"));
  // The assignment inside the call swaps the runner bound to s for one bound to f, and then passes
  // r itself.
  rows = probeAll(base::Context::Background(), {profile("ok")}, {.exitIP = true}, r = f.runner());
  EXPECT_TRUE(rows[0].Result.OK());
  EXPECT_EQ(rows[0].Result.ExitIP, "");
}

// The limit is 240 s and a check takes 100 s of the manual clock. a ends at 100, b at 200 and c,
// begun in time, at 300, so its result still counts. d and e come after the deadline and carry its
// error.
TEST(JuxctlProbeAll, TheRestGetTheContextsErrorOnceTimeIsOut) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(240), clock);
  Stand s;
  for (const char* n : {"a", "b", "c", "d", "e"}) s.results[n] = works(milliseconds(50));
  s.onCheck = [&] { clock.Advance(base::seconds(100)); };
  Runner r = s.runner();
  auto rows =
      probeAll(ctx, {profile("a"), profile("b"), profile("c"), profile("d"), profile("e")}, {}, r);
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < 3; i++) EXPECT_TRUE(rows[i].Result.OK()) << i;
  for (size_t i = 3; i < 5; i++) {
    EXPECT_TRUE(base::Is(rows[i].Result.Err, base::ErrDeadlineExceeded)) << i;
    EXPECT_EQ(rowLine(rows[i]), base::PadRight(rows[i].Profile.Name, 26) +
                                    " vless     ошибка: context deadline exceeded");
  }
  // Three starts for five profiles: no engine is opened once the time is up.
  EXPECT_EQ(std::count_if(s.log.begin(), s.log.end(),
                          [](const std::string& l) { return l.starts_with("start"); }),
            3);
}

// A given name is looked for first, as a part and ignoring case; then the last profile, which must
// match exactly; then the first of the list. "германия" fits both German profiles, and the earlier
// one is taken.
TEST(JuxctlPick, ByNameLastProfileOrFirst) {
  std::vector<core::Profile> ps = {profile("🇳🇱 Нидерланды"), profile("🇩🇪 Германия (fast)"),
                                   profile("🇩🇪 Германия (slow)")};
  Stand s;
  Runner r = s.runner();
  auto bg = base::Context::Background();
  struct Case {
    const char* what;
    std::string name;
    bool automatic;
    std::string last;
    std::string want;  // a name, or the error
  } cases[] = {
      {"a part of the name in another case", "германия", false, "", "🇩🇪 Германия (fast)"},
      {"the name wins over --auto", "(SLOW)", true, "", "🇩🇪 Германия (slow)"},
      {"a name found nowhere", "Франция", false, "", "подключение с именем \"Франция\" не найдено"},
      {"the last profile, exactly", "", false, "🇩🇪 Германия (slow)", "🇩🇪 Германия (slow)"},
      {"the last profile in another case is not it", "", false, "🇩🇪 германия (slow)",
       "🇳🇱 Нидерланды"},
      {"nothing stored", "", false, "", "🇳🇱 Нидерланды"},
  };
  for (const Case& c : cases) {
    auto got = pick(bg, ps, c.name, c.automatic, c.last, r);
    EXPECT_EQ(got ? got->Name : got.error().Message(), c.want) << c.what;
  }
  EXPECT_TRUE(s.log.empty()) << "no trial runs without --auto";
}

// "first" at 100 ms replaces "slow" at 300, and "tie" at an equal 100 does not replace "first".
// "broken" fails to start and is passed over without ending the search; "503" answers in 1 ms but
// does not count as working.
TEST(JuxctlPick, TheFastestTrialWinsOnlyWhenStrictlyFaster) {
  Stand s;
  s.results = {{"slow", works(milliseconds(300))},
               {"first", works(milliseconds(100))},
               {"tie", works(milliseconds(100))},
               {"dead", {.Err = base::Error::New("refused")}},
               {"503", {.TTFB = milliseconds(1), .Status = 503}}};
  s.failsToStart = {"broken"};
  Runner r = s.runner();
  auto got = fastest(base::Context::Background(),
                     {profile("slow"), profile("broken"), profile("first"), profile("tie"),
                      profile("dead"), profile("503")},
                     r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "first");
  // Port 12081 and the 6 s limit are chosen by fastest, as nothing here passes them in.
  EXPECT_EQ(s.log[0], "start slow socks=12081 log=none routing=false iface=");
  EXPECT_EQ(s.log[1], "check slow port=12081 url= limit=6s");

  Stand none;
  none.results = {{"dead", {.Err = base::Error::New("refused")}}};
  got = fastest(base::Context::Background(), {profile("dead")}, r = none.runner());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ни одно подключение не ответило");
}

}  // namespace
}  // namespace jux::juxctl
