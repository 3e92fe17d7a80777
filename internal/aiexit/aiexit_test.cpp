/*
 * Drives the exit with a clock moved by hand and in-memory nodes in place of real transports. The
 * fixture's Config callbacks count what happens to each node and record reports and log lines, and
 * the remote address of a connection tells which path carried the dial. Tasks run inline, so the
 * tests look at the results of ticks and retries right after moving the clock. Threads appear only
 * where a dial has to be still running while the test acts, and channels then tell when it has
 * reached the node.
 */
#include "internal/aiexit/aiexit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include <unistd.h>

#include "internal/tun/tunnel.h"
#include "lib/base/chan.h"
#include "lib/win/wintun.h"

namespace jux::aiexit {
namespace {

using namespace std::chrono_literals;

// A connection that only knows where it came from and whether it is closed.
struct FakeConn : netio::Conn {
  std::string from;
  // Shared, so that a test can still read the flag after the exit has closed and destroyed the
  // connection.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  explicit FakeConn(std::string f) : from(std::move(f)) {}
  base::Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  base::Status Close() override {
    *closed = true;
    return base::Ok();
  }
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  base::Status SetReadDeadline(base::Time) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::Time) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {}; }
  // The name of the path travels as the address; from() reads it back.
  netio::Addr RemoteAddr() const override { return {"tcp", from}; }
};

std::string from(const netio::Conn& c) { return c.RemoteAddr().address; }

// How one node behaves; the test changes it as it goes.
struct Node {
  bool openFails = false;
  bool checkOK = true;
  // Dial of the node's transport; by default a connection from the node.
  std::function<base::Result<netio::ConnPtr>(const base::Context&)> dial;
  // opens and dials count failed attempts as well, which lets a test prove that a node was not
  // even tried.
  int opens = 0, closes = 0, checks = 0, dials = 0;
};

struct FakeTransport : transport::Transport {
  std::string name;
  // Points into the fixture's map; std::map keeps its elements in place when others are added.
  Node* node;
  std::mutex* mu;
  base::Status Close() override {
    std::lock_guard lk(*mu);
    node->closes++;
    return base::Ok();
  }
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view,
                                    std::string_view) override {
    std::function<base::Result<netio::ConnPtr>(const base::Context&)> d;
    {
      std::lock_guard lk(*mu);
      node->dials++;
      // Copied out and called without the lock: a handler may block until the test releases it,
      // and other threads need the same mutex for reports and logs.
      d = node->dial;
    }
    if (d) return d(ctx);
    return netio::ConnPtr(new FakeConn(name));
  }
  std::string Kind() const override { return "proxy"; }
};

// A profile that Quiet lets through. Name and address both follow from the argument, "a" giving
// "a.example", so two different names make two different nodes until a test says otherwise.
core::Profile profile(std::string name) {
  core::Profile p;
  p.Name = name;
  p.Address = name + ".example";
  p.Protocol = "vless";
  p.Outbound.text = R"({"tag":"proxy"})";
  return p;
}

class AIExit : public ::testing::Test {
 protected:
  base::ManualClock clock;
  std::mutex mu;
  std::map<std::string, Node> nodes;
  std::vector<std::string> logs, reports, opened;
  int retries = 0;
  bool mainUp = true;
  std::function<void()> onRetry;
  // Declared after the members that config() refers to: they are built before the exit and
  // destroyed after it.
  std::shared_ptr<Exit> exit = New(config());

  Config config() {
    Config c;
    c.Clock = &clock;
    c.Go = [](std::function<void()> fn) { fn(); };  // tasks run inline: the clock drives everything
    c.Open = [this](const core::Profile& p) -> base::Result<transport::TransportPtr> {
      std::lock_guard lk(mu);
      // A node no test has touched is created here with its defaults, so it opens and passes its
      // check.
      Node& n = nodes[p.Name];
      n.opens++;
      opened.push_back(p.Name);
      if (n.openFails) return base::Fail(base::Error::New("dial tcp: connection refused"));
      auto t = std::make_unique<FakeTransport>();
      t->name = p.Name;
      t->node = &n;
      t->mu = &mu;
      return transport::TransportPtr(std::move(t));
    };
    c.Check = [this](const base::Context&, const core::Profile& p, transport::Transport& t) {
      // The transport handed to the check must belong to the profile handed along with it.
      EXPECT_EQ(p.Name, static_cast<FakeTransport&>(t).name);
      std::lock_guard lk(mu);
      Node& n = nodes[static_cast<FakeTransport&>(t).name];
      n.checks++;
      transport::Result r;
      r.OK = n.checkOK;
      // The text contains "timeout", so errKind turns it into the words for an expired time.
      if (!r.OK) r.Err = base::Error::New("health: timeout");
      return r;
    };
    c.Main = [this]() -> tun::DialerPtr {
      // Without a main dialer, a dial that cannot use the exit ends in ErrNoTunnel.
      if (!mainUp) return nullptr;
      return tun::DialerFunc([](const base::Context&, std::string_view,
                                std::string_view) -> base::Result<netio::ConnPtr> {
        return netio::ConnPtr(new FakeConn("main"));
      });
    };
    c.Report = [this](const core::Profile& p, const base::Error& err) {
      std::lock_guard lk(mu);
      reports.push_back(p.Name + ": " + (err ? err.Message() : ""));
    };
    c.Retry = [this] {
      retries++;
      // Stands in for the owner: a test sets it to run a setup, otherwise the request is only
      // counted.
      if (onRetry) onRetry();
    };
    c.Logf = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
    };
    return c;
  }

  // Gives the name of the path that answered, or the error text if none did. The connection is
  // destroyed on return, so nothing from one call lives into the next.
  std::string dial(const base::Context& ctx = base::Context::Background()) {
    auto c = exit->Dial(ctx, "tcp", "chat.example:443");
    return c ? from(**c) : c.error().Message();
  }
  // The lock covers only the lookup. The reference stays valid afterwards, and tests change the
  // node through it between steps.
  Node& node(const std::string& name) {
    std::lock_guard lk(mu);
    return nodes[name];
  }
  std::string lastLog() {
    std::lock_guard lk(mu);
    return logs.empty() ? "" : logs.back();
  }
};

const std::vector<std::string> kDomains = {"openai.com", "chatgpt.com"};

TEST(AIExitProfiles, QuietAndSameNode) {
  // One profile for each reason to be dropped: AWG, hysteria as protocol, hysteria as transport,
  // and an empty outbound.
  auto awg = profile("awg");
  awg.AWG = std::make_shared<core::AWGConfig>();
  auto hy = profile("hy");
  hy.Protocol = "hysteria2";
  auto hyt = profile("hyt");
  hyt.Transport = "hysteria";
  auto bare = profile("bare");
  bare.Outbound = {};
  // The two good profiles stand between the bad ones, so the result also shows that order is kept.
  auto q = Quiet({awg, profile("a"), hy, hyt, bare, profile("b")});
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Name, "a");
  EXPECT_EQ(q[1].Name, "b");

  auto a = profile("a"), b = profile("b");
  EXPECT_TRUE(SameNode(a, a));
  EXPECT_FALSE(SameNode(a, b));
  // The names still differ, so only the address can make them the same node.
  b.Address = a.Address;
  EXPECT_TRUE(SameNode(a, b));
  auto c = profile("c"), d = profile("d");
  // Names and addresses differ here, so the shared id alone decides.
  c.NodeID = d.NodeID = "n1";
  EXPECT_TRUE(SameNode(c, d));
  // Two empty ids are equal as strings but must not count as a match.
  c.NodeID = d.NodeID = "";
  EXPECT_FALSE(SameNode(c, d));
}

// One text for each branch, with a typed error and an empty one besides; unknown texts fall
// through to the general answer.
TEST(AIExitProfiles, ErrKind) {
  EXPECT_EQ(errKind(base::Error()), "нет ответа");
  EXPECT_EQ(errKind(base::ErrDeadlineExceeded), "истекло время");
  EXPECT_EQ(errKind(base::Error::New("read: i/o timeout")), "истекло время");
  EXPECT_EQ(errKind(base::Error::New("connect: connection refused")), "отказ");
  EXPECT_EQ(errKind(base::Error::New("lookup x: no such host")), "имя не разрешилось");
  EXPECT_EQ(errKind(base::Error::New("имя не найдено")), "имя не разрешилось");
  EXPECT_EQ(errKind(base::Error::New("reset by peer")), "ошибка соединения");
}

TEST_F(AIExit, SetupTakesTheFirstCandidateThatOpensAndPassesItsCheck) {
  // Each candidate meets a different end: "a" fails to open, "b" opens but fails its check, and
  // "c" is left to serve.
  node("a").openFails = true;
  node("b").checkOK = false;
  EXPECT_TRUE(
      exit->Setup({profile("a"), profile("b"), profile("c")}, kDomains, false, "подключение"));
  EXPECT_EQ(exit->Status(), "c");
  EXPECT_EQ(node("b").closes, 1);  // the failed check's transport is closed
  EXPECT_EQ(reports,
            (std::vector<std::string>{"a: dial tcp: connection refused", "b: health: timeout"}));
  EXPECT_EQ(lastLog(), "второй выход поднят: нейросети через c (подключение)");
  EXPECT_EQ(dial(), "c");
  ASSERT_TRUE(exit->matcher());
  // A listed domain covers its subdomains as well.
  EXPECT_TRUE(exit->matcher()->MatchDomain("api.openai.com"));
  EXPECT_FALSE(exit->matcher()->MatchDomain("example.com"));

  exit->Close("туннель снят");
  EXPECT_EQ(node("c").closes, 1);
  EXPECT_EQ(lastLog(), "второй выход снят: туннель снят");
  // The closed exit object still accepts dials and passes them on.
  EXPECT_EQ(dial(), "main");
  exit->Close("again");  // a closed exit logs nothing
  EXPECT_EQ(lastLog(), "второй выход снят: туннель снят");
  // With both paths gone the caller gets the error itself.
  mainUp = false;
  EXPECT_EQ(dial(), "aiexit: туннель не поднят");
}

TEST_F(AIExit, SetupWithoutDomainsOrCandidatesClosesAndArmsNoRetry) {
  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  // An empty domain list closes a working exit, although its candidate is still good.
  EXPECT_FALSE(exit->Setup({profile("a")}, {}, false, "смена пути"));
  EXPECT_EQ(node("a").closes, 1);
  EXPECT_EQ(exit->Status(), "");
  // A list with only unsuitable profiles counts as no candidates, so the node must not be opened
  // at all.
  auto hy = profile("h");
  hy.Protocol = "hysteria";
  EXPECT_FALSE(exit->Setup({hy}, kDomains, false, "смена пути"));
  // Five times RetryAfter, long enough for a retry armed by either failed setup to show.
  clock.Advance(10min);
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(node("h").opens, 0);
}

TEST_F(AIExit, KeepsTheOpenExitUnlessForced) {
  ASSERT_TRUE(exit->Setup({profile("a"), profile("b")}, kDomains, false, "подключение"));
  auto m1 = exit->matcher();
  // Only the order changed: kept, same matcher.
  EXPECT_TRUE(exit->Setup({profile("b"), profile("a")}, kDomains, false, "смена пути"));
  EXPECT_EQ(node("a").opens, 1);
  // "b" now stands first, yet the open exit on "a" is preferred to a better place in the list.
  EXPECT_EQ(node("b").opens, 0);
  EXPECT_EQ(exit->matcher(), m1);
  // Other domains: a new matcher, the exit still kept.
  EXPECT_TRUE(exit->Setup({profile("b"), profile("a")}, {"claude.ai"}, false, "смена пути"));
  EXPECT_NE(exit->matcher(), m1);
  EXPECT_TRUE(exit->matcher()->MatchDomain("claude.ai"));
  EXPECT_EQ(exit->Status(), "a");

  // Down stays down through a kept setup; a forced one reopens and clears it.
  node("a").dial = [](const base::Context&) -> base::Result<netio::ConnPtr> {
    return base::Fail(base::Error::New("connection refused"));
  };
  // The failed dial marks the exit down, which the next two setups treat differently.
  EXPECT_EQ(dial(), "main");
  EXPECT_TRUE(exit->Down());
  // An unforced setup returns early because "a" is still a candidate, so down_ is not touched.
  EXPECT_TRUE(exit->Setup({profile("a")}, {"claude.ai"}, false, "смена пути"));
  EXPECT_TRUE(exit->Down());
  EXPECT_EQ(exit->Status(), "");
  node("a").dial = nullptr;
  EXPECT_TRUE(exit->Setup({profile("a")}, {"claude.ai"}, true, "повтор"));
  EXPECT_FALSE(exit->Down());
  // The first setup and the forced one; the kept setups in between opened nothing.
  EXPECT_EQ(node("a").opens, 2);
  EXPECT_EQ(node("a").closes, 1);  // the replaced transport
  EXPECT_EQ(dial(), "a");
}

TEST_F(AIExit, FailedDialFallsBackAndMarksDownOnce) {
  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  node("a").dial = [](const base::Context&) -> base::Result<netio::ConnPtr> {
    return base::Fail(base::Error::New("connect: connection refused"));
  };
  EXPECT_EQ(dial(), "main");
  EXPECT_TRUE(exit->Down());
  EXPECT_EQ(exit->Status(), "");
  EXPECT_EQ(
      lastLog(),
      "второй выход a не отвечает (отказ) — нейросети через основной путь, повтор через 2m0s");
  EXPECT_EQ(reports, std::vector<std::string>{"a: connect: connection refused"});
  // While down, dials go straight to the main path.
  EXPECT_EQ(dial(), "main");
  // The second dial did not reach the node, or this would be 2.
  EXPECT_EQ(node("a").dials, 1);
  EXPECT_EQ(reports.size(), 1u);
  // After RetryAfter the exit is tried again.
  node("a").dial = nullptr;
  clock.Advance(2min + 1s);
  EXPECT_EQ(dial(), "a");
}

// Two dials are inside the node at once and fail a minute apart. The first failure sets the end of
// down, and the second must leave it alone.
TEST_F(AIExit, FailureArrivingWhileDownNeitherExtendsNorLogs) {
  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  // Each dial reports its arrival through entered, then waits on its own release channel, so the
  // test chooses which one fails and when.
  base::Chan<int> entered(2), release1(1), release2(1);
  std::atomic<int> calls{0};
  node("a").dial = [&](const base::Context&) -> base::Result<netio::ConnPtr> {
    int n = ++calls;
    entered.Send(n);
    (n == 1 ? release1 : release2).Recv();
    return base::Fail(base::Error::New("connection refused"));
  };
  std::string first, second;
  std::thread t1([&] { first = dial(); });
  // The first dial is known to be inside before the second thread starts, which ties call 1 to
  // first and call 2 to second.
  entered.Recv();
  std::thread t2([&] { second = dial(); });
  entered.Recv();
  release1.Send(1);
  t1.join();
  clock.Advance(1min);
  // This failure arrives at 1:00, while the exit is down until 2:00.
  release2.Send(1);
  t2.join();
  EXPECT_EQ(first, "main");
  EXPECT_EQ(second, "main");
  EXPECT_EQ(reports.size(), 1u);
  // The clock now stands at 2:01. Had the second failure moved the end, it would be 3:00 and the
  // exit still down.
  clock.Advance(1min + 1s);  // two minutes after the first failure, not the second
  EXPECT_FALSE(exit->Down());
}

TEST_F(AIExit, CancelledCallerDoesNotMarkDown) {
  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  // Fails with the context's own error, as a dial does when its caller has gone.
  node("a").dial = [](const base::Context& ctx) -> base::Result<netio::ConnPtr> {
    return base::Fail(ctx.Err());
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the dial starts, so the caller's context is done when the exit judges the
  // failure. The fake main path ignores the context and still answers.
  cancel();
  EXPECT_EQ(dial(ctx), "main");
  EXPECT_FALSE(exit->Down());
  EXPECT_TRUE(reports.empty());
}

TEST_F(AIExit, DialTimeout) {
  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  // A dial still running at the limit is cancelled and counts with its own error.
  base::Chan<int> entered(1), release(1);
  node("a").dial = [&](const base::Context& ctx) -> base::Result<netio::ConnPtr> {
    // Tells the test that the dial is under way. The exit arms its limit before calling the node,
    // so the timer exists by the time the clock moves.
    entered.Send(1);
    ctx.WaitDone();
    return base::Fail(base::Error::New("proxy: dial aborted").Wrap(ctx.Err()));
  };
  std::string got;
  std::thread t([&] { got = dial(); });
  entered.Recv();
  clock.Advance(3s);
  t.join();
  EXPECT_EQ(got, "main");
  // The text ends in "context canceled", not in a deadline error, because the limit works by
  // cancelling a context that has no deadline.
  EXPECT_EQ(reports, std::vector<std::string>{"a: proxy: dial aborted: context canceled"});

  // A dial that succeeds after the limit is closed and counts as a timeout.
  clock.Advance(2min + 1s);
  // The first failure came at 0:03 and set the end of down to 2:03. The clock now stands at 2:04,
  // so the next dial tries the exit again.
  auto conn = std::make_shared<std::atomic<bool>>(false);
  node("a").dial = [&](const base::Context&) -> base::Result<netio::ConnPtr> {
    entered.Send(1);
    release.Recv();
    auto c = new FakeConn("a");
    // The flag is taken before the connection is handed over, because the exit closes and destroys
    // it out of the test's sight.
    conn = c->closed;
    return netio::ConnPtr(c);
  };
  std::thread t2([&] { got = dial(); });
  entered.Recv();
  clock.Advance(3s);
  // Released only after the limit has fired, so the node's success comes too late for certain.
  release.Send(1);
  t2.join();
  EXPECT_EQ(got, "main");
  EXPECT_TRUE(conn->load());
  // The node returned no error, so the timeout named here is the one the exit supplied.
  EXPECT_EQ(lastLog(),
            "второй выход a не отвечает (истекло время) — нейросети через основной путь, повтор "
            "через 2m0s");
}

TEST_F(AIExit, ClosingTheConnectionEndsItsDialContext) {
  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  base::Context seen;
  node("a").dial = [&](const base::Context& ctx) -> base::Result<netio::ConnPtr> {
    // Keeps a handle on the dial's context, to watch it after the dial has returned.
    seen = ctx;
    return netio::ConnPtr(new FakeConn("a"));
  };
  auto c = exit->Dial(base::Context::Background(), "tcp", "chat.example:443");
  ASSERT_TRUE(c);
  // Well past the 3 s limit: a timer left running after the dial would have cancelled the context
  // by now.
  clock.Advance(10s);  // the dial limit has passed, the connection lives on
  EXPECT_FALSE(seen.Done());
  (*c)->Close();
  EXPECT_TRUE(seen.Done());
}

TEST_F(AIExit, WatchChecksOnlyAUsedExitAndAsksForRetriesOnceDownExpires) {
  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  EXPECT_EQ(node("a").checks, 1);  // the setup's own check
  // Several periods pass. The extra second keeps later dials off the instant of a tick.
  clock.Advance(6min + 1s);
  EXPECT_EQ(node("a").checks, 1);  // never dialled: no check

  // This dial is at most one period old at the next tick, so that tick runs a check.
  EXPECT_EQ(dial(), "a");
  clock.Advance(2min);
  EXPECT_EQ(node("a").checks, 2);
  clock.Advance(2min);  // last use more than a period ago
  EXPECT_EQ(node("a").checks, 2);

  EXPECT_EQ(dial(), "a");
  // The recent dial makes the next tick check, and this time the check itself marks the exit down,
  // without any failed dial.
  node("a").checkOK = false;
  clock.Advance(2min);
  EXPECT_EQ(node("a").checks, 3);
  EXPECT_TRUE(exit->Down());
  EXPECT_EQ(reports, std::vector<std::string>{"a: health: timeout"});
  // Marking down asks for nothing by itself; the request waits for a tick after the end of down.
  EXPECT_EQ(retries, 0);
  clock.Advance(2min);  // the tick at the end of down: still not after it
  clock.Advance(2min);
  EXPECT_GE(retries, 1);
  int before = retries;
  clock.Advance(2min);
  EXPECT_EQ(retries, before + 1);  // every tick while expired

  // The retry's forced setup reopens the exit; the watch goes on.
  node("a").checkOK = true;
  // Runs inline, so the whole setup happens inside a tick. The watch has re-armed before that and
  // carries on with the new transport.
  onRetry = [this] { exit->Setup({profile("a")}, kDomains, true, "повтор"); };
  clock.Advance(2min);
  EXPECT_FALSE(exit->Down());
  EXPECT_EQ(exit->Status(), "a");
  EXPECT_EQ(node("a").opens, 2);
}

// A manual clock that remembers every timer it made.
class TimerRoll : public base::Clock {
 public:
  base::Time Now() override { return inner.Now(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    auto t = inner.AfterFunc(d, std::move(fn));
    std::lock_guard lk(mu);
    made.push_back(t);
    return t;
  }
  // Counts the timers that somebody still holds, whether or not they have fired.
  size_t alive() {
    std::lock_guard lk(mu);
    return std::count_if(made.begin(), made.end(), [](const auto& w) { return !w.expired(); });
  }
  base::ManualClock inner;
  std::mutex mu;
  // Weak, so that the record itself does not keep the timers alive and spoil the count.
  std::vector<std::weak_ptr<base::Timer>> made;
};

// Each watch of an open exit ends with the exit: nothing keeps its timer
// once the exit is closed and gone, after ticks and after the last one.
TEST_F(AIExit, ClosedExitLeavesNoWatchBehind) {
  // A second exit on its own clock, sharing the fixture's nodes and callbacks. It is held only by
  // e, so resetting e really ends it.
  TimerRoll roll;
  Config c = config();
  c.Clock = &roll;
  auto e = New(c);
  ASSERT_TRUE(e->Setup({profile("a")}, kDomains, false, "подключение"));
  (void)e->Dial(base::Context::Background(), "tcp", "chat.example:443");
  roll.inner.Advance(2min);  // a tick: the watch re-arms
  e->Close("туннель снят");
  // A second round after the close needs a new watch, so the count covers one watch that has
  // ticked and one that has not.
  ASSERT_TRUE(e->Setup({profile("a")}, kDomains, false, "подключение"));
  e->Close("туннель снят");
  e.reset();
  // Covers the timer of the dial limit as well, since it came from the same clock.
  EXPECT_EQ(roll.alive(), 0u);
}

TEST_F(AIExit, WatchSkipsChecksWhileAsleep) {
  bool awake = false;
  Config c = config();
  c.Awake = [&] { return awake; };
  // Replaces the fixture's exit, so that dial() goes through the one with Awake set.
  exit = New(c);
  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  EXPECT_EQ(dial(), "a");
  clock.Advance(2min);
  // The exit was used within the period, so only Awake can have held the check back. The one
  // counted is the setup's own, which does not ask Awake.
  EXPECT_EQ(node("a").checks, 1);
  awake = true;
  // Dialled again, because by the next tick the first use would be more than a period old and the
  // check would be skipped for that reason instead.
  EXPECT_EQ(dial(), "a");
  clock.Advance(2min);
  EXPECT_EQ(node("a").checks, 2);
}

TEST_F(AIExit, FailedSetupRetriesEvenAfterALaterSetupOpened) {
  node("a").openFails = true;
  EXPECT_FALSE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  EXPECT_EQ(
      lastLog(),
      "второй выход: не поднялся (подключение) — нейросети через основной путь, повтор через 2m0s");
  EXPECT_EQ(dial(), "main");
  // A second failure does not arm a second retry.
  EXPECT_FALSE(exit->Setup({profile("a")}, kDomains, false, "смена пути"));
  // The retry armed by the second failure is still pending when this setup succeeds, and success
  // does not cancel it.
  node("a").openFails = false;
  EXPECT_TRUE(exit->Setup({profile("a")}, kDomains, false, "смена пути"));
  onRetry = [this] { exit->Setup({profile("a")}, kDomains, true, "повтор"); };
  clock.Advance(2min);
  // One request for two failures: the second failed setup replaced the first one's timer.
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(node("a").opens, 4);  // two failed, one opened, one forced reopen
  EXPECT_EQ(lastLog(), "второй выход поднят: нейросети через a (повтор)");
  // The forced setup succeeded and armed nothing, and the exit is not down, so neither the timer
  // nor the ticks ask again.
  clock.Advance(10min);
  EXPECT_EQ(retries, 1);
}

TEST_F(AIExit, ApplyHandsTheTunnelTheMatcherAndTheExit) {
  // Keeps what it was last given and counts the calls, so that being handed nulls differs from not
  // being called.
  struct Setter : AISetter {
    tun::SplitterPtr match;
    tun::DialerPtr d;
    int calls = 0;
    void SetAI(tun::SplitterPtr m, tun::DialerPtr dd) override {
      match = std::move(m);
      d = std::move(dd);
      calls++;
    }
  } t;
  exit->Apply(nullptr);
  // The exit is still closed: the setter is called all the same, with both nulls, which turns the
  // route off.
  exit->Apply(&t);
  EXPECT_EQ(t.calls, 1);
  EXPECT_FALSE(t.match);
  EXPECT_FALSE(t.d);
  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  exit->Apply(&t);
  ASSERT_TRUE(t.match);
  ASSERT_TRUE(t.d);
  // Dialling through the handed-over pointer shows that it is the exit itself, with its transport
  // in use.
  auto c = t.d->Dial(base::Context::Background(), "tcp", "chat.example:443");
  ASSERT_TRUE(c);
  EXPECT_EQ(from(**c), "a");
  exit->Close("");
  exit->Apply(&t);
  EXPECT_FALSE(t.match);
  EXPECT_FALSE(t.d);
}

// The same hand-over with a real tunnel on an in-memory adapter, asking the tunnel which dialer it
// would pick for an address.
TEST_F(AIExit, ApplyRoutesTheTunnelsAIAddressesThroughTheExit) {
  win::MemoryWintun wintun;
  tun::Config cfg;
  // The process id keeps the name different between test processes that run at the same time.
  cfg.Name = "jai" + std::to_string(getpid());
  cfg.Wintun = &wintun;
  cfg.Clock = &clock;
  auto node = tun::DialerFunc(
      [](const base::Context&, std::string_view, std::string_view) -> base::Result<netio::ConnPtr> {
        return netio::ConnPtr(new FakeConn("node"));
      });
  auto started = tun::Tunnel::Start(base::Context(), node, cfg);
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<tun::Tunnel> t = *started;
  // The source is fixed, so only the destination can change the tunnel's choice.
  auto id = [](const char* dst) {
    return tun::EndpointID{*base::ParseAddrPort("198.18.0.1:50000"), *base::ParseAddrPort(dst)};
  };

  ASSERT_TRUE(exit->Setup({profile("a")}, kDomains, false, "подключение"));
  // The matcher was built from domains; Learn adds the address that the tunnel will look up. The
  // clock does not move in this test, so the 5 min do not run out.
  exit->matcher()->Learn({*base::ParseAddr("203.0.113.7")}, 5min);
  exit->Apply(t);
  auto c = t->dialerFor("tcp", id("203.0.113.7:443"));
  // Compared as pointers to the Dialer base, the type that the tunnel holds.
  EXPECT_EQ(c.d.get(), static_cast<tun::Dialer*>(exit.get()));
  EXPECT_TRUE(c.alternative);
  // An address that was not learned stays on the node given at the start.
  EXPECT_EQ(t->dialerFor("tcp", id("192.0.2.1:443")).d, node);

  exit->Close("");
  exit->Apply(t);
  // The same learned address goes back to the node, because the second Apply took the matcher
  // away.
  EXPECT_EQ(t->dialerFor("tcp", id("203.0.113.7:443")).d, node);
  exit->Apply(std::shared_ptr<tun::Tunnel>());  // no tunnel: nothing happens
  EXPECT_TRUE(t->Close());
}

}  // namespace
}  // namespace jux::aiexit
