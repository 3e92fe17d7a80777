/*
 * Checks probing, stored round-trip times, the spare path and the parked transports. The time
 * limits are driven by a manual clock, so both sides of a limit can be hit exactly without
 * sleeping. Log lines are compared through LogCapture, and a fake transport counts closes to show
 * who owned it at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/pathpolicy/fixture_test.h"
#include "internal/pathpolicy/pathpolicy.h"

namespace jux::pathpolicy {
namespace {

using ::testing::ElementsAre;

const base::Context bg;

TEST(Probe, RowsInOrderAndTheFirstError) {
  Profiles list = {vless("a"), vless("b"), vless("c"), vless("d")};
  LogCapture log;
  // Covers the possible rows: a and d answer, c fails with a text, and b has neither a time nor an
  // error.
  auto rows = Probe(bg, list, 4, [](const base::Context&, const core::Profile& p) {
    ProbeRow r;
    r.Name = p.Name;
    if (p.Name == "a" || p.Name == "d") r.RTT = 40;
    if (p.Name == "c") r.Error = "нет ответа";  // b: no error, but nothing measured
    return r;
  });
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < list.size(); i++) EXPECT_EQ(rows[i].Name, list[i].Name);
  // The text ends right after "b: " because that row has no error text; c has one but comes later
  // in the list.
  EXPECT_TRUE(log.Has("проверка пинга: ответили 2 из 4; первая ошибка — b: \n"));

  EXPECT_EQ(base::ToJSON(rows[0])->dump(), R"({"name":"a","ttfb":0,"status":0,"rtt":40})");
  EXPECT_EQ(base::ToJSON(rows[2])->dump(),
            R"({"name":"c","ttfb":0,"status":0,"error":"нет ответа"})");

  // With an empty list no task starts, so the null probe function is never called.
  EXPECT_TRUE(Probe(bg, {}, 4, nullptr).empty());
  EXPECT_TRUE(log.Has("проверка пинга: ответили 0 из 0\n"));
}

TEST(Probe, ParallelCount) {
  Profiles list = {vless("a"), vless("b"), vless("c"), vless("d"), vless("e"), vless("f")};
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0, most = 0;
  auto run = [&](int parallel, bool gather) {
    inflight = most = 0;
    Probe(bg, list, parallel, [&](const base::Context&, const core::Profile& p) {
      std::unique_lock lk(mu);
      // The highest number of probes seen inside at once. It never falls during a run, so once the
      // first wave is in, later probes pass the wait without stopping.
      most = std::max(most, ++inflight);
      cv.notify_all();
      // Each of the first wave waits until the whole wave is in.
      if (gather) cv.wait(lk, [&] { return most >= parallel; });
      // Unlocked while inflight is still raised and the slot still held, which gives a probe
      // beyond the limit a chance to enter and be counted.
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
      inflight--;
      return ProbeRow{.Name = p.Name, .RTT = 1};
    });
    return most;
  };
  EXPECT_EQ(run(0, false), 1);
  EXPECT_EQ(run(-2, false), 1);
  // Six profiles with three slots: fewer than three at once would leave the wait hanging, and a
  // fourth would raise the result to 4.
  EXPECT_EQ(run(3, true), 3);
}

TEST(ProbeMemory, FreshPerNetworkFor15Minutes) {
  base::ManualClock clock;
  ProbeMemory mem(clock);
  EXPECT_EQ(mem.Fresh("n"), nullptr);
  // Only a is kept: b has a time but also an error, and c was not measured.
  mem.Remember("n",
               {{.Name = "a", .RTT = 30}, {.Name = "b", .Error = "x", .RTT = 10}, {.Name = "c"}});
  auto got = mem.Fresh("n");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, (RTTs{{"a", 30}}));
  EXPECT_EQ(mem.Fresh("other"), nullptr);

  mem.Remember("m", {{.Name = "z", .RTT = 5}});
  EXPECT_EQ(*got, (RTTs{{"a", 30}}));  // a map handed out never changes
  EXPECT_EQ(mem.Fresh("n"), nullptr);
  // The limit is inclusive: at exactly 15 minutes the map is still served, one second later it is
  // not.
  clock.Advance(base::minutes(15));
  EXPECT_NE(mem.Fresh("m"), nullptr);
  clock.Advance(base::seconds(1));
  EXPECT_EQ(mem.Fresh("m"), nullptr);

  // Stored just now, yet nothing answered, so there is no usable map.
  mem.Remember("m", {{.Name = "z", .Error = "нет"}});
  EXPECT_EQ(mem.Fresh("m"), nullptr);
}

TEST(Standby, ChecksAtMostEvery10Minutes) {
  base::ManualClock clock;
  Standby s(clock);
  EXPECT_TRUE(s.Begin());
  EXPECT_FALSE(s.Begin());  // one is running
  s.End("a", "n");
  EXPECT_FALSE(s.Begin());
  clock.Advance(base::minutes(10));
  EXPECT_TRUE(s.Begin());
  s.Abort();
  // Abort ended the check, but the attempt begun at minute 10 still holds back the next one until
  // minute 20.
  EXPECT_FALSE(s.Begin());
}

TEST(Standby, TakeOnceInItsNetworkWhileFresh) {
  base::ManualClock clock;
  Standby s(clock);
  Profiles list = {vless(DE + " a"), vless(NL + " b"), vless(DE + " c")};
  auto never = [](const std::string&) { return false; };
  const std::string spare = NL + " b";
  LogCapture log;

  s.Put(spare, "n", clock.Now());
  clock.Advance(base::seconds(60));
  auto [p, ok] = s.Take("", list, "n", never, "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.Name, spare);
  EXPECT_TRUE(log.Has("запасной путь " + spare + " проверен 1m0s назад — сразу на него"));
  EXPECT_FALSE(s.Take("", list, "n", never, "").second);  // offered once

  // Each row breaks one condition of the accepted call above and leaves the others as they were,
  // so a refusal points to that condition.
  struct {
    const char* what;
    std::string current, net;
    base::Duration age;
    std::function<bool(const std::string&)> busy;
    std::string country;
  } refused[] = {
      {"another network", "", "m", base::minutes(1), never, ""},
      {"13 minutes old", "", "n", base::minutes(13), never, ""},
      {"the current path", spare, "n", base::minutes(1), never, ""},
      {"broken here", "", "n", base::minutes(1), [&](const std::string& n) { return n == spare; },
       ""},
      {"the wanted country has a path", "", "n", base::minutes(1), never, "DE"},
  };
  for (const auto& c : refused) {
    // Stored anew for each row, since a refusal also uses up the spare; otherwise the later rows
    // would be refused merely for an empty name.
    s.Put(spare, "n", clock.Now() - c.age);
    EXPECT_FALSE(s.Take(c.current, list, c.net, c.busy, c.country).second) << c.what;
  }

  // The wanted country's paths are all busy or current: the spare path serves.
  s.Put(spare, "n", clock.Now());
  auto deBusy = [&](const std::string& n) { return n == DE + " c"; };
  EXPECT_TRUE(s.Take(DE + " a", list, "n", deBusy, "DE").second);

  // The stored name is no longer in the list, so there is no profile to return even though it is
  // fresh.
  s.Put("gone", "n", clock.Now());
  EXPECT_FALSE(s.Take("", list, "n", never, "").second);
}

// Counts transports closed, not calls: a repeated Close on the same object adds nothing. The
// counter lives outside because the park frees a transport after closing it.
class fakeTransport : public transport::Transport {
 public:
  explicit fakeTransport(std::atomic<int>* closes) : closes_(closes) {}
  base::Status Close() override {
    if (!closed_.exchange(true)) (*closes_)++;
    return base::Ok();
  }
  base::Result<netio::ConnPtr> Dial(const base::Context&, std::string_view,
                                    std::string_view) override {
    return base::Fail(base::Error::New("нет"));
  }
  std::string Kind() const override { return "proxy"; }
  bool closed() const { return closed_; }

 private:
  std::atomic<int>* closes_;
  std::atomic<bool> closed_{false};
};

TEST(Warm, ParkTakeAndExpire) {
  base::ManualClock clock;
  std::atomic<int> closes{0};
  auto make = [&] { return std::make_unique<fakeTransport>(&closes); };
  LogCapture log;
  {
    Warm w(clock);
    // A closed transport is freed by the park, so what it closed is counted.
    w.Park("A", "k", make(), {});
    auto a2 = make();
    auto* a2p = a2.get();
    w.Park("A", "k", std::move(a2), {.OK = true, .Status = 204});
    EXPECT_EQ(closes.load(), 1);  // the first, at once
    // Peek leaves the entry parked, so it can still expire below.
    EXPECT_EQ(w.Peek("A", "k"), a2p);
    EXPECT_EQ(w.Peek("A", "other"), nullptr);

    w.Park("B", "k", make(), {});
    clock.Advance(base::seconds(9));
    EXPECT_EQ(closes.load(), 1);
    clock.Advance(base::seconds(1));  // A's first timer was stopped; the second and B's fire
    EXPECT_EQ(closes.load(), 3);
    // The timer removed the entry as well as closing it, so there is nothing left to take.
    EXPECT_FALSE(std::get<2>(w.Take("A", "k")));

    // A matching name with another key closes it and gives nothing.
    w.Park("C", "frag=true", make(), {});
    EXPECT_FALSE(std::get<2>(w.Take("C", "frag=false")));
    EXPECT_EQ(closes.load(), 4);

    // A match is handed over; everything else parked is closed.
    auto d = make();
    auto* dp = d.get();
    w.Park("D", "k", std::move(d), {.OK = true, .Status = 204});
    w.Park("E", "k", make(), {});
    // Take both hands over D and empties the park, so E is closed here rather than by its timer.
    auto [tr, res, ok] = w.Take("D", "k");
    ASSERT_TRUE(ok);
    EXPECT_EQ(tr.get(), dp);
    EXPECT_EQ(res.Status, 204);
    EXPECT_FALSE(dp->closed());
    EXPECT_EQ(closes.load(), 5);  // E's
    EXPECT_TRUE(log.Has("ядро \"D\" — из гонки, без повторного запуска и проверки"));
    clock.Advance(base::seconds(30));
    EXPECT_FALSE(dp->closed());  // its timer is stopped: the taker owns it

    w.Park("F", "k", make(), {});
  }
  EXPECT_EQ(closes.load(), 6);  // F closed with the park
  // No timer is left armed: each one fired or was stopped, F's by the destructor.
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace jux::pathpolicy
