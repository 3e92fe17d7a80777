/*
 * Checks the limit on reloads, the comparison of old and fresh paths, and the report of dead
 * servers against a scripted site. Latches make concurrent calls overlap for certain, and a manual
 * clock drives the 120-second limit. The reload stamp belongs to the whole process, so tests that
 * call ReloadNew reset it first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/account/fixture_test.h"
#include "internal/api/testing/endpoints.h"
#include "internal/pathpolicy/fixture_test.h"
#include "internal/pathpolicy/pathpolicy.h"

namespace jux::pathpolicy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Context replaceBg;

// Resets on both sides, because a stamp left by one test could make ReloadNew refuse in another
// before it ever calls the reload function.
class ReloadNewTest : public ::testing::Test {
 protected:
  void SetUp() override { resetReloadStamp(); }
  void TearDown() override { resetReloadStamp(); }
  base::ManualClock clock_;
};

TEST_F(ReloadNewTest, OneReloadForConcurrentCallers) {
  Profiles old = {vless("a")};
  std::atomic<int> reloads{0};
  // The first latch tells that the reload has begun, the second keeps it from ending, so the next
  // call surely falls in between.
  std::latch entered(1), release(1);
  ReloadFunc slow = [&](const base::Context&) -> base::Result<Profiles> {
    reloads++;
    entered.count_down();
    release.wait();
    return Profiles{vless("a"), vless("b")};
  };
  std::pair<Profiles, bool> first;
  std::thread t([&] { first = ReloadNew(replaceBg, old, slow, clock_); });
  entered.wait();
  // Refused at once rather than made to wait. Were it let through, it would block on release,
  // which is counted down only afterwards.
  EXPECT_FALSE(ReloadNew(replaceBg, old, slow, clock_).second);  // while the first one reloads
  release.count_down();
  t.join();
  ASSERT_TRUE(first.second);
  // Path a was already in the old list, so only b is new.
  EXPECT_THAT(names(first.first), ElementsAre("b"));
  EXPECT_EQ(reloads.load(), 1);

  // Many at the same moment: still one.
  clock_.Advance(base::seconds(120));
  reloads = 0;
  ReloadFunc quick = [&](const base::Context&) -> base::Result<Profiles> {
    reloads++;
    return old;
  };
  // Lines up the eight callers so that they reach the stamp close together. Each gets false in
  // either case, so the reload count is what tells them apart.
  std::latch start(8);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      EXPECT_FALSE(ReloadNew(replaceBg, old, quick, clock_).second);  // nothing new
    });
  }
  // Destroying the jthreads joins them, so the count is final before it is read.
  callers.clear();
  EXPECT_EQ(reloads.load(), 1);
}

TEST_F(ReloadNewTest, AFailedReloadAlsoWaits120s) {
  LogCapture log;
  int reloads = 0;
  ReloadFunc failing = [&](const base::Context&) -> base::Result<Profiles> {
    reloads++;
    return base::Fail(base::Error::New("kill switch закрывает сайт"));
  };
  EXPECT_FALSE(ReloadNew(replaceBg, {}, failing, clock_).second);
  EXPECT_TRUE(log.Has(
      "ни один путь не ответил, свежую подписку взять не вышло: kill switch закрывает сайт"));
  // At 119 seconds the failed reload still blocks the next one; at 120 the age is no longer below
  // the limit and the call goes through.
  clock_.Advance(base::seconds(119));
  EXPECT_FALSE(ReloadNew(replaceBg, {}, failing, clock_).second);
  EXPECT_EQ(reloads, 1);
  clock_.Advance(base::seconds(1));
  EXPECT_FALSE(ReloadNew(replaceBg, {}, failing, clock_).second);
  EXPECT_EQ(reloads, 2);

  // Neither without a reload function nor with an ended context is the stamp taken.
  clock_.Advance(base::seconds(120));
  auto [ended, cancel] = base::WithCancel(replaceBg);
  cancel();
  EXPECT_FALSE(ReloadNew(ended, {}, failing, clock_).second);
  EXPECT_FALSE(ReloadNew(replaceBg, {}, nullptr, clock_).second);
  EXPECT_EQ(reloads, 2);
  // This call proves that the two before it left the stamp alone: had either taken it, the reload
  // would be refused and the count would stay at 2.
  EXPECT_FALSE(ReloadNew(replaceBg, {}, failing, clock_).second);
  EXPECT_EQ(reloads, 3);
}

TEST(NewPaths, KeysAndEntryFallbacks) {
  core::Profile a = vless("a", "tcp", "198.51.100.1");
  core::Profile aViaB = vless("a", "tcp", "198.51.100.2");
  core::Profile aViaC = vless("a", "tcp", "198.51.100.3");
  core::Profile b = vless("b");
  // The fallback at .2 is known through a, so of freshA's two fallbacks only the one at .3 is new.
  a.EntryFallbacks = {aViaB};

  core::Profile freshA = a;
  freshA.EntryFallbacks = {aViaB, aViaC};
  EXPECT_THAT(names(NewPaths({a, b}, {freshA, b})), ElementsAre("a"));
  EXPECT_EQ(NewPaths({a, b}, {freshA, b}).at(0).Address, "198.51.100.3");

  LogCapture log;
  // Without the reset an earlier stamp could refuse the call, and the checks would pass with no
  // lists compared.
  resetReloadStamp();
  auto same = ReloadNew(replaceBg, {a, b}, [&](const base::Context&) -> base::Result<Profiles> {
    return Profiles{b, a};
  });
  EXPECT_FALSE(same.second);
  EXPECT_EQ(log.Count(), 0u);
  resetReloadStamp();

  // New top-level paths first, then new fallbacks; another port is another path.
  core::Profile bPort = vless("b", "tcp", "198.51.100.1", 8443);
  core::Profile d = vless("d");
  d.EntryFallbacks = {vless("d", "tcp", "198.51.100.7")};
  // The top level gives b on port 8443 and d, as freshA is known and the second d is a repeat. The
  // fallbacks then add .3 and .7.
  auto got = NewPaths({a, b}, {freshA, bPort, d, d});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Port, 8443);
  EXPECT_EQ(got[1].Name, "d");
  EXPECT_EQ(got[2].Address, "198.51.100.3");
  EXPECT_EQ(got[3].Address, "198.51.100.7");
}

TEST(ProtosOf, DistinctInFirstSeenOrder) {
  core::Profile hy = vless("h", "");
  hy.Protocol = "hysteria";
  // The second xhttp path adds nothing, and the order follows the first path of each kind.
  EXPECT_THAT(ProtosOf({vless("a", "xhttp"), awg("w"), vless("b", "xhttp"), vless("c"), hy}),
              ElementsAre("vless-xhttp", "awg", "vless-tcp", "hy2"));
  EXPECT_THAT(ProtosOf({}), IsEmpty());
}

class ReplaceDeadTest : public account::WithStateDir<api::EndpointTest> {
 protected:
  // The saved token lets the report go out, and the default answer says that a server was
  // replaced.
  void SetUp() override {
    account::WithStateDir<api::EndpointTest>::SetUp();
    state::State st;
    st.AppToken = "T1";
    st.Hwid = "h1";
    save(st);
    script({{"POST /api/public/app/servers/unreachable", {200, R"({"replaced":true})"}}});
  }
  // Clears the saved reports, since a second one so soon would be refused before it reached the
  // site.
  void forgetReports() {
    auto st = load();
    st.Unreachable.clear();
    save(st);
  }
};

TEST_F(ReplaceDeadTest, ReloadsAfterAReplacement) {
  Profiles list = {vless("a", "xhttp"), awg("w")};
  Profiles other = {vless("z")};
  int reloads = 0;
  ReloadFunc reload = [&](const base::Context&) -> base::Result<Profiles> {
    reloads++;
    return other;
  };

  // Protos is left empty here, so the report must carry the ones worked out from the list.
  auto [fresh, ok] = ReplaceDead(replaceBg, client_, list, reload, {.Net = "wifi", .ASN = 3216});
  ASSERT_TRUE(ok);
  EXPECT_THAT(names(fresh), ElementsAre("z"));
  ASSERT_EQ(seen().size(), 1u);
  auto body = nlohmann::json::parse(seen()[0].body);
  EXPECT_EQ(body["servers"], nlohmann::json({"a", "w"}));
  EXPECT_EQ(body["protos"], nlohmann::json({"vless-xhttp", "awg"}));
  EXPECT_EQ(body["net"], "wifi");
  EXPECT_EQ(body["asn"], 3216);

  // The same servers again: nothing to race.
  forgetReports();
  other = list;
  // The reload does run, as the count of 2 shows, but it brings the same servers. Protos given by
  // the caller are sent unchanged.
  EXPECT_FALSE(ReplaceDead(replaceBg, client_, list, reload, {.Protos = {"awg"}}).second);
  EXPECT_EQ(nlohmann::json::parse(seen()[1].body)["protos"], nlohmann::json({"awg"}));
  EXPECT_EQ(reloads, 2);

  // The site gave nothing: no reload.
  forgetReports();
  script({{"POST /api/public/app/servers/unreachable", {200, R"({"replaced":false})"}}});
  EXPECT_FALSE(ReplaceDead(replaceBg, client_, list, reload, {}).second);
  EXPECT_EQ(reloads, 2);
}

TEST_F(ReplaceDeadTest, RefusalsAreLogged) {
  LogCapture log;
  int reloads = 0;
  ReloadFunc reload = [&](const base::Context&) -> base::Result<Profiles> {
    reloads++;
    return Profiles{vless("z")};
  };
  ASSERT_TRUE(ReplaceDead(replaceBg, client_, {vless("a")}, reload, {}).second);
  // Asked less than 2 h ago.
  EXPECT_FALSE(ReplaceDead(replaceBg, client_, {vless("a")}, reload, {}).second);
  EXPECT_TRUE(log.Has("замена сервера: "));

  // An empty state has no token, so the call fails for want of a login.
  save(state::State{});
  EXPECT_FALSE(ReplaceDead(replaceBg, client_, {vless("a")}, reload, {}).second);
  EXPECT_TRUE(log.Has("замена сервера: нет входа"));
  // Only the first call got as far as the site and the reload; both refusals came before either.
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace jux::pathpolicy
