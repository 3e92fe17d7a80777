/*
 * Tests how passive judges, from the fate of ordinary flows, whether the node looks dead. Each
 * test opens flows, feeds them sent, received, closed or nodeError events, then reads Suspect,
 * which gives a verdict with its reason, and SuspectQuick. Every event and question carries an
 * explicit time counted from t0, so nothing sleeps and the edges of the time windows are exact.
 */
#include "internal/tun/passive.h"

#include <gtest/gtest.h>

#include "lib/base/text.h"

namespace jux::tun {
namespace {

using base::seconds;

class PassiveTest : public ::testing::Test {
 protected:
  base::Time t0 = base::Time(seconds(1'700'000'000));
  passive p;
  // A counted flow to dest that sent and got nothing, closed at `at`.
  void silent(const std::string& dest, base::Time at) {
    auto f = p.openFlow(dest, "tcp", 443, at);
    f->sent(100, at);
    f->closed(at);
  }
};

TEST_F(PassiveTest, SilentDestinations) {
  silent("1.1.1.1", t0);
  silent("1.1.1.1", t0);
  silent("2.2.2.2", t0);
  EXPECT_FALSE(p.Suspect(t0 + seconds(1)).first);  // one destination twice counts once
  silent("3.3.3.3", t0);
  auto [dead, why] = p.Suspect(t0 + seconds(1));
  EXPECT_TRUE(dead);
  // rfind with position 0 is a prefix test. The length of the silence that follows is left to the
  // tests below.
  EXPECT_EQ(why.rfind("без ответа 3 назначений, вниз тишина ", 0), 0u) << why;
  EXPECT_TRUE(p.SuspectQuick(t0 + seconds(1)));

  // One answered flow clears it.
  auto ok = p.openFlow("4.4.4.4", "tcp", 443, t0);
  ok->sent(10, t0);
  ok->received(10, t0 + seconds(1));
  EXPECT_FALSE(p.Suspect(t0 + seconds(7)).first);
  EXPECT_FALSE(p.SuspectQuick(t0 + seconds(2)));
}

TEST_F(PassiveTest, SilenceMessageRoundsAndRecentDownloadClears) {
  auto f = p.openFlow("9.9.9.9", "tcp", 443, t0);
  f->received(1, t0);  // lastDn = t0, and an ok outcome that ages out
  base::Time later = t0 + seconds(20);
  silent("1.1.1.1", later);
  silent("2.2.2.2", later);
  silent("3.3.3.3", later);
  p.sweep(later);
  // The last download was at t0, so the silence is 20 s + 6.5 s = 26.5 s, which the message rounds
  // up to 27s.
  auto [dead, why] = p.Suspect(later + base::milliseconds(6500));
  EXPECT_TRUE(dead);
  EXPECT_EQ(why, "без ответа 3 назначений, вниз тишина 27s");
  // The flow is still open, so its new download moves the last one to `later`, 5 s before the
  // question.
  f->received(1, later);
  EXPECT_FALSE(p.Suspect(later + seconds(5)).first);
}

TEST_F(PassiveTest, SweepSettlesOnlyAfterEightSeconds) {
  for (const char* d : {"1.1.1.1", "2.2.2.2", "3.3.3.3"}) {
    auto f = p.openFlow(d, "tcp", 443, t0);
    f->sent(1, t0);
  }
  // A flow exactly 8 s old is not settled yet; the sweep at 8.5 s turns all three into silent
  // outcomes.
  p.sweep(t0 + seconds(8));
  EXPECT_FALSE(p.Suspect(t0 + seconds(8)).first);
  p.sweep(t0 + base::milliseconds(8500));
  EXPECT_TRUE(p.Suspect(t0 + base::milliseconds(8500)).first);
}

TEST_F(PassiveTest, UncountedFlowsMakeNoOutcomes) {
  for (const char* d : {"1.1.1.1", "2.2.2.2", "3.3.3.3"}) {
    auto tcpIdle = p.openFlow(d, "tcp", 443, t0);  // never sent
    tcpIdle->closed(t0);
    auto udp = p.openFlow(d, "udp", 443, t0);  // UDP but not DNS
    udp->sent(1, t0);
    udp->closed(t0);
    auto direct = p.openFlow(d, "tcp", 443, t0);
    direct->uncount();
    direct->sent(1, t0);
    direct->closed(t0);
  }
  EXPECT_FALSE(p.Suspect(t0 + seconds(1)).first);
  EXPECT_FALSE(p.SuspectQuick(t0 + seconds(1)));
}

TEST_F(PassiveTest, NodeErrors) {
  auto f = p.openFlow("1.1.1.1", "tcp", 443, t0);
  f->nodeError(base::Errorf("connection reset"), t0);  // not a node error
  f->nodeError(base::Errorf("x: failed to find an available destination"), t0);
  // Of the two errors so far only the second has a text that counts, and one is not enough.
  EXPECT_FALSE(p.Suspect(t0).first);
  f->nodeError(base::Errorf("y: handshake did not complete"), t0 + seconds(1));
  auto [dead, why] = p.Suspect(t0 + seconds(2));
  EXPECT_TRUE(dead);
  EXPECT_EQ(why, "ядро: нода недоступна, 2 ошибок за 10s");
  EXPECT_TRUE(p.SuspectQuick(t0 + seconds(3)));

  // A download 9 s before keeps the first rule quiet.
  passive q;
  auto g = q.openFlow("1.1.1.1", "tcp", 443, t0);
  g->received(1, t0);
  g->nodeError(base::Errorf("no recent network activity"), t0 + seconds(8));
  g->nodeError(base::Errorf("no recent network activity"), t0 + seconds(9));
  EXPECT_FALSE(q.Suspect(t0 + seconds(9)).first);

  // A new node forgets everything, and the old flow's errors no longer count.
  p.bump();
  EXPECT_FALSE(p.Suspect(t0 + seconds(2)).first);
  // f was opened before bump, so even two matching errors, enough from a current flow, add
  // nothing.
  f->nodeError(base::Errorf("no recent network activity"), t0 + seconds(2));
  f->nodeError(base::Errorf("no recent network activity"), t0 + seconds(2));
  EXPECT_FALSE(p.Suspect(t0 + seconds(2)).first);
}

TEST_F(PassiveTest, NothingEverReceivedPrintsLongestSilence) {
  silent("1.1.1.1", t0);
  silent("2.2.2.2", t0);
  silent("3.3.3.3", t0);
  auto [dead, why] = p.Suspect(t0 + seconds(1));
  EXPECT_TRUE(dead);
  // With no download on record the silence is the longest duration there is, so the expected text
  // is built with the same formatter.
  EXPECT_EQ(why,
            "без ответа 3 назначений, вниз тишина " + base::FormatDuration(base::Duration::max()));
}

}  // namespace
}  // namespace jux::tun
